// Logging a batch as the runs of its groups. The run of a batch logs through a
// _BatchLogger: before each group's share of a log call, it points the call's Logger at
// that group (its target mask, base classes and place among the call's targets), so
// that every file, record and table row is the one that the group's own run would have
// made. On a Ray worker the run logs into a _RecordedLog instead, whose calls the
// calling process replays into a _BatchLogger: only the calling process writes files
// and sends logs.
#include "generation_state.h"

namespace quenthor::engine {

namespace {

// ---------------------------------------------------------------------------
// _BatchLogger(logger, groups): `groups` as runs.cpp makes them.

py::object batch_logger_init(Call& c) {
    py::handle self = c.arg(0);
    self.attr("logger") = c.arg(1);
    self.attr("groups") = c.arg(2);
    // The file names that each group's run gave out so far, and each group's image files
    // by logged step (see Logger.update).
    py::list names, images;
    for (Py_ssize_t i = 0; i < length(c.arg(2)); ++i) {
        names.append(py::dict());
        images.append(py::dict());
    }
    self.attr("file_names") = names;
    self.attr("images") = images;
    self.attr("current") = py::none();
    return py::none();
}

// The run's own update: what every group shares (configuration, objectives, transforms,
// type). The groups bring their masks and base classes.
py::object batch_logger_update(Call& c) {
    py::handle self = c.arg(0);
    self.attr("run") = py::make_tuple(c.arg(1), c.arg(3), c.arg(4), c.arg(6));
    self.attr("current") = py::none();
    return py::none();
}

// Points the Logger at group `g` unless it points there already.
void point_at(py::handle self, Py_ssize_t g) {
    if (!is_none(self.attr("current")) && eq(self.attr("current"), py::int_(g))) return;
    py::object logger = self.attr("logger"), group = item(self.attr("groups"), g);
    py::tuple run = self.attr("run");
    logger.attr("update")(run[0], item(group, py::str("target_mask")), run[1], run[2],
                          item(group, py::str("base_classes")), run[3]);
    py::object positions = item(group, py::str("positions"));
    if (!positions.is_none()) logger.attr("place")(positions);
    logger.attr("run_file_names") = item(self.attr("file_names"), g);
    logger.attr("run_images") = item(self.attr("images"), g);
    self.attr("current") = g;
}

// Calls `log(rows, columns)` once per group, the Logger pointed at it: `rows` cuts the
// group's images out of a batch, `columns` its entries out of a per-objective array.
template <class Log>
void for_each_group(py::handle self, Log&& log) {
    const Py_ssize_t groups = length(self.attr("groups"));
    for (Py_ssize_t g = 0; g < groups; ++g) {
        py::tuple bounds = item(item(self.attr("groups"), g), py::str("rows"));
        py::slice rows = span(bounds[0].cast<Py_ssize_t>(), bounds[1].cast<Py_ssize_t>());
        point_at(self, g);
        log(rows, py::make_tuple(every(), rows));
    }
}

py::object cut(py::handle values, py::handle part) {
    return is_none(values) ? py::object(py::none()) : item(values, part);
}

py::object batch_logger_step_log(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1), logits = c.arg(2), probs = c.arg(3),
               losses = c.arg(4);
    for_each_group(self, [&](py::handle rows, py::handle columns) {
        self.attr("logger").attr("step_log")(step, cut(logits, rows), cut(probs, rows),
                                             cut(losses, columns));
    });
    return py::none();
}

py::object batch_logger_verbose_log(Call& c) {
    py::handle self = c.arg(0);
    for_each_group(self, [&](py::handle rows, py::handle columns) {
        self.attr("logger").attr("verbose_log")(
            c.arg(1), cut(c.arg(2), rows), cut(c.arg(3), rows), cut(c.arg(4), columns),
            cut(c.arg(5), rows), cut(c.arg(6), rows), cut(c.arg(7), rows), cut(c.arg(8), rows),
            "final"_a = c.arg(9));
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// _RecordedLog(): the log calls of a run on a worker, kept to be sent back. A call keeps
// only what its replay reads at the run's verbosity: step logs below 2 and image logs but
// the closing one at 0 read no arrays.

py::object recorded_init(Call& c) {
    c.arg(0).attr("calls") = py::list();
    c.arg(0).attr("verbose") = py::int_(1);
    return py::none();
}

py::object recorded_update(Call& c) {
    c.arg(0).attr("verbose") = c.arg(1).attr("verbose");
    return py::none();
}

py::object recorded_step_log(Call& c) {
    py::handle self = c.arg(0);
    const bool numbers = !lt(self.attr("verbose"), py::int_(2));
    auto kept = [&](size_t i) { return numbers ? c.arg(i) : py::handle(Py_None); };
    py::tuple call = py::make_tuple("step_log", c.arg(1), kept(2), kept(3), kept(4));
    self.attr("calls").attr("append")(call);
    return py::none();
}

py::object recorded_verbose_log(Call& c) {
    py::handle self = c.arg(0);
    if (!truthy(c.arg(9)) && le(self.attr("verbose"), py::int_(0))) return py::none();
    py::list call;
    call.append("verbose_log");
    for (size_t i = 1; i <= 9; ++i) call.append(c.arg(i));
    self.attr("calls").attr("append")(py::tuple(call));
    return py::none();
}

}  // namespace

py::tuple logger_arguments(const BatchRun& run) {
    const py::dict& keywords = run.keywords;
    auto keyword = [&](const char* name) -> py::object {
        return in(py::str(name), keywords) ? item(keywords, py::str(name))
                                           : py::object(py::list());
    };
    return py::make_tuple(item(keywords, py::str("config")),
                          item(keywords, py::str("target_mask")), keyword("objectives"),
                          keyword("transforms"), item(keywords, py::str("base_classes")),
                          item(keywords, py::str("type")));
}

py::object batch_logger(Generation& g, const BatchRun& run) {
    return g.c.global("_BatchLogger")(g.logger, run.groups);
}

// Replays a worker's log calls, in order, into `logger` (a _BatchLogger).
void replay(py::handle recorded, py::handle logger) {
    for (py::handle call : recorded) {
        py::tuple values = py::reinterpret_borrow<py::tuple>(call);
        if (eq(values[0], py::str("step_log"))) {
            logger.attr("step_log")(values[1], values[2], values[3], values[4]);
        } else {
            logger.attr("verbose_log")(values[1], values[2], values[3], values[4], values[5],
                                       values[6], values[7], values[8], "final"_a = values[9]);
        }
    }
}

// The part of the Logger's interface that a batch run calls, defined alike on both
// classes that stand in for the Logger.
struct LoggerMethods {
    Body update, step_log, verbose_log;
};

static void def_logger_methods(ClassBuilder& cls, const LoggerMethods& methods) {
    cls.def({"update",
             {"self", "config", "target_mask", "objectives", "transforms", "base_classes",
              "type"},
             methods.update});
    cls.def({"step_log", {"self", "step", "logits", "probs", "losses"}, methods.step_log});
    cls.def({"verbose_log",
             {"self", "step", "logits", "probs", "losses", "transformed_input", "post_proc",
              "post_proc_alpha_collapsed", "orig_logits", "final"},
             methods.verbose_log},
            py::make_tuple(false));
}

void define_batch_logging(Module& m) {
    ClassBuilder batch = m.cls(
        "_BatchLogger",
        "Hands each group of a batch run's rows to the call's Logger as the run of that\n"
        "group alone would.");
    batch.def({"__init__", {"self", "logger", "groups"}, batch_logger_init});
    def_logger_methods(batch, {batch_logger_update, batch_logger_step_log,
                               batch_logger_verbose_log});
    m.add("_BatchLogger", batch);

    ClassBuilder recorded = m.cls("_RecordedLog",
                                  "Keeps a worker's log calls for the calling process to replay.");
    recorded.def({"__init__", {"self"}, recorded_init});
    def_logger_methods(recorded, {recorded_update, recorded_step_log, recorded_verbose_log});
    m.add("_RecordedLog", recorded);
}

}  // namespace quenthor::engine
