// Module bodies, classes and small helpers shared by every quenthor module.
#include "quenthor.h"

#include <deque>
#include <utility>
#include <vector>

namespace quenthor {
namespace {

// Definitions of module-level functions and methods outlive the call that made them;
// they are kept for the life of the process. The store is never destroyed: a thread may
// still run one of these functions while the process exits.
const FunctionDef& keep(const FunctionDef& definition) {
    static auto& definitions = *new std::deque<FunctionDef>;
    definitions.push_back(definition);
    return definitions.back();
}

}  // namespace

py::object Module::import_as(const char* module_name, const char* alias) {
    py::object module = py::module_::import(module_name);
    set(alias, module);
    return module;
}

void Module::import_from(const char* module_name, std::initializer_list<const char*> names) {
    py::object module = py::module_::import(module_name);
    for (const char* name : names) {
        // `from m import x` also finds submodules that are not yet attributes.
        if (!py::hasattr(module, name)) {
            py::module_::import((std::string(module_name) + "." + name).c_str());
        }
        set(name, module.attr(name));
    }
}

void Module::import_star(const char* module_name) {
    py::object module = py::module_::import(module_name);
    py::dict target = globals();
    if (py::hasattr(module, "__all__")) {
        for (py::handle name : module.attr("__all__")) target[name] = module.attr(name);
        return;
    }
    py::dict source = module.attr("__dict__");
    for (auto item : source) {
        std::string name = py::str(item.first);
        if (!name.empty() && name[0] != '_') target[item.first] = item.second;
    }
}

py::object Module::def(const FunctionDef& definition, py::tuple defaults) {
    py::object function = make_function(keep(definition), globals(), py::str(definition.name),
                                        std::move(defaults));
    set(definition.name, function);
    return function;
}

py::object Module::add(const char* name, ClassBuilder& builder) {
    py::object cls = builder.build();
    set(name, cls);
    return cls;
}

ClassBuilder::ClassBuilder(py::dict globals, const char* name, const char* doc)
    : globals_(std::move(globals)), name_(name) {
    namespace_["__module__"] = globals_["__name__"];
    namespace_["__qualname__"] = py::str(name);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

ClassBuilder& ClassBuilder::def(const FunctionDef& definition, py::tuple defaults) {
    py::str qualname(name_ + "." + definition.name);
    namespace_[definition.name] = make_function(keep(definition), globals_, qualname, std::move(defaults));
    return *this;
}

py::object ClassBuilder::build() {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type(py::str(name_), py::make_tuple(py::reinterpret_borrow<py::object>(
                                    reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                namespace_);
}

With::With(py::object manager) {
    exit_ = manager.attr("__exit__");
    value = manager.attr("__enter__")();
    open_ = true;
}

With::With(With&& other) noexcept
    : value(std::move(other.value)), exit_(std::move(other.exit_)),
      open_(std::exchange(other.open_, false)) {}

void With::close() {
    if (!open_) return;
    open_ = false;
    exit_(py::none(), py::none(), py::none());
}

With::~With() noexcept(false) {
    // Without the GIL this is a thread's exit at interpreter shutdown: calling __exit__
    // then would run Python code on an interpreter that another thread is tearing down.
    if (!open_ || !holds_gil()) return;
    try {
        exit_(py::none(), py::none(), py::none());
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        // An error is already unwinding; it is the one the caller must see.
    }
}

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool is_none(py::handle value) { return value.is_none(); }

namespace {
bool compare(py::handle a, py::handle b, int op) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!result) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(result));
}
}  // namespace

bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool le(py::handle a, py::handle b) { return compare(a, b, Py_LE); }
bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool ge(py::handle a, py::handle b) { return compare(a, b, Py_GE); }

bool is_instance(py::handle value, py::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool in(py::handle value, py::handle container) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object item(py::handle container, py::handle key) {
    PyObject* value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object item(py::handle container, Py_ssize_t index) {
    return item(container, py::int_(index));
}

void del_item(py::handle container, py::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

namespace {
py::object result_of(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
}  // namespace

py::object mod(py::handle a, py::handle b) { return result_of(PyNumber_Remainder(a.ptr(), b.ptr())); }

py::object floor_div(py::handle a, py::handle b) {
    return result_of(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}

py::int_ index(py::handle value) {
    return py::reinterpret_steal<py::int_>(result_of(PyNumber_Index(value.ptr())).release());
}

bool is_index(py::handle value) {
    py::object result = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (result) return true;
    // operator.index refuses with TypeError; any other error is a real one.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object add(py::handle a, py::handle b) { return result_of(PyNumber_Add(a.ptr(), b.ptr())); }

py::object add_in_place(py::handle a, py::handle b) {
    return result_of(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}

py::list list_copy(py::handle items) {
    return py::reinterpret_steal<py::list>(result_of(PySequence_List(items.ptr())).release());
}

py::slice up_to(py::handle stop) {
    return py::reinterpret_steal<py::slice>(
        result_of(PySlice_New(nullptr, stop.ptr(), nullptr)).release());
}

py::str file_safe(py::handle value) {
    py::str text(value);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    std::vector<Py_UCS4> chars(length);
    bool changed = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
        bool control = ch < 0x20 || (ch >= 0x7f && ch < 0xa0);
        if (ch == '/' || ch == '\\' || control) {
            ch = '_';
            changed = true;
        }
        chars[i] = ch;
    }
    if (!changed) return text;
    PyObject* safe = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), length);
    if (!safe) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(safe);
}

namespace {

bool within(Py_UCS4 ch, Py_UCS4 low, Py_UCS4 high) { return ch >= low && ch <= high; }

}  // namespace

// Some libraries put terminal escape codes into their messages (Keras sets names in bold:
// ESC [1m ... ESC [0m), which a log, a dashboard or a page shows as litter. A control
// sequence (ESC [, parameter and intermediate characters, one final character) goes
// whole; any other ESC goes alone.
py::str without_escape_codes(py::str text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ_CHAR(text.ptr(), i); };
    std::vector<Py_UCS4> kept;
    bool changed = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        if (at(i) != 0x1b) {
            kept.push_back(at(i));
            continue;
        }
        changed = true;
        if (i + 1 < length && at(i + 1) == '[') {
            Py_ssize_t end = i + 2;
            while (end < length && within(at(end), 0x20, 0x3f)) ++end;
            if (end < length && within(at(end), 0x40, 0x7e)) ++end;
            i = end - 1;
        }
    }
    if (!changed) return text;
    PyObject* clean = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(),
                                                static_cast<Py_ssize_t>(kept.size()));
    if (!clean) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(clean);
}

py::str describe(py::handle exception) {
    py::str name = py::type::handle_of(exception).attr("__name__");
    py::str message;
    try {
        message = py::str(exception);
    } catch (py::error_already_set& e) {
        // An exception whose text cannot be made is still told, by its type.
        if (!e.matches(PyExc_Exception)) throw;
        return name;
    }
    message = without_escape_codes(message);
    if (PyUnicode_GET_LENGTH(message.ptr()) == 0) return name;
    py::object one_line = message.attr("replace")("\r\n", " ").attr("replace")("\n", " ")
                              .attr("replace")("\r", " ");
    return py::str(name + py::str(": ") + one_line);
}

py::error_already_set caught_error() {
    detail::set_python_error(PyExc_RuntimeError);
    return py::error_already_set();
}

namespace detail {

PyObject* create_module(const char* qualified_name, const char* doc, void (*body)(Module&)) {
    // The modules keep process-wide state made for one interpreter (the function type,
    // the definitions, pybind11's internals, whose GIL handling would wait forever on a
    // sub-interpreter's thread).
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in a sub-interpreter; import it in the main "
                     "interpreter",
                     qualified_name);
        return nullptr;
    }
    // Single-phase initialisation: the definition must outlive the module.
    auto* definition = new PyModuleDef{PyModuleDef_HEAD_INIT, qualified_name, doc, -1,
                                       nullptr, nullptr, nullptr, nullptr, nullptr};
    PyObject* raw = PyModule_Create(definition);
    if (!raw) return nullptr;
    return entry_point(PyExc_ImportError, static_cast<PyObject*>(nullptr), [&] {
        Module module(py::reinterpret_steal<py::module_>(raw));
        body(module);
        return Py_NewRef(raw);
    });
}

void set_python_error(PyObject* fallback) noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(fallback, e.what());
    } catch (...) {
        PyErr_SetString(fallback, "unknown C++ exception");
    }
}

}  // namespace detail
}  // namespace quenthor
