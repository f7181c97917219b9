// The configuration's own checks, and the numbers it holds taken as numbers. A key whose
// value would fail deep inside the first step, or run on to a wrong result, is refused
// here, before any run: TypeError for a value of the wrong kind, ValueError for a wrong
// value of the right kind, each naming its argument or key and what it takes. A message
// shows the value refused, never a whole configuration (it holds the keys). Config checks
// the class_list and target_classes arguments here too; generate's other arguments are
// the engine's to check.
#include "checks.h"

#include "layout.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quenthor::settings {

namespace {

// len(value), or nullopt for a value without a length.
std::optional<Py_ssize_t> length_if_sized(py::handle value) {
    Py_ssize_t size = PyObject_Size(value.ptr());
    if (size >= 0) return size;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// The value as a message shows it: its repr, cut short (a model's runs to pages). Cut
// as characters, not bytes: a cut through a character's UTF-8 would turn the refusal
// into a UnicodeDecodeError.
std::string shown(py::handle value) {
    py::str text = py::repr(value);
    if (py::len(text) <= 80) return text;
    return py::str(text[py::slice(0, 77, 1)]).cast<std::string>() + "...";
}

std::string given(const std::string& rule, py::handle value) {
    return rule + ", got " + shown(value);
}

bool is_text(py::handle value) {
    return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr());
}

// A list of items: a sized iterable that is not text (a list, a tuple, a NumPy array).
bool is_list_like(py::handle value) {
    return !is_text(value) && length_if_sized(value) && py::isinstance<py::iterable>(value);
}

// A 0-d array or tensor (NumPy's, TensorFlow's, PyTorch's) stands for the number it
// holds, as Python's int, float or bool: a tensor cannot go into the other library's
// optimiser nor into a JSON record, and TensorFlow's float tensors fail operator.index
// with AttributeError. NumPy's scalars are numbers already and stay as they are; any
// other value too.
py::object held_number(py::handle value) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (is_instance(value, py::module_::import("numpy").attr("generic")) ||
        !py::hasattr(value, "shape"))
        return same;
    try {
        if (length(value.attr("shape")) != 0) return same;
        py::object holder = py::hasattr(value, "item") ? same : value.attr("numpy")();
        return holder.attr("item")();
    } catch (py::error_already_set& e) {
        // What holds no readable number is refused as no number by the checks.
        if (!e.matches(PyExc_Exception)) throw;
        return same;
    }
}

// operator.index's answer, about the number a 0-d tensor holds.
bool is_integer(py::handle value) { return is_index(held_number(value)); }

// An integer as NumPy indexes with it (NumPy's integers too); not a bool, which NumPy
// would take for a mask.
bool is_class_index(py::handle value) {
    return is_integer(value) && !PyBool_Check(held_number(value).ptr());
}

// True and False, also as 0-d tensors: Python takes them for 1 and 0, but they are no
// counts and no amounts, and a setting given one is a mistake.
bool is_bool(py::handle value) { return PyBool_Check(held_number(value).ptr()); }

bool is_number(py::handle value) {
    if (is_bool(value)) return false;
    return is_integer(value) ||
           is_instance(held_number(value), py::module_::import("numbers").attr("Real"));
}

// An integer that counts something: operator.index takes it, and it is no bool.
bool is_count(py::handle value) { return is_index(value) && !is_bool(value); }

// A number too large for a double (an int of 400 digits) reads as infinite.
double as_double(py::handle number) {
    double value = PyFloat_AsDouble(held_number(number).ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        return HUGE_VAL;
    }
    return value;
}

bool is_finite_number(py::handle value) { return std::isfinite(as_double(value)); }

// An integer as operator.index takes one (True is 1), or a whole float such as 1e3 or a
// JSON file's 100.0.
bool is_whole_number(py::handle value) {
    if (is_integer(value)) return true;
    if (!is_number(value)) return false;
    double number = as_double(value);
    return std::isfinite(number) && number == std::floor(number);
}

