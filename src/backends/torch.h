// Every PyTorch call of the twin modules, in one place: the shared templates
// (transforms_shared.h, objectives_shared.h, ...) are written over a backend struct, and
// `Torch` is the PyTorch one. Library names are module globals looked up when a
// function runs (`torch` in every PyTorch module), so a caller's replacement takes
// effect as it would in Python code.
#pragma once

#include "quenthor.h"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "layout.h"
#include "streams.h"
#include "triton.h"

namespace quenthor {

// Called by a module before it imports torchvision, which imports Triton where it is
// installed: after TensorFlow that would crash the process (see triton.h), so the
// module refuses to load instead, saying how to order the imports.
inline void check_torchvision_loadable(const char* module) {
    if (triton::loaded("torchvision") || !triton::unsafe_to_load()) return;
    throw py::import_error(
        std::string(module) +
        " cannot be imported after tensorflow: it needs torchvision, which loads Triton, "
        "and Triton crashes the process when it loads after TensorFlow. Import torchvision "
        "before tensorflow, or run PyTorch (\"pt\") and TensorFlow (\"tf\") work in "
        "separate processes.");
}

struct Torch {
    // --- the library --------------------------------------------------------------------

    static constexpr const char* library = "torch";
    static py::object lib(Call& c) { return c.global(library); }

    // Images are channels first: N x C x H x W.
    static constexpr int channel_axis = 1;

    // --- numeric variants, stated once --------------------------------------------------
    //   * Min-max ranges and row sums get kEpsilon added, so a constant input stays
    //     finite (its range, or a constant row's share, becomes 0).
    //   * Spreads (std_over, variance_over) are Bessel-corrected: n - 1 in the divisor.
    //   * Shifted neighbours stop at the border: the last row and column meet themselves.
    static constexpr double kEpsilon = 1e-9;
    static constexpr bool kHasNormalisedObjective = true;

    // --- elementwise and batch calls (every consumer) -----------------------------------

    static py::object sigmoid(Call& c, py::handle x) { return lib(c).attr("sigmoid")(x); }
    static py::object exp(Call& c, py::handle x) { return lib(c).attr("exp")(x); }
    static py::object abs(Call& c, py::handle x) { return lib(c).attr("abs")(x); }
    static py::object log(Call& c, py::handle x) { return lib(c).attr("log")(x); }
    static py::object square(Call&, py::handle x) {
        return py::reinterpret_borrow<py::object>(x).attr("__pow__")(2);
    }
    static py::object stack(Call& c, py::handle values) { return lib(c).attr("stack")(values); }
    // A host integer.
    static py::object batch_size(Call&, py::handle input) {
        return item(input.attr("shape"), 0);
    }

    // --- transforms ---------------------------------------------------------------------

    // get_transforms names its first parameter "tf", which here means TensorFlow.
    static constexpr const char* strength_param = "tf";
    static constexpr Params jitter_params = {"degrees", "translate", "scale",
                                              "interpolation"};

    static py::tuple jitter_defaults(Module& m) {
        py::object nearest = item(m.globals(), py::str("InterpolationMode")).attr("NEAREST");
        return py::make_tuple(30, py::make_tuple(0.2, 0.2), py::make_tuple(0.7, 1.3), nearest);
    }

    // Per-image keys for draws outside a run, from PyTorch's global generator.
    static py::list fresh_keys(Call& c, Py_ssize_t images) {
        return lib(c).attr("randint")(0, py::int_(1) << py::int_(62), py::make_tuple(images))
            .attr("tolist")();
    }

