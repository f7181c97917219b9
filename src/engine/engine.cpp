// quenthor.engine: the entry point. `generate` checks its arguments, selects the backend,
// builds the call's Config and lists, runs the call's stages and ends its logging, one call
// at a time per process; `display_df` shows a result table with its images.
//
// Its jobs, in src/engine/: checks.cpp (the arguments, refused before anything starts),
// generation_state.cpp (the state of one call: its backend's modules and lists),
// stages.cpp (the prototype stage with its baseline, and the isolation stage), batches.cpp
// (a stage's images cut into batches), runs.cpp (one batch's runs), batch_logger.cpp (the
// Logger of a batch and the replay of its log calls), progress.cpp (the call's progress
// bar), saved_results.cpp (the finished images kept for `resume`), model_fingerprint.cpp
// (what tells the model apart in them), report_page.cpp, report_writer.cpp and
// report_heatmap.cpp (the page about the call), and the Ray side: cluster.cpp (the
// cluster a call joins), parcel.cpp (what workers are sent), dispatch.cpp (the batches
// handed to workers, retried and delivered), worker.cpp (a worker's process).
//
// The backend modules are looked up BY NAME at every call, never held from one call to
// the next, so a test or a user may replace them or their functions between calls: the
// call imports quenthor.transforms, .objectives, .saliency and .generation (their tf_
// twins for "tf") and takes, when it uses them, generation.generator, Logger and
// _call_steps, transforms.get_transforms, get_mask, add_alpha, add_alpha_np,
// _image_streams and _ImageStreams,
// objectives.default_objective, minimise_hf, masked_alpha_objective, alpha_objective,
// minimise_alpha_hf, maximise_diversity and minimise_prob_range, and
// saliency.hierarchical_perturbation; quenthor.runlog._call_loggers; and this module's own
// Config, get_device and set_seed. Importing them inside every call also spares a "pt"
// user TensorFlow, and the host's module cache keeps repeated imports cheap.
#include "quenthor.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "checks.h"
#include "generation_state.h"
#include "layout.h"
#include "tensorflow.h"
#include "torch.h"

namespace quenthor {
namespace {

using namespace engine;

// ---------------------------------------------------------------------------
// Backend selection and set-up

void select_backend(Generation& g) {
    g.pt = pytorch_mode(g.mode);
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

// A column of names (class names, labels, image paths) as text: pandas' str dtype over
// Python strings, NaN in rows without one. Each distinct name becomes text once and every
// row refers to that one string, so that a million rows hold a pointer each, not a
// million strings. Unlike categoricals of each column's own names, such columns compare
// with one another (`df.output_class == df.target_class`), and map, test membership,
// reduce and sort as text.
py::object text_column(Generation& g, py::handle names) {
    py::object pd = g.c.global("pd");
    py::tuple codes_and_names = pd.attr("factorize")(names);
    py::list texts;
    for (py::handle name : codes_and_names[1]) texts.append(py::str(name));
    py::object text = pd.attr("StringDtype")("python", "na_value"_a = g.np().attr("nan"));
    return pd.attr("array")(texts, "dtype"_a = text)
        .attr("take")(codes_and_names[0], "allow_fill"_a = true);
}

// The call's result table as a DataFrame, sorted. quenthor's Logger gives it column by
// column: the numbers in their own NumPy types, and class names, labels and image paths
// as text (see text_column), so that every class of a large model, a million rows, takes
// tens of MB. Another Logger (a caller's stand-in) gives its rows through get_table.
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
                data[name] = named ? text_column(g, column) : column;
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
            prepare_model(g);
            open_saved_results(g);
            open_report(g);
            // Before any run: a model that cannot reach the workers, or a cluster that
            // does not answer, fails before anything is written or logged.
            py::object workers = g.config.attr("workers");
            if (gt(workers, py::int_(0))) g.cluster = start_cluster(g, workers);
            if (!g.has_samples()) prototype_stage(g);
            if (truthy(g.config.attr("isolation"))) isolation_stage(g);
            finish_saving(g);
            finish_report(g);
            working = false;
            end_work();
            frame = result_frame(g);
            finish_logging(g);
        },
        [&](py::error_already_set& error) {
            note_saved_results(g, error);
            fail_report(g, error);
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
    // (pid, executor): the thread that writes the saved results (saved_results.cpp).
    m.set("_result_writer", py::none());
    // The probe's logits of earlier calls, by model (src/engine/model_fingerprint.cpp).
    m.set("_probes", py::module_::import("weakref").attr("WeakKeyDictionary")());
    // The page about a call (report_writer.cpp): its thread as (pid, executor), and its
    // jinja2 templates, made once.
    m.set("_report_writer", py::none());
    m.set("_report_templates", py::none());
    // Whether calls write the page, and what it cost the last call that wrote one:
    // bench/bench_report.py compares calls without it, and reads the costs.
    m.set("_report_page", py::bool_(true));
    m.set("_report_costs", py::none());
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
