// The interpreter's exit as the package's work meets it. Work that runs on a thread the
// exit does not wait for (a daemon thread, or one whose wait a Ctrl-C cut short) is cut
// off by the exit. Were the interpreter to finalise while that thread is inside a
// library's C++ code (PyTorch, TensorFlow, Ray), CPython would end the thread there by a
// forced unwind, which those libraries' frames do not survive: the process aborts. So the
// exit marks such work as cut off and waits for it to reach a safe point, between two
// library calls of its loop, where the thread stops for good without the GIL; the
// process then ends around it, and nothing is unwound.
#include "quenthor.h"

#include <unistd.h>

namespace quenthor {
namespace {

// Seconds that the exit waits for work it cut off to reach a safe point: the rest of one
// step of a large model on a CPU. Work held elsewhere (in a model that never returns, say)
// costs the exit that long.
constexpr double kSafePointWait = 10.0;

py::object threading() { return py::module_::import("threading"); }

double monotonic() { return py::module_::import("time").attr("monotonic")().cast<double>(); }

// What every module of the package shares about the exit (each module has its own copy of
// this code), kept on the package: the threads doing work (ident: how many works deep),
// those stopped at a safe point, whether the exit has cut work off, and whether its hook
// is registered. A forked child holds none of its parent's threads, so it starts afresh.
py::object exit_state() {
    py::dict package = py::module_::import(QUENTHOR_PACKAGE).attr("__dict__");
    py::object pid = py::module_::import("os").attr("getpid")();
    py::str name("_exit_state");
    auto current = [&] {
        py::object state = package.attr("get")(name);
        return !state.is_none() && eq(state.attr("pid"), pid);
    };
    if (current()) return package[name];
    py::object state = py::module_::import("types").attr("SimpleNamespace")();
    state.attr("pid") = pid;
    state.attr("changed") = threading().attr("Condition")();
    state.attr("working") = py::dict();
    state.attr("stopped") = py::set();
    state.attr("cut_off") = false;
    state.attr("hooked") = false;
    // Making the Condition may have let another thread make a state first.
    if (!current()) package[name] = state;
    return package[name];
}

py::object current_ident() { return threading().attr("get_ident")(); }

bool on_main_thread() {
    py::object threads = threading();
    return threads.attr("current_thread")().is(threads.attr("main_thread")());
}

// Whether a thread other than this one is doing work and has not stopped at a safe point.
bool work_running(py::handle state) {
    py::object me = current_ident();
    py::set alive;
    for (py::handle thread : threading().attr("enumerate")()) alive.add(thread.attr("ident"));
    for (py::handle ident : state.attr("working")) {
        if (ident.equal(me) || !alive.contains(ident)) continue;
        if (!in(ident, state.attr("stopped"))) return true;
    }
    return false;
}

// The exit handler: cuts off the work still running on other threads and waits, up to
// kSafePointWait, for each thread to stop at a safe point or end its work. A Ctrl-C does
// not end this wait: the interpreter would then finalise around a thread inside a library.
py::object cut_off_work(Call&) {
    py::object state = exit_state();
    py::object changed = state.attr("changed");
    With lock(changed);
    state.attr("cut_off") = true;
    const double until = monotonic() + kSafePointWait;
    while (work_running(state)) {
        const double left = until - monotonic();
        if (left <= 0) break;
        try {
            changed.attr("wait")(left);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        }
    }
    lock.close();
    return py::none();
}

// Stops this thread for good: it tells the exit, lets go of the GIL and never returns.
// The process ends around it; nothing of its stack is unwound.
[[noreturn]] void stop_here(py::handle state) {
    {
        py::object changed = state.attr("changed");
        With lock(changed);
        state.attr("stopped").attr("add")(current_ident());
        changed.attr("notify_all")();
        lock.close();
    }
    PyEval_SaveThread();
    for (;;) pause();
}

}  // namespace

bool exit_waits_for_threads() {
    py::object threads = threading();
    py::object main = threads.attr("main_thread")();
    for (py::handle thread : threads.attr("enumerate")())
        if (!thread.is(main) && !truthy(thread.attr("daemon")) && truthy(thread.attr("is_alive")()))
            return true;
    return false;
}

bool interpreter_exiting() {
    if (truthy(threading().attr("main_thread")().attr("is_alive")())) return false;
    // The exit's own code runs on the main thread.
    return on_main_thread() || !exit_waits_for_threads();
}

void begin_work(Call& c) {
    static const FunctionDef hook{"_cut_off_work", {}, cut_off_work};
    py::object state = exit_state();
    py::object changed = state.attr("changed");
    With lock(changed);
    if (!truthy(state.attr("hooked"))) {
        py::module_::import("atexit").attr("register")(
            make_function(hook, c.globals(), py::str(hook.name)));
        state.attr("hooked") = true;
    }
    py::dict working = state.attr("working");
    py::object me = current_ident();
    working[me] = add(working.attr("get")(me, 0), py::int_(1));
    lock.close();
}

void end_work() {
    py::object state = exit_state();
    py::object changed = state.attr("changed");
    With lock(changed);
    py::dict working = state.attr("working");
    py::object me = current_ident();
    py::object depth = working.attr("get")(me, 0);
    if (gt(depth, py::int_(1)))
        working[me] = depth - py::int_(1);
    else if (working.contains(me))
        del_item(working, me);
    changed.attr("notify_all")();
    lock.close();
}

void safe_point() {
    if (truthy(threading().attr("main_thread")().attr("is_alive")()) || on_main_thread()) return;
    py::object state = exit_state();
    if (truthy(state.attr("cut_off")) || interpreter_exiting()) stop_here(state);
}

}  // namespace quenthor
