// The checks of generate's arguments, in the order of its signature: model,
// preprocessing, samples, device, mode (class_list, config and target_classes are the
// configuration's to check: Config, src/settings/checks.cpp). Each refuses a mistake that
// would fail deep inside the first step, or run on to a wrong result, before the call
// makes anything.
//
// What else is refused before anything is written or logged, and where: the model's
// output on the start image (its logits' shape against class_list, a model that fails on
// the start image) in src/engine/stages.cpp, check_start_output, since it needs the
// running backend's forward pass; a model that cannot be pickled for Ray workers in
// parcel.cpp (pickled_model), as pickling it is the check; a Ray that is not installed, a
// cluster address where nothing answers and more workers than the cluster can share its
// CPUs among in cluster.cpp (import_ray, probe_address, check_worker_share), as part of
// joining the cluster.
#include "checks.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace quenthor::engine {

namespace {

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

// The runs give a PyTorch model float32 images, which a module of float64 or
// half-precision weights refuses in its first layer, in words that read like a wrong
// input_dim. (Keras casts its layers' inputs to their own type, so a "tf" model of any
// float type takes them.)
void check_model_precision(py::handle model, const std::string& name) {
    py::object float32 = py::module_::import("torch").attr("float32");
    py::object tensors = py::module_::import("itertools").attr("chain")(
        model.attr("parameters")(), model.attr("buffers")());
    for (py::handle tensor : tensors) {
        if (!truthy(tensor.attr("is_floating_point")())) continue;
        py::object dtype = tensor.attr("dtype");
        if (eq(dtype, float32)) continue;
        throw py::type_error("model (" + name + ") holds " +
                             std::string(py::str(py::str(dtype).attr("removeprefix")("torch."))) +
                             " weights, but the call runs it on float32 images: pass "
                             "model.float()");
    }
}

// Keras 3, Keras 2 as tf_keras, or a plain TensorFlow module.
bool is_tensorflow_model(py::handle model) {
    return instance_of_loaded(model, "keras", {"layers", "Layer"}) ||
           instance_of_loaded(model, "tf_keras", {"layers", "Layer"}) ||
           instance_of_loaded(model, "tensorflow", {"Module"});
}

}  // namespace

// ---------------------------------------------------------------------------
// model: a callable of the mode's library

// A model of the other library fails inside the first step with a library error. A
// Keras model on Keras' PyTorch backend is both, and either mode may take it; any other
// callable is the caller's to vouch for. What cannot be called at all is no model.
void check_model(const Generation& g) {
    if (!PyCallable_Check(g.model.ptr()))
        throw py::type_error("model must be the classifier, a torch.nn.Module for \"pt\" or a "
                             "Keras model for \"tf\", got " + type_shown(g.model));
    // A class is callable too, but calling it makes a model rather than logits, and its
    // methods fail on the arguments meant for an instance.
    if (PyType_Check(g.model.ptr())) {
        const std::string name = py::str(g.model.attr("__name__"));
        throw py::type_error("model is the class " + name + ", not a model: pass an instance " +
                             "of it, " + name + "(...)");
    }
    const bool torch = is_torch_module(g.model), tensorflow = is_tensorflow_model(g.model);
    const std::string name = py::str(py::type::handle_of(g.model).attr("__name__"));
    if (!g.pt && torch && !tensorflow)
        throw py::type_error("model is a PyTorch module (" + name +
                             "), but mode \"tf\" runs TensorFlow models: pass mode=\"pt\"");
    if (g.pt && tensorflow && !torch)
        throw py::type_error("model is a TensorFlow model (" + name +
                             "), but mode \"pt\" runs PyTorch modules: pass mode=\"tf\"");
    if (g.pt && torch) check_model_precision(g.model, name);
}

// ---------------------------------------------------------------------------
// preprocessing: callables that keep a batch a batch of the mode

py::list preprocessing_steps(const Generation& g) {
    if (PyList_CheckExact(g.preprocessing.ptr())) return list_copy(g.preprocessing);
    py::list steps;
    if (!is_none(g.preprocessing)) steps.append(g.preprocessing);
    return steps;
}

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------
// samples: a finite batch of float images in the mode's layout

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

// ---------------------------------------------------------------------------
// device: one that the mode's library can use

// A device that the mode's library cannot use fails inside the first run in the
// library's words ("Found no NVIDIA driver", "Cannot copy out of meta tensor"), which
// never name `device`. TensorFlow runs an unavailable device's work on the CPU, so only
// its spelling is checked there.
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
    if (type == "meta")
        throw py::value_error(given + " holds no values (PyTorch's meta tensors have shapes "
                              "only), so no image could come back from it" + instead + "\"cpu\"");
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
    if (type == "cpu") return;
    // Other devices (Intel's XPU, XLA, a backend of a plugin) are usable when their
    // backend is loaded and finds one: a tensor made there and copied back says so.
    try {
        torch.attr("zeros")(1, "device"_a = parsed).attr("cpu")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The library's first sentence: the rest lists every backend it was built with.
        std::string reason = describe(e.value());
        reason = reason.substr(0, std::min(reason.find(". "), size_t{200}));
        std::string message = given + " cannot run the call: PyTorch cannot compute there and "
                              "copy the result back (" + reason + ")" + instead + "\"cpu\"";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// ---------------------------------------------------------------------------
// mode: "pt" or "tf"

// The mode: true for "pt", false for "tf"; any other is refused.
bool pytorch_mode(py::handle mode) {
    if (eq(mode, py::str("tf"))) return false;
    if (eq(mode, py::str("pt"))) return true;
    throw py::value_error("Invalid mode. Please set mode = either \"pt\" or \"tf\".");
}

// ---------------------------------------------------------------------------
// What needs the configuration

// Checks that need the call's configuration (input_dim, the device). They run before the
// seed is set, so that a preprocessing that draws random numbers leaves the call's
// draws as they were.
void check_with_config(Generation& g) {
    check_sample_channels(g);
    try_preprocessing(g);
}

}  // namespace quenthor::engine
