// quenthor.tf_objectives: the loss terms of a TensorFlow run (images channels last),
// one loss per image, recorded by the caller's gradient tape. Eager: batch sizes are
// read on the host.
#include "objectives_shared.h"

namespace quenthor {
namespace {

using objectives::every;

struct TfOps {
    static constexpr bool kHasNormalisedObjective = false;
    static constexpr bool kZeroDiversityWithoutPairs = true;

    static py::object tf(Call& c) { return c.global("tf"); }

    static py::object softmax(Call& c, py::handle x) {
        return tf(c).attr("nn").attr("softmax")(x, "axis"_a = -1);
    }
    static py::object log(Call& c, py::handle x) { return tf(c).attr("math").attr("log")(x); }
    static py::object logsumexp_classes(Call& c, py::handle x) {
        return tf(c).attr("reduce_logsumexp")(x, "axis"_a = -1);
    }
    static py::object sum_classes(Call& c, py::handle x) {
        return tf(c).attr("reduce_sum")(x, "axis"_a = -1);
    }
    static py::object mean_classes(Call& c, py::handle x) {
        return tf(c).attr("reduce_mean")(x, "axis"_a = -1);
    }

    static py::object batch_size(Call& c, py::handle input) {
        return tf(c).attr("shape")(input)[py::int_(0)];
    }
    static py::object stack(Call& c, py::list values) { return tf(c).attr("stack")(values); }

    static py::object abs(Call& c, py::handle x) { return tf(c).attr("abs")(x); }
    static py::object square(Call& c, py::handle x) { return tf(c).attr("square")(x); }
    static py::object sigmoid(Call& c, py::handle x) { return tf(c).attr("sigmoid")(x); }
    static py::object mean_over(Call& c, py::handle x, const py::object& axes,
                                bool keepdims = false) {
        return tf(c).attr("reduce_mean")(x, "axis"_a = axes, "keepdims"_a = keepdims);
    }
    // Population forms: divide by n.
    static py::object std_over(Call& c, py::handle x, const py::object& axes) {
        return tf(c).attr("math").attr("reduce_std")(x, "axis"_a = axes);
    }
    static py::object variance_over(Call& c, py::handle x, const py::object& axes) {
        return tf(c).attr("math").attr("reduce_variance")(x, "axis"_a = axes);
    }
    static py::object max_over(Call& c, py::handle x, const py::object& axes) {
        return tf(c).attr("reduce_max")(x, "axis"_a = axes);
    }
    static py::object min_over(Call& c, py::handle x, const py::object& axes) {
        return tf(c).attr("reduce_min")(x, "axis"_a = axes);
    }
    static py::object weighted_sum(Call& c, py::handle values, py::list weights) {
        py::object w = tf(c).attr("constant")(weights, "dtype"_a = values.attr("dtype"));
        return tf(c).attr("reduce_sum")(values * w);
    }
    static py::object repeat(Call& c, py::handle x, py::handle times) {
        return tf(c).attr("repeat")(x, times);
    }
    static py::object zeros_per_image(Call& c, py::handle input, py::handle images) {
        return tf(c).attr("zeros")(py::make_tuple(images), "dtype"_a = input.attr("dtype"));
    }

    // input[:, :, :, -1:], the channel axis kept with length 1.
    static py::object last_channel(Call&, py::handle input) {
        return input[py::make_tuple(every(), every(), every(), span(-1, std::nullopt))];
    }
    // The plane is N x H x W x 1: a mask over rows and columns needs a trailing channel
    // axis to weigh pixel (h, w) by entry (h, w) rather than spread across the width.
    // Indexing adds it without converting: a NumPy mask stays an array and takes the
    // plane's dtype in the product, as it would without the axis.
    static py::object pixel_weights(Call&, py::object weights) {
        if (!py::hasattr(weights, "shape") || objectives::rank(weights) == 0) return weights;
        return weights[py::make_tuple(py::ellipsis(), py::none())];
    }

    // Rolled copies: the last row and column meet the first ones.
    static std::array<py::object, 3> neighbours(Call& c, py::handle input) {
        py::object roll = tf(c).attr("roll");
        py::object shifted_x_input = roll(input, -1, "axis"_a = 1);
        py::object shifted_y_input = roll(input, -1, "axis"_a = 2);
        py::object shifted_diag_input = roll(shifted_x_input, -1, "axis"_a = 2);
        return {shifted_x_input, shifted_y_input, shifted_diag_input};
    }
    // Fixed, for 4-D batches: a batch of fewer axes fails, further axes stay unreduced.
    static py::list hf_axes(py::handle) { return py::list(py::make_tuple(1, 2, 3)); }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(tf_objectives, "Loss terms of a TensorFlow run, one loss per image.") {
    using namespace quenthor;
    m.set("tf", import_tensorflow());
    m.import_from("quenthor.tf_transforms", {"normalise_each"});
    objectives::define_objectives<TfOps>(m);
}
