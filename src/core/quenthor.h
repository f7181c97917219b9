// The layer every quenthor module is written against: Python-compatible function
// objects whose bodies are C++, plain Python classes, the module-body helpers
// (imports, star imports, call-time global lookup, print, context managers), and the
// safe points where the interpreter's exit stops work on other threads.
#pragma once

#include <functional>

#ifdef PYBIND11_VERSION_MAJOR
#error "quenthor.h must come before every pybind11 header (see Py_XDECREF below)"
#endif

// Python.h as pybind11 includes it.
#include <pybind11/conduit/wrap_include_python_h.h>

namespace quenthor {

// Whether this thread holds the GIL now, and so may touch Python objects. After
// finalisation no thread has a thread state any more, and so none holds it.
inline bool holds_gil() noexcept {
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

namespace detail {
// A reference that a C++ object (py::object and pybind11's argument holders) drops. A
// thread that CPython 3.11 ends while it finalises (see ThreadExit) unwinds without the
// GIL: the references of its unwound frames are left in place, as CPython leaves those
// of its own C frames; dropping them could free objects on an interpreter that another
// thread is tearing down. Any other drop without the GIL is a bug and goes ahead, as
// it would in any extension. The debug build keeps pybind11's GIL assertion, which runs
// before this and ends the process on every drop without the GIL, that of finalisation
// included (a path the sanitizer pass cannot run: ASan cannot follow that unwind).
inline void release_reference(PyObject* object) noexcept {
    if (object == nullptr) return;
    if (_Py_IsFinalizing() && !holds_gil()) return;
    Py_DECREF(object);
}
}  // namespace detail

}  // namespace quenthor

#undef Py_XDECREF
#define Py_XDECREF(op) ::quenthor::detail::release_reference(_PyObject_CAST(op))

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quenthor {

namespace py = pybind11;
using namespace pybind11::literals;

class Call;
using Body = py::object (*)(Call&);

// Parameter names in Python order, written {"a", "b", "**kwargs"}. A fixed array of
// literals: a definition in static storage is then constant data, initialised at
// compile time and never destroyed, so a thread that still runs a function while the
// process exits never reads a freed definition.
class Params {
public:
    static constexpr size_t kCapacity = 32;  // no function of the package has half

    constexpr Params() = default;
    constexpr Params(std::initializer_list<const char*> names) {
        if (names.size() > kCapacity) throw std::length_error("too many parameters");
        for (const char* name : names) names_[size_++] = name;
    }

    constexpr size_t size() const { return size_; }
    constexpr bool empty() const { return size_ == 0; }
    constexpr const char* operator[](size_t i) const { return names_[i]; }
    constexpr const char* back() const { return names_[size_ - 1]; }

private:
    const char* names_[kCapacity] = {};
    size_t size_ = 0;
};

// The static description of one function: its name, its parameters ("**name" declares
// a catch-all keyword dictionary) and its body. Definitions are plain constant data,
// so they may live in static storage; defaults and closure cells are Python objects
// and live on each function object instead.
struct FunctionDef {
    const char* name;
    Params params;
    Body body;
    const char* doc = nullptr;
};

// The unwind by which the C library ends a thread (pthread_exit). CPython 3.11 ends a
// daemon thread so when it wakes up while the interpreter finalises, possibly deep
// inside a quenthor function. It must pass every catch block (one that swallows it
// aborts the process), and nothing may call into Python while it passes: the thread
// does not hold the GIL.
using ThreadExit = abi::__forced_unwind;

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

// The definition of `object` when it is a function object that this module made, else
// nullptr: every module has a function type of its own, so the functions of other
// modules count as foreign objects here.
const FunctionDef* definition_of(py::handle object);
// Captured value i of a closure that definition_of recognises.
py::handle captured_of(py::handle function, size_t i);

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
// not ones that decide on the error (transactions). A thread that ends while the
// interpreter finalises (see ThreadExit) leaves the manager open.
//
// A scope that a backend may or may not need is a With too: With() is no scope at all,
// and a With moves out of the function that opened it. Holding one in std::unique_ptr
// or std::optional instead would make its destructor noexcept, and a thread's exit
// passing through __exit__ would then end the process.
class With {
public:
    explicit With(py::object manager);
    With() = default;
    With(With&& other) noexcept;
    ~With() noexcept(false);
    With(const With&) = delete;
    With& operator=(const With&) = delete;
    With& operator=(With&&) = delete;
    py::object value = py::none();  // what __enter__ returned
    void close();

private:
    py::object exit_;
    bool open_ = false;
};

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
// `a % b` and `a // b`
py::object mod(py::handle a, py::handle b);
py::object floor_div(py::handle a, py::handle b);
// operator.index(value): the int that an integral value stands for (int, bool, NumPy
// integers, 0-d integer arrays), else TypeError in the interpreter's words.
py::int_ index(py::handle value);
// Whether operator.index accepts `value`: what the package takes for an integer.
bool is_index(py::handle value);
// `a + b`
py::object add(py::handle a, py::handle b);
// `a += b`: in place where the type allows (a NumPy row of a larger array), else a new
// object, as the interpreter rebinds `a` to whatever the operator returns.
py::object add_in_place(py::handle a, py::handle b);
// `list(items)`: always a new list, also when `items` is one already.
py::list list_copy(py::handle items);
// len(sized), signed as Python's indices are.
inline Py_ssize_t length(py::handle sized) { return static_cast<Py_ssize_t>(py::len(sized)); }
// `:`, the whole axis, and `start:stop` with an open end as nullopt.
inline py::slice every() { return py::slice(); }
inline py::slice span(std::optional<Py_ssize_t> start, std::optional<Py_ssize_t> stop) {
    return py::slice(start, stop, std::nullopt);
}
// `start:`
inline py::slice from(Py_ssize_t start) { return span(start, std::nullopt); }
// `:stop`; the stop may also be a Python object, which goes into the slice as it is.
inline py::slice up_to(Py_ssize_t stop) { return span(std::nullopt, stop); }
py::slice up_to(py::handle stop);
// The text of `value` fit to stand inside a file name: path separators and control
// characters (C0, DEL, C1) become "_"; anything else is kept.
py::str file_safe(py::handle value);
// `text` without the terminal escape codes (bold, colours) that some libraries put into
// their messages.
py::str without_escape_codes(py::str text);
// An exception in one line: "<type name>: <message>", or the type name alone for an
// exception without a message or whose message cannot be made; line breaks in the
// message become blanks, and terminal escape codes (bold, colours) go.
py::str describe(py::handle exception);
// Raises the Python exception object `exception` as it is (its type, cause and notes).
[[noreturn]] void raise_error(py::handle exception);

// Writes the file `path` through `write`, which fills a temporary file (hidden, beside
// it) that then takes its name, so that no reader sees it half written and a failed
// write leaves nothing behind; makes its folder. An OSError that names no file, or the
// temporary one, is raised anew naming `path`.
void write_in_place(Call& c, py::handle path, const std::function<void(py::handle file)>& write);

// Lowers the calling thread's priority below that of the thread that made it. The
// background work of a call (writing its files, sending its logs) runs so: PyTorch's and
// TensorFlow's threads compute in lockstep, and one that loses its core to that work
// holds up the others, so the background takes what cores they leave instead.
void run_in_background();
// A thread pool of this process, kept in the module global `name` (set to None when the
// module is made) as (pid, executor): a process forked from this one has none of the
// pool's threads, and makes its own. Its threads run in the background.
py::object process_pool(Call& c, const char* name, const char* thread_prefix, long workers);
// `pool.submit(function, *args, **kwargs)`. Once the interpreter's exit has begun (a call
// on a thread that the exit waits for) a pool takes no more work: `function` then runs
// here, and its result comes in a future already done.
py::object submit_or_run(py::handle pool, py::handle function, const py::tuple& args,
                         const py::dict& kwargs = py::dict());

// Inside a catch block: the exception being handled as the Python error it becomes when
// it leaves a function (a C++ error translated as pybind11 translates it, else
// RuntimeError), so that it can be inspected and rethrown.
py::error_already_set caught_error();

// Runs `work` and returns what it returns. When it throws anything but a thread's exit
// (see ThreadExit), the error is first taken as the Python error it becomes (see
// caught_error), so that `clean_up` may call into Python; `clean_up` then runs, given
// that error when it takes one, and the error is thrown on.
template <class Work, class CleanUp>
decltype(auto) cleaning_up_on_error(Work&& work, CleanUp&& clean_up) {
    try {
        return work();
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        py::error_already_set error = caught_error();
        if constexpr (std::is_invocable_v<CleanUp&, py::error_already_set&>)
            clean_up(error);
        else
            clean_up();
        throw error;
    }
}

// The interpreter's exit (exit.cpp). Whether a thread that the exit waits for (one not a
// daemon, but the main thread) is alive.
bool exit_waits_for_threads();
// Whether the interpreter runs its exit handlers: its main thread has ended, and this is
// the main thread or no thread is left that the exit waits for.
bool interpreter_exiting();
// A loop's run, or a call's runs, on this thread: work that the exit cuts off at a safe
// point rather than let the interpreter finalise inside it (see exit.cpp). Works nest.
void begin_work(Call& c);
void end_work();
// A point between a loop's library calls: a thread whose work the exit has cut off stops
// here for good.
void safe_point();

// Runs `body` as a work (see begin_work) and returns what it returns.
template <class Body>
decltype(auto) as_work(Call& c, Body&& body) {
    begin_work(c);
    decltype(auto) result = cleaning_up_on_error(body, [] { end_work(); });
    end_work();
    return result;
}

namespace detail {
// Inside a catch block of a C entry point: sets the Python error for the exception being
// handled (a restored Python error unchanged; other C++ errors as `fallback`).
void set_python_error(PyObject* fallback) noexcept;

// The body of a C entry point (a function call, a getter, a module's initialisation):
// returns what `body` returns or, when it throws, sets the Python error (as
// set_python_error does) and returns `failed`. A thread's exit passes through.
template <class Result, class Work>
Result entry_point(PyObject* fallback, Result failed, Work&& body) {
    try {
        return body();
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        set_python_error(fallback);
    }
    return failed;
}

PyObject* create_module(const char* qualified_name, const char* doc,
                        void (*body)(Module&));
}

}  // namespace quenthor

// The package a module belongs to; the build sets it for the modules of the older
// package name "quenthur".
#ifndef QUENTHOR_PACKAGE
#define QUENTHOR_PACKAGE "quenthor"
#endif

// Defines PyInit_NAME for the module QUENTHOR_PACKAGE.NAME and opens its body.
#define QUENTHOR_MODULE(NAME, DOC)                                                    \
    static void quenthor_module_body(::quenthor::Module&);                            \
    extern "C" __attribute__((visibility("default"))) PyObject* PyInit_##NAME() {     \
        return ::quenthor::detail::create_module(QUENTHOR_PACKAGE "." #NAME, DOC,     \
                                                  quenthor_module_body);              \
    }                                                                                 \
    static void quenthor_module_body(::quenthor::Module& m)
