// What a call sends its Ray workers: the model with its preprocessing, pickled once; the
// caller's own modules that the pickle needs, as source; the Config without its keys.
// Nothing else of the caller's goes along: not the main script (its classes travel inside
// the pickle, by value), nor a module of the caller's that the model does not need (one
// that holds keys, say).
#include "cluster.h"
#include "parcel_format.h"

namespace quenthor::engine {

namespace {

// ---------------------------------------------------------------------------
// The caller's own modules

// Whether `path` lies in the interpreter's own folders (the standard library, installed
// packages), where every worker finds the same modules.
bool installed(Call& c, py::handle path, py::handle roots) {
    py::object real = c.global("os").attr("path").attr("realpath")(path);
    for (py::handle root : roots)
        if (truthy(real.attr("startswith")(root))) return true;
    return false;
}

py::list installed_roots(Call& c) {
    py::object os_path = c.global("os").attr("path");
    py::object sys = c.global("sys");
    py::list places;
    py::dict paths = py::module_::import("sysconfig").attr("get_paths")();
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"})
        if (in(py::str(key), paths)) places.append(item(paths, py::str(key)));
    for (const char* prefix : {"prefix", "base_prefix", "exec_prefix"})
        places.append(sys.attr(prefix));
    py::list roots;
    for (py::handle place : places)
        roots.append(py::object(os_path.attr("realpath")(place)) + c.global("os").attr("sep"));
    return roots;
}

// The main script's file, as a real path; None in an interactive session.
py::object main_file(Call& c) {
    py::object modules = c.global("sys").attr("modules");
    if (!in(py::str("__main__"), modules)) return py::none();
    py::object file = py::getattr(item(modules, py::str("__main__")), "__file__", py::none());
    if (!PyUnicode_Check(file.ptr())) return py::none();
    return c.global("os").attr("path").attr("realpath")(file);
}

// The caller's own modules, {name: module}: loaded from a Python file outside the
// interpreter's folders, not quenthor's own. The main script is none of them, under
// whatever name it is loaded: `__main__`, `__mp_main__` (as multiprocessing, which torch
// imports, registers it) or its own.
struct OwnModules {
    py::dict modules;
    py::list main_aliases;  // the main script loaded under a name of its own
};

OwnModules own_modules(Call& c) {
    py::list roots = installed_roots(c);
    py::object main = main_file(c);
    py::object real_path = c.global("os").attr("path").attr("realpath");
    OwnModules own;
    for (py::handle entry : c.global("list")(c.global("sys").attr("modules").attr("items")())) {
        py::object name = item(entry, 0), module = item(entry, 1);
        if (truthy(name.attr("startswith")(py::make_tuple("quenthor", "quenthur")))) continue;
        py::object file = py::getattr(module, "__file__", py::none());
        if (!PyUnicode_Check(file.ptr()) || !truthy(file.attr("endswith")(".py"))) continue;
        if (installed(c, file, roots)) continue;
        if (!main.is_none() && eq(real_path(file), main)) {
            if (!eq(name, py::str("__main__")) && !eq(name, py::str("__mp_main__")))
                own.main_aliases.append(module);
            continue;
        }
        own.modules[name] = module;
    }
    return own;
}

// The modules that `source` (of module `name`) imports, anywhere in it, as the names
// that importing them binds or loads: `import a.b` names a and a.b; `from .c import d`
// names the package's c and c.d (d may be a module).
py::list imported_names(py::handle name, py::handle source, bool package) {
    py::object ast = py::module_::import("ast");
    py::list names;
    py::object tree;
    try {
        tree = ast.attr("parse")(source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) throw;
        return names;  // a file changed since it was imported: its import is what counts
    }
    auto add_with_parents = [&](py::handle dotted) {
        py::list parts = py::str(dotted).attr("split")(".");
        for (Py_ssize_t i = 1; i <= length(parts); ++i)
            names.append(py::str(".").attr("join")(item(parts, span(0, i))));
    };
    py::object own_package = package ? py::reinterpret_borrow<py::object>(name)
                                     : item(py::str(name).attr("rpartition")("."), 0);
    for (py::handle node : ast.attr("walk")(tree)) {
        if (is_instance(node, ast.attr("Import"))) {
            for (py::handle alias : node.attr("names")) add_with_parents(alias.attr("name"));
            continue;
        }
        if (!is_instance(node, ast.attr("ImportFrom"))) continue;
        const Py_ssize_t level = node.attr("level").cast<Py_ssize_t>();
        py::object base = node.attr("module");
        if (level > 0) {
            py::list parts = own_package.attr("split")(".");
            if (level - 1 >= length(parts) || !truthy(own_package)) continue;
            py::object anchor = py::str(".").attr("join")(item(parts, span(0, length(parts) -
                                                                                 (level - 1))));
            base = base.is_none() ? anchor : py::object(anchor + py::str(".") + base);
        }
        if (base.is_none()) continue;
        add_with_parents(base);
        for (py::handle alias : node.attr("names"))
            if (!eq(alias.attr("name"), py::str("*")))
                names.append(base + py::str(".") + alias.attr("name"));
    }
    return names;
}

// The modules to send, {name: (file name, source, is_package)}: those of `wanted` among
// the caller's own, with what they need to import: their parent packages and the caller's
// modules that they import, and so on.
py::dict needed_modules(Call& c, const OwnModules& own, py::handle wanted) {
    py::dict chosen;
    py::list queue;
    for (py::handle name : wanted) queue.append(name);
    while (length(queue) > 0) {
        py::object name = queue.attr("pop")();
        if (in(name, chosen) || !in(name, own.modules)) continue;
        py::object module = item(own.modules, name);
        py::object file = module.attr("__file__");
        py::object source;
        try {
            source = c.global("open")(file, "encoding"_a = "utf-8").attr("read")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
            continue;
        }
        const bool package = py::hasattr(module, "__path__");
        chosen[name] = parcel_format::module_entry(file, source, package);
        py::tuple parent = py::str(name).attr("rpartition")(".");
        if (truthy(parent[0])) queue.append(parent[0]);
        for (py::handle imported : imported_names(name, source, package))
            queue.append(imported);
    }
    return chosen;
}

// ---------------------------------------------------------------------------
// The model's pickle

// reducer_override of the recording pickler (see pickled_model): notes the module of
// every object pickled, and of every class and function and every module, then pickles
// it as the pickler it derives from would.
py::object record_module(Call& c) {
    py::handle self = c.arg(0), object = c.arg(1);
    py::object modules = py::reinterpret_borrow<py::object>(c.captured(0));
    auto note = [&](py::object name) {
        if (PyUnicode_Check(name.ptr())) modules.attr("add")(name);
    };
    note(py::getattr(py::type::handle_of(object), "__module__", py::none()));
    if (is_instance(object, py::module_::import("types").attr("ModuleType")))
        note(py::getattr(object, "__name__", py::none()));
    else
        note(py::getattr(object, "__module__", py::none()));
    return c.captured(1).attr("reducer_override")(self, object);
}

const FunctionDef kRecordModule{"reducer_override", {"self", "obj"}, record_module};

struct PickledModel {
    py::bytes data;
    py::set modules;  // the modules that the pickle refers to
};

// The model and the preprocessing, pickled once for every worker, by Ray's cloudpickle:
// classes and functions of the main script by value, those of modules by reference. The
// main script loaded under a name of its own is pickled by value too, since it is never
// sent as source. A model that cannot be pickled is refused before the call starts
// anything.
PickledModel pickled_model(Generation& g, const OwnModules& own) {
    Call& c = g.c;
    py::object cloudpickle = py::module_::import("ray.cloudpickle");
    py::object pickler = cloudpickle.attr("Pickler");
    PickledModel pickled;
    py::dict body;
    body["__module__"] = c.globals()["__name__"];
    body["reducer_override"] = c.closure(kRecordModule, py::make_tuple(pickled.modules, pickler));
    py::object recorder = c.global("type")("_ModuleRecorder", py::make_tuple(pickler), body);

    py::object registered = cloudpickle.attr("list_registry_pickle_by_value")();
    py::list by_value;
    for (py::handle module : own.main_aliases)
        if (!in(module.attr("__name__"), registered)) by_value.append(module);
    auto unregister = [&] {
        for (py::handle module : by_value) cloudpickle.attr("unregister_pickle_by_value")(module);
    };
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    cleaning_up_on_error(
        [&] {
            for (py::handle module : by_value)
                cloudpickle.attr("register_pickle_by_value")(module);
            try {
                recorder(buffer, "protocol"_a = cloudpickle.attr("DEFAULT_PROTOCOL"))
                    .attr("dump")(py::make_tuple(g.model, g.preprocessing));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                py::str message = py::str(
                    "the model (with its preprocessing) cannot be sent to the Ray workers: "
                    "{}; make it picklable (no open files, locks or threads among its "
                    "attributes), or set \"workers\": 0 to run the call in this process")
                                      .format(describe(e.value()));
                py::raise_from(e, PyExc_TypeError, message.cast<std::string>().c_str());
                throw py::error_already_set();
            }
        },
        unregister);
    unregister();
    pickled.data = buffer.attr("getvalue")();
    return pickled;
}

// The modules that define the model's classes (its own, its layers' or submodules') and
// the preprocessing: a worker imports them before it unpickles the model, since Keras
// finds a layer class of the caller's by the registration that importing it makes (a
// Keras model pickles its layers inside an archive, by their registered names).
py::list model_modules(Generation& g) {
    py::list parts;
    parts.append(g.model);
    if (py::hasattr(g.model, "_flatten_layers"))  // Keras
        for (py::handle layer : g.model.attr("_flatten_layers")()) parts.append(layer);
    else if (is_instance(g.model, py::module_::import("torch").attr("nn").attr("Module")))
        for (py::handle module : g.model.attr("modules")()) parts.append(module);
    py::object preprocessing = g.preprocessing;
    if (PyList_Check(preprocessing.ptr())) {
        for (py::handle step : preprocessing) parts.append(step);
    } else if (!preprocessing.is_none()) {
        parts.append(preprocessing);
    }
    py::list names;
    for (py::handle part : parts) {
        py::object name = py::getattr(part, "__module__", py::none());
        if (!PyUnicode_Check(name.ptr()))
            name = py::getattr(py::type::handle_of(part), "__module__", py::none());
        if (PyUnicode_Check(name.ptr()) && !in(name, names)) names.append(name);
    }
    return names;
}

}  // namespace

py::dict worker_parcel(Generation& g) {
    OwnModules own = own_modules(g.c);
    PickledModel pickled = pickled_model(g, own);
    py::list imports = model_modules(g);
    py::list wanted(pickled.modules);
    for (py::handle name : imports) wanted.append(name);
    py::dict modules = needed_modules(g.c, own, wanted);
    py::list first;
    for (py::handle name : imports)
        if (in(name, modules)) first.append(name);
    using namespace parcel_format;
    py::dict parcel;
    parcel[kModel] = pickled.data;
    parcel[kModules] = modules;
    parcel[kImports] = first;
    parcel[kMode] = g.mode;
    parcel[kDeviceGiven] = py::bool_(!g.device_argument.is_none());
    return parcel;
}

py::object worker_config(Generation& g) {
    py::object config = py::module_::import("copy").attr("copy")(g.config);
    for (const char* key : {"quenth_api_key", "wandb_api_key", "wandb_entity"})
        py::setattr(config, key, py::none());
    return config;
}

}  // namespace quenthor::engine
