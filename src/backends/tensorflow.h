// Every TensorFlow call of the twin modules, in one place: the shared templates
// (transforms_shared.h, objectives_shared.h, ...) are written over a backend struct, and
// `TensorFlow` is the TensorFlow one. `tf` is a module global looked up when a function
// runs. The objectives and the loop's step are also traced into graphs (the compiled
// step of tf_generation), so shapes are read from the tensors' static shapes.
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

// import tensorflow. When this call loads TensorFlow, Triton (where installed) is loaded
// just before it, so that PyTorch work, whose torchvision imports Triton, stays possible
// in this process afterwards. When TensorFlow is loaded already, Triton is left alone: it
// can no longer load safely (see triton.h).
inline py::object import_tensorflow() {
    if (!triton::loaded("tensorflow") && triton::installed()) py::module_::import("triton");
    return py::module_::import("tensorflow");
}

struct TensorFlow {
    // --- the library --------------------------------------------------------------------

    static constexpr const char* library = "tf";
    static py::object lib(Call& c) { return c.global(library); }

    // Images are channels last: N x H x W x C.
    static constexpr int channel_axis = 3;

    // --- numeric variants, stated once --------------------------------------------------
    //   * No epsilon: `normalise` of a constant tensor gives not-a-number;
    //     `normalise_each` keeps a constant sample as it is instead.
    //   * Spreads (std_over, variance_over) are population forms: n in the divisor.
    //   * Shifted neighbours wrap around: the last row and column meet the first ones.
    //   * There is no normalised objective.
    static constexpr bool kHasNormalisedObjective = false;

    // --- elementwise and batch calls (every consumer) -----------------------------------

    static py::object sigmoid(Call& c, py::handle x) { return lib(c).attr("sigmoid")(x); }
    static py::object exp(Call& c, py::handle x) { return lib(c).attr("exp")(x); }
    static py::object abs(Call& c, py::handle x) { return lib(c).attr("abs")(x); }
    static py::object log(Call& c, py::handle x) { return lib(c).attr("math").attr("log")(x); }
    static py::object square(Call& c, py::handle x) { return lib(c).attr("square")(x); }
    static py::object stack(Call& c, py::handle values) { return lib(c).attr("stack")(values); }
    // An integer where the shape is known, as it is eagerly and in the compiled step;
    // else a scalar tensor.
    static py::object batch_size(Call& c, py::handle input) {
        py::object known = item(input.attr("shape"), 0);
        if (!is_none(known)) return known;
        return item(lib(c).attr("shape")(input), 0);
    }

    // --- transforms ---------------------------------------------------------------------

    static constexpr const char* strength_param = "transf";
    static constexpr Params jitter_params = {"degrees", "translate", "scale"};

    static py::tuple jitter_defaults(Module&) {
        return py::make_tuple(30, py::make_tuple(0.2, 0.2), py::make_tuple(0.7, 1.3));
    }

    // Each image's jitter, drawn from its own stream: its pixel-value multiplier (from
    // scale[0] up to scale[1]), its shifts (uniform within +-translate[0] of the height and
    // +-translate[1] of the width, in pixels) and its rotation (an angle within +-a bound,
    // the bound a whole number of degrees from -degrees to degrees - 1, taken by its size),
    // as rows (scaling, dy, dx, radians) of an (images, 4) float64 array. Shifts and
    // rotation are drawn as Keras' RandomTranslation and RandomRotation draw theirs.
    static py::object jitter_draws(py::handle streams, py::handle degrees,
                                    py::handle translate, py::handle scale, double height,
                                    double width) {
        const double d = index(degrees).cast<double>();
        if (d < 0) throw py::value_error("random_transform: degrees must be at least 0");
        const double shift_h = std::fabs(py::float_(item(translate, 0)).cast<double>());
        const double shift_w = std::fabs(py::float_(item(translate, 1)).cast<double>());
        if (shift_h > 1 || shift_w > 1)
            throw py::value_error("random_transform: translate holds fractions of the image "
                                  "size, each within [-1, 1], got " +
                                  std::string(py::repr(translate)));
        const double low = py::float_(item(scale, 0)), high = py::float_(item(scale, 1));
        py::list rows;
        for (uint64_t seed : streams::seeds(streams, "jitter")) {
            std::vector<double> u = streams::uniforms_of(seed, 5);
            const double bound = d == 0 ? 0.0 : std::fabs(std::floor(-d + u[0] * 2 * d));
            rows.append(py::make_tuple(low + u[1] * (high - low),
                                       (2 * u[2] - 1) * shift_h * height,
                                       (2 * u[3] - 1) * shift_w * width,
                                       (2 * u[4] - 1) * bound * M_PI / 180.0));
        }
        py::object np = py::module_::import("numpy");
        return np.attr("array")(rows, "dtype"_a = np.attr("float64")).attr("reshape")(-1, 4);
    }

