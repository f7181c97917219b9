// quenthor.tf_transforms: image transformations for TensorFlow runs (channels last):
// random jitter by Keras preprocessing layers, alpha compositing over noise, the
// centre-weighted alpha mask, normalisation and composition of transform lists.
// Everything runs eagerly, as the optimisation loop does.
#include "transforms_shared.h"

namespace quenthor {
namespace {

struct TensorFlow {
    static constexpr const char* library = "tf";
    static constexpr int channel_axis = 3;
    static constexpr const char* strength_param = "transf";
    static constexpr Params jitter_params = {"degrees", "translate", "scale"};

    static py::tuple jitter_defaults(Module&) {
        return py::make_tuple(30, py::make_tuple(0.2, 0.2), py::make_tuple(0.7, 1.3));
    }

    // Scales the pixel values (not the size), then lets Keras shift and rotate; the
    // drawn angle only bounds the rotation layer's own draw.
    static py::object jitter(Call& c) {
        py::handle x = c.arg(0);
        py::handle degrees = c.captured(0), translate = c.captured(1), scale = c.captured(2);
        py::object random = c.global("np").attr("random");

        py::object angle = py::int_(0);
        if (not_equal(degrees, py::int_(0)))
            angle = random.attr("randint")(-degrees, degrees);
        py::object factor = angle / py::float_(360.0);
        py::object low = item(scale, 0);
        py::object scaling = low + random.attr("rand")() * (item(scale, 1) - low);

        // Keras 3 keeps these layers directly under `layers`.
        py::object layers = c.global("tf").attr("keras").attr("layers");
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
        } catch (ThreadExit&) {
            throw;  // no GIL: Python may not be called
        } catch (...) {
            state.attr("set_global_attribute")(counter, saved);
            throw;
        }
        state.attr("set_global_attribute")(counter, saved);
        return result;
    }

    // One noise image for the batch, scaled by the batch's maximum.
    static py::object background(Call& c, py::handle x) {
        py::object tf = c.global("tf");
        py::object noise = tf.attr("random").attr("uniform")(
            transforms_shared::background_shape<TensorFlow>(x), "dtype"_a = x.attr("dtype"));
        return noise * tf.attr("reduce_max")(x);
    }

    static py::object clamp_unit(Call& c, py::handle alpha) {
        return c.global("tf").attr("clip_by_value")(alpha, 0, 1);
    }

    static py::object profile(Call& c, py::handle dim) {
        py::object tf = c.global("tf");
        return tf.attr("range")(dim, "dtype"_a = tf.attr("float32"));
    }

    static py::object reversed(Call& c, py::handle r) {
        return c.global("tf").attr("reverse")(r, py::make_tuple(-1));
    }

    static py::object outer(Call& c, py::handle v) {
        py::object tf = c.global("tf");
        py::object expand_dims = tf.attr("expand_dims");
        return tf.attr("linalg").attr("matmul")(expand_dims(v, -1), expand_dims(v, 0));
    }

    // No epsilon: a constant tensor gives not-a-number, which normalise_each avoids.
    static py::object normalise(Call& c) {
        py::handle x = c.arg(0);
        py::object tf = c.global("tf");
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
        py::object tf = c.global("tf"), math = tf.attr("math"), where = tf.attr("where");
        Py_ssize_t rank = py::len(x.attr("shape"));
        if (rank == 0) throw py::value_error("normalise_each() needs samples: x has no axis");
        py::list axes;
        for (Py_ssize_t axis = 1; axis < rank; ++axis) axes.append(axis);
        py::object high = math.attr("reduce_max")(x, axes, "keepdims"_a = true);
        py::object low = math.attr("reduce_min")(x, axes, "keepdims"_a = true);
        py::object differs = math.attr("not_equal")(high, low);
        py::object range = where(differs, high - low, tf.attr("ones_like")(high));
        return where(differs, (x - low) / range, x);
    }

    // Reads `mean` and `std` at every call, broadcast over the last (channel) axis.
    static py::object img_normalise_inner(Call& c) {
        return (c.arg(0) - c.captured(0)) / c.captured(1);
    }

    static py::object img_normalise(Call& c) {
        return transforms_shared::inner<img_normalise_inner>(c, py::make_tuple(c.arg(0), c.arg(1)));
    }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(tf_transforms, "Image transformations for TensorFlow runs (channels last).") {
    using namespace quenthor;
    m.set("tf", import_tensorflow());
    m.import_as("numpy", "np");
    transforms_shared::define_transforms<TensorFlow>(m);
}