    // Uniform noise in [0, 1) per image, each image's from its own seed, shaped like
    // `like`'s images and on its device: (images, *image shape). Each image's share is
    // filled in place, as torch.rand with that seed would fill a tensor of its own.
    static py::object noise_per_image(Call& c, const std::vector<uint64_t>& seeds,
                                      py::handle like, py::handle image_shape) {
        py::object torch = lib(c);
        py::object device = like.attr("device");
        py::object generator = torch.attr("Generator")("device"_a = device);
        py::list shape;
        shape.append(seeds.size());
        for (py::handle extent : image_shape) shape.append(extent);
        py::object noise =
            torch.attr("empty")(shape, "dtype"_a = like.attr("dtype"), "device"_a = device);
        Py_ssize_t image = 0;
        for (uint64_t seed : seeds) {
            generator.attr("manual_seed")(py::int_(seed));
            item(noise, image++).attr("uniform_")("generator"_a = generator);
        }
        return noise;
    }

    // Every axis but the batch axis, for one value per image that broadcasts over it.
    static py::tuple image_dims(py::handle x) {
        return py::tuple(layout::axes_after_batch(layout::rank(x)));
    }

    // The grid_sample mode of an interpolation setting (a torchvision InterpolationMode or
    // its name).
    static py::str sampling_mode(py::handle interpolation) {
        py::object name = py::getattr(interpolation, "value", py::reinterpret_borrow<py::object>(
                                                                  interpolation));
        for (const char* mode : {"nearest", "bilinear", "bicubic"})
            if (eq(name, py::str(mode))) return py::str(mode);
        throw py::value_error("random_transform: interpolation " +
                              std::string(py::repr(interpolation)) +
                              " is none of NEAREST, BILINEAR and BICUBIC");
    }

    // Each image's rotation (a whole number of degrees from -degrees to degrees - 1), shift
    // (height x u x translate[0] as the horizontal shift, width x u x translate[1] as the
    // vertical one, in pixels) and zoom (from scale[0] up to scale[1]), drawn from its own
    // stream, as the columns of the affine maps that sampling_grid takes: each maps an
    // output pixel back to the input pixel it shows, about the image centre, in the grid's
    // coordinates of [-1, 1] across each side.
    static py::array_t<double> jitter_columns(py::handle streams, py::handle degrees,
                                              py::handle translate, py::handle scale,
                                              double height, double width) {
        const double d = index(degrees).cast<double>();
        if (d < 0) throw py::value_error("random_transform: degrees must be at least 0");
        const double t0 = py::float_(item(translate, 0)), t1 = py::float_(item(translate, 1));
        const double low = py::float_(item(scale, 0)), high = py::float_(item(scale, 1));
        const std::vector<uint64_t> seeds = streams::seeds(streams, "jitter");
        const Py_ssize_t images = static_cast<Py_ssize_t>(seeds.size());
        py::array_t<double> columns({Py_ssize_t(3), images, Py_ssize_t(1), Py_ssize_t(1),
                                     Py_ssize_t(2)});
        auto column = columns.mutable_unchecked<5>();
        for (Py_ssize_t n = 0; n < images; ++n) {
            std::vector<double> u = streams::uniforms_of(seeds[n], 4);
            const double angle = d == 0 ? 0.0 : std::floor(-d + u[0] * 2 * d);
            const double shift_x = height * u[1] * t0, shift_y = width * u[2] * t1;
            const double zoom = low + u[3] * (high - low);
            const double radians = angle * M_PI / 180.0;
            // The inverse of: zoom, rotate, then shift, in pixels from the centre.
            const double a = std::cos(radians) / zoom, b = std::sin(radians) / zoom;
            const double bx = -(a * shift_x + b * shift_y), by = -(-b * shift_x + a * shift_y);
            // Rows (a, b h/w, 2 bx/w) and (-b w/h, a, 2 by/h), column by column.
            const double rows[2][3] = {{a, b * height / width, bx * 2 / width},
                                       {-b * width / height, a, by * 2 / height}};
            for (Py_ssize_t k = 0; k < 3; ++k)
                for (Py_ssize_t r = 0; r < 2; ++r) column(k, n, 0, 0, r) = rows[r][k];
        }
        return columns;
    }

