// A call spread over Ray workers: the cluster it joins (the caller's, RAY_ADDRESS's, or a
// local one it starts and stops), the workers that hold the model, the batches they run
// and what the calling process does with their results: it alone writes the files, sends
// the dashboard records and logs to Weights & Biases, by replaying each batch's log calls
// when the batch comes back, in batch order.
#include "call.h"

#include <string>

namespace quenthor::engine {

namespace {

// How often a batch may lose its worker before the call gives up.
constexpr int kAttemptsPerBatch = 3;
// Seconds that an address named by RAY_ADDRESS has to accept a connection: Ray's own
// connection attempt keeps retrying for minutes and then ends the process.
constexpr double kAddressProbeSeconds = 5.0;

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

// ---------------------------------------------------------------------------
// What the workers are sent

// Whether `path` lies in the interpreter's own folders (the standard library, installed
// packages), where every worker finds the same modules.
bool installed(Call& c, py::handle path, py::handle roots) {
    py::object real = c.global("os").attr("path").attr("realpath")(path);
    for (py::handle root : roots)
        if (truthy(real.attr("startswith")(root))) return true;
    return false;
}

py::list installed_roots(Call& c) {
    py::object os_path = c.global("os").attr("path");
    py::object sys = c.global("sys");
    py::list places;
    py::dict paths = py::module_::import("sysconfig").attr("get_paths")();
    for (const char* key : {"stdlib", "platstdlib", "purelib", "platlib"})
        if (in(py::str(key), paths)) places.append(item(paths, py::str(key)));
    for (const char* prefix : {"prefix", "base_prefix", "exec_prefix"})
        places.append(sys.attr(prefix));
    py::list roots;
    for (py::handle place : places)
        roots.append(py::object(os_path.attr("realpath")(place)) + c.global("os").attr("sep"));
    return roots;
}

// The caller's own modules, loaded from outside the interpreter's folders, as source: the
// model's classes may live in one, which the workers would otherwise fail to import.
py::dict caller_modules(Call& c) {
    py::list roots = installed_roots(c);
    py::dict modules;
    for (py::handle entry : c.global("list")(c.global("sys").attr("modules").attr("items")())) {
        py::object name = item(entry, 0), module = item(entry, 1);
        if (eq(name, py::str("__main__")) || truthy(name.attr("startswith")(
                                                 py::make_tuple("quenthor", "quenthur"))))
            continue;
        py::object file = py::getattr(module, "__file__", py::none());
        if (!PyUnicode_Check(file.ptr()) || !truthy(file.attr("endswith")(".py"))) continue;
        if (installed(c, file, roots)) continue;
        py::object source;
        try {
            source = c.global("open")(file, "encoding"_a = "utf-8").attr("read")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError)) throw;
            continue;
        }
        modules[name] = py::make_tuple(file, source, py::hasattr(module, "__path__"));
    }
    return modules;
}

// The modules that define the model's classes (its own, its layers' or submodules') and
// the preprocessing: a worker imports them before it unpickles the model, since Keras
// finds a layer class of the caller's by the registration that importing it makes.
py::list model_modules(Generation& g) {
    py::list parts;
    parts.append(g.model);
    if (py::hasattr(g.model, "_flatten_layers"))  // Keras
        for (py::handle layer : g.model.attr("_flatten_layers")()) parts.append(layer);
    else if (is_instance(g.model, py::module_::import("torch").attr("nn").attr("Module")))
        for (py::handle module : g.model.attr("modules")()) parts.append(module);
    py::object preprocessing = g.preprocessing;
    if (PyList_Check(preprocessing.ptr())) {
        for (py::handle step : preprocessing) parts.append(step);
    } else if (!preprocessing.is_none()) {
        parts.append(preprocessing);
    }
    py::list names;
    for (py::handle part : parts) {
        py::object name = py::getattr(part, "__module__", py::none());
        if (!PyUnicode_Check(name.ptr()))
            name = py::getattr(py::type::handle_of(part), "__module__", py::none());
        if (PyUnicode_Check(name.ptr()) && !in(name, names)) names.append(name);
    }
    return names;
}

// The model and the preprocessing, pickled once for every worker. A model that cannot be
// pickled is refused before the call starts anything.
py::object pickled_model(Generation& g) {
    py::object cloudpickle = py::module_::import("ray.cloudpickle");
    try {
        return cloudpickle.attr("dumps")(py::make_tuple(g.model, g.preprocessing));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::str message = py::str(
            "the model (with its preprocessing) cannot be sent to the Ray workers: {}; "
            "make it picklable (no open files, locks or threads among its attributes), or "
            "set \"workers\": 0 to run the call in this process").format(describe(e.value()));
        py::raise_from(e, PyExc_TypeError, message.cast<std::string>().c_str());
        throw py::error_already_set();
    }
}

// The Config as a worker needs it: without the keys, which no worker uses.
py::object worker_config(Generation& g) {
    py::object config = py::module_::import("copy").attr("copy")(g.config);
    for (const char* key : {"quenth_api_key", "wandb_api_key", "wandb_entity"})
        py::setattr(config, key, py::none());
    return config;
}

