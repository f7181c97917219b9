// Ctrl-C while a call waits on its Ray workers. Ray notices a pending interrupt inside its
// waits and turns it into a status of its own; on a loaded machine one was seen lost on
// the way back, and the call ran on to its end. So while the call is on a cluster, a
// handler of its own notes each interrupt before raising it as Python's default handler
// does, and the wait raises a noted interrupt that Ray did not.
#include "cluster.h"

namespace quenthor::engine {

namespace {

py::object note_interrupt(Call& c) {
    c.captured(0).attr("interrupted") = true;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace

void watch_interrupts(Call& c, py::handle cluster) {
    cluster.attr("interrupted") = false;
    cluster.attr("default_interrupt") = py::none();
    // Only where Python's default handler is in place: a handler of the caller's own (a
    // notebook's) decides for itself, and only the main thread may set one.
    py::object threading = py::module_::import("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    py::object signal = py::module_::import("signal");
    py::object handler = signal.attr("getsignal")(signal.attr("SIGINT"));
    if (!handler.is(signal.attr("default_int_handler"))) return;
    static const FunctionDef noting{"note_interrupt", {"signum", "frame"}, note_interrupt};
    signal.attr("signal")(signal.attr("SIGINT"), c.closure(noting, py::make_tuple(cluster)));
    cluster.attr("default_interrupt") = handler;
}

void raise_noted_interrupt(py::handle cluster) {
    if (!truthy(cluster.attr("interrupted"))) return;
    cluster.attr("interrupted") = false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

void stop_watching_interrupts(py::handle cluster) {
    py::object handler = cluster.attr("default_interrupt");
    if (handler.is_none()) return;
    cluster.attr("default_interrupt") = py::none();
    py::object signal = py::module_::import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), handler);
}

}  // namespace quenthor::engine