    // affine_grid's pixel centres along a side of `n` pixels, in [-1, 1] across its edges,
    // as a column (1, n, 1, 1) or a row (1, 1, n, 1) of x's type on its device. Made once
    // per side, type and device and kept in the module's `_grid_centres`: a step would
    // otherwise spend more calls on them than on its grid.
    static py::object grid_centres(Call& c, py::handle n, bool column, py::handle x) {
        py::object dtype = x.attr("dtype"), device = x.attr("device");
        py::dict made = c.global("_grid_centres");
        py::tuple key = py::make_tuple(n, column, dtype, device);
        py::object found = made.attr("get")(key);
        if (!found.is_none()) return found;
        py::object torch = lib(c);
        const Py_ssize_t count = n.cast<Py_ssize_t>();
        py::object centres =
            count <= 1 ? torch.attr("zeros")(1, "dtype"_a = dtype, "device"_a = device)
                       : torch.attr("linspace")(-1, 1, count, "dtype"_a = dtype,
                                                "device"_a = device) *
                             py::int_(count - 1) / py::int_(count);
        centres = column ? centres.attr("reshape")(1, -1, 1, 1)
                         : centres.attr("reshape")(1, 1, -1, 1);
        made[key] = centres;
        return centres;
    }

    // The grid that affine_grid(theta, x.shape, align_corners=False) makes for the maps
    // whose three columns `columns` holds (a host array, 3 x images x 1 x 1 x 2: each
    // output pixel's x factor, its y factor, the constant), by broadcasting: the same
    // values on the CPU, whose product adds the three terms in this order. affine_grid
    // multiplies by a batched BLAS product, whose threads cost a small image's step more
    // than its three terms do.
    static py::object sampling_grid(Call& c, py::handle columns, py::handle x) {
        py::object theta = lib(c).attr("as_tensor")(columns, "dtype"_a = x.attr("dtype"),
                                                    "device"_a = x.attr("device"));
        py::tuple by_x_y_1 = theta.attr("unbind")();
        py::tuple extent = layout::image_extent<Torch>(x);
        py::object xs = grid_centres(c, extent[2], false, x);
        py::object ys = grid_centres(c, extent[1], true, x);
        return xs * by_x_y_1[0] + ys * by_x_y_1[1] + by_x_y_1[2];
    }

    // Each image rotated, shifted and zoomed by its own draws; the pixels that the move
    // uncovers become noise in the value range of that image. The body of
    // random_transform's closure.
    static py::object jitter(Call& c) {
        py::handle x = c.arg(0);
        py::object torch = lib(c), functional = torch.attr("nn").attr("functional");
        py::tuple shape = py::tuple(x.attr("shape"));
        const Py_ssize_t images = shape[0].cast<Py_ssize_t>();
        py::object streams = streams::of_run(c, images, fresh_keys);
        py::object grid = sampling_grid(
            c,
            jitter_columns(streams, c.captured(0), c.captured(1), c.captured(2),
                           shape[2].cast<double>(), shape[3].cast<double>()),
            x);
        py::object ones = torch.attr("ones_like")(item(x, layout::channels(1, std::nullopt, 1)));
        py::object with_cover = torch.attr("cat")(py::make_tuple(x, ones), "dim"_a = 1);
        py::object moved = functional.attr("grid_sample")(
            with_cover, grid, "mode"_a = sampling_mode(c.captured(3)),
            "padding_mode"_a = "zeros", "align_corners"_a = false);
        py::object colour = item(moved, layout::colour_index<Torch>());
        py::object cover = item(moved, layout::alpha_index<Torch>());

        py::tuple dims = image_dims(x);
        py::object lowest = x.attr("amin")("dim"_a = dims, "keepdim"_a = true);
        py::object highest = x.attr("amax")("dim"_a = dims, "keepdim"_a = true);
        py::object noise = noise_per_image(c, streams::seeds(streams, "fill"), x,
                                           item(shape, from(1)));
        noise = noise * (highest - lowest) + lowest;
        return colour + (py::int_(1) - cover) * noise;
    }

