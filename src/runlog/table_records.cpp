// The records of a run's closing log that carry the result table: the Weights & Biases
// table and, for prototypes, the entanglement chart with its rows file.
//
// A table of up to WHOLE_TABLE_ROWS rows goes out whole, row by row. A larger
// one (every class of a large model: a million rows for 1,000 targets) would make a
// chart that nobody can read or open, a Weights & Biases table that W&B cuts at 10,000
// rows, and records larger than a dashboard service takes. Past that size:
//   - the Weights & Biases table holds one row per target (its label, class index, its
//     own class's numbers, its TOP_CLASSES most entangled other classes, its image);
//   - the chart and its rows file hold, per target, its most entangled classes:
//     TOP_CLASSES, fewer when that would give more than CHART_POINTS rows, at least one;
//   - the whole table goes, once for the prototypes and once more when the last
//     isolation has filled its images, into quenth_files/prototype_result_table.npz,
//     which the Weights & Biases sink also logs as an artifact;
//   - an isolation run's closing log carries the table only when it is the last one;
//   - one line on standard output says so, once per call.
#include "runlog.h"

#include <algorithm>

namespace quenthor::runlog {

namespace {

constexpr const char* kWholeTableFile = "quenth_files/prototype_result_table.npz";

const char* const kSummaryColumns[] = {"target_class", "target_ix", "logits", "probs",
                                       "entanglement", "most_entangled", "input"};

Py_ssize_t setting(Call& c, const char* name) { return index(c.global(name)).cast<Py_ssize_t>(); }

// The whole table, row by row: for Weights & Biases every column but the records; for
// the chart the first eight.
void add_whole_table(Call& c, py::handle self, py::handle data_log) {
    py::object quenth_data = c.global("QuenthData");
    py::object path = self.attr("file_path");
    py::object columns = self.attr("columns"), table = table_view(c, self);
    data_log[py::str("wandb_table")] =
        quenth_data("WANDB_TABLE", "path"_a = path, "columns"_a = item(columns, up_to(-1)),
                    "rows"_a = item(table, py::make_tuple(every(), up_to(-1))));
    if (!eq(self.attr("type"), py::str("prototype"))) return;
    data_log[py::str("prototype_entanglement")] =
        quenth_data("VEGA", "path"_a = path, "columns"_a = item(columns, up_to(-2)),
                    "rows"_a = item(table, py::make_tuple(every(), up_to(-2))),
                    "vega_preset"_a = "prototype_entanglement");
}

// Names as NumPy keeps them without pickling: text, or the numbers of a class list of
// numbers.
py::object plain_array(Call& c, py::handle items) {
    py::object array = c.global("np").attr("asarray")(list_copy(items));
    if (eq(array.attr("dtype").attr("kind"), py::str("O"))) return array.attr("astype")("str");
    return array;
}

// Every row of the table, in one NumPy file: class names, target labels and first
// classes, the (targets, classes) arrays of numbers, and the rows that have an image
// with the path of each.
py::object write_whole_table(Call& c, py::handle result) {
    py::object np = c.global("np");
    py::dict arrays;
    arrays["output_class"] = plain_array(c, result.attr("class_list"));
    arrays["target_class"] = plain_array(c, result.attr("labels"));
    arrays["target_ix"] = np.attr("asarray")(result.attr("target_ix"));
    py::dict values = result.attr("values");
    for (auto entry : values) arrays[entry.first] = entry.second;
    py::list rows = c.global("sorted")(result.attr("images"));
    py::list paths;
    for (py::handle row : rows) paths.append(item(result.attr("images"), row).attr("path"));
    arrays["image_rows"] = np.attr("asarray")(rows, "dtype"_a = np.attr("int64"));
    arrays["image_paths"] = np.attr("asarray")(paths, "dtype"_a = "str");
    py::str path(kWholeTableFile);
    write_in_place(c, path, [&](py::handle file) { np.attr("savez")(file, **arrays); });
    return std::move(path);
}

// Per target, the classes to show, most entangled first (NaN last): a (targets, count)
// array of class indices.
py::object most_entangled(Call& c, py::handle result, Py_ssize_t count) {
    py::object np = c.global("np");
    py::object entanglement = item(result.attr("values"), py::str("entanglement"));
    py::object order = np.attr("argsort")(-entanglement, "axis"_a = 1, "kind"_a = "stable");
    return item(order, py::make_tuple(every(), up_to(count)));
}

// The chart's rows: each target's shown classes, in the table's row order, with the
// eight columns of a chart row.
py::object chart_rows(Call& c, py::handle result, Py_ssize_t per_target) {
    py::object np = c.global("np");
    py::object shown = np.attr("sort")(most_entangled(c, result, per_target), "axis"_a = 1);
    const Py_ssize_t targets = length(result.attr("labels"));
    py::object target = np.attr("repeat")(np.attr("arange")(targets), per_target);
    py::object klass = shown.attr("ravel")();
    py::object rows = np.attr("full")(py::make_tuple(length(klass), 8), py::none(),
                                      "dtype"_a = "object");
    auto column = [&](Py_ssize_t j, py::handle values) {
        rows[py::make_tuple(every(), j)] = values;
    };
    py::dict values = result.attr("values");
    py::object at = py::make_tuple(target, klass);
    column(0, item(object_array(c, result.attr("class_list")), klass));
    column(1, item(object_array(c, result.attr("labels")), target));
    column(2, item(item(values, py::str("logits")), at));
    column(3, item(item(values, py::str("probs")), at));
    column(4, item(item(values, py::str("entanglement")), at));
    column(5, item(item(values, py::str("orig_logits")), at));
    column(6, klass);
    column(7, item(np.attr("asarray")(result.attr("target_ix")), target));
    return rows;
}

// One row per target: its label and first class, the numbers of that class, the
// TOP_CLASSES other classes most entangled with it ("name (0.93), ..."), and its image.
py::object summary_rows(Call& c, py::handle result) {
    py::object labels = result.attr("labels"), class_list = result.attr("class_list");
    py::object target_ix = result.attr("target_ix"), images = result.attr("images");
    py::dict values = result.attr("values");
    const Py_ssize_t targets = length(labels), classes = length(class_list);
    py::object top = most_entangled(c, result, std::min(classes, setting(c, "TOP_CLASSES") + 1));
    py::object rows = c.global("np").attr("full")(
        py::make_tuple(targets, std::size(kSummaryColumns)), py::none(), "dtype"_a = "object");
    py::object entanglement = item(values, py::str("entanglement"));
    for (Py_ssize_t b = 0; b < targets; ++b) {
        py::object own = item(target_ix, b);
        const bool in_range = !lt(own, py::int_(0)) && lt(own, py::int_(classes));
        rows[py::make_tuple(b, 0)] = item(labels, b);
        rows[py::make_tuple(b, 1)] = own;
        if (in_range) {
            py::object at = py::make_tuple(b, own);
            rows[py::make_tuple(b, 2)] = item(item(values, py::str("logits")), at).attr("item")();
            rows[py::make_tuple(b, 3)] = item(item(values, py::str("probs")), at).attr("item")();
            rows[py::make_tuple(b, 4)] = item(entanglement, at).attr("item")();
        }
        py::list shown;
        for (py::handle k : item(top, b)) {
            if (eq(k, own) || length(shown) == setting(c, "TOP_CLASSES")) continue;
            shown.append(py::str("{} ({:.2f})").format(item(class_list, k),
                                                       item(entanglement, py::make_tuple(b, k))));
        }
        rows[py::make_tuple(b, 5)] = py::str(", ").attr("join")(shown);
        if (!in_range) continue;
        py::int_ row(b * classes + as_size(own));
        if (images.contains(row))
            rows[py::make_tuple(b, 6)] = item(images, row).attr("to_wandb_image")();
    }
    return rows;
}

void tell_once(Call& c, py::handle self, py::handle result, Py_ssize_t per_target) {
    if (truthy(py::getattr(self, "_told_whole_table", py::bool_(false)))) return;
    self.attr("_told_whole_table") = true;
    const Py_ssize_t targets = length(result.attr("labels"));
    const Py_ssize_t classes = length(result.attr("class_list"));
    const bool wandb = !py::getattr(self.attr("config"), "wandb_api_key", py::none()).is_none();
    py::str line = py::str(
        "The result table has {} rows ({} targets x {} classes): the entanglement chart "
        "shows each target's {} most entangled classes, and the Weights & Biases table one "
        "row per target; the whole table is in {}{}.")
        .format(targets * classes, targets, classes, per_target, kWholeTableFile,
                wandb ? " and in the Weights & Biases artifact \"result_table\"" : "");
    c.print(line);
}

}  // namespace

void add_table_records(Call& c, py::handle self, py::handle data_log) {
    py::object result = self.attr("_result");
    const bool prototype_table = eq(result.attr("kind"), py::str("prototype"));
    const Py_ssize_t classes = prototype_table ? length(result.attr("class_list")) : 1;
    const Py_ssize_t targets = length(result.attr("labels"));
    if (!prototype_table || targets * classes <= setting(c, "WHOLE_TABLE_ROWS"))
        return add_whole_table(c, self, data_log);
    const bool prototype = eq(self.attr("type"), py::str("prototype"));
    if (!prototype && lt(result.attr("isolated"), py::int_(targets))) return;

    const Py_ssize_t per_target = std::clamp<Py_ssize_t>(
        setting(c, "CHART_POINTS") / std::max<Py_ssize_t>(targets, 1), 1,
        std::min(classes, setting(c, "TOP_CLASSES")));
    py::object quenth_data = c.global("QuenthData");
    py::object path = self.attr("file_path");
    py::object whole = write_whole_table(c, result);
    py::list summary_columns;
    for (const char* name : kSummaryColumns) summary_columns.append(name);
    py::object summary = quenth_data("WANDB_TABLE", "path"_a = path,
                                     "columns"_a = summary_columns,
                                     "rows"_a = summary_rows(c, result));
    // The Weights & Biases sink logs the whole table beside the summary (see dual_log).
    summary.attr("whole_table") = whole;
    data_log[py::str("wandb_table")] = summary;
    if (prototype)
        data_log[py::str("prototype_entanglement")] = quenth_data(
            "VEGA", "path"_a = path, "columns"_a = item(self.attr("columns"), up_to(-2)),
            "rows"_a = chart_rows(c, result, per_target),
            "vega_preset"_a = "prototype_entanglement");
    tell_once(c, self, result, per_target);
}

}  // namespace quenthor::runlog
