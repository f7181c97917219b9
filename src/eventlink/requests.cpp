// The client's requests: the one HTTP call (`_send`: by http.client to this machine, else
// through the library's session and an adapter whose connections a stop can cut short),
// deadlines, the keyed POST and the file upload.
#include "eventlink.h"

namespace quenthor::eventlink {

// One deadline for the whole request (connection, sending, answer), not one per read.
static py::object deadline(Call& c, py::handle seconds) {
    return c.global("urllib3").attr("Timeout")("total"_a = seconds);
}

// Log requests that a stop cuts short. A log request in flight when the job's sending
// stops (a failed call, a refused log call, a finish that gave up on a silent service)
// would hold its sender thread for up to its whole deadline, past the end of the call. So
// the sender keeps the socket of every log request that its threads have in flight, and
// the stop shuts it down: the request then ends at once with a ConnectionError. The HTTP
// library opens the socket deep inside a request; connections of classes derived here
// hand it to the sender as soon as it is connected.

void hand_to_tracker(Call& c, py::handle socket) {
    py::object tracker = c.global("getattr")(c.global("_sending"), "tracker", py::none());
    if (!tracker.is_none() && !socket.is_none()) tracker.attr("track")(socket);
}

static py::object tracked_connect(Call& c) {
    py::handle self = c.arg(0);
    c.captured(0).attr("connect")(self);
    hand_to_tracker(c, self.attr("sock"));
    return py::none();
}

const FunctionDef kTrackedConnect{"connect", {"self"}, tracked_connect};

// `base`, a connection class of the HTTP library (plain, TLS, through a proxy), as one
// whose sockets reach the sender: a subclass made once per class.
static py::object tracked_connection_class(Call& c, py::handle base) {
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
static py::object pool_for_request(Call& c) {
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

// The client's one HTTP call: `method` to `url` with the HTTP library's keyword options.
// Plain http to this machine takes nothing from the environment: a proxy would get the
// key in the clear (see proxies_for), and a .netrc login for this host is not the
// service's to see; it goes by http.client alone (loopback_http.cpp). Any other request
// goes through the library, in a session of its own, so that nothing is kept from one
// request to the next. An address the library cannot read is its to report.
py::object send_request(Call& c) {
    py::handle method = c.arg(0), url = c.arg(1);
    py::object parts = py::none();
    try {
        parts = library_reading(c, url);
    } catch (py::error_already_set& e) {
        if (!e.matches(c.global("RequestException"))) throw;
    }
    if (!parts.is_none() && plain_http_to_this_machine(c, parts.attr("scheme"), parts.attr("host")))
        return send_to_this_machine(c, method, url, parts, c.kwargs());
    py::object session = c.global("requests").attr("Session")();
    With scope(session);
    py::object adapter = c.global("_TrackingAdapter")();
    for (const char* prefix : {"http://", "https://"}) session.attr("mount")(prefix, adapter);
    py::object response = session.attr("request")(method, url, **c.kwargs());
    scope.close();
    return response;
}

[[noreturn]] static void raise_stopped() {
    PyErr_SetString(PyExc_RuntimeError, "the dashboard client stopped sending: the job has ended");
    throw py::error_already_set();
}

// A log request: an upload request, a file upload or a record event. None is made once the
// job's sending has stopped; one that a sender thread makes is cut short by a stop.
static py::object log_request(Call& c, py::handle self, const char* method,
                              py::handle url, py::dict options) {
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

// A POST to the service with the key. The address is checked against the one allowed at
// construction right before it is sent, so that a changed `base_url` cannot take the key
// elsewhere. Redirects are not followed: the library would carry the custom key header to
// wherever the answer points. `seconds` is the request's deadline, by default
// REQUEST_TIMEOUT.
py::object post(Call& c, py::handle self, const char* path, py::handle body, Sent sent,
                py::object seconds) {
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
static py::object upload_redirect(Call& c, py::handle response, py::handle url) {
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

}  // namespace quenthor::eventlink