bool is_positive_number(py::handle value) {
    double number = as_double(value);
    return std::isfinite(number) && number > 0;
}

// The runs hold a step count (range() and the progress bar), a batch size and a worker
// count as C++ ssize_t: no count is larger.
constexpr Py_ssize_t kMostCount = PY_SSIZE_T_MAX;
const char* const kMostCountText = ", at most 2**63 - 1";

// A whole float as the int it stands for; any other value as it is.
py::object as_int_if_whole(py::handle value) {
    if (is_integer(value) || !is_whole_number(value))
        return py::reinterpret_borrow<py::object>(value);
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(as_double(value)));
}

// The same for a count, but for a whole float beyond every count (1e30): it stays as
// given, so that its refusal shows it as the user wrote it.
py::object as_count_if_whole(py::handle value) {
    if (!is_integer(value) && is_whole_number(value) && std::fabs(as_double(value)) >= 0x1p63)
        return py::reinterpret_borrow<py::object>(value);
    return as_int_if_whole(value);
}

// The whole number that a count setting holds, as an int: an integer, or a whole float
// too large for take_numbers to have made one of; None for anything else (a bool, a
// fraction, text).
py::object whole_count(py::handle value) {
    if (is_count(value)) return index(value);
    if (is_bool(value) || !is_whole_number(value)) return py::none();
    return py::reinterpret_steal<py::object>(PyLong_FromDouble(as_double(value)));
}

}  // namespace

// The class list is read by position, so a mapping or a set (no order, or keys that are
// not the positions) is refused; a string would be a sequence of one-letter names.
void check_class_list(py::handle class_list) {
    const std::string rule =
        "class_list must be a list of class names, in the order of the model's outputs";
    if (is_instance(class_list, py::module_::import("collections.abc").attr("Mapping")))
        throw py::type_error(given(rule + ", not a dictionary (from Keras' class_indices, "
                                          "{name: index}: sorted(class_indices, "
                                          "key=class_indices.get))",
                                   class_list));
    if (is_instance(class_list, py::module_::import("collections.abc").attr("Set")))
        throw py::type_error(given(rule + ", not a set (a set has no order)", class_list));
    if (!is_list_like(class_list)) throw py::type_error(given(rule, class_list));
    if (py::hasattr(class_list, "ndim") && ne(class_list.attr("ndim"), py::int_(1)))
        throw py::type_error(given(rule + " (one axis)", class_list));
    if (length(class_list) == 0)
        throw py::value_error(
            "class_list holds no classes: pass the class names in the order of the "
            "model's outputs");
}

namespace {

// NumPy would index a mask with a negative class from the end, and refuse one beyond it.
void check_class_index(const std::string& key, py::handle value, Py_ssize_t classes) {
    if (!is_class_index(value))
        throw py::type_error(given(key + " must hold class indices (integers)", value));
    if (lt(index(value), py::int_(0)) || ge(index(value), py::int_(classes)))
        throw py::value_error(key + " names class " + std::string(py::str(index(value))) +
                              ", but class_list has " + std::to_string(classes) +
                              " classes (0 to " + std::to_string(classes - 1) + ")");
}

}  // namespace

// Each target is a class index or a non-empty list of them, every index one of the
// class list's.
void check_targets(py::handle targets, Py_ssize_t classes) {
    if (!is_list_like(targets))
        throw py::type_error(given("target_classes must be a list of targets, each a class "
                                   "index or a list of them",
                                   targets));
    if (length(targets) == 0)
        throw py::value_error(
            "target_classes holds no targets: pass at least one target (a class index or a "
            "list of them), or None for the default [0]");
    size_t indices = 0;
    for (py::handle target : targets) {
        if (is_class_index(target)) {
            check_class_index("target_classes", target, classes);
            ++indices;
            continue;
        }
        if (!is_list_like(target))
            throw py::type_error(given(
                "target_classes must hold class indices (integers) or lists of them", target));
        if (length(target) == 0)
            throw py::value_error("target_classes holds an empty target: a target names at "
                                  "least one class");
        for (py::handle one : target) check_class_index("target_classes", one, classes);
    }
    // [1, [2, 3]] is neither one class per target nor a list of targets.
    if (indices != 0 && indices != py::len(targets))
        throw py::type_error(given("target_classes must hold only class indices or only lists "
                                   "of them",
                                   targets));
}

