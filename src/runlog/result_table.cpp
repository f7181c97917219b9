// The result table that generate returns: built by a prototype or saliency run's closing
// log, filled with images by the isolation runs, and read through Logger.get_table.
//
// The Logger holds it compactly, as `_result`: a prototype table keeps the runs' numbers
// as (targets, classes) NumPy arrays of the runs' own types, and for each row that has
// an image the record of that image without its pixels (see kept_record); every other
// cell follows from the row's place (row b * K + c is target b and class c). So a table
// of every class of a large model takes tens of MB, where Python objects in every cell
// took hundreds, and the images of every logged run are not held until the call ends.
// `table` reads it as the object table of the rows (see table_view), `get_table` as the
// projection that the engine makes its DataFrame of, and `get_table_columns` as that
// projection column by column.
//
// `_result` of a prototype table: kind "prototype", class_list, labels and target_ix (one
// per target), values (name -> array, None until the first block is filled), filled
// (one truth value per target), images (row -> record), left (the blocks still to fill
// when runs over batches of the call's targets fill it; None for a run over all of
// them), isolated (the blocks whose isolation run came), version (grows with each
// change, for table_view). Of a saliency table: kind "saliency", labels, values (logits
// and probs, one per row), images (one record per row, or None), version.
#include "runlog.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quenthor::runlog {

