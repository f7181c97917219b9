// The function type behind every quenthor function: a vectorcall object that binds
// arguments by the interpreter's rules (and with its TypeError texts), prints as
// <function QUALNAME at 0x...>, binds as a method, and has a real signature.
#include "quenthor.h"

#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quenthor {
namespace {

// The layout of every quenthor function object; the vectorcall, dict and weakrefs offsets are
// published through the member table so the type machinery finds them. Every PyObject field but
// `weakrefs` is a strong reference, dropped by function_clear. `definition` only stores an
// address, so the FunctionDef must outlive each object made from it.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* definition;
    // For params {"a", "b", "**kw"} this is 2 and `var_keyword` is true.
    Py_ssize_t nparams;  // named parameters, without the catch-all
    bool var_keyword;
    PyObject* varnames;  // tuple of interned parameter names (without **kwargs)
    PyObject* defaults;  // tuple or NULL (__defaults__ None)
    PyObject* captured;  // tuple of closure values or NULL
    PyObject* globals;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
};

// Only the last entry can be the catch-all, recognised by its leading "**".
bool has_var_keyword(const FunctionDef& definition) {
    return !definition.params.empty() && std::strncmp(definition.params.back(), "**", 2) == 0;
}

size_t positional_count(const FunctionDef& definition) {
    return definition.params.size() - (has_var_keyword(definition) ? 1 : 0);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
    // Tracing three names: i=1 adds ", " and i=2 adds ", and ", giving "'a', 'b', and 'c'"; two
    // names get " and ", one name stands alone, and an empty list gives "".
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Always returns nullptr, so callers can return its result straight from a vectorcall.
PyObject* fail(FunctionObject* f, const std::string& message) {
    PyErr_Format(PyExc_TypeError, "%U() %s", f->qualname, message.c_str());
    return nullptr;
}

// With three parameters, one default and four arguments given, the text reads "f() takes from 2 to
// 3 positional arguments but 4 were given"; the singular noun appears only with no defaults and
// exactly one parameter.
PyObject* too_many_positional(FunctionObject* f, size_t given) {
    Py_ssize_t total = f->nparams;
    Py_ssize_t with_default = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // Like CPython, the lower bound goes negative when __defaults__ is longer than the
    // parameter list.
    std::string takes = with_default == 0 ? std::to_string(total)
                                          : "from " + std::to_string(total - with_default) +
                                                " to " + std::to_string(total);
    std::string noun = (with_default == 0 && total == 1) ? " positional argument"
                                                        : " positional arguments";
    std::string verb = given == 1 ? " was given" : " were given";
    return fail(f, "takes " + takes + noun + " but " + std::to_string(given) + verb);
}

// The body's result as a new reference, or NULL with the Python error set.
PyObject* run_body(PyObject* self, const FunctionDef& definition, PyObject* const* slots,
                   PyObject* kwargs) {
    // The body runs inside detail::entry_point with RuntimeError and a null result as its
    // arguments, so a C++ exception does not cross into the interpreter.
    return detail::entry_point(PyExc_RuntimeError, static_cast<PyObject*>(nullptr), [&] {
        Call call(self, slots, kwargs);
        py::object result = definition.body(call);
        // A body that returns an empty py::object gives None to the caller, as a Python function
        // without return does.
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    });
}

// Binding runs in a fixed order: positional values fill the first slots, keywords are matched by
// name, the positional count is checked, defaults fill the remaining slots, missing parameters are
// reported, and only then does the body run; every slot holds a borrowed reference from `args` or
// `__defaults__`.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const FunctionDef& definition = *f->definition;
    const size_t nparams = f->nparams;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    // Zero-initialised, so a null slot marks a parameter not yet bound; the defaults pass and the
    // multiple-values check both rely on that.
    std::array<PyObject*, Params::kCapacity> slots{};
    py::object kwargs;
    // Left empty without a catch-all; the unknown-keyword branch tests exactly that.
    if (f->var_keyword) kwargs = py::dict();

    // Surplus positional values are not copied; they are counted and reported after the keyword
    // pass.
    for (size_t i = 0; i < std::min(nargs, nparams); ++i) slots[i] = args[i];

    const size_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (size_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Keyword values follow the positional ones in `args`, in the order of `kwnames`.
        PyObject* value = args[nargs + k];
        size_t j = 0;
        // Pointer comparison first: the parameter names are interned, so an interned keyword
        // matches without comparing text.
        for (; j < nparams; ++j) {
            PyObject* name = PyTuple_GET_ITEM(f->varnames, j);
            if (name == key) break;
        }
        if (j == nparams) {
            // Fallback for a keyword string that is equal but not the same object, such as one
            // built at run time.
            for (j = 0; j < nparams; ++j) {
                int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->varnames, j), key);
                if (eq == 0) break;
            }
        }
        if (j == nparams) {
            if (!kwargs) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                             f->qualname, key);
                return nullptr;
            }
            if (PyDict_SetItem(kwargs.ptr(), key, value) < 0) return nullptr;
            continue;
        }
        // A slot already bound by a positional value or an earlier keyword, as in f(1, a=2) for a
        // first parameter `a`.
        if (slots[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        slots[j] = value;
    }

    // Checked only after the keyword pass, so an unknown or repeated keyword is reported ahead of
    // too many positional values.
    if (nargs > nparams) return too_many_positional(f, nargs);

    // Fill defaults; a strong reference keeps them alive should __defaults__ change.
    // The last default belongs to the last parameter, also when __defaults__ has been
    // set longer than the parameter list.
    py::object defaults = py::reinterpret_borrow<py::object>(f->defaults);
    const size_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    // With three parameters and two defaults, first_default is 1 and skipped_defaults 0, so slot 1
    // takes defaults[0] and slot 2 defaults[1]; with five defaults, first_default is 0 and
    // skipped_defaults 2, so slot 0 takes defaults[2].
    const size_t first_default = nparams - std::min(nparams, ndefaults);
    const size_t skipped_defaults = ndefaults - std::min(nparams, ndefaults);
    std::vector<std::string> missing;
    for (size_t i = 0; i < nparams; ++i) {
        if (slots[i]) continue;
        if (i >= first_default) {
            slots[i] = PyTuple_GET_ITEM(f->defaults, skipped_defaults + i - first_default);
        } else {
            missing.push_back(definition.params[i]);
        }
    }
    // For example "missing 2 required positional arguments: 'a' and 'b'", names in parameter
    // order.
    if (!missing.empty()) {
        std::string noun = missing.size() == 1 ? " required positional argument: "
                                               : " required positional arguments: ";
        return fail(f, "missing " + std::to_string(missing.size()) + noun +
                           quoted_list(missing));
    }

    // Calls between C++ bodies count against the interpreter's recursion limit as Python
    // frames do, so that runaway recursion raises RecursionError instead of overflowing
    // the C stack.
    if (Py_EnterRecursiveCall("")) return nullptr;
    PyObject* result = run_body(self, definition, slots.data(), kwargs.ptr());
    // Reached whether or not the body failed, so the recursion depth always balances.
    Py_LeaveRecursiveCall();
    return result;
}