// With samples, the target_classes argument names the classes to isolate in every
// sample, one class each.
void check_sample_classes(py::handle targets) {
    for (py::handle target : targets)
        if (!is_class_index(target))
            throw py::type_error(given("with samples, target_classes names the classes to "
                                       "isolate, one class index each",
                                       target));
}

namespace {

void check_isolate_classes(py::handle isolate_classes, Py_ssize_t classes) {
    if (is_none(isolate_classes)) return;
    if (!is_list_like(isolate_classes))
        throw py::type_error(
            given("isolate_classes must be None or a list of class indices", isolate_classes));
    if (length(isolate_classes) == 0)
        throw py::value_error("isolate_classes names no class: pass at least one class "
                              "index, or None to isolate each image's top classes");
    for (py::handle one : isolate_classes) check_class_index("isolate_classes", one, classes);
}

// Zero stands for "as many as isolate_classes names", which needs it named; a count above
// the class count, however large, for every class (Config keeps the smaller).
void check_max_isolate_classes(py::handle count, py::handle isolate_classes) {
    py::object classes = whole_count(count);
    if (classes.is_none())
        throw py::type_error(given("max_isolate_classes must be an integer (the classes "
                                   "isolated per prototype or sample)",
                                   count));
    if (lt(classes, py::int_(0)))
        throw py::value_error(given("max_isolate_classes must not be negative", count));
    if (eq(classes, py::int_(0)) && is_none(isolate_classes))
        throw py::value_error(
            py::str("max_isolate_classes must be at least 1, unless isolate_classes "
                    "names the classes to isolate; got {}").format(py::repr(count)));
}

// The loop takes `step % log_freq == 0` for a log step, so any whole number of steps
// from 1 up serves. Zero would divide by zero in the first step; a negative, fractional
// or infinite value would log at steps nobody asked for.
void check_log_freq(py::handle log_freq) {
    std::string rule = "log_freq must be a positive integer (the steps between image logs)";
    if (!is_number(log_freq)) throw py::type_error(given(rule, log_freq));
    if (!is_whole_number(log_freq) || lt(log_freq, py::int_(1)))
        throw py::value_error(given(rule, log_freq));
}

// range() takes integers only.
void check_max_steps(py::handle max_steps) {
    const std::string rule = "max_steps must be an integer (the optimisation steps per run)";
    py::object steps = whole_count(max_steps);
    if (steps.is_none()) throw py::type_error(given(rule, max_steps));
    if (lt(steps, py::int_(1)))
        throw py::value_error(given("max_steps must be at least 1", max_steps));
    if (gt(steps, py::int_(kMostCount)))
        throw py::value_error(given(rule + kMostCountText, max_steps));
}

void check_learning_rate(const char* key, py::handle rate) {
    std::string rule = std::string(key) + " must be a positive number (a learning rate)";
    if (!is_number(rate)) throw py::type_error(given(rule, rate));
    if (!is_positive_number(rate)) throw py::value_error(given(rule, rate));
}

// A weight of NaN or infinity turns every loss, and so every image, into NaN.
void check_weight(const char* key, py::handle weight) {
    std::string rule = std::string(key) + " must be a finite number (a loss weight)";
    if (!is_number(weight)) throw py::type_error(given(rule, weight));
    if (!is_finite_number(weight)) throw py::value_error(given(rule, weight));
}

void check_verbose(py::handle verbose) {
    std::string rule =
        "verbose must be a whole number, from 0 (no logs) to 4 (every class's outputs)";
    if (!is_number(verbose)) throw py::type_error(given(rule, verbose));
    if (!is_whole_number(verbose) || lt(verbose, py::int_(0)) || gt(verbose, py::int_(4)))
        throw py::value_error(given(rule, verbose));
}

// A switch is read by its truth, so any text would turn it on ("false" too). Besides
// True and False, NumPy's bools, 0 and 1, and None (off) mean what they say.
void check_switch(const char* key, py::handle value) {
    py::object number = held_number(value);
    if (is_none(number) || PyBool_Check(number.ptr()) ||
        is_instance(number, py::module_::import("numpy").attr("bool_")))
        return;
    if (is_class_index(number) && (eq(number, py::int_(0)) || eq(number, py::int_(1)))) return;
    throw py::type_error(given(std::string(key) + " must be True or False", value));
}

// A count of `minimum` to kMostCount, with `rule` saying what it counts.
void check_count(py::handle value, long minimum, const std::string& rule) {
    py::object count = whole_count(value);
    if (count.is_none()) throw py::type_error(given(rule, value));
    if (lt(count, py::int_(minimum))) throw py::value_error(given(rule, value));
    if (gt(count, py::int_(kMostCount)))
        throw py::value_error(given(rule + kMostCountText, value));
}

// What Python, NumPy and PyTorch all take for a seed.
void check_seed(py::handle seed) {
    std::string rule = "seed must be an integer from 0 to 2**32 - 1";
    py::object count = whole_count(seed);
    if (count.is_none()) throw py::type_error(given(rule, seed));
    if (lt(count, py::int_(0)) || gt(count, py::int_(0xFFFFFFFFu)))
        throw py::value_error(given(rule, seed));
}

// A number fills the start image, as do numbers NumPy can broadcast over it.
void check_baseline_init(py::handle init) {
    std::string rule =
        "baseline_init must be a number (the start image's fill value) or \"r\" (uniform noise)";
    if (is_text(init)) {
        if (!eq(init, py::str("r"))) throw py::value_error(given(rule, init));
        return;
    }
    py::object numpy = py::module_::import("numpy");
    py::object values = numpy.attr("asarray")(init);
    if (!in(values.attr("dtype").attr("kind"), py::str("biuf")))
        throw py::type_error(given(rule, init));
    // A start image of NaN or infinity has no gradient to follow.
    if (!truthy(numpy.attr("isfinite")(values).attr("all")()))
        throw py::value_error(
            given("baseline_init must be finite (the start image's fill value)", init));
}

// The parameterisations a configuration may name, the default first.
constexpr Parameterization kParameterizations[] = {{"pixel", "xl", 0.005},
                                                   {"fourier", "robust", 0.05}};

}  // namespace

