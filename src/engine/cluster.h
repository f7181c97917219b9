// The Ray side of a call, shared by its files: the cluster it runs on (cluster.cpp), what
// its workers are sent (parcel.cpp) and the workers that run its batches (dispatch.cpp).
//
// A call's cluster is a namespace object (Generation::cluster) with: `ray`; `owned`, true
// when the call connected to the cluster itself (and so leaves it); `address`, the
// address of its head; `head`, (host, port) of the head while the call watches it, or
// None; `lost`, set once the head stopped answering; `workers`, every live worker;
// `idle`, those that hold the model and wait for a batch; `flights`, what the workers
// are doing (see dispatch.cpp); `losses`; `parcel` and `worker_class`; `bar`.
#pragma once

#include "generation_state.h"

namespace quenthor::engine {

// The parcel of every worker (its keys in parcel_format.h): the pickled model and
// preprocessing, the caller's modules it needs, those of them to import first, the mode
// and whether the caller named a device; the worker's threads are added by the cluster.
py::dict worker_parcel(Generation& g);
// The Config as a worker needs it: without the keys, which no worker uses.
py::object worker_config(Generation& g);

// Raises ConnectionError, naming the cluster's address, once the probes of its head have
// failed for a few seconds in a row; call it while waiting on the workers.
void check_cluster(py::handle cluster);

// Starts `count` workers and waits until each holds the model.
void start_workers(py::handle cluster, Py_ssize_t count);

}  // namespace quenthor::engine
