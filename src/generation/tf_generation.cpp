// quenthor.tf_generation: the optimisation loop of TensorFlow runs (images channels
// last), inside a device scope. `tf`, `compose`, `add_alpha`, `_compiled_transforms`,
// `_image_streams`, `_call_steps`, `_compiled_from_steps`, `Logger` and `tqdm` are looked up
// when a run starts.
//
// A run whose objectives and transforms are all the package's own (those of
// tf_objectives; the alpha step, the jitter step and tf.identity of tf_transforms) and
// whose optimiser is a plain Keras one takes each step as one traced TensorFlow
// function: jitter, forward pass, softmax, clamp, objectives, loss, gradient and update.
// Its random draws enter as tensors made on the host at every step, so no trace freezes
// one. The model's forward pass is traced on its own first, once a call for any number
// of images like the start images, and gives every run its start logits: no compiled
// run calls the model eagerly, and a model that cannot be traced is told from a step
// that cannot. A run traces only when it has `_compiled_from_steps` steps or more; the
// runs of one `generate` call share a traced step where they have the same form (the
// isolation runs, one per prototype), and a run that finds its step traced already
// takes it whatever its length. Any other run, and one whose model or step fails to
// trace, steps eagerly.
//
// The loop is generation_shared.h (with parameterization_shared.h), over the TensorFlow
// vocabulary of tensorflow.h; the compiled step is this file, and the optimisers it takes
// are compiled_optimiser.h.
#include "compiled_optimiser.h"
#include "generation_shared.h"
#include "tensorflow.h"

#include <cstdint>
#include <iterator>
#include <optional>