    // Keys for the streams of a transform called outside a run, from NumPy's generator.
    static py::list fresh_keys(Call& c, Py_ssize_t images) {
        return streams::numpy_keys(c, images);
    }

    // Per-image jitter by its own draws. The body of random_transform's closure.
    static py::object jitter(Call& c) {
        py::handle x = c.arg(0);
        py::tuple shape = c.global("tuple")(x.attr("shape"));
        const Py_ssize_t images = shape[0].cast<Py_ssize_t>();
        py::object streams = streams::of_run(c, images, fresh_keys);
        py::object params = jitter_draws(streams, c.captured(0), c.captured(1), c.captured(2),
                                          shape[1].cast<double>(), shape[2].cast<double>());
        return apply_jitter(c, x, params);
    }

    // Each image's pixel values times its multiplier, then moved by its shifts and
    // rotated about its centre by its angle, each move interpolated bilinearly and filled
    // by reflection as Keras' preprocessing layers do; `params` as jitter_draws gives
    // them (a tensor or an array). Traces as it runs: the compiled step applies it too.
    static py::object apply_jitter(Call& c, py::handle x, py::handle params) {
        py::object tf = lib(c), cast = tf.attr("cast"), f32 = tf.attr("float32");
        py::tuple shape = c.global("tuple")(x.attr("shape"));
        py::object images = shape[0], height = shape[1], width = shape[2];
        py::object p = cast(params, f32);
        auto column = [&](int k) { return item(p, py::make_tuple(every(), k)); };
        py::object zeros = tf.attr("zeros")(py::make_tuple(images));
        py::object ones = tf.attr("ones")(py::make_tuple(images));
        // One 3 x 3 projective matrix per image, by its first eight entries in rows.
        auto transform = [&](py::handle batch, std::initializer_list<py::handle> entries) {
            py::list rows;
            for (py::handle entry : entries) rows.append(entry);
            return projective(c, batch, tf.attr("stack")(rows, "axis"_a = 1), "REFLECT", 0.0);
        };

        py::object scaling = tf.attr("reshape")(column(0), py::make_tuple(-1, 1, 1, 1));
        py::object scaled = x * cast(scaling, x.attr("dtype"));
        // A shift moves the image; the matrix maps output pixels back to input ones.
        py::object dy = column(1), dx = column(2);
        py::object shifted = transform(scaled, {ones, zeros, -dx, zeros, ones, -dy, zeros, zeros});

        py::object angle = column(3);
        py::object cos = tf.attr("cos")(angle), sin = tf.attr("sin")(angle);
        py::float_ cx(0.5 * (width.cast<double>() - 1)), cy(0.5 * (height.cast<double>() - 1));
        py::object a2 = cx - cx * cos + cy * sin, b2 = cy - cx * sin - cy * cos;
        return transform(shifted, {cos, -sin, a2, sin, cos, b2, zeros, zeros});
    }

