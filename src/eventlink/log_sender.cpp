// The sender (_LogSender): the queue of a client's log calls and the few threads that
// send them, with the client's own lines on standard error.
#include "eventlink.h"

#include <chrono>

namespace quenthor::eventlink {

// Log calls wait in one queue and a few threads send them. The threads take
// the calls in call order, but each sends its own, so record events of different calls
// may reach the service in any order. The threads are daemons, so that the exit-time
// finish decides what the exit waits for: the interpreter joins non-daemon threads
// before it, and a Ctrl-C could only interrupt that join. A thread ends when the queue
// has stayed empty for kSenderIdleSeconds, or at once while finish (or the exit) waits,
// and every finish waits for them to end. The short wait keeps a loop that logs every
// step from starting a thread per step; a single waiting thread takes the calls, in
// order. Its fields, guarded by `lock` (of the condition `changed`):
//   calls        log calls not yet taken, oldest first, each as `sendable` made it
//   threads      sender threads alive
//   workers      the Thread objects of the sender threads, pruned as new ones start
//   idle         sender threads waiting for a call
//   busy         log calls being sent
//   waiting      finish (or the exit) waits for the queue: a request that runs out of
//                its deadline then ends the wait, and the queue is given up
//   given_up     log calls given up since the last report
//   failed       log calls that failed since the last report; only the first failure
//                of the job is told in a line of its own (see send_queued)
//   failure_told the first failure has been told
//   stopped      the job's sending is over (it ended as failed, a refused log call
//                ended it, finish gave up on a silent service, or the exit ends it): no
//                log call is taken any more, and no log request is made
//   refused      a refused log call stopped it: the job's owner has still to end it, so
//                later log calls are counted, and told with the count
//   told         a log call after the stop has been told so
//   in_flight    the sockets of the log requests in flight, per thread (see track)
//   interrupt_seen  the mark of the uncaught KeyboardInterrupt that the interpreter held
//                when the last call was queued (see interrupt_mark)

constexpr double kSenderIdleSeconds = 0.05;

py::object sender_of(py::handle client) { return client.attr("_sender"); }

// `_sending` is per thread: `sender`, the sender whose thread this is (also the main
// thread while the exit sends a queue itself), and `tracker`, that sender while the
// thread makes a log request, so that the request's socket is handed to it.
bool on_sender_thread(Call& c, py::handle sender) {
    return c.global("getattr")(c.global("_sending"), "sender", py::none()).is(sender);
}

// A line of the client's own on standard error, apart from the run's output.
void tell(Call& c, py::handle line) {
    c.print(py::str("QuenthLogger: ") + py::str(line), "file"_a = c.global("sys").attr("stderr"));
}

py::object sender_init(Call& c) {
    py::handle self = c.arg(0);
    self.attr("calls") = c.global("deque")();
    // Scopes take the C lock itself: a Ctrl-C can land inside Condition.__exit__ (Python
    // code) before it releases the lock, which would stay held for good.
    self.attr("lock") = c.global("threading").attr("RLock")();
    self.attr("changed") = c.global("threading").attr("Condition")(self.attr("lock"));
    self.attr("threads") = 0;
    self.attr("workers") = py::list();
    self.attr("idle") = 0;
    self.attr("busy") = 0;
    self.attr("waiting") = false;
    self.attr("given_up") = 0;
    self.attr("failed") = 0;
    self.attr("failure_told") = false;
    self.attr("stopped") = false;
    self.attr("refused") = false;
    self.attr("told") = false;
    self.attr("in_flight") = py::dict();
    self.attr("interrupt_seen") = interrupt_mark(c);
    return py::none();
}

// `object.field += amount`, for the sender's counts.
void change_count(py::handle object, const char* field, int amount) {
    object.attr(field) = py::object(object.attr(field)) + py::int_(amount);
}

// Drops the queued calls; the caller holds `changed`.
void give_up_queue(py::handle self) {
    change_count(self, "given_up", static_cast<int>(py::len(self.attr("calls"))));
    self.attr("calls").attr("clear")();
    self.attr("changed").attr("notify_all")();
}

// Remembers a sender thread for settle, forgetting those that have ended.
static void keep_worker(py::handle self, py::handle thread) {
    py::list alive;
    for (py::handle worker : self.attr("workers"))
        if (truthy(worker.attr("is_alive")())) alive.append(worker);
    alive.append(thread);
    self.attr("workers") = alive;
}

// A sender thread: `sender.run(client)` in the background (the exit's own sending runs on
// the main thread).
static py::object sender_thread(Call& c) {
    run_in_background();
    return c.arg(0).attr("run")(c.arg(1));
}

static const FunctionDef kSenderThread{"_sender_thread", {"sender", "client"}, sender_thread};

py::object sender_put(Call& c) {
    py::handle self = c.arg(0), client = c.arg(1), call = c.arg(2);
    With lock(self.attr("lock"));
    if (truthy(self.attr("stopped"))) {
        if (truthy(self.attr("refused"))) {
            change_count(self, "given_up", 1);
        } else if (!truthy(self.attr("told"))) {
            self.attr("told") = true;
            tell(c, py::str("the job has ended; this log call and later ones are not sent"));
        }
        return py::none();
    }
    self.attr("calls").attr("append")(call);
    // The interrupt an interactive session last reported, as it stood when this call was
    // queued: only a later one drops the backlog at exit.
    self.attr("interrupt_seen") = interrupt_mark(c);
    // A thread started during exit would run while the interpreter is torn down; the
    // exit-time finish sends what is queued then.
    if (interpreter_exiting()) return py::none();
    if (gt(self.attr("idle"), py::int_(0))) {
        self.attr("changed").attr("notify_all")();
    } else if (lt(self.attr("threads"), c.global("SENDER_THREADS"))) {
        change_count(self, "threads", 1);
        py::object body = make_function(kSenderThread, c.globals(), py::str("_sender_thread"));
        py::object thread = c.global("threading").attr("Thread")(
            "target"_a = body, "args"_a = py::make_tuple(self, client),
            "name"_a = "quenthor-log-sender", "daemon"_a = true);
        keep_worker(self, thread);
        thread.attr("start")();
    }
    return py::none();
}

static void send_queued(Call& c, py::handle self, py::handle client);

// Tells the first error of the job's log calls in one line on standard error; the later
// ones are only counted, and the count is told when the job ends (a service that died
// fails every call, and a line each, or their tracebacks, would bury the run's own
// output). The sender goes on with the next call.
static void report(Call& c, py::handle error) {
    tell(c, py::str("a log call was not sent: ") + describe(error));
}

// The body of a sender thread: sends queued calls until the queue is empty.
py::object sender_run(Call& c) {
    py::handle self = c.arg(0), client = c.arg(1);
    py::object sending = c.global("_sending");
    sending.attr("sender") = self;
    try {
        send_queued(c, self, client);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        sending.attr("sender") = py::none();
        throw;
    }
    sending.attr("sender") = py::none();
    return py::none();
}

// Waits, holding `changed`, up to kSenderIdleSeconds for a queued call; false when
// none came or when finish (or the exit) waits, which the thread must not delay.
static bool call_arrived(py::handle self, py::handle calls) {
    // One waiting thread is enough, and takes the calls in order.
    if (gt(self.attr("idle"), py::int_(0))) return false;
    // The idle time is measured on a clock of the thread's own, not on the module's
    // `time`, which paces the service's deadlines: a thread must never idle for longer
    // than this, whatever that clock says.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration<double>(kSenderIdleSeconds);
    change_count(self, "idle", 1);
    try {
        while (py::len(calls) == 0 && !truthy(self.attr("waiting")) &&
               !truthy(self.attr("stopped")) && !interpreter_exiting()) {
            const double left = std::chrono::duration<double>(until - Clock::now()).count();
            if (left <= 0) break;
            self.attr("changed").attr("wait")(left);
        }
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        change_count(self, "idle", -1);
        throw;
    }
    change_count(self, "idle", -1);
    return py::len(calls) > 0;
}

void send_queued(Call& c, py::handle self, py::handle client) {
    while (true) {
        py::object call;
        {
            With lock(self.attr("lock"));
            py::object calls = self.attr("calls");
            if (py::len(calls) == 0 && !call_arrived(self, calls)) {
                change_count(self, "threads", -1);
                self.attr("changed").attr("notify_all")();
                return;
            }
            call = calls.attr("popleft")();
            change_count(self, "busy", 1);
        }
        py::object error = py::none();
        try {
            client.attr("log_thread")(*call);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                // A Ctrl-C (on the main thread, sending at exit) cut this call short.
                With lock(self.attr("lock"));
                change_count(self, "given_up", 1);
                change_count(self, "busy", -1);
                change_count(self, "threads", -1);
                self.attr("changed").attr("notify_all")();
                throw;
            }
            error = e.value();
        }
        const bool out_of_time = judged_instance(error, c.global("Timeout"));
        bool first_failure = false;
        {
            With lock(self.attr("lock"));
            change_count(self, "busy", -1);
            if (!error.is_none()) {
                // A call that the stop cut short, or that a refusal ended (told already),
                // counts as given up.
                const bool stopped = truthy(self.attr("stopped"));
                change_count(self, stopped ? "given_up" : "failed", 1);
                first_failure = !stopped && !truthy(self.attr("failure_told"));
                if (first_failure) self.attr("failure_told") = true;
            }
            // While finish waits, a service that leaves a request unanswered for its whole
            // deadline would make each queued call wait as long: the queue is given up.
            if (out_of_time && (truthy(self.attr("waiting")) || interpreter_exiting()))
                give_up_queue(self);
            self.attr("changed").attr("notify_all")();
        }
        if (first_failure) report(c, error);
    }
}

// Prints how many log calls were given up or failed since the last report (and, when
// the wait ended early, how many were still being sent) and returns that number.
py::object sender_report(Call& c) {
    py::handle self = c.arg(0);
    const bool wait_ended = truthy(c.arg(1));
    With lock(self.attr("lock"));
    py::object undelivered = py::object(self.attr("given_up")) + self.attr("failed");
    self.attr("given_up") = 0;
    self.attr("failed") = 0;
    if (!gt(undelivered, py::int_(0))) return undelivered;
    py::str line =
        py::str("{} log calls were not delivered to the dashboard service").format(undelivered);
    py::object busy = self.attr("busy");
    if (wait_ended && gt(busy, py::int_(0)))
        line = py::str("{} ({} more still being sent)").format(line, busy);
    c.print(line);
    return undelivered;
}

}  // namespace quenthor::eventlink
