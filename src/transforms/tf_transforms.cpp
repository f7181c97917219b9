// quenthor.tf_transforms: image transformations for TensorFlow runs (channels last):
// random jitter by Keras preprocessing layers, alpha compositing over noise, the
// centre-weighted alpha mask, normalisation and composition of transform lists. The
// transforms run eagerly; `_compiled_transforms` gives the form in which the compiled
// optimisation step of tf_generation applies a list of this module's own transforms.
// What both backends share is transforms_shared.h, over the vocabulary of tensorflow.h;
// the Keras jitter and the compiled form are this file.
#include "tensorflow.h"
#include "transforms_shared.h"

namespace quenthor {
namespace {

using TF = TensorFlow;

// The compiled step knows a transform by its form, a tuple that names its kind and holds
// what the step needs of it; lists of equal forms are applied alike, so a step traced for
// one serves the other. Anything else has no form, and a list that holds it runs eagerly.
//   ("alpha", squash, noise shape, images)          a closure of add_alpha
//   ("jitter", degrees, (shift_h, shift_w), scale,  a closure of random_transform
//    image shape)
//   ("robust", settings, image shape)               a closure of robust_transform
//   ("identity",)                                   tf.identity, the loop's default
// The image shape is (images, H, W, C) as the transform receives the batch; the noise
// shape that of one image's background, (1, H, W, C - 1).
bool plain_number(py::handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

py::object absolute(py::handle value) {
    PyObject* result = PyNumber_Absolute(value.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Numbers in the ranges Keras' layers take (the angle bound over 360 is the rotation
// layer's factor); on other values the eager jitter raises, so their run stays eager.
py::object jitter_form(py::handle transform, py::handle shape) {
    py::handle degrees = captured_of(transform, 0), translate = captured_of(transform, 1),
               scale = captured_of(transform, 2);
    auto pair = [](py::handle value) {
        return (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) && length(value) == 2;
    };
    if (!PyLong_Check(degrees.ptr()) || gt(absolute(degrees), py::int_(360))) return py::none();
    if (!pair(translate) || !pair(scale)) return py::none();
    py::tuple numbers = py::make_tuple(item(translate, 0), item(translate, 1), item(scale, 0),
                                       item(scale, 1));
    for (py::handle value : numbers)
        if (!plain_number(value)) return py::none();
    py::object shift_h = absolute(numbers[0]), shift_w = absolute(numbers[1]);
    if (gt(shift_h, py::int_(1)) || gt(shift_w, py::int_(1))) return py::none();
    return py::make_tuple("jitter", degrees, py::make_tuple(shift_h, shift_w),
                          py::make_tuple(numbers[2], numbers[3]),
                          py::tuple(py::reinterpret_borrow<py::object>(shape)));
}

// Plain numbers, as the host's draws take them; other values make the run eager, where
// the closure raises on what it cannot take.
py::object robust_form(py::handle transform, py::handle shape) {
    py::tuple settings = py::make_tuple(captured_of(transform, 0), captured_of(transform, 1),
                                        captured_of(transform, 2), captured_of(transform, 3));
    for (py::handle pair : {settings[1], settings[2]}) {
        if (!(PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr())) || length(pair) != 2)
            return py::none();
        for (py::handle value : pair)
            if (!plain_number(value)) return py::none();
    }
    if (!plain_number(settings[0]) || !plain_number(settings[3])) return py::none();
    return py::make_tuple("robust", settings, py::tuple(py::reinterpret_borrow<py::object>(shape)));
}

// The form of `transform` when it receives images of `shape` (N, H, W, C), or None.
py::object form_of(Call& c, py::handle transform, py::list& shape) {
    if (transform.is(c.global("tf").attr("identity"))) return py::make_tuple("identity");
    const FunctionDef* definition = definition_of(transform);
    if (!definition) return py::none();
    if (definition->body == TF::jitter) return jitter_form(transform, shape);
    if (definition->body == transforms_shared::robust_inner<TF>)
        return robust_form(transform, shape);
    if (definition->body == transforms_shared::add_alpha_inner<TF>) {
        py::object channels = item(shape, 3) - py::int_(1);
        shape[3] = channels;  // the colour channels go on
        py::tuple noise_shape = py::make_tuple(1, item(shape, 1), item(shape, 2), channels);
        return py::make_tuple("alpha", truthy(captured_of(transform, 0)), noise_shape,
                              item(shape, 0));
    }
    return py::none();
}

bool is_kind(py::handle form, const char* kind) { return eq(item(form, 0), py::str(kind)); }

// One step's host draws, one entry per form, each image's from its own stream as the
// eager closures draw them: the alpha step's seed pairs of its noise, the jitter's
// parameters, the robust jitter's projective rows; nothing for the identity.
py::object draw(Call& c) {
    py::list draws;
    for (py::handle form : c.captured(0)) {
        auto run_streams = [&](py::handle images) {
            return streams::of_run(c, images.cast<Py_ssize_t>(), TF::fresh_keys);
        };
        if (is_kind(form, "alpha")) {
            draws.append(TF::seed_pairs(run_streams(item(form, 3)), "background"));
        } else if (is_kind(form, "jitter")) {
            py::tuple shape = item(form, 4);
            draws.append(TF::jitter_draws(run_streams(shape[0]), item(form, 1), item(form, 2),
                                           item(form, 3), shape[1].cast<double>(),
                                           shape[2].cast<double>()));
        } else if (is_kind(form, "robust")) {
            py::tuple shape = item(form, 2);
            draws.append(transforms_shared::robust_matrices(run_streams(shape[0]), shape[1],
                                                            shape[2], item(form, 1)));
        } else {
            draws.append(py::none());
        }
    }
    return py::tuple(draws);
}

// What a step's draws are to a trace, one entry per form, as `draw` makes them: a step
// traced on these draws nothing from the generators, so a trace that fails leaves the
// draws of the eager steps that follow as they would be.
py::tuple draw_signature(Call& c, py::handle forms) {
    py::object tf = c.global("tf"), tensor_spec = tf.attr("TensorSpec");
    py::list signature;
    for (py::handle form : forms) {
        if (is_kind(form, "alpha"))
            signature.append(tensor_spec(py::make_tuple(item(form, 3), 2), tf.attr("int64")));
        else if (is_kind(form, "jitter"))
            signature.append(
                tensor_spec(py::make_tuple(item(item(form, 4), 0), 4), tf.attr("float64")));
        else if (is_kind(form, "robust"))
            signature.append(
                tensor_spec(py::make_tuple(item(item(form, 2), 0), 8), tf.attr("float32")));
        else
            signature.append(py::none());
    }
    return py::tuple(signature);
}

// The list applied to `x` inside the compiled step, with one step's `draws`.
py::object apply(Call& c) {
    py::object x = py::reinterpret_borrow<py::object>(c.arg(0));
    py::handle draws = c.arg(1);
    Py_ssize_t k = 0;
    for (py::handle form : c.captured(0)) {
        py::object drawn = item(draws, k++);
        if (is_kind(form, "alpha")) {
            py::object noise = TF::noise_from_seeds(c, drawn, item(form, 2),
                                                    c.global("tf").attr("float32"));
            py::object background = TF::scaled_background(c, noise, x);
            x = transforms_shared::alpha_composite<TF>(c, x, truthy(item(form, 1)), background);
        } else if (is_kind(form, "jitter")) {
            x = TF::apply_jitter(c, x, drawn);
        } else if (is_kind(form, "robust")) {
            x = TF::warp(c, x, drawn);
        }
    }
    return x;
}

py::object compiled_transforms(Call& c) {
    py::handle transforms = c.arg(0);
    if (!PyList_Check(transforms.ptr()) && !PyTuple_Check(transforms.ptr())) return py::none();
    py::list shape = list_copy(c.arg(1));
    py::list forms;
    for (py::handle transform : transforms) {
        py::object form = form_of(c, transform, shape);
        if (form.is_none()) return py::none();
        forms.append(form);
    }
    static const FunctionDef draw_definition{"draw", {}, draw};
    static const FunctionDef apply_definition{"apply", {"x", "draws"}, apply};
    py::tuple key(forms);
    return py::make_tuple(key, c.closure(draw_definition, py::make_tuple(key)),
                          c.closure(apply_definition, py::make_tuple(key)),
                          draw_signature(c, key));
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(tf_transforms, "Image transformations for TensorFlow runs (channels last).") {
    using namespace quenthor;
    m.set("tf", import_tensorflow());
    m.import_as("numpy", "np");
    transforms_shared::define_transforms<TensorFlow>(m);
    m.def({"_compiled_transforms", {"transforms", "shape"}, compiled_transforms,
           "How the compiled optimisation step applies `transforms`, a list that images of\n"
           "`shape` (N, H, W, C) enter: None unless every transform is this module's alpha\n"
           "step or jitter step, or tf.identity; else (key, draw, apply, signature): a key\n"
           "equal for lists the step applies alike, draw() making one step's random draws\n"
           "on the host, apply(x, draws) applying the list inside the traced step, and the\n"
           "draws' tensor specs (None for a form that draws nothing), to trace on."});
}
