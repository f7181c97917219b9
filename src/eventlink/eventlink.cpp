// quenthor.eventlink: the dashboard event client. One job per generate call: its start,
// the records and image files of every log call (queued, and sent by a few sender
// threads), and its end. The dashboard key travels only in the "x-api-key" header of
// requests to the configured API base address (plain http only to this machine, and
// then through no proxy), never with a file upload, and never in any text. Its jobs live
// in src/eventlink/, one file each (declared in eventlink.h): address_policy.cpp,
// silence.cpp, requests.cpp, loopback_http.cpp, interpreter.cpp, log_sender.cpp,
// sender_end.cpp, job.cpp, at_exit.cpp, payloads.cpp and log_calls.cpp; this file makes
// the module of them: its imports, its settings and its classes.
#include "eventlink.h"

QUENTHOR_MODULE(eventlink, "The client of the dashboard service: job start, records, files, end.") {
    using namespace quenthor;
    using namespace quenthor::eventlink;
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("time", "time");
    m.import_as("socket", "socket");
    m.import_as("atexit", "atexit");
    py::object threading = m.import_as("threading", "threading");
    m.import_as("ipaddress", "ipaddress");
    m.import_as("json", "json");
    m.import_as("tempfile", "tempfile");
    m.import_from("collections", {"deque"});
    m.import_from("types", {"SimpleNamespace"});
    m.import_from("urllib.parse", {"urljoin"});
    py::object np = py::module_::import("numpy");
    m.import_as("requests", "requests");
    m.import_as("urllib3", "urllib3");
    // The HTTP library's own reading of an address, and its errors.
    m.import_from("requests.models", {"PreparedRequest"});
    m.import_from("requests.exceptions",
                  {"RequestException", "Timeout", "ConnectionError", "SSLError", "ProxyError",
                   "ReadTimeout", "ConnectTimeout", "InvalidJSONError"});
    // Requests to this machine, made by http.client, answered as the library's Response.
    m.import_from("http.client", {"HTTPConnection", "HTTPException"});
    m.import_from("contextlib", {"closing"});
    m.import_from("requests.models", {"Response"});
    m.import_from("requests.structures", {"CaseInsensitiveDict"});
    m.import_from("requests.utils", {"get_encoding_from_headers"});
    m.import_from("urllib3.util", {"parse_url"});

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
    // Bytes of a record event's body at most: a log call's records go as several events
    // when they do not fit in one (see payloads.cpp).
    m.set("RECORD_BYTES", py::int_(8 * 1024 * 1024));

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
           "Sends one request: by http.client to this machine, else through the HTTP library."});

    // The client's own error: a request that the service refused (a key it does not take:
    // "Failed to start job: ..."), or a start answered without a job. A RuntimeError, so
    // that `except Exception` and `except RuntimeError` catch it too.
    py::dict error_body;
    error_body["__module__"] = m.globals()["__name__"];
    error_body["__doc__"] =
        "The dashboard service refused a request of the client, or answered it amiss.";
    py::object runtime_error = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    m.set("DashboardError", py::module_::import("builtins").attr("type")(
                                "DashboardError", py::make_tuple(runtime_error), error_body));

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
                "Ctrl-C there ends them all. A Ctrl-C during a finish ends its wait at once,\n"
                "and the job's end after it waits a second at most. An end that got no\n"
                "answer, or whose wait a Ctrl-C ended, is not sent again. In a forked child\n"
                "it does nothing: the job is its parent's."},
               py::make_tuple(false, py::none()));
    client.def({"log", {"self", "step", "data_log", "file_log"}, log,
                "Queues one log call for the sender threads and returns at once. What the\n"
                "service gets is read now: file records give their path, type, caption and\n"
                "priority, not their pixels."});
    client.def({"log_thread", {"self", "step", "data_log", "file_log"}, log_thread,
                "Sends one log call: records of the data log, then one upload and record\n"
                "per file, then one record event unless there is none; several, of at most\n"
                "RECORD_BYTES each, when its records do not fit in one."});
    m.add("QuenthLogger", client);
}
