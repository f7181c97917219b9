// Where the log calls go, and the Logger's start and end: the dashboard client, the
// Weights & Biases run with what it puts into the process environment, and Logger.finish.
#include "runlog.h"

#include <optional>

namespace quenthor::runlog {

static py::object no_op(Call&) { return py::none(); }

// The Weights & Biases metric that holds the step of the run that logged.
static const char* const kWandbStep = "run_step";

static py::object to_wandb_value(py::handle value, py::handle quenth_file) {
    if (is_instance(value, quenth_file)) return value.attr("to_wandb_image")();
    if (!py::isinstance<py::iterable>(value)) return py::reinterpret_borrow<py::object>(value);
    py::list records(py::reinterpret_borrow<py::object>(value));
    py::list images;
    for (py::handle record : records) {
        if (!is_instance(record, quenth_file)) return py::reinterpret_borrow<py::object>(value);
        images.append(record.attr("to_wandb_image")());
    }
    return images;
}

// A data record under `key` as Weights & Biases takes it. W&B keeps at most
// Table.MAX_ROWS rows of a table (and cuts the rest without a word), so a larger table
// goes as several, under `key`, then `key`_2, `key`_3, ..., each of that many rows.
static void add_wandb_record(py::handle wandb, py::dict& wandb_logs, py::handle key,
                             py::handle record) {
    py::object rows = py::getattr(record, "rows", py::none());
    py::object most = py::getattr(wandb.attr("Table"), "MAX_ROWS", py::none());
    const Py_ssize_t limit = most.is_none() ? 0 : index(most).cast<Py_ssize_t>();
    if (limit == 0 || rows.is_none() || length(rows) <= limit ||
        record.attr("columns").is_none() || eq(record.attr("content_type"), py::str("VEGA"))) {
        wandb_logs[key] = record.attr("to_wandb")();
        return;
    }
    for (Py_ssize_t start = 0, part = 1; start < length(rows); start += limit, ++part) {
        py::list copies;
        for (py::handle row : item(rows, span(start, start + limit))) copies.append(list_copy(row));
        py::object name = part == 1 ? py::reinterpret_borrow<py::object>(key)
                                    : py::str("{}_{}").format(key, part);
        wandb_logs[name] = wandb.attr("Table")("columns"_a = record.attr("columns"),
                                               "data"_a = copies);
    }
}

// The whole result table of a summary record (see table_records.cpp), as a file of the
// run's artifact "result_table".
static void log_whole_table(py::handle wandb, py::handle record) {
    py::object path = py::getattr(record, "whole_table", py::none());
    if (path.is_none()) return;
    py::object artifact = wandb.attr("Artifact")("result_table", "type"_a = "result_table");
    artifact.attr("add_file")(path);
    wandb.attr("log_artifact")(artifact);
}

// What a log call gives Weights & Biases (the module captured when it was made): the
// records converted, and the run's step.
static py::object wandb_log(Call& c) {
    py::handle wandb = c.captured(0);
    py::handle step = c.arg(0), data_log = c.arg(1), file_log = c.arg(2);
    py::object quenth_file = c.global("QuenthFile"), quenth_data = c.global("QuenthData");
    py::dict wandb_logs;
    py::list whole_tables;
    for (py::handle entry : file_log.attr("items")())
        wandb_logs[item(entry, 0)] = to_wandb_value(item(entry, 1), quenth_file);
    for (py::handle entry : data_log.attr("items")()) {
        py::object value = item(entry, 1);
        if (!is_instance(value, quenth_data)) {
            wandb_logs[item(entry, 0)] = value;
            continue;
        }
        add_wandb_record(wandb, wandb_logs, item(entry, 0), value);
        whole_tables.append(value);
    }
    // Each run counts its steps from 0, and W&B's own step only ever grows: the run's step
    // goes along as the metric that the run's charts are drawn over (see start_wandb).
    wandb_logs[py::str(kWandbStep)] = step;
    wandb.attr("log")(wandb_logs);
    for (py::handle record : whole_tables) log_whole_table(wandb, record);
    return py::none();
}

// Weights & Biases takes a log call on the caller's time: each image record becomes a
// media file of its own (the PNG read back, measured and copied into the run) and the
// whole call is serialised, which at verbose 1 on a model's every class costs more than
// the rest of the logging together. So one thread per process hands the log calls to
// W&B, in their order, while the call goes on. A Logger keeps its calls not yet seen
// done (`_wandb_pending`); at most kWandbBacklog wait, so that a slow W&B holds the call
// back rather than piling up its records. An error there is raised by the Logger's next
// log call, or by its `finish`.
constexpr Py_ssize_t kWandbBacklog = 8;

// Waits for the Logger's oldest log calls until at most `backlog` are pending, then
// raises the first error among those it saw end.
static void wait_for_wandb(py::handle logger, Py_ssize_t backlog) {
    py::list pending = logger.attr("_wandb_pending");
    std::optional<py::object> failure;
    while (length(pending) > 0 &&
           (length(pending) > backlog || truthy(item(pending, 0).attr("done")()))) {
        py::object oldest = item(pending, 0);
        py::object error = oldest.attr("exception")();
        pending.attr("pop")(0);
        if (!error.is_none() && !failure) failure = error;
    }
    if (failure) raise_error(*failure);
}

// Every log call that the Logger handed to W&B is in the run, or the first error is
// raised. With `abandon` (a Ctrl-C ended the call), those not yet begun are dropped.
static void drain_wandb(py::handle logger, bool abandon) {
    if (!py::hasattr(logger, "_wandb_pending")) return;
    if (abandon)
        for (py::handle future : py::list(logger.attr("_wandb_pending")))
            future.attr("cancel")();
    wait_for_wandb(logger, 0);
}

// The dashboard gets the log call first and reads it on its own thread; the Weights &
// Biases thread only reads the same records and builds new objects.
static py::object dual_log(Call& c) {
    static const FunctionDef to_wandb{"wandb_log", {"step", "data_log", "file_log"}, wandb_log};
    py::handle logger = c.captured(0);
    py::handle step = c.arg(0), data_log = c.arg(1), file_log = c.arg(2);
    if (truthy(logger.attr("quenth_logging")))
        logger.attr("quenth_run").attr("log")(step, data_log, file_log);

    wait_for_wandb(logger, kWandbBacklog - 1);
    py::object log = c.closure(to_wandb, py::make_tuple(c.global("wandb")));
    logger.attr("_wandb_pending").attr("append")(
        submit_or_run(process_pool(c, "_wandb_writer", "quenthor-wandb", 1), log,
                      py::make_tuple(step, data_log, file_log)));
    return py::none();
}

// Waits until the W&B thread has handed on every log call given to it so far (another
// Logger's too), so that none reaches a run started after it.
static void settle_wandb(Call& c) {
    static const FunctionDef nothing{"nothing", {}, no_op};
    py::object writer = c.global("_wandb_writer");
    if (writer.is_none() || !eq(item(writer, 0), c.global("os").attr("getpid")())) return;
    submit_or_run(item(writer, 1), c.closure(nothing, py::tuple()), py::tuple())
        .attr("result")();
}

// Every Config attribute but the two keys, then what describes the first run.
static py::object run_configuration(Call& c, py::handle self, py::handle config, py::handle type) {
    py::object config_dict = c.global("vars")(c.global("copy").attr("copy")(config));
    del_item(config_dict, py::str("quenth_api_key"));
    py::str wandb_key("wandb_api_key");
    if (in(wandb_key, config_dict)) del_item(config_dict, wandb_key);
    py::dict run;
    run["objectives"] = self.attr("objective_names");
    run["transforms"] = self.attr("transform_names");
    run["base class labels"] = self.attr("base_class_labels");
    run["target class labels"] = self.attr("target_class_labels");
    run["type"] = type;
    config_dict.attr("update")(run);
    return config_dict;
}

static py::object wandb_key_of(py::handle config) {
    return py::getattr(config, "wandb_api_key", py::none());
}

// The variables of the process environment that differ from `before` (a copy of it), each
// with its value in `before`, or None where it had none.
static py::dict environment_changes(Call& c, py::handle before) {
    py::object environ = c.global("os").attr("environ");
    py::dict changes;
    for (py::handle entry : environ.attr("items")()) {
        py::object name = item(entry, 0), earlier = before.attr("get")(name);
        if (!eq(earlier, item(entry, 1))) changes[name] = earlier;
    }
    for (py::handle name : before)
        if (!in(name, environ)) changes[name] = before[name];
    return changes;
}

static void restore_environment(Call& c, py::handle changes) {
    py::object environ = c.global("os").attr("environ");
    for (py::handle entry : changes.attr("items")()) {
        py::object name = item(entry, 0), value = item(entry, 1);
        if (value.is_none())
            environ.attr("pop")(name, py::none());
        else
            environ[name] = value;
    }
}

// Starts the W&B run. What the start puts into the process environment (the key, which
// every child process would inherit, and what the W&B client sets itself) is kept in
// `_environment_before_wandb`, for `finish` to put back; a start that fails puts it back
// at once.
static void start_wandb(Call& c, py::handle self, py::handle config, py::handle config_dict) {
    // What an earlier run handed on goes to that run, not to this one.
    settle_wandb(c);
    py::object environ = c.global("os").attr("environ");
    py::object before = c.global("dict")(environ);
    cleaning_up_on_error(
        [&] {
            environ[py::str("WANDB_API_KEY")] = wandb_key_of(config);
            environ[py::str("WANDB_SILENT")] = py::str("true");
            py::object wandb = c.global("wandb");
            wandb.attr("init")("entity"_a = config.attr("wandb_entity"),
                               "project"_a = config.attr("project_name"), "reinit"_a = true,
                               "config"_a = config_dict);
            // A call's runs (baseline, prototype batches, isolations) each step from 0:
            // charts drawn over the run's step show every run's steps as they were.
            wandb.attr("define_metric")(kWandbStep);
            wandb.attr("define_metric")("*", "step_metric"_a = kWandbStep);
        },
        [&] { restore_environment(c, environment_changes(c, before)); });
    self.attr("_environment_before_wandb") = environment_changes(c, before);
}

py::object logger_init(Call& c) {
    static const FunctionDef silent{"<lambda>", {"s", "d", "f"}, no_op};
    static const FunctionDef dual{"dual_log", {"step", "data_log", "file_log"}, dual_log};
    py::handle self = c.arg(0), config = c.arg(1), type = c.arg(6);
    // Inside generate, the call learns of every Logger its runs make, so that it can end
    // their job and run when it fails, also before a run has handed its Logger back.
    py::object call_loggers = c.global("_call_loggers").attr("get")();
    if (!call_loggers.is_none()) call_loggers.attr("append")(self);
    // Every image file name that the call's runs gave out (see ImageNames).
    self.attr("file_names") = py::set();
    self.attr("update")(config, c.arg(2), c.arg(3), c.arg(4), c.arg(5), type);
    py::object config_dict = run_configuration(c, self, config, type);

    if (truthy(self.attr("quenth_logging"))) {
        py::object client = c.global("QuenthLogger")(config.attr("quenth_api_key"), config_dict);
        // The call's own end finishes the client; an exit before it cut the call off.
        if (!call_loggers.is_none()) client.attr("_call_running") = true;
        self.attr("quenth_run") = client;
        self.attr("logging_fn") = client.attr("log");
    } else {
        self.attr("logging_fn") = c.closure(silent, py::tuple());
    }
    if (!wandb_key_of(config).is_none()) {
        start_wandb(c, self, config, config_dict);
        self.attr("_wandb_pending") = py::list();
        self.attr("logging_fn") = c.closure(dual, py::make_tuple(self));
    }
    return py::none();
}

// Run in a forked child (see os.register_at_fork). W&B keeps its media files in a temporary
// folder of the process that imported it, which it deletes at that process's exit; a
// child's copy would delete it at the child's exit, under its parent's running calls.
py::object keep_parents_wandb_media(Call& c) {
    py::object modules = c.global("sys").attr("modules");
    py::object media = modules.attr("get")("wandb.sdk.data_types._private");
    if (media.is_none()) return py::none();
    py::object folder = py::getattr(media, "MEDIA_TMP", py::none());
    if (folder.is_none()) return py::none();
    py::object finalizer = py::getattr(folder, "_finalizer", py::none());
    if (!finalizer.is_none()) finalizer.attr("detach")();
    c.global("atexit").attr("unregister")(folder.attr("cleanup"));
    return py::none();
}

// Puts back what the W&B start changed in the process environment, once.
static void put_back_environment(Call& c, py::handle self) {
    py::object changes = py::getattr(self, "_environment_before_wandb", py::none());
    if (changes.is_none()) return;
    restore_environment(c, changes);
    py::delattr(self, "_environment_before_wandb");
}

// Ends the dashboard job and the Weights & Biases run. With `error`, the exception that
// ended the call, both end as failed (the dashboard backlog is dropped). The W&B thread
// first hands on what it was given; a log call of it that failed ends both as failed
// and is raised, unless the call already failed of its own error. The Logger may be one
// whose construction failed part way, so only what exists is ended. The Weights & Biases
// run ends, and the environment is put back, even when the dashboard end fails or a
// Ctrl-C ends its wait, whose error then follows; after a Ctrl-C the run ends as failed.
py::object logger_finish(Call& c) {
    py::handle self = c.arg(0);
    py::object error = py::reinterpret_borrow<py::object>(c.arg(1));
    bool failed = !error.is_none();
    py::object config = py::getattr(self, "config", py::none());
    const bool wandb_on = !config.is_none() && !wandb_key_of(config).is_none();
    std::optional<py::error_already_set> own_failure;
    if (wandb_on) {
        try {
            drain_wandb(self, failed && !is_instance(error, PyExc_Exception));
        } catch (ThreadExit&) {
            throw;
        } catch (...) {
            py::error_already_set wandb_failure = caught_error();
            // A Ctrl-C in the wait: what W&B has not begun is dropped.
            if (!wandb_failure.matches(PyExc_Exception)) drain_wandb(self, true);
            if (!failed || !wandb_failure.matches(PyExc_Exception)) {
                error = wandb_failure.value();
                own_failure = wandb_failure;
                failed = true;
            }
        }
    }
    if (truthy(py::getattr(self, "quenth_logging", py::bool_(false))) &&
        py::hasattr(self, "quenth_run")) {
        py::object client = self.attr("quenth_run");
        // A Ctrl-C (or an exit) ended the call: the one who pressed it waits for the end,
        // which the client then does not wait for long.
        if (failed && !is_instance(error, PyExc_Exception)) client.attr("_interrupted") = true;
        try {
            if (failed)
                client.attr("finish")(true, describe(error));
            else
                client.attr("finish")();
        } catch (ThreadExit&) {
            throw;
        } catch (...) {
            py::error_already_set dashboard_failure = caught_error();
            failed = failed || !dashboard_failure.matches(PyExc_Exception);
            if (!own_failure) own_failure = dashboard_failure;
        }
    }
    if (wandb_on) {
        py::object wandb = c.global("wandb");
        cleaning_up_on_error(
            [&] {
                if (failed)
                    wandb.attr("finish")("exit_code"_a = 1);
                else
                    wandb.attr("finish")();
            },
            [&] { put_back_environment(c, self); });
        put_back_environment(c, self);
    }
    if (own_failure) throw *own_failure;
    return py::none();
}

}  // namespace quenthor::runlog