    // Per image: noise drawn from its own stream, scaled by that image's maximum (kept in
    // the graph).
    static py::object background(Call& c, py::handle x) {
        py::object colour = item(x, layout::colour_index<Torch>());
        const Py_ssize_t images = item(x.attr("shape"), 0).cast<Py_ssize_t>();
        py::object streams = streams::of_run(c, images, fresh_keys);
        py::object noise = noise_per_image(c, streams::seeds(streams, "background"), x,
                                           item(colour.attr("shape"), from(1)));
        return noise * x.attr("amax")("dim"_a = image_dims(x), "keepdim"_a = true);
    }

    // Each image through its own projective rows (transforms_shared.h, robust_matrices),
    // bilinearly; mid-grey where they reach past the image. grid_sample wants the map in
    // coordinates from -1 to 1 over the image's edges, so the rows are converted first.
    static py::object warp(Call& c, py::handle x, py::handle rows) {
        py::object np = c.global("np"), torch = lib(c);
        py::tuple extent = layout::image_extent<Torch>(x);
        py::object h = extent[1], w = extent[2];
        // pixel = half * unit + centre, per axis (x then y)
        py::object half = np.attr("array")(py::make_tuple(w, h), "dtype"_a = "float64") /
                          py::float_(2.0);
        py::object centre = half - py::float_(0.5);
        py::object flat = np.attr("asarray")(rows, "dtype"_a = "float64");
        py::object a = np.attr("stack")(
            py::make_tuple(item(flat, py::make_tuple(every(), span(0, 2))),
                           item(flat, py::make_tuple(every(), span(3, 5)))), "axis"_a = 1);
        py::object b = np.attr("stack")(
            py::make_tuple(item(flat, py::make_tuple(every(), 2)),
                           item(flat, py::make_tuple(every(), 5))), "axis"_a = 1);
        // unit_in = A' unit_out + b', A' = half^-1 A half, b' = half^-1 (A centre + b - centre)
        py::object scaled = a * item(half, py::make_tuple(py::none(), py::none(), every())) /
                            item(half, py::make_tuple(py::none(), every(), py::none()));
        py::object shift = (np.attr("einsum")("nij,j->ni", a, centre) + b - centre) / half;
        py::object theta = np.attr("concatenate")(
            py::make_tuple(scaled, item(shift, py::make_tuple(every(), every(), py::none()))),
            "axis"_a = 2);
        py::object columns = theta.attr("transpose")(2, 0, 1).attr("reshape")(3, -1, 1, 1, 2);
        py::object grid = sampling_grid(c, columns, x);
        py::object functional = torch.attr("nn").attr("functional");
        py::object grey = py::float_(0.5);
        return functional.attr("grid_sample")(x - grey, grid, "mode"_a = "bilinear",
                                              "padding_mode"_a = "zeros",
                                              "align_corners"_a = false) + grey;
    }

    static py::object clamp_unit(Call& c, py::handle alpha) {
        return lib(c).attr("clamp")(alpha, 0, 1);
    }

    // get_mask: 0, 1, ..., dim - 1, its reverse, and the outer product of two profiles.
    static py::object profile(Call& c, py::handle dim) { return lib(c).attr("arange")(dim); }
    static py::object reversed(Call& c, py::handle r) {
        return lib(c).attr("flip")(r, py::make_tuple(0));
    }
    static py::object outer(Call& c, py::handle rows, py::handle columns) {
        return lib(c).attr("outer")(rows, columns);
    }

    static py::object normalise(Call& c) {
        py::handle x = c.arg(0);
        py::object low = x.attr("min")();
        return (x - low) / (x.attr("max")() - low + py::float_(kEpsilon));
    }

    // Vectorised over the batch: one range per sample across its last three axes.
    static py::object normalise_each(Call& c) {
        py::handle x = c.arg(0);
        py::tuple axes = py::make_tuple(-1, -2, -3);
        py::object min_vals = x.attr("amin")("dim"_a = axes, "keepdim"_a = true);
        py::object max_vals = x.attr("amax")("dim"_a = axes, "keepdim"_a = true);
        py::object denom = max_vals - min_vals + py::float_(kEpsilon);
        return (x - min_vals) / denom;
    }

