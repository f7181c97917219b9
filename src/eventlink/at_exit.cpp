// The end of jobs at interpreter exit: the queue and the end of every job within one
// shared wait, and a Ctrl-C there, which ends them all.
#include "eventlink.h"

#include <algorithm>

namespace quenthor::eventlink {

// A Ctrl-C that nothing caught came after the queued log calls: it ended the program,
// or a command of an interactive session after they were queued. One reported before
// them (a session keeps the last one for good) says nothing of the calls.
static bool interrupted_after_calls(Call& c, py::handle sender) {
    py::object mark = interrupt_mark(c);
    return !mark.is_none() && !eq(mark, sender.attr("interrupt_seen"));
}

// Less than this is no time to send a job end in.
constexpr double kLeastWait = 0.05;

// When the exit began to end jobs: the exit's waits for the service, those of every
// client, share one silence_limit from then on (see silence_left).
static double exit_begun(Call& c) {
    py::dict globals = c.globals();
    py::str name("_exit_begun");
    if (globals[name].is_none()) globals[name] = c.global("time").attr("monotonic")();
    return globals[name].cast<double>();
}

// The job end at exit, within what is left of the exit's wait; returns why the job could
// not be ended, or None.
static py::object end_at_exit(Call& c, py::handle self, py::handle error,
                              py::handle error_message, double begun) {
    if (truthy(self.attr("_end_unanswered"))) return py::none();
    const double left = silence_left(c, begun);
    if (left < kLeastWait)
        return py::str("the exit's {} s for ending jobs had run out").format(silence_limit(c));
    const double request = c.global("REQUEST_TIMEOUT").cast<double>();
    try {
        end_job(c, self, error, error_message, py::float_(std::min(request, left)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return describe(e.value());
    }
    return py::none();
}

// Stops the sender at an interrupted exit, dropping its queue. Its threads are still
// waited for, which a stop has end within moments: one still inside this module's
// functions when the interpreter finalises is ended there, and may not pass through
// destructors that then call into the interpreter. A further Ctrl-C ends that wait.
static void stop_at_exit(Call& c, py::handle sender) {
    sender.attr("stop")();
    try {
        sender.attr("settle")(end_reserve(c));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    sender.attr("report")(true);
}

// The exit-time finish. The queue is sent for as long as the service answers, and the job
// ended, all within the exit's one wait for a silent service (see exit_begun). After a
// Ctrl-C that ended the program (or came after the queued calls), the queue is dropped and
// counted, and the job end goes out at once. A job whose generate call the exit cut off
// (it ran on a daemon thread) ends as failed. An end that fails is told in one line. A
// Ctrl-C during the exit ends it: this job and every job not ended yet are left so, their
// queues dropped, in one line and without a traceback.
void finish_at_exit(Call& c, py::handle self, py::object error, py::object error_message) {
    py::object sender = sender_of(self);
    if (!truthy(c.global("_exit_interrupted")) && exit_wait_cut_short(c)) {
        // The program's threads were not waited for: neither are its jobs. A thread that
        // still ends its own job does so without a long wait (see end_job).
        c.globals()["_exit_interrupted"] = true;
        tell(c, py::str("interrupted: the exit ends no more dashboard jobs and sends no more "
                        "log calls"));
    }
    if (truthy(c.global("_exit_interrupted"))) {
        stop_at_exit(c, sender);
        return;
    }
    const double begun = exit_begun(c);
    if (!truthy(error) && truthy(self.attr("_call_running"))) {
        keep_failure(self, py::bool_(true),
                     py::str("the process exited while the generate call was running"));
        py::object failure = self.attr("_failure");
        error = item(failure, 0);
        error_message = item(failure, 1);
    }
    try {
        announce(c, error, error_message);
        if (truthy(error) || interrupted_after_calls(c, sender)) sender.attr("stop")();
        sender.attr("drain")(self, begun);
        sender.attr("stop")();
        sender.attr("settle")(end_reserve(c));
        py::object unended = end_at_exit(c, self, error, error_message, begun);
        sender.attr("report")(true);
        if (!unended.is_none()) tell(c, py::str("the job could not be ended at exit: ") + unended);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            sender.attr("report")(true);
            throw;
        }
        c.globals()["_exit_interrupted"] = true;
        self.attr("_end_unanswered") = true;
        stop_at_exit(c, sender);
        tell(c, py::str("interrupted: the exit ends no more dashboard jobs and sends no more "
                        "log calls"));
    }
}

}  // namespace quenthor::eventlink
