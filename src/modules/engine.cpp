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

#include "layout.h"
#include "model_output.h"
#include "tensorflow.h"
#include "torch.h"

namespace quenthor {
namespace {

// ---------------------------------------------------------------------------
// Small Python idioms

py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle entry : items) out.append(entry);
    return out;
}

// [entry] * times: the same object `times` times.
py::list repeated(py::handle entry, Py_ssize_t times) {
    py::list out;
    for (Py_ssize_t i = 0; i < times; ++i) out.append(entry);
    return out;
}

// ---------------------------------------------------------------------------
// The image layout of a mode, after its backend's channel axis: channels first for "pt",
// last for "tf"

struct Layout {
    int channel_axis;  // in an image batch

    template <class Backend>
    static Layout of() { return {Backend::channel_axis}; }

    bool channels_first() const { return channel_axis == 1; }

    // batch[:, -1:] or batch[:, :, :, -1:]: the last channel, its axis kept.
    py::tuple last_channel() const { return layout::channels(channel_axis, -1, std::nullopt); }
    // batch[:, -1] or batch[:, :, :, -1]
    py::tuple last_channel_plane() const { return layout::channel(channel_axis, -1); }
    // Index of the channel count in `input_dim` and in the shape of one image, which
    // lack the batch axis.
    Py_ssize_t channel_entry() const { return channel_axis - 1; }

    // The (height, width) entries of `input_dim`: the last two for channels first
    // (channels, height, width), the first two of the last three for channels last
    // (height, width, channels).
    py::object height_width(py::handle input_dim) const {
        return item(input_dim, channels_first() ? span(-2, std::nullopt) : span(-3, -1));
    }
};

// ---------------------------------------------------------------------------
// generate: the working set shared by its stages

struct Generation {
    explicit Generation(Call& call)
        : c(call), project_name(call.arg(0)), model(call.arg(1)), class_list(call.arg(2)),
          target_classes(call.arg(4)), preprocessing(call.arg(5)), mode(call.arg(8)),
          samples(py::reinterpret_borrow<py::object>(call.arg(6))) {}

    Call& c;
    py::handle project_name, model, class_list, target_classes, preprocessing, mode;
    py::object samples;  // "tf" samples that are no tensor become a NumPy array
    bool pt = true;  // else "tf"
    Layout layout = Layout::of<Torch>();

    py::dict results;
    py::object tran, obj, sal, loop, generator;
    py::object config;
    Py_ssize_t num_classes = 0;
    py::list objectives, objective_weights, post_processing;
    py::object logger = py::none();
    py::object alpha_mask = py::none();
    py::object transforms, target_masks;
    py::object opt_inputs, opt_logits;

    py::object np() const { return c.global("np"); }
    bool has_samples() const { return !samples.is_none(); }
    void print(py::handle text) const { c.print(text); }
};

// An identity function of one argument, the whole post-processing of every run.
py::object identity(Call& c) { return py::reinterpret_borrow<py::object>(c.arg(0)); }

py::object make_identity(Call& c) {
    static const FunctionDef definition{"<lambda>", {"x"}, identity};
    return make_function(definition, c.globals(), py::str("generate.<locals>.<lambda>"));
}

// Mask with one row per entry of `rows` and one column per class: row j is 1 at the
// class indices that entry j names (one integer, or a list of them).
py::object class_mask(Generation& g, py::handle rows) {
    py::object masks = g.np().attr("zeros")(py::make_tuple(length(rows), g.num_classes));
    Py_ssize_t j = 0;
    for (py::handle classes : rows) {
        masks[py::make_tuple(j, classes)] = py::int_(1);
        ++j;
    }
    return masks;
}