const Parameterization* parameterization_named(py::handle value) {
    for (const Parameterization& p : kParameterizations)
        if (PyUnicode_Check(value.ptr()) && eq(value, py::str(p.name))) return &p;
    return nullptr;
}

namespace {

// A Fourier image is decoded from a spectrum drawn at random: it has no start image to
// take from a baseline run, and with alpha_only no colour to decode.
void check_parameterization(py::handle table) {
    py::object value = item(table, py::str("parameterization"));
    std::string rule = "parameterization must be \"pixel\" or \"fourier\"";
    if (!PyUnicode_Check(value.ptr())) throw py::type_error(given(rule, value));
    if (!parameterization_named(value)) throw py::value_error(given(rule, value));
    if (eq(value, py::str("pixel"))) return;
    for (const char* key : {"use_baseline", "alpha_only"})
        if (truthy(item(table, py::str(key))))
            throw py::value_error(std::string(key) + " works with the \"pixel\" parameterization "
                                  "only, got parameterization " + shown(value));
}

void check_input_dim(py::handle input_dim, py::handle mode) {
    const bool channels_last = eq(mode, py::str("tf"));
    const std::string mode_name = channels_last ? "\"tf\"" : "\"pt\"";
    const std::string layout =
        channels_last ? "(height, width, channels)" : "(channels, height, width)";
    const std::string rule = "input_dim must be 3 positive integers, " + layout + " for " +
                             mode_name + ", without the batch axis";
    if (!is_list_like(input_dim)) throw py::type_error(given(rule, input_dim));
    std::vector<Py_ssize_t> dims;
    for (py::handle entry : input_dim) {
        if (!is_class_index(entry)) throw py::type_error(given(rule, input_dim));
        if (lt(index(entry), py::int_(1)) || gt(index(entry), py::int_(PY_SSIZE_T_MAX)))
            throw py::value_error(given(rule, input_dim));
        dims.push_back(index(entry).cast<Py_ssize_t>());
    }
    if (dims.size() != 3) throw py::value_error(given(rule, input_dim));
    const Py_ssize_t channels = channels_last ? dims[2] : dims[0];
    const Py_ssize_t far_end = channels_last ? dims[0] : dims[2];
    if (layout::channels_at_wrong_end(channels, far_end)) {
        py::list meant = channels_last ? py::list(py::make_tuple(dims[1], dims[2], dims[0]))
                                       : py::list(py::make_tuple(dims[2], dims[0], dims[1]));
        throw py::value_error("input_dim " + shown(input_dim) + " has its channels " +
                              (channels_last ? "first" : "last") + ", but " + mode_name +
                              " takes " + layout + ": " + shown(meant));
    }
    // The start image is an array of float64 values with room for an alpha channel; one
    // larger than any array can be fails in NumPy's words, which do not name input_dim.
    const double bytes = 8.0 * double(channels + 1) * double(dims[1]) * double(far_end);
    if (bytes > double(PY_SSIZE_T_MAX))
        throw py::value_error("input_dim " + shown(input_dim) + " makes images larger than "
                              "any array can hold (2**63 - 1 bytes)");
}

}  // namespace

