// The optimisation loop, written once for every backend and every loop variant. A run
// turns a start image batch into baselines, prototypes or isolations: it makes the
// batch (or only its alpha channel) a trainable tensor and, step by step, pushes it
// through the transforms and the classifier, scores the output with weighted
// objectives, logs, and takes one optimiser step on the images' summed scores.
//
// `generator<Loop>` is the whole course of a run; `Loop` says what differs between
// loop variants, and its `Backend` (B) supplies the library calls:
//
//   Loop::Backend, Loop::kLoggerParam     the backend struct; position of `logger`
//   Loop::params, Loop::defaults(m)       parameter names; their defaults, made at import
//   Loop::start_logger(c)                 builds the logger or re-targets the given one
//   Loop::set_up(c, run)                  fills the Run: tensors, copies, optimiser
//                                         (CurrentLoop's may be given what stands in
//                                         for the model's call on the start images)
//   Loop::steps(c, run)                   runs the steps (run_steps); returns the last
//   Loop::kScoresReturnedImages           a baseline's or prototype's closing log and
//                                         result carry its returned images' own scores
//                                         (see score_returned), not the last step's
//   Loop::model_output(c, run, images)    the model's output for images, as the run
//                                         calls it outside its steps (where it scores)
//   Loop::scale_logits(c, run, logits)    the model's logits as the step uses them
//   Loop::loss(c, step)                   the one number that the step descends on
//   Loop::halt_loss(c, step)              the number that a baseline's early stop tests
//   Loop::clamps(c, run)                  whether this step caps logits at the start's
//   Loop::kLogBeforeStop                  a halting step is logged (true) or not
//   Loop::log_step(c, run, step)          the in-loop log of one step
//   Loop::final_log(c, run, step)         the log after the loop
//   Loop::result(c, run, step)            the first two values of the result triple
//
// `CurrentLoop<B>` below is the loop of `generation` and `tf_generation`; another
// variant reuses `generator`, `forward`, the set-up pieces and, where they fit, the
// hooks of CurrentLoop. A backend B offers, besides `channel_axis`, `softmax` and `stack`
// of its shared sections, in its "optimisation loop" section:
//   ones, float32, start_batch            weights of 1, float32 conversion, the start batch
//                                         as a float32 tensor of the run's own
//   alpha_mask, prepare_model             the alpha mask and the model, ready on the device
//   frozen_copy, parameter                copies cut off from gradient; the trainable tensor
//   join_channels, softmax, minimum       colour + alpha; class probabilities; the cap
//   stack, column, mean_all               objective rows, weight column, mean of all
//   largest_image_loss                    the largest of the images' objective means
//   make_optimiser, device_scope          the optimiser instance; the run's device context
//   record_gradients, without_gradients   scopes (With, With() for none) around the
//                                         forward pass and the logging
//   descend                               back-propagation into the trainable tensor, one step
//   host, release_cache                   a host NumPy copy; the accelerator cache release
//   identity_transform(m), adam(m)        default transform (a new one per list), optimiser
//   kPostProcessTwiceWithoutAlpha         without alpha, the collapsed log image is a second
//                                         post-processing (PyTorch) or the first one (TF)
#pragma once

