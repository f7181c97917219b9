// The result table that generate returns: built by a prototype or saliency run's closing
// log, filled with images by the isolation runs, and read through Logger.get_table.
#include "runlog.h"

namespace quenthor::runlog {

static py::object cell(py::handle table, Py_ssize_t row, Py_ssize_t column) {
    return item(table, py::make_tuple(row, column));
}

static void set_cell(py::handle table, Py_ssize_t row, Py_ssize_t column, py::handle value) {
    table[py::make_tuple(row, column)] = value;
}

// table[:, column] = values
static void set_column(py::handle table, Py_ssize_t column, py::handle values) {
    table[py::make_tuple(every(), column)] = values;
}

static py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* name : items) out.append(name);
    return out;
}

static py::object object_table(Call& c, Py_ssize_t rows, Py_ssize_t columns) {
    return c.global("np").attr("full")(py::make_tuple(rows, columns), py::none(),
                                       "dtype"_a = "object");
}

// A one-dimensional object array holding the given objects themselves.
static py::object object_array(Call& c, py::handle items) {
    py::object out = c.global("np").attr("empty")(length(items), "dtype"_a = "object");
    Py_ssize_t i = 0;
    for (py::handle entry : items) out[py::int_(i++)] = entry;
    return out;
}

static void set_image(py::handle table, Py_ssize_t row, py::handle record,
                      Py_ssize_t wandb_column) {
    set_cell(table, row, wandb_column, record.attr("to_wandb_image")());
    set_cell(table, row, wandb_column + 1, record);
}

// The labels of the call's targets as a run's target mask reads them: each target's
// classes in ascending order, once each.
static py::object call_target_labels(Call& c, py::handle config) {
    py::object np = c.global("np");
    py::list targets;
    for (py::handle target : config.attr("target_classes"))
        targets.append(np.attr("unique")(np.attr("asarray")(target)).attr("tolist")());
    return c.global("get_labels")(targets, config.attr("class_list"));
}

// The prototype table before any run's values: row (b, c) sits at b * K + c, targets in
// order and classes in order within a target, so target b owns the block of rows from
// b * K on. Columns 0, 1, 6 and 7 name the row; the runs fill the rest block by block.
static py::object new_prototype_table(Call& c, py::handle self, py::handle labels,
                                      Py_ssize_t count) {
    py::object np = c.global("np");
    py::object config = self.attr("config");
    py::object class_list = config.attr("class_list");
    Py_ssize_t classes = length(class_list);
    py::object table = object_table(c, count * classes, 10);
    set_column(table, 0, class_list * py::int_(count));
    set_column(table, 1, np.attr("repeat")(np.attr("array")(labels), classes));
    set_column(table, 6, py::list(c.global("range")(classes)) * py::int_(count));
    set_column(table, 7, np.attr("repeat")(np.attr("array")(config.attr("target_class_ix")),
                                           classes));
    self.attr("columns") = names({"output_class", "target_class", "logits", "probs",
                                  "entanglement", "orig_logits", "output_ix", "target_ix",
                                  "input", "input"});
    // The isolation runs that follow take the prototypes' blocks in order.
    self.attr("isolated_prototypes") = 0;
    self.attr("table") = table;
    return table;
}

// Fills the blocks of the run's targets: row j of the run is the block `positions[j]`.
// Each prototype's image goes to the row of its target's first class, in its own block:
// prototypes of a repeated target each keep their own image.
static void fill_prototype_blocks(Call& c, py::handle self, py::handle table,
                                  py::handle positions, py::handle records, py::handle logits,
                                  py::handle probs, py::handle orig_logits) {
    Py_ssize_t classes = length(self.attr("config").attr("class_list"));
    py::object entanglement = c.global("calc_entanglement")(orig_logits, logits);
    Py_ssize_t j = 0;
    for (py::handle target : self.attr("target_classes")) {
        Py_ssize_t block = index(item(positions, j)).cast<Py_ssize_t>();
        py::slice rows = span(block * classes, (block + 1) * classes);
        table[py::make_tuple(rows, 2)] = item(logits, j);
        table[py::make_tuple(rows, 3)] = item(probs, j);
        table[py::make_tuple(rows, 4)] = item(entanglement, j);
        table[py::make_tuple(rows, 5)] = item(orig_logits, j);
        if (!records.is_none()) {
            py::object first = item(target, 0);
            for (Py_ssize_t r = block * classes; r < (block + 1) * classes; ++r) {
                py::object target_ix = cell(table, r, 7);
                if (eq(cell(table, r, 6), target_ix) && eq(target_ix, first))
                    set_image(table, r, item(records, j), 8);
            }
        }
        ++j;
    }
}

// A prototype run over all of the call's targets builds the table whole. Runs over
// batches of them (see Logger.place) share one table of all targets, made by the first
// and filled block by block; it counts as built, for the table records of the closing
// log, once its last block is filled.
static bool build_prototype_table(Call& c, py::handle self, py::handle records,
                                  py::handle logits, py::handle probs, py::handle orig_logits) {
    py::object positions = self.attr("target_positions");
    if (positions.is_none()) {
        py::object targets = self.attr("target_classes");
        py::object table = new_prototype_table(c, self, self.attr("target_class_labels"),
                                               length(targets));
        fill_prototype_blocks(c, self, table, c.global("range")(length(targets)), records,
                              logits, probs, orig_logits);
        self.attr("blocks_to_fill") = py::none();
        return true;
    }
    py::object left = py::getattr(self, "blocks_to_fill", py::none());
    if (left.is_none() || eq(left, py::int_(0))) {
        py::object config = self.attr("config");
        Py_ssize_t count = length(config.attr("target_classes"));
        new_prototype_table(c, self, call_target_labels(c, config), count);
        left = py::int_(count);
    }
    fill_prototype_blocks(c, self, self.attr("table"), positions, records, logits, probs,
                          orig_logits);
    left = left - py::int_(length(positions));
    self.attr("blocks_to_fill") = left;
    return eq(left, py::int_(0));
}