namespace {

constexpr const char* kValueNames[] = {"logits", "probs", "entanglement", "orig_logits"};

// Names of the prototype table's columns, and the projections of get_table.
const char* const kPrototypeColumns[] = {"output_class", "target_class", "logits", "probs",
                                         "entanglement", "orig_logits", "output_ix",
                                         "target_ix", "input", "input"};
const char* const kSaliencyColumns[] = {"output_class", "logits", "probs", "input", "input"};

template <size_t N>
py::list names(const char* const (&items)[N]) {
    py::list out;
    for (const char* name : items) out.append(name);
    return out;
}

py::object np_of(Call& c) { return c.global("np"); }

py::object object_table(Call& c, Py_ssize_t rows, Py_ssize_t columns) {
    return np_of(c).attr("full")(py::make_tuple(rows, columns), py::none(), "dtype"_a = "object");
}

// table[:, column] = values
void set_column(py::handle table, Py_ssize_t column, py::handle values) {
    table[py::make_tuple(every(), column)] = values;
}

void changed(py::handle result) {
    result.attr("version") = py::int_(as_size(result.attr("version")) + 1);
}

py::object result_of(py::handle self) { return py::getattr(self, "_result", py::none()); }

bool is_kind(py::handle result, const char* kind) {
    return !result.is_none() && eq(result.attr("kind"), py::str(kind));
}

// The labels of the call's targets as a run's target mask reads them: each target's
// classes in ascending order, once each.
py::object call_target_labels(Call& c, py::handle config) {
    py::object np = np_of(c);
    py::list targets;
    for (py::handle target : config.attr("target_classes"))
        targets.append(np.attr("unique")(np.attr("asarray")(target)).attr("tolist")());
    return c.global("get_labels")(targets, config.attr("class_list"));
}

// The prototype table before any run's values: target b owns the block of rows from
// b * K on, classes in order within it.
py::object new_prototype_table(Call& c, py::handle self, py::handle labels,
                               py::handle target_ix) {
    py::object result = c.global("SimpleNamespace")();
    result.attr("kind") = "prototype";
    result.attr("class_list") = self.attr("config").attr("class_list");
    result.attr("labels") = list_copy(labels);
    result.attr("target_ix") = list_copy(target_ix);
    result.attr("values") = py::none();
    result.attr("filled") =
        np_of(c).attr("zeros")(length(labels), "dtype"_a = np_of(c).attr("bool_"));
    result.attr("images") = py::dict();
    result.attr("left") = py::none();
    result.attr("isolated") = 0;
    result.attr("version") = 0;
    self.attr("columns") = names(kPrototypeColumns);
    self.attr("_result") = result;
    return result;
}

// One value per row: a cell that the mask selects, or one cell for every row, as an
// assignment into a column of `rows` rows takes it.
py::object per_row(Call& c, py::handle values, Py_ssize_t rows) {
    py::object np = np_of(c);
    return np.attr("array")(np.attr("broadcast_to")(values, py::make_tuple(rows)));
}

// The value arrays, made for the first block filled with the type of its numbers (at
// least float32, for the NaN of blocks not yet filled).
py::dict value_arrays(Call& c, py::handle result, std::initializer_list<py::handle> sources) {
    if (!result.attr("values").is_none()) return result.attr("values");
    py::object np = np_of(c);
    py::dict values;
    py::object shape = py::make_tuple(length(result.attr("labels")),
                                      length(result.attr("class_list")));
    size_t i = 0;
    for (py::handle source : sources) {
        py::object type = np.attr("result_type")(np.attr("asarray")(source).attr("dtype"),
                                                 np.attr("float32"));
        values[kValueNames[i++]] = np.attr("full")(shape, np.attr("nan"), "dtype"_a = type);
    }
    result.attr("values") = values;
    return values;
}

// Fills the blocks of the run's targets: row j of the run is the block `positions[j]`.
// Each prototype's image goes to the row of its target's first class, in its own block,
// where that class is the one the call's target names first: prototypes of a repeated
// target each keep their own image.
void fill_prototype_blocks(Call& c, py::handle self, py::handle result, py::handle positions,
                           py::handle records, py::handle logits, py::handle probs,
                           py::handle orig_logits) {
    py::object entanglement = c.global("calc_entanglement")(orig_logits, logits);
    py::dict values = value_arrays(c, result, {logits, probs, entanglement, orig_logits});
    const py::handle sources[] = {logits, probs, entanglement, orig_logits};
    const Py_ssize_t classes = length(result.attr("class_list"));
    py::object filled = result.attr("filled"), images = result.attr("images");
    py::object target_ix = result.attr("target_ix");
    Py_ssize_t j = 0;
    for (py::handle target : self.attr("target_classes")) {
        const Py_ssize_t block = as_size(item(positions, j));
        for (size_t v = 0; v < std::size(kValueNames); ++v)
            values[kValueNames[v]][py::int_(block)] = item(sources[v], j);
        filled[py::int_(block)] = true;
        if (!records.is_none()) {
            py::object first = item(target, 0), named = item(target_ix, block);
            if (eq(named, first) && !lt(named, py::int_(0)) && lt(named, py::int_(classes)))
                images[py::int_(block * classes + as_size(named))] =
                    kept_record(c, item(records, j));
        }
        ++j;
    }
    changed(result);
}

// A prototype run over all of the call's targets builds the table whole. Runs over
// batches of them (see Logger.place) share one table of all targets, made by the first
// and filled block by block; it counts as built, for the table records of the closing
// log, once its last block is filled.
bool build_prototype_table(Call& c, py::handle self, py::handle records, py::handle logits,
                           py::handle probs, py::handle orig_logits) {
    py::object positions = self.attr("target_positions");
    if (positions.is_none()) {
        py::object targets = self.attr("target_classes");
        // One first class per target, as a column of the rows takes them.
        py::object firsts = per_row(c, np_of(c).attr("array")(
                                           self.attr("config").attr("target_class_ix")),
                                    length(targets));
        py::object result = new_prototype_table(c, self, self.attr("target_class_labels"),
                                                firsts.attr("tolist")());
        fill_prototype_blocks(c, self, result, c.global("range")(length(targets)), records,
                              logits, probs, orig_logits);
        return true;
    }
    py::object result = prototype_table_of_call(c, self);
    fill_prototype_blocks(c, self, result, positions, records, logits, probs, orig_logits);
    result.attr("left") = py::int_(as_size(result.attr("left")) - length(positions));
    return eq(result.attr("left"), py::int_(0));
}

// The block of the prototype that the current isolation run isolates: the first block
// not yet taken by an earlier isolation run whose target starts with the run's first
// base class (generate isolates its prototypes in order, so isolation run n takes block
// n). -1 when there is none.
Py_ssize_t isolated_block(py::handle self, py::handle result) {
    py::object base_classes = self.attr("base_classes");
    if (base_classes.is_none() || length(base_classes) == 0) return -1;
    if (length(result.attr("class_list")) == 0) return -1;
    py::object base = item(base_classes, 0), target_ix = result.attr("target_ix");
    const Py_ssize_t blocks = length(target_ix);
    for (Py_ssize_t b = as_size(result.attr("isolated")); b < blocks; ++b)
        if (eq(item(target_ix, b), base)) return b;
    return -1;
}

// Each isolated class's image goes to its row in the block of the prototype being
// isolated, where that row has no image yet. Without a prototype table there is nothing
// to fill.
bool fill_isolation_images(Call& c, py::handle self, py::handle records) {
    py::object result = result_of(self);
    if (!is_kind(result, "prototype")) return false;
    const Py_ssize_t block = isolated_block(self, result);
    if (block < 0) return true;
    result.attr("isolated") = block + 1;
    changed(result);
    if (records.is_none()) return true;
    const Py_ssize_t classes = length(result.attr("class_list"));
    py::dict images = result.attr("images");
    Py_ssize_t it = 0;
    for (py::handle target : self.attr("target_classes")) {
        py::object first = item(target, 0);
        if (!lt(first, py::int_(0)) && lt(first, py::int_(classes))) {
            py::int_ row(block * classes + as_size(first));
            if (!images.contains(row)) images[row] = kept_record(c, item(records, it));
        }
        ++it;
    }
    return true;
}

// Makes the saliency table of one row per label the Logger's table, in place of any
// other: `values` holds its logits and probs, one per row; `images` one record per row,
// or None.
void set_saliency_table(Call& c, py::handle self, py::handle labels, py::handle values,
                        py::handle images) {
    py::object result = c.global("SimpleNamespace")();
    result.attr("kind") = "saliency";
    result.attr("labels") = labels;
    result.attr("values") = values;
    result.attr("images") = images;
    result.attr("version") = 0;
    self.attr("columns") = names(kSaliencyColumns);
    self.attr("_result") = result;
}

void build_saliency_table(Call& c, py::handle self, py::handle records, py::handle logits,
                          py::handle probs) {
    py::object np = np_of(c);
    const Py_ssize_t rows = length(self.attr("target_classes"));
    py::object mask = np.attr("asarray")(self.attr("target_mask")).attr("astype")("bool");
    py::object labels = list_copy(self.attr("target_class_labels"));
    py::dict values;
    values["logits"] = per_row(c, np.attr("ravel")(item(np.attr("asarray")(logits), mask)), rows);
    values["probs"] = per_row(c, np.attr("ravel")(item(np.attr("asarray")(probs), mask)), rows);
    py::object images = py::none();
    if (!records.is_none()) {
        py::object which = per_row(c, np.attr("arange")(length(records)), rows);
        py::list kept;
        for (py::handle i : which) kept.append(kept_record(c, item(records, i)));
        images = kept;
    }
    set_saliency_table(c, self, labels, values, images);
}

// The rows of the cells of `column` in the target blocks filled so far (all rows of a
// table whose every block is filled); None in the others.
void set_value_column(py::handle table, Py_ssize_t column, py::handle result,
                      const char* name) {
    py::object values = result.attr("values");
    if (values.is_none()) return;
    py::object array = item(values, py::str(name));
    py::object filled = result.attr("filled");
    if (truthy(filled.attr("all")())) {
        set_column(table, column, array.attr("ravel")());
        return;
    }
    const Py_ssize_t classes = length(result.attr("class_list"));
    Py_ssize_t b = 0;
    for (py::handle done : filled) {
        if (truthy(done))
            table[py::make_tuple(span(b * classes, (b + 1) * classes), column)] = item(array, b);
        ++b;
    }
}

// class_list repeated once per target, as the rows run.
py::object output_classes(Call& c, py::handle result) {
    return np_of(c).attr("tile")(object_array(c, result.attr("class_list")),
                                 length(result.attr("labels")));
}

py::object target_labels(Call& c, py::handle result) {
    return np_of(c).attr("repeat")(object_array(c, result.attr("labels")),
                                   length(result.attr("class_list")));
}

// The path of each row's image, None in rows without one.
py::object image_paths(Call& c, py::handle result, Py_ssize_t rows) {
    py::object paths = np_of(c).attr("full")(rows, py::none(), "dtype"_a = "object");
    py::object images = result.attr("images");
    if (images.is_none()) return paths;
    if (PyDict_Check(images.ptr())) {
        for (auto entry : py::reinterpret_borrow<py::dict>(images))
            paths[entry.first] = entry.second.attr("path");
        return paths;
    }
    Py_ssize_t row = 0;
    for (py::handle record : images) paths[py::int_(row++)] = record.attr("path");
    return paths;
}

Py_ssize_t row_count(py::handle result) {
    if (is_kind(result, "saliency")) return length(result.attr("labels"));
    return length(result.attr("labels")) * length(result.attr("class_list"));
}

}  // namespace