    // img_normalise: a torchvision Normalize made at once; the sequences are copied now,
    // so later changes to the caller's lists do not reach it.
    static py::tuple img_normalise_captured(Call& c) {
        py::object list = c.global("list");
        return py::make_tuple(
            c.global("Normalize")("mean"_a = list(c.arg(0)), "std"_a = list(c.arg(1))));
    }
    static py::object img_normalise_apply(Call& c) { return c.captured(0)(c.arg(0)); }

    // --- objectives ---------------------------------------------------------------------

    // Over the class axis (the last).
    static py::object softmax(Call& c, py::handle x) {
        return lib(c).attr("softmax")(x, "dim"_a = -1);
    }
    static py::object logsumexp_classes(Call& c, py::handle x) {
        return lib(c).attr("logsumexp")(x, "dim"_a = -1);
    }
    static py::object sum_classes(Call&, py::handle x) { return x.attr("sum")("dim"_a = -1); }
    static py::object mean_classes(Call&, py::handle x) { return x.attr("mean")("dim"_a = -1); }

    // Reductions over the given axes.
    static py::object mean_over(Call&, py::handle x, const py::object& axes, bool keepdim = false) {
        return x.attr("mean")("dim"_a = py::tuple(axes), "keepdim"_a = keepdim);
    }
    static py::object std_over(Call& c, py::handle x, const py::object& axes) {
        return lib(c).attr("std")(x, "dim"_a = py::tuple(axes));
    }
    static py::object variance_over(Call&, py::handle x, const py::object& axes) {
        return x.attr("var")("dim"_a = py::tuple(axes));
    }
    // amax and amin share the gradient among tied extremes, as max() and min() do.
    static py::object max_over(Call&, py::handle x, const py::object& axes) {
        return x.attr("amax")("dim"_a = py::tuple(axes));
    }
    static py::object min_over(Call&, py::handle x, const py::object& axes) {
        return x.attr("amin")("dim"_a = py::tuple(axes));
    }
    // A mask already lines up with the rows and columns of an N x 1 x H x W plane.
    static py::object pixel_weights(Call&, py::object weights) { return weights; }

    // The high-frequency penalty's shifted copies and the axes it averages over. Each
    // shifted copy is a detached clone overwritten with the next pixels (the border
    // variant above).
    static std::array<py::object, 3> neighbours(Call&, py::handle input) {
        auto shifted = [&](py::object into, py::object from) {
            py::object copy = input.attr("clone")().attr("detach")();
            copy[into] = item(input, from);
            return copy;
        };
        py::object head = span(std::nullopt, -1), tail = span(1, std::nullopt);
        py::object shifted_x_input =
            shifted(py::make_tuple(every(), every(), head, every()),
                    py::make_tuple(every(), every(), tail, every()));
        py::object shifted_y_input =
            shifted(py::make_tuple(every(), every(), every(), head),
                    py::make_tuple(every(), every(), every(), tail));
        py::object shifted_z_input = shifted(py::make_tuple(every(), every(), head, head),
                                             py::make_tuple(every(), every(), tail, tail));
        return {shifted_x_input, shifted_y_input, shifted_z_input};
    }
    // The whole image, as the other regularisers average.
    static py::list hf_axes(py::handle input) {
        return layout::axes_after_batch(layout::rank(input));
    }

    // Each row of the logits min-max normalised on its own (normalise_each wants three
    // trailing axes, so the row gets two of length 1), then as shares of the row sum.
    static py::object normalised_objective(Call& c) {
        py::handle logits = c.arg(0), target_mask = c.arg(1);
        py::object rows = logits.attr("unsqueeze")(1).attr("unsqueeze")(1);
        py::object normed = c.global("normalise_each")(rows).attr("reshape_as")(logits);
        py::object row_sums = normed.attr("sum")("dim"_a = -1, "keepdim"_a = true);
        py::object masked = normed / (row_sums + py::float_(kEpsilon)) * target_mask;
        return -masked.attr("mean")("dim"_a = -1);
    }

