// The job's life: its start (with the errors of a start that failed), its end, the
// refused log call that ends it early, and finish, which ends it after the queue.
#include "eventlink.h"

#include <algorithm>

namespace quenthor::eventlink {

// Raises the library's ConnectionError (which the builtin one is not) again, saying what
// to do about it. The address is named by scheme, host and port alone: its path or query
// may hold a token. The library's own error is not chained, for it quotes the whole
// address.
[[noreturn]] static void raise_no_service(Call& c, py::handle where) {
    py::object scheme = where[py::int_(0)], host = where[py::int_(1)], port = where[py::int_(2)];
    py::str address = py::str("{}://{}").format(scheme, host);
    if (!is_none(port)) address = py::str("{}:{}").format(address, port);
    py::str message = py::str(
        "no dashboard service answers at {} (QUENTHOR_DASHBOARD_URL): start it (the local "
        "stand-in: python tools/dashboard_service.py --api-key KEY), or set "
        "\"quenth_logging\": False in the configuration").format(address);
    py::object error = c.global("ConnectionError")(message);
    error.attr("__suppress_context__") = true;
    raise_error(error);
}

// Raises the client's own error (DashboardError) with `message`: what the service refused
// or answered amiss, apart from the errors of the network and of the HTTP library.
[[noreturn]] void raise_dashboard_error(Call& c, py::handle message) {
    PyErr_SetObject(c.global("DashboardError").ptr(), message.ptr());
    throw py::error_already_set();
}

// A refused job start, raised: a job that did not start has nothing to log to or end.
[[noreturn]] static void refuse_start(Call& c, py::handle response) {
    py::str message = with_response("Failed to start job: ", response);
    py::object status = response.attr("status_code");
    if (eq(status, py::int_(401)) || eq(status, py::int_(403)))
        message = py::str(message + py::str(": the dashboard service refused quenth_api_key; "
                                             "check the key, or set \"quenth_logging\": "
                                             "False in the configuration"));
    raise_dashboard_error(c, message);
}

// The text of an answer as a message shows it: its repr, cut short.
static py::str answer_shown(py::handle response) {
    constexpr Py_ssize_t kShown = 120;
    py::object text = response.attr("text");
    if (!PyUnicode_Check(text.ptr())) return py::repr(text);
    if (length(text) <= kShown) return py::repr(text);
    return py::str(py::repr(text[py::slice(0, kShown, 1)]) + py::str("..."));
}

// The job id of an accepted start. An answer that is not a JSON object with a "job_id"
// (a null one included) started no job that the client could name: the start failed,
// and the message says what came back instead.
static py::object started_job_id(Call& c, py::handle response) {
    py::object answer = py::none();
    try {
        answer = response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // the library's JSONDecodeError
    }
    py::str job_id("job_id");
    if (PyDict_Check(answer.ptr()) && answer.contains(job_id) && !is_none(answer[job_id]))
        return answer[job_id];
    py::str message = with_response("Failed to start job: ", response);
    raise_dashboard_error(c, py::str("{} named no job: the dashboard service answered {}")
                                 .format(message, answer_shown(response)));
}

py::object init(Call& c) {
    py::handle self = c.arg(0), quenth_api_key = c.arg(1), config = c.arg(2);
    check_key(quenth_api_key);
    py::object url = dashboard_url(c);
    py::tuple where = allowed_destination(c, url);
    self.attr("base_url") = url;
    self.attr("job_id") = py::none();
    py::dict headers;
    headers["x-api-key"] = quenth_api_key;
    self.attr("headers") = headers;
    self.attr("_destination") = where;
    self.attr("_sender") = c.global("_LogSender")();
    // Set when a job end got no answer, or a Ctrl-C cut its wait short: later ends are not
    // waited for again.
    self.attr("_end_unanswered") = false;
    // Set when a Ctrl-C cut the wait of a finish short, or (by the Logger) ended the
    // generate call (see end_job).
    self.attr("_interrupted") = false;
    // The process that started the job, which alone ends it (see finish).
    self.attr("_pid") = c.global("os").attr("getpid")();
    // (error, error_message) of the first end that reported a failure, else None.
    self.attr("_failure") = py::none();
    // Set by the Logger of a generate call, and cleared by the finish that ends the call: an
    // exit that finds it set cut the call off.
    self.attr("_call_running") = false;

    py::dict body;
    body["config"] = config;
    py::object response;
    try {
        response = post(c, self, "/events/job/start", body, Sent::job);
    } catch (py::error_already_set& e) {
        // A certificate or a proxy that failed says more as the library tells it.
        if (e.matches(c.global("ConnectionError")) && !e.matches(c.global("SSLError")) &&
            !e.matches(c.global("ProxyError")))
            raise_no_service(c, where);
        throw;
    }
    if (!accepted(response)) refuse_start(c, response);
    self.attr("job_id") = started_job_id(c, response);
    // Only a job that started is ended, at exit too: a start that failed, or that got
    // no answer, is no job that ran, failed or succeeded.
    c.global("atexit").attr("register")(self.attr("finish"));
    return py::none();
}

// A job ended as failed is never reported a success afterwards (the end at exit
// included), and what it reports is its first failure, which is what the user needs to
// see (later ones tend to follow from it): a finish with the job's first error keeps it,
// as soon as it begins, and a later end without an error reports it instead (see
// end_job).
void keep_failure(py::handle self, py::handle error, py::handle error_message) {
    if (truthy(error) && self.attr("_failure").is_none())
        self.attr("_failure") = py::make_tuple(error, error_message);
}

// Seconds that the end of a job whose wait a Ctrl-C cut short may wait for its answer:
// the one who pressed it is waiting for the program to stop.
constexpr double kEndAfterInterrupt = 1.0;

// Sends the job end; `seconds` is its deadline (None for REQUEST_TIMEOUT), at most
// kEndAfterInterrupt once a Ctrl-C cut a wait of the job, or of the exit, short.
void end_job(Call& c, py::handle self, py::handle error, py::handle error_message,
             py::object seconds) {
    if (truthy(self.attr("_end_unanswered"))) return;
    if (seconds.is_none()) seconds = c.global("REQUEST_TIMEOUT");
    if (truthy(self.attr("_interrupted")) || truthy(c.global("_exit_interrupted")))
        seconds = c.global("min")(seconds, py::float_(kEndAfterInterrupt));
    py::dict body;
    body["job_id"] = self.attr("job_id");
    py::object failure = self.attr("_failure");
    if (!truthy(error) && !failure.is_none()) {
        body["error"] = item(failure, 0);
        body["error_message"] = item(failure, 1);
    } else {
        body["error"] = error;
        body["error_message"] = error_message;
    }
    py::object response;
    try {
        response = post(c, self, "/events/job/end", body, Sent::job, seconds);
    } catch (py::error_already_set& e) {
        // A Ctrl-C that ended the wait for the answer says not to wait for it again.
        if (e.matches(c.global("RequestException")) || e.matches(PyExc_KeyboardInterrupt))
            self.attr("_end_unanswered") = true;
        throw;
    }
    if (!accepted(response))
        raise_dashboard_error(c, with_response("Failed to end job: ", response));
}

// A refused log request (upload request, file upload, record event) ends its log call.
// The first of the job also ends the job as failed, once, and stops the sender, so that
// nothing more is sent to the ended job; it is told in one line. The log calls after it
// are counted, and the count is told when the job's owner ends it.
[[noreturn]] void refuse_log_call(Call& c, py::handle self, py::str message) {
    if (truthy(sender_of(self).attr("stop")(true))) {
        keep_failure(self, py::bool_(true), message);
        py::str line = py::str("the dashboard service refused a log call ({}): the job is ended "
                               "as failed, and no later log call is sent").format(message);
        try {
            end_job(c, self, py::bool_(true), message);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            line = py::str("the dashboard service refused a log call ({}): no later log call "
                           "is sent, and the job could not be ended as failed: {}")
                       .format(message, describe(e.value()));
        }
        tell(c, line);
    }
    raise_dashboard_error(c, message);
}

void announce(Call& c, py::handle error, py::handle error_message) {
    if (truthy(error)) c.print(py::str("Failed with ") + py::str(error_message));
    c.print("Finishing...");
}

// Ends the job: after the queued log calls are sent, for as long as the service keeps
// answering, or at once when the work failed (`error`), dropping them. Either way within
// one wait for a silent service (see silence_left), and only once the sender threads have
// ended, so that no thread of the call outlives it.
py::object finish(Call& c) {
    py::handle self = c.arg(0);
    // A forked child holds a copy of its parent's clients (and their exit registrations):
    // the job is the parent's to end.
    if (!eq(self.attr("_pid"), c.global("os").attr("getpid")())) return py::none();
    py::object error = py::reinterpret_borrow<py::object>(c.arg(1));
    py::object error_message = py::reinterpret_borrow<py::object>(c.arg(2));
    py::object sender = sender_of(self);
    keep_failure(self, error, error_message);
    // A finish on a sender thread does not wait for the queue: that thread is part of
    // what it would wait for.
    const bool sending = on_sender_thread(c, sender);
    if (!sending && interpreter_exiting()) {
        finish_at_exit(c, self, error, error_message);
        return py::none();
    }
    self.attr("_call_running") = false;
    if (sending) {
        announce(c, error, error_message);
        end_job(c, self, error, error_message);
        return py::none();
    }
    double begun = 0;
    try {
        announce(c, error, error_message);
        begun = now(c);
        if (truthy(error)) sender.attr("stop")();
        if (truthy(sender.attr("drain")(self, begun))) sender.attr("stop")();
        sender.attr("settle")(end_reserve(c));
    } catch (py::error_already_set& e) {
        // A Ctrl-C ends the wait at once: the queue and the calls in flight are dropped,
        // and the interrupt is passed on, unreported. The job's end, which the caller
        // sends next as failed, is not waited for long (see end_job).
        if (!e.matches(PyExc_Exception)) self.attr("_interrupted") = true;
        sender.attr("stop")();
        sender.attr("report")(true);
        throw;
    }
    sender.attr("report")(true);
    const double request = c.global("REQUEST_TIMEOUT").cast<double>();
    const double left = std::max(silence_left(c, begun), end_reserve(c));
    end_job(c, self, error, error_message, py::float_(std::min(request, left)));
    return py::none();
}

}  // namespace quenthor::eventlink
