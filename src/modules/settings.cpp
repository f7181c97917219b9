// quenthor.settings: the Config of one generate call. Defaults, overlaid with the
// user's dictionary or JSON file, plus the values derived from the call's arguments.
#include "quenthor.h"

#include <cmath>
#include <optional>

namespace quenthor {
namespace {

py::dict default_table(Call& c, py::handle class_list, py::handle target_classes,
                       py::handle mode) {
    py::object len = c.global("len");
    py::object min = c.global("min");
    py::dict table;
    table["use_alpha"] = false;
    table["alpha_mask"] = false;
    table["alpha_only"] = false;
    table["baseline_init"] = 0;
    table["diversity_weight"] = 0;
    table["isolate_classes"] = py::none();
    table["isolation_lr"] = 0.05;
    table["hf_weight"] = 0;
    table["isolation_hf_weight"] = 1;
    table["input_dim"] = eq(mode, py::str("tf")) ? py::list(py::make_tuple(224, 224, 3))
                                                     : py::list(py::make_tuple(3, 224, 224));
    table["isolation"] = true;
    table["quenth_logging"] = true;
    table["log_freq"] = 100;
    table["lr"] = 0.005;
    table["logit_clamp"] = true;
    table["max_isolate_classes"] = min(len(class_list), 3);
    table["max_steps"] = 1000;
    table["seed"] = 0;
    table["use_baseline"] = false;
    table["transform"] = "xl";
    table["target_classes"] = is_none(target_classes)
                                  ? py::object(py::list(py::make_tuple(0)))
                                  : py::reinterpret_borrow<py::object>(target_classes);
    table["use_hipe"] = false;
    table["verbose"] = 1;
    table["wandb_api_key"] = py::none();
    table["wandb_entity"] = py::none();
    return table;
}

// A path (str, bytes or os.PathLike, as open takes it) names a JSON file; anything
// else, a mapping above all, is the configuration itself.
bool names_a_file(py::handle user_config) {
    return PyUnicode_Check(user_config.ptr()) || PyBytes_Check(user_config.ptr()) ||
           is_instance(user_config, py::module_::import("os").attr("PathLike"));
}

py::object load_user_config(Call& c, py::handle user_config) {
    if (!names_a_file(user_config)) return py::reinterpret_borrow<py::object>(user_config);
    With file(c.global("open")(user_config));
    py::object parsed = c.global("json").attr("load")(file.value);
    file.close();
    return parsed;
}

// len(value), or nullopt for a value without a length: that one fails later, where it
// is used, in the interpreter's own words.
std::optional<Py_ssize_t> length_if_sized(py::handle value) {
    Py_ssize_t size = PyObject_Size(value.ptr());
    if (size >= 0) return size;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
}

// An empty class list or target list fails only further on (a length of None, a
// concatenation of no images), in words that name neither.
void check_class_list(py::handle class_list) {
    if (length(class_list) == 0)
        throw py::value_error(
            "class_list holds no classes: pass the class names in the order of the "
            "model's outputs");
}

void check_targets(py::handle targets) {
    if (length_if_sized(targets) == std::optional<Py_ssize_t>(0))
        throw py::value_error(
            "target_classes holds no targets: pass at least one target (a class index or a "
            "list of them), or None for the default [0]");
}

// The loop takes `step % log_freq == 0` for a log step, so any whole number of steps
// from 1 up serves: an integer as operator.index takes one (True is 1), or a whole
// float such as a JSON file's 100.0. Zero would divide by zero in the first step; a
// negative, fractional or infinite value would log at steps nobody asked for.
bool is_step_count(py::handle value) {
    if (is_index(value)) return ge(index(value), py::int_(1));
    if (!is_instance(value, py::module_::import("numbers").attr("Real"))) return false;
    double steps = PyFloat_AsDouble(value.ptr());
    if (steps == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return std::isfinite(steps) && steps >= 1 && steps == std::floor(steps);
}

void check_log_freq(py::handle log_freq) {
    if (!is_step_count(log_freq))
        throw py::value_error(
            py::str("log_freq must be a positive integer (the steps between image logs), "
                    "got {}").format(py::repr(log_freq)));
}

// [3, 5] -> [[3], [5]]: a flat list of class indices means one class per target.
// Targets of unequal lengths ([[1], [2, 3]]) are already a list of targets; NumPy
// refuses to make an array of them, and they stay as they are.
py::object normalise_targets(Call& c, py::handle targets) {
    py::object array;
    try {
        array = c.global("np").attr("array")(targets);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::reinterpret_borrow<py::object>(targets);
    }
    if (py::len(array.attr("shape")) != 1) return py::reinterpret_borrow<py::object>(targets);
    py::list wrapped;
    for (py::handle target : targets) {
        py::list one;
        one.append(target);
        wrapped.append(one);
    }
    return wrapped;
}

py::object config_init(Call& c) {
    py::handle self = c.arg(0), project_name = c.arg(1), class_list = c.arg(3),
               target_classes = c.arg(4), samples = c.arg(5), device = c.arg(7),
               mode = c.arg(8);
    py::object len = c.global("len");

    check_class_list(class_list);
    check_targets(target_classes);
    py::dict table = default_table(c, class_list, target_classes, mode);
    py::object user = load_user_config(c, c.arg(6));

    py::str api_key("quenth_api_key"), wandb_key("wandb_api_key"), wandb_entity("wandb_entity");
    self.attr("quenth_api_key") = item(user, api_key);
    del_item(user, api_key);

    py::object keys = user.attr("keys")();
    if (in(wandb_key, keys) && in(wandb_entity, keys)) {
        self.attr("wandb_api_key") = item(user, wandb_key);
        self.attr("wandb_entity") = item(user, wandb_entity);
        del_item(user, wandb_key);
        del_item(user, wandb_entity);
    } else {
        self.attr("wandb_api_key") = py::none();
        self.attr("wandb_entity") = py::none();
    }

    py::dict identity;
    identity["class_list"] = class_list;
    identity["project_name"] = project_name;
    identity["device"] = device;
    user.attr("update")(identity);
    table.attr("update")(user);
    check_log_freq(item(table, py::str("log_freq")));

    // A plain object, so that a ternary never converts it to the other branch's type
    // (int("r"), bool(0)).
    auto merged = [&](const char* key) -> py::object { return item(table, py::str(key)); };
    auto set = [&](const char* name, py::handle value) { self.attr(name) = value; };

    set("alpha_mask", merged("alpha_mask"));
    set("alpha_only", merged("alpha_only"));
    set("baseline_init",
        truthy(merged("alpha_only")) ? py::object(py::int_(0)) : merged("baseline_init"));
    set("class_list", merged("class_list"));
    set("device", merged("device"));
    for (const char* key : {"diversity_weight", "isolate_classes", "hf_weight",
                            "isolation_hf_weight", "input_dim"})
        set(key, merged(key));
    set("isolation", is_none(samples) ? merged("isolation") : py::object(py::bool_(true)));
    for (const char* key : {"quenth_logging", "log_freq", "lr", "logit_clamp", "isolation_lr"})
        set(key, merged(key));

    // A tie keeps the configured object; the class count wins only when smaller.
    py::object class_count = len(merged("class_list"));
    py::object configured = merged("max_isolate_classes");
    py::object isolate_count = lt(class_count, configured) ? class_count : configured;
    // Zero stands for "as many as isolate_classes names", which needs it named.
    if (!truthy(isolate_count)) {
        if (is_none(merged("isolate_classes")))
            throw py::value_error(
                py::str("max_isolate_classes must be at least 1, unless isolate_classes "
                        "names the classes to isolate; got {}").format(py::repr(configured)));
        isolate_count = len(merged("isolate_classes"));
    }
    set("max_isolate_classes", isolate_count);

    set("max_steps", merged("max_steps"));
    set("mode", mode);
    set("steps_per_it", floor_div(self.attr("max_steps"), py::int_(3)));
    set("project_name", merged("project_name"));
    set("seed", merged("seed"));
    set("use_baseline", merged("use_baseline"));

    check_targets(merged("target_classes"));
    table["target_classes"] = normalise_targets(c, merged("target_classes"));
    set("target_classes", merged("target_classes"));
    py::list first_classes;
    for (py::handle target : self.attr("target_classes")) first_classes.append(item(target, 0));
    set("target_class_ix", first_classes);

    for (const char* key : {"transform", "use_hipe", "use_alpha", "verbose"}) set(key, merged(key));
    return py::none();
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(settings, "The configuration object of one generate call.") {
    using namespace quenthor;
    m.import_as("json", "json");
    m.import_as("numpy", "np");

    ClassBuilder config = m.cls(
        "Config",
        "The configuration of one generate call: the default of every setting, overlaid\n"
        "with the user's dictionary (or the JSON file that a path names: a str, bytes or\n"
        "os.PathLike object), plus the values derived from the call's arguments. One plain\n"
        "attribute per setting.");
    config.def({"__init__",
                {"self", "project_name", "model", "class_list", "target_classes", "samples",
                 "user_config", "device", "mode"},
                config_init},
               py::make_tuple(py::none(), py::none(), "pt"));
    m.add("Config", config);
}
