// The layer every quenthor module is written against: Python-compatible function
// objects whose bodies are C++, plain Python classes, and the module-body helpers
// (imports, star imports, call-time global lookup, print, context managers).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace quenthor {

namespace py = pybind11;
using namespace pybind11::literals;

class Call;
using Body = py::object (*)(Call&);

// The static description of one function: its name, its parameters in Python
// order ("**name" declares a catch-all keyword dictionary) and its body. Definitions are
// plain C++ data, so they may live in static storage; defaults and closure cells are
// Python objects and live on each function object instead.
struct FunctionDef {
    const char* name;
    std::vector<std::string> params;
    Body body;
    const char* doc = nullptr;
};

// What a body sees of its call: bound parameters, closure cells, the module globals.
class Call {
public:
    Call(PyObject* function, PyObject* const* slots, PyObject* kwargs)
        : function_(function), slots_(slots), kwargs_(kwargs) {}

    // Parameter i of the definition, after binding (defaults filled in). Borrowed.
    py::handle arg(size_t i) const { return slots_[i]; }
    // The catch-all keyword dictionary; only for definitions that declare one.
    py::dict kwargs() const { return py::reinterpret_borrow<py::dict>(kwargs_); }
    // Captured value i of a closure made by `closure`.
    py::handle captured(size_t i) const;
    // A module-level name, looked up now in the module dictionary and then in the
    // builtins, as Python code would; NameError when neither has it.
    py::object global(const char* name) const;
    py::dict globals() const;
    py::handle function() const { return function_; }

    // A new function object `inner` whose qualified name is this function's
    // followed by ".<locals>.", capturing the given values.
    py::object closure(const FunctionDef& definition, py::tuple captured,
                       py::tuple defaults = py::tuple()) const;

    // print(...) through the builtin print of the module's namespace.
    template <typename... Args>
    void print(Args&&... args) const {
        global("print")(std::forward<Args>(args)...);
    }

private:
    PyObject* function_;
    PyObject* const* slots_;
    PyObject* kwargs_;
};

// Makes a function object. `globals` is the defining module's dictionary, which
// also supplies __module__.
py::object make_function(const FunctionDef& definition, py::dict globals, py::str qualname,
                         py::tuple defaults = py::tuple(),
                         py::tuple captured = py::tuple());

// Builds a plain class (base object, metaclass type) with methods made of definitions.
class ClassBuilder {
public:
    ClassBuilder(py::dict globals, const char* name, const char* doc = nullptr);
    ClassBuilder& def(const FunctionDef& definition, py::tuple defaults = py::tuple());
    // Creates the class through `type` and returns it.
    py::object build();

private:
    py::dict globals_;
    std::string name_;
    py::dict namespace_;
};

// The module being initialised: the body of QUENTHOR_MODULE receives one.
class Module {
public:
    explicit Module(py::module_ module) : module_(std::move(module)) {}

    py::dict globals() const { return module_.attr("__dict__"); }
    void set(const char* name, py::handle value) { globals()[name] = value; }

    // import NAME as ALIAS (ALIAS defaults to the top-level name).
    py::object import_as(const char* module_name, const char* alias);
    // from MODULE import a, b, ...
    void import_from(const char* module_name, std::initializer_list<const char*> names);
    // from MODULE import *: __all__ when the module defines it, else every public name.
    void import_star(const char* module_name);

    py::object def(const FunctionDef& definition, py::tuple defaults = py::tuple());
    ClassBuilder cls(const char* name, const char* doc = nullptr) {
        return ClassBuilder(globals(), name, doc);
    }
    // Binds `name` to the class built by `builder`.
    py::object add(const char* name, ClassBuilder& builder);

private:
    py::module_ module_;
};

// `with manager as value:` for C++ scopes. close() runs __exit__ on the normal path
// (its errors propagate); the destructor runs it while an error unwinds, without the
// error's details, so it suits managers that only release (files, no_grad, devices),
// not ones that decide on the error (transactions).
class With {
public:
    explicit With(py::object manager);
    ~With();
    With(const With&) = delete;
    With& operator=(const With&) = delete;
    py::object value;
    void close();

private:
    py::object exit_;
    bool open_ = true;
};

// import tensorflow, first loading Triton where it is installed: Triton (shipped with
// CUDA builds of PyTorch, loaded by torchvision) crashes the process when its native
// library loads after TensorFlow's.
py::object import_tensorflow();

// Python constructs with the interpreter's semantics, one helper per construct, named
// after it, for code that must not guess.
//
// `if value:`
bool truthy(py::handle value);
// `value is None`
bool is_none(py::handle value);
// `a == b`, `a != b`, `a < b`, `a <= b`, `a > b`, `a >= b` as an `if` evaluates them:
// the truth value of the operator's result, with no identity shortcut (a NaN is not
// equal to itself; only `in` and container comparisons take that shortcut).
bool eq(py::handle a, py::handle b);
bool ne(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
bool le(py::handle a, py::handle b);
bool gt(py::handle a, py::handle b);
bool ge(py::handle a, py::handle b);
// `isinstance(value, cls)`
bool is_instance(py::handle value, py::handle cls);
// `value in container`: __contains__, else iteration, the members compared as `in`
// compares them (identity first, then ==).
bool in(py::handle value, py::handle container);
// `container[key]` read, as an object (not pybind11's lazy accessor, which borrows its
// container), so that arithmetic applies to it. Stores are pybind11's
// `container[key] = value`.
py::object item(py::handle container, py::handle key);
py::object item(py::handle container, Py_ssize_t index);
// `del container[key]`
void del_item(py::handle container, py::handle key);
// `:`, the whole axis, and `start:stop` with an open end as nullopt.
inline py::slice every() { return py::slice(); }
inline py::slice span(std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop) {
    return py::slice(start, stop, std::nullopt);
}
// The text of `value` fit to stand inside a file name: path separators and control
// characters (C0, DEL, C1) become "_"; anything else is kept.
py::str file_safe(py::handle value);

namespace detail {
// Inside a catch block of a C entry point: sets the Python error for the exception being
// handled (a restored Python error unchanged; other C++ errors as `fallback`).
void set_python_error(PyObject* fallback) noexcept;
PyObject* create_module(const char* qualified_name, const char* doc,
                        void (*body)(Module&));
}

}  // namespace quenthor

// Defines PyInit_NAME for the module quenthor.NAME and opens its body.
#define QUENTHOR_MODULE(NAME, DOC)                                                    \
    static void quenthor_module_body(::quenthor::Module&);                            \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME() {     \
        return ::quenthor::detail::create_module("quenthor." #NAME, DOC,              \
                                                  quenthor_module_body);              \
    }                                                                                 \
    static void quenthor_module_body(::quenthor::Module& m)
