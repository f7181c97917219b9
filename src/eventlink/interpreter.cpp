// What the interpreter tells the client: the Ctrl-C it last reported as uncaught, and
// whether a Ctrl-C cut its wait for the program's threads short.
#include "eventlink.h"

namespace quenthor::eventlink {

// `isinstance(value, cls)` for a value that the client did not make (an error raised in
// a log call, the interpreter's last uncaught exception): one whose class cannot even be
// read is no instance of the client's classes.
bool judged_instance(py::handle value, py::handle cls) {
    try {
        return is_instance(value, cls);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The KeyboardInterrupt that the interpreter last reported as uncaught (an interactive
// session keeps it after the command it ended; an exit keeps the one that ends the
// program), or None.
static py::object last_interrupt(Call& c) {
    py::object last = c.global("getattr")(c.global("sys"), "last_value", py::none());
    if (judged_instance(last, PyExc_KeyboardInterrupt)) return last;
    return py::none();
}

// A serial number that tells apart the KeyboardInterrupts that the interpreter reports
// as uncaught, given to the last one when first asked for (None when there is none). It
// identifies the exception without keeping it alive: the exception holds its traceback,
// and with it every local of the code it interrupted (a model, tensors); it takes no
// weak reference, and its id may be another's once it is freed.
py::object interrupt_mark(Call& c) {
    static const char* const kMark = "_quenthor_interrupt_mark";
    py::object last = last_interrupt(c);
    if (last.is_none()) return last;
    py::object mark = c.global("getattr")(last, kMark, py::none());
    if (mark.is_none()) {
        mark = c.global("next")(c.global("_interrupt_marks"));
        py::setattr(last, kMark, mark);
    }
    return mark;
}

// The exit handlers run, on the main thread, while a thread that the exit waits for is
// still alive: a Ctrl-C cut the interpreter's wait for the program's threads short.
bool exit_wait_cut_short(Call& c) {
    py::object threading = c.global("threading");
    py::object main = threading.attr("main_thread")();
    return !truthy(main.attr("is_alive")()) && threading.attr("current_thread")().is(main) &&
           exit_waits_for_threads();
}

}  // namespace quenthor::eventlink
