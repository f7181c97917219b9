// quenthor.scratch: the older PyTorch optimisation loop, kept for callers of its
// protocol. It takes its logger, objectives, transforms and utilities from the older
// package name quenthur, scales the logits by the configuration's `logit_scale`, takes
// the logit clamp as an argument, optimises the caller's own start tensor in place
// (or only its alpha channel), and returns detached tensors on their device. No module
// of the package calls it.
#include "quenthor.h"

#include <optional>

namespace quenthor {
namespace {

// The PyTorch calls of the loop, each reached through the module's `torch`, which the
// star imports bind.
struct Torch {
    static py::object torch(Call& c) { return c.global("torch"); }

    // One weight per objective: all 1 without weights; otherwise the weights as float32
    // (a scalar or one-element weight serves every objective).
    static py::object objective_weights(Call& c, py::handle weights, py::handle objectives,
                                        py::handle device) {
        py::object t = torch(c);
        py::object tensor = weights.is_none()
                                ? t.attr("ones")(py::len(objectives))
                                : t.attr("as_tensor")(weights, "dtype"_a = t.attr("float32"));
        return tensor.attr("to")(device);
    }
    static py::object detached_copy(py::handle x) { return x.attr("clone")().attr("detach")(); }
    // x[:, :-1] and x[:, -1:]: the colour channels and the alpha channel (kept as an axis).
    static py::object colour_channels(py::handle x) {
        return item(x, py::make_tuple(py::slice(), span(std::nullopt, -1)));
    }
    static py::object alpha_channel(py::handle x) {
        return item(x, py::make_tuple(py::slice(), span(-1, std::nullopt)));
    }
    // A trainable leaf that shares the storage of `x`.
    static py::object parameter(Call& c, py::handle x) {
        return torch(c).attr("nn").attr("Parameter")(x);
    }
    static py::object join_channels(Call& c, py::handle colour, py::handle alpha) {
        return torch(c).attr("cat")(py::make_tuple(colour, alpha), "dim"_a = 1);
    }
    static py::object softmax(Call& c, py::handle logits) {
        return torch(c).attr("softmax")(logits, "dim"_a = -1);
    }
    static py::object minimum(Call& c, py::handle a, py::handle b) {
        return torch(c).attr("minimum")(a, b);
    }
    static py::object stack(Call& c, py::list values) { return torch(c).attr("stack")(values); }
    static py::object as_column(py::handle weights) {
        return weights.attr("reshape")(py::make_tuple(-1, 1));
    }
    static py::object no_grad(Call& c) { return torch(c).attr("no_grad")(); }
    // Gradients reach the optimised tensor only: the model's parameters keep the .grad
    // they had, and no time is spent on theirs.
    static void backward_into(py::handle loss, py::handle optimised) {
        py::list inputs;
        inputs.append(optimised);
        loss.attr("backward")("inputs"_a = inputs);
    }
    static void release_accelerator_cache(Call& c) {
        py::object t = torch(c);
        if (truthy(t.attr("backends").attr("mps").attr("is_available")()))
            t.attr("mps").attr("empty_cache")();
        else if (truthy(t.attr("cuda").attr("is_available")()))
            t.attr("cuda").attr("empty_cache")();
    }
};

py::list list_of(py::handle value) {
    py::list values;
    values.append(value);
    return values;
}

// a % b with the interpreter's semantics (ZeroDivisionError for 0).
py::object remainder(py::handle a, py::handle b) {
    PyObject* result = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

enum Param {
    kConfig, kModel, kTargetMask, kInput, kObjectives, kObjectiveWeights, kTransforms,
    kPostProcessing, kOptim, kAlphaMask, kType, kBaseClasses, kLogitClamp, kLogger
};

// The values of the step that ran last: the final log and the result carry them.
struct Step {
    py::object index, input_a, tf_input, logits, probs, losses;
};

// `img`, the fixed colour channels, exists only when alpha_only held at set-up; a step
// that finds alpha_only turned on later has none to join.
py::object model_input(Call& c, const std::optional<py::object>& img, py::handle optimised) {
    if (!truthy(c.arg(kConfig).attr("alpha_only")))
        return py::reinterpret_borrow<py::object>(optimised);
    if (!img) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'img' where it is not associated with a "
                        "value");
        throw py::error_already_set();
    }
    return Torch::join_channels(c, *img, optimised);
}

py::object generator(Call& c) {
    py::handle config = c.arg(kConfig), model = c.arg(kModel), target_mask = c.arg(kTargetMask),
               input = c.arg(kInput), objectives = c.arg(kObjectives),
               transforms = c.arg(kTransforms), alpha_mask = c.arg(kAlphaMask),
               type = c.arg(kType), logit_clamp = c.arg(kLogitClamp);

    py::object logger = py::reinterpret_borrow<py::object>(c.arg(kLogger));
    py::tuple run_values =
        py::make_tuple(config, target_mask, objectives, transforms, c.arg(kPostProcessing),
                       c.arg(kBaseClasses), type);
    if (logger.is_none())
        logger = c.global("Logger")(*run_values);
    else
        logger.attr("update")(*run_values);

    py::object weights = Torch::objective_weights(c, c.arg(kObjectiveWeights), objectives,
                                                  config.attr("device"));
    py::object orig_input = py::none();
    if (in(py::str("minimise_diff"), py::str(objectives)))
        orig_input = Torch::detached_copy(input);
    py::object start = truthy(config.attr("use_alpha")) ? Torch::colour_channels(input)
                                                        : py::reinterpret_borrow<py::object>(input);
    py::object orig_logits = Torch::detached_copy(model(start));

    // Without alpha_only the caller's tensor itself is optimised, in place.
    std::optional<py::object> img;
    py::object optimised;
    if (truthy(config.attr("alpha_only"))) {
        img = Torch::detached_copy(Torch::colour_channels(input));
        optimised = Torch::parameter(c, Torch::detached_copy(Torch::alpha_channel(input)));
    } else {
        optimised = Torch::parameter(c, input);
    }
    py::object optimiser = c.arg(kOptim)(list_of(optimised), "lr"_a = config.attr("lr"));
    py::object transform = c.global("compose")(transforms);
    bool baseline = eq(type, py::str("baseline"));

    std::optional<Step> last;
    py::object steps = c.global("tqdm")(c.global("range")(config.attr("max_steps")));
    for (py::handle index : steps) {
        Step step{py::reinterpret_borrow<py::object>(index)};
        step.input_a = model_input(c, img, optimised);
        step.tf_input = transform(step.input_a);
        step.logits = model(step.tf_input) * config.attr("logit_scale");
        step.probs = Torch::softmax(c, step.logits);
        if (truthy(logit_clamp)) step.logits = Torch::minimum(c, step.logits, orig_logits);
        py::list results;
        for (py::handle objective : objectives)
            results.append(objective("input"_a = step.input_a, "orig_input"_a = orig_input,
                                     "orig_logits"_a = orig_logits, "logits"_a = step.logits,
                                     "target_mask"_a = target_mask, "alpha_mask"_a = alpha_mask));
        step.losses = Torch::stack(c, results) * Torch::as_column(weights);
        py::object loss = step.losses.attr("mean")();
        last = step;
        // The loss tensor is compared as it is, in its own float32 arithmetic.
        if (baseline && lt(loss, py::float_(0.01))) break;
        {
            With no_grad(Torch::no_grad(c));
            // The interpreter's remainder: log_freq 0 raises ZeroDivisionError.
            if (eq(remainder(step.index, config.attr("log_freq")), py::int_(0)))
                logger.attr("verbose_log")(step.index, step.logits, step.probs, step.losses,
                                           step.input_a, step.tf_input, orig_logits, orig_input,
                                           "final"_a = false);
            else
                logger.attr("step_log")(step.index, step.logits, step.probs, step.losses);
            no_grad.close();
        }
        optimiser.attr("zero_grad")();
        Torch::backward_into(loss, optimised);
        optimiser.attr("step")();
    }
    if (!last) throw py::value_error("max_steps must be at least 1, got " +
                                     std::string(py::str(config.attr("max_steps"))));

    {
        With no_grad(Torch::no_grad(c));
        // Numbered one past the last step that ran.
        logger.attr("verbose_log")(last->index + py::int_(1), last->logits, last->probs,
                                   last->losses, last->input_a, last->tf_input, orig_logits,
                                   orig_input, "final"_a = true);
        no_grad.close();
    }
    Torch::release_accelerator_cache(c);
    return py::make_tuple(last->input_a.attr("detach")(), last->logits.attr("detach")(), logger);
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(scratch, "The older PyTorch optimisation loop.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthur.runlog", {"Logger"});
    m.import_star("quenthur.objectives");
    m.import_star("quenthur.transforms");
    m.import_star("quenthur.utils");

    py::dict g = m.globals();
    py::object torch = g["torch"];
    py::object identity = torch.attr("nn").attr("Identity");
    m.def({"generator",
           {"config", "model", "target_mask", "input", "objectives", "objective_weights",
            "transforms", "post_processing", "optim", "alpha_mask", "type", "base_classes",
            "logit_clamp", "logger"},
           generator,
           "Optimises `input` (a PyTorch tensor, channels first, any alpha channel last)\n"
           "for `max_steps` steps so that the weighted objectives fall, and returns\n"
           "(input_a, logits, logger): detached tensors on their device and the logger.\n"
           "\n"
           "The configuration must carry `logit_scale`, the factor applied to the model's\n"
           "logits on every step; Config has no such setting, so set it on the\n"
           "configuration before the call (config.logit_scale = 1.0). Without it the\n"
           "first step raises AttributeError.\n"
           "\n"
           "Without config.alpha_only the caller's `input` tensor is the optimised\n"
           "parameter and holds the optimised values afterwards; with it only a copy of\n"
           "the alpha channel is optimised. The model is neither moved nor put in\n"
           "evaluation mode, and its parameters' gradients are left as they were; only\n"
           "the objective weights are moved to config.device (a single weight serves\n"
           "every objective). `logit_clamp` caps every run type's logits at the start\n"
           "logits. The logger speaks the older protocol of quenthur.runlog.Logger\n"
           "(built with `post_processing`); a step whose index is a multiple of\n"
           "config.log_freq gets a verbose log, every other a step log, and the final\n"
           "verbose log is numbered one past the last step that ran. A \"baseline\" run\n"
           "stops once its loss falls below 0.01."},
          py::make_tuple(list_of(g["default_objective"]), py::none(),
                         list_of(identity()), list_of(identity()),
                         torch.attr("optim").attr("Adam"), py::none(), "prototype", py::none(),
                         false, py::none()));
}
