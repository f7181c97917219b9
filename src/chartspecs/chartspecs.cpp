// quenthor.chartspecs: entanglement values as Vega-Lite v5 chart text, and as graph
// rows. Every text is json.dumps of the document with default settings, called through
// the module's own `json`, so the runs' JSON files and the charts are written alike.
// The module is this one file.
#include "quenthor.h"

namespace quenthor {
namespace {

const char* const kSchema = "https://vega.github.io/schema/vega-lite/v5.json";

// The pieces below are built afresh for every document: the rows of one chart must
// never share a dictionary with another.

py::dict field(const char* name, const char* type) {
    py::dict d;
    d["field"] = name;
    d["type"] = type;
    return d;
}

py::dict nominal(const char* name) { return field(name, "nominal"); }
py::dict quantitative(const char* name) { return field(name, "quantitative"); }

py::list tooltip() {
    py::list items;
    items.append(nominal("target_class"));
    items.append(nominal("output_class"));
    items.append(quantitative("entanglement"));
    return items;
}

// "$schema", "title" and "data"; the caller's list itself becomes the values.
py::dict head(py::handle values) {
    py::dict doc, data;
    data["values"] = values;
    doc["$schema"] = kSchema;
    doc["title"] = "Prototype Entanglement";
    doc["data"] = data;
    return doc;
}

py::dict tick_encoding() {
    py::dict e;
    e["x"] = nominal("target_class");
    e["y"] = quantitative("entanglement");
    e["color"] = nominal("output_class");
    e["tooltip"] = tooltip();
    return e;
}

py::dict grid_encoding() {
    py::dict e;
    e["y"] = nominal("output_class");
    e["x"] = nominal("target_class");
    return e;
}

py::dict tick_config() {
    py::dict tick;
    tick["thickness"] = 2;
    return tick;
}

py::dict heat_colour() {
    py::dict scale, legend, colour;
    scale["domainMid"] = 0;
    scale["scheme"] = "viridis";
    legend["direction"] = "vertical";
    colour["scale"] = scale;
    colour["field"] = "entanglement";
    colour["type"] = "quantitative";
    colour["title"] = "Entanglement";
    colour["legend"] = legend;
    return colour;
}

py::dict rect_layer(bool with_tooltip) {
    py::dict encoding, layer;
    if (with_tooltip) encoding["tooltip"] = tooltip();
    encoding["color"] = heat_colour();
    layer["mark"] = "rect";
    layer["encoding"] = encoding;
    return layer;
}

// The value to one decimal, dark on cells above zero and light elsewhere.
py::dict text_layer() {
    py::dict text = quantitative("entanglement");
    text["format"] = ".1f";
    py::dict condition, colour, encoding, layer;
    condition["test"] = "datum['entanglement'] > 0";
    condition["value"] = "black";
    colour["condition"] = condition;
    colour["value"] = "white";
    encoding["text"] = text;
    encoding["color"] = colour;
    layer["mark"] = "text";
    layer["encoding"] = encoding;
    return layer;
}

py::list matrix_layers(bool with_tooltip) {
    py::list layers;
    layers.append(rect_layer(with_tooltip));
    layers.append(text_layer());
    return layers;
}

// Adds the heat map's "axis" and "text" configuration to `config`.
py::dict add_matrix_config(py::dict config) {
    py::dict axis, text;
    axis["grid"] = true;
    axis["tickBand"] = "extent";
    text["fontSize"] = 8;
    config["axis"] = axis;
    config["text"] = text;
    return config;
}

py::object dumps(Call& c, py::handle document) {
    return c.global("json").attr("dumps")(document);
}

py::object entanglement_chart(Call& c) {
    py::dict vega_json = head(c.arg(0));
    py::dict config;
    config["tick"] = tick_config();
    vega_json["config"] = config;
    vega_json["mark"] = "tick";
    vega_json["encoding"] = tick_encoding();
    return dumps(c, vega_json);
}

py::object entanglement_matrix(Call& c) {
    py::dict vega_json = head(c.arg(0));
    vega_json["encoding"] = grid_encoding();
    vega_json["layer"] = matrix_layers(false);
    vega_json["config"] = add_matrix_config(py::dict());
    return dumps(c, vega_json);
}

py::object entanglement_chart_and_matrix(Call& c) {
    py::dict vega_json = head(c.arg(0));
    py::dict config;
    config["tick"] = tick_config();
    vega_json["config"] = add_matrix_config(config);

    py::dict ticks, matrix;
    ticks["mark"] = "tick";
    ticks["encoding"] = tick_encoding();
    matrix["encoding"] = grid_encoding();
    matrix["layer"] = matrix_layers(true);
    py::list views;
    views.append(ticks);
    views.append(matrix);
    vega_json["concat"] = views;
    return dumps(c, vega_json);
}

// `if row["target_class"] == row["output_class"]:`, where a NaN label is not equal
// to itself.
bool same_class(py::handle row) {
    return eq(item(row, py::str("target_class")), item(row, py::str("output_class")));
}

py::object entanglement_graph(Call& c) {
    py::handle vega_json = c.arg(0);
    for (py::handle vv : py::iter(vega_json))
        if (same_class(vv)) vv["target_class"] = py::str("");

    // The root row mirrors the first row's keys, read after the blanking pass.
    py::object first = item(vega_json, 0);
    py::dict root_row;
    for (py::handle key : first.attr("keys")()) root_row[key] = py::none();
    vega_json.attr("append")(root_row);
    return dumps(c, vega_json);
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(chartspecs, "Vega-Lite chart text and graph rows for entanglement values.") {
    using namespace quenthor;
    m.import_as("json", "json");

    m.def({"entanglement_chart", {"values"}, entanglement_chart,
           "Tick chart of entanglement by target class, coloured by output class, as\n"
           "Vega-Lite v5 JSON text. `values` (the chart rows) is embedded unchanged."});
    m.def({"entanglement_matrix", {"values"}, entanglement_matrix,
           "Heat map of entanglement, target classes by output classes, each cell labelled\n"
           "with its value, as Vega-Lite v5 JSON text."});
    m.def({"entanglement_chart_and_matrix", {"values"}, entanglement_chart_and_matrix,
           "The tick chart and the heat map side by side in one Vega-Lite v5 JSON text."});
    m.def({"entanglement_graph", {"vega_json"}, entanglement_graph,
           "Graph rows as JSON text. Changes the given rows: a row whose target class equals\n"
           "its output class gets an empty target class, and a root row (the first row's\n"
           "keys, all None) is appended."});
}