    // Per image: noise from its own stream, scaled by that image's maximum.
    static py::object background(Call& c, py::handle x) {
        py::tuple shape = c.global("tuple")(x.attr("shape"));
        const Py_ssize_t images = shape[0].cast<Py_ssize_t>();
        py::object streams = streams::of_run(c, images, fresh_keys);
        py::object noise = noise_from_seeds(c, seed_pairs(streams, "background"),
                                            layout::background_shape<TensorFlow>(x),
                                            x.attr("dtype"));
        return scaled_background(c, noise, x);
    }
    // The next draw's seeds of `kind` as the (images, 2) int64 array of seed pairs that
    // TensorFlow's stateless ops take.
    static py::object seed_pairs(py::handle streams, const char* kind) {
        py::list pairs;
        for (uint64_t seed : streams::seeds(streams, kind))
            pairs.append(py::make_tuple(py::int_(seed), 0));
        py::object np = py::module_::import("numpy");
        return np.attr("array")(pairs, "dtype"_a = np.attr("int64")).attr("reshape")(-1, 2);
    }
    // Uniform noise in [0, 1) for each image of one shape (1, H, W, C), image i's from
    // seed pair i (TensorFlow's stateless generator): (images, H, W, C). Traces as it runs.
    static py::object noise_from_seeds(Call& c, py::handle pairs, py::handle image_shape,
                                       py::handle dtype) {
        py::object tf = lib(c);
        const Py_ssize_t images = item(pairs.attr("shape"), 0).cast<Py_ssize_t>();
        py::list noise;
        for (Py_ssize_t i = 0; i < images; ++i)
            noise.append(tf.attr("random").attr("stateless_uniform")(
                image_shape, "seed"_a = item(pairs, i), "dtype"_a = dtype));
        return tf.attr("concat")(noise, "axis"_a = 0);
    }
    static py::object scaled_background(Call& c, py::handle noise, py::handle x) {
        py::list axes = layout::axes_after_batch(layout::rank(x));
        return noise * lib(c).attr("reduce_max")(x, "axis"_a = axes, "keepdims"_a = true);
    }

    static py::object clamp_unit(Call& c, py::handle alpha) {
        return lib(c).attr("clip_by_value")(alpha, 0, 1);
    }

    // get_mask: 0, 1, ..., dim - 1, its reverse, and the outer product of two profiles.
    static py::object profile(Call& c, py::handle dim) {
        py::object tf = lib(c);
        return tf.attr("range")(dim, "dtype"_a = tf.attr("float32"));
    }
    static py::object reversed(Call& c, py::handle r) {
        return lib(c).attr("reverse")(r, py::make_tuple(-1));
    }
    static py::object outer(Call& c, py::handle rows, py::handle columns) {
        py::object tf = lib(c);
        py::object expand_dims = tf.attr("expand_dims");
        return tf.attr("linalg").attr("matmul")(expand_dims(rows, -1), expand_dims(columns, 0));
    }

    static py::object normalise(Call& c) {
        py::handle x = c.arg(0);
        py::object tf = lib(c);
        py::object x_min = tf.attr("reduce_min")(x);
        py::object x_max = tf.attr("reduce_max")(x);
        return (x - x_min) / (x_max - x_min);
    }

    // Every sample (index of the first axis) scaled by its own minimum and maximum over
    // all its values, as `normalise` scales a whole tensor; a sample whose values are all
    // equal stays as it is. Its range counts as 1 in the branch not taken, which keeps
    // that branch, and so the gradient, finite.
    static py::object normalise_each(Call& c) {
        py::handle x = c.arg(0);
        py::object tf = lib(c), math = tf.attr("math"), where = tf.attr("where");
        Py_ssize_t rank = layout::rank(x);
        if (rank == 0) throw py::value_error("normalise_each() needs samples: x has no axis");
        py::object axes = layout::axes_after_batch(rank);
        py::object high = math.attr("reduce_max")(x, axes, "keepdims"_a = true);
        py::object low = math.attr("reduce_min")(x, axes, "keepdims"_a = true);
        py::object differs = math.attr("not_equal")(high, low);
        py::object range = where(differs, high - low, tf.attr("ones_like")(high));
        return where(differs, (x - low) / range, x);
    }

    // img_normalise reads `mean` and `std` at every call, broadcast over the last
    // (channel) axis.
    static py::tuple img_normalise_captured(Call& c) { return py::make_tuple(c.arg(0), c.arg(1)); }
    static py::object img_normalise_apply(Call& c) {
        return (c.arg(0) - c.captured(0)) / c.captured(1);
    }

    // --- objectives ---------------------------------------------------------------------

    // Over the class axis (the last).
    static py::object softmax(Call& c, py::handle x) {
        return lib(c).attr("nn").attr("softmax")(x, "axis"_a = -1);
    }
    static py::object logsumexp_classes(Call& c, py::handle x) {
        return lib(c).attr("reduce_logsumexp")(x, "axis"_a = -1);
    }
    static py::object sum_classes(Call& c, py::handle x) {
        return lib(c).attr("reduce_sum")(x, "axis"_a = -1);
    }
    static py::object mean_classes(Call& c, py::handle x) {
        return lib(c).attr("reduce_mean")(x, "axis"_a = -1);
    }

