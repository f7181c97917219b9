// quenthor.settings: the Config of one generate call. Defaults, overlaid with the
// user's dictionary or JSON file, plus the values derived from the call's arguments.
// Its job file: checks.cpp, the checks of the configuration's keys (and of the class_list
// and target_classes arguments that Config takes).
#include "quenthor.h"

#include <string>

#include "checks.h"

namespace quenthor {
namespace {

using namespace settings;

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
    table["parameterization"] = "pixel";
    table["target_classes"] = is_none(target_classes)
                                  ? py::object(py::list(py::make_tuple(0)))
                                  : py::reinterpret_borrow<py::object>(target_classes);
    table["use_hipe"] = false;
    table["verbose"] = 1;
    table["wandb_api_key"] = py::none();
    table["wandb_entity"] = py::none();
    table["batch_size"] = 8;
    table["workers"] = 0;
    table["resume"] = false;
    return table;
}

// A path (str, bytes or os.PathLike, as open takes it) names a JSON file; anything
// else, a mapping above all, is the configuration itself.
bool names_a_file(py::handle user_config) {
    return PyUnicode_Check(user_config.ptr()) || PyBytes_Check(user_config.ptr()) ||
           is_instance(user_config, py::module_::import("os").attr("PathLike"));
}

// The file's name as a message shows it, whether given as text, bytes or a path object.
std::string file_name(py::handle path) {
    return py::repr(py::module_::import("os").attr("fsdecode")(path));
}

// A decoding error names the file, which json's own does not: raised anew, as the same
// JSONDecodeError (so that a caller's handler still catches it), chained to the original.
[[noreturn]] void raise_not_json(Call& c, py::handle path, py::error_already_set& error) {
    py::object original = error.value();
    py::object error_type = c.global("json").attr("JSONDecodeError");
    py::object renamed = error_type(
        "config file " + file_name(path) + " is not valid JSON: " +
            original.attr("msg").cast<std::string>(),
        original.attr("doc"), original.attr("pos"));
    renamed.attr("__cause__") = original;
    PyErr_SetObject(error_type.ptr(), renamed.ptr());
    throw py::error_already_set();
}

py::object load_user_config(Call& c, py::handle user_config) {
    if (!names_a_file(user_config)) return py::reinterpret_borrow<py::object>(user_config);
    With file(c.global("open")(user_config));
    py::object parsed;
    try {
        parsed = c.global("json").attr("load")(file.value);
    } catch (py::error_already_set& e) {
        if (!e.matches(c.global("json").attr("JSONDecodeError"))) throw;
        raise_not_json(c, user_config, e);
    }
    file.close();
    if (!is_instance(parsed, py::module_::import("collections.abc").attr("Mapping")))
        throw py::type_error("config file " + file_name(user_config) + " holds a " +
                             std::string(py::str(py::type::handle_of(parsed).attr("__name__"))) +
                             ", not a JSON object of settings");
    return parsed;
}


// An array of names (NumPy's, pandas') as the list of their Python values: an array
// would turn the joining of names into elementwise arithmetic, and its NumPy strings
// would show as np.str_('cat').
py::object class_names(py::handle class_list) {
    if (py::hasattr(class_list, "tolist")) return class_list.attr("tolist")();
    return py::reinterpret_borrow<py::object>(class_list);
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
    py::handle self = c.arg(0), project_name = c.arg(1), target_classes = c.arg(4),
               samples = c.arg(5), device = c.arg(7), mode = c.arg(8);
    py::object len = c.global("len");

    check_class_list(c.arg(3));
    py::object class_list = class_names(c.arg(3));
    const Py_ssize_t classes = length(class_list);
    if (!is_none(target_classes)) {
        check_targets(target_classes, classes);
        if (!is_none(samples)) check_sample_classes(target_classes);
    }
    py::dict table = default_table(c, class_list, target_classes, mode);
    py::object user = load_user_config(c, c.arg(6));
    check_user_config(user);
    // Before any refusal: a misspelt key may be why the configuration is refused
    // ("quenth_api_kye").
    py::list known = c.global("list")(table);
    known.append(py::str("quenth_api_key"));
    py::object unknown = unknown_keys_line(user, known);
    if (!unknown.is_none()) c.print(unknown);
    check_api_key_given(user);
    check_wandb_settings(user);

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
    take_numbers(table);
    check_settings(table, classes, mode);
    const Parameterization* chosen =
        parameterization_named(item(table, py::str("parameterization")));
    if (!in(py::str("transform"), user)) table["transform"] = chosen->default_transform;
    if (!in(py::str("lr"), user)) table["lr"] = chosen->default_lr;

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

    // A tie keeps the configured object; the class count wins only when smaller. Zero
    // stands for "as many as isolate_classes names".
    py::object class_count = len(merged("class_list"));
    py::object configured = merged("max_isolate_classes");
    py::object isolate_count = lt(class_count, configured) ? class_count : configured;
    if (!truthy(isolate_count)) isolate_count = len(merged("isolate_classes"));
    set("max_isolate_classes", isolate_count);

    set("max_steps", merged("max_steps"));
    set("mode", mode);
    set("steps_per_it", floor_div(self.attr("max_steps"), py::int_(3)));
    set("project_name", merged("project_name"));
    set("seed", merged("seed"));
    set("use_baseline", merged("use_baseline"));

    table["target_classes"] = normalise_targets(c, merged("target_classes"));
    set("target_classes", merged("target_classes"));
    py::list first_classes;
    for (py::handle target : self.attr("target_classes")) first_classes.append(item(target, 0));
    set("target_class_ix", first_classes);

    for (const char* key : {"transform", "parameterization", "use_hipe", "use_alpha", "verbose"})
        set(key, merged(key));
    // Counts, as Python integers whatever integer type the configuration gave.
    set("batch_size", index(merged("batch_size")));
    set("workers", index(merged("workers")));
    set("resume", merged("resume"));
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