// A path names a JSON file; what is read from it, or given, must be a mapping.
void check_user_config(py::handle user) {
    if (!is_instance(user, py::module_::import("collections.abc").attr("Mapping")))
        throw py::type_error(
            "config must be a dictionary, or the path of a JSON file holding one, got " +
            (is_none(user) ? std::string("None")
                           : std::string(py::str(py::type::handle_of(user).attr("__name__")))));
}

namespace {

// The settings that hold one number.
constexpr const char* kNumberKeys[] = {"log_freq",   "max_steps",    "lr",
                                       "isolation_lr", "hf_weight",  "isolation_hf_weight",
                                       "diversity_weight", "verbose", "seed",
                                       "max_isolate_classes", "batch_size", "workers"};
// Those that the calls take as ints only (range(), slices, seeding, batches, workers);
// log_freq and verbose are only compared, which a float serves as well.
constexpr const char* kIntegerKeys[] = {"max_steps", "seed", "max_isolate_classes",
                                        "batch_size", "workers"};

// input_dim with its whole floats as ints, for NumPy's array shapes; as it is when it
// holds none.
py::object dims_as_ints(py::handle input_dim) {
    py::object same = py::reinterpret_borrow<py::object>(input_dim);
    if (!is_list_like(input_dim)) return same;
    bool has_whole_float = false;
    for (py::handle entry : input_dim)
        has_whole_float = has_whole_float || (!is_integer(entry) && is_whole_number(entry));
    if (!has_whole_float) return same;
    py::list dims;
    for (py::handle entry : input_dim) dims.append(as_int_if_whole(held_number(entry)));
    return dims;
}

}  // namespace

// Numbers given as 0-d arrays or tensors become the numbers they hold, and whole floats
// the ints they stand for where the runs take ints only: every whole-number setting
// takes 1e3 or a JSON file's 100.0 alike.
void take_numbers(py::handle table) {
    auto setting = [&](const char* key) { return item(table, py::str(key)); };
    for (const char* key : kNumberKeys) table[py::str(key)] = held_number(setting(key));
    for (const char* key : kIntegerKeys) table[py::str(key)] = as_count_if_whole(setting(key));
    table[py::str("input_dim")] = dims_as_ints(setting("input_dim"));
}

