// Thread pools of a process, background threads, and handing a Python exception object
// back as an error.
#include "quenthor.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quenthor {

// How much nicer than the thread that made it a background thread runs. Enough that a
// model's thread keeps its core while both want it, not so much that the background
// starves while the model computes.
constexpr int kBackgroundNiceness = 10;

void run_in_background() {
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int niceness = getpriority(PRIO_PROCESS, thread);
    if (niceness == -1 && errno != 0) return;
    // A raise of the niceness needs no privilege; a thread that cannot have it runs as is.
    setpriority(PRIO_PROCESS, thread, std::min(niceness + kBackgroundNiceness, 19));
}

static py::object background_thread_start(Call&) {
    run_in_background();
    return py::none();
}

static const FunctionDef kBackgroundThreadStart{"_background_thread_start", {},
                                                background_thread_start};

py::object process_pool(Call& c, const char* name, const char* thread_prefix, long workers) {
    py::object os = c.global("os");
    py::object kept = c.global(name);
    if (!kept.is_none() && eq(item(kept, 0), os.attr("getpid")())) return item(kept, 1);
    py::object start = make_function(kBackgroundThreadStart, c.globals(),
                                     py::str("_background_thread_start"));
    py::object executor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(
        "max_workers"_a = workers, "thread_name_prefix"_a = thread_prefix,
        "initializer"_a = start);
    c.globals()[name] = py::make_tuple(os.attr("getpid")(), executor);
    return executor;
}

py::object submit_or_run(py::handle pool, py::handle function, const py::tuple& args,
                         const py::dict& kwargs) {
    try {
        return pool.attr("submit")(function, *args, **kwargs);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
    }
    py::object done = py::module_::import("concurrent.futures").attr("Future")();
    done.attr("set_result")(function(*args, **kwargs));
    return done;
}

void raise_error(py::handle exception) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

}  // namespace quenthor
