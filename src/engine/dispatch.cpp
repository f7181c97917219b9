// The workers of a call and the batches they run. A worker takes the model first (its
// setup), then one batch at a time; the calling process delivers the results in batch
// order, whatever order they come back in: it alone writes the files, sends the dashboard
// records and logs to Weights & Biases, by replaying each batch's log calls.
//
// A worker lost (its process or its node gone: killed, ended by Ray's memory monitor),
// whether it was taking the model or running a batch, is replaced by a new worker, and its
// batch runs again. The loss is charged to the batch it ran, or to the batch whose lost
// worker it was replacing, or at the call's start to its place among the workers.
//
// What the workers are doing is kept in the cluster's `flights`: {ObjectRef: (kind,
// worker, charge, batch number)}, kind "setup" or "run"; the stage under way keeps its
// batches not yet handed out in `pending` and those come back in `results`.
#include "cluster.h"

#include <string>

namespace quenthor::engine {

namespace {

// How often a batch may lose its worker, each loss costing it a new worker: one loss more
// fails the call. A worker's place at the call's start has the same budget for workers
// lost while taking the model.
constexpr int kLossesPerBatch = 2;
// Seconds between looks at the cluster's head and at a Ctrl-C while the workers work.
constexpr double kWaitSeconds = 0.5;

// Whether the error of a worker's task says that the worker is gone, rather than that
// the task failed. A worker whose start failed (its class could not be loaded) is not
// lost: a new one would fail alike.
bool worker_lost(py::handle ray, py::error_already_set& e) {
    py::object errors = ray.attr("exceptions");
    if (e.matches(errors.attr("RayActorError")))
        return !truthy(py::getattr(e.value(), "actor_init_failed", py::bool_(false)));
    for (const char* name :
         {"WorkerCrashedError", "OutOfMemoryError", "NodeDiedError", "LocalRayletDiedError"})
        if (py::hasattr(errors, name) && e.matches(errors.attr(name))) return true;
    return false;
}

// A new worker, taking the model; should it be lost meanwhile, `charge` pays.
void start_worker(py::handle cluster, py::handle charge) {
    py::object worker = cluster.attr("worker_class").attr("remote")();
    py::object setup = worker.attr("setup").attr("remote")(cluster.attr("parcel"));
    cluster.attr("workers").attr("append")(worker);
    cluster.attr("flights")[setup] = py::make_tuple("setup", worker, charge, py::none());
}

void charge_loss(py::handle cluster, py::handle charge, py::error_already_set& lost) {
    py::dict losses = cluster.attr("losses");
    const int count = losses.attr("get")(charge, 0).cast<int>() + 1;
    losses[charge] = count;
    if (count <= kLossesPerBatch) return;
    const bool at_start = eq(item(charge, 0), py::str("start"));
    throw std::runtime_error(
        std::string(at_start ? "a Ray worker was lost " : "a batch of the call lost its Ray "
                                                          "worker ") +
        std::to_string(count) + " times" + (at_start ? " while taking the model" : "") +
        ", the last: " + std::string(describe(lost.value())) +
        "; the cluster keeps losing workers");
}

void replace_worker(py::handle cluster, py::handle worker, py::handle charge,
                    py::error_already_set& lost) {
    py::list workers;
    for (py::handle other : cluster.attr("workers"))
        if (!other.is(worker)) workers.append(other);
    cluster.attr("workers") = workers;
    try {
        cluster.attr("ray").attr("kill")(worker, "no_restart"_a = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    charge_loss(cluster, charge, lost);
    start_worker(cluster, charge);
}

// A worker that cannot take the model (a class it cannot import) fails the call.
[[noreturn]] void raise_setup_error(py::error_already_set& e) {
    py::object cause = py::getattr(e.value(), "cause", py::none());
    py::str message = py::str(
        "a Ray worker could not take the model: {}; the workers need quenthor and the "
        "libraries of the model installed, and the model's classes importable (defined "
        "in a module, not in an interactive session)")
                          .format(describe(cause.is_none() ? e.value() : cause));
    py::raise_from(e, PyExc_RuntimeError, message.cast<std::string>().c_str());
    throw py::error_already_set();
}

// A batch that failed in its run (in the model, say) fails the call with the run's error,
// raised as it was raised.
[[noreturn]] void raise_run_error(py::error_already_set& e) {
    py::object cause = py::getattr(e.value(), "cause", py::none());
    if (cause.is_none() || !e.matches(py::module_::import("ray").attr("exceptions").attr(
                               "RayTaskError")))
        throw e;
    raise_error(cause);
}

// Takes what a finished flight brought: a worker that holds the model, or a batch's
// result, or the loss of its worker.
void land(py::handle cluster, py::handle ref, py::handle batches) {
    py::object ray = cluster.attr("ray");
    py::dict flights = cluster.attr("flights");
    py::tuple flight = item(flights, ref);
    del_item(flights, ref);
    py::object worker = flight[1], charge = flight[2], number = flight[3];
    const bool setup = eq(flight[0], py::str("setup"));
    py::object result;
    try {
        result = ray.attr("get")(ref);
    } catch (py::error_already_set& e) {
        if (!e.matches(ray.attr("exceptions").attr("RayError"))) throw;
        if (!worker_lost(ray, e)) {
            if (setup) raise_setup_error(e);
            raise_run_error(e);
        }
        replace_worker(cluster, worker, charge, e);
        if (!setup) cluster.attr("pending").attr("insert")(0, number);
        return;
    }
    cluster.attr("idle").attr("append")(worker);
    if (setup) return;
    cluster.attr("results")[number] = result;
    // The bar moves as batches end; their results are delivered in order.
    cluster.attr("bar").attr("update")(batch_images(item(batches, number)));
}

// Waits up to kWaitSeconds for the workers, takes what ended, and looks at the cluster.
// Between two waits the call is at a safe point of the exit's.
void wait_for_workers(py::handle cluster, py::handle batches) {
    safe_point();
    py::object ray = cluster.attr("ray");
    py::list waiting(py::module_::import("builtins").attr("list")(cluster.attr("flights")));
    if (length(waiting) > 0) {
        py::tuple ready = ray.attr("wait")(waiting, "num_returns"_a = 1,
                                           "timeout"_a = kWaitSeconds);
        for (py::handle ref : ready[0]) land(cluster, ref, batches);
    }
    check_cluster(cluster);
}

// Hands a batch's result to the call's Logger (its log calls, replayed as its groups'
// runs would have made them) and to the stage.
void deliver(Generation& g, py::handle batch, py::handle result, const TakeResult& take) {
    BatchRun run = batch_run(g, batch);
    py::object logger = batch_logger(g, run);
    logger.attr("update")(*logger_arguments(run));
    replay(item(result, 2), logger);
    take(batch, item(result, 0), item(result, 1), logger);
}

}  // namespace

void start_workers(py::handle cluster, Py_ssize_t count) {
    cluster.attr("pending") = py::list();
    cluster.attr("results") = py::dict();
    for (Py_ssize_t i = 0; i < count; ++i)
        start_worker(cluster, py::make_tuple("start", py::int_(i)));
    while (length(cluster.attr("flights")) > 0) wait_for_workers(cluster, py::none());
}

void run_on_cluster(Generation& g, py::handle batches, const TakeResult& take,
                    const std::function<void(py::handle batch)>& announce) {
    py::object cluster = g.cluster, ray = cluster.attr("ray");
    py::object config = ray.attr("put")(worker_config(g));
    py::object stage = cluster.attr("stages");
    cluster.attr("stages") = stage + py::int_(1);
    const Py_ssize_t count = length(batches);
    py::list pending;
    for (Py_ssize_t i = 0; i < count; ++i) pending.append(py::int_(i));
    cluster.attr("pending") = pending;
    py::dict results;
    cluster.attr("results") = results;
    py::list idle = cluster.attr("idle");
    py::dict flights = cluster.attr("flights");
    // A batch is announced as it is first handed to a worker, not again when a lost
    // worker makes it run again.
    py::set announced;
    Py_ssize_t next = 0;
    while (next < count) {
        while (length(idle) > 0 && length(pending) > 0) {
            py::object worker = idle.attr("pop")(0), number = pending.attr("pop")(0);
            if (announce && !announced.contains(number)) {
                announced.add(number);
                announce(item(batches, number));
            }
            py::object ref = worker.attr("run").attr("remote")(item(batches, number), config);
            flights[ref] = py::make_tuple("run", worker, py::make_tuple("batch", stage, number),
                                          number);
        }
        wait_for_workers(cluster, batches);
        while (in(py::int_(next), results)) {
            py::object result = item(results, py::int_(next));
            del_item(results, py::int_(next));
            deliver(g, item(batches, next), result, take);
            ++next;
        }
    }
}

}  // namespace quenthor::engine