    // --- optimisation loop (generation_shared.h) ----------------------------------------

    // Without an alpha channel the collapsed log image is a second post-processing of
    // the step's image (the TensorFlow loop reuses the first).
    static constexpr bool kPostProcessTwiceWithoutAlpha = true;

    // The defaults of `generator`, made when the module loads: a new identity transform
    // per list, and Adam.
    static py::object lib(Module& m) { return item(m.globals(), py::str(library)); }
    static py::object identity_transform(Module& m) {
        return lib(m).attr("nn").attr("Identity")();
    }
    static py::object adam(Module& m) { return lib(m).attr("optim").attr("Adam"); }

    static py::object ones(Call& c, size_t count, py::handle device) {
        return lib(c).attr("ones")(count, "device"_a = device);
    }
    // The tensor conversion: a number, a sequence, an array or a tensor, as float32.
    static py::object float32(Call& c, py::handle value, py::handle device) {
        return lib(c).attr("as_tensor")(value, "dtype"_a = lib(c).attr("float32"),
                                        "device"_a = device);
    }
    // Always a copy: the optimiser writes into it, and it must not be the caller's array
    // (a float32 NumPy batch would otherwise share its memory).
    static py::object start_batch(Call& c, py::handle input, py::handle device) {
        return lib(c).attr("as_tensor")(input).attr("to")(
            "device"_a = device, "dtype"_a = lib(c).attr("float32"), "copy"_a = true);
    }
    static py::object alpha_mask(Call&, py::handle mask, py::handle device) {
        return mask.attr("to")(device);
    }
    static void prepare_model(Call&, py::handle model, py::handle device) {
        model.attr("to")(device);
        model.attr("eval")();
    }

    static py::object frozen_copy(Call&, py::handle x) { return x.attr("clone")().attr("detach")(); }
    static py::object parameter(Call& c, py::handle x) {
        return lib(c).attr("nn").attr("Parameter")(x);
    }
    static py::object join_channels(Call& c, py::handle colour, py::handle alpha) {
        return lib(c).attr("cat")(py::make_tuple(colour, alpha), "dim"_a = 1);
    }
    static py::object minimum(Call& c, py::handle a, py::handle b) {
        return lib(c).attr("minimum")(a, b);
    }
    static py::object column(Call&, py::handle weights) { return weights.attr("reshape")(-1, 1); }
    static py::object mean_all(Call&, py::handle x) { return x.attr("mean")(); }
    // Of objective rows by image columns (K, N): the largest of the images' column means.
    static py::object largest_image_loss(Call&, py::handle losses) {
        return losses.attr("mean")(0).attr("max")();
    }

    static py::object make_optimiser(Call&, py::handle optim, py::handle variable, py::handle lr) {
        py::list variables;
        variables.append(variable);
        return optim(variables, "lr"_a = lr);
    }
    // Tensors and the model are moved instead.
    static With device_scope(Call&, py::handle) { return With(); }
    // Autograd records every operation on the trainable tensor anyway.
    static With record_gradients(Call&, py::handle) { return With(); }
    static With without_gradients(Call& c) { return With(lib(c).attr("no_grad")()); }
    // Gradients flow into the trainable tensor only: the model's parameters keep the
    // `.grad` they had, and no time goes into gradients nobody reads.
    static void descend(Call&, py::handle optimiser, py::handle variable, With&,
                        py::handle loss) {
        py::list inputs;
        inputs.append(variable);
        optimiser.attr("zero_grad")();
        loss.attr("backward")("inputs"_a = inputs);
        optimiser.attr("step")();
    }

    // A copy in host memory, also where the tensor already lives there: logs and
    // results never share memory with the run.
    static py::object host(Call&, py::handle x) {
        return x.attr("detach")().attr("to")("cpu", "copy"_a = true).attr("numpy")();
    }
    // So that the runs of one generate call do not pile up cached device memory; MPS is
    // asked first, and at most one cache is emptied.
    static void release_cache(Call& c) {
        py::object library = lib(c);
        if (truthy(library.attr("backends").attr("mps").attr("is_available")()))
            library.attr("mps").attr("empty_cache")();
        else if (truthy(library.attr("cuda").attr("is_available")()))
            library.attr("cuda").attr("empty_cache")();
    }

