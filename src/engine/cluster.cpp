#include "call.h"
namespace quenthor::engine {
py::object start_cluster(Generation&, py::handle) { throw std::runtime_error("no cluster yet"); }
void run_on_cluster(Generation&, py::handle, const TakeResult&, const std::function<void(py::handle)>&) {}
void stop_cluster(Generation&) {}
void define_worker(Module&) {}
}