#include "layout.h"
#include "model_output.h"
#include "parameterization_shared.h"
#include "quenthor.h"
#include "streams.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace quenthor {
namespace generation {

// Positions of the parameters that every loop variant shares.
enum Param : size_t {
    kConfig,
    kModel,
    kTargetMask,
    kInput,
    kObjectives,
    kObjectiveWeights,
    kTransforms,
    kPostProcessing,
    kOptim,
    kAlphaMask,
    kType,
    kBaseClasses,
};

// What one run holds from set-up to result.
struct Run {
    py::object config, model, type, device, logger;
    py::object objectives, target_mask, alpha_mask;
    py::object weight_column;            // one weight per objective, as a (K, 1) column
    py::object orig_input, orig_logits;  // orig_input may be None
    py::object img;                      // with alpha_only: the fixed colour channels
    py::object variable;                 // the optimised tensor
    py::object decoder;                  // what decodes a Fourier variable; unset for pixels
    py::object optimiser, transforms, post_processing, transforms_a;
    py::object compiled;                 // a loop variant's compiled steps, if it keeps any
};

// The values of one step, as its logs and the result use them.
struct Step {
    py::object i, input_a, transformed_input, logits, probs, losses, loss;
};

// --- small pieces ---------------------------------------------------------------------

// Every channel but the last.
template <class B>
py::object colour_channels(py::handle batch) {
    return item(batch, layout::colour_index<B>());
}

// The last channel, its axis kept with width 1.
template <class B>
py::object alpha_channel(py::handle batch) {
    return item(batch, layout::alpha_index<B>());
}

inline py::object config_value(const Run& run, const char* name) {
    return run.config.attr(name);
}

// Baselines and prototypes start from the start image; isolation and saliency runs from
// a prototype or a sample.
inline bool from_start_image(const Run& run) {
    return eq(run.type, py::str("prototype")) || eq(run.type, py::str("baseline"));
}

// Prototypes and baselines are images of the configured parameterisation; isolations
// and saliency runs optimise the alpha of a given image, pixel by pixel. A configuration
// made before the setting existed means pixels.
inline bool fourier(const Run& run) {
    return from_start_image(run) &&
           eq(py::getattr(run.config, "parameterization", py::str("pixel")), py::str("fourier"));
}

// The image batch that the optimised tensor stands for.
template <class B>
py::object image_of(Call& c, const Run& run) {
    if (!run.decoder || run.decoder.is_none()) return run.variable;
    return parameterization::decode<B>(c, run.decoder, run.variable);
}

// The run has no step to log or return unless it takes at least one.
inline void require_steps(py::handle config) {
    py::object max_steps = config.attr("max_steps");
    if (lt(max_steps, py::int_(1)))
        throw py::value_error("config.max_steps must be at least 1, got " +
                              std::string(py::str(max_steps)));
}

// Runs `body` inside a scope (possibly none), closing it on the normal path too.
template <class Body>
void within(With& scope, Body&& body) {
    body();
    scope.close();
}

// Logging work records no gradient; the scope opens only on steps that log.
template <class B, class Body>
void quietly(Call& c, Body&& body) {
    With scope = B::without_gradients(c);
    within(scope, body);
}

// --- set-up pieces ----------------------------------------------------------------------

// The run's logger: a new `Logger` of `values` when the argument at `logger_param` is
// None, else that logger, updated with `values`.
inline py::object logger_for(Call& c, size_t logger_param, const py::tuple& values) {
    py::handle logger = c.arg(logger_param);
    if (is_none(logger)) return c.global("Logger")(*values);
    logger.attr("update")(*values);
    return py::reinterpret_borrow<py::object>(logger);
}

// One float32 weight per objective, 1 each when none are given; a single weight (a
// number or a one-element sequence) serves every objective.
template <class B>
py::object objective_weights(Call& c, py::handle weights, py::handle objectives,
                             py::handle device) {
    if (is_none(weights)) return B::ones(c, py::len(objectives), device);
    return B::float32(c, weights, device);
}

// Objectives that compare with the start image (`minimise_diff` and any function whose
// printed name holds that text) get a copy of it; the rest get None.
template <class B>
py::object start_copy(Call& c, py::handle objectives, py::handle input) {
    if (!in(py::str("minimise_diff"), py::str(objectives))) return py::none();
    return B::frozen_copy(c, input);
}

// The classifier's logits for the start batch, from its colour channels alone when the
// batch carries an alpha channel. `model` is the classifier or what stands in for its
// call.
template <class B, class Model>
py::object start_logits(Call& c, Model&& model, py::handle input, bool colour_only) {
    py::object seen = colour_only ? colour_channels<B>(input)
                                  : py::reinterpret_borrow<py::object>(input);
    return B::frozen_copy(c, logits_tensor(model(seen)));
}

// Whether the model sees a batch of the run without its alpha channel: when it carries one.
inline bool colour_only(const Run& run) {
    return truthy(config_value(run, "use_alpha")) || truthy(config_value(run, "alpha_only"));
}

// The trainable tensor: the alpha channel alone (beside the fixed colour channels in
// `run.img`), a random spectrum per image of the batch (Fourier), or the whole batch.
template <class B>
void make_trainable(Call& c, Run& run, py::handle input, bool alpha_only) {
    if (fourier(run)) {
        py::object shape = input.attr("shape");
        bool alpha = truthy(config_value(run, "use_alpha"));
        run.decoder = parameterization::decoder<B>(c, shape, alpha, run.device);
        py::object streams = streams::of_run(c, index(item(shape, 0)).cast<Py_ssize_t>(),
                                             B::fresh_keys);
        py::object start = parameterization::start_spectrum(streams, shape, B::channel_axis);
        run.variable = B::parameter(c, B::float32(c, start, run.device));
    } else if (alpha_only) {
        run.img = B::frozen_copy(c, colour_channels<B>(input));
        run.variable = B::parameter(c, B::frozen_copy(c, alpha_channel<B>(input)));
    } else {
        run.variable = B::parameter(c, input);
    }
}

// --- one step -------------------------------------------------------------------------

// Forward pass and weighted objectives; the backend records it for the update.
template <class Loop>
Step forward(Call& c, Run& run, py::handle index) {
    using B = typename Loop::Backend;
    Step step;
    step.i = py::reinterpret_borrow<py::object>(index);
    step.input_a = truthy(config_value(run, "alpha_only"))
                       ? B::join_channels(c, run.img, run.variable)
                       : image_of<B>(c, run);
    step.transformed_input = run.transforms(step.input_a);
    py::object logits = Loop::scale_logits(c, run, run.model(step.transformed_input));
    step.probs = B::softmax(c, logits);
    step.logits = Loop::clamps(c, run) ? B::minimum(c, logits, run.orig_logits) : logits;

    py::list results;
    for (py::handle objective : run.objectives) {
        results.append(objective("input"_a = step.input_a, "orig_input"_a = run.orig_input,
                                 "orig_logits"_a = run.orig_logits, "logits"_a = step.logits,
                                 "target_mask"_a = run.target_mask,
                                 "alpha_mask"_a = run.alpha_mask));
    }
    step.losses = B::stack(c, results) * run.weight_column;
    step.loss = Loop::loss(c, step);
    return step;
}

// Only baselines stop early: once their loss is below kHaltBelow.
constexpr double kHaltBelow = 0.01;
inline bool may_halt(const Run& run) { return eq(run.type, py::str("baseline")); }

// A baseline stops once its loss is below 0.01, compared as the backend compares its
// own (float32) loss with the number: a loss of exactly float32 0.01 goes on. The
// comparison is the one host read that a step needs.
template <class Loop>
bool halts(Call& c, const Run& run, const Step& step) {
    return may_halt(run) && lt(Loop::halt_loss(c, step), py::float_(kHaltBelow));
}

// Logs a step that ran (a halting one only where the loop logs those) and says whether
// the run stops after it.
template <class Loop>
bool log_and_halt(Call& c, Run& run, const Step& step) {
    bool halt = halts<Loop>(c, run, step);
    if (Loop::kLogBeforeStop || !halt) Loop::log_step(c, run, step);
    return halt;
}

// Every step of the run; returns the last step that ran. `take_step(index)` runs and
// logs one step and says whether the run stops there. The module's `tqdm`, looked up now
// and wrapped around range(max_steps), drives the loop: each value it yields is one
// step, numbered by that value. A bar that the caller put in its place thus sets how
// many steps run and their numbers; with no step there is nothing to log or return, so
// it must yield one. Between two steps the run is at a safe point of the exit's.
template <class TakeStep>
Step each_step(Call& c, Run& run, TakeStep&& take_step) {
    py::object max_steps = config_value(run, "max_steps");
    py::object steps = c.global("tqdm")(c.global("range")(max_steps));
    std::optional<Step> last;
    for (py::handle index : steps) {
        safe_point();
        bool halt = false;
        last = take_step(index, halt);
        if (halt) break;
    }
    if (!last)
        throw std::runtime_error("generator: the progress bar (tqdm) over range(" +
                                 std::string(py::str(max_steps)) +
                                 ") yielded no step, so the run has no step to log or return");
    return *last;
}

// One eager step: the forward pass under the backend's recording, its log (which sees
// the tensor before the update), then the update unless the run stops here.
template <class Loop>
Step eager_step(Call& c, Run& run, py::handle index, bool& halt) {
    using B = typename Loop::Backend;
    With recording = B::record_gradients(c, run.variable);
    Step step;
    within(recording, [&] { step = forward<Loop>(c, run, index); });
    halt = log_and_halt<Loop>(c, run, step);
    if (!halt) B::descend(c, run.optimiser, run.variable, recording, step.loss);
    return step;
}

// The final log and the result show the images as the last update left them: the
// trainable tensor itself where it is the image, else decoded once more.
template <class Loop>
Step run_steps(Call& c, Run& run) {
    using B = typename Loop::Backend;
    Step last = each_step(c, run, [&](py::handle index, bool& halt) {
        return eager_step<Loop>(c, run, index, halt);
    });
    if (run.decoder) quietly<B>(c, [&] { last.input_a = image_of<B>(c, run); });
    return last;
}

// The last step scored the images before its update, through the step's random jitter
// (and any preprocessing): a prototype that the model takes for its target can show a
// probability near 0 there. The logits and probabilities that close a baseline or
// prototype run (its closing log, the result table and its entanglement, the returned
// logits) are instead the model's for the images the run returns, scored as the start
// image is: the model alone, on the colour channels where there is an alpha channel. One
// forward pass, no gradient. Isolation and saliency runs keep their last step's: those
// score the composite that the alpha channel makes, which the returned images are not.
template <class Loop>
void score_returned(Call& c, Run& run, Step& last) {
    using B = typename Loop::Backend;
    quietly<B>(c, [&] {
        auto model_output = [&](py::handle images) { return Loop::model_output(c, run, images); };
        py::object images = B::frozen_copy(c, last.input_a);
        last.logits =
            Loop::scale_logits(c, run, start_logits<B>(c, model_output, images, colour_only(run)));
        last.probs = B::softmax(c, last.logits);
    });
}

// --- the run --------------------------------------------------------------------------

template <class Loop>
py::object run_generator(Call& c) {
    using B = typename Loop::Backend;
    Run run;
    run.config = py::reinterpret_borrow<py::object>(c.arg(kConfig));
    run.model = py::reinterpret_borrow<py::object>(c.arg(kModel));
    run.type = py::reinterpret_borrow<py::object>(c.arg(kType));
    // The logger sees the arguments exactly as they came, before any conversion. A given
    // one is re-targeted at once; the run that makes the Logger (a call's first) makes it
    // only after its set-up has read the model's output for the start image, so that a
    // model that does not fit the class list fails before there is a dashboard job, a
    // Weights & Biases run or a file. A first run from another image (a sample) had that
    // output read by its caller.
    const bool makes_logger = is_none(c.arg(Loop::kLoggerParam));
    if (!makes_logger) run.logger = Loop::start_logger(c);
    require_steps(run.config);

    run.device = config_value(run, "device");
    Step last;
    With device_scope = B::device_scope(c, run.device);
    within(device_scope, [&] {
        Loop::set_up(c, run);
        if (makes_logger) {
            if (from_start_image(run))
                check_model_output(c, config_value(run, "class_list"),
                                   B::host(c, run.orig_logits));
            run.logger = Loop::start_logger(c);
        }
        last = Loop::steps(c, run);
        if constexpr (Loop::kScoresReturnedImages)
            if (from_start_image(run)) score_returned<Loop>(c, run, last);
        Loop::final_log(c, run, last);
    });
    B::release_cache(c);
    return Loop::result(c, run, last);
}

// A run is work that the interpreter's exit cuts off at a step's end (see safe_point).
template <class Loop>
py::object generator(Call& c) {
    return as_work(c, [&] { return run_generator<Loop>(c); });
}

// --- the loop of `generation` and `tf_generation` ---------------------------------------

template <class B>
struct CurrentLoop {
    using Backend = B;
    static constexpr size_t kLoggerParam = 12;
    static constexpr bool kLogBeforeStop = true;
    static constexpr bool kScoresReturnedImages = true;

