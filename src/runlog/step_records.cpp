// Logger.step_log: the numeric data log of one step (probabilities, losses, logits per
// target, every class at verbosity 4).
#include "runlog.h"

#include <optional>
#include <vector>

namespace quenthor::runlog {

py::object log_prefix(py::handle self) {
    return py::str(self.attr("base_class_labels")) + py::str("_") + py::str(self.attr("type"));
}

// `format` of the output-key pattern, to fill with a target label and an output.
static py::object output_key_format() {
    return py::str("target_{}_output_{}").attr("format");
}

static py::object output_key(py::handle target_label, py::handle output) {
    return output_key_format()(target_label, output);
}

// Mean of row w of `values` over the classes of target w, as a plain number.
static py::object target_mean(py::handle values, Py_ssize_t w, py::handle columns) {
    return item(item(values, w), columns).attr("mean")().attr("tolist")();
}

static py::object value_at(py::handle values, Py_ssize_t row, Py_ssize_t column) {
    return item(item(values, row), column).attr("tolist")();
}

// The cells of a (targets, classes) array as plain numbers. A numeric NumPy array that
// holds every cell read is converted by one `tolist`, which gives each cell the number
// that converting it alone gives. Anything else is read cell by cell, so that a short
// array still fails with NumPy's own index error at the first cell it lacks.
class PlainCells {
public:
    PlainCells(Call& c, py::handle values, Py_ssize_t rows, Py_ssize_t columns)
        : values_(py::reinterpret_borrow<py::object>(values)) {
        if (convertible_whole(c, values, rows, columns)) rows_ = values.attr("tolist")();
    }

    py::object at(Py_ssize_t row, Py_ssize_t column) const {
        if (!rows_) return value_at(values_, row, column);
        PyObject* cells = PyList_GET_ITEM(rows_.ptr(), row);
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells, column));
    }

private:
    static bool convertible_whole(Call& c, py::handle values, Py_ssize_t rows,
                                  Py_ssize_t columns) {
        if (!py::type::handle_of(values).is(c.global("np").attr("ndarray"))) return false;
        // Object cells would come out as they are, not through their own tolist.
        if (!in(values.attr("dtype").attr("kind"), py::str("biufc"))) return false;
        py::tuple shape = values.attr("shape");
        return shape.size() == 2 && shape[0].cast<Py_ssize_t>() >= rows &&
               shape[1].cast<Py_ssize_t>() >= columns;
    }

    py::object values_, rows_;
};

static void log_own_probabilities(py::handle self, py::handle probs, py::handle into) {
    py::object labels = self.attr("target_class_labels"), targets = self.attr("target_classes");
    for (Py_ssize_t w = 0; w < length(labels); ++w) {
        py::object label = item(labels, w);
        into[output_key(label, label)] = target_mean(probs, w, item(targets, w));
    }
}

static void log_objective_losses(py::handle self, py::handle losses, py::handle data_log) {
    py::object names = self.attr("objective_names"), labels = self.attr("target_class_labels");
    Py_ssize_t targets = length(self.attr("target_classes"));
    for (Py_ssize_t o = 0; o < length(names); ++o) {
        py::dict per_target;
        for (Py_ssize_t w = 0; w < targets; ++w)
            per_target[item(labels, w)] = value_at(losses, o, w);
        data_log[item(names, o)] = per_target;
    }
}

// Verbosity 4 for target w: the logit of every class, then, in a second pass under the
// same keys, its probability.
static void log_every_class(py::handle label, Py_ssize_t w,
                            const std::vector<py::object>& classes, const PlainCells& logits,
                            const PlainCells& probs, py::handle logit_log, py::handle prob_log) {
    Py_ssize_t count = static_cast<Py_ssize_t>(classes.size());
    py::object key_of = output_key_format();
    std::vector<py::object> keys;
    keys.reserve(classes.size());
    for (Py_ssize_t k = 0; k < count; ++k) {
        keys.push_back(key_of(label, classes[k]));
        logit_log[keys[k]] = logits.at(w, k);
    }
    for (Py_ssize_t k = 0; k < count; ++k) prob_log[keys[k]] = probs.at(w, k);
}

// Verbosity 3 and above: mean loss and own logit per target; 4 adds every class.
static void log_target_details(Call& c, py::handle self, py::handle logits, py::handle probs,
                               py::handle losses, py::handle loss_log, py::handle logit_log,
                               py::handle prob_log) {
    py::object labels = self.attr("target_class_labels"), targets = self.attr("target_classes");
    Py_ssize_t count = length(labels);
    bool baseline = eq(self.attr("type"), py::str("baseline"));
    bool every_class = ge(self.attr("verbose"), py::int_(4));
    py::object mean_losses = losses.is_none()
                                 ? py::none()
                                 : c.global("np").attr("mean")(losses, "axis"_a = 0);
    std::vector<py::object> classes;
    std::optional<PlainCells> logit_cells, prob_cells;
    if (every_class) {
        py::object class_list = self.attr("config").attr("class_list");
        Py_ssize_t columns = length(class_list);
        for (Py_ssize_t k = 0; k < columns; ++k) classes.push_back(item(class_list, k));
        logit_cells.emplace(c, logits, count, columns);
        prob_cells.emplace(c, probs, count, columns);
    }
    for (Py_ssize_t w = 0; w < count; ++w) {
        py::object label = item(labels, w);
        if (!losses.is_none()) loss_log[label] = item(mean_losses, w).attr("tolist")();
        if (!baseline)
            logit_log[output_key(label, label)] = target_mean(logits, w, item(targets, w));
        if (every_class)
            log_every_class(label, w, classes, *logit_cells, *prob_cells, logit_log, prob_log);
    }
}

py::object logger_step_log(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1), logits = c.arg(2), probs = c.arg(3),
               losses = c.arg(4), return_log = c.arg(5);
    py::object verbose = self.attr("verbose");
    py::object prefix = log_prefix(self);
    py::dict data_log;
    if (ge(verbose, py::int_(2))) {
        py::dict prob_log;
        data_log[prefix + py::str("_probs")] = prob_log;
        if (!eq(self.attr("type"), py::str("baseline")))
            log_own_probabilities(self, probs, prob_log);
    }
    if (ge(verbose, py::int_(3))) {
        data_log[prefix + py::str("_loss")] = py::dict();
        data_log[prefix + py::str("_logits")] = py::dict();
        log_objective_losses(self, losses, data_log);
        // Looked up anew: an objective named like one of these keys has replaced its
        // dictionary, and the entries belong under the key as the data log holds it.
        auto entry = [&](const char* suffix) { return item(data_log, prefix + py::str(suffix)); };
        log_target_details(c, self, logits, probs, losses, entry("_loss"), entry("_logits"),
                           entry("_probs"));
    }
    if (truthy(return_log)) return data_log;
    self.attr("logging_fn")(step, data_log, py::dict());
    return py::none();
}

}  // namespace quenthor::runlog
