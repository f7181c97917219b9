// The Ray cluster of a call spread over workers: which one it runs on (the caller's, the
// one RAY_ADDRESS names, the one `ray start` last started on this machine, or a local one
// that it starts), the line that says so, the watch on the cluster's head while the call
// waits on its workers, and leaving what the call joined or started.
#include "cluster.h"
#include "parcel_format.h"

#include <string>

namespace quenthor::engine {

namespace {

// Seconds that an address the call is to join has to accept a connection: Ray's own
// connection attempt keeps retrying for minutes and then ends the process.
constexpr double kAddressProbeSeconds = 5.0;
// A head whose probes have failed for this long, counted from the first that failed, is
// lost. Ray itself ends a process whose cluster's head has not answered for 60 s, at once
// and without an exception, so the call must notice it well before: it ends its job and
// its W&B run as failed, and leaves the cluster (which keeps Ray from ending the process).
constexpr double kHeadLostSeconds = 5.0;
// How often the watch asks the head, and how long each answer may take.
constexpr double kHeadProbeSeconds = 1.0;
// Failed probes in a row that a loss takes besides: the call probes only while it waits
// on its workers, so two failures either side of a long wait (a batch's logging) are no
// five seconds of failures.
constexpr long kHeadLostProbes = static_cast<long>(kHeadLostSeconds / kHeadProbeSeconds);

std::string workers_text(py::handle workers) {
    return "\"workers\": " + std::string(py::str(workers));
}

py::object import_ray(py::handle workers) {
    try {
        return py::module_::import("ray");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        py::raise_from(e, PyExc_ImportError,
                       (workers_text(workers) +
                        " spreads the call over Ray workers, but Ray is not installed: "
                        "pip install \"ray==2.61.0\", or set \"workers\": 0")
                           .c_str());
        throw py::error_already_set();
    }
}

[[noreturn]] void raise_connection_error(py::handle message) {
    PyErr_SetString(PyExc_ConnectionError, py::str(message).cast<std::string>().c_str());
    throw py::error_already_set();
}

py::object monotonic() { return py::module_::import("time").attr("monotonic")(); }

// ---------------------------------------------------------------------------
// Addresses

// (host, port) of a Ray address "host:port" (or "ray://host:port"); None for other forms
// ("auto", "local"), which are left to Ray.
py::object host_and_port(py::handle address) {
    py::object stripped = py::str(address).attr("removeprefix")("ray://");
    py::tuple parts = stripped.attr("rpartition")(":");
    py::object host = parts[0], port = parts[2];
    if (!truthy(host) || !truthy(port.attr("isdigit")())) return py::none();
    return py::make_tuple(host.attr("strip")("[]"), py::int_(port));
}

// None when something accepts a connection at `where`, (host, port), within `seconds`;
// else the error.
py::object connection_error(py::handle where, double seconds) {
    try {
        py::module_::import("socket")
            .attr("create_connection")(where, "timeout"_a = seconds)
            .attr("close")();
        return py::none();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return e.value();
    }
}

// Refuses an address (described by `named`) where no cluster answers within
// kAddressProbeSeconds, saying what to do (`advice`).
void probe_address(py::handle address, py::handle named, const char* advice) {
    py::object where = host_and_port(address);
    if (where.is_none()) return;
    py::object error = connection_error(where, kAddressProbeSeconds);
    if (error.is_none()) return;
    raise_connection_error(
        py::str("no Ray cluster answers at {} ({}): {}").format(named, describe(error), advice));
}

// The address that `ray start` last left on this machine, as Ray looks it up when given
// none (in the folder of RAY_TMPDIR, else TMPDIR, else /tmp), with that file's path; None
// when there is none.
py::object address_left_by_ray_start(py::object& file) {
    try {
        file = py::module_::import("ray._common.utils").attr("get_ray_address_file")(py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        return py::none();  // a Ray that keeps it elsewhere: its own lookup decides
    }
    try {
        py::object open = py::module_::import("builtins").attr("open");
        py::object text = open(file, "encoding"_a = "utf-8").attr("read")().attr("strip")();
        return truthy(text) ? text : py::object(py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
        return py::none();
    }
}

// ---------------------------------------------------------------------------
// Joining

// Connects to the cluster that the caller connected to, or the one RAY_ADDRESS names, or
// the one `ray start` last started on this machine, or starts one, and sets `owned` when
// the call connected itself. Returns how it found the cluster, for the cluster's line.
std::string join_cluster(Call& c, py::handle cluster) {
    py::object ray = cluster.attr("ray");
    if (truthy(ray.attr("is_initialized")())) return "the cluster that this process joined";
    py::dict options;
    options["logging_level"] = py::module_::import("logging").attr("WARNING");
    // The workers' own output would only be noise here: the calling process shows the
    // call's progress.
    options["log_to_driver"] = false;
    py::object variable = c.global("os").attr("environ").attr("get")("RAY_ADDRESS");
    py::object file = py::none();
    std::string how;
    py::object described = py::none();
    if (!variable.is_none() && truthy(variable)) {
        described = py::str("RAY_ADDRESS={!r}").format(variable);
        probe_address(variable, described,
                      "start it (ray start --head), point RAY_ADDRESS at it, or unset "
                      "RAY_ADDRESS to let the call start a local one");
        options["address"] = variable;
        how = "joined the cluster that RAY_ADDRESS names";
    } else if (py::object left = address_left_by_ray_start(file); !left.is_none()) {
        described = py::str("{}, the address that `ray start` left in {}").format(left, file);
        probe_address(left, described,
                      "that cluster has stopped: delete the file to let the call start a "
                      "local cluster, or set RAY_ADDRESS to a running one");
        options["address"] = left;
        how = "joined the cluster that `ray start` left in " + std::string(py::str(file));
    } else {
        options["include_dashboard"] = false;
        how = "started a local cluster";
    }
    try {
        ray.attr("init")(**options);
    } catch (py::error_already_set& e) {
        // Ray ends the process (SystemExit) when it gives up on a cluster.
        if (!e.matches(PyExc_SystemExit) && !e.matches(PyExc_ConnectionError)) throw;
        std::string where = described.is_none() ? "" : " at " + std::string(py::str(described));
        raise_connection_error(py::str("Ray could not join a cluster" + where + ": " +
                                       std::string(describe(e.value()))));
    }
    cluster.attr("owned") = true;
    return how;
}

// The address of the cluster's head, and whether the call watches it: not through the
// Ray client ("ray://"), whose process never talks to the head itself.
void locate_head(py::handle cluster) {
    py::object ray = cluster.attr("ray");
    const bool client = truthy(
        py::module_::import("ray.util.client").attr("ray").attr("is_connected")());
    py::object address = py::str("an address that the Ray client keeps to itself");
    try {
        address = ray.attr("get_runtime_context")().attr("gcs_address");
    } catch (py::error_already_set& e) {
        if (!client || !e.matches(PyExc_Exception)) throw;
    }
    cluster.attr("address") = address;
    cluster.attr("head") = client ? py::object(py::none()) : host_and_port(address);
    cluster.attr("head_asked") = monotonic();
    cluster.attr("head_failing_since") = py::none();
    cluster.attr("head_failures") = 0;
}

py::str counted(py::handle count, const char* one, const char* many) {
    return py::str("{:g} {}").format(count, eq(count, py::int_(1)) ? one : many);
}

// One line on which cluster the call runs: how it found it, its address, nodes and CPUs,
// and the call's workers (`count` of the `workers` asked for).
void tell_cluster(Generation& g, py::handle cluster, const std::string& how, py::handle cpus,
                  py::handle count, py::handle workers, py::handle threads) {
    if (lt(g.config.attr("verbose"), py::int_(1))) return;
    Py_ssize_t nodes = 0;
    for (py::handle node : cluster.attr("ray").attr("nodes")())
        if (truthy(item(node, py::str("Alive")))) ++nodes;
    py::str fewer("");
    if (lt(count, workers))
        fewer = py::str(" (not {}: no stage of the call has more batches)").format(workers);
    g.print(py::str("Ray: {}: {} ({}, {}); {} of {} each{}")
                .format(how, cluster.attr("address"), counted(py::int_(nodes), "node", "nodes"),
                        counted(cpus, "CPU", "CPUs"), counted(count, "worker", "workers"),
                        counted(threads, "thread", "threads"), fewer));
}

// Ray shares a cluster's CPUs (and GPUs) among the workers in parts of at least 0.0001:
// more workers than that leaves each none, which Ray refuses in words that do not name
// `workers`.
void check_worker_share(py::handle workers, py::handle total, const char* resource) {
    if (!gt(total, py::int_(0))) return;
    py::object integer = py::module_::import("builtins").attr("int");
    if (gt(integer(total / index(workers) * py::int_(10000)), py::int_(0))) return;
    throw py::value_error(
        py::str("workers must be at most {} on this cluster (Ray shares its {} {}s among the "
                "workers in parts of at least 0.0001), got {}")
            .format(integer(total * py::int_(10000)), py::str("{:g}").format(total), resource,
                    py::repr(workers))
            .cast<std::string>());
}

}  // namespace

void check_cluster(py::handle cluster) {
    py::object head = cluster.attr("head");
    if (head.is_none()) return;
    py::object now = monotonic();
    if (lt(now - cluster.attr("head_asked"), py::float_(kHeadProbeSeconds))) return;
    cluster.attr("head_asked") = now;
    py::object error = connection_error(head, kHeadProbeSeconds);
    if (error.is_none()) {
        cluster.attr("head_failing_since") = py::none();
        cluster.attr("head_failures") = 0;
        return;
    }
    // The silence counts from the first failed probe, not from the last answer: the last
    // probe may lie any time before, however long the call went without probing.
    if (cluster.attr("head_failing_since").is_none()) cluster.attr("head_failing_since") = now;
    const long failures = cluster.attr("head_failures").cast<long>() + 1;
    cluster.attr("head_failures") = failures;
    py::object silent = now - cluster.attr("head_failing_since");
    if (lt(silent, py::float_(kHeadLostSeconds)) || failures < kHeadLostProbes) return;
    cluster.attr("lost") = true;
    raise_connection_error(
        py::str("the Ray cluster at {} is lost: its head has not answered for {:.0f} s ({})")
            .format(cluster.attr("address"), silent, describe(error)));
}

py::object start_cluster(Generation& g, py::handle workers) {
    Call& c = g.c;
    py::object ray = import_ray(workers);
    // A worker beyond the call's batches would only take the model and wait; a resumed
    // call that has every image back runs nothing at all.
    const Py_ssize_t batches = most_batches(g);
    if (batches == 0) return py::none();
    py::dict parcel = worker_parcel(g);

    py::object cluster = py::module_::import("types").attr("SimpleNamespace")(
        "ray"_a = ray, "owned"_a = false, "address"_a = py::none(), "head"_a = py::none(),
        "lost"_a = false, "workers"_a = py::list(), "idle"_a = py::list(),
        "flights"_a = py::dict(), "losses"_a = py::dict(), "stages"_a = 0, "bar"_a = py::none());
    g.cluster = cluster;
    const std::string how = join_cluster(c, cluster);
    locate_head(cluster);

    // Each worker takes its share of the cluster's cores (and accelerators), and its
    // libraries as many threads: a share of `workers`, however many start, so that a
    // call of few batches computes with the threads (and so the rounding) of a larger one.
    py::dict resources = ray.attr("cluster_resources")();
    py::object cpus = resources.attr("get")("CPU", 1.0);
    py::object gpus = resources.attr("get")("GPU", 0);
    check_worker_share(workers, cpus, "CPU");
    check_worker_share(workers, gpus, "GPU");
    py::object share = cpus / index(workers);
    py::object threads = c.global("max")(1, c.global("int")(share));
    parcel[parcel_format::kThreads] = threads;
    py::object count = c.global("min")(index(workers), batches);
    tell_cluster(g, cluster, how, cpus, count, workers, threads);
    py::dict options;
    options["num_cpus"] = share;
    if (gt(gpus, py::int_(0))) options["num_gpus"] = gpus / index(workers);
    options["max_restarts"] = 0;
    cluster.attr("worker_class") =
        ray.attr("remote")(c.global("_BatchWorker")).attr("options")(**options);
    cluster.attr("parcel") = ray.attr("put")(parcel);
    start_workers(cluster, count.cast<Py_ssize_t>());
    return cluster;
}

// Stops the call's workers (their work too, after a Ctrl-C or an error) and leaves the
// cluster if this call joined or started it; quiet, as it runs while a call fails. Once
// the head is lost nothing is asked of the cluster but to be left: Ray would wait for the
// head to end a worker that it had not yet placed.
void stop_cluster(Generation& g) {
    if (g.cluster.is_none()) return;
    py::object cluster = g.cluster;
    g.cluster = py::none();
    py::object ray = cluster.attr("ray");
    if (!truthy(cluster.attr("lost"))) {
        for (py::handle worker : cluster.attr("workers")) {
            try {
                ray.attr("kill")(worker, "no_restart"_a = true);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    if (truthy(cluster.attr("owned"))) ray.attr("shutdown")();
}

}  // namespace quenthor::engine