    static constexpr Params params = {"config",      "model",         "target_mask",
                                      "input",       "objectives",    "objective_weights",
                                      "transforms",  "post_processing", "optim",
                                      "alpha_mask",  "type",          "base_classes",
                                      "logger"};

    static py::object start_logger(Call& c) {
        return logger_for(c, kLoggerParam,
                          py::make_tuple(c.arg(kConfig), c.arg(kTargetMask), c.arg(kObjectives),
                                         c.arg(kTransforms), c.arg(kBaseClasses), c.arg(kType)));
    }

    static py::object model_output(Call&, Run& run, py::handle images) {
        return run.model(images);
    }

    static void set_up(Call& c, Run& run) {
        set_up(c, run, [&](py::handle images) { return model_output(c, run, images); });
    }
    // `model_output(images)` gives the model's output for the start images.
    template <class ModelOutput>
    static void set_up(Call& c, Run& run, ModelOutput&& model_output) {
        py::handle device = run.device;
        run.objectives = py::reinterpret_borrow<py::object>(c.arg(kObjectives));
        run.weight_column =
            B::column(c, objective_weights<B>(c, c.arg(kObjectiveWeights), run.objectives, device));
        py::object input = B::start_batch(c, c.arg(kInput), device);
        run.target_mask = B::float32(c, c.arg(kTargetMask), device);
        B::prepare_model(c, run.model, device);
        run.post_processing = c.global("compose")(c.arg(kPostProcessing));
        py::handle alpha_mask = c.arg(kAlphaMask);
        run.alpha_mask = is_none(alpha_mask) ? py::none() : B::alpha_mask(c, alpha_mask, device);

        run.orig_input = start_copy<B>(c, run.objectives, input);
        make_trainable<B>(c, run, input, truthy(config_value(run, "alpha_only")));
        py::object lr = config_value(run, from_start_image(run) ? "lr" : "isolation_lr");
        run.optimiser = B::make_optimiser(c, c.arg(kOptim), run.variable, lr);
        // Read after the optimiser is made, so that a variant can tell by then whether
        // the run compiles. A Fourier run starts from its decoded start spectrum, not the
        // start image.
        py::object start = run.decoder ? B::frozen_copy(c, image_of<B>(c, run))
                                       : py::reinterpret_borrow<py::object>(input);
        run.orig_logits = start_logits<B>(c, model_output, start, colour_only(run));
        run.transforms_a = c.global("add_alpha")();
        run.transforms = c.global("compose")(c.arg(kTransforms));
    }

