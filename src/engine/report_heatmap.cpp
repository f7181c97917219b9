// The entanglement heat map of the page about a call (see report_page.cpp), drawn by
// matplotlib into quenth_files/report_heatmap.png. Where the targets and the classes are
// few enough for every cell to be read, it is the whole matrix, targets by classes; past
// that, as the dashboard's chart of a large table does, each target's most entangled
// other classes: ranks by targets, each cell the class at that rank. The axes stand at a
// fixed place in the figure, so that the page's script can tell which cell the pointer is
// on without reading the drawing back; the names come with the page.
#include "generation_state.h"

#include <algorithm>
#include <string>

namespace quenthor::engine {

namespace {

// Up to this many targets and classes, the whole matrix.
constexpr Py_ssize_t kWholeMatrix = 50;
constexpr double kDotsPerInch = 100;
constexpr const char* kNoValueColour = "#e9ecef";

// The figure and its margins, in inches.
struct Geometry {
    double width, height, left, right, top, bottom;

    py::list axes() const {
        return list_of({py::float_(left / width), py::float_(bottom / height),
                        py::float_((width - left - right) / width),
                        py::float_((height - top - bottom) / height)});
    }
    py::list colour_bar() const {
        return list_of({py::float_((width - right + 0.15) / width), py::float_(bottom / height),
                        py::float_(0.15 / width), py::float_((height - top - bottom) / height)});
    }
    // Where the cells are in the image, as fractions of its width and height from its top
    // left corner: [x0, y0, x1, y1].
    py::list cells() const {
        return list_of({py::float_(left / width), py::float_(top / height),
                        py::float_((width - right) / width),
                        py::float_((height - bottom) / height)});
    }
};

// Tick labels are cut to this many characters, and take about kInchesPerCharacter each
// at their 8 points.
constexpr Py_ssize_t kLabelCharacters = 18;
constexpr double kInchesPerCharacter = 0.062;

// A tick label short enough for the margin.
py::str shortened(py::handle name) {
    py::str whole(name);
    if (length(whole) <= kLabelCharacters) return whole;
    return py::str(item(whole, up_to(kLabelCharacters - 1))) + py::str("…");
}

// The margin (inches) that the longest of `labels` needs beside its axis, with the axis'
// own title.
double label_margin(py::handle labels) {
    Py_ssize_t longest = 0;
    for (py::handle label : labels) longest = std::max(longest, length(shortened(label)));
    return 0.45 + kInchesPerCharacter * double(longest);
}

// Ranks by targets: as wide as a page, the targets a pixel or so each.
constexpr Geometry kRanksGeometry{12.0, 3.4, 0.7, 1.1, 0.25, 0.55};

Geometry matrix_geometry(py::handle row_labels, py::handle column_labels) {
    const Py_ssize_t rows = length(row_labels), columns = length(column_labels);
    const double left = label_margin(row_labels), bottom = label_margin(column_labels);
    // Cells of a third of an inch where they fit, smaller where they are many.
    const double cell = std::clamp(9.0 / double(std::max(rows, columns)), 0.18, 0.36);
    return {left + cell * double(columns) + 1.1, 0.25 + cell * double(rows) + bottom, left, 1.1,
            0.25, bottom};
}

py::list names_of(py::handle items) {
    py::list names;
    for (py::handle name : items) names.append(py::str(name));
    return names;
}

}  // namespace

bool heatmap_is_matrix(Generation& g) {
    return length(g.config.attr("target_classes")) <= kWholeMatrix &&
           g.num_classes <= kWholeMatrix;
}

// `labels` name the finished targets whose `summaries` (Logger.target_summary, with their
// whole rows for the matrix) the map shows, in the call's order.
py::tuple heatmap_job(Generation& g, py::handle path, py::handle labels, py::handle summaries) {
    const bool matrix = heatmap_is_matrix(g);
    py::dict view;
    py::list values;
    Py_ssize_t rows = 0, columns = 0;
    if (matrix) {
        for (py::handle summary : summaries) values.append(item(summary, py::str("entanglement")));
        rows = length(summaries);
        columns = g.num_classes;
        view["classes"] = names_of(g.class_list);
    } else {
        const Py_ssize_t per =
            index(py::module_::import("quenthor.runlog").attr("TOP_CLASSES")).cast<Py_ssize_t>();
        py::list cells;
        for (Py_ssize_t rank = 0; rank < per; ++rank) {
            py::list row, classes;
            for (py::handle summary : summaries) {
                py::object top = item(summary, py::str("top"));
                const bool has = rank < length(top);
                row.append(has ? item(item(top, rank), 1) : py::object(py::none()));
                classes.append(has ? item(item(top, rank), 0) : py::object(py::none()));
            }
            values.append(row);
            cells.append(classes);
        }
        rows = per;
        columns = length(summaries);
        view["cells"] = cells;
        view["names"] = names_of(g.class_list);
        view["per"] = per;
    }
    const Geometry shape = matrix ? matrix_geometry(labels, g.class_list) : kRanksGeometry;
    view["layout"] = matrix ? "matrix" : "top";
    view["rows"] = rows;
    view["columns"] = columns;
    view["box"] = shape.cells();
    view["values"] = values;
    view["targets"] = list_copy(labels);

    py::object np = g.np();
    py::dict job;
    job["path"] = path;
    job["matrix"] = py::bool_(matrix);
    job["values"] = np.attr("array")(values, "dtype"_a = np.attr("float64"));
    job["row_labels"] = matrix ? list_copy(labels) : py::list();
    job["column_labels"] = matrix ? names_of(g.class_list) : py::list();
    job["figure"] = py::make_tuple(shape.width, shape.height);
    job["axes"] = shape.axes();
    job["colour_bar"] = shape.colour_bar();
    return py::make_tuple(view, job);
}

// On the page's writer thread: a figure of its own (matplotlib's object interface, no
// pyplot state), so that no other figure of the process is touched.
void draw_heatmap(Call& c, py::handle job) {
    py::object figure = py::module_::import("matplotlib.figure").attr("Figure")(
        "figsize"_a = item(job, py::str("figure")), "dpi"_a = kDotsPerInch);
    py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg")(figure);
    py::object axes = figure.attr("add_axes")(item(job, py::str("axes")));
    py::object colours = py::module_::import("matplotlib").attr("colormaps")[py::str("viridis")]
                             .attr("with_extremes")("bad"_a = kNoValueColour);
    py::object values = item(job, py::str("values"));
    py::object image = axes.attr("imshow")(values, "cmap"_a = colours, "vmin"_a = -1, "vmax"_a = 1,
                                           "aspect"_a = "auto", "interpolation"_a = "nearest");
    axes.attr("tick_params")("labelsize"_a = 8);
    py::object range = c.global("range");
    if (truthy(item(job, py::str("matrix")))) {
        py::list rows, columns;
        for (py::handle name : item(job, py::str("row_labels"))) rows.append(shortened(name));
        for (py::handle name : item(job, py::str("column_labels"))) columns.append(shortened(name));
        axes.attr("set_yticks")(range(length(rows)), "labels"_a = rows);
        axes.attr("set_xticks")(range(length(columns)), "labels"_a = columns, "rotation"_a = 90);
        axes.attr("set_xlabel")("class", "fontsize"_a = 9);
        axes.attr("set_ylabel")("target", "fontsize"_a = 9);
    } else {
        const Py_ssize_t ranks = length(values);
        py::list numbers;
        for (Py_ssize_t rank = 1; rank <= ranks; ++rank) numbers.append(rank);
        axes.attr("set_yticks")(range(ranks), "labels"_a = numbers);
        axes.attr("set_xlabel")("target, in the call's order", "fontsize"_a = 9);
        axes.attr("set_ylabel")("rank", "fontsize"_a = 9);
    }
    py::object bar = figure.attr("add_axes")(item(job, py::str("colour_bar")));
    figure.attr("colorbar")(image, "cax"_a = bar);
    bar.attr("tick_params")("labelsize"_a = 8);
    bar.attr("set_ylabel")("entanglement", "fontsize"_a = 9);
    write_in_place(c, item(job, py::str("path")), [&](py::handle file) {
        figure.attr("savefig")(file, "format"_a = "png", "dpi"_a = kDotsPerInch);
    });
}

}  // namespace quenthor::engine
