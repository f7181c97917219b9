// quenthor.tf_generation: the optimisation loop of TensorFlow runs (images channels
// last), eager, inside a device scope. `tf`, `compose`, `add_alpha`, `Logger` and `tqdm`
// are looked up when a run starts.
#include "generation_shared.h"

namespace quenthor {
namespace {

// --- optimisation loop ------------------------------------------------------------------
struct TensorFlow {
    static constexpr int channel_axis = 3;
    static constexpr bool kPostProcessTwiceWithoutAlpha = false;

    static py::object tf(Call& c) { return c.global("tf"); }

    static py::object identity_transform(Module& m) { return m.globals()["tf"].attr("identity"); }
    static py::object adam(Module& m) {
        return m.globals()["tf"].attr("optimizers").attr("Adam");
    }

    // Tensors land on the device of the run's device scope.
    static py::object ones(Call& c, size_t count, py::handle) { return tf(c).attr("ones")(count); }
    // The tensor conversion at float32; a tensor of another dtype, which that conversion
    // refuses, is cast.
    static py::object float32(Call& c, py::handle value, py::handle) {
        py::object library = tf(c), float32 = library.attr("float32");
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
        py::object library = tf(c);
        py::object tensor = library.attr("convert_to_tensor")(mask);
        if (truthy(tensor.attr("dtype").attr("is_floating")))
            tensor = library.attr("cast")(tensor, library.attr("float32"));
        return tensor;
    }
    // Stays False after the run, a failing one included.
    static void prepare_model(Call&, py::handle model, py::handle) {
        py::setattr(model, "trainable", py::bool_(false));
    }

    static py::object frozen_copy(Call& c, py::handle x) { return tf(c).attr("identity")(x); }
    static py::object parameter(Call& c, py::handle x) {
        return tf(c).attr("Variable")(x, "trainable"_a = true);
    }
    static py::object join_channels(Call& c, py::handle colour, py::handle alpha) {
        return tf(c).attr("concat")(py::make_tuple(colour, alpha), "axis"_a = -1);
    }
    static py::object softmax(Call& c, py::handle x) {
        return tf(c).attr("nn").attr("softmax")(x, "axis"_a = -1);
    }
    static py::object minimum(Call& c, py::handle a, py::handle b) {
        return tf(c).attr("minimum")(a, b);
    }
    static py::object stack(Call& c, py::list values) { return tf(c).attr("stack")(values); }
    static py::object column(Call& c, py::handle weights) {
        return tf(c).attr("reshape")(weights, py::make_tuple(-1, 1));
    }
    static py::object mean_all(Call& c, py::handle x) { return tf(c).attr("reduce_mean")(x); }

    // The optimiser meets its variable in apply_gradients.
    static py::object make_optimiser(Call&, py::handle optim, py::handle, py::handle lr) {
        return optim("learning_rate"_a = lr);
    }
    static std::unique_ptr<With> device_scope(Call& c, py::handle device) {
        return std::make_unique<With>(tf(c).attr("device")(device));
    }
    // The tape of one step: the forward pass and the objectives, closed before logging.
    static std::unique_ptr<With> record_gradients(Call& c, py::handle variable) {
        auto tape = std::make_unique<With>(tf(c).attr("GradientTape")());
        tape->value.attr("watch")(variable);
        return tape;
    }
    // Nothing records outside the step's tape.
    static std::unique_ptr<With> without_gradients(Call&) { return nullptr; }
    static void descend(Call&, py::handle optimiser, py::handle variable,
                        std::unique_ptr<With>& tape, py::handle loss) {
        py::list variables;
        variables.append(variable);
        py::object grads = tape->value.attr("gradient")(loss, variables);
        py::list pairs;
        pairs.append(py::make_tuple(item(grads, 0), variable));
        optimiser.attr("apply_gradients")(pairs);
    }

    static py::object host(Call&, py::handle x) { return x.attr("numpy")(); }
    // TensorFlow keeps its own allocator; there is no cache to hand back.
    static void release_cache(Call&) {}
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(tf_generation, "The optimisation loop of TensorFlow runs.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.set("tf", import_tensorflow());
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_star("quenthor.tf_objectives");
    m.import_star("quenthor.tf_transforms");
    m.import_star("quenthor.utils");
    generation::define_generator<generation::CurrentLoop<TensorFlow>>(
        m,
        "Optimises `input` (a batch, channels last, alpha last when present) for\n"
        "`config.max_steps` steps inside a device scope of `config.device`: the mean of\n"
        "the weighted objectives of the transformed batch's logits is minimised, for the\n"
        "alpha channel alone with `config.alpha_only`. Builds the Logger (or updates\n"
        "`logger`) first and logs through it; sets the model's `trainable` to False.\n"
        "Returns (images, logits) as NumPy arrays, then the Logger. Raises ValueError\n"
        "when config.max_steps is below 1.");
}