// The settings read by their truth.
constexpr const char* kSwitches[] = {"quenth_logging", "isolation",   "logit_clamp",
                                     "use_baseline",   "use_alpha",   "alpha_mask",
                                     "alpha_only",     "use_hipe",    "resume"};

// Every merged setting that a run reads as a count, a number, a switch, a list of
// classes or a shape.
void check_settings(py::handle table, Py_ssize_t classes, py::handle mode) {
    auto setting = [&](const char* key) { return item(table, py::str(key)); };
    for (const char* key : kSwitches) check_switch(key, setting(key));
    check_log_freq(setting("log_freq"));
    check_max_steps(setting("max_steps"));
    for (const char* key : {"lr", "isolation_lr"}) check_learning_rate(key, setting(key));
    for (const char* key : {"hf_weight", "isolation_hf_weight", "diversity_weight"})
        check_weight(key, setting(key));
    check_verbose(setting("verbose"));
    check_seed(setting("seed"));
    // Memory grows with the batch.
    check_count(setting("batch_size"), 1,
                "batch_size must be a positive integer (the images optimised together in one "
                "run)");
    check_count(setting("workers"), 0,
                "workers must be an integer: 0 to run in this process, or the number of Ray "
                "workers to spread the call over");
    check_baseline_init(setting("baseline_init"));
    check_input_dim(setting("input_dim"), mode);
    check_targets(setting("target_classes"), classes);
    check_isolate_classes(setting("isolate_classes"), classes);
    check_max_isolate_classes(setting("max_isolate_classes"), setting("isolate_classes"));
    check_parameterization(table);
}

// The Weights & Biases key goes into the environment and the entity to wandb.init, as
// text: any other value fails only once the dashboard job has started, in words that do
// not name the key. The key is a secret: a message names its type, never its value.
void check_wandb_settings(py::handle user) {
    for (const char* key : {"wandb_api_key", "wandb_entity"}) {
        if (!in(py::str(key), user)) continue;
        py::object value = item(user, py::str(key));
        if (is_none(value) || PyUnicode_Check(value.ptr())) continue;
        throw py::type_error(std::string(key) + " must be a string or None, got a value of type " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
}

namespace {

// generate's arguments, which a configuration key of the same name does not replace.
constexpr const char* kArgumentNames[] = {"project_name", "model",  "class_list", "preprocessing",
                                          "samples",      "device", "mode"};

bool is_argument_name(py::handle key) {
    for (const char* name : kArgumentNames)
        if (eq(key, py::str(name))) return true;
    return false;
}

}  // namespace

// A key that no setting reads is ignored: a misspelt one ("max_step") would leave its
// setting at the default without a word, so the call prints this line, which names each
// such key and the nearest known one; None when every key is known.
py::object unknown_keys_line(py::handle user, py::handle known) {
    py::object close_matches = py::module_::import("difflib").attr("get_close_matches");
    py::list named;
    for (py::handle key : user.attr("keys")()) {
        if (in(key, known)) continue;
        std::string entry = py::repr(key);
        if (is_argument_name(key)) {
            entry += " (an argument of generate, not a key)";
        } else if (PyUnicode_Check(key.ptr())) {
            py::list nearest = close_matches(key, known, 1);
            if (!nearest.empty())
                entry += " (did you mean " + std::string(py::repr(nearest[0])) + "?)";
        }
        named.append(py::str(entry));
    }
    if (named.empty()) return py::none();
    return py::str("Warning: config keys that quenthor does not know are ignored: ") +
           py::str(", ").attr("join")(named) + py::str(".");
}

// The dashboard key is required even with quenth_logging off.
void check_api_key_given(py::handle user) {
    if (!in(py::str("quenth_api_key"), user))
        throw py::value_error(
            "config has no \"quenth_api_key\": add the dashboard service's key, "
            "\"quenth_api_key\": \"...\" (with \"quenth_logging\": False, a placeholder will do)");
}

}  // namespace quenthor::settings
