// quenthor.eventlink: the dashboard event client. One job per generate call: its start,
// the records and image files of every log call (each call on a thread of its own),
// and its end. The dashboard key travels only in the "x-api-key" header of requests to
// the configured API base address, never with a file upload, and never in any text.
#include "quenthor.h"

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

// The key goes wherever this address points, so plain http is allowed only to this
// machine. The message names scheme and host, never the whole address, which may
// carry credentials of its own.
py::object dashboard_url(Call& c) {
    py::object url = c.global("os").attr("environ").attr("get")(kUrlVariable, kDefaultUrl);
    py::object parts = c.global("urlsplit")(url);
    py::object scheme = parts.attr("scheme").attr("lower")();
    py::object host = parts.attr("hostname");
    bool has_host = !is_none(host) && truthy(host);
    if (has_host && eq(scheme, py::str("https"))) return url;
    if (has_host && eq(scheme, py::str("http")) && is_loopback_host(c, host)) return url;
    py::str message = py::str(
        "{} must be an https address, or an http address of this machine (127.0.0.0/8, "
        "localhost, ::1), so that the dashboard key is never sent in the clear; got "
        "scheme {!r} and host {!r}").format(kUrlVariable, scheme, host);
    throw py::value_error(message.cast<std::string>());
}

// The HTTP library refuses a header value that is not text, holds a line break or
// starts with blank space, with an error that quotes the value. Such a key is refused
// here instead, before anything is registered or sent, without quoting it.
void check_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr()))
        throw py::type_error("quenth_api_key must be a str, not " +
                             std::string(Py_TYPE(key.ptr())->tp_name));
    py::str text = py::reinterpret_borrow<py::str>(key);
    bool breaks = in(py::str("\r"), text) || in(py::str("\n"), text);
    bool leading_blank =
        py::len(text) > 0 && truthy(item(text, py::slice(0, 1, 1)).attr("isspace")());
    if (breaks || leading_blank)
        throw py::value_error(
            "quenth_api_key must not hold line breaks or start with blank space");
}

// ---------------------------------------------------------------------------
// Requests

// A POST to the service with the key. Redirects are not followed: the library would
// carry the custom key header to wherever the answer points.
py::object post(Call& c, py::handle self, const char* path, py::handle body) {
    py::object url = py::object(self.attr("base_url")) + py::str(path);
    return c.global("requests").attr("post")(
        url, "headers"_a = self.attr("headers"), "json"_a = body, "allow_redirects"_a = false,
        "timeout"_a = c.global("REQUEST_TIMEOUT"));
}

// Success is a 2xx answer. A redirect that was not followed reached nobody, so it is
// refused like a 4xx or 5xx.
bool accepted(py::handle response) {
    return truthy(response.attr("ok")) && py::int_(response.attr("status_code")) < py::int_(300);
}

py::str with_response(const char* prefix, py::handle response) {
    return py::str(py::str(prefix) + py::str(response));
}

void fail(py::handle self, const char* prefix, py::handle response) {
    self.attr("finish")(true, with_response(prefix, response));
}

// ---------------------------------------------------------------------------
// QuenthLogger

py::object init(Call& c) {
    py::handle self = c.arg(0), quenth_api_key = c.arg(1), config = c.arg(2);
    check_key(quenth_api_key);
    self.attr("base_url") = dashboard_url(c);
    self.attr("job_id") = py::none();
    py::dict headers;
    headers["x-api-key"] = quenth_api_key;
    self.attr("headers") = headers;
    self.attr("_log_threads") = py::list();
    c.global("atexit").attr("register")(self.attr("finish"));

    py::dict body;
    body["config"] = config;
    py::object response = post(c, self, "/events/job/start", body);
    if (accepted(response))
        self.attr("job_id") = item(response.attr("json")(), py::str("job_id"));
    else
        fail(self, "Failed to start job: ", response);
    return py::none();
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
    py::object answer = post(c, self, "/events/job/upload", body);
    if (!accepted(answer)) {
        fail(self, "Failed to get upload URL: ", answer);
        return py::none();
    }
    // Each field comes from a decoding of its own: two decodings, by design.
    py::object upload_url = item(answer.attr("json")(), py::str("upload_url"));
    py::object key = item(answer.attr("json")(), py::str("key"));

    // The upload address is its own credential: the key stays off this request.
    With file(c.global("open")(file_path, "rb"));
    py::object response = c.global("requests").attr("put")(
        upload_url, "data"_a = file.value, "timeout"_a = c.global("UPLOAD_TIMEOUT"));
    file.close();
    if (accepted(response)) return key;
    fail(self, "Failed to get upload key: ", response);
    return py::none();
}

py::object upload_log(Call& c) {
    py::handle self = c.arg(0), iteration_step = c.arg(1), payload = c.arg(2);
    py::dict body;
    body["step"] = iteration_step;
    body["job_id"] = self.attr("job_id");
    body["payload"] = payload;
    py::object response = post(c, self, "/events/job/record", body);
    if (!accepted(response)) fail(self, "Failed to upload log: ", response);
    return py::none();
}