py::object object_array(Call& c, py::handle items) {
    py::object out = c.global("np").attr("empty")(length(items), "dtype"_a = "object");
    Py_ssize_t i = 0;
    for (py::handle entry : items) out[py::int_(i++)] = entry;
    return out;
}

py::object prototype_table_of_call(Call& c, py::handle self) {
    py::object result = result_of(self);
    if (is_kind(result, "prototype") && !result.attr("left").is_none() &&
        gt(result.attr("left"), py::int_(0)))
        return result;
    py::object config = self.attr("config");
    result = new_prototype_table(c, self, call_target_labels(c, config),
                                 config.attr("target_class_ix"));
    result.attr("left") = length(config.attr("target_classes"));
    return result;
}

bool update_table(Call& c, py::handle self, py::handle records, py::handle logits,
                  py::handle probs, py::handle orig_logits) {
    py::object type = self.attr("type");
    if (eq(type, py::str("prototype")))
        return build_prototype_table(c, self, records, logits, probs, orig_logits);
    if (eq(type, py::str("isolation"))) return fill_isolation_images(c, self, records);
    if (eq(type, py::str("saliency"))) {
        build_saliency_table(c, self, records, logits, probs);
        return true;
    }
    return false;
}

py::object table_view(Call& c, py::handle self) {
    py::object result = result_of(self);
    py::object cached = py::getattr(self, "_table_view", py::none());
    if (!cached.is_none() && item(cached, 0).is(result) &&
        eq(item(cached, 1), result.attr("version")))
        return item(cached, 2);
    py::object np = np_of(c);
    py::object table;
    auto set_images = [&](Py_ssize_t wandb_column, py::handle row, py::handle record) {
        table[py::make_tuple(row, wandb_column)] = record.attr("to_wandb_image")();
        table[py::make_tuple(row, wandb_column + 1)] = record;
    };
    if (is_kind(result, "prototype")) {
        py::object labels = result.attr("labels"), class_list = result.attr("class_list");
        const Py_ssize_t count = length(labels), classes = length(class_list);
        table = object_table(c, count * classes, 10);
        set_column(table, 0, class_list * py::int_(count));
        set_column(table, 1, np.attr("repeat")(np.attr("array")(labels), classes));
        for (size_t v = 0; v < std::size(kValueNames); ++v)
            set_value_column(table, 2 + static_cast<Py_ssize_t>(v), result, kValueNames[v]);
        set_column(table, 6, py::list(c.global("range")(classes)) * py::int_(count));
        set_column(table, 7, np.attr("repeat")(np.attr("array")(result.attr("target_ix")),
                                               classes));
        py::list rows = c.global("sorted")(result.attr("images"));
        for (py::handle row : rows) set_images(8, row, item(result.attr("images"), row));
    } else {
        py::object labels = result.attr("labels"), values = result.attr("values");
        table = object_table(c, length(labels), 5);
        set_column(table, 0, object_array(c, labels));
        set_column(table, 1, item(values, py::str("logits")));
        set_column(table, 2, item(values, py::str("probs")));
        py::object images = result.attr("images");
        if (!images.is_none()) {
            Py_ssize_t row = 0;
            for (py::handle record : images) set_images(3, py::int_(row++), record);
        }
    }
    self.attr("_table_view") = py::make_tuple(result, result.attr("version"), table);
    return table;
}

