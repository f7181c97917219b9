// Every TensorFlow call of the twin modules, in one place: the shared templates
// (transforms_shared.h, objectives_shared.h, ...) are written over a backend struct, and
// `TensorFlow` is the TensorFlow one. `tf` is a module global looked up when a function
// runs. Everything runs eagerly, so batch sizes and shapes are read on the host.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "layout.h"
#include "quenthor.h"

namespace quenthor {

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
    //   * A lone image scores 0 diversity; there is no normalised objective.
    static constexpr bool kZeroDiversityWithoutPairs = true;
    static constexpr bool kHasNormalisedObjective = false;

    // --- elementwise and batch calls (every consumer) -----------------------------------

    static py::object sigmoid(Call& c, py::handle x) { return lib(c).attr("sigmoid")(x); }
    static py::object exp(Call& c, py::handle x) { return lib(c).attr("exp")(x); }
    static py::object abs(Call& c, py::handle x) { return lib(c).attr("abs")(x); }
    static py::object log(Call& c, py::handle x) { return lib(c).attr("math").attr("log")(x); }
    static py::object square(Call& c, py::handle x) { return lib(c).attr("square")(x); }
    static py::object stack(Call& c, py::handle values) { return lib(c).attr("stack")(values); }
    // A scalar tensor.
    static py::object batch_size(Call& c, py::handle input) {
        return item(lib(c).attr("shape")(input), 0);
    }

    // --- transforms ---------------------------------------------------------------------

    static constexpr const char* strength_param = "transf";
    static inline const std::vector<std::string> jitter_params = {"degrees", "translate",
                                                                  "scale"};

    static py::tuple jitter_defaults(Module&) {
        return py::make_tuple(30, py::make_tuple(0.2, 0.2), py::make_tuple(0.7, 1.3));
    }

    // Scales the pixel values (not the size), then lets Keras shift and rotate; the
    // drawn angle only bounds the rotation layer's own draw. The body of
    // random_transform's closure.
    static py::object jitter(Call& c) {
        py::handle x = c.arg(0);
        py::handle degrees = c.captured(0), translate = c.captured(1), scale = c.captured(2);
        py::object random = c.global("np").attr("random");

        py::object angle = py::int_(0);
        if (ne(degrees, py::int_(0))) angle = random.attr("randint")(-degrees, degrees);
        py::object factor = angle / py::float_(360.0);
        py::object low = item(scale, 0);
        py::object scaling = low + random.attr("rand")() * (item(scale, 1) - low);

        // Keras 3 keeps these layers directly under `layers`.
        py::object layers = lib(c).attr("keras").attr("layers");
        return with_fresh_layer_names([&] {
            py::object y = layers.attr("Rescaling")("scale"_a = scaling)(x);
            y = layers.attr("RandomTranslation")("height_factor"_a = item(translate, 0),
                                                 "width_factor"_a = item(translate, 1))(y);
            return layers.attr("RandomRotation")("factor"_a = c.global("abs")(factor))(y);
        });
    }

    // Keras names the random-state variable of each seeded layer by a running counter,
    // and TensorFlow keeps one cached kernel per variable name for the life of the
    // process: about 35 KiB for every translation and rotation layer built, tens of MiB
    // over a run. Counted afresh at every call, the names repeat and the cache stays the
    // same size; the caller's counter is put back afterwards.
    template <class Build>
    static py::object with_fresh_layer_names(Build build) {
        py::object state = py::module_::import("keras.src.backend.common.global_state");
        const char* counter = "object_name_uids";
        py::object saved = state.attr("get_global_attribute")(counter);
        state.attr("set_global_attribute")(counter, py::none());
        py::object result;
        try {
            result = build();
        } catch (...) {
            state.attr("set_global_attribute")(counter, saved);
            throw;
        }
        state.attr("set_global_attribute")(counter, saved);
        return result;
    }

    // One noise image for the batch, scaled by the batch's maximum.
    static py::object background(Call& c, py::handle x) {
        py::object tf = lib(c);
        py::object noise = tf.attr("random").attr("uniform")(
            layout::background_shape<TensorFlow>(x), "dtype"_a = x.attr("dtype"));
        return noise * tf.attr("reduce_max")(x);
    }

    static py::object clamp_unit(Call& c, py::handle alpha) {
        return lib(c).attr("clip_by_value")(alpha, 0, 1);
    }

    // get_mask: 0, 1, ..., dim - 1, its reverse, and the outer product of a profile.
    static py::object profile(Call& c, py::handle dim) {
        py::object tf = lib(c);
        return tf.attr("range")(dim, "dtype"_a = tf.attr("float32"));
    }
    static py::object reversed(Call& c, py::handle r) {
        return lib(c).attr("reverse")(r, py::make_tuple(-1));
    }
    static py::object outer(Call& c, py::handle v) {
        py::object tf = lib(c);
        py::object expand_dims = tf.attr("expand_dims");
        return tf.attr("linalg").attr("matmul")(expand_dims(v, -1), expand_dims(v, 0));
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
    // The diversity sum over the images and its copy per image.
    static py::object weighted_sum(Call& c, py::handle values, py::list weights) {
        py::object w = lib(c).attr("constant")(weights, "dtype"_a = values.attr("dtype"));
        return lib(c).attr("reduce_sum")(values * w);
    }
    static py::object repeat(Call& c, py::handle x, py::handle times) {
        return lib(c).attr("repeat")(x, times);
    }
    static py::object zeros_per_image(Call& c, py::handle input, py::handle images) {
        return lib(c).attr("zeros")(py::make_tuple(images), "dtype"_a = input.attr("dtype"));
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
};

}  // namespace quenthor
