// quenthor.saliency: hierarchical perturbation of one PyTorch image (channels first):
// which regions hold up each isolated class's logit. Runs without gradient recording on
// the configured device.
#include "saliency_shared.h"

namespace quenthor {
namespace {

struct Torch {
    // --- perturbation -------------------------------------------------------------------
    static py::object torch(Call& c) { return c.global("torch"); }

    static py::object perturbation_identity(Call& c) {
        return torch(c).attr("nn").attr("Identity")();
    }
    // The image as a new float32 tensor on the device; the model moves there too and is
    // left in evaluation mode.
    static py::object perturbation_input(Call& c, py::handle device, py::handle model,
                                         py::handle input) {
        py::object image = torch(c).attr("Tensor")(input).attr("to")(device);
        model.attr("to")(device);
        model.attr("eval")();
        return image;
    }
    // Per row, the indices where it equals 1: all of them for a NumPy row, the first one
    // for a tensor row (whose nonzero() lists one index per line).
    static py::list class_indices(Call&, py::handle target_mask) {
        py::list class_ix;
        for (py::handle row : target_mask) {
            py::object hits = saliency::rich_compare(row, py::int_(1), Py_EQ).attr("nonzero")();
            class_ix.append(item(hits, 0).attr("tolist")());
        }
        return class_ix;
    }
    static py::object class_selector(Call&, py::list class_ix) { return std::move(class_ix); }
    // logits[:, class_ix]: (batch, classes, indices per class).
    static py::object class_logits(Call&, py::handle model, py::handle batch, py::handle selector) {
        return item(model(batch), py::make_tuple(py::slice(), selector));
    }
    static py::object no_grad(Call& c) { return torch(c).attr("no_grad")(); }

    static py::object zeros(Call& c, py::tuple shape, py::handle device) {
        return torch(c).attr("zeros")(shape, "device"_a = device);
    }
    static py::object from_host(Call& c, py::handle host, py::handle device) {
        return torch(c).attr("from_numpy")(host).attr("to")(device);
    }
    static py::object to_host(Call&, py::handle x) {
        return x.attr("detach")().attr("cpu")().attr("numpy")();
    }
    static py::object result(Call&, py::handle x) { return x.attr("detach")(); }

    static py::object blur(Call& c, py::handle input, Py_ssize_t k_size, py::handle device) {
        py::list kernel_size;
        kernel_size.append(k_size);
        kernel_size.append(k_size);
        return c.global("gaussian_blur")(input.attr("clone")(), "kernel_size"_a = kernel_size)
            .attr("to")(device);
    }
    static py::object noise(Call& c, py::handle input, py::handle device) {
        return torch(c).attr("rand_like")(input).attr("to")(device);
    }
    static py::object fade(Call& c, py::handle input, py::handle device) {
        return torch(c).attr("zeros_like")(input).attr("to")(device);
    }

    static py::tuple image_axes() { return py::make_tuple(-1, -2); }
    static py::object mean_image(Call& c, py::handle x) {
        return torch(c).attr("mean")(x, "dim"_a = image_axes());
    }
    static py::object min_image(Call& c, py::handle x) {
        return torch(c).attr("amin")(x, "dim"_a = image_axes());
    }
    static py::object max_image(Call& c, py::handle x) {
        return torch(c).attr("amax")(x, "dim"_a = image_axes());
    }
    static py::object relu(Call& c, py::handle x) { return torch(c).attr("relu")(x); }
    static py::object abs(Call& c, py::handle x) { return torch(c).attr("abs")(x); }
    // Both spreads Bessel-corrected (n - 1): one class has none (NaN).
    static py::object threshold_variance(Call& c, py::handle x) {
        return torch(c).attr("var")(x, "dim"_a = image_axes());
    }
    static py::object maxima_variance(Call& c, py::handle x) { return torch(c).attr("var")(x); }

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
        set_item(subs, block, item(substrate, block));
        return subs;
    }
    static py::object per_class(Call&, py::handle x) { return x.attr("reshape")(-1, 1, 1, 1); }
    static py::object class_flags(Call& c, const std::vector<double>& passed, py::handle device) {
        py::list flags;
        for (double flag : passed) flags.append(int(flag));
        return torch(c).attr("tensor")(flags, "dtype"_a = torch(c).attr("int32"), "device"_a = device);
    }

    // prod over depths of (row + 1), rows unwritten so far giving 1.
    static py::object depth_product(Call& c, const std::vector<py::object>& rows) {
        py::list all;
        for (const py::object& row : rows) all.append(row);
        py::object stacked = torch(c).attr("stack")(all);
        return torch(c).attr("prod")(stacked + py::int_(1), "dim"_a = 0);
    }
    static py::object repeat_classes(Call&, py::handle x, Py_ssize_t classes) {
        return x.attr("repeat")(classes, 1, 1, 1);
    }
    static py::object concat_channels(Call& c, py::handle a, py::handle b) {
        return torch(c).attr("cat")(py::make_tuple(a, b), "dim"_a = 1);
    }
    static py::object softmax(Call& c, py::handle x) {
        return torch(c).attr("softmax")(x, "dim"_a = -1);
    }

    // The builtin max: 1e-4 only when it is strictly greater than the range.
    static py::object normalise(Call& c) {
        py::handle x = c.arg(0);
        py::object low = x.attr("min")();
        py::object shifted = x - low;
        py::object spread = x.attr("max")() - x.attr("min")();
        return shifted / c.global("max")(spread, py::float_(1e-4));
    }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(saliency, "Hierarchical perturbation of a PyTorch image (channels first).") {
    using namespace quenthor;
    m.import_as("numpy", "np");
    py::object torch = m.import_as("torch", "torch");
    m.set("F", py::module_::import("torch.nn.functional"));
    m.import_from("torchvision.transforms.functional", {"gaussian_blur"});
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_from("quenthor.transforms", {"normalise_each"});
    py::list post_processing;
    post_processing.append(torch.attr("nn").attr("Identity")());
    saliency::define_saliency<Torch>(m, post_processing);
}