namespace quenthor {
namespace {

using namespace generation;
using TF = TensorFlow;

struct TfLoop : CurrentLoop<TensorFlow> {
    static py::object model_output(Call& c, Run& run, py::handle images);
    static void set_up(Call& c, Run& run);
    static Step steps(Call& c, Run& run);
    static py::object scale_logits(Call& c, Run&, py::object logits) {
        return TF::float32_logits(c, logits);
    }
};

py::object or_none(const py::object& value) { return value ? value : py::none(); }

// The run's tensors that a compiled step holds in variables of its own, in this order
// (None where the run has none): every run that takes the step fills them in turn, so
// that the step, called with nothing but each step's draws, serves them all.
py::tuple run_tensors(const Run& run) {
    return py::make_tuple(run.weight_column, run.target_mask, run.orig_logits,
                          or_none(run.img), or_none(run.orig_input), or_none(run.alpha_mask));
}

// Inside the step: the held tensors' values as the run's.
void read_held(Run& run, py::handle held) {
    py::object* fields[] = {&run.weight_column, &run.target_mask, &run.orig_logits,
                            &run.img, &run.orig_input, &run.alpha_mask};
    for (size_t k = 0; k < std::size(fields); ++k) {
        py::handle variable = item(held, k);
        *fields[k] = is_none(variable) ? py::object(py::none()) : TF::read(variable);
    }
}

// The body of a compiled step: one whole step of the run whose objects it captures
// (config, model, type, objectives, the transforms' `apply`, the variable, the
// optimiser, the held tensors and the Fourier decoder or None), given one step's draws.
// The step reads the variable once; the image it is or decodes to is what the
// transforms, the objectives and the logs see, and the update goes to the variable. It
// returns the step's values for the logs and the result.
// A baseline's update applies only while it does not halt (see halts), as the host
// tests after the step.
py::object compiled_step(Call& c) {
    static const FunctionDef transforms{"transforms", {"x"}, [](Call& t) -> py::object {
                                            return t.captured(0)(t.arg(0), t.captured(1));
                                        }};
    py::handle variable = c.captured(5), optimiser = c.captured(6);
    Run run;
    run.config = py::reinterpret_borrow<py::object>(c.captured(0));
    run.model = py::reinterpret_borrow<py::object>(c.captured(1));
    run.type = py::reinterpret_borrow<py::object>(c.captured(2));
    run.objectives = py::reinterpret_borrow<py::object>(c.captured(3));
    run.transforms = c.closure(transforms, py::make_tuple(c.captured(4), c.arg(0)));
    run.variable = TF::read(variable);
    read_held(run, c.captured(7));
    run.decoder = py::reinterpret_borrow<py::object>(c.captured(8));

    With recording = TF::record_gradients(c, run.variable);
    Step step;
    within(recording, [&] { step = forward<TfLoop>(c, run, py::none()); });
    py::object grad = TF::gradient(recording, step.loss, run.variable);
    if (may_halt(run)) {
        py::object halt = py::reinterpret_steal<py::object>(PyObject_RichCompare(
            TfLoop::halt_loss(c, step).ptr(), py::float_(kHaltBelow).ptr(), Py_LT));
        if (!halt) throw py::error_already_set();
        update_in_step_unless(c, halt, optimiser, grad, variable);
    } else {
        update_in_step(optimiser, grad, variable);
    }
    return py::make_tuple(step.input_a, step.transformed_input, step.logits, step.probs,
                          step.losses, step.loss);
}

// Whether every objective is one of tf_objectives, which trace as they run.
bool own_objectives(py::handle objectives) {
    if (!PyList_Check(objectives.ptr()) && !PyTuple_Check(objectives.ptr())) return false;
    py::object module = py::module_::import("quenthor.tf_objectives");
    for (py::handle objective : objectives) {
        if (!py::hasattr(objective, "__name__")) return false;
        py::object name = objective.attr("__name__");
        if (!py::isinstance<py::str>(name) || !py::hasattr(module, name)) return false;
        py::object own = module.attr(name);
        if (!own.is(objective)) return false;
    }
    return true;
}

// How the compiled step applies the run's transforms to images of the start batch's
// shape (see _compiled_transforms), or None where it cannot.
py::object compiled_transforms(Call& c) {
    py::handle input = c.arg(kInput);
    if (!py::hasattr(input, "shape")) return py::none();
    return c.global("_compiled_transforms")(c.arg(kTransforms),
                                            c.global("list")(input.attr("shape")));
}

// Whether a compiled step can hold the run's objectives, transforms and optimiser.
bool own_parts(Call& c, const Run& run) {
    return own_objectives(run.objectives) && plain_optimiser(c, run.optimiser) &&
           !compiled_transforms(c).is_none();
}

bool long_enough(Call& c, const Run& run) {
    return !lt(config_value(run, "max_steps"), c.global("_compiled_from_steps"));
}

// Shape and dtype, by which a traced step tells tensors apart.
py::object signature(py::handle tensor) {
    if (is_none(tensor)) return py::none();
    return py::make_tuple(py::tuple(tensor.attr("shape")), tensor.attr("dtype").attr("name"));
}

// The model by its identity, so that any model keys a step, hashable or not: it lives as
// long as the call that keeps the steps.
py::int_ model_key(const Run& run) {
    return py::int_(reinterpret_cast<std::uintptr_t>(run.model.ptr()));
}

py::tuple forward_key(const Run& run) { return py::make_tuple("forward", model_key(run)); }

// Traces the model's forward pass for any number of images like `images`, so that one
// trace serves the prototype and the isolation runs of a call; for their number alone
// where the model needs it known. A trace that fits them is taken again.
py::object trace_forward(Call& c, py::handle forward, py::handle images) {
    py::object traced_already = forward.attr("experimental_get_tracing_count")();
    if (gt(traced_already, py::int_(0))) return forward.attr("get_concrete_function")(images);
    try {
        return forward.attr("get_concrete_function")(TF::any_number_of(c, images));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
    return forward.attr("get_concrete_function")(images);
}

// The model's forward pass, traced for the run's start images (a trace that fits them is
// taken again), in the store by forward_key; None where the run will not compile, or
// where the model does not trace: then one line says so, and the model is not traced
// again in the call. The failure is the model's alone, so an optimiser or a gradient
// that fails later in the step's trace does not mark the model.
py::object compiled_forward(Call& c, Run& run, py::handle images) {
    if (!own_parts(c, run)) return py::none();
    py::tuple key = forward_key(run);
    py::object forward;
    if (in(key, run.compiled)) {
        forward = item(run.compiled, key);
        if (forward.is_none()) return forward;
    } else {
        if (!long_enough(c, run)) return py::none();
        forward = TF::compile(c, run.model);
    }
    py::object traced = TF::traced(c, "The optimisation step",
                                   [&] { return trace_forward(c, forward, images); });
    if (traced.is_none()) forward = py::none();
    run.compiled[key] = forward;
    return forward;
}

// The model's logits for images like the start images (the start images, and the
// returned ones). A run that may compile has them from the model's compiled forward
// pass: an eager call of a model would run every layer's Python code again, which for a
// Keras model under a mixed-precision policy traces a new function at every call (Keras
// averages float16 values in one) and makes TensorFlow warn of retracing.
py::object TfLoop::model_output(Call& c, Run& run, py::handle images) {
    py::object forward = compiled_forward(c, run, images);
    return TF::float32_logits(c, forward.is_none() ? run.model(images) : forward(images));
}

// The compiled steps that the run may share: the `generate` call's, else its own.
py::object steps_store(Call& c) {
    py::object store = c.global("_call_steps").attr("get")();
    return store.is_none() ? py::dict() : store;
}

void TfLoop::set_up(Call& c, Run& run) {
    run.compiled = steps_store(c);
    CurrentLoop::set_up(c, run, [&](py::handle images) { return model_output(c, run, images); });
}

// What tells one run's step from another's: the objects and settings traced into it, and
// the shapes of the tensors it holds.
py::tuple step_key(Call& c, Run& run, py::handle transforms_key, py::tuple tensors) {
    py::list key;
    key.append(model_key(run));
    key.append(py::str(run.device));
    key.append(py::type::handle_of(run.optimiser));
    key.append(py::bool_(truthy(config_value(run, "alpha_only"))));
    key.append(py::bool_(TfLoop::clamps(c, run)));
    key.append(py::bool_(may_halt(run)));
    // The decoded image's size, which the spectrum's shape does not tell (odd widths).
    key.append(run.decoder ? py::object(item(run.decoder, span(3, std::nullopt))) : py::none());
    key.append(py::tuple(run.objectives));
    key.append(transforms_key);
    key.append(signature(run.variable));
    for (py::handle tensor : tensors) key.append(signature(tensor));
    return py::tuple(key);
}

// A traced step and the variables it updates and reads, in the store of the call:
// (function, variable, optimiser, held tensors).
using Traced = py::tuple;

// The run takes over a step traced for an earlier one: its start image goes into the
// step's variable, its fresh optimiser's state into the step's optimiser, its tensors
// into the held ones.
void adopt(Run& run, const Traced& traced, py::tuple tensors) {
    py::object variable = traced[1], optimiser = traced[2], held = traced[3];
    variable.attr("assign")(run.variable);
    TF::build_state(run.optimiser, run.variable);
    TF::copy_state(run.optimiser, optimiser);
    for (size_t k = 0; k < tensors.size(); ++k)
        if (!tensors[k].is_none()) item(held, k).attr("assign")(tensors[k]);
    run.variable = variable;
    run.optimiser = optimiser;
}

// Traces the run's step on the signature of a step's draws; None, said in a line, where
// tracing raises. The step calls the model itself, not its traced forward pass: the
// gradient of a call of a traced function costs a trace of its own, as long as the
// model's.
py::object trace(Call& c, Run& run, py::handle apply, py::handle held,
                 py::handle draw_signature) {
    static const FunctionDef step{"step", {"draws"}, compiled_step};
    TF::build_state(run.optimiser, run.variable);
    py::object body = c.closure(step, py::make_tuple(run.config, run.model, run.type,
                                                     run.objectives, apply, run.variable,
                                                     run.optimiser, held,
                                                     or_none(run.decoder)));
    return TF::traced(c, "The optimisation step", [&] {
        return TF::compile(c, body).attr("get_concrete_function")(draw_signature);
    });
}

// A run's compiled step, ready to take with each step's draws.
struct CompiledRun {
    py::object function, draw;
};

// The run's compiled step, or nothing where it steps eagerly: where a compiled step
// cannot hold its parts, its model has no compiled forward pass (the run is short, or
// the model did not trace), or its form of step failed to trace earlier in the call
// (said then, in a line).
std::optional<CompiledRun> compile_run(Call& c, Run& run) {
    if (run.compiled.attr("get")(forward_key(run)).is_none() || !own_parts(c, run)) return {};
    py::object transforms = compiled_transforms(c);
    py::object draw = item(transforms, 1);

    py::tuple tensors = run_tensors(run);
    py::tuple key = step_key(c, run, item(transforms, 0), tensors);
    if (in(key, run.compiled)) {
        py::object found = item(run.compiled, key);
        if (found.is_none()) return {};
        Traced traced(found);
        adopt(run, traced, tensors);
        return CompiledRun{traced[0], draw};
    }
    if (!long_enough(c, run)) return {};

    py::list held;
    for (py::handle tensor : tensors)
        held.append(tensor.is_none() ? py::object(py::none()) : TF::held(c, tensor));
    py::object function = trace(c, run, item(transforms, 2), held, item(transforms, 3));
    if (function.is_none()) {
        run.compiled[key] = py::none();
        return {};
    }
    run.compiled[key] = py::make_tuple(function, run.variable, run.optimiser, py::tuple(held));
    return CompiledRun{function, draw};
}

Step TfLoop::steps(Call& c, Run& run) {
    std::optional<CompiledRun> compiled = compile_run(c, run);
    if (!compiled) return run_steps<TfLoop>(c, run);

    Step last = each_step(c, run, [&](py::handle index, bool& halt) {
        py::tuple values = compiled->function(compiled->draw());
        Step step{py::reinterpret_borrow<py::object>(index), values[0], values[1], values[2],
                  values[3], values[4], values[5]};
        halt = log_and_halt<TfLoop>(c, run, step);
        return step;
    });
    // The final log and the result show the variable as the loop leaves it.
    if (!run.img) last.input_a = image_of<TF>(c, run);
    return last;
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(tf_generation, "The optimisation loop of TensorFlow runs.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.set("tf", import_tensorflow());
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_star("quenthor.tf_objectives");
    m.import_star("quenthor.tf_transforms");
    m.import_from("quenthor.tf_transforms",
                  {"_compiled_transforms", "_image_streams", "_ImageStreams"});
    m.import_star("quenthor.utils");
    // The compiled steps that the runs of one `generate` call share, by their key: the
    // engine sets a dictionary of its own here for every "tf" call. Outside a call each
    // run keeps its step to itself.
    m.set("_call_steps", py::module_::import("contextvars")
                             .attr("ContextVar")("quenthor_compiled_steps", "default"_a = py::none()));
    // The number of steps from which a run compiles: a shorter run takes less time
    // eagerly than compiled, its traces included, for every model measured
    // (bench/bench_generation.py).
    m.set("_compiled_from_steps", py::int_(4));
    generation::define_generator<TfLoop>(
        m,
        "Optimises `input` (a batch, channels last, alpha last when present) for\n"
        "`config.max_steps` steps inside a device scope of `config.device`: each image's\n"
        "mean of the weighted objectives of its transformed logits, summed over the batch,\n"
        "is minimised (so each image steps as it would alone), for the alpha channel alone\n"
        "with `config.alpha_only`. A baseline run stops early once each image's own loss\n"
        "is below 0.01. Updates `logger` first, or builds\n"
        "the Logger once the start image's logits are read (and, for a baseline or\n"
        "prototype run, found to fit `config.class_list`), and logs through it; sets the\n"
        "model's `trainable` to False.\n"
        "A run of 4 steps or more whose objectives and transforms are all quenthor's\n"
        "own, with a plain Keras optimiser (one whose class updates as Keras' base does,\n"
        "not Nadam, Muon or a loss-scaling one, with no clipping, weight decay, moving\n"
        "average or gradient accumulation, and a number or a Keras schedule for learning\n"
        "rate), traces the model's forward pass and its step into TensorFlow graphs;\n"
        "where tracing raises it steps eagerly, saying so in a line. Other runs step\n"
        "eagerly, calling their objectives, transforms and optimiser at every step. The\n"
        "logits are taken as float32.\n"
        "Returns (images, logits) as NumPy arrays, then the Logger: a baseline's or\n"
        "prototype's logits are the model's for the returned images as they are\n"
        "(untransformed, alpha left out), which its closing log carries too; other runs'\n"
        "those of their last step. Raises ValueError when config.max_steps is below 1.");
}
