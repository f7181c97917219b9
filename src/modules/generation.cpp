// quenthor.generation: the optimisation loop of PyTorch runs (images channels first).
// `torch`, `compose`, `add_alpha`, `Logger` and `tqdm` are looked up when a run starts.
#include "generation_shared.h"

namespace quenthor {
namespace {

// --- optimisation loop ------------------------------------------------------------------
struct Torch {
    static constexpr int channel_axis = 1;
    static constexpr bool kPostProcessTwiceWithoutAlpha = true;

    static py::object torch(Call& c) { return c.global("torch"); }

    static py::object identity_transform(Module& m) {
        return m.globals()["torch"].attr("nn").attr("Identity")();
    }
    static py::object adam(Module& m) { return m.globals()["torch"].attr("optim").attr("Adam"); }

    static py::object ones(Call& c, size_t count, py::handle device) {
        return torch(c).attr("ones")(count, "device"_a = device);
    }
    // The tensor conversion: a number, a sequence, an array or a tensor, as float32.
    static py::object float32(Call& c, py::handle value, py::handle device) {
        return torch(c).attr("as_tensor")(value, "dtype"_a = torch(c).attr("float32"),
                                          "device"_a = device);
    }
    // Always a copy: the optimiser writes into it, and it must not be the caller's array
    // (a float32 NumPy batch would otherwise share its memory).
    static py::object start_batch(Call& c, py::handle input, py::handle device) {
        return torch(c).attr("as_tensor")(input).attr("to")(
            "device"_a = device, "dtype"_a = torch(c).attr("float32"), "copy"_a = true);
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
        return torch(c).attr("nn").attr("Parameter")(x);
    }
    static py::object join_channels(Call& c, py::handle colour, py::handle alpha) {
        return torch(c).attr("cat")(py::make_tuple(colour, alpha), "dim"_a = 1);
    }
    static py::object softmax(Call& c, py::handle x) {
        return torch(c).attr("softmax")(x, "dim"_a = -1);
    }
    static py::object minimum(Call& c, py::handle a, py::handle b) {
        return torch(c).attr("minimum")(a, b);
    }
    static py::object stack(Call& c, py::list values) { return torch(c).attr("stack")(values); }
    static py::object column(Call&, py::handle weights) { return weights.attr("reshape")(-1, 1); }
    static py::object mean_all(Call&, py::handle x) { return x.attr("mean")(); }

    static py::object make_optimiser(Call&, py::handle optim, py::handle variable, py::handle lr) {
        py::list variables;
        variables.append(variable);
        return optim(variables, "lr"_a = lr);
    }
    // Tensors and the model are moved instead.
    static std::optional<With> device_scope(Call&, py::handle) { return std::nullopt; }
    // Autograd records every operation on the trainable tensor anyway.
    static std::optional<With> record_gradients(Call&, py::handle) { return std::nullopt; }
    static std::optional<With> without_gradients(Call& c) {
        return std::optional<With>(std::in_place, torch(c).attr("no_grad")());
    }
    // Gradients flow into the trainable tensor only: the model's parameters keep the
    // `.grad` they had, and no time goes into gradients nobody reads.
    static void descend(Call&, py::handle optimiser, py::handle variable, std::optional<With>&,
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
        py::object library = torch(c);
        if (truthy(library.attr("backends").attr("mps").attr("is_available")()))
            library.attr("mps").attr("empty_cache")();
        else if (truthy(library.attr("cuda").attr("is_available")()))
            library.attr("cuda").attr("empty_cache")();
    }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(generation, "The optimisation loop of PyTorch runs.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_star("quenthor.objectives");
    m.import_star("quenthor.transforms");
    m.import_star("quenthor.utils");
    generation::define_generator<generation::CurrentLoop<Torch>>(
        m,
        "Optimises `input` (a NumPy batch, channels first, alpha last when present) for\n"
        "`config.max_steps` steps on `config.device`: the mean of the weighted objectives\n"
        "of the transformed batch's logits is minimised, for the alpha channel alone with\n"
        "`config.alpha_only`. Builds the Logger (or updates `logger`) first and logs\n"
        "through it. Returns (images, logits) as host NumPy arrays, then the Logger.\n"
        "Raises ValueError when config.max_steps is below 1.");
}
