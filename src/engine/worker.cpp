// A Ray worker of a call (an actor, one process): it receives the model once, then runs
// the batches it is handed exactly as the calling process would run them, logging into
// a _RecordedLog whose calls go back with the batch's images. Each worker is a process
// of its own, so the actor keeps its state on its class, in that process.
//
// Ray finds an actor's methods among the class's plain functions and bound methods; the
// package's functions are neither, so each method is bound to the class itself.
//
// The caller's own modules that the model needs (where its classes live) are sent along
// as source, and served to the worker's imports by _ShippedModules when the worker cannot
// import them itself: a worker on another machine does not find the caller's files.
#include "generation_state.h"
#include "parcel_format.h"

#include <fcntl.h>
#include <unistd.h>

namespace quenthor::engine {

namespace {

// ---------------------------------------------------------------------------
// _ShippedModules: a finder and loader, last on the worker's sys.meta_path, for the
// modules given as {name: (file name, source, is_package)}.

py::object shipped_init(Call& c) {
    c.arg(0).attr("modules") = c.arg(1);
    return py::none();
}

py::object shipped_find_spec(Call& c) {
    py::handle self = c.arg(0), name = c.arg(1);
    py::object modules = self.attr("modules");
    if (!in(name, modules)) return py::none();
    py::tuple entry = item(modules, name);
    py::object spec = c.global("spec_from_loader")(
        name, self, "origin"_a = entry[parcel_format::kFileName],
        "is_package"_a = entry[parcel_format::kIsPackage]);
    spec.attr("has_location") = true;
    return spec;
}

py::object shipped_create_module(Call&) { return py::none(); }  // the default module

py::object shipped_exec_module(Call& c) {
    py::handle self = c.arg(0), module = c.arg(1);
    py::tuple entry = item(self.attr("modules"), module.attr("__name__"));
    py::object code = c.global("compile")(entry[parcel_format::kSource],
                                          entry[parcel_format::kFileName], "exec");
    c.global("exec")(code, module.attr("__dict__"));
    return py::none();
}

// ---------------------------------------------------------------------------
// _BatchWorker

// TensorFlow announces itself on standard error while it loads (oneDNN, the processor's
// instructions), from C++ and before any setting can quiet it. A worker loads it with its
// standard error set aside, so that these lines do not reach the caller's output once
// per worker; an import that fails says why in its exception.
py::object import_tensorflow_quietly(Call& c) {
    c.global("sys").attr("stderr").attr("flush")();
    const int kept = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (kept >= 0 && sink >= 0) dup2(sink, STDERR_FILENO);
    if (sink >= 0) close(sink);
    auto restore = [kept] {
        if (kept < 0) return;
        dup2(kept, STDERR_FILENO);
        close(kept);
    };
    py::object tensorflow = cleaning_up_on_error([] { return import_tensorflow(); }, restore);
    restore();
    return tensorflow;
}

// Both libraries use the worker's share of the cores; a library that has started
// computing keeps its setting.
void use_threads(Call& c, py::handle mode, py::handle threads) {
    auto attempt = [](auto&& set) {
        try {
            set();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
        }
    };
    py::object torch = c.global("torch");
    attempt([&] { torch.attr("set_num_threads")(threads); });
    attempt([&] { torch.attr("set_num_interop_threads")(threads); });
    if (!eq(mode, py::str("tf"))) return;
    py::object threading = import_tensorflow_quietly(c).attr("config").attr("threading");
    attempt([&] { threading.attr("set_intra_op_parallelism_threads")(threads); });
    attempt([&] { threading.attr("set_inter_op_parallelism_threads")(threads); });
}

// The model and the preprocessing, unpickled. That is the worker's own step, which a call
// in one process never takes, so its warnings say nothing about the call and stay here:
// Keras warns of a compiled model whose optimiser's state does not match the optimiser it
// rebuilds (never trained, or no longer trainable) that the state is not loaded.
py::tuple unpickled(py::handle pickled) {
    py::object warnings = py::module_::import("warnings");
    With quiet(warnings.attr("catch_warnings")());
    warnings.attr("simplefilter")("ignore");
    py::tuple sent = py::module_::import("ray.cloudpickle").attr("loads")(pickled);
    quiet.close();
    return sent;
}

// setup(worker, parcel): `parcel` holds the mode, the thread count, whether the caller
// named a device, the caller's modules (and those of them to import first) and the
// pickled (model, preprocessing).
py::object worker_setup(Call& c) {
    py::handle worker = c.arg(0), parcel = c.arg(1);
    using namespace parcel_format;
    py::object mode = field(parcel, kMode);
    use_threads(c, mode, field(parcel, kThreads));
    py::object finder = c.global("_ShippedModules")(field(parcel, kModules));
    c.global("sys").attr("meta_path").attr("append")(finder);
    py::object import_module = py::module_::import("importlib").attr("import_module");
    for (py::handle name : field(parcel, kImports)) import_module(name);
    py::tuple sent = unpickled(field(parcel, kModel));
    worker.attr("model") = sent[0];
    worker.attr("preprocessing") = sent[1];
    worker.attr("mode") = mode;
    worker.attr("device_given") = field(parcel, kDeviceGiven);
    return py::none();
}

// run(worker, batch, config): the batch's (images, logits, recorded log calls).
py::object worker_run(Call& c) {
    py::handle worker = c.arg(0), batch = c.arg(1);
    py::object config = py::reinterpret_borrow<py::object>(c.arg(2));
    if (!truthy(worker.attr("device_given")))
        config.attr("device") = c.global("get_device")(worker.attr("mode"));
    Generation g(c, worker.attr("model"), config.attr("class_list"), worker.attr("mode"));
    g.preprocessing = worker.attr("preprocessing");
    g.config = config;
    bind_backend(g);
    // Progress bars of a worker's runs would only reach the calling process's output as
    // noise (where the caller's ray.init forwards the workers' output): the calling
    // process shows one bar for the whole call. The runs' modules are loaded by now.
    quiet_run_bars(c);
    build_lists(g);
    py::object recorded = c.global("_RecordedLog")();
    // A worker's "tf" runs share their compiled steps, as the runs of one call do.
    py::object call_steps = py::getattr(g.loop, "_call_steps", py::none());
    if (!py::hasattr(worker, "steps")) worker.attr("steps") = py::dict();
    py::object token = call_steps.is_none() ? py::object(py::none())
                                            : call_steps.attr("set")(worker.attr("steps"));
    py::tuple result = cleaning_up_on_error([&] { return run_batch(g, batch, recorded); },
                                            [&] {
                                                if (!token.is_none())
                                                    call_steps.attr("reset")(token);
                                            });
    if (!token.is_none()) call_steps.attr("reset")(token);
    return py::make_tuple(result[0], result[1], recorded.attr("calls"));
}

// The worker's process id, for those who watch the workers.
py::object worker_pid(Call& c) { return c.global("os").attr("getpid")(); }

}  // namespace

void define_worker(Module& m) {
    ClassBuilder shipped = m.cls("_ShippedModules",
                                 "Serves the calling process's own modules to a worker's imports.");
    shipped.def({"__init__", {"self", "modules"}, shipped_init});
    shipped.def({"find_spec", {"self", "fullname", "path", "target"}, shipped_find_spec},
                py::make_tuple(py::none()));
    shipped.def({"create_module", {"self", "spec"}, shipped_create_module});
    shipped.def({"exec_module", {"self", "module"}, shipped_exec_module});
    m.add("_ShippedModules", shipped);

    ClassBuilder builder = m.cls("_BatchWorker", "A Ray worker of a call spread over a cluster.");
    py::object worker = m.add("_BatchWorker", builder);
    static const FunctionDef methods[] = {
        {"setup", {"worker", "parcel"}, worker_setup},
        {"run", {"worker", "batch", "config"}, worker_run},
        {"pid", {"worker"}, worker_pid},
    };
    py::object bind = py::module_::import("types").attr("MethodType");
    for (const FunctionDef& method : methods) {
        py::object function = make_function(method, m.globals(),
                                            py::str("_BatchWorker.") + py::str(method.name));
        py::setattr(worker, method.name, bind(function, worker));
    }
}

}  // namespace quenthor::engine