py::object logger_table(Call& c) {
    py::handle self = c.arg(0);
    if (result_of(self).is_none()) {
        PyErr_SetString(PyExc_AttributeError, "'Logger' object has no attribute 'table'");
        throw py::error_already_set();
    }
    return table_view(c, self);
}

// The table's rows as get_table gives them, one array per column: class names, labels and
// paths as object arrays, the numbers in their own types.
static py::list projected_columns(Call& c, py::handle result) {
    py::list columns;
    py::object values = result.attr("values");
    const Py_ssize_t rows = row_count(result);
    if (is_kind(result, "prototype")) {
        columns.append(output_classes(c, result));
        columns.append(target_labels(c, result));
        for (const char* name : {"logits", "probs", "entanglement"}) {
            if (values.is_none()) {
                columns.append(np_of(c).attr("full")(rows, np_of(c).attr("nan")));
                continue;
            }
            columns.append(item(values, py::str(name)).attr("ravel")());
        }
    } else {
        columns.append(object_array(c, result.attr("labels")));
        columns.append(item(values, py::str("logits")));
        columns.append(item(values, py::str("probs")));
    }
    columns.append(image_paths(c, result, rows));
    return columns;
}

static py::object projected_names(py::handle self, py::handle result) {
    py::object columns = self.attr("columns");
    py::list kept;
    static const Py_ssize_t prototype[] = {0, 1, 2, 3, 4, 9}, saliency[] = {0, 1, 2, 4};
    if (is_kind(result, "prototype"))
        for (Py_ssize_t column : prototype) kept.append(item(columns, column));
    else
        for (Py_ssize_t column : saliency) kept.append(item(columns, column));
    return kept;
}

