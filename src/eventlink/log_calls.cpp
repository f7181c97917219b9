// QuenthLogger's log calls: `log` queues a call for the sender thread, which sends it by
// `log_thread` (what they send: payloads.cpp).
#include "eventlink.h"

namespace quenthor::eventlink {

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

py::object log_thread(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1);
    py::list payload = record_objects(c, self, step, c.arg(2), c.arg(3));
    if (payload.empty()) return py::none();
    for (py::handle records : sized_events(c, self, step, payload)) {
        py::dict wrapped;
        wrapped["data"] = records;
        self.attr("upload_log")(step, wrapped);
    }
    return py::none();
}

}  // namespace quenthor::eventlink