    // Reductions over the given axes.
    static py::object mean_over(Call& c, py::handle x, const py::object& axes,
                                bool keepdims = false) {
        return lib(c).attr("reduce_mean")(x, "axis"_a = axes, "keepdims"_a = keepdims);
    }
    static py::object std_over(Call& c, py::handle x, const py::object& axes) {
        return lib(c).attr("math").attr("reduce_std")(x, "axis"_a = axes);
    }
    static py::object variance_over(Call& c, py::handle x, const py::object& axes) {
        return lib(c).attr("math").attr("reduce_variance")(x, "axis"_a = axes);
    }
    static py::object max_over(Call& c, py::handle x, const py::object& axes) {
        return lib(c).attr("reduce_max")(x, "axis"_a = axes);
    }
    static py::object min_over(Call& c, py::handle x, const py::object& axes) {
        return lib(c).attr("reduce_min")(x, "axis"_a = axes);
    }
    // The plane is N x H x W x 1: a mask over rows and columns needs a trailing channel
    // axis to weigh pixel (h, w) by entry (h, w) rather than spread across the width.
    // Indexing adds it without converting: a NumPy mask stays an array and takes the
    // plane's dtype in the product, as it would without the axis.
    static py::object pixel_weights(Call&, py::object weights) {
        if (!py::hasattr(weights, "shape") || layout::rank(weights) == 0) return weights;
        return item(weights, py::make_tuple(py::ellipsis(), py::none()));
    }

    // The high-frequency penalty's shifted copies, rolled (the wrap-around variant above),
    // and the axes it averages over.
    static std::array<py::object, 3> neighbours(Call& c, py::handle input) {
        py::object roll = lib(c).attr("roll");
        py::object shifted_x_input = roll(input, -1, "axis"_a = 1);
        py::object shifted_y_input = roll(input, -1, "axis"_a = 2);
        py::object shifted_diag_input = roll(shifted_x_input, -1, "axis"_a = 2);
        return {shifted_x_input, shifted_y_input, shifted_diag_input};
    }
    // Fixed, for 4-D batches: a batch of fewer axes fails, further axes stay unreduced.
    static py::list hf_axes(py::handle) { return py::list(py::make_tuple(1, 2, 3)); }

    // --- optimisation loop (generation_shared.h) ----------------------------------------

    // Without an alpha channel the collapsed log image is the post-processed image itself
    // (the PyTorch loop post-processes a second time).
    static constexpr bool kPostProcessTwiceWithoutAlpha = false;

    // The defaults of `generator`, made when the module loads: a new identity transform
    // per list, and Adam.
    static py::object lib(Module& m) { return item(m.globals(), py::str(library)); }
    static py::object identity_transform(Module& m) { return lib(m).attr("identity"); }
    static py::object adam(Module& m) {
        return lib(m).attr("optimizers").attr("Adam");
    }

    // Tensors land on the device of the run's device scope.
    static py::object ones(Call& c, size_t count, py::handle) { return lib(c).attr("ones")(count); }
    // The tensor conversion at float32; a tensor of another dtype, which that conversion
    // refuses, is cast.
    static py::object float32(Call& c, py::handle value, py::handle) {
        py::object library = lib(c), float32 = library.attr("float32");
        if (truthy(library.attr("is_tensor")(value))) return library.attr("cast")(value, float32);
        return library.attr("convert_to_tensor")(value, "dtype"_a = float32);
    }
    // The variable made from it is a copy of its own: nothing writes the caller's batch.
    static py::object start_batch(Call& c, py::handle input, py::handle device) {
        return float32(c, input, device);
    }
    // The mask keeps its own dtype, but for floating point: a float64 NumPy mask would
    // meet float32 images in the objectives, which TensorFlow refuses.
    static py::object alpha_mask(Call& c, py::handle mask, py::handle) {
        py::object library = lib(c);
        py::object tensor = library.attr("convert_to_tensor")(mask);
        if (truthy(tensor.attr("dtype").attr("is_floating")))
            tensor = library.attr("cast")(tensor, library.attr("float32"));
        return tensor;
    }
    // Stays False after the run, a failing one included.
    static void prepare_model(Call&, py::handle model, py::handle) {
        py::setattr(model, "trainable", py::bool_(false));
    }

    // The model's output as the loop takes logits: float32, as its masks, weights and
    // images are. A Keras model under a mixed-precision policy whose last layer keeps
    // the policy returns float16, which TensorFlow will not combine with float32.
    static py::object float32_logits(Call& c, py::object output) {
        py::object library = lib(c), float32 = library.attr("float32");
        if (!truthy(library.attr("is_tensor")(output))) return output;
        py::object dtype = output.attr("dtype");
        if (!truthy(dtype.attr("is_floating")) || eq(dtype, float32)) return output;
        return library.attr("cast")(output, float32);
    }

