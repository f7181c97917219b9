// quenthor.transforms: image transformations for PyTorch runs (channels first):
// random affine jitter, alpha compositing over noise, the centre-weighted alpha mask,
// normalisation and composition of transform lists.
#include "transforms_shared.h"

namespace quenthor {
namespace {

struct Torch {
    static constexpr const char* library = "torch";
    static constexpr int channel_axis = 1;
    static constexpr const char* strength_param = "tf";
    static constexpr Params jitter_params = {"degrees", "translate", "scale",
                                              "interpolation"};

    static py::tuple jitter_defaults(Module& m) {
        py::object nearest = m.globals()["InterpolationMode"].attr("NEAREST");
        return py::make_tuple(30, py::make_tuple(0.2, 0.2), py::make_tuple(0.7, 1.3), nearest);
    }

    // Elements the affine leaves uncovered hold this, and get noise instead.
    static constexpr int kFill = -1;

    // One rotation, shift and zoom for the whole batch; uncovered pixels become noise
    // in each image's own value range.
    static py::object jitter(Call& c) {
        py::handle x = c.arg(0);
        py::handle degrees = c.captured(0), translate = c.captured(1), scale = c.captured(2);
        py::object torch = c.global("torch");
        py::object rand = torch.attr("rand");

        py::object angle = py::int_(0);
        if (not_equal(degrees, py::int_(0)))
            angle = torch.attr("randint")(-degrees, degrees, py::make_tuple(1)).attr("item")();
        py::object shape = x.attr("shape");
        py::list shift;
        shift.append(item(shape, -2) * rand(1) * item(translate, 0));
        shift.append(item(shape, -1) * rand(1) * item(translate, 1));
        py::object low = item(scale, 0);
        py::object zoom = low + rand(1) * (item(scale, 1) - low);

        py::object tfx = c.global("affine")(x, "angle"_a = angle, "translate"_a = shift,
                                            "scale"_a = zoom, "shear"_a = 0,
                                            "interpolation"_a = c.captured(3), "fill"_a = kFill);
        py::list transformed;
        py::ssize_t count = py::cast<py::ssize_t>(tfx.attr("shape")[py::int_(0)]);
        for (py::ssize_t t = 0; t < count; ++t) {
            py::object image = item(x, t);
            py::object lowest = torch.attr("amin")(image);
            py::object noise =
                torch.attr("rand_like")(image) * (torch.attr("amax")(image) - lowest) + lowest;
            py::object moved = item(tfx, t);
            transformed.append(torch.attr("where")(torch.attr("eq")(moved, kFill), noise, moved));
        }
        return torch.attr("stack")(transformed);
    }

    // One noise image for the batch, scaled by the batch's maximum (kept in the graph).
    static py::object background(Call& c, py::handle x) {
        py::object first_colour = x[py::make_tuple(py::slice(std::nullopt, 1, std::nullopt),
                                                   py::slice(std::nullopt, -1, std::nullopt))];
        return c.global("torch").attr("rand_like")(first_colour) * x.attr("max")();
    }

    static py::object clamp_unit(Call& c, py::handle alpha) {
        return c.global("torch").attr("clamp")(alpha, 0, 1);
    }

    static py::object profile(Call& c, py::handle dim) {
        return c.global("torch").attr("arange")(dim);
    }

    static py::object reversed(Call& c, py::handle r) {
        return c.global("torch").attr("flip")(r, py::make_tuple(0));
    }

    static py::object outer(Call& c, py::handle v) {
        return c.global("torch").attr("outer")(v, v);
    }

    // Keeps a constant input finite: its zero range becomes this.
    static constexpr double kEpsilon = 1e-9;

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

    static py::object img_normalise_inner(Call& c) { return c.captured(0)(c.arg(0)); }

    // The sequences are copied now: later changes to the caller's lists do not reach it.
    static py::object img_normalise(Call& c) {
        py::object list = c.global("list");
        py::object normal =
            c.global("Normalize")("mean"_a = list(c.arg(0)), "std"_a = list(c.arg(1)));
        return transforms_shared::inner<img_normalise_inner>(c, py::make_tuple(normal));
    }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(transforms, "Image transformations for PyTorch runs (channels first).") {
    using namespace quenthor;
    m.import_as("torch", "torch");
    m.import_from("torchvision.transforms", {"Normalize"});
    m.import_from("torchvision.transforms.functional", {"affine", "InterpolationMode"});
    m.import_as("numpy", "np");
    transforms_shared::define_transforms<Torch>(m);
}