// Joins this client's log threads, all within one shared time budget, so that the
// job end follows the records of the run. A finish on one of those threads (after a
// refusal) does not wait: two refusing threads would otherwise wait on each other.
void wait_for_log_threads(Call& c, py::handle self) {
    py::list threads(self.attr("_log_threads"));
    py::object current = c.global("threading").attr("current_thread")();
    for (py::handle thread : threads)
        if (thread.is(current)) return;

    py::object clock = c.global("time").attr("monotonic");
    py::object deadline = clock() + c.global("FINISH_WAIT");
    for (py::handle thread : threads) {
        if (!truthy(thread.attr("is_alive")())) continue;
        py::object left = deadline - clock();
        if (!(left > py::int_(0))) return;
        thread.attr("join")(left);
    }
}

py::object finish(Call& c) {
    py::handle self = c.arg(0), error = c.arg(1), error_message = c.arg(2);
    if (truthy(error)) c.print(py::str("Failed with ") + py::str(error_message));
    c.print("Finishing...");
    wait_for_log_threads(c, self);

    py::dict body;
    body["job_id"] = self.attr("job_id");
    body["error"] = error;
    body["error_message"] = error_message;
    py::object response = post(c, self, "/events/job/end", body);
    if (!accepted(response)) {
        PyErr_SetObject(PyExc_Exception, with_response("Failed to end job: ", response).ptr());
        throw py::error_already_set();
    }
    return py::none();
}

// Keeps a new log thread, and those that still run, for finish to wait on. It is
// kept before it starts, so that a finish on that thread knows it for its own. Log
// calls come from one thread (the run's), so this list has one writer.
void keep_log_thread(py::handle self, py::handle thread) {
    py::list kept;
    for (py::handle t : self.attr("_log_threads"))
        if (truthy(t.attr("is_alive")())) kept.append(t);
    kept.append(thread);
    self.attr("_log_threads") = kept;
}

py::object log(Call& c) {
    py::handle self = c.arg(0);
    py::object thread = c.global("threading").attr("Thread")(
        "target"_a = self.attr("log_thread"),
        "args"_a = py::make_tuple(c.arg(1), c.arg(2), c.arg(3)));
    keep_log_thread(self, thread);
    thread.attr("start")();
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

// Uploads one file and records it under `key`, with a null storage key when the
// upload was refused.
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

void add_file_records(py::handle self, py::list& payload, py::handle step,
                      py::handle file_log) {
    for (py::handle entry : file_log.attr("items")()) {
        py::object key = item(entry, 0), files = item(entry, 1);
        if (!PyList_Check(files.ptr())) {
            add_file_record(self, payload, step, key, files);
            continue;
        }
        for (py::handle file : files) add_file_record(self, payload, step, key, file);
    }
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

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(eventlink, "The client of the dashboard service: job start, records, files, end.") {
    using namespace quenthor;
    m.import_as("os", "os");
    m.import_as("time", "time");
    m.import_as("atexit", "atexit");
    m.import_as("threading", "threading");
    m.import_as("ipaddress", "ipaddress");
    m.import_from("urllib.parse", {"urlsplit"});
    m.import_as("requests", "requests");

    m.set("NUMBER_PRIORITY", py::int_(3));
    // Seconds. The socket timeouts of each request (an upload streams a file), and the
    // total time that finish waits for the client's log threads.
    m.set("REQUEST_TIMEOUT", py::int_(30));
    m.set("UPLOAD_TIMEOUT", py::int_(120));
    m.set("FINISH_WAIT", py::int_(30));

    ClassBuilder client = m.cls(
        "QuenthLogger",
        "Reports one job to the dashboard service: started on construction, one record\n"
        "event (with its uploaded files) per log call, each on a thread of its own, and\n"
        "ended by finish, which also runs at interpreter exit. The API base address comes\n"
        "from QUENTHOR_DASHBOARD_URL (default " QUENTHOR_DEFAULT_DASHBOARD_URL "): https, or\n"
        "http to this machine only.");
    client.def({"__init__", {"self", "quenth_api_key", "config"}, init});
    client.def({"upload_file", {"self", "iteration_step", "file_path", "content_type"},
                upload_file,
                "Uploads one file; returns its storage key, or None when refused."});
    client.def({"upload_log", {"self", "iteration_step", "payload"}, upload_log,
                "Posts the record event of one log call."});
    client.def({"finish", {"self", "error", "error_message"}, finish,
                "Ends the job, after waiting (up to FINISH_WAIT seconds in all) for this\n"
                "client's log threads. Raises when the service refuses the end."},
               py::make_tuple(false, py::none()));
    client.def({"log", {"self", "step", "data_log", "file_log"}, log,
                "Sends one log call on a new thread and returns at once."});
    client.def({"log_thread", {"self", "step", "data_log", "file_log"}, log_thread,
                "The body of a log call's thread: records of the data log, then one upload\n"
                "and record per file, then one record event unless there is none."});
    m.add("QuenthLogger", client);
}
