// quenthor.engine: the entry point. `generate` picks the backend modules, builds the
// call's Config, objective, transform and mask lists, and drives the baseline,
// prototype and isolation runs to the result table; `display_df` shows such a table
// with its images.
//
// The backend modules are imported inside every call, not when this module loads: a
// "pt" user never pays for TensorFlow, and the host's module cache keeps repeated
// imports cheap.
#include "quenthor.h"

#include <pthread.h>

#include <atomic>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "call.h"
#include "layout.h"
#include "model_output.h"
#include "tensorflow.h"
#include "torch.h"

namespace quenthor {
namespace {

using namespace engine;

// ---------------------------------------------------------------------------
// Argument checks: mistakes that would fail deep inside the first step, or run on to a
// wrong result, raised before the call makes anything. The configuration's are Config's.

// "None", or "a str": what a refused argument is.
std::string type_shown(py::handle value) {
    if (is_none(value)) return "None";
    return "a " + std::string(py::str(py::type::handle_of(value).attr("__name__")));
}

// Whether `value` is an instance of the class at `path` in `library`, when that library
// is loaded: a model of a library nobody imported cannot be one of its models, and the
// check imports nothing.
bool instance_of_loaded(py::handle value, const char* library,
                        std::initializer_list<const char*> path) {
    py::object modules = py::module_::import("sys").attr("modules");
    if (!in(py::str(library), modules)) return false;
    py::object cls = item(modules, py::str(library));
    for (const char* name : path) cls = cls.attr(name);
    return is_instance(value, cls);
}

bool is_torch_module(py::handle model) {
    return instance_of_loaded(model, "torch", {"nn", "Module"});
}

// Keras 3, Keras 2 as tf_keras, or a plain TensorFlow module.
bool is_tensorflow_model(py::handle model) {
    return instance_of_loaded(model, "keras", {"layers", "Layer"}) ||
           instance_of_loaded(model, "tf_keras", {"layers", "Layer"}) ||
           instance_of_loaded(model, "tensorflow", {"Module"});
}

// A model of the other library fails inside the first step with a library error. A
// Keras model on Keras' PyTorch backend is both, and either mode may take it; any other
// callable is the caller's to vouch for. What cannot be called at all is no model.
void check_model(const Generation& g) {
    if (!PyCallable_Check(g.model.ptr()))
        throw py::type_error("model must be the classifier, a torch.nn.Module for \"pt\" or a "
                             "Keras model for \"tf\", got " + type_shown(g.model));
    const bool torch = is_torch_module(g.model), tensorflow = is_tensorflow_model(g.model);
    const std::string name = py::str(py::type::handle_of(g.model).attr("__name__"));
    if (!g.pt && torch && !tensorflow)
        throw py::type_error("model is a PyTorch module (" + name +
                             "), but mode \"tf\" runs TensorFlow models: pass mode=\"pt\"");
    if (g.pt && tensorflow && !torch)
        throw py::type_error("model is a TensorFlow model (" + name +
                             "), but mode \"pt\" runs PyTorch modules: pass mode=\"tf\"");
}

// The element type of samples: a torch.dtype and a tf.DType say whether it is floating,
// a NumPy dtype by its kind. NumPy gives the types of other libraries (ml_dtypes'
// bfloat16 and float8, which "tf" samples may hold as arrays) the kind "V", and
// TensorFlow, whose types they are, tells.
bool holds_floats(py::handle samples) {
    py::object dtype = samples.attr("dtype");
    if (py::hasattr(dtype, "is_floating_point")) return truthy(dtype.attr("is_floating_point"));
    if (py::hasattr(dtype, "is_floating")) return truthy(dtype.attr("is_floating"));
    if (eq(dtype.attr("kind"), py::str("V"))) {
        try {
            return truthy(
                py::module_::import("tensorflow").attr("as_dtype")(dtype).attr("is_floating"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            return false;
        }
    }
    return eq(dtype.attr("kind"), py::str("f"));
}

std::string dtype_name(py::handle samples) {
    py::object dtype = samples.attr("dtype");
    return py::str(py::getattr(dtype, "name", py::str(dtype)));
}

// A NaN or an infinity in a sample would run to the end: its isolations, logits and
// probabilities all NaN, and written out as a success. The first such sample is named.
void check_finite_samples(Generation& g) {
    py::object np = g.np();
    // On the host, as the runs will read them: a CPU tensor's NumPy view costs no copy.
    py::object values =
        g.pt ? g.samples.attr("detach")().attr("float")().attr("cpu")().attr("numpy")()
             : np.attr("asarray")(g.samples);
    py::object per_value = np.attr("isfinite")(values.attr("reshape")(length(values), -1));
    py::object finite = per_value.attr("all")("axis"_a = 1);  // one flag per sample
    py::object bad = np.attr("flatnonzero")(np.attr("logical_not")(finite));
    if (length(bad) == 0) return;
    std::string more;
    if (length(bad) > 1)
        more = " (and " + std::to_string(length(bad) - 1) + " more sample" +
               (length(bad) > 2 ? "s" : "") + ")";
    throw py::value_error("samples[" + std::string(py::str(item(bad, 0))) +
                          "] holds NaN or infinite values" + more +
                          ": every value of an image must be a finite number");
}

// Samples are a batch of images in the mode's layout, of floats.
void check_samples(Generation& g) {
    if (!g.has_samples()) return;
    // A Keras model takes NumPy arrays as readily as tensors, so "tf" samples may be
    // either (or anything NumPy makes an array of); a PyTorch model takes tensors only.
    if (g.pt && !py::hasattr(g.samples, "detach"))
        throw py::type_error("samples must be a torch.Tensor in \"pt\" mode, not " +
                             std::string(py::str(py::type::handle_of(g.samples).attr("__name__"))));
    if (!g.pt && !py::hasattr(g.samples, "numpy")) g.samples = g.np().attr("asarray")(g.samples);
    // A batch without images would run no stage and fail only at the end, on a logger
    // that no run created.
    if (length(g.samples) == 0)
        throw py::value_error(
            "samples holds no images: pass a batch of at least one image, or None to "
            "generate prototypes");

    const std::string mode_name = g.pt ? "\"pt\"" : "\"tf\"";
    const std::string layout = g.pt ? "(images, channels, height, width)"
                                    : "(images, height, width, channels)";
    // A plain tuple: a torch.Size would show as one.
    py::tuple shape = g.c.global("tuple")(g.samples.attr("shape"));
    const std::string shape_text = py::str(shape);
    if (shape.size() != 4)
        throw py::value_error("samples must be a batch of images, " + layout + " for " +
                              mode_name + ", got shape " + shape_text +
                              "; one image needs its batch axis: samples[None]");
    const Py_ssize_t channels = shape[g.layout.channel_axis].cast<Py_ssize_t>();
    const Py_ssize_t far_end = shape[g.pt ? 3 : 1].cast<Py_ssize_t>();
    if (layout::channels_at_wrong_end(channels, far_end))
        throw py::value_error("samples of shape " + shape_text + " have their channels " +
                              (g.pt ? "last" : "first") + ", but " + mode_name + " takes " +
                              layout +
                              (g.pt ? ": samples.permute(0, 3, 1, 2)" : ": move axis 1 last"));
    if (!holds_floats(g.samples))
        throw py::type_error("samples hold " + dtype_name(g.samples) +
                             " values, but quenthor takes images of floats: scale them to "
                             "floats (for 8-bit images, samples / 255)");
    check_finite_samples(g);
}

// input_dim gives the model's channel count. Samples with one channel more would be taken
// for images with alpha and composited over noise; with any other count they fail inside
// the model.
void check_sample_channels(Generation& g) {
    if (!g.has_samples()) return;
    py::object input_dim = g.config.attr("input_dim");
    py::object expected = item(input_dim, g.layout.channel_entry());
    py::object channels = item(g.samples.attr("shape"), g.layout.channel_axis);
    if (eq(channels, expected)) return;
    throw py::value_error("samples hold images of " + std::string(py::str(channels)) +
                          (eq(channels, py::int_(1)) ? " channel" : " channels") +
                          ", but input_dim " + std::string(py::repr(input_dim)) +
                          " gives the model " + std::string(py::str(expected)) +
                          ": pass images of the model's channels, or set input_dim to the "
                          "model's input shape");
}

// The preprocessing as get_transforms puts it into the steps: a list gives its steps,
// anything else is one step.
py::list preprocessing_steps(const Generation& g) {
    if (PyList_CheckExact(g.preprocessing.ptr())) return list_copy(g.preprocessing);
    py::list steps;
    if (!is_none(g.preprocessing)) steps.append(g.preprocessing);
    return steps;
}

// "preprocessing", or "preprocessing[i]" for step i of a list.
std::string step_name(const Generation& g, size_t i) {
    if (!PyList_CheckExact(g.preprocessing.ptr())) return "preprocessing";
    return "preprocessing[" + std::to_string(i) + "]";
}

void check_preprocessing_callable(const Generation& g, const py::list& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        if (PyCallable_Check(steps[i].ptr())) continue;
        throw py::type_error("preprocessing must be a callable or a list of callables, but " +
                             step_name(g, i) + " is " + type_shown(steps[i]));
    }
}

// What the preprocessing returns goes through the jitter into the model, and the
// gradient flows back through it: one tensor of the mode's library, a batch of as many
// images, its channels where the mode keeps them.
void check_preprocessed(Generation& g, py::handle output, const std::string& given_shape) {
    const std::string given_batch = "for a batch of shape " + given_shape;
    py::object library = py::module_::import(g.pt ? "torch" : "tensorflow");
    if (!truthy(library.attr("is_tensor")(output)))
        throw py::type_error("preprocessing returns " + type_shown(output) + " " + given_batch +
                             ", but the model needs " +
                             (g.pt ? "a torch.Tensor" : "a TensorFlow tensor") +
                             " from it, through which the gradient flows");
    py::tuple shape = g.c.global("tuple")(output.attr("shape"));
    const std::string layout = g.pt ? "(images, channels, height, width)"
                                    : "(images, height, width, channels)";
    const std::string turns =
        "preprocessing turns a batch of shape " + given_shape + " into one of shape " +
        std::string(py::str(shape));
    if (shape.size() != 4 || !eq(shape[0], py::int_(1)))
        throw py::value_error(turns + ", but must return a batch of as many images, " + layout +
                              " for " + (g.pt ? "\"pt\"" : "\"tf\""));
    const Py_ssize_t channels = shape[g.layout.channel_axis].cast<Py_ssize_t>();
    const Py_ssize_t far_end = shape[g.pt ? 3 : 1].cast<Py_ssize_t>();
    if (layout::channels_at_wrong_end(channels, far_end))
        throw py::value_error(turns + ", its channels " + (g.pt ? "last" : "first") + ", but " +
                              (g.pt ? "\"pt\"" : "\"tf\"") + " takes " + layout);
}

// The preprocessing, tried on a batch of the start image's shape, on the run's device, as
// the steps will call it: a step that fails, returns None or the wrong layout is told
// here, naming the step, before any run. Only baseline and prototype steps call it.
void try_preprocessing(Generation& g) {
    py::list steps = preprocessing_steps(g);
    check_preprocessing_callable(g, steps);
    if (steps.empty() || g.has_samples()) return;

    py::list shape = add(list_of({py::int_(1)}), list_copy(g.config.attr("input_dim")));
    const std::string shape_text = py::str(g.c.global("tuple")(shape));
    py::object image = g.np().attr("full")(shape, 0.5, "dtype"_a = "float32");
    py::object device = g.config.attr("device");
    py::object library = py::module_::import(g.pt ? "torch" : "tensorflow");
    With device_scope = g.pt ? With() : With(library.attr("device")(device));
    py::object batch = g.pt ? library.attr("as_tensor")(image, "device"_a = device)
                                  .attr("requires_grad_")()
                            : library.attr("convert_to_tensor")(image);
    for (size_t i = 0; i < steps.size(); ++i) {
        try {
            batch = steps[i](batch);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            std::string message = step_name(g, i) + " fails on a batch of shape " + shape_text +
                                  ", the start image's: " + std::string(describe(e.value()));
            py::raise_from(e, PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
        if (is_none(batch))
            throw py::type_error(step_name(g, i) + " returns None for a batch of shape " +
                                 shape_text + ": it must return the batch, processed");
    }
    device_scope.close();
    check_preprocessed(g, batch, shape_text);
}

// Checks that need the call's configuration (input_dim, the device). They run before the
// seed is set, so that a preprocessing that draws random numbers leaves the call's
// draws as they were.
void check_with_config(Generation& g) {
    check_sample_channels(g);
    try_preprocessing(g);
}

// A device that the mode's library cannot use fails inside the first run in the
// library's words ("Found no NVIDIA driver"), which never name `device`. TensorFlow runs
// an unavailable device's work on the CPU, so only its spelling is checked there.
void check_device(const Generation& g, py::handle device) {
    if (is_none(device)) return;
    const std::string given = "device=" + std::string(py::repr(device));
    const std::string instead = ": pass device=None for the best available device, or ";
    if (!g.pt) {
        if (!PyUnicode_Check(device.ptr())) return;
        try {
            import_tensorflow().attr("DeviceSpec").attr("from_string")(device);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            std::string message = given + " is no TensorFlow device" + instead + "\"/GPU:0\" "
                                  "or \"/CPU:0\"";
            py::raise_from(e, PyExc_ValueError, message.c_str());
            throw py::error_already_set();
        }
        return;
    }
    py::object torch = py::module_::import("torch");
    py::object parsed;
    try {
        parsed = torch.attr("device")(device);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string message = given + " is no PyTorch device" + instead + "\"cpu\" or \"cuda\"";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    const std::string type = py::str(parsed.attr("type"));
    if (type == "cuda") {
        py::object cuda = torch.attr("cuda");
        if (!truthy(cuda.attr("is_available")()))
            throw py::value_error(given + " names a CUDA GPU, but PyTorch finds none "
                                  "(torch.cuda.is_available() is False)" + instead + "\"cpu\"");
        py::object number = parsed.attr("index"), count = cuda.attr("device_count")();
        if (!is_none(number) && ge(number, count))
            throw py::value_error(given + " names GPU " + std::string(py::str(number)) +
                                  ", but PyTorch finds " + std::string(py::str(count)) +
                                  " (numbered from 0)" + instead + "\"cuda\"");
    } else if (type == "mps") {
        py::object backends = torch.attr("backends");
        if (!py::hasattr(backends, "mps") ||
            !truthy(backends.attr("mps").attr("is_available")()))
            throw py::value_error(given + " names Apple's GPU (MPS), but PyTorch finds none" +
                                  instead + "\"cpu\"");
    }
}

// ---------------------------------------------------------------------------
// Backend selection and set-up

void select_backend(Generation& g) {
    if (eq(g.mode, py::str("tf")))
        g.pt = false;
    else if (eq(g.mode, py::str("pt")))
        g.pt = true;
    else
        throw py::value_error("Invalid mode. Please set mode = either \"pt\" or \"tf\".");
    // Before the backend loads: a PyTorch model in "tf" mode need not wait for TensorFlow
    // to fail.
    check_model(g);
    g.print(py::str(g.pt ? "Pytorch mode enabled." : "Tensorflow mode enabled."));
    bind_backend(g);
}

void build_config(Generation& g, py::handle user_config, py::handle device) {
    Call& c = g.c;
    check_device(g, device);
    py::object chosen_device = py::reinterpret_borrow<py::object>(device);
    if (chosen_device.is_none()) chosen_device = c.global("get_device")(g.mode);
    // Config deletes keys from the dictionary it receives; the caller's stays whole.
    py::object user_copy = c.global("deepcopy")(user_config);
    g.config = c.global("Config")(g.project_name, g.model, g.class_list, g.target_classes,
                                  g.samples, "user_config"_a = user_copy,
                                  "device"_a = chosen_device, "mode"_a = g.mode);
    g.class_list = g.config.attr("class_list");
    if (g.has_samples()) g.config.attr("isolation") = true;
    check_with_config(g);
    c.global("set_seed")(g.config.attr("seed"));
}


// ---------------------------------------------------------------------------
// The end of a call

void tell_unended(Generation& g, py::error_already_set& failure) {
    g.print(py::str("Logging could not be ended: ") + describe(failure.value()));
}

// Ends the logging of a call that succeeded. A dashboard that fails at the end (no
// answer, an error status, unreachable) costs the user a line, not the results.
void finish_logging(Generation& g) {
    try {
        g.logger.attr("finish")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tell_unended(g, e);
    }
}

// Ends, as failed by `error`, the dashboard job and Weights & Biases run of every Logger
// the call's runs made: the run that raised may be the only one that held its Logger. A
// failure to end one is told in a line; `error` is what the caller gets either way.
void end_failed_logging(Generation& g, py::handle loggers, py::error_already_set& error) {
    for (py::handle logger : loggers) {
        try {
            logger.attr("finish")(error.value());
        } catch (py::error_already_set& e) {
            // A further Ctrl-C stops the ending.
            if (!e.matches(PyExc_Exception)) break;
            tell_unended(g, e);
        }
    }
}

// The call's result table as a DataFrame, sorted. quenthor's Logger gives it column by
// column: the numbers in their own NumPy types, and class names, labels and image paths
// as categoricals (each name once, a small code per row), so that every class of a large
// model, a million rows, takes tens of MB. Another Logger (a caller's stand-in) gives
// its rows through get_table.
py::object result_frame(Generation& g) {
    py::object pd = g.c.global("pd");
    py::object by_columns = py::getattr(g.logger, "get_table_columns", py::none());
    py::object frame;
    if (by_columns.is_none()) {
        py::object tab_results = g.logger.attr("get_table")();
        frame = pd.attr("DataFrame")("columns"_a = item(tab_results, 0),
                                     "data"_a = item(tab_results, 1));
    } else {
        py::tuple names_and_columns = by_columns();
        py::dict data;
        if (!names_and_columns[0].is_none()) {
            py::object columns = names_and_columns[1];
            Py_ssize_t i = 0;
            for (py::handle name : names_and_columns[0]) {
                py::object column = item(columns, i++);
                const bool named = eq(column.attr("dtype").attr("kind"), py::str("O"));
                data[name] = named ? pd.attr("Categorical")(column) : column;
            }
        }
        frame = pd.attr("DataFrame")(data, "columns"_a = names_and_columns[0]);
    }
    py::object by = g.has_samples()
                        ? py::object(py::str("probs"))
                        : py::object(list_of({py::str("entanglement"), py::str("target_class")}));
    return frame.attr("sort_values")("by"_a = by, "ascending"_a = false);
}

// The working directory, Weights & Biases' current run and the dashboard client's exit
// belong to the process: two calls at once in one process (in two threads) would write
// into one folder and log into one run. So a call that finds another running refuses at
// once, before it touches anything. Atomic: a thread that the interpreter ends while it
// finalises releases it without the GIL.
std::atomic<bool> call_running{false};

// A forked child holds none of its parent's threads, and so runs none of its calls: it
// starts free (a fork pool opened while a call runs in a thread is the usual way to run
// calls side by side).
void clear_call_in_child() { call_running.store(false); }

class OneCallAtATime {
public:
    OneCallAtATime() {
        if (call_running.exchange(true))
            throw std::runtime_error(
                "generate is already running in this process: calls at once need separate "
                "processes, each in its own working directory");
    }
    ~OneCallAtATime() { call_running.store(false); }
    OneCallAtATime(const OneCallAtATime&) = delete;
    OneCallAtATime& operator=(const OneCallAtATime&) = delete;
};

py::object generate(Call& c) {
    OneCallAtATime only_call;
    Generation g(c, py::reinterpret_borrow<py::object>(c.arg(1)),
                 py::reinterpret_borrow<py::object>(c.arg(2)),
                 py::reinterpret_borrow<py::object>(c.arg(8)));
    g.project_name = py::reinterpret_borrow<py::object>(c.arg(0));
    g.target_classes = py::reinterpret_borrow<py::object>(c.arg(4));
    g.preprocessing = py::reinterpret_borrow<py::object>(c.arg(5));
    g.samples = py::reinterpret_borrow<py::object>(c.arg(6));
    g.device_argument = py::reinterpret_borrow<py::object>(c.arg(7));
    py::handle user_config = c.arg(3), device = c.arg(7);
    select_backend(g);
    py::list quiet_bars = quiet_run_bars(c);
    // The runs' Loggers register here (see end_failed_logging).
    py::object call_loggers = py::module_::import("quenthor.runlog").attr("_call_loggers");
    py::list loggers;
    py::object token = call_loggers.attr("set")(loggers);
    // The call's runs share their compiled steps here, for the length of the call ("tf"
    // only: the other loops, and stand-ins for them, keep no such place).
    py::object call_steps = py::getattr(g.loop, "_call_steps", py::none());
    py::object steps_token = call_steps.is_none() ? py::object(py::none())
                                                  : call_steps.attr("set")(py::dict());
    auto reset = [&] {
        call_loggers.attr("reset")(token);
        if (!call_steps.is_none()) call_steps.attr("reset")(steps_token);
        close_progress(g);
        restore_run_bars(quiet_bars);
        stop_cluster(g);
    };
    py::object frame;
    // The runs are work that the interpreter's exit cuts off at a safe point (a call on a
    // daemon thread, say); the end of the logging, which calls no model, is not.
    bool working = true;
    begin_work(c);
    cleaning_up_on_error(
        [&] {
            check_samples(g);
            build_config(g, user_config, device);
            build_lists(g);
            open_saved_results(g);
            // Before any run: a model that cannot reach the workers, or a cluster that
            // does not answer, fails before anything is written or logged.
            py::object workers = g.config.attr("workers");
            if (gt(workers, py::int_(0))) g.cluster = start_cluster(g, workers);
            if (!g.has_samples()) prototype_stage(g);
            if (truthy(g.config.attr("isolation"))) isolation_stage(g);
            working = false;
            end_work();
            frame = result_frame(g);
            finish_logging(g);
        },
        [&](py::error_already_set& error) {
            note_saved_results(g, error);
            reset();
            if (working) end_work();
            end_failed_logging(g, loggers, error);
        });
    reset();
    return py::make_tuple(frame, c.global("_Results")(g.results));
}

// results[key] for a key that the call did not make: the KeyError says why. (KeyError
// shows its text as a repr, so the text holds no single quotes.)
py::object missing_result(Call& c) {
    py::handle key = c.arg(1);
    if (eq(key, py::str("prototypes")))
        throw py::key_error("\"prototypes\": a call with samples makes no prototypes; its "
                            "results hold only \"isolations\"");
    if (eq(key, py::str("isolations")))
        throw py::key_error("\"isolations\": the call isolated nothing (\"isolation\": "
                            "False); its results hold only \"prototypes\"");
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// display_df

// Whether a figure can be seen where display_df runs: in a notebook (an IPython kernel
// shows it in the page) or under a matplotlib backend that opens windows. A script under
// a non-interactive backend (Agg, where there is no display) would show nothing at all.
bool figures_seen(Call& c) {
    py::object ipython = c.global("sys").attr("modules").attr("get")("IPython");
    if (!ipython.is_none()) {
        py::object shell = ipython.attr("get_ipython")();
        if (!shell.is_none() && py::hasattr(shell, "kernel")) return true;
    }
    py::object backends = py::module_::import("matplotlib.backends");
    py::object non_interactive = backends.attr("backend_registry").attr("list_builtin")(
        backends.attr("BackendFilter").attr("NON_INTERACTIVE"));
    py::object backend = c.global("plt").attr("get_backend")().attr("lower")();
    return !in(backend, non_interactive);
}

py::object display_df(Call& c) {
    py::handle df = c.arg(0);
    py::object inputs = item(df, py::str("input"));
    py::object stripped = inputs.attr("str").attr("strip")();
    py::object valid = inputs.attr("notnull")() & stripped.attr("__ne__")(py::str(""));
    py::object filtered = item(df, valid);

    Py_ssize_t n_rows = length(filtered);
    c.print(n_rows);
    if (n_rows == 0) {
        c.print(py::str("No images to display."));
        return py::none();
    }
    if (!figures_seen(c)) {
        // What a script can show: the rows as text, with the paths of their images.
        c.print(filtered.attr("to_string")());
        return py::none();
    }

    py::object plt = c.global("plt");
    py::tuple figure = plt.attr("subplots")(n_rows, 1, "figsize"_a = py::make_tuple(5, 2 * n_rows));
    py::object axs = figure[1];
    if (n_rows == 1) axs = list_of({axs});

    py::object columns = df.attr("columns");
    for (py::handle pair : c.global("zip")(axs, filtered.attr("iterrows")())) {
        py::handle ax = pair[py::int_(0)];
        py::object row = item(pair[py::int_(1)], 1);
        py::object path = item(row, py::str("input"));
        if (!truthy(path)) continue;
        py::object img = c.global("mpimg").attr("imread")(path);
        ax.attr("imshow")(img);
        ax.attr("axis")("off");
        py::list lines;
        for (py::handle column : columns) {
            if (eq(column, py::str("input"))) continue;
            lines.append(py::str("{}: {}").format(column, item(row, column)));
        }
        py::object info_text = py::str("\n").attr("join")(lines);
        ax.attr("text")(1.05, 0.5, info_text, "transform"_a = ax.attr("transAxes"),
                        "verticalalignment"_a = "center");
    }
    plt.attr("tight_layout")();
    plt.attr("show")();
    return py::none();
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(engine, "The entry point: generate prototypes and feature isolations.") {
    using namespace quenthor;
    m.import_from("IPython.display", {"display", "HTML"});
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_star("quenthor.utils");
    m.import_from("quenthor.settings", {"Config"});
    m.import_from("copy", {"deepcopy"});
    // For the saved results of a call's finished images (src/engine/saved_results.cpp).
    m.import_as("hashlib", "hashlib");
    m.import_as("json", "json");
    m.import_from("operator", {"itemgetter"});
    // For the workers of a call spread over Ray (src/engine/).
    m.import_as("sys", "sys");
    m.import_from("importlib.util", {"spec_from_loader"});
    m.import_from("functools", {"partial"});
    m.import_from("tqdm", {"tqdm"});
    m.set("plt", py::module_::import("matplotlib.pyplot"));
    m.set("mpimg", py::module_::import("matplotlib.image"));
    static const bool child_cleared = pthread_atfork(nullptr, nullptr, clear_call_in_child) == 0;
    if (!child_cleared) throw std::runtime_error("cannot register the fork handler of generate");

    m.def({"generate",
           {"project_name", "model", "class_list", "config", "target_classes", "preprocessing",
            "samples", "device", "mode"},
           generate,
           "Explains a classifier: optimises class prototypes, isolates the features that\n"
           "drive its classes, and logs the run.\n\n"
           "project_name: the project's name, used for logging.\n"
           "model: the classifier, mapping a batch of images to logits (not probabilities):\n"
           "    a PyTorch module on channels-first images for \"pt\", a TensorFlow model on\n"
           "    channels-last images for \"tf\".\n"
           "class_list: the class names in the order of the model's outputs.\n"
           "config: the configuration, a dictionary or the path of a JSON file holding one.\n"
           "target_classes: None, or the targets to make prototypes for (a flat list of class\n"
           "    indices means one class per target); with samples, the classes to isolate,\n"
           "    one class index each.\n"
           "preprocessing: None, a callable or a list of callables: the preprocessing the\n"
           "    model expects.\n"
           "samples: None, or a batch of images of floats (a backend tensor; for \"tf\" also\n"
           "    a NumPy array) whose features to isolate; then no prototypes are made.\n"
           "device: None (the best available), or the compute device.\n"
           "mode: \"pt\" (PyTorch) or \"tf\" (TensorFlow).\n\n"
           "Returns the result table as a sorted pandas DataFrame and a dictionary of the\n"
           "prototype (\"prototypes\") and isolation (\"isolations\") images. A mistaken\n"
           "argument or configuration value raises TypeError or ValueError before anything\n"
           "is written or logged; a call while another runs in the process, RuntimeError."},
          py::make_tuple(py::none(), py::none(), py::none(), py::none(), "pt"));
    // The results dictionary of a call, which says why a key is missing.
    static const FunctionDef missing{"__missing__", {"self", "key"}, missing_result};
    py::dict results_body;
    results_body["__module__"] = m.globals()["__name__"];
    results_body["__qualname__"] = "_Results";
    results_body["__doc__"] = "The images of a generate call: \"prototypes\", \"isolations\".";
    results_body["__missing__"] =
        make_function(missing, m.globals(), py::str("_Results.__missing__"));
    m.set("_Results", py::module_::import("builtins").attr("type")(
                          "_Results", py::make_tuple(py::module_::import("builtins").attr("dict")),
                          results_body));
    m.def({"display_df", {"df"}, display_df,
           "Shows every row of a result table that names an image file: the image, with the\n"
           "row's other cells beside it. Where no figure can be seen (a script under a\n"
           "non-interactive matplotlib backend), prints those rows as text instead, with\n"
           "the paths of their images."});
    engine::define_batch_logging(m);
    engine::define_worker(m);
}