// A closure prints as "<function outer.<locals>.inner at 0x...>", since the qualified name carries
// the enclosing path.
PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Looked up on a class (no instance, or None) the function itself comes back; on an instance it
// becomes a bound method, which the METHOD_DESCRIPTOR flag lets method calls skip creating.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Every field that function_clear drops is visited here as well, so the collector sees the
    // same references that clear releases.
    Py_VISIT(Py_TYPE(self));  // instances of a heap type own a reference to it
    Py_VISIT(f->varnames);
    Py_VISIT(f->defaults);
    Py_VISIT(f->captured);
    Py_VISIT(f->globals);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->captured);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    return 0;
}

// Untracked first so the collector never sees a half-cleared object; weak references are cleared
// while the fields still hold; the type is released last because each instance of a heap type
// keeps a reference to it.
void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

// Deleting or assigning None both leave no defaults; a tuple of any length is accepted, including
// an empty one, which is kept as a tuple rather than turned into null.
int set_defaults(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(f->defaults);
        return 0;
    }
    if (!PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    Py_XSETREF(f->defaults, Py_NewRef(value));
    return 0;
}

PyObject* get_string(PyObject* value) { return Py_NewRef(value); }

// Unlike __defaults__, deletion arrives as a null value and is refused with the same TypeError.
int set_string(PyObject** field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    return get_string(reinterpret_cast<FunctionObject*>(self)->name);
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_string(&reinterpret_cast<FunctionObject*>(self)->name, value, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    return get_string(reinterpret_cast<FunctionObject*>(self)->qualname);
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string(&reinterpret_cast<FunctionObject*>(self)->qualname, value,
                      "__qualname__");
}
PyObject* get_globals(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->globals);
}
// No keyword-only parameters exist, so this is always None.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.signature reads __signature__ first, so it is built from the definition.
PyObject* get_signature(PyObject* self, void*) {
    // Built afresh on each access: every named parameter is POSITIONAL_OR_KEYWORD, those from
    // first_default on carry a default, and a catch-all comes last.
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return detail::entry_point(PyExc_RuntimeError, static_cast<PyObject*>(nullptr), [&] {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        const FunctionDef& definition = *f->definition;
        const size_t nparams = f->nparams;
        const size_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        const size_t first_default = nparams - std::min(nparams, ndefaults);
        py::list params;
        for (size_t i = 0; i < nparams; ++i) {
            py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
            if (i >= first_default) {
                params.append(parameter(definition.params[i], kind,
                                        "default"_a = py::reinterpret_borrow<py::object>(
                                            PyTuple_GET_ITEM(f->defaults, i - first_default))));
            } else {
                params.append(parameter(definition.params[i], kind));
            }
        }
        if (f->var_keyword)
            params.append(parameter(definition.params.back() + 2, parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params).release().ptr();
    });
}

// Pickle and copy treat functions as globals named by their qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return get_qualname(self, nullptr);
}