// ---------------------------------------------------------------------------
// Argument checks: mistakes that would fail deep inside the first step, or run on to a
// wrong result, raised before the call makes anything. The configuration's are Config's.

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
// callable is the caller's to vouch for.
void check_model_library(const Generation& g) {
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
// a NumPy dtype by its kind.
bool holds_floats(py::handle samples) {
    py::object dtype = samples.attr("dtype");
    if (py::hasattr(dtype, "is_floating_point")) return truthy(dtype.attr("is_floating_point"));
    if (py::hasattr(dtype, "is_floating")) return truthy(dtype.attr("is_floating"));
    return eq(dtype.attr("kind"), py::str("f"));
}

std::string dtype_name(py::handle samples) {
    py::object dtype = samples.attr("dtype");
    return py::str(py::getattr(dtype, "name", py::str(dtype)));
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
    check_model_library(g);
    g.print(py::str(g.pt ? "Pytorch mode enabled." : "Tensorflow mode enabled."));
    g.layout = g.pt ? Layout::of<Torch>() : Layout::of<TensorFlow>();
    const std::string prefix = g.pt ? "quenthor." : "quenthor.tf_";
    // Looked up in sys.modules on every call, so a replaced module takes effect.
    auto import = [&](const char* name) {
        return py::module_::import((prefix + name).c_str());
    };
    g.tran = import("transforms");
    g.obj = import("objectives");
    g.sal = import("saliency");
    g.loop = import("generation");
    g.generator = g.loop.attr("generator");
}

void build_config(Generation& g, py::handle user_config, py::handle device) {
    Call& c = g.c;
    py::object chosen_device = py::reinterpret_borrow<py::object>(device);
    if (chosen_device.is_none()) chosen_device = c.global("get_device")(g.mode);
    // Config deletes keys from the dictionary it receives; the caller's stays whole.
    py::object user_copy = c.global("deepcopy")(user_config);
    g.config = c.global("Config")(g.project_name, g.model, g.class_list, g.target_classes,
                                  g.samples, "user_config"_a = user_copy,
                                  "device"_a = chosen_device, "mode"_a = g.mode);
    if (g.has_samples()) g.config.attr("isolation") = true;
    g.num_classes = length(g.class_list);
    c.global("set_seed")(g.config.attr("seed"));
}

void build_lists(Generation& g) {
    py::object config = g.config;
    g.objectives = list_of({g.obj.attr("default_objective"), g.obj.attr("minimise_hf")});
    g.objective_weights = list_of({py::int_(1), config.attr("hf_weight")});
    g.post_processing = list_of({make_identity(g.c)});
    g.logger = py::none();

    if (truthy(config.attr("alpha_mask"))) {
        config.attr("use_alpha") = true;
        g.alpha_mask = g.tran.attr("get_mask")(g.layout.height_width(config.attr("input_dim")));
        // New lists, so that a list handed to a run never changes under it.
        g.objectives = add(g.objectives, list_of({g.obj.attr("masked_alpha_objective")}));
        g.objective_weights = add(g.objective_weights, list_of({py::int_(1)}));
    } else {
        g.alpha_mask = py::none();
    }

    py::object use_alpha = config.attr("use_alpha");
    py::object alpha = truthy(use_alpha) ? use_alpha : py::object(config.attr("alpha_only"));
    g.transforms = g.tran.attr("get_transforms")(config.attr("transform"), g.preprocessing, alpha);

    g.target_masks = class_mask(g, config.attr("target_classes"));
}

// ---------------------------------------------------------------------------
// Prototype stage

py::object start_image(Generation& g) {
    py::object config = g.config, np = g.np();
    // input_dim may be any sequence (a tuple from a JSON-free configuration, say).
    py::list init_dim = add(list_of({py::int_(1)}), list_copy(config.attr("input_dim")));
    bool with_alpha = truthy(config.attr("use_alpha")) || truthy(config.attr("alpha_only"));
    if (with_alpha) {
        py::int_ channels(g.layout.channel_axis);
        init_dim[channels] = add(item(init_dim, channels), py::int_(1));
    }
    py::object image;
    if (eq(config.attr("baseline_init"), py::str("r")))
        image = np.attr("random").attr("rand")(*init_dim);
    else
        image = np.attr("ones")(init_dim) * config.attr("baseline_init");
    if (with_alpha) image[g.layout.last_channel_plane()] = py::int_(1);
    return image;
}

py::object baseline_run(Generation& g, py::object start) {
    g.print(py::str("Generating baseline..."));
    py::list objectives = add(list_of({g.obj.attr("minimise_prob_range")}),
                              item(g.objectives, span(1, std::nullopt)));
    py::dict keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = g.np().attr("zeros")(py::make_tuple(1, g.num_classes));
    keywords["input"] = start;
    keywords["objectives"] = objectives;
    keywords["objective_weights"] = g.objective_weights;
    keywords["post_processing"] = g.post_processing;
    keywords["transforms"] = g.transforms;
    keywords["alpha_mask"] = g.alpha_mask;
    keywords["type"] = "baseline";
    keywords["logger"] = g.logger;
    py::tuple result = g.generator(**keywords);
    g.logger = result[2];
    return result[0];
}

// Copies of one start image for repeated targets would stay identical under the same
// gradients: each copy from the second on is nudged by a little noise, and the
// diversity objective pushes them apart.
void separate_repeated_targets(Generation& g, py::handle batch) {
    py::object targets = g.config.attr("target_classes");
    py::set distinct;
    for (py::handle target : targets) {
        PyObject* tuple = PySequence_Tuple(target.ptr());
        if (!tuple) throw py::error_already_set();
        distinct.add(py::reinterpret_steal<py::object>(tuple));
    }
    if (length(distinct) >= length(targets)) return;

    py::object rand = g.np().attr("random").attr("rand");
    for (Py_ssize_t i = 0; i < length(targets); ++i) {
        for (Py_ssize_t j = 1; j < length(targets); ++j) {
            if (!eq(item(targets, i), item(targets, j))) continue;
            py::object row = item(batch, j);
            py::object noise = (rand(*row.attr("shape")) - py::float_(0.5)) * py::float_(0.01);
            batch[py::int_(j)] = add_in_place(row, noise);
        }
    }
    g.objectives = add(g.objectives, list_of({g.obj.attr("maximise_diversity")}));
    g.objective_weights = add(g.objective_weights, list_of({g.config.attr("diversity_weight")}));
}

void prototype_stage(Generation& g) {
    py::object start = start_image(g);
    py::object baseline = start;
    if (truthy(g.config.attr("use_baseline"))) baseline = baseline_run(g, start);

    g.print(py::str("Generating class prototypes..."));
    Py_ssize_t n = length(g.config.attr("target_classes"));
    py::object batch = g.np().attr("concatenate")(repeated(baseline, n), "axis"_a = 0);
    separate_repeated_targets(g, batch);

    py::dict keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = g.target_masks;
    keywords["input"] = batch;
    keywords["objectives"] = g.objectives;
    keywords["objective_weights"] = g.objective_weights;
    keywords["post_processing"] = g.post_processing;
    keywords["transforms"] = g.transforms;
    keywords["alpha_mask"] = g.alpha_mask;
    keywords["logger"] = g.logger;
    keywords["type"] = "prototype";
    py::tuple result = g.generator(**keywords);
    g.opt_inputs = result[0];
    g.opt_logits = result[1];
    g.logger = result[2];
    g.results["prototypes"] = g.opt_inputs;
}

// ---------------------------------------------------------------------------
// Isolation stage

// The samples and the model's logits for them, as host NumPy arrays: tensors on an
// accelerator cannot become NumPy arrays where they are. Samples of another floating
// type (float64 above all) are taken as float32, the type the runs optimise in. The
// model's output is checked here, on its first forward pass of the call.
void read_samples(Generation& g) {
    if (g.pt) {
        py::object samples = g.samples.attr("float")();
        g.opt_logits = g.model(samples).attr("detach")().attr("cpu")().attr("numpy")();
        g.opt_inputs = samples.attr("detach")().attr("cpu")().attr("numpy")();
    } else {
        py::object np = g.np();
        py::object samples = g.samples;
        if (dtype_name(samples) != "float32") samples = np.attr("asarray")(samples, "float32");
        g.opt_logits = np.attr("asarray")(g.model(samples));
        g.opt_inputs = np.attr("asarray")(samples);
    }
    check_model_output(g.c, g.class_list, g.opt_logits);
}

// The classes to isolate for image i: its top logits, or the classes the caller named.
py::object classes_to_isolate(Generation& g, Py_ssize_t i) {
    py::object np = g.np();
    py::object sorted_ix = np.attr("argsort")(-item(g.opt_logits, i));
    py::object ix = item(sorted_ix, up_to(g.config.attr("max_isolate_classes")));
    if (!g.has_samples() && !g.config.attr("isolate_classes").is_none())
        ix = g.config.attr("isolate_classes");
    if (g.has_samples() && !g.target_classes.is_none())
        ix = py::reinterpret_borrow<py::object>(g.target_classes);
    return ix;
}

void print_isolated(Generation& g, py::handle ix) {
    py::list names;
    for (py::handle x : ix) names.append(item(g.class_list, x));
    g.print(add(py::str("Isolating features for: "), py::str(names)));
}

// A batch of one copy of the image; a prototype with an alpha channel is composited
// into its colour channels first.
py::object single_batch(Generation& g, py::handle image) {
    py::object np = g.np();
    py::object input_dim = g.config.attr("input_dim");
    Py_ssize_t entry = g.layout.channel_entry();
    py::object channels = item(image.attr("shape"), entry);
    bool has_alpha = eq(channels, add(item(input_dim, entry), py::int_(1)));
    py::object batch = np.attr("expand_dims")(np.attr("copy")(image), 0);
    if (has_alpha) return g.tran.attr("add_alpha_np")(batch);
    return batch;
}

py::object perturbation_run(Generation& g, py::handle masks, py::handle batch,
                            py::handle base_classes, py::str type) {
    py::dict keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = masks;
    keywords["input"] = batch;
    keywords["post_processing"] = g.post_processing;
    keywords["type"] = type;
    keywords["base_classes"] = base_classes;
    keywords["logger"] = g.logger;
    return g.sal.attr("hierarchical_perturbation")(**keywords);
}

py::object alpha_run(Generation& g, py::handle masks, py::handle batch,
                     py::handle base_classes, py::str type) {
    py::object np = g.np();
    // The new alpha channel starts fully opaque; one copy per isolated class.
    py::object ones = np.attr("ones_like")(item(batch, g.layout.last_channel()));
    py::object opaque = np.attr("concatenate")(list_of({batch, ones}),
                                               "axis"_a = g.layout.channel_axis);
    py::object input = np.attr("concatenate")(repeated(opaque, length(masks)), "axis"_a = 0);

    py::dict keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = masks;
    keywords["input"] = input;
    keywords["objectives"] = list_of({g.obj.attr("default_objective"),
                                      g.obj.attr("minimise_alpha_hf"),
                                      g.obj.attr("alpha_objective")});
    keywords["objective_weights"] =
        list_of({py::int_(1), g.config.attr("isolation_hf_weight"), py::int_(1)});
    keywords["post_processing"] = g.post_processing;
    keywords["transforms"] = list_of({g.tran.attr("add_alpha")()});
    keywords["alpha_mask"] = g.alpha_mask;
    keywords["type"] = type;
    keywords["base_classes"] = base_classes;
    keywords["logger"] = g.logger;
    return g.generator(**keywords);
}

void isolation_stage(Generation& g) {
    py::list isolations;
    g.results["isolations"] = isolations;
    g.print(py::str("Isolating salient features..."));
    g.config.attr("alpha_only") = true;
    g.config.attr("use_alpha") = true;
    if (g.has_samples()) read_samples(g);

    py::str type(g.has_samples() ? "saliency" : "isolation");
    Py_ssize_t i = 0;
    for (py::handle image : g.opt_inputs) {
        py::object base_classes = g.has_samples()
                                      ? py::object(py::none())
                                      : item(g.config.attr("target_classes"), i);
        py::object ix = classes_to_isolate(g, i);
        print_isolated(g, ix);
        py::object batch = single_batch(g, image);
        // One mask row per isolated class: rows without a class would give the run
        // images that aim at nothing, and the final log fails on them.
        py::object masks = class_mask(g, ix);

        bool hipe = truthy(g.config.attr("use_hipe"));
        if (!g.pt && hipe)
            g.print(py::str("Hierarchicial perturbation (HiPe) not yet implemented for "
                            "Tensorflow, sorry! Using default instead."));
        py::tuple result = hipe && g.pt
                               ? perturbation_run(g, masks, batch, base_classes, type)
                               : alpha_run(g, masks, batch, base_classes, type);
        g.logger = result[2];
        isolations.append(result[0]);
        ++i;
    }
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

py::object result_frame(Generation& g, py::handle tab_results) {
    py::object frame = g.c.global("pd").attr("DataFrame")("columns"_a = item(tab_results, 0),
                                                          "data"_a = item(tab_results, 1));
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
    Generation g(c);
    py::handle user_config = c.arg(3), device = c.arg(7);
    select_backend(g);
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
    };
    py::object tab_results;
    try {
        check_samples(g);
        build_config(g, user_config, device);
        build_lists(g);
        if (!g.has_samples()) prototype_stage(g);
        if (truthy(g.config.attr("isolation"))) isolation_stage(g);
        tab_results = g.logger.attr("get_table")();
        finish_logging(g);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        py::error_already_set error = caught_error();
        reset();
        end_failed_logging(g, loggers, error);
        throw error;
    }
    reset();
    return py::make_tuple(result_frame(g, tab_results), g.results);
}

// ---------------------------------------------------------------------------
// display_df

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
    m.def({"display_df", {"df"}, display_df,
           "Shows every row of a result table that names an image file: the image, with the\n"
           "row's other cells beside it."});
}
