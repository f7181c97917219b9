// What the PyTorch and TensorFlow transform modules have in common: the eleven
// public functions, their parameters and defaults, the transform list, composition,
// the closures and the layout-generic compositing. The backend `B` (Torch in
// src/backends/torch.h, TensorFlow in src/backends/tensorflow.h) supplies the library
// calls of its "transforms" section and the elementwise calls sigmoid, exp and abs.
#pragma once

#include <string>

#include "layout.h"
#include "quenthor.h"
#include "streams.h"

namespace quenthor {
namespace transforms_shared {

// The jitter strength codes of get_transforms.
struct Strength {
    const char* code;
    int degrees;
    double shift;  // fraction, the same for both image axes
    double zoom_low, zoom_high;
};

inline constexpr Strength kStrengths[] = {
    {"s", 5, 0.05, 0.95, 1.05},
    {"m", 10, 0.05, 0.9, 1.1},
    {"l", 20, 0.1, 0.8, 1.2},
    {"xl", 30, 0.2, 0.7, 1.3},
};

// The strength code of the robust jitter (robust_transform), the transform that a
// Fourier image is read under.
inline constexpr const char* kRobustCode = "robust";
struct RobustDefaults {
    int degrees;
    double shift, zoom_low, zoom_high, pad;
};
inline constexpr RobustDefaults kRobust = {45, 0.15, 0.6, 1.4, 0.1};

// A closure `inner(x)` of the calling factory, running `Run` over `captured`.
template <Body Run>
py::object inner(Call& c, py::tuple captured) {
    static const FunctionDef definition{"inner", {"x"}, Run};
    return c.closure(definition, std::move(captured));
}

// The first `count` bound parameters, for a closure to read at every call.
inline py::tuple arguments(Call& c, size_t count) {
    py::tuple values(count);
    for (size_t i = 0; i < count; ++i) values[i] = c.arg(i);
    return values;
}

// Colour over the background in proportion to the squashed alpha.
inline py::object composite(py::handle colour, py::handle alpha, py::handle background) {
    return colour * alpha + background * (py::int_(1) - alpha);
}

inline py::object get_transforms(Call& c) {
    py::handle code = c.arg(0), preprocessing = c.arg(1), alpha = c.arg(2);
    py::list steps;
    if (PyList_CheckExact(preprocessing.ptr())) {
        steps = list_copy(preprocessing);
    } else if (!is_none(preprocessing)) {
        steps.append(preprocessing);
    }
    if (truthy(alpha)) steps.insert(0, c.global("add_alpha")());
    // Every code is tested, as a chain of separate ifs would.
    for (const Strength& s : kStrengths) {
        if (!eq(code, py::str(s.code))) continue;
        steps.append(c.global("random_transform")(
            "degrees"_a = s.degrees, "translate"_a = py::make_tuple(s.shift, s.shift),
            "scale"_a = py::make_tuple(s.zoom_low, s.zoom_high)));
    }
    if (eq(code, py::str(kRobustCode))) steps.append(c.global("robust_transform")());
    return steps;
}

// The robust jitter of a batch of h x w pixels, each image's drawn from its own stream:
// a zoom drawn from `scale` and shrunk by the border `pad` (a fraction of the side on
// each side), a rotation of up to `degrees` and a shift of up to `translate` of each
// side, as the projective rows (a0, a1, a2, b0, b1, b2, 0, 0) that map an output pixel
// (x, y) to the input point (a0 x + a1 y + a2, b0 x + b1 y + b2), pixel centres on whole
// numbers: a host float32 array, images x 8.
inline py::object robust_matrices(py::handle streams, py::handle h, py::handle w,
                                  py::handle settings) {
    py::handle degrees = item(settings, 0), translate = item(settings, 1),
               scale = item(settings, 2), pad = item(settings, 3);
    py::object np = py::module_::import("numpy");
    py::object u = streams::uniforms(streams, "robust", 4);
    auto within = [&](int k, py::handle low, py::handle high) {
        return low + item(u, py::make_tuple(every(), k)) * (high - low);
    };
    py::object border = py::int_(1) + py::int_(2) * pad;
    py::object zoom = within(0, item(scale, 0), item(scale, 1)) / border;
    py::object angle = np.attr("radians")(within(1, -degrees, degrees));
    py::object dy = within(2, -item(translate, 0), item(translate, 0)) * h;
    py::object dx = within(3, -item(translate, 1), item(translate, 1)) * w;
    // The image is zoomed and turned about its centre, then shifted: output = centre +
    // zoom * turn * (input - centre) + shift, taken backwards.
    py::object cos = np.attr("cos")(angle) / zoom, sin = np.attr("sin")(angle) / zoom;
    py::object cx = (w - py::int_(1)) / py::float_(2.0), cy = (h - py::int_(1)) / py::float_(2.0);
    py::object ox = cx + dx, oy = cy + dy;
    py::object zeros = np.attr("zeros_like")(cos);
    py::list rows;
    for (py::object entry : {cos, sin, cx - cos * ox - sin * oy, -sin, cos,
                             cy + sin * ox - cos * oy, zeros, zeros})
        rows.append(entry);
    return np.attr("stack")(rows, "axis"_a = 1).attr("astype")(np.attr("float32"));
}

// The body of robust_transform's closure: each image of the batch warped by its own draw,
// with mid-grey (0.5) where the warp reaches past the image.
template <class B>
py::object robust_inner(Call& c) {
    py::handle x = c.arg(0);
    py::tuple settings = py::make_tuple(c.captured(0), c.captured(1), c.captured(2),
                                        c.captured(3));
    py::tuple extent = layout::image_extent<B>(x);
    py::object streams = streams::of_run(c, extent[0].cast<Py_ssize_t>(), B::fresh_keys);
    return B::warp(c, x, robust_matrices(streams, extent[1], extent[2], settings));
}

template <class B>
py::object robust_transform(Call& c) {
    return inner<robust_inner<B>>(c, arguments(c, 4));
}

template <class B>
py::object random_transform(Call& c) {
    return inner<B::jitter>(c, arguments(c, B::jitter_params.size()));
}

template <class B>
py::object sigmoid(Call& c) {
    return B::sigmoid(c, c.arg(0));
}

// A batch's colour channels over `background` by its alpha channel, clamped to [0, 1] or
// squashed by the logistic function.
template <class B>
py::object alpha_composite(Call& c, py::handle x, bool squash, py::handle background) {
    py::object alpha = item(x, layout::alpha_index<B>());
    alpha = squash ? B::sigmoid(c, alpha) : B::clamp_unit(c, alpha);
    return composite(item(x, layout::colour_index<B>()), alpha, background);
}

template <class B>
py::object add_alpha_inner(Call& c) {
    py::handle x = c.arg(0);
    py::object background = B::background(c, x);
    return alpha_composite<B>(c, x, truthy(c.captured(0)), background);
}

template <class B>
py::object add_alpha(Call& c) {
    return inner<add_alpha_inner<B>>(c, py::make_tuple(c.arg(0)));
}

// Each image over a background of its own: uniform noise from its stream times that
// image's maximum (colour and alpha; between it and 0 when it is negative), drawn in
// double precision and taken in the image's type.
template <class B>
py::object add_alpha_np(Call& c) {
    py::handle x = c.arg(0);
    py::object np = c.global("np");
    py::list shape = layout::background_shape<B>(x);
    const Py_ssize_t images = item(x.attr("shape"), 0).cast<Py_ssize_t>();
    py::object streams = streams::of_run(c, images, streams::numpy_keys);
    py::object one = item(shape, from(1));
    auto background_of = [&](py::object generator, Py_ssize_t i) {
        return generator.attr("random")(one) * item(x, i).attr("max")();
    };
    py::list backgrounds = streams::numpy_draws(np, streams, "composite", background_of);
    py::object background = np.attr("stack")(backgrounds).attr("astype")(x.attr("dtype"));
    py::object alpha = item(x, layout::alpha_index<B>());
    if (truthy(c.arg(1))) {
        alpha = py::int_(1) / (py::int_(1) + np.attr("exp")(-alpha));
    } else {
        alpha = np.attr("clip")(alpha, 0, 1);
    }
    return composite(item(x, layout::colour_index<B>()), alpha, background);
}

// Twice each index's distance to the nearer end of a side: 0 at both ends.
template <class B>
py::object triangle(Call& c, py::handle side) {
    py::object r = B::profile(c, side);
    return (side - py::int_(1)) - B::abs(c, r - B::reversed(c, r));
}

// 1 in the centre, 0 on the border: the outer product of a triangular profile along the
// height and one along the width. Each side gets its own profile, so that the mask
// covers a non-square image exactly, as the masked alpha objective weighs pixel (h, w)
// by entry (h, w).
template <class B>
py::object get_mask(Call& c) {
    py::tuple sides = c.global("tuple")(c.arg(0));
    if (sides.size() != 1 && sides.size() != 2)
        throw py::value_error("get_mask() needs one side or (height, width), got " +
                              std::to_string(sides.size()) + " values");
    py::object rows = triangle<B>(c, sides[0]);
    py::object columns = sides.size() == 1 ? rows : triangle<B>(c, sides[1]);
    return c.global("normalise")(B::outer(c, rows, columns));
}

inline py::object compose_inner(Call& c) {
    // The list is read at every call, so later changes to it take effect.
    py::object x = py::reinterpret_borrow<py::object>(c.arg(0));
    for (py::handle step : c.captured(0)) x = step(x);
    return x;
}

inline py::object compose(Call& c) {
    return inner<compose_inner>(c, py::make_tuple(c.arg(0)));
}

template <class B>
py::object p_sigmoid(Call& c) {
    py::handle x = c.arg(0), steepness = c.arg(1);
    py::object e = B::exp(c, -steepness * x);
    return py::int_(1) / (py::int_(1) + e);
}

// A closure over what the backend captures from `mean` and `std`.
template <class B>
py::object img_normalise(Call& c) {
    return inner<B::img_normalise_apply>(c, B::img_normalise_captured(c));
}

// Binds the eleven functions, in the order both modules define them.
template <class B>
void define_transforms(Module& m) {
    streams::define(m);
    m.def({"get_transforms", {B::strength_param, "preprocessing", "alpha"}, get_transforms,
           "The transform list of a run: the alpha step (when `alpha`), the preprocessing\n"
           "(None, one transform or a list of them), then one random jitter step for the\n"
           "strength codes \"s\", \"m\", \"l\" and \"xl\"."},
          py::make_tuple(true));
    m.def({"random_transform", B::jitter_params, random_transform<B>,
           "A transform that jitters an image batch anew at every call, each image by draws\n"
           "of its own: rotation up to `degrees`, shifts up to `translate` and a factor drawn\n"
           "from `scale`. Within a generate call the draws come from each image's random\n"
           "stream, else from the library's global generator."},
          B::jitter_defaults(m));
    m.def({"robust_transform", {"degrees", "translate", "scale", "pad"}, robust_transform<B>,
           "A transform that warps each image of a batch on its own, anew at every call:\n"
           "zoomed by a factor drawn from `scale` within a mid-grey border of `pad` (a\n"
           "fraction of each side), rotated by up to `degrees`, shifted by up to `translate`\n"
           "(fractions of the height and width)."},
          py::make_tuple(kRobust.degrees, py::make_tuple(kRobust.shift, kRobust.shift),
                         py::make_tuple(kRobust.zoom_low, kRobust.zoom_high), kRobust.pad));
    m.def({"sigmoid", {"x"}, sigmoid<B>, "The logistic function, elementwise."});
    m.def({"add_alpha", {"sigmoid"}, add_alpha<B>,
           "A transform that composites a batch's last (alpha) channel away over noise, each\n"
           "image over noise of its own scaled by its maximum; alpha is clamped to [0, 1], or\n"
           "squashed by the logistic function with `sigmoid`."},
          py::make_tuple(false));
    m.def({"add_alpha_np", {"x", "sigmoid"}, add_alpha_np<B>,
           "The alpha compositing of `add_alpha` on a NumPy batch."},
          py::make_tuple(false));
    m.def({"get_mask", {"dims"}, get_mask<B>,
           "A mask of `dims`, (height, width) or one side for a square: 1 in the centre,\n"
           "falling to 0 on the border."});
    m.def({"compose", {"transforms"}, compose,
           "One transform that applies `transforms` in order."});
    m.def({"normalise", {"x"}, B::normalise,
           "Min-max scales a whole tensor into [0, 1]."});
    m.def({"normalise_each", {"x"}, B::normalise_each,
           "Min-max scales every sample of a batch (first axis) on its own."});
    m.def({"p_sigmoid", {"x", "c"}, p_sigmoid<B>,
           "The logistic function of c * x."},
          py::make_tuple(4));
    m.def({"img_normalise", {"mean", "std"}, img_normalise<B>,
           "A transform that subtracts a per-channel mean and divides by a per-channel\n"
           "standard deviation."},
          py::make_tuple(py::make_tuple(0.485, 0.456, 0.406),
                         py::make_tuple(0.229, 0.224, 0.225)));
}

}  // namespace transforms_shared
}  // namespace quenthor