// The table that get_table projects for the Logger's run type, or None for a type that
// has none. An isolation run without a prototype table before it (a perturbation called
// on its own) has none, as a run of another type has none; a prototype or saliency run
// that built no table fails as reading `table` does.
static py::object projected_result(Call& c, py::handle self) {
    py::object type = self.attr("type"), result = result_of(self);
    const bool prototype = eq(type, py::str("prototype"));
    if (eq(type, py::str("isolation")) && !is_kind(result, "prototype")) return py::none();
    if (!prototype && !eq(type, py::str("isolation")) && !eq(type, py::str("saliency")))
        return py::none();
    if (result.is_none()) logger_table(c);
    return result;
}

py::object logger_get_table(Call& c) {
    py::handle self = c.arg(0);
    py::object result = projected_result(c, self);
    if (result.is_none()) return py::make_tuple(py::none(), py::none());
    py::list columns = projected_columns(c, result);
    py::object rows = object_table(c, row_count(result), length(columns));
    Py_ssize_t column = 0;
    for (py::handle values : columns) set_column(rows, column++, values);
    return py::make_tuple(projected_names(self, result), rows);
}

py::object logger_get_table_columns(Call& c) {
    py::handle self = c.arg(0);
    py::object result = projected_result(c, self);
    if (result.is_none()) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(projected_names(self, result), projected_columns(c, result));
}

// ---------------------------------------------------------------------------
// Rows saved for a resumed call, and put back

namespace {

py::object text_array(Call& c, py::handle items) {
    return np_of(c).attr("asarray")(list_copy(items), "dtype"_a = "str");
}

// The image cells of rows [first, first + count) as arrays: the row (less `first`) of
// each image, and its file's path, caption and mode.
void save_images(Call& c, py::dict& out, py::handle images, Py_ssize_t first,
                 Py_ssize_t count) {
    py::list rows, paths, captions, modes;
    if (PyDict_Check(images.ptr())) {
        for (py::handle row : c.global("sorted")(images)) {
            const Py_ssize_t r = as_size(row);
            if (r < first || r >= first + count) continue;
            py::object record = item(images, row);
            rows.append(r - first);
            paths.append(record.attr("path"));
            captions.append(record.attr("caption"));
            modes.append(record.attr("mode"));
        }
    } else if (!is_none(images)) {
        Py_ssize_t r = 0;
        for (py::handle record : images) {
            rows.append(r++);
            paths.append(record.attr("path"));
            captions.append(record.attr("caption"));
            modes.append(record.attr("mode"));
        }
    }
    out["image_rows"] = np_of(c).attr("asarray")(rows, "dtype"_a = np_of(c).attr("int64"));
    out["image_paths"] = text_array(c, paths);
    out["image_captions"] = text_array(c, captions);
    out["image_modes"] = text_array(c, modes);
}

// Records of the saved image cells, by row (from 0).
std::vector<std::pair<Py_ssize_t, py::object>> restored_images(Call& c, py::handle rows) {
    std::vector<std::pair<Py_ssize_t, py::object>> out;
    py::object paths = item(rows, py::str("image_paths"));
    py::object captions = item(rows, py::str("image_captions"));
    py::object modes = item(rows, py::str("image_modes"));
    Py_ssize_t i = 0;
    for (py::handle row : item(rows, py::str("image_rows"))) {
        auto text = [&](py::handle array) { return py::str(item(array, i)); };
        out.emplace_back(as_size(row),
                         image_file_record(c, text(paths), text(captions), text(modes)));
        ++i;
    }
    return out;
}

py::object prototype_result(Call& c, py::handle self) {
    py::object result = result_of(self);
    if (!is_kind(result, "prototype")) {
        if (result.is_none()) logger_table(c);
        throw py::value_error("the Logger holds no prototype table");
    }
    return result;
}

}  // namespace