// ---------------------------------------------------------------------------
// The cluster

// "host:port" of a Ray address ("ray://host:port" too), answered within
// kAddressProbeSeconds; other forms ("auto", "local") are left to Ray.
void probe_address(py::handle address) {
    py::str text(address);
    py::object stripped = text.attr("removeprefix")("ray://");
    py::tuple parts = stripped.attr("rpartition")(":");
    py::object host = parts[0], port = parts[2];
    if (!truthy(host) || !truthy(port.attr("isdigit")())) return;
    try {
        py::object socket = py::module_::import("socket");
        socket.attr("create_connection")(py::make_tuple(host.attr("strip")("[]"), py::int_(port)),
                                         "timeout"_a = kAddressProbeSeconds)
            .attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::str message = py::str(
            "no Ray cluster answers at RAY_ADDRESS={!r} ({}): start it (ray start --head), "
            "point RAY_ADDRESS at it, or unset RAY_ADDRESS to let the call start a local "
            "one").format(text, describe(e.value()));
        PyErr_SetString(PyExc_ConnectionError, message.cast<std::string>().c_str());
        throw py::error_already_set();
    }
}

// Joins the cluster that the caller connected to, or the one RAY_ADDRESS names, or starts
// one on this machine; true when this call connected or started it (and so ends that).
bool join_cluster(Call& c, py::handle ray) {
    if (truthy(ray.attr("is_initialized")())) return false;
    py::object address = c.global("os").attr("environ").attr("get")("RAY_ADDRESS");
    py::dict options;
    options["logging_level"] = py::module_::import("logging").attr("WARNING");
    if (address.is_none() || !truthy(address)) {
        // A cluster of this call's own: its workers' output would only be noise here.
        options["include_dashboard"] = false;
        options["log_to_driver"] = false;
    } else {
        probe_address(address);
        options["address"] = address;
    }
    try {
        ray.attr("init")(**options);
    } catch (py::error_already_set& e) {
        // Ray ends the process (SystemExit) when it gives up on a cluster.
        if (!e.matches(PyExc_SystemExit) && !e.matches(PyExc_ConnectionError)) throw;
        PyErr_SetString(PyExc_ConnectionError,
                        ("Ray could not join a cluster" +
                         (address.is_none() ? std::string()
                                            : " at RAY_ADDRESS=" + std::string(py::repr(address))) +
                         ": " + std::string(describe(e.value())))
                            .c_str());
        throw py::error_already_set();
    }
    return true;
}

// A new worker, its set-up with the model under way (await_setups waits for it).
py::object new_worker(py::handle cluster) {
    py::object worker = cluster.attr("worker_class").attr("remote")();
    py::object setup = worker.attr("setup").attr("remote")(cluster.attr("parcel"));
    cluster.attr("setups").attr("append")(setup);
    return worker;
}

// Waits for the workers' set-up: a model that a worker cannot rebuild (a class it cannot
// import) fails here, before anything is written or logged.
void await_setups(py::handle cluster) {
    py::object ray = cluster.attr("ray");
    try {
        ray.attr("get")(cluster.attr("setups"));
    } catch (py::error_already_set& e) {
        if (!e.matches(ray.attr("exceptions").attr("RayError"))) throw;
        py::object cause = py::getattr(e.value(), "cause", py::none());
        py::str message = py::str(
            "a Ray worker could not take the model: {}; the workers need quenthor and the "
            "libraries of the model installed, and the model's classes importable (defined "
            "in a module, not in an interactive session)")
                              .format(describe(cause.is_none() ? e.value() : cause));
        py::raise_from(e, PyExc_RuntimeError, message.cast<std::string>().c_str());
        throw py::error_already_set();
    }
    cluster.attr("setups") = py::list();
}

// ---------------------------------------------------------------------------
// Running batches

// The result of a batch that came back, or what ended it: lost (its worker died, the batch
// is run again) or an error of the run (the model's, say), raised as it was raised.
enum class Outcome { done, lost };

Outcome collect(py::handle cluster, py::handle ref, py::object& result) {
    py::object ray = cluster.attr("ray"), errors = ray.attr("exceptions");
    try {
        result = ray.attr("get")(ref);
        return Outcome::done;
    } catch (py::error_already_set& e) {
        if (e.matches(errors.attr("RayActorError")) || e.matches(errors.attr("WorkerCrashedError")))
            return Outcome::lost;
        if (!e.matches(errors.attr("RayTaskError"))) throw;
        py::object cause = py::getattr(e.value(), "cause", py::none());
        if (cause.is_none()) throw;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
        throw py::error_already_set();
    }
}

// Hands a batch's result to the call's Logger (its log calls, replayed as its groups'
// runs would have made them) and to the stage.
void deliver(Generation& g, py::handle batch, py::handle result, const TakeResult& take,
             const std::function<void(py::handle batch)>& announce) {
    if (announce) announce(batch);
    BatchRun run = batch_run(g, batch);
    py::object logger = batch_logger(g, run);
    logger.attr("update")(*logger_arguments(run));
    replay(item(result, 2), logger);
    take(batch, item(result, 0), item(result, 1), logger);
    advance_progress(g, batch_images(batch));
}

}  // namespace

