// quenthor.eventlink: the dashboard event client. One job per generate call: its start,
// the records and image files of every log call (queued, and sent by a few sender
// threads), and its end. The dashboard key travels only in the "x-api-key" header of
// requests to the configured API base address (plain http only to this machine, and
// then through no proxy), never with a file upload, and never in any text.
#include "quenthor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

// The address of the local stand-in service (tools/dashboard_service.py); a macro so
// that the class docstring can name it too.
#define QUENTHOR_DEFAULT_DASHBOARD_URL "http://127.0.0.1:8765/api"

namespace quenthor {
namespace {

const char* const kUrlVariable = "QUENTHOR_DASHBOARD_URL";
const char* const kDefaultUrl = QUENTHOR_DEFAULT_DASHBOARD_URL;

// ---------------------------------------------------------------------------
// Base address

bool is_loopback_host(Call& c, py::handle host) {
    if (eq(host, py::str("localhost"))) return true;
    try {
        return truthy(c.global("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;  // a host name other than localhost
    }
}

[[noreturn]] void refuse_address(const std::string& why) {
    throw py::value_error(std::string(kUrlVariable) + " must " + why);
}

// Characters that parsers of addresses disagree on, or that hide what an address says.
bool has_ambiguous_character(py::handle url) {
    py::str text = py::reinterpret_borrow<py::str>(url);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
        bool control = ch < 0x20 || (ch >= 0x7f && ch < 0xa0);
        if (ch == '\\' || control || Py_UNICODE_ISSPACE(ch)) return true;
    }
    return false;
}

// The parts of `url` as the HTTP library itself reads them: from the request address
// that it prepares, with the parser it connects with. Raises the library's error for an
// address it cannot read.
py::object library_reading(Call& c, py::handle url) {
    py::object prepared = c.global("PreparedRequest")();
    prepared.attr("prepare_url")(url, py::none());
    return c.global("parse_url")(prepared.attr("url"));
}

// Where a request to `url` goes: (scheme, host, port) as the HTTP library reads them, so
// that no other reading of the address decides where the key goes. Messages name scheme
// and host at most, never the whole address, which may carry credentials.
py::tuple destination(Call& c, py::handle url) {
    if (!PyUnicode_Check(url.ptr()) || has_ambiguous_character(url))
        refuse_address("not hold user info, backslashes, blank space or control characters");
    py::object parts;
    try {
        parts = library_reading(c, url);
    } catch (py::error_already_set& e) {
        if (!e.matches(c.global("RequestException"))) throw;
        refuse_address("be an https address, or an http address of this machine; got an "
                       "address that the HTTP library cannot read");
    }
    if (!is_none(parts.attr("auth")))
        refuse_address("not hold user info, backslashes, blank space or control characters");
    py::object scheme = parts.attr("scheme"), host = parts.attr("host");
    if (is_none(host) || !truthy(host)) host = py::none();
    return py::make_tuple(scheme, host, parts.attr("port"));
}

bool plain_http_to_this_machine(Call& c, py::handle scheme, py::handle host) {
    // The parser keeps the brackets of an IPv6 address.
    return !is_none(host) && eq(scheme, py::str("http")) &&
           is_loopback_host(c, host.attr("strip")("[]"));
}

// The key goes wherever this address points, so plain http is allowed only to this
// machine.
py::tuple allowed_destination(Call& c, py::handle url) {
    py::tuple where = destination(c, url);
    py::object scheme = where[0], host = where[1];
    if (!is_none(host) && eq(scheme, py::str("https"))) return where;
    if (plain_http_to_this_machine(c, scheme, host)) return where;
    py::str got = py::str("; got scheme {!r} and host {!r}").format(scheme, host);
    refuse_address("be an https address, or an http address of this machine (127.0.0.0/8, "
                   "localhost, ::1), so that the dashboard key is never sent in the clear" +
                   got.cast<std::string>());
}

py::object dashboard_url(Call& c) {
    return c.global("os").attr("environ").attr("get")(kUrlVariable, kDefaultUrl);
}

// A header value is Latin-1 text; the HTTP library refuses one that is not text, holds a
// line break or starts with blank space, and fails on characters beyond Latin-1, with
// errors that quote the value or part of it. Such a key, and one with control characters
// (which no key holds), is refused here instead, before anything is registered or sent,
// without quoting any of it.
void check_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        throw py::type_error("quenth_api_key must be a str, not " +
                             std::string(Py_TYPE(key.ptr())->tp_name));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
    bool carried = true;
    for (Py_ssize_t i = 0; i < length && carried; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(key.ptr(), i);
        bool control = ch < 0x20 || (ch >= 0x7f && ch < 0xa0);
        carried = ch <= 0xff && !control;
    }
    bool leading_blank = length > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(key.ptr(), 0));
    if (!carried || leading_blank)
        throw py::value_error(
            "quenth_api_key cannot travel in an HTTP header: it must hold printable Latin-1 "
            "characters only (no line breaks or other control characters) and must not "
            "start with blank space");
}

// ---------------------------------------------------------------------------
// Time: the deadlines of requests, and how long the client waits for a silent service

double now(Call& c) { return c.global("time").attr("monotonic")().cast<double>(); }

// Notes that the service answered (a request finished at the HTTP level), which tells a
// waiting finish, or the exit, that the service is still there.
void note_answer(Call& c) { c.globals()["_last_answer"] = c.global("time").attr("monotonic")(); }

// How long finish, and the exit, wait for a service that answers nothing: the longest
// request deadline. Draining the queue and ending the job share it, so that a service that
// stops answering costs one such wait, not one for the queue and one for the end.
py::object silence_limit(Call& c) {
    return c.global("max")(c.global("REQUEST_TIMEOUT"), c.global("UPLOAD_TIMEOUT"));
}

// Seconds left of a wait that began at `begun`: it ends once the service has answered
// nothing for silence_limit, counted from `begun` or from its last answer since. A
// service that keeps answering is waited for as long as that takes.
double silence_left(Call& c, double begun) {
    py::object last = c.global("_last_answer");
    double since = last.is_none() ? begun : std::max(begun, last.cast<double>());
    return since + silence_limit(c).cast<double>() - now(c);
}

// The share of that wait kept for ending the job (and for the sender threads to end after
// a stop): draining gives up when no more than this is left.
double end_reserve(Call& c) { return silence_limit(c).cast<double>() / 6; }

// Less than this is no time to send a job end in.
constexpr double kLeastWait = 0.05;

// ---------------------------------------------------------------------------
// Requests

// One deadline for the whole request (connection, sending, answer), not one per read.
py::object deadline(Call& c, py::handle seconds) {
    return c.global("urllib3").attr("Timeout")("total"_a = seconds);
}

// The proxies of a request to `scheme` and `host`: for plain http to this machine none at
// all, where a proxy from the environment (HTTP_PROXY, ALL_PROXY, either case) would get
// the request, key included, in the clear; else None, the environment's. The library
// puts the environment's proxies under those given and then drops each one given as
// None: so each one that the environment names is given as None.
py::object proxies_for(Call& c, py::handle scheme, py::handle host) {
    if (!plain_http_to_this_machine(c, scheme, host)) return py::none();
    return c.global("dict").attr("fromkeys")(c.global("getproxies")());
}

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

// Log requests that a stop cuts short. A log request in flight when the job's sending
// stops (a failed call, a refused log call, a finish that gave up on a silent service)
// would hold its sender thread for up to its whole deadline, past the end of the call. So
// the sender keeps the socket of every log request that its threads have in flight, and
// the stop shuts it down: the request then ends at once with a ConnectionError. The HTTP
// library opens the socket deep inside a request; connections of classes derived here
// hand it to the sender as soon as it is connected.

py::object tracked_connect(Call& c) {
    py::handle self = c.arg(0);
    c.captured(0).attr("connect")(self);
    py::object tracker = c.global("getattr")(c.global("_sending"), "tracker", py::none());
    py::object socket = self.attr("sock");
    if (!tracker.is_none() && !socket.is_none()) tracker.attr("track")(socket);
    return py::none();
}

const FunctionDef kTrackedConnect{"connect", {"self"}, tracked_connect};

// `base`, a connection class of the HTTP library (plain, TLS, through a proxy), as one
// whose sockets reach the sender: a subclass made once per class.
py::object tracked_connection_class(Call& c, py::handle base) {
    if (truthy(c.global("getattr")(base, "_quenthor_tracked", false)))
        return py::reinterpret_borrow<py::object>(base);
    py::dict made = c.global("_tracked_classes");
    if (made.contains(base)) return made[base];
    py::dict body;
    body["__module__"] = c.globals()["__name__"];
    body["connect"] = c.closure(kTrackedConnect, py::make_tuple(base));
    body["_quenthor_tracked"] = true;
    py::object derived = c.global("type")(base.attr("__name__"), py::make_tuple(base), body);
    made[base] = derived;
    return derived;
}

// The adapter's connection pool for a request, making connections that reach the sender.
py::object pool_for_request(Call& c) {
    py::handle self = c.arg(0);
    py::object pool = c.global("super")(c.global("_TrackingAdapter"), self)
                          .attr("get_connection_with_tls_context")(
                              c.arg(1), c.arg(2), "proxies"_a = c.arg(3), "cert"_a = c.arg(4));
    pool.attr("ConnectionCls") = tracked_connection_class(c, pool.attr("ConnectionCls"));
    return pool;
}

const FunctionDef kPoolForRequest{"get_connection_with_tls_context",
                                  {"self", "request", "verify", "proxies", "cert"},
                                  pool_for_request};

// The client's one HTTP call: `method` to `url` with the HTTP library's keyword options,
// in a session of its own, so that nothing is kept from one request to the next.
py::object send_request(Call& c) {
    py::object session = c.global("requests").attr("Session")();
    With scope(session);
    py::object adapter = c.global("_TrackingAdapter")();
    for (const char* prefix : {"http://", "https://"}) session.attr("mount")(prefix, adapter);
    py::object response = session.attr("request")(c.arg(0), c.arg(1), **c.kwargs());
    scope.close();
    return response;
}

[[noreturn]] void raise_stopped() {
    PyErr_SetString(PyExc_RuntimeError, "the dashboard client stopped sending: the job has ended");
    throw py::error_already_set();
}

// A log request: an upload request, a file upload or a record event. None is made once the
// job's sending has stopped; one that a sender thread makes is cut short by a stop.
py::object log_request(Call& c, py::handle self, const char* method, py::handle url,
                       py::dict options) {
    py::object sender = sender_of(self);
    if (truthy(sender.attr("stopped"))) raise_stopped();
    py::object sending = c.global("_sending");
    const bool tracked = on_sender_thread(c, sender);
    if (tracked) sending.attr("tracker") = sender;
    auto untrack = [&] {
        if (!tracked) return;
        sending.attr("tracker") = py::none();
        sender.attr("forget")();
    };
    py::object response;
    try {
        response = c.global("_send")(method, url, **options);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        untrack();
        throw;
    }
    untrack();
    note_answer(c);
    return response;
}

// What a request to the service carries and who may cut it short.
enum class Sent { job, log_call };

// `value` as the dashboard's JSON can carry it: NumPy numbers and arrays as the Python
// numbers and lists they hold (the encoder takes no NumPy type but float64), and NaN and
// the infinities (which the HTTP library refuses to encode, losing the whole request) as
// None. Containers are copied only where something changes, so the caller's values stay
// untouched.
py::object json_ready(Call& c, py::handle value) {
    PyObject* object = value.ptr();
    if (PyFloat_Check(object)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(object))) return py::none();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (object == Py_None || PyLong_Check(object) || PyUnicode_Check(object))
        return py::reinterpret_borrow<py::object>(value);
    const bool is_dict = PyDict_Check(object);
    if (!is_dict && !PyList_Check(object) && !PyTuple_Check(object)) {
        if (is_instance(value, c.global("_numpy_values")))
            return json_ready(c, value.attr("tolist")());
        return py::reinterpret_borrow<py::object>(value);
    }
    if (Py_EnterRecursiveCall(" while encoding a dashboard request")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    bool changed = false;
    if (is_dict) {
        py::dict copy;
        for (auto entry : py::reinterpret_borrow<py::dict>(value)) {
            py::object inner = json_ready(c, entry.second);
            changed = changed || !inner.is(entry.second);
            copy[entry.first] = inner;
        }
        return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(value);
    }
    py::list copy;
    for (py::handle element : value) {
        py::object inner = json_ready(c, element);
        changed = changed || !inner.is(element);
        copy.append(inner);
    }
    return changed ? py::object(copy) : py::reinterpret_borrow<py::object>(value);
}

// A POST to the service with the key. The address is checked against the one allowed at
// construction right before it is sent, so that a changed `base_url` cannot take the key
// elsewhere. Redirects are not followed: the library would carry the custom key header to
// wherever the answer points. `seconds` is the request's deadline, by default
// REQUEST_TIMEOUT.
py::object post(Call& c, py::handle self, const char* path, py::handle body, Sent sent,
                py::object seconds = py::none()) {
    py::object url = py::object(self.attr("base_url")) + py::str(path);
    py::tuple where = destination(c, url);
    if (!eq(where, self.attr("_destination")))
        throw py::value_error("the request address is not the dashboard service's "
                              "address; the key is not sent there");
    if (seconds.is_none()) seconds = c.global("REQUEST_TIMEOUT");
    py::dict options;
    options["headers"] = self.attr("headers");
    options["json"] = json_ready(c, body);
    options["allow_redirects"] = false;
    options["timeout"] = deadline(c, seconds);
    options["proxies"] = proxies_for(c, where[0], where[1]);
    if (sent == Sent::log_call) return log_request(c, self, "POST", url, options);
    py::object response = c.global("_send")("POST", url, **options);
    note_answer(c);
    return response;
}

// Success is a 2xx answer. A redirect that was not followed reached nobody, so it is
// refused like a 4xx or 5xx.
bool accepted(py::handle response) {
    return truthy(response.attr("ok")) && lt(response.attr("status_code"), py::int_(300));
}

py::str with_response(const char* prefix, py::handle response) {
    return py::str(py::str(prefix) + py::str(response));
}

// Where a redirect of the upload, which keeps its method and body, points; None for any
// other answer.
py::object upload_redirect(Call& c, py::handle response, py::handle url) {
    py::object status = response.attr("status_code");
    if (!eq(status, py::int_(307)) && !eq(status, py::int_(308))) return py::none();
    py::object location = response.attr("headers").attr("get")("location");
    if (is_none(location)) return py::none();
    return c.global("urljoin")(url, location);
}

constexpr int kUploadRedirects = 10;

// The file upload: a PUT of the file to its upload address, never with the key. The
// address may redirect (307 or 308) to another, which is followed here rather than by the
// library, so that each address is judged on its own: plain http to this machine goes
// through no proxy, wherever the redirect came from. A redirect that would change the
// method (301, 302, 303) is an unfollowed one, refused.
py::object put_file(Call& c, py::handle self, py::object url, py::handle file_path) {
    for (int hop = 0;; ++hop) {
        py::object parts = library_reading(c, url);
        py::dict options;
        options["timeout"] = deadline(c, c.global("UPLOAD_TIMEOUT"));
        options["proxies"] = proxies_for(c, parts.attr("scheme"), parts.attr("host"));
        options["allow_redirects"] = false;
        With file(c.global("open")(file_path, "rb"));
        options["data"] = file.value;
        py::object response = log_request(c, self, "PUT", url, options);
        file.close();
        py::object next = upload_redirect(c, response, url);
        if (next.is_none() || hop == kUploadRedirects) return response;
        url = next;
    }
}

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

// ---------------------------------------------------------------------------
// The sender: log calls wait in one queue and a few threads send them. The threads take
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

// The KeyboardInterrupt that the interpreter last reported as uncaught (an interactive
// session keeps it after the command it ended; an exit keeps the one that ends the
// program), or None.
py::object last_interrupt(Call& c) {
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

bool interpreter_exiting(Call& c) {
    // The threading module stops its main thread before the exit handlers run.
    return !truthy(c.global("threading").attr("main_thread")().attr("is_alive")());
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

void add(py::handle object, const char* field, int amount) {
    object.attr(field) = py::object(object.attr(field)) + py::int_(amount);
}

// Drops the queued calls; the caller holds `changed`.
void give_up_queue(py::handle self) {
    add(self, "given_up", static_cast<int>(py::len(self.attr("calls"))));
    self.attr("calls").attr("clear")();
    self.attr("changed").attr("notify_all")();
}

// Remembers a sender thread for settle, forgetting those that have ended.
void keep_worker(py::handle self, py::handle thread) {
    py::list alive;
    for (py::handle worker : self.attr("workers"))
        if (truthy(worker.attr("is_alive")())) alive.append(worker);
    alive.append(thread);
    self.attr("workers") = alive;
}

py::object sender_put(Call& c) {
    py::handle self = c.arg(0), client = c.arg(1), call = c.arg(2);
    With lock(self.attr("lock"));
    if (truthy(self.attr("stopped"))) {
        if (truthy(self.attr("refused"))) {
            add(self, "given_up", 1);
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
    if (interpreter_exiting(c)) return py::none();
    if (gt(self.attr("idle"), py::int_(0))) {
        self.attr("changed").attr("notify_all")();
    } else if (lt(self.attr("threads"), c.global("SENDER_THREADS"))) {
        add(self, "threads", 1);
        py::object thread = c.global("threading").attr("Thread")(
            "target"_a = self.attr("run"), "args"_a = py::make_tuple(client),
            "name"_a = "quenthor-log-sender", "daemon"_a = true);
        keep_worker(self, thread);
        thread.attr("start")();
    }
    return py::none();
}

void send_queued(Call& c, py::handle self, py::handle client);

// Tells the first error of the job's log calls in one line on standard error; the later
// ones are only counted, and the count is told when the job ends (a service that died
// fails every call, and a line each, or their tracebacks, would bury the run's own
// output). The sender goes on with the next call.
void report(Call& c, py::handle error) {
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
bool call_arrived(Call& c, py::handle self, py::handle calls) {
    // One waiting thread is enough, and takes the calls in order.
    if (gt(self.attr("idle"), py::int_(0))) return false;
    // The idle time is measured on a clock of the thread's own, not on the module's
    // `time`, which paces the service's deadlines: a thread must never idle for longer
    // than this, whatever that clock says.
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::duration<double>(kSenderIdleSeconds);
    add(self, "idle", 1);
    try {
        while (py::len(calls) == 0 && !truthy(self.attr("waiting")) &&
               !truthy(self.attr("stopped")) && !interpreter_exiting(c)) {
            const double left = std::chrono::duration<double>(until - Clock::now()).count();
            if (left <= 0) break;
            self.attr("changed").attr("wait")(left);
        }
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        add(self, "idle", -1);
        throw;
    }
    add(self, "idle", -1);
    return py::len(calls) > 0;
}

void send_queued(Call& c, py::handle self, py::handle client) {
    while (true) {
        py::object call;
        {
            With lock(self.attr("lock"));
            py::object calls = self.attr("calls");
            if (py::len(calls) == 0 && !call_arrived(c, self, calls)) {
                add(self, "threads", -1);
                self.attr("changed").attr("notify_all")();
                return;
            }
            call = calls.attr("popleft")();
            add(self, "busy", 1);
        }
        py::object error = py::none();
        try {
            client.attr("log_thread")(*call);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) {
                // A Ctrl-C (on the main thread, sending at exit) cut this call short.
                With lock(self.attr("lock"));
                add(self, "given_up", 1);
                add(self, "busy", -1);
                add(self, "threads", -1);
                self.attr("changed").attr("notify_all")();
                throw;
            }
            error = e.value();
        }
        const bool out_of_time = judged_instance(error, c.global("Timeout"));
        bool first_failure = false;
        {
            With lock(self.attr("lock"));
            add(self, "busy", -1);
            if (!error.is_none()) {
                // A call that the stop cut short, or that a refusal ended (told already),
                // counts as given up.
                const bool stopped = truthy(self.attr("stopped"));
                add(self, stopped ? "given_up" : "failed", 1);
                first_failure = !stopped && !truthy(self.attr("failure_told"));
                if (first_failure) self.attr("failure_told") = true;
            }
            // While finish waits, a service that leaves a request unanswered for its whole
            // deadline would make each queued call wait as long: the queue is given up.
            if (out_of_time && (truthy(self.attr("waiting")) || interpreter_exiting(c)))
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
        if (interpreter_exiting(c) && pending() && !gt(self.attr("threads"), py::int_(0))) {
            add(self, "threads", 1);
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
void cut_short(Call& c, py::handle socket) {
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

// ---------------------------------------------------------------------------
// QuenthLogger

// Raises the library's ConnectionError (which the builtin one is not) again, saying what
// to do about it. The address is named by scheme, host and port alone: its path or query
// may hold a token. The library's own error is not chained, for it quotes the whole
// address.
[[noreturn]] void raise_no_service(Call& c, py::handle where) {
    py::object scheme = where[py::int_(0)], host = where[py::int_(1)], port = where[py::int_(2)];
    py::str address = py::str("{}://{}").format(scheme, host);
    if (!is_none(port)) address = py::str("{}:{}").format(address, port);
    py::str message = py::str(
        "no dashboard service answers at {} (QUENTHOR_DASHBOARD_URL): start it (the local "
        "stand-in: python tools/dashboard_service.py --api-key KEY), or set "
        "\"quenth_logging\": False in the configuration").format(address);
    py::object error = c.global("ConnectionError")(message);
    error.attr("__suppress_context__") = true;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_start_failure(py::handle message) {
    PyErr_SetObject(PyExc_Exception, message.ptr());
    throw py::error_already_set();
}

// A refused job start, raised: a job that did not start has nothing to log to or end.
[[noreturn]] void refuse_start(py::handle response) {
    py::str message = with_response("Failed to start job: ", response);
    py::object status = response.attr("status_code");
    if (eq(status, py::int_(401)) || eq(status, py::int_(403)))
        message = py::str(message + py::str(": the dashboard service refused quenth_api_key; "
                                             "check the key, or set \"quenth_logging\": "
                                             "False in the configuration"));
    raise_start_failure(message);
}

// The text of an answer as a message shows it: its repr, cut short.
py::str answer_shown(py::handle response) {
    constexpr Py_ssize_t kShown = 120;
    py::object text = response.attr("text");
    if (!PyUnicode_Check(text.ptr())) return py::repr(text);
    if (length(text) <= kShown) return py::repr(text);
    return py::str(py::repr(text[py::slice(0, kShown, 1)]) + py::str("..."));
}

// The job id of an accepted start. An answer that is not a JSON object with a "job_id"
// (a null one included) started no job that the client could name: the start failed,
// and the message says what came back instead.
py::object started_job_id(py::handle response) {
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
    raise_start_failure(py::str("{} named no job: the dashboard service answered {}")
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
    if (!accepted(response)) refuse_start(response);
    self.attr("job_id") = started_job_id(response);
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

// Sends the job end; `seconds` is its deadline (None for REQUEST_TIMEOUT).
void end_job(Call& c, py::handle self, py::handle error, py::handle error_message,
             py::object seconds = py::none()) {
    if (truthy(self.attr("_end_unanswered"))) return;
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
    if (!accepted(response)) {
        PyErr_SetObject(PyExc_Exception, with_response("Failed to end job: ", response).ptr());
        throw py::error_already_set();
    }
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
    PyErr_SetObject(PyExc_Exception, message.ptr());
    throw py::error_already_set();
}

py::object upload_file(Call& c) {
    py::handle self = c.arg(0), iteration_step = c.arg(1), file_path = c.arg(2),
               content_type = c.arg(3);
    py::object entity_name = item(file_path.attr("split")("/"), -1);
    py::object ext = item(entity_name.attr("split")("."), -1);

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["step"] = iteration_step;
    body["entity_name"] = entity_name;
    body["content_type"] = py::str(content_type) + py::str("/") + ext;
    py::object answer = post(c, self, "/events/job/upload", body, Sent::log_call);
    if (!accepted(answer))
        refuse_log_call(c, self, with_response("Failed to get upload URL: ", answer));
    // Each field comes from a decoding of its own: two decodings, by design.
    py::object upload_url = item(answer.attr("json")(), py::str("upload_url"));
    py::object key = item(answer.attr("json")(), py::str("key"));

    py::object response = put_file(c, self, upload_url, file_path);
    if (!accepted(response))
        refuse_log_call(c, self, with_response("Failed to get upload key: ", response));
    return key;
}

py::object upload_log(Call& c) {
    py::handle self = c.arg(0), iteration_step = c.arg(1), payload = c.arg(2);
    py::dict body;
    body["step"] = iteration_step;
    body["job_id"] = self.attr("job_id");
    body["payload"] = payload;
    py::object response = post(c, self, "/events/job/record", body, Sent::log_call);
    if (!accepted(response))
        refuse_log_call(c, self, with_response("Failed to upload log: ", response));
    return py::none();
}

// A Ctrl-C that nothing caught came after the queued log calls: it ended the program,
// or a command of an interactive session after they were queued. One reported before
// them (a session keeps the last one for good) says nothing of the calls.
bool interrupted_after_calls(Call& c, py::handle sender) {
    py::object mark = interrupt_mark(c);
    return !mark.is_none() && !eq(mark, sender.attr("interrupt_seen"));
}

void announce(Call& c, py::handle error, py::handle error_message) {
    if (truthy(error)) c.print(py::str("Failed with ") + py::str(error_message));
    c.print("Finishing...");
}

// When the exit began to end jobs: the exit's waits for the service, those of every
// client, share one silence_limit from then on (see silence_left).
double exit_begun(Call& c) {
    py::dict globals = c.globals();
    py::str name("_exit_begun");
    if (globals[name].is_none()) globals[name] = c.global("time").attr("monotonic")();
    return globals[name].cast<double>();
}

// The job end at exit, within what is left of the exit's wait; returns why the job could
// not be ended, or None.
py::object end_at_exit(Call& c, py::handle self, py::handle error, py::handle error_message,
                       double begun) {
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
void stop_at_exit(Call& c, py::handle sender) {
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

// Ends the job: after the queued log calls are sent, for as long as the service keeps
// answering, or at once when the work failed (`error`), dropping them. Either way within
// one wait for a silent service (see silence_left), and only once the sender threads have
// ended, so that no thread of the call outlives it.
py::object finish(Call& c) {
    py::handle self = c.arg(0);
    py::object error = py::reinterpret_borrow<py::object>(c.arg(1));
    py::object error_message = py::reinterpret_borrow<py::object>(c.arg(2));
    py::object sender = sender_of(self);
    keep_failure(self, error, error_message);
    // A finish on a sender thread does not wait for the queue: that thread is part of
    // what it would wait for.
    const bool sending = on_sender_thread(c, sender);
    if (!sending && interpreter_exiting(c)) {
        finish_at_exit(c, self, error, error_message);
        return py::none();
    }
    self.attr("_call_running") = false;
    announce(c, error, error_message);
    if (sending) {
        end_job(c, self, error, error_message);
        return py::none();
    }
    const double begun = now(c);
    try {
        if (truthy(error)) sender.attr("stop")();
        if (truthy(sender.attr("drain")(self, begun))) sender.attr("stop")();
    } catch (py::error_already_set&) {
        // A Ctrl-C ends the wait at once: the queue and the calls in flight are dropped,
        // and the interrupt is passed on, unreported.
        sender.attr("stop")();
        sender.attr("report")(true);
        throw;
    }
    sender.attr("settle")(end_reserve(c));
    sender.attr("report")(true);
    const double request = c.global("REQUEST_TIMEOUT").cast<double>();
    const double left = std::max(silence_left(c, begun), end_reserve(c));
    end_job(c, self, error, error_message, py::float_(std::min(request, left)));
    return py::none();
}

py::dict record_object(py::handle name, py::handle type, py::handle value,
                       py::handle priority) {
    py::dict record;
    record["name"] = name;
    record["type"] = type;
    record["value"] = value;
    record["priority"] = priority;
    return record;
}

bool forwarded_type(py::handle content_type) {
    for (const char* type : {"IMAGE", "STRING", "NUMBER", "VEGA"})
        if (eq(content_type, py::str(type))) return true;
    return false;
}

void add_data_records(Call& c, py::list& payload, py::handle data_log) {
    for (py::handle entry : data_log.attr("items")()) {
        py::object key = item(entry, 0), value = item(entry, 1);
        if (PyDict_Check(value.ptr())) {
            payload.append(record_object(key, py::str("NUMBER"), value,
                                         c.global("NUMBER_PRIORITY")));
        } else if (forwarded_type(value.attr("content_type"))) {
            // Built from fresh reads, the content type again first, like a file's record.
            py::object type = value.attr("content_type");
            py::object data = value.attr("data");
            payload.append(record_object(key, type, data, value.attr("priority")));
        }
    }
}

// Uploads one file and records it under `key`.
void add_file_record(py::handle self, py::list& payload, py::handle step, py::handle key,
                     py::handle file) {
    py::object path = file.attr("path");
    py::object content_type = file.attr("content_type");
    py::object storage_key = self.attr("upload_file")(step, path, "content_type"_a = content_type);
    // The record reads the file's fields after the upload, its content type again.
    py::object type = file.attr("content_type");
    py::dict value;
    value["key"] = storage_key;
    value["caption"] = file.attr("caption");
    payload.append(record_object(key, type, value, file.attr("priority")));
}
// Calls visit(key, file) for each file record of a file log, in order: a key holds one
// record or a list of them.
template <class Visit>
void for_each_file(py::handle file_log, Visit&& visit) {
    for (py::handle entry : file_log.attr("items")()) {
        py::object key = item(entry, 0), files = item(entry, 1);
        if (!PyList_Check(files.ptr())) {
            visit(key, files);
            continue;
        }
        for (py::handle file : files) visit(key, file);
    }
}

void add_file_records(py::handle self, py::list& payload, py::handle step,
                      py::handle file_log) {
    for_each_file(file_log, [&](py::handle key, py::handle file) {
        add_file_record(self, payload, step, key, file);
    });
}

py::object log_thread(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1);
    py::list payload;
    add_data_records(c, payload, c.arg(2));
    add_file_records(self, payload, step, c.arg(3));
    if (payload.empty()) return py::none();
    py::dict wrapped;
    wrapped["data"] = payload;
    self.attr("upload_log")(step, wrapped);
    return py::none();
}

// What the sender needs of one file record: no pixels.
py::object sendable_file(Call& c, py::handle file) {
    py::object path = file.attr("path");
    py::object content_type = file.attr("content_type");
    py::object caption = file.attr("caption");
    return c.global("SimpleNamespace")("path"_a = path, "content_type"_a = content_type,
                                       "caption"_a = caption,
                                       "priority"_a = file.attr("priority"));
}

// The log call as the sender needs it, read when it is queued: the number dictionaries
// and forwarded records of the data log, and the path, type, caption and priority of
// each file. The images themselves are on disk, so a backlog holds no pixel arrays, nor
// records that the service never gets.
py::tuple sendable(Call& c, py::handle step, py::handle data_log, py::handle file_log) {
    py::dict data;
    for (py::handle entry : data_log.attr("items")()) {
        py::object key = item(entry, 0), value = item(entry, 1);
        if (PyDict_Check(value.ptr())) {
            data[key] = value;
            continue;
        }
        py::object type = value.attr("content_type");
        if (!forwarded_type(type)) continue;
        py::object content = value.attr("data");
        data[key] = c.global("SimpleNamespace")("content_type"_a = type, "data"_a = content,
                                                "priority"_a = value.attr("priority"));
    }
    py::dict files;  // a list of files per key, which the sender reads as the file log
    for_each_file(file_log, [&](py::handle key, py::handle file) {
        files.attr("setdefault")(key, py::list()).attr("append")(sendable_file(c, file));
    });
    return py::make_tuple(step, data, files);
}

py::object log(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1), data_log = c.arg(2), file_log = c.arg(3);
    py::tuple call;
    try {
        call = sendable(c, step, data_log, file_log);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A call that cannot be read so is queued as it came: the sender meets the error
        // where sending it would, and reports it there.
        call = py::make_tuple(step, data_log, file_log);
    }
    sender_of(self).attr("put")(self, call);
    return py::none();
}

}  // namespace
}  // namespace quenthor


QUENTHOR_MODULE(eventlink, "The client of the dashboard service: job start, records, files, end.") {
    using namespace quenthor;
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("time", "time");
    m.import_as("socket", "socket");
    m.import_as("atexit", "atexit");
    py::object threading = m.import_as("threading", "threading");
    m.import_as("ipaddress", "ipaddress");
    m.import_from("collections", {"deque"});
    m.import_from("types", {"SimpleNamespace"});
    m.import_from("urllib.parse", {"urljoin"});
    py::object np = py::module_::import("numpy");
    m.import_as("requests", "requests");
    m.import_as("urllib3", "urllib3");
    // The HTTP library's own reading of an address, and its errors.
    m.import_from("requests.models", {"PreparedRequest"});
    m.import_from("requests.exceptions",
                  {"RequestException", "Timeout", "ConnectionError", "SSLError", "ProxyError"});
    m.import_from("urllib3.util", {"parse_url"});
    m.import_from("urllib.request", {"getproxies"});

    m.set("NUMBER_PRIORITY", py::int_(3));
    m.set("_interrupt_marks", py::module_::import("itertools").attr("count")(1));
    // NumPy's numbers and arrays, which the dashboard's JSON takes as Python's (see
    // json_ready).
    m.set("_numpy_values", py::make_tuple(np.attr("generic"), np.attr("ndarray")));
    // When the service last answered a request, and when the exit began to end jobs and
    // whether a Ctrl-C ended that (see silence_left and finish_at_exit).
    m.set("_last_answer", py::none());
    m.set("_exit_begun", py::none());
    m.set("_exit_interrupted", py::bool_(false));
    m.set("_sending", threading.attr("local")());
    m.set("_tracked_classes", py::dict());
    // Seconds: the deadline of each request to the service and of each file upload, from
    // connecting to the end of the answer. Log calls are sent by at most SENDER_THREADS
    // threads at a time.
    m.set("REQUEST_TIMEOUT", py::int_(30));
    m.set("UPLOAD_TIMEOUT", py::int_(30));
    m.set("SENDER_THREADS", py::int_(4));

    // The HTTP library's adapter, making connections whose sockets a stop can shut down.
    py::dict adapter;
    adapter["__module__"] = m.globals()["__name__"];
    adapter["__doc__"] = "The HTTP library's adapter, with connections that a stop can cut short.";
    adapter["get_connection_with_tls_context"] = make_function(
        kPoolForRequest, m.globals(), py::str("_TrackingAdapter.get_connection_with_tls_context"),
        py::make_tuple(py::none(), py::none()));
    py::object http_adapter = py::module_::import("requests.adapters").attr("HTTPAdapter");
    m.set("_TrackingAdapter", py::module_::import("builtins").attr("type")(
                                  "_TrackingAdapter", py::make_tuple(http_adapter), adapter));
    m.def({"_send", {"method", "url", "**options"}, send_request,
           "Sends one request through the HTTP library, in a session of its own."});

    ClassBuilder sender = m.cls("_LogSender", "The queue of a client's log calls and the threads that send them.");
    sender.def({"__init__", {"self"}, sender_init});
    sender.def({"put", {"self", "client", "call"}, sender_put});
    sender.def({"run", {"self", "client"}, sender_run});
    sender.def({"drain", {"self", "client", "begun"}, sender_drain});
    sender.def({"stop", {"self", "refused"}, sender_stop}, py::make_tuple(false));
    sender.def({"track", {"self", "socket"}, sender_track});
    sender.def({"forget", {"self"}, sender_forget});
    sender.def({"settle", {"self", "seconds"}, sender_settle});
    sender.def({"report", {"self", "wait_ended"}, sender_report});
    m.add("_LogSender", sender);

    ClassBuilder client = m.cls(
        "QuenthLogger",
        "Reports one job to the dashboard service: started on construction, one record\n"
        "event (with its uploaded files) per log call, and ended by finish, which also\n"
        "runs at interpreter exit. A few sender threads take the log calls in call order\n"
        "and send them side by side, so the events of different calls may arrive in any\n"
        "order (each carries its step). A refused log call ends the job as failed, once,\n"
        "and nothing is sent after it. The API base address comes from\n"
        "QUENTHOR_DASHBOARD_URL (default " QUENTHOR_DEFAULT_DASHBOARD_URL
        "): https, or http to this\n"
        "machine only.");
    client.def({"__init__", {"self", "quenth_api_key", "config"}, init});
    client.def({"upload_file", {"self", "iteration_step", "file_path", "content_type"},
                upload_file,
                "Uploads one file and returns its storage key; a refusal raises."});
    client.def({"upload_log", {"self", "iteration_step", "payload"}, upload_log,
                "Posts the record event of one log call (NaN and infinities as null); a\n"
                "refusal raises."});
    client.def({"finish", {"self", "error", "error_message"}, finish,
                "Ends the job, after the log calls queued so far are sent (for as long as the\n"
                "service keeps answering). With `error` (the work failed), and at an exit\n"
                "after a Ctrl-C, they are dropped and counted instead. A service that answers\n"
                "nothing is waited for REQUEST_TIMEOUT (or UPLOAD_TIMEOUT, the longer) in all,\n"
                "sending and ending together, and the sender threads have ended when it\n"
                "returns. A job ended as failed stays failed: a later end without an error\n"
                "repeats the first failure. Raises when the service refuses the end, except at\n"
                "exit, where one line tells it; the ends at exit share one such wait, and a\n"
                "Ctrl-C there ends them all. An end that got no answer, or whose wait a Ctrl-C\n"
                "ended, is not sent again."},
               py::make_tuple(false, py::none()));
    client.def({"log", {"self", "step", "data_log", "file_log"}, log,
                "Queues one log call for the sender threads and returns at once. What the\n"
                "service gets is read now: file records give their path, type, caption and\n"
                "priority, not their pixels."});
    client.def({"log_thread", {"self", "step", "data_log", "file_log"}, log_thread,
                "Sends one log call: records of the data log, then one upload and record\n"
                "per file, then one record event unless there is none."});
    m.add("QuenthLogger", client);
}