static bool holds_prototype_table(py::handle self) {
    return py::hasattr(self, "table") && py::hasattr(self, "columns") &&
           in(py::str("target_ix"), self.attr("columns"));
}

// The block of the prototype that the current isolation run isolates: the first block
// not yet taken by an earlier isolation run whose target starts with the run's first
// base class (generate isolates its prototypes in order, so isolation run n takes block
// n). -1 when there is none.
static Py_ssize_t isolated_block(py::handle self, py::handle table, Py_ssize_t classes) {
    py::object base_classes = self.attr("base_classes");
    if (base_classes.is_none() || length(base_classes) == 0 || classes == 0) return -1;
    py::object base = item(base_classes, 0);
    Py_ssize_t blocks = length(table) / classes;
    for (Py_ssize_t b = index(self.attr("isolated_prototypes")).cast<Py_ssize_t>(); b < blocks;
         ++b)
        if (eq(cell(table, b * classes, 7), base)) return b;
    return -1;
}

// Each isolated class's image goes to its row in the block of the prototype being
// isolated, where that row has no image yet. Without a prototype table there is nothing
// to fill.
static bool fill_isolation_images(py::handle self, py::handle records) {
    if (!holds_prototype_table(self)) return false;
    py::object table = self.attr("table");
    Py_ssize_t classes = length(self.attr("config").attr("class_list"));
    Py_ssize_t block = isolated_block(self, table, classes);
    if (block < 0) return true;
    self.attr("isolated_prototypes") = block + 1;
    if (records.is_none()) return true;
    Py_ssize_t it = 0;
    for (py::handle target : self.attr("target_classes")) {
        for (Py_ssize_t r = block * classes; r < (block + 1) * classes; ++r) {
            if (eq(cell(table, r, 6), item(target, 0)) && cell(table, r, 9).is_none())
                set_image(table, r, item(records, it), 8);
        }
        ++it;
    }
    return true;
}

static void build_saliency_table(Call& c, py::handle self, py::handle records,
                                 py::handle logits, py::handle probs) {
    py::object np = c.global("np");
    py::object table = object_table(c, length(self.attr("target_classes")), 5);
    py::object mask = np.attr("asarray")(self.attr("target_mask")).attr("astype")("bool");
    set_column(table, 0, self.attr("target_class_labels"));
    set_column(table, 1, np.attr("ravel")(item(logits, mask)));
    set_column(table, 2, np.attr("ravel")(item(probs, mask)));
    if (!records.is_none()) {
        py::list images;
        for (py::handle record : records) images.append(record.attr("to_wandb_image")());
        set_column(table, 3, object_array(c, images));
        set_column(table, 4, object_array(c, records));
    }
    self.attr("columns") = names({"output_class", "logits", "probs", "input", "input"});
    self.attr("table") = table;
}

// Builds or fills the result table as the run's type asks; true when the Logger then
// holds a table that this run built or filled. A run of another type ("baseline", or the
// perturbation's own default) has no table. `records` is None for a quiet run: the table
// is made without images.
bool update_table(Call& c, py::handle self, py::handle records, py::handle logits,
                  py::handle probs, py::handle orig_logits) {
    py::object type = self.attr("type");
    if (eq(type, py::str("prototype")))
        return build_prototype_table(c, self, records, logits, probs, orig_logits);
    if (eq(type, py::str("isolation"))) return fill_isolation_images(self, records);
    if (eq(type, py::str("saliency"))) {
        build_saliency_table(c, self, records, logits, probs);
        return true;
    }
    return false;
}

// The table without the dropped columns, each image record replaced by its file path.
static py::object projection(Call& c, py::handle self, std::initializer_list<long> dropped,
                             std::initializer_list<long> kept) {
    py::list drop;
    for (long column : dropped) drop.append(column);
    py::object rows = c.global("np").attr("delete")(self.attr("table"), drop, "axis"_a = 1);
    for (Py_ssize_t r = 0; r < length(rows); ++r) {
        py::object record = cell(rows, r, -1);
        if (!record.is_none()) set_cell(rows, r, -1, record.attr("path"));
    }
    py::object columns = self.attr("columns");
    py::list kept_names;
    for (long column : kept) kept_names.append(item(columns, column));
    return py::make_tuple(kept_names, rows);
}

// An isolation run without a prototype table before it (a perturbation called on its
// own) has no table, as a run of another type has none.
py::object logger_get_table(Call& c) {
    py::handle self = c.arg(0);
    py::object type = self.attr("type");
    if (eq(type, py::str("prototype")) ||
        (eq(type, py::str("isolation")) && holds_prototype_table(self)))
        return projection(c, self, {5, 6, 7, 8}, {0, 1, 2, 3, 4, 9});
    if (eq(type, py::str("saliency"))) return projection(c, self, {3}, {0, 1, 2, 4});
    return py::make_tuple(py::none(), py::none());
}

}  // namespace quenthor::runlog