py::object start_cluster(Generation& g, py::handle workers) {
    Call& c = g.c;
    py::object ray = import_ray(workers);
    py::dict parcel;
    parcel["model"] = pickled_model(g);
    py::dict modules = caller_modules(c);
    parcel["modules"] = modules;
    py::list imports;
    for (py::handle name : model_modules(g))
        if (in(name, modules)) imports.append(name);
    parcel["imports"] = imports;
    parcel["mode"] = g.mode;
    parcel["device_given"] = py::bool_(!g.device_argument.is_none());

    py::object cluster = py::module_::import("types").attr("SimpleNamespace")();
    cluster.attr("ray") = ray;
    cluster.attr("started") = false;
    cluster.attr("workers") = py::list();
    cluster.attr("setups") = py::list();
    g.cluster = cluster;
    cluster.attr("started") = join_cluster(c, ray);

    // Each worker takes its share of the cluster's cores (and accelerators), and its
    // libraries as many threads.
    py::dict resources = ray.attr("cluster_resources")();
    py::object count = index(workers);
    py::object cpus = resources.attr("get")("CPU", 1.0);
    py::object share = cpus / count;
    py::object threads = c.global("max")(1, c.global("int")(share));
    parcel["threads"] = threads;
    py::dict options;
    options["num_cpus"] = share;
    py::object gpus = resources.attr("get")("GPU", 0);
    if (gt(gpus, py::int_(0))) options["num_gpus"] = gpus / count;
    options["max_restarts"] = 0;
    cluster.attr("worker_class") =
        ray.attr("remote")(c.global("_BatchWorker")).attr("options")(**options);
    cluster.attr("parcel") = ray.attr("put")(parcel);
    for (Py_ssize_t i = 0; i < index(workers).cast<Py_ssize_t>(); ++i)
        cluster.attr("workers").attr("append")(new_worker(cluster));
    await_setups(cluster);
    return cluster;
}

// Each idle worker takes the next batch; results are delivered in batch order, whatever
// order they come back in. A batch whose worker was lost runs again on a new worker.
void run_on_cluster(Generation& g, py::handle batches, const TakeResult& take,
                    const std::function<void(py::handle batch)>& announce) {
    Call& c = g.c;
    py::object cluster = g.cluster, ray = cluster.attr("ray");
    py::object config = ray.attr("put")(worker_config(g));
    const Py_ssize_t count = length(batches);
    py::object pending = c.global("list")(c.global("range")(count));
    py::dict flying;  // ObjectRef -> (worker, batch number)
    py::dict results;  // batch number -> result
    py::list idle = list_copy(cluster.attr("workers"));
    std::vector<int> attempts(static_cast<size_t>(count), 0);
    Py_ssize_t next = 0;
    while (next < count) {
        while (length(idle) > 0 && length(pending) > 0) {
            py::object worker = idle.attr("pop")(0), number = pending.attr("pop")(0);
            py::object ref = worker.attr("run").attr("remote")(item(batches, number), config);
            flying[ref] = py::make_tuple(worker, number);
        }
        // A short wait, so that a Ctrl-C is seen between waits.
        py::tuple ready = ray.attr("wait")(c.global("list")(flying), "num_returns"_a = 1,
                                           "timeout"_a = 0.5);
        for (py::handle ref : ready[0]) {
            py::tuple flight = item(flying, ref);
            del_item(flying, ref);
            py::object result;
            if (collect(cluster, ref, result) == Outcome::done) {
                results[flight[1]] = result;
                idle.append(flight[0]);
                continue;
            }
            const Py_ssize_t number = flight[1].cast<Py_ssize_t>();
            if (++attempts[static_cast<size_t>(number)] >= kAttemptsPerBatch)
                throw std::runtime_error("a batch of the call lost its Ray worker " +
                                         std::to_string(kAttemptsPerBatch) +
                                         " times; the cluster keeps losing workers");
            ray.attr("kill")(flight[0], "no_restart"_a = true);
            py::object replacement = new_worker(cluster);
            await_setups(cluster);
            py::list workers;
            for (py::handle worker : cluster.attr("workers"))
                if (!worker.is(flight[0])) workers.append(worker);
            workers.append(replacement);
            cluster.attr("workers") = workers;
            idle.append(replacement);
            pending.attr("insert")(0, number);
        }
        while (in(py::int_(next), results)) {
            py::object result = item(results, py::int_(next));
            del_item(results, py::int_(next));
            deliver(g, item(batches, next), result, take, announce);
            ++next;
        }
    }
}

// Stops the call's workers (their work too, after a Ctrl-C or an error) and leaves the
// cluster if this call joined or started it; quiet, as it runs while a call fails.
void stop_cluster(Generation& g) {
    if (g.cluster.is_none()) return;
    py::object cluster = g.cluster;
    g.cluster = py::none();
    py::object ray = cluster.attr("ray");
    for (py::handle worker : cluster.attr("workers")) {
        try {
            ray.attr("kill")(worker, "no_restart"_a = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (truthy(cluster.attr("started"))) ray.attr("shutdown")();
}

}  // namespace quenthor::engine
