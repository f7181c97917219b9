// Logger.update: points the Logger at one run, from which it takes the labels, the
// verbosity and the start of the file names that the run's logs use.
#include "runlog.h"

namespace quenthor::runlog {

static py::object target_classes_of(Call& c, py::handle target_mask) {
    py::object np = c.global("np");
    py::list targets;
    for (py::handle row : target_mask)
        targets.append(np.attr("flatnonzero")(np.attr("equal")(row, 1)).attr("tolist")());
    return targets;
}

// The objective's function name: the second blank-separated piece of its text form.
static py::list objective_names_of(py::handle objectives) {
    py::list out;
    for (py::handle objective : objectives)
        out.append(item(py::str(objective).attr("split")(" "), 1));
    return out;
}

static py::list text_forms(py::handle items) {
    py::list out;
    for (py::handle entry : items) out.append(py::str(entry));
    return out;
}

static void set_base_labels(Call& c, py::handle self, py::handle base_classes, py::handle config) {
    if (base_classes.is_none()) {
        self.attr("base_class_labels") = py::str("");
        self.attr("base_class_labels_str") = py::str("");
        return;
    }
    py::object labels = c.global("get_labels")(base_classes, config.attr("class_list"));
    py::object joined = py::str("_").attr("join")(labels);
    self.attr("base_class_labels") = joined;
    self.attr("base_class_labels_str") = py::str("base_") + file_safe(joined) + py::str("_target_");
}

// Baseline runs stay quiet below verbosity 3.
static py::object run_verbosity(py::handle config, py::handle type) {
    py::object verbose = config.attr("verbose");
    if (eq(type, py::str("baseline")) && lt(verbose, py::int_(3))) return py::int_(0);
    return verbose;
}

py::object logger_update(Call& c) {
    py::handle self = c.arg(0), config = c.arg(1), target_mask = c.arg(2),
               objectives = c.arg(3), transforms = c.arg(4), base_classes = c.arg(5),
               type = c.arg(6);
    self.attr("quenth_logging") = config.attr("quenth_logging");
    self.attr("config") = config;
    self.attr("transforms") = transforms;
    self.attr("type") = type;
    self.attr("base_classes") = base_classes;
    set_base_labels(c, self, base_classes, config);
    self.attr("target_mask") = target_mask;
    self.attr("target_classes") = target_classes_of(c, target_mask);
    self.attr("target_class_labels") =
        c.global("get_labels")(self.attr("target_classes"), config.attr("class_list"));
    self.attr("objective_names") = objective_names_of(objectives);
    self.attr("transform_names") = text_forms(transforms);
    self.attr("verbose") = run_verbosity(config, self.attr("type"));
    // Run types, steps and labels become parts of file names: a separator in one of them
    // would name a file outside quenth_files/.
    self.attr("file_path") = py::str("quenth_files/") + file_safe(type) + py::str("_");
    // The image file names given out by this run (see ImageNames in image_records.cpp).
    self.attr("run_file_names") = py::dict();
    // Each image's file by logged step, image i of the run's batch under key i (see
    // image_lists in image_records.cpp): what a page about the call shows of each run.
    self.attr("run_images") = py::dict();
    // The run's rows are the call's targets in order until `place` says otherwise.
    self.attr("target_positions") = py::none();
    return py::none();
}

// A run over some of the call's targets (one batch of many) numbers its images and fills
// its table rows as the call's targets: row j of the run is target positions[j] of
// config.target_classes, so that its files and rows are those of one run over them all.
py::object logger_place(Call& c) {
    py::handle self = c.arg(0), positions = c.arg(1);
    py::list places;
    for (py::handle position : positions) places.append(index(position));
    if (length(places) != length(self.attr("target_classes")))
        throw py::value_error("Logger.place: " + std::to_string(length(places)) +
                              " positions for a run of " +
                              std::to_string(length(self.attr("target_classes"))) + " targets");
    self.attr("target_positions") = places;
    return py::none();
}

}  // namespace quenthor::runlog
