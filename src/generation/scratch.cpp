// quenthor.scratch: the older PyTorch optimisation loop, kept for callers of its
// protocol. It takes its logger, objectives, transforms and utilities from the older
// package name quenthur, scales the logits by the configuration's `logit_scale`, takes
// the logit clamp as an argument, optimises the caller's own start tensor in place (or
// only its alpha channel), logs device tensors through a logger of the older protocol
// and returns detached tensors on their device. No module of the package calls it. It is
// a variant of the shared loop of generation_shared.h, defined in this file.
#include "generation_shared.h"
#include "torch.h"

namespace quenthor {
namespace {

using namespace generation;

// The course of a run is the shared one; the older loop differs in its parameters, in
// what it sets up, how it scales and caps the logits, when and what it logs and what it
// returns.
struct OlderLoop {
    using Backend = Torch;
    static constexpr size_t kLogitClamp = 12;
    static constexpr size_t kLoggerParam = 13;
    // A baseline step that halts is neither logged nor applied.
    static constexpr bool kLogBeforeStop = false;
    // The older protocol's result and closing log carry the last step's logits, scaled
    // and capped as the step used them.
    static constexpr bool kScoresReturnedImages = false;

    static constexpr Params params = {
        "config", "model", "target_mask", "input", "objectives", "objective_weights",
        "transforms", "post_processing", "optim", "alpha_mask", "type", "base_classes",
        "logit_clamp", "logger"};

    // The older protocol: seven values, post_processing among them, as they came.
    static py::object start_logger(Call& c) {
        return logger_for(c, kLoggerParam,
                          py::make_tuple(c.arg(kConfig), c.arg(kTargetMask), c.arg(kObjectives),
                                         c.arg(kTransforms), c.arg(kPostProcessing),
                                         c.arg(kBaseClasses), c.arg(kType)));
    }

    // Only the weights are converted and moved. Without alpha_only the caller's own
    // tensor becomes the trainable one, so the run updates it in place.
    static void set_up(Call& c, Run& run) {
        using B = Torch;
        run.objectives = py::reinterpret_borrow<py::object>(c.arg(kObjectives));
        run.weight_column = B::column(
            c, objective_weights<B>(c, c.arg(kObjectiveWeights), run.objectives, run.device));
        run.target_mask = py::reinterpret_borrow<py::object>(c.arg(kTargetMask));
        run.alpha_mask = py::reinterpret_borrow<py::object>(c.arg(kAlphaMask));
        py::handle input = c.arg(kInput);
        run.orig_input = start_copy<B>(c, run.objectives, input);
        run.orig_logits = start_logits<B>(c, run.model, input,
                                          truthy(config_value(run, "use_alpha")));
        make_trainable<B>(c, run, input, truthy(config_value(run, "alpha_only")));
        // One learning rate for every run type.
        run.optimiser = B::make_optimiser(c, c.arg(kOptim), run.variable, config_value(run, "lr"));
        run.transforms = c.global("compose")(c.arg(kTransforms));
    }

    static Step steps(Call& c, Run& run) { return run_steps<OlderLoop>(c, run); }

    // The mean over objectives and images alike, which the older loop's callers tuned
    // their weights and learning rates for.
    static py::object loss(Call& c, const Step& step) { return Torch::mean_all(c, step.losses); }
    static py::object halt_loss(Call&, const Step& step) { return step.loss; }

    // Config has no `logit_scale`: callers of the older loop set it themselves, and
    // without it the first step raises AttributeError.
    static py::object scale_logits(Call&, Run& run, py::object logits) {
        return logits * config_value(run, "logit_scale");
    }

    // The argument, not the configuration, caps every run type.
    static bool clamps(Call& c, Run&) { return truthy(c.arg(kLogitClamp)); }

    // The logger gets the step's device tensors as they are and post-processes itself.
    static void verbose_log(Run& run, const Step& step, py::handle index, bool final) {
        run.logger.attr("verbose_log")(index, step.logits, step.probs, step.losses, step.input_a,
                                       step.transformed_input, run.orig_logits, run.orig_input,
                                       "final"_a = final);
    }

    // Every log_freq-th step (the last one too) gets the verbose log, every other step a
    // step log, whatever the verbosity.
    static void log_step(Call& c, Run& run, const Step& step) {
        quietly<Torch>(c, [&] {
            if (eq(mod(step.i, config_value(run, "log_freq")), py::int_(0)))
                verbose_log(run, step, step.i, false);
            else
                run.logger.attr("step_log")(step.i, step.logits, step.probs, step.losses);
        });
    }

    // Numbered one past the last step that ran.
    static void final_log(Call& c, Run& run, const Step& step) {
        quietly<Torch>(c, [&] { verbose_log(run, step, step.i + py::int_(1), true); });
    }

    static py::tuple result(Call&, Run& run, const Step& step) {
        return py::make_tuple(step.input_a.attr("detach")(), step.logits.attr("detach")(),
                              run.logger);
    }

    static py::tuple defaults(Module& m) {
        py::list objectives, transforms, post_processing;
        objectives.append(m.globals()["default_objective"]);
        transforms.append(Torch::identity_transform(m));
        post_processing.append(Torch::identity_transform(m));
        return py::make_tuple(objectives, py::none(), transforms, post_processing,
                              Torch::adam(m), py::none(), "prototype", py::none(), false,
                              py::none());
    }
};

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(scratch, "The older PyTorch optimisation loop.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthur.runlog", {"Logger"});
    m.import_star("quenthur.objectives");
    m.import_star("quenthur.transforms");
    m.import_star("quenthur.utils");
    generation::define_generator<OlderLoop>(
        m,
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
        "stops once its loss falls below 0.01. max_steps below 1 raises ValueError.");
}