// Logger.saved_rows(position=None): the rows of target `position` of the prototype table,
// or the whole saliency table (position None), as arrays that NumPy saves without
// pickling: the numbers, and the images as their files' paths, captions and modes.
py::object logger_saved_rows(Call& c) {
    py::handle self = c.arg(0), position = c.arg(1);
    py::dict out;
    if (is_none(position)) {
        py::object result = result_of(self);
        if (!is_kind(result, "saliency"))
            throw py::value_error("the Logger holds no saliency table");
        out["labels"] = text_array(c, result.attr("labels"));
        py::dict values = result.attr("values");
        for (auto entry : values) out[entry.first] = entry.second;
        out["has_images"] = py::bool_(!result.attr("images").is_none());
        save_images(c, out, result.attr("images"), 0, length(result.attr("labels")));
        return out;
    }
    py::object result = prototype_result(c, self);
    const Py_ssize_t block = as_size(position), classes = length(result.attr("class_list"));
    if (!truthy(item(result.attr("filled"), block)))
        throw py::value_error("target " + std::to_string(block) + " of the table has no rows yet");
    py::dict values = result.attr("values");
    for (auto entry : values) out[entry.first] = item(entry.second, block);
    save_images(c, out, result.attr("images"), block * classes, classes);
    return out;
}

// Logger.restore_rows(rows, position=None, isolated=False): puts rows that saved_rows gave
// back, as the run that made them would have left them: a prototype's block (its numbers
// and image; with `isolated`, the images that its isolation run added, the block then
// counting as isolated), or the saliency table (position None).
py::object logger_restore_rows(Call& c) {
    py::handle self = c.arg(0), rows = c.arg(1), position = c.arg(2);
    const bool isolated = truthy(c.arg(3));
    if (is_none(position)) {
        py::dict values;
        for (const char* name : {"logits", "probs"}) values[name] = item(rows, py::str(name));
        py::object images = py::none();
        if (truthy(item(rows, py::str("has_images")))) {
            py::list records;
            for (auto& entry : restored_images(c, rows)) records.append(entry.second);
            images = records;
        }
        set_saliency_table(c, self, item(rows, py::str("labels")).attr("tolist")(), values,
                           images);
        return py::none();
    }
    const Py_ssize_t block = as_size(position);
    py::object result = isolated ? prototype_result(c, self) : prototype_table_of_call(c, self);
    const Py_ssize_t classes = length(result.attr("class_list"));
    py::dict images = result.attr("images");
    if (isolated) {
        result.attr("isolated") =
            py::int_(std::max(as_size(result.attr("isolated")), block + 1));
    } else {
        py::dict values = value_arrays(c, result,
                                       {item(rows, py::str("logits")), item(rows, py::str("probs")),
                                        item(rows, py::str("entanglement")),
                                        item(rows, py::str("orig_logits"))});
        for (const char* name : kValueNames)
            values[name][py::int_(block)] = item(rows, py::str(name));
        result.attr("filled")[py::int_(block)] = true;
        result.attr("left") = py::int_(as_size(result.attr("left")) - 1);
    }
    for (auto& entry : restored_images(c, rows)) {
        py::int_ row(block * classes + entry.first);
        if (!images.contains(row)) images[row] = entry.second;
    }
    changed(result);
    return py::none();
}

}  // namespace quenthor::runlog