// Name, qualified name and defaults can be assigned; __kwdefaults__, __globals__ and __signature__
// are read-only.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __module__ and __doc__ are plain writable object members; the three offset members tell
// PyType_FromSpec where the vectorcall, dict and weakref slots lie.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY,
     nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyVectorcall_Call routes calls made with a tuple and a dict to the vectorcall slot, so both call
// paths bind alike.
PyType_Slot function_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Instances cannot be made from Python; make_function is the only constructor here.
PyType_Spec function_spec = {
    "quenthor.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// One type per extension module (the core is linked statically). It is created on
// first use and deliberately never released: function objects of this module may
// outlive every other reference until the interpreter's final collection.
PyTypeObject* function_type() {
    // Created lazily under the GIL; a failed creation leaves it null, so the next call tries
    // again.
    static PyTypeObject* type = nullptr;
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!type) throw py::error_already_set();
    }
    return type;
}

FunctionObject* as_function(PyObject* object) {
    return reinterpret_cast<FunctionObject*>(object);
}

}  // namespace

py::object make_function(const FunctionDef& definition, py::dict globals, py::str qualname,
                         py::tuple defaults, py::tuple captured) {
    auto* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->definition = &definition;
    f->nparams = positional_count(definition);
    f->var_keyword = has_var_keyword(definition);
    f->varnames = nullptr;
    // Empty tuples are stored as null, which __defaults__ reports as None; these four releases
    // hand ownership to the object.
    f->defaults = defaults.empty() ? nullptr : defaults.release().ptr();
    f->captured = captured.empty() ? nullptr : captured.release().ptr();
    f->globals = globals.release().ptr();
    f->name = PyUnicode_InternFromString(definition.name);
    f->qualname = qualname.release().ptr();
    f->module = nullptr;
    f->doc = nullptr;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // From here `result` owns the object, so any throw below deallocates it through
    // function_clear, which copes with the fields still null.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(f);

    const size_t nparams = f->nparams;
    f->varnames = PyTuple_New(nparams);
    // A failed intern of the name is detected only here, once the object is owned and can be
    // freed.
    if (!f->varnames || !f->name) throw py::error_already_set();
    for (size_t i = 0; i < nparams; ++i) {
        PyObject* name = PyUnicode_InternFromString(definition.params[i]);
        if (!name) throw py::error_already_set();
        PyTuple_SET_ITEM(f->varnames, i, name);
    }
    // __module__ is the `__name__` of the globals, or None when the globals lack one.
    PyObject* module = PyDict_GetItemString(f->globals, "__name__");
    f->module = Py_NewRef(module ? module : Py_None);
    f->doc = definition.doc ? PyUnicode_FromString(definition.doc) : Py_NewRef(Py_None);
    if (!f->doc) throw py::error_already_set();
    return result;
}

const FunctionDef* definition_of(py::handle object) {
    // Null for anything not made by this module's own type, including functions of another
    // extension module.
    if (Py_TYPE(object.ptr()) != function_type()) return nullptr;
    return as_function(object.ptr())->definition;
}

py::handle captured_of(py::handle function, size_t i) {
    // A borrowed reference into the captured tuple.
    return PyTuple_GET_ITEM(as_function(function.ptr())->captured, i);
}

py::handle Call::captured(size_t i) const { return captured_of(function_, i); }

py::dict Call::globals() const {
    return py::reinterpret_borrow<py::dict>(as_function(function_)->globals);
}

py::object Call::global(const char* name) const {
    // Looked up as Python resolves a global name: the function's globals first, then the builtins.
    PyObject* value = PyDict_GetItemString(as_function(function_)->globals, name);
    if (!value) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) {
        // As the interpreter raises it, with the missing name on the exception.
        py::object error = py::reinterpret_borrow<py::object>(PyExc_NameError)(
            py::str("name '{}' is not defined").format(name), "name"_a = name);
        PyErr_SetObject(PyExc_NameError, error.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object Call::closure(const FunctionDef& definition, py::tuple captured, py::tuple defaults) const {
    // The nested function's qualified name extends this one's, e.g. "make.<locals>.inner"; it
    // shares this function's globals.
    py::str qualname = py::str("{}.<locals>.{}").format(
        py::reinterpret_borrow<py::object>(as_function(function_)->qualname), definition.name);
    return make_function(definition, globals(), qualname, std::move(defaults), std::move(captured));
}

}  // namespace quenthor