    // --- the Fourier parameterisation (parameterization_shared.h) ----------------------

    static py::object constant(Call& c, py::handle array, py::handle device) {
        return float32(c, array, device);
    }
    static py::object scaled_complex(Call& c, py::handle spectrum, py::handle scale) {
        return lib(c).attr("view_as_complex")(spectrum) * scale;
    }
    static py::object inverse_fft(Call& c, py::handle z, py::handle h, py::handle w) {
        return lib(c).attr("fft").attr("irfft2")(z, "s"_a = py::make_tuple(h, w),
                                                 "norm"_a = "ortho");
    }
    static py::object per_channel(Call&, py::handle values) {
        return values.attr("reshape")(-1, 1, 1);
    }
    static py::object from_channels_first(Call&, py::handle x) {
        return py::reinterpret_borrow<py::object>(x);
    }
    // The k-th largest value of each image (the first axis), shaped to broadcast over it.
    static py::object kth_largest(Call& c, py::handle x, Py_ssize_t k) {
        py::object values = lib(c).attr("topk")(x.attr("flatten")(1), k, "dim"_a = 1)
                                .attr("values");
        return item(values, py::make_tuple(every(), span(k - 1, k))).attr("reshape")(-1, 1, 1, 1);
    }

    // --- perturbation (saliency_shared.h) -----------------------------------------------
    //   * Cell masks reach pixel size with corners aligned; both "var" spreads are
    //     Bessel-corrected, so a single class has none (NaN).
    static py::object perturbation_identity(Call& c) {
        return lib(c).attr("nn").attr("Identity")();
    }
    // The image as a new float32 tensor on the device; the model moves there too and is
    // left in evaluation mode.
    static py::object perturbation_input(Call& c, py::handle device, py::handle model,
                                         py::handle input) {
        py::object image = lib(c).attr("Tensor")(input).attr("to")(device);
        model.attr("to")(device);
        model.attr("eval")();
        return image;
    }
    // A target_mask row compared with 1 entry by entry, by the row's own __eq__ (a NumPy
    // row or a tensor row); None when its type has no such comparison (a list row).
    static py::object equals_one(Call&, py::handle row) {
        py::object flags = row.attr("__eq__")(1);
        if (flags.ptr() == Py_NotImplemented) return py::none();
        return flags;
    }
    // The indices where a one-axis comparison holds, as Python ints. NumPy's nonzero()
    // answers with one index array per axis, PyTorch's with one line per hit.
    static py::list true_indices(Call&, py::handle flags) {
        py::object hits = flags.attr("nonzero")();
        py::object column = PyTuple_Check(hits.ptr()) ? item(hits, 0)
                                                      : item(hits, py::make_tuple(every(), 0));
        return column.attr("tolist")();
    }
    static py::object class_selector(Call&, py::list class_ix) { return std::move(class_ix); }
    // logits[:, class_ix]: (batch, classes, indices per class).
    static py::object class_logits(Call&, py::handle model, py::handle batch, py::handle selector) {
        return item(model(batch), py::make_tuple(py::slice(), selector));
    }
    static py::object no_grad(Call& c) { return lib(c).attr("no_grad")(); }
    static py::object scoring_model(Call&, py::handle model, py::handle) {
        return py::reinterpret_borrow<py::object>(model);
    }

    static py::object zeros(Call& c, py::tuple shape, py::handle device) {
        return lib(c).attr("zeros")(shape, "device"_a = device);
    }
    static py::object from_host(Call& c, py::handle host, py::handle device) {
        return lib(c).attr("from_numpy")(host).attr("to")(device);
    }
    static py::object to_host(Call&, py::handle x) {
        return x.attr("detach")().attr("cpu")().attr("numpy")();
    }
    static py::object result(Call&, py::handle x) { return x.attr("detach")(); }
    static py::object logged_images(Call&, py::handle, py::object host) { return host; }

