// quenthor.objectives: the loss terms of a PyTorch run (images channels first), one
// loss per image. `torch` arrives through the star import of utils and, like
// `normalise_each`, is looked up when a function runs.
#include "objectives_shared.h"

namespace quenthor {
namespace {

using objectives::every;

struct TorchOps {
    static constexpr bool kHasNormalisedObjective = true;
    static constexpr bool kZeroDiversityWithoutPairs = false;
    // PyTorch min-max normalisations add it to a range; a row sum takes it here.
    static constexpr double kEpsilon = 1e-9;

    static py::object torch(Call& c) { return c.global("torch"); }

    static py::object softmax(Call& c, py::handle x) {
        return torch(c).attr("softmax")(x, "dim"_a = -1);
    }
    static py::object log(Call& c, py::handle x) { return torch(c).attr("log")(x); }
    static py::object logsumexp_classes(Call& c, py::handle x) {
        return torch(c).attr("logsumexp")(x, "dim"_a = -1);
    }
    static py::object sum_classes(Call&, py::handle x) { return x.attr("sum")("dim"_a = -1); }
    static py::object mean_classes(Call&, py::handle x) { return x.attr("mean")("dim"_a = -1); }

    static py::object batch_size(Call&, py::handle input) {
        return input.attr("shape")[py::int_(0)];
    }
    static py::object stack(Call& c, py::list values) { return torch(c).attr("stack")(values); }

    static py::object abs(Call& c, py::handle x) { return torch(c).attr("abs")(x); }
    static py::object square(Call&, py::handle x) {
        return py::reinterpret_borrow<py::object>(x).attr("__pow__")(2);
    }
    static py::object sigmoid(Call& c, py::handle x) { return torch(c).attr("sigmoid")(x); }
    static py::object mean_over(Call&, py::handle x, const py::object& axes, bool keepdim = false) {
        return x.attr("mean")("dim"_a = py::tuple(axes), "keepdim"_a = keepdim);
    }
    // Bessel-corrected: n - 1 values' worth of spread.
    static py::object std_over(Call& c, py::handle x, const py::object& axes) {
        return torch(c).attr("std")(x, "dim"_a = py::tuple(axes));
    }
    // Bessel-corrected, as the tensor method has it.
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
    static py::object weighted_sum(Call& c, py::handle values, py::list weights) {
        py::object w = torch(c).attr("tensor")(weights, "dtype"_a = values.attr("dtype"),
                                               "device"_a = values.attr("device"));
        return (values * w).attr("sum")();
    }
    static py::object repeat(Call&, py::handle x, py::handle times) {
        return x.attr("repeat")(times);
    }

    // input[:, -1:], the channel axis kept with length 1.
    static py::object last_channel(Call&, py::handle input) {
        return input[py::make_tuple(every(), span(-1, std::nullopt))];
    }
    // A mask already lines up with the rows and columns of an N x 1 x H x W plane.
    static py::object pixel_weights(Call&, py::object weights) { return weights; }

    // Each shifted copy is a detached clone overwritten with the next pixels, so the
    // last row and column meet themselves and add nothing.
    static std::array<py::object, 3> neighbours(Call&, py::handle input) {
        auto shifted = [&](py::object into, py::object from) {
            py::object copy = input.attr("clone")().attr("detach")();
            copy[into] = input[from];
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
        return objectives::axes_after_batch(objectives::rank(input));
    }

    // Each row of the logits min-max normalised on its own (normalise_each wants three
    // trailing axes, so the row gets two of length 1), then as shares of the row sum.
    static py::object normalised_objective(Call& c) {
        py::handle logits = c.arg(0), target_mask = c.arg(1);
        py::object rows = logits.attr("unsqueeze")(1).attr("unsqueeze")(1);
        py::object normed = c.global("normalise_each")(rows).attr("reshape_as")(logits);
        py::object row_sums = normed.attr("sum")("dim"_a = -1, "keepdim"_a = true);
        // A constant row normalises to zeros; the epsilon keeps its share at 0, not NaN.
        py::object masked = normed / (row_sums + py::float_(kEpsilon)) * target_mask;
        return -masked.attr("mean")("dim"_a = -1);
    }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(objectives, "Loss terms of a PyTorch run, one loss per image.") {
    using namespace quenthor;
    m.import_from("quenthor.transforms", {"normalise_each"});
    m.import_star("quenthor.utils");
    objectives::define_objectives<TorchOps>(m);
}
