// How long the client waits for a service that answers nothing: one wait that draining
// the queue and ending the job share, counted from the service's last answer.
#include "eventlink.h"

#include <algorithm>

namespace quenthor::eventlink {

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

}  // namespace quenthor::eventlink