    static py::object blur(Call& c, py::handle input, Py_ssize_t k_size, py::handle device) {
        py::list kernel_size;
        kernel_size.append(k_size);
        kernel_size.append(k_size);
        return c.global("gaussian_blur")(input.attr("clone")(), "kernel_size"_a = kernel_size)
            .attr("to")(device);
    }
    static py::object noise(Call& c, py::handle input, py::handle device) {
        return lib(c).attr("rand_like")(input).attr("to")(device);
    }
    static py::object fade(Call& c, py::handle input, py::handle device) {
        return lib(c).attr("zeros_like")(input).attr("to")(device);
    }

    static py::tuple image_axes() { return py::make_tuple(-1, -2); }
    static py::object mean_image(Call& c, py::handle x) {
        return lib(c).attr("mean")(x, "dim"_a = image_axes());
    }
    static py::object min_image(Call& c, py::handle x) {
        return lib(c).attr("amin")(x, "dim"_a = image_axes());
    }
    static py::object max_image(Call& c, py::handle x) {
        return lib(c).attr("amax")(x, "dim"_a = image_axes());
    }
    static py::object relu(Call& c, py::handle x) { return lib(c).attr("relu")(x); }
    // Both spreads Bessel-corrected (n - 1): one class has none (NaN).
    static py::object threshold_variance(Call& c, py::handle x) {
        return lib(c).attr("var")(x, "dim"_a = image_axes());
    }
    static py::object maxima_variance(Call& c, py::handle x) { return lib(c).attr("var")(x); }

    // Corners aligned: the grid's first and last cells sit on the image's edge pixels.
    static py::object cells_to_pixels(Call& c, py::handle planes, Py_ssize_t height,
                                      Py_ssize_t width, py::handle interp_mode) {
        return c.global("F").attr("interpolate")(planes, py::make_tuple(height, width),
                                                 "mode"_a = interp_mode, "align_corners"_a = true);
    }
    static py::object substitute(Call&, py::handle input, py::handle substrate, Py_ssize_t top,
                                 Py_ssize_t bottom, Py_ssize_t left, Py_ssize_t right) {
        py::object block = py::make_tuple(py::slice(), py::slice(), span(top, bottom), span(left, right));
        py::object subs = input.attr("clone")();
        subs[block] = item(substrate, block);
        return subs;
    }
    static py::object per_class(Call&, py::handle x) { return x.attr("reshape")(-1, 1, 1, 1); }
    static py::object class_flags(Call& c, const std::vector<double>& passed, py::handle device) {
        py::list flags;
        for (double flag : passed) flags.append(int(flag));
        return lib(c).attr("tensor")(flags, "dtype"_a = lib(c).attr("int32"), "device"_a = device);
    }

    // prod over depths of (row + 1), rows unwritten so far giving 1.
    static py::object depth_product(Call& c, const std::vector<py::object>& rows) {
        py::list all;
        for (const py::object& row : rows) all.append(row);
        py::object stacked = lib(c).attr("stack")(all);
        return lib(c).attr("prod")(stacked + py::int_(1), "dim"_a = 0);
    }
    static py::object repeat_classes(Call&, py::handle x, Py_ssize_t classes) {
        return x.attr("repeat")(classes, 1, 1, 1);
    }
    static py::object concat_channels(Call& c, py::handle a, py::handle b) {
        return lib(c).attr("cat")(py::make_tuple(a, b), "dim"_a = 1);
    }

    // `normalise` of the saliency module: the builtin max makes the divisor 1e-4 only
    // when that is strictly greater than the range.
    static py::object saliency_normalise(Call& c) {
        py::handle x = c.arg(0);
        py::object low = x.attr("min")();
        py::object shifted = x - low;
        py::object spread = x.attr("max")() - x.attr("min")();
        return shifted / c.global("max")(spread, py::float_(1e-4));
    }
};

}  // namespace quenthor
