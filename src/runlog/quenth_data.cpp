// QuenthData, a table of a data log for Weights & Biases, and for charts its rows as JSON
// beside the images, with the chart text built from them.
#include "runlog.h"

namespace quenthor::runlog {

static py::list chart_rows(py::handle columns, py::handle rows) {
    py::list values;
    for (py::handle row : rows) {
        py::dict entry;
        Py_ssize_t position = 0;
        for (py::handle name : columns) entry[name] = item(row, position++);
        values.append(entry);
    }
    return values;
}

// The rows are encoded before any file is opened, so a cell that JSON cannot represent
// leaves the previous file as it was; the text is ASCII (non-ASCII characters escaped).
static void write_chart_rows(Call& c, py::handle self, py::handle vega_preset) {
    py::object stem = py::object(self.attr("path")) + vega_preset;
    py::object name = py::str("{}.json").attr("format")(stem);
    py::object text = c.global("json").attr("dumps")(self.attr("vega_values"));
    py::object bytes = text.attr("encode")("ascii");
    write_in_place(c, name, [&](py::handle file) { file.attr("write")(bytes); });
}

static void attach_chart_text(Call& c, py::handle self, py::handle vega_preset) {
    static const char* const builders[][2] = {
        {"prototype_entanglement", "entanglement_chart"},
        {"entanglement_matrix", "entanglement_matrix"},
        {"entanglement_graph", "entanglement_graph"},
    };
    for (const auto& preset : builders)
        if (eq(vega_preset, py::str(preset[0])))
            self.attr("data") = c.global(preset[1])(self.attr("vega_values"));
}

py::object data_init(Call& c) {
    py::handle self = c.arg(0), content_type = c.arg(1), path = c.arg(2), columns = c.arg(3),
               rows = c.arg(4), vega_preset = c.arg(5);
    self.attr("content_type") = content_type;
    self.attr("columns") = columns;
    // A record without rows keeps None, which to_wandb already answers with None.
    self.attr("rows") = rows.is_none() ? py::none() : rows.attr("tolist")();
    self.attr("path") = truthy(path) ? py::reinterpret_borrow<py::object>(path) : py::str("");
    if (eq(content_type, py::str("VEGA"))) {
        self.attr("vega_values") = chart_rows(columns, self.attr("rows"));
        write_chart_rows(c, self, vega_preset);
    }
    attach_chart_text(c, self, vega_preset);
    self.attr("priority") = c.arg(6);
    return py::none();
}

py::object data_to_wandb(Call& c) {
    py::handle self = c.arg(0);
    if (eq(self.attr("content_type"), py::str("VEGA"))) return py::none();
    py::object columns = self.attr("columns"), rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return py::none();
    // Copies, so the table never shares a row list with the record.
    py::list copies;
    for (py::handle row : rows) copies.append(list_copy(row));
    return c.global("wandb").attr("Table")("columns"_a = columns, "data"_a = copies);
}

py::object data_to_st(Call&) { return py::none(); }

}  // namespace quenthor::runlog