    static Step steps(Call& c, Run& run) { return run_steps<CurrentLoop>(c, run); }

    static py::object scale_logits(Call&, Run&, py::object logits) { return logits; }

    // Each image's objectives are averaged and the images' shares summed: the gradient
    // that reaches an image is then the one it would get alone, and Adam (whose step
    // depends on the gradient's scale where gradients are small) gives every image of a
    // batch the result it would have in a batch of its own. A batch of one descends on
    // the mean itself: times 1 would change no bit, and cost every step an operation and
    // its gradient.
    static py::object loss(Call& c, const Step& step) {
        py::object mean = B::mean_all(c, step.losses);
        py::object images = item(step.input_a.attr("shape"), 0);
        return eq(images, py::int_(1)) ? mean : mean * images;
    }

    // A baseline of several images stops once each image's own loss (its objectives'
    // mean) is below the bar, where the run of that image alone would stop; the summed
    // loss would stop it later the more images it holds.
    static py::object halt_loss(Call& c, const Step& step) {
        return B::largest_image_loss(c, step.losses);
    }

    // Prototypes may rise above their start; every other run type stays capped.
    static bool clamps(Call&, Run& run) {
        return truthy(config_value(run, "logit_clamp")) &&
               !eq(run.type, py::str("prototype"));
    }