    static py::object frozen_copy(Call& c, py::handle x) { return lib(c).attr("identity")(x); }
    static py::object parameter(Call& c, py::handle x) {
        return lib(c).attr("Variable")(x, "trainable"_a = true);
    }
    static py::object join_channels(Call& c, py::handle colour, py::handle alpha) {
        return lib(c).attr("concat")(py::make_tuple(colour, alpha), "axis"_a = -1);
    }
    static py::object minimum(Call& c, py::handle a, py::handle b) {
        return lib(c).attr("minimum")(a, b);
    }
    static py::object column(Call& c, py::handle weights) {
        return lib(c).attr("reshape")(weights, py::make_tuple(-1, 1));
    }
    static py::object mean_all(Call& c, py::handle x) { return lib(c).attr("reduce_mean")(x); }
    // Of objective rows by image columns (K, N): the largest of the images' column means.
    static py::object largest_image_loss(Call& c, py::handle losses) {
        return lib(c).attr("reduce_max")(lib(c).attr("reduce_mean")(losses, "axis"_a = 0));
    }

    // The optimiser meets its variable in apply_gradients.
    static py::object make_optimiser(Call&, py::handle optim, py::handle, py::handle lr) {
        return optim("learning_rate"_a = lr);
    }
    static With device_scope(Call& c, py::handle device) {
        return With(lib(c).attr("device")(device));
    }
    // The tape of one step: the forward pass and the objectives, closed before logging.
    static With record_gradients(Call& c, py::handle variable) {
        With tape(lib(c).attr("GradientTape")());
        tape.value.attr("watch")(variable);
        return tape;
    }
    // Nothing records outside the step's tape.
    static With without_gradients(Call&) { return With(); }
    static void descend(Call&, py::handle optimiser, py::handle variable, With& tape,
                        py::handle loss) {
        apply_gradient(optimiser, gradient(tape, loss, variable), variable);
    }
    static py::object gradient(With& tape, py::handle loss, py::handle variable) {
        py::list variables;
        variables.append(variable);
        return item(tape.value.attr("gradient")(loss, variables), 0);
    }
    static void apply_gradient(py::handle optimiser, py::handle grad, py::handle variable) {
        py::list pairs;
        pairs.append(py::make_tuple(grad, variable));
        optimiser.attr("apply_gradients")(pairs);
    }

    static py::object host(Call&, py::handle x) { return x.attr("numpy")(); }
    // TensorFlow keeps its own allocator; there is no cache to hand back.
    static void release_cache(Call&) {}

    // --- the Fourier parameterisation (parameterization_shared.h) ----------------------

    static py::object constant(Call& c, py::handle array, py::handle) {
        return lib(c).attr("constant")(array, "dtype"_a = lib(c).attr("float32"));
    }
    // TensorFlow multiplies no complex tensor by a real one: the parts are scaled first.
    static py::object scaled_complex(Call& c, py::handle spectrum, py::handle scale) {
        py::object real = item(spectrum, py::make_tuple(py::ellipsis(), 0));
        py::object imaginary = item(spectrum, py::make_tuple(py::ellipsis(), 1));
        return lib(c).attr("complex")(real * scale, imaginary * scale);
    }
    // irfft2d divides by the number of pixels; orthonormal scaling divides by its root.
    static py::object inverse_fft(Call& c, py::handle z, py::handle h, py::handle w) {
        py::object image = lib(c).attr("signal").attr("irfft2d")(
            z, "fft_length"_a = py::make_tuple(h, w));
        return image * py::float_(std::sqrt(h.cast<double>() * w.cast<double>()));
    }
    static py::object per_channel(Call& c, py::handle values) {
        return lib(c).attr("reshape")(values, py::make_tuple(-1, 1, 1));
    }
    static py::object from_channels_first(Call& c, py::handle x) {
        return lib(c).attr("transpose")(x, py::make_tuple(0, 2, 3, 1));
    }
    // The k-th largest value of each image (the first axis), shaped to broadcast over it.
    static py::object kth_largest(Call& c, py::handle x, Py_ssize_t k) {
        py::object tf = lib(c);
        py::object rows = tf.attr("reshape")(x, py::make_tuple(item(tf.attr("shape")(x), 0), -1));
        py::object values = tf.attr("math").attr("top_k")(rows, k).attr("values");
        return tf.attr("reshape")(item(values, py::make_tuple(every(), span(k - 1, k))),
                                  py::make_tuple(-1, 1, 1, 1));
    }

