// What the files of the dashboard client (quenthor.eventlink) share: the method bodies
// that the module's entry file wires into its classes, and the helpers one job lends another.
#pragma once

#include "quenthor.h"

// The address of the local stand-in service (tools/dashboard_service.py); a macro so
// that the class docstring can name it too.
#define QUENTHOR_DEFAULT_DASHBOARD_URL "http://127.0.0.1:8765/api"

namespace quenthor::eventlink {

// What a request to the service carries and who may cut it short.
enum class Sent { job, log_call };

// The address, the key and the proxies (address_policy.cpp).
py::object library_reading(Call& c, py::handle url);
py::tuple destination(Call& c, py::handle url);
py::tuple allowed_destination(Call& c, py::handle url);
py::object dashboard_url(Call& c);
void check_key(py::handle key);
bool plain_http_to_this_machine(Call& c, py::handle scheme, py::handle host);
py::object proxies_for(Call& c, py::handle scheme, py::handle host);

// The wait for a silent service (silence.cpp).
double now(Call& c);
void note_answer(Call& c);
py::object silence_limit(Call& c);
double silence_left(Call& c, double begun);
double end_reserve(Call& c);

// Requests (requests.cpp): `_send` and its adapter's method, the keyed POST (`seconds`,
// its deadline, None for REQUEST_TIMEOUT), the answers, and the file upload.
extern const FunctionDef kPoolForRequest;
py::object send_request(Call& c);
py::object post(Call& c, py::handle self, const char* path, py::handle body, Sent sent,
                py::object seconds = py::none());
bool accepted(py::handle response);
// The hand-over of a log request's socket to the sender that may cut it short; plain http
// to this machine (loopback_http.cpp).
void hand_to_tracker(Call& c, py::handle socket);
py::object send_to_this_machine(Call& c, py::handle method, py::handle url, py::handle parts,
                                py::dict options);
py::str with_response(const char* prefix, py::handle response);
py::object put_file(Call& c, py::handle self, py::object url, py::handle file_path);

// What the interpreter says (interpreter.cpp).
bool judged_instance(py::handle value, py::handle cls);
py::object interrupt_mark(Call& c);
bool exit_wait_cut_short(Call& c);

// _LogSender: __init__, put, run and report (log_sender.cpp), with the helpers the
// client shares; drain, stop, track, forget and settle (sender_end.cpp).
py::object sender_of(py::handle client);
bool on_sender_thread(Call& c, py::handle sender);
void tell(Call& c, py::handle line);
void change_count(py::handle object, const char* field, int amount);
void give_up_queue(py::handle self);
py::object sender_init(Call& c);
py::object sender_put(Call& c);
py::object sender_run(Call& c);
py::object sender_report(Call& c);
py::object sender_drain(Call& c);
py::object sender_stop(Call& c);
py::object sender_track(Call& c);
py::object sender_forget(Call& c);
py::object sender_settle(Call& c);

// QuenthLogger: __init__ and finish, and the job's end (job.cpp); the end at exit
// (at_exit.cpp); upload_file and upload_log, and what a log call sends (payloads.cpp);
// log and log_thread (log_calls.cpp).
py::object init(Call& c);
py::object finish(Call& c);
[[noreturn]] void raise_dashboard_error(Call& c, py::handle message);
void keep_failure(py::handle self, py::handle error, py::handle error_message);
void end_job(Call& c, py::handle self, py::handle error, py::handle error_message,
             py::object seconds = py::none());
[[noreturn]] void refuse_log_call(Call& c, py::handle self, py::str message);
void announce(Call& c, py::handle error, py::handle error_message);
void finish_at_exit(Call& c, py::handle self, py::object error, py::object error_message);
py::object json_ready(Call& c, py::handle value);
py::object upload_file(Call& c);
py::object upload_log(Call& c);
// A log call's record objects, its files uploaded; in events of at most RECORD_BYTES;
// the call as the sender thread keeps it queued (no pixels).
py::list record_objects(Call& c, py::handle self, py::handle step, py::handle data_log,
                        py::handle file_log);
py::list sized_events(Call& c, py::handle self, py::handle step, py::list payload);
py::tuple sendable(Call& c, py::handle step, py::handle data_log, py::handle file_log);
py::object log(Call& c);
py::object log_thread(Call& c);

}  // namespace quenthor::eventlink