    static void verbose_log(Call& c, Run& run, const Step& step, bool final) {
        py::object post_proc = run.post_processing(step.input_a);
        py::object collapsed;
        if (truthy(config_value(run, "use_alpha"))) {
            streams::LoggingDraws apart(c.global("_image_streams").attr("get")());
            collapsed = run.post_processing(run.transforms_a(step.input_a));
        } else if (B::kPostProcessTwiceWithoutAlpha) {
            collapsed = run.post_processing(step.input_a);
        } else {
            collapsed = post_proc;
        }
        run.logger.attr("verbose_log")(step.i, B::host(c, step.logits), B::host(c, step.probs),
                                       B::host(c, step.losses),
                                       B::host(c, step.transformed_input),
                                       B::host(c, post_proc), B::host(c, collapsed),
                                       B::host(c, run.orig_logits), "final"_a = final);
    }

    // Every log_freq-th step but the last gets the verbose log; the others a step log
    // while the configuration is verbose. Nothing else leaves the device.
    static void log_step(Call& c, Run& run, const Step& step) {
        py::object last_index = config_value(run, "max_steps") - py::int_(1);
        if (eq(mod(step.i, config_value(run, "log_freq")), py::int_(0)) &&
            ne(step.i, last_index)) {
            quietly<B>(c, [&] { verbose_log(c, run, step, false); });
        } else if (gt(config_value(run, "verbose"), py::int_(0))) {
            quietly<B>(c, [&] {
                run.logger.attr("step_log")(step.i, B::host(c, step.logits),
                                            B::host(c, step.probs), B::host(c, step.losses));
            });
        }
    }

    static void final_log(Call& c, Run& run, const Step& step) {
        quietly<B>(c, [&] { verbose_log(c, run, step, true); });
    }

    static py::tuple result(Call& c, Run& run, const Step& step) {
        return py::make_tuple(B::host(c, step.input_a), B::host(c, step.logits), run.logger);
    }

    // One list holding `default_objective`, two distinct lists each holding its own
    // identity transform, and the backend's Adam.
    static py::tuple defaults(Module& m) {
        py::list objectives, transforms, post_processing;
        objectives.append(m.globals()["default_objective"]);
        transforms.append(B::identity_transform(m));
        post_processing.append(B::identity_transform(m));
        return py::make_tuple(objectives, py::none(), transforms, post_processing,
                              B::adam(m), py::none(), "prototype", py::none(), py::none());
    }
};

// Binds `generator` with the loop's defaults, made once here: every call that omits
// them gets these very objects, and the loop never changes them.
template <class Loop>
void define_generator(Module& m, const char* doc) {
    m.def({"generator", Loop::params, generator<Loop>, doc}, Loop::defaults(m));
}

}  // namespace generation
}  // namespace quenthor