    // --- the compiled step (tf_generation, tf_transforms) -------------------------------

    // A variable that holds a copy of `x` and is not trained; its value now.
    static py::object held(Call& c, py::handle x) {
        return lib(c).attr("Variable")(x, "trainable"_a = false);
    }
    static py::object read(py::handle variable) { return variable.attr("read_value")(); }
    // The spec of tensors like `x` in any number: its shape with the first axis unknown.
    static py::object any_number_of(Call& c, py::handle x) {
        py::list shape = c.global("list")(x.attr("shape"));
        shape[0] = py::none();
        return lib(c).attr("TensorSpec")(shape, x.attr("dtype"));
    }

    // A function traced into a graph at its first call and run as that graph from then
    // on: its Python code (autograph off) runs while it is traced, never again.
    static py::object compile(Call& c, py::handle function) {
        return lib(c).attr("function")(function, "autograph"_a = false);
    }
    // What `trace()` returns, or None where tracing raises: then one printed line says
    // that `what` runs eagerly, and why.
    template <class Trace>
    static py::object traced(Call& c, const char* what, Trace&& trace) {
        try {
            return trace();
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_Exception)) throw;
            c.print(py::str(what) + py::str(" could not be compiled, so it runs eagerly: ") +
                    describe(error.value()));
            return py::none();
        }
    }

    static void build_state(py::handle optimiser, py::handle variable) {
        py::list variables;
        variables.append(variable);
        optimiser.attr("build")(variables);
    }
    // `target` takes on the state of `source`, an optimiser of its class built on a
    // variable of the same shape: its step count, learning rate and slots.
    static void copy_state(py::handle source, py::handle target) {
        py::list from = source.attr("variables"), to = target.attr("variables");
        for (size_t k = 0; k < from.size(); ++k) to[k].attr("assign")(from[k]);
    }

    // Each image through its own projective rows (images x 8), bilinearly, filling by
    // `fill_mode` ("REFLECT", or "CONSTANT" with `fill_value`).
    static py::object projective(Call& c, py::handle images, py::handle rows,
                                 const char* fill_mode, double fill_value) {
        py::object tf = lib(c);
        py::tuple extent = layout::image_extent<TensorFlow>(images);
        return tf.attr("raw_ops").attr("ImageProjectiveTransformV3")(
            "images"_a = images, "transforms"_a = tf.attr("cast")(rows, tf.attr("float32")),
            "output_shape"_a = tf.attr("constant")(py::make_tuple(extent[1], extent[2]),
                                                   "dtype"_a = tf.attr("int32")),
            "fill_value"_a = fill_value, "interpolation"_a = "BILINEAR", "fill_mode"_a = fill_mode);
    }
    // The robust jitter's warp (transforms_shared.h): mid-grey past the image.
    static py::object warp(Call& c, py::handle x, py::handle rows) {
        return projective(c, x, rows, "CONSTANT", 0.5);
    }

    // --- perturbation (saliency_shared.h) -----------------------------------------------
    //   * Images stay channels first here (1 x C x H x W), as the PyTorch twin takes them;
    //     only the resize and the blur see channels last, inside the call.
    //   * Cell masks reach pixel size by `tf.image.resize` (half-pixel centres); both
    //     "var" spreads are population forms, so a single class has 0.
    //   * The configured device is not applied: tensors go where TensorFlow puts them.
    static py::object perturbation_identity(Call& c) { return lib(c).attr("identity"); }
    static py::object perturbation_input(Call& c, py::handle, py::handle model, py::handle input) {
        py::object image = lib(c).attr("convert_to_tensor")(input, "dtype"_a = lib(c).attr("float32"));
        py::setattr(model, "trainable", py::bool_(false));
        return image;
    }
    // A target_mask row compared with 1 entry by entry. A boolean row is its own answer:
    // True marks a class as 1 does, and TensorFlow does not compare booleans with 1.
    static py::object equals_one(Call& c, py::handle row) {
        py::object tf = lib(c);
        py::object values = tf.attr("convert_to_tensor")(row);
        if (eq(values.attr("dtype"), tf.attr("bool"))) return values;
        return tf.attr("equal")(values, 1);
    }
    // The indices where a one-axis comparison holds, as Python ints (ascending).
    static py::list true_indices(Call& c, py::handle flags) {
        py::object hits = lib(c).attr("where")(flags);
        return item(hits, py::make_tuple(every(), 0)).attr("numpy")().attr("tolist")();
    }
    // (classes, 1) int64 indices for gather.
    static py::object class_selector(Call& c, py::list class_ix) {
        return lib(c).attr("constant")(class_ix, "dtype"_a = lib(c).attr("int64"));
    }
    // The logits at the selected columns, as NumPy's integer-array indexing takes them:
    // (batch, classes, indices per class).
    static py::object class_logits(Call& c, py::handle model, py::handle batch, py::handle selector) {
        return lib(c).attr("gather")(model(batch), selector, "axis"_a = 1);
    }
    static py::object no_grad(Call&) { return py::none(); }
    // A Keras model's forward pass on images like `input`, compiled (see compile): the
    // window scores call it hundreds of times on images of one shape. Other callables are
    // called as they are, since they may count or record their calls.
    static py::object scoring_model(Call& c, py::handle model, py::handle input) {
        py::object own = py::reinterpret_borrow<py::object>(model);
        if (!is_instance(model, lib(c).attr("keras").attr("layers").attr("Layer"))) return own;
        py::object forward = traced(c, "The model's forward pass", [&] {
            return compile(c, model).attr("get_concrete_function")(input);
        });
        return forward.is_none() ? own : forward;
    }

    static py::object zeros(Call& c, py::tuple shape, py::handle) {
        return lib(c).attr("zeros")(shape, "dtype"_a = lib(c).attr("float32"));
    }
    static py::object from_host(Call& c, py::handle host, py::handle) {
        return lib(c).attr("convert_to_tensor")(host);
    }
    static py::object to_host(Call&, py::handle x) { return x.attr("numpy")(); }
    static py::object result(Call&, py::handle x) { return x.attr("numpy")(); }
    // The Logger lays images out by the configuration's mode: channels first only for
    // "pt", so a "tf" run's channels-first batches reach it channels last.
    static py::object logged_images(Call& c, py::handle config, py::object host) {
        if (eq(config.attr("mode"), py::str("pt"))) return host;
        return c.global("np").attr("moveaxis")(host, 1, -1);
    }

    // A Gaussian filter of side k_size over each channel, with the sigma torchvision
    // picks for that side, so both backends blur alike. Near the border the window
    // reaches past the image; dividing by the part of the kernel that falls inside keeps
    // every pixel a weighted mean of image pixels, at any image size.
    static py::object blur(Call& c, py::handle input, Py_ssize_t k_size, py::handle) {
        py::object tf = lib(c);
        const double sigma = 0.3 * ((k_size - 1) * 0.5 - 1) + 0.8;
        std::vector<double> profile(k_size);
        double total = 0;
        for (Py_ssize_t i = 0; i < k_size; ++i) {
            double d = double(i) - double(k_size - 1) / 2;
            profile[i] = std::exp(-d * d / (2 * sigma * sigma));
            total += profile[i];
        }
        py::array_t<float> kernel({k_size, k_size, Py_ssize_t(1), Py_ssize_t(1)});
        for (Py_ssize_t i = 0; i < k_size; ++i)
            for (Py_ssize_t j = 0; j < k_size; ++j)
                kernel.mutable_data()[i * k_size + j] = float(profile[i] * profile[j] / (total * total));
        py::object one_channel = tf.attr("constant")(kernel);
        py::object channels = item(input.attr("shape"), 1);
        py::object per_channel = tf.attr("tile")(one_channel, py::make_tuple(1, 1, channels, 1));
        py::object nhwc = tf.attr("transpose")(input, py::make_tuple(0, 2, 3, 1));
        py::object conv = tf.attr("nn").attr("depthwise_conv2d");
        py::tuple strides = py::make_tuple(1, 1, 1, 1);
        py::object blurred = conv(nhwc, per_channel, strides, "SAME");
        py::object plane = tf.attr("ones_like")(item(nhwc, py::make_tuple(py::ellipsis(), span(std::nullopt, 1))));
        py::object inside = conv(plane, one_channel, strides, "SAME");
        return tf.attr("transpose")(blurred / inside, py::make_tuple(0, 3, 1, 2));
    }
    static py::object noise(Call& c, py::handle input, py::handle) {
        py::object tf = lib(c);
        return tf.attr("random").attr("uniform")(tf.attr("shape")(input), "dtype"_a = tf.attr("float32"));
    }
    static py::object fade(Call& c, py::handle input, py::handle) {
        return lib(c).attr("zeros_like")(input);
    }

    static py::list image_axes() { return py::list(py::make_tuple(-1, -2)); }
    static py::object mean_image(Call& c, py::handle x) {
        return lib(c).attr("reduce_mean")(x, "axis"_a = image_axes());
    }
    static py::object min_image(Call& c, py::handle x) {
        return lib(c).attr("reduce_min")(x, "axis"_a = image_axes());
    }
    static py::object max_image(Call& c, py::handle x) {
        return lib(c).attr("reduce_max")(x, "axis"_a = image_axes());
    }
    static py::object relu(Call& c, py::handle x) { return lib(c).attr("nn").attr("relu")(x); }
    static py::object threshold_variance(Call& c, py::handle x) {
        return lib(c).attr("math").attr("reduce_variance")(x, "axis"_a = image_axes());
    }
    static py::object maxima_variance(Call& c, py::handle x) { return threshold_variance(c, x); }

    // The resize takes the cell axes as an image's height and width.
    static py::object cells_to_pixels(Call& c, py::handle planes, Py_ssize_t height,
                                      Py_ssize_t width, py::handle interp_mode) {
        py::object tf = lib(c);
        py::object images = tf.attr("transpose")(planes, py::make_tuple(0, 2, 3, 1));
        py::object resized = tf.attr("image").attr("resize")(
            images, py::make_tuple(height, width), "method"_a = interp_mode);
        return tf.attr("transpose")(resized, py::make_tuple(0, 3, 1, 2));
    }
    static py::object substitute(Call& c, py::handle input, py::handle substrate, Py_ssize_t top,
                                 Py_ssize_t bottom, Py_ssize_t left, Py_ssize_t right) {
        py::tuple shape(py::reinterpret_borrow<py::object>(input.attr("shape")));
        const Py_ssize_t height = py::int_(shape[2]).cast<Py_ssize_t>();
        const Py_ssize_t width = py::int_(shape[3]).cast<Py_ssize_t>();
        py::array_t<bool> block({Py_ssize_t(1), Py_ssize_t(1), height, width});
        bool* b = block.mutable_data();
        for (Py_ssize_t y = 0; y < height; ++y)
            for (Py_ssize_t x = 0; x < width; ++x)
                b[y * width + x] = y >= top && y < bottom && x >= left && x < right;
        return lib(c).attr("where")(block, substrate, input);
    }
    static py::object per_class(Call& c, py::handle x) {
        return lib(c).attr("reshape")(x, py::make_tuple(-1, 1, 1, 1));
    }
    // Float flags: TensorFlow does not multiply int32 by float32.
    static py::object class_flags(Call& c, const std::vector<double>& passed, py::handle) {
        py::list flags;
        for (double flag : passed) flags.append(flag);
        return lib(c).attr("constant")(flags, "dtype"_a = lib(c).attr("float32"));
    }

    // prod over depths of (row + 1), rows unwritten so far giving 1.
    static py::object depth_product(Call& c, const std::vector<py::object>& rows) {
        py::list all;
        for (const py::object& row : rows) all.append(row);
        return lib(c).attr("math").attr("reduce_prod")(stack(c, all) + py::int_(1), "axis"_a = 0);
    }
    static py::object repeat_classes(Call& c, py::handle x, Py_ssize_t classes) {
        return lib(c).attr("tile")(x, py::make_tuple(classes, 1, 1, 1));
    }
    static py::object concat_channels(Call& c, py::handle a, py::handle b) {
        return lib(c).attr("concat")(py::make_tuple(a, b), "axis"_a = 1);
    }

    // `normalise` of tf_saliency: the range floored at 1e-4 elementwise.
    static py::object saliency_normalise(Call& c) {
        py::handle x = c.arg(0);
        py::object tf = lib(c);
        py::object shifted = x - tf.attr("reduce_min")(x);
        py::object spread = tf.attr("reduce_max")(x) - tf.attr("reduce_min")(x);
        return shifted / tf.attr("maximum")(spread, 1e-4);
    }
};

}  // namespace quenthor
