// Thread pools of a process, and handing a Python exception object back as an error.
#include "quenthor.h"

namespace quenthor {

py::object process_pool(Call& c, const char* name, const char* thread_prefix, long workers) {
    py::object os = c.global("os");
    py::object kept = c.global(name);
    if (!kept.is_none() && eq(item(kept, 0), os.attr("getpid")())) return item(kept, 1);
    py::object executor = py::module_::import("concurrent.futures").attr("ThreadPoolExecutor")(
        "max_workers"_a = workers, "thread_name_prefix"_a = thread_prefix);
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
