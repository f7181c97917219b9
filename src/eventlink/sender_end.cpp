// How a job's sending ends: draining the queue within the shared wait, the stop that cuts
// the requests in flight short, and waiting for the sender threads to end.
#include "eventlink.h"

#include <algorithm>

namespace quenthor::eventlink {

// Waits until the queue is sent, for as long as the service keeps answering (see
// silence_left: the wait began at `begun`), keeping the end's share of the wait; or until
// a request ran out of its deadline meanwhile, which gave the queue up. Once the sender
// has stopped, it waits so for the calls still being sent: cut short, or ending the job
// after a refusal. Returns whether it gave up, leaving calls unsent; the caller then
// stops the sender.
py::object sender_drain(Call& c) {
    py::handle self = c.arg(0), client = c.arg(1);
    const double begun = c.arg(2).cast<double>();
    const double reserve = end_reserve(c);
    py::object changed = self.attr("changed");
    auto pending = [&] { return py::len(self.attr("calls")) > 0; };
    auto busy = [&] { return gt(self.attr("busy"), py::int_(0)); };

    With lock(self.attr("lock"));
    self.attr("waiting") = true;
    changed.attr("notify_all")();  // an idle thread need not wait out its idle time
    bool gave_up = false;
    try {
        // No thread starts during exit: calls that no sender thread is left to take are
        // sent from here. (A thread alive now looks at the queue again before it ends.)
        if (interpreter_exiting() && pending() && !gt(self.attr("threads"), py::int_(0))) {
            change_count(self, "threads", 1);
            changed.attr("release")();
            try {
                self.attr("run")(client);
            } catch (ThreadExit&) {
                throw;
            } catch (...) {
                changed.attr("acquire")();
                throw;
            }
            changed.attr("acquire")();
        }
        while (pending() || busy()) {
            if (gt(self.attr("given_up"), py::int_(0)) && !pending() &&
                !truthy(self.attr("stopped"))) {
                gave_up = true;
                break;
            }
            const double left = silence_left(c, begun) - reserve;
            if (left <= 0) {
                gave_up = true;
                break;
            }
            changed.attr("wait")(std::min(left, 1.0));
        }
    } catch (py::error_already_set&) {
        self.attr("waiting") = false;
        throw;
    }
    self.attr("waiting") = false;
    return py::bool_(gave_up);
}

// Ends a request at once: its thread's read returns, and the library raises.
static void cut_short(Call& c, py::handle socket) {
    try {
        socket.attr("shutdown")(c.global("socket").attr("SHUT_RDWR"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // closed already
    }
}

// Stops the job's sending (see `stopped`): gives up the queue, refuses later log calls,
// and cuts short the log requests in flight (a call cut short counts as not delivered).
// `refused`: a refused log call stops it. Returns whether this call stopped it.
py::object sender_stop(Call& c) {
    py::handle self = c.arg(0);
    With lock(self.attr("lock"));
    if (truthy(self.attr("stopped"))) return py::bool_(false);
    self.attr("stopped") = true;
    self.attr("refused") = truthy(c.arg(1));
    give_up_queue(self);
    for (py::handle sockets : self.attr("in_flight").attr("values")())
        for (py::handle socket : sockets) cut_short(c, socket);
    return py::bool_(true);
}

// Keeps the socket of a log request that this thread has in flight, for the stop; one
// that connects after the stop is cut short at once.
py::object sender_track(Call& c) {
    py::handle self = c.arg(0), socket = c.arg(1);
    With lock(self.attr("lock"));
    if (truthy(self.attr("stopped"))) {
        cut_short(c, socket);
        return py::none();
    }
    py::object thread = c.global("threading").attr("get_ident")();
    self.attr("in_flight").attr("setdefault")(thread, py::list()).attr("append")(socket);
    return py::none();
}

// Forgets the sockets of this thread's log request, which has ended.
py::object sender_forget(Call& c) {
    py::handle self = c.arg(0);
    With lock(self.attr("lock"));
    self.attr("in_flight").attr("pop")(c.global("threading").attr("get_ident")(), py::none());
    return py::none();
}

// Waits up to `seconds` for the sender threads to end, which they do at once when the
// queue is empty, and within moments of a stop. The threads are joined, not counted: a
// thread leaves the count before it leaves this module's functions, and one still inside
// them when the interpreter finalises is ended there.
py::object sender_settle(Call& c) {
    py::handle self = c.arg(0);
    const double until = now(c) + c.arg(1).cast<double>();
    py::object current = c.global("threading").attr("current_thread")();
    for (py::handle worker : list_copy(self.attr("workers"))) {
        if (worker.is(current)) continue;
        const double left = until - now(c);
        if (left <= 0) break;
        worker.attr("join")(left);
    }
    return py::none();
}

}  // namespace quenthor::eventlink
