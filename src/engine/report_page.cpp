// The page about a call, quenth_files/report.html: what a person opens to see what the
// model has learnt. A call that writes files (verbose 1 and up) writes it when its first
// batch ends, again as each later batch ends (the call "running", showing what has
// finished), and once more at the end: "done", or "failed" with the error's type and text
// and what had finished. A resumed call's page shows the images it took back too.
//
// This file keeps what the page shows: as a batch ends, each of its images' files by
// logged step (the batch's Logger records them) and the model's probability for each
// isolated class; the prototypes' numbers, read from the Logger's result table; and the
// state and times of the call. report_writer.cpp renders and writes it,
// report_heatmap.cpp draws its entanglement heat map.
#include "generation_state.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace quenthor::engine {

namespace {

constexpr const char* kFiles = "quenth_files/";
constexpr const char* kHeatmapFile = "report_heatmap.png";
// A running call draws its heat map again at most this often (seconds): each drawing
// costs a fraction of a second, which a call of many quick batches would pay often.
constexpr double kHeatmapSeconds = 15;
// A prototype whose probability stayed below this is marked (and the page's filter for
// such prototypes starts at it).
constexpr double kLowProbability = 0.5;

double now() { return py::module_::import("time").attr("time")().cast<double>(); }

// Whether the call writes its page: it writes files, and its Logger is quenthor's own (a
// caller's stand-in keeps no table to read the numbers from).
bool writes_page(Generation& g) {
    ReportPage& page = g.report;
    if (page.writing && !g.logger.is_none() && !py::hasattr(g.logger, "target_summary"))
        page.writing = false;
    return page.writing;
}

bool of_prototypes(Generation& g) { return !g.has_samples(); }

// A file of the call as the page refers to it: by its path from quenth_files/.
py::object on_page(Generation& g, py::handle path) {
    if (is_none(path)) return py::none();
    py::str text(path);
    if (truthy(text.attr("startswith")(kFiles))) return text.attr("removeprefix")(kFiles);
    return g.c.global("os").attr("path").attr("relpath")(text, kFiles);
}

py::str sample_file(py::handle index) {
    return py::str("report_sample_{}.png").format(index);
}

// The probabilities (softmax) of each row of `logits`, a tensor or an array.
py::object probabilities(Generation& g, py::handle logits) {
    py::object np = g.np();
    py::object scores = np.attr("asarray")(host_array(g, logits), "dtype"_a = np.attr("float64"));
    py::object top = scores.attr("max")("axis"_a = 1, "keepdims"_a = true);
    py::object shifted = np.attr("exp")(scores - top);
    return shifted / shifted.attr("sum")("axis"_a = 1, "keepdims"_a = true);
}

// The sample's own image, for its maps to be shown over: once, with its first maps.
void add_maps(Generation& g, py::handle key, py::handle maps) {
    ReportPage& page = g.report;
    if (g.has_samples() && !page.maps.contains(key))
        submit_image(g, py::str(kFiles) + sample_file(key), item(g.opt_inputs, key));
    page.maps[key] = maps;
    page.changed.add(key);
}

// Each target's copy number and how many copies the call has of it.
py::object copies_of(Generation& g) {
    ReportPage& page = g.report;
    if (!page.copies.is_none()) return page.copies;
    py::list numbers = copy_numbers(g), copies;
    py::dict counts;
    for (py::handle target : g.config.attr("target_classes")) {
        py::object key = g.c.global("tuple")(target);
        counts[key] = counts.attr("get")(key, 0) + py::int_(1);
    }
    Py_ssize_t position = 0;
    for (py::handle target : g.config.attr("target_classes")) {
        copies.append(py::make_tuple(item(numbers, position++),
                                     counts[g.c.global("tuple")(target)]));
        // A class's own article is the first that targets it first.
        page.first_of_class.attr("setdefault")(item(target, 0), position - 1);
    }
    page.copies = copies;
    return copies;
}

// "cat", or "cat (copy 1)", "cat (copy 2)", ... for the copies of a repeated target.
py::str target_name(Generation& g, py::handle key, py::handle label) {
    py::tuple copy = item(copies_of(g), key);
    if (eq(copy[1], py::int_(1))) return py::str(label);
    return py::str("{} (copy {})").format(label, add(copy[0], py::int_(1)));
}

py::list map_entries(Generation& g, py::handle maps) {
    py::list entries;
    if (is_none(maps)) return entries;
    for (py::handle map : maps) {
        if (is_none(item(map, 1))) continue;
        py::dict entry;
        entry["ix"] = item(map, 0);
        entry["label"] = py::str(item(g.class_list, item(map, 0)));
        entry["src"] = on_page(g, item(map, 1));
        entry["prob"] = item(map, 2);
        entries.append(entry);
    }
    return entries;
}

py::dict prototype_article(Generation& g, py::handle key) {
    ReportPage& page = g.report;
    py::object summary = item(page.summaries, key);
    py::tuple copy = item(copies_of(g), key);
    py::dict entry;
    for (const char* name : {"label", "ix", "classes", "logit", "prob", "rank"})
        entry[name] = item(summary, py::str(name));
    py::object prob = entry["prob"];
    entry["key"] = key;
    entry["copy_number"] = copy[0];
    entry["copies"] = copy[1];
    entry["class_count"] = g.num_classes;
    entry["low"] = py::bool_(!prob.is_none() && prob.cast<double>() < kLowProbability);
    entry["anchor"] = py::bool_(eq(page.first_of_class.attr("get")(entry["ix"]), key));
    entry["search"] = entry["label"];
    py::list top;
    for (py::handle pair : item(summary, py::str("top"))) {
        py::dict other;
        other["ix"] = item(pair, 0);
        other["label"] = py::str(item(g.class_list, item(pair, 0)));
        other["value"] = item(pair, 1);
        other["link"] = py::bool_(page.first_of_class.contains(item(pair, 0)));
        top.append(other);
    }
    entry["top"] = top;
    entry["image"] = on_page(g, item(summary, py::str("image")));
    py::list steps;
    for (py::handle logged : page.steps.attr("get")(key, py::list())) {
        py::dict step;
        step["step"] = item(logged, 0);
        step["src"] = on_page(g, item(logged, 1));
        steps.append(step);
    }
    entry["steps"] = steps;
    entry["maps"] = map_entries(g, page.maps.attr("get")(key));
    entry["hipe"] = py::bool_(isolates_by_perturbation(g));
    return entry;
}

// The classes that the model scores highest for a sample, with their probabilities.
constexpr Py_ssize_t kSampleClasses = 3;

py::dict sample_article(Generation& g, py::handle key) {
    py::dict entry;
    py::list maps = map_entries(g, g.report.maps[key]), classes, names, top;
    for (py::handle map : maps) {
        classes.append(item(map, py::str("ix")));
        names.append(item(map, py::str("label")));
    }
    py::object np = g.np();
    const Py_ssize_t sample = index(key).cast<Py_ssize_t>();
    py::object probs = item(probabilities(g, item(g.opt_logits, span(sample, sample + 1))), 0);
    py::object order = item(np.attr("argsort")(-probs, "kind"_a = "stable"), up_to(kSampleClasses));
    for (py::handle k : order.attr("tolist")()) {
        py::dict scored;
        scored["ix"] = k;
        scored["label"] = py::str(item(g.class_list, k));
        scored["value"] = item(probs, k).attr("item")();
        top.append(scored);
    }
    entry["key"] = key;
    entry["image"] = sample_file(key);
    entry["maps"] = maps;
    entry["classes"] = classes;
    entry["top"] = top;
    // The sample's probability of the first class that its maps isolate.
    entry["prob"] = classes.empty() ? py::object(py::none())
                                    : item(probs, item(classes, 0)).attr("item")();
    entry["search"] = py::str(" ").attr("join")(names);
    entry["hipe"] = py::bool_(isolates_by_perturbation(g));
    return entry;
}

// The articles whose images changed since the last write, made anew (the writer renders
// an article again only when it is a new one). A prototype's numbers are read once, when
// its run has filled its rows of the table.
void update_articles(Generation& g) {
    ReportPage& page = g.report;
    if (page.changed.empty()) return;
    py::list keys = g.c.global("sorted")(page.changed);
    page.changed = py::set();
    if (!of_prototypes(g)) {
        for (py::handle key : keys)
            page.articles[key] = py::make_tuple("sample", sample_article(g, key));
        return;
    }
    py::list unread;
    for (py::handle key : keys)
        if (!page.summaries.contains(key)) unread.append(key);
    if (!unread.empty()) {
        py::object summaries = g.logger.attr("target_summary")(
            unread, "whole_rows"_a = py::bool_(heatmap_is_matrix(g)));
        Py_ssize_t i = 0;
        for (py::handle summary : is_none(summaries) ? py::list() : py::list(summaries)) {
            py::object key = item(unread, i++);
            if (truthy(item(summary, py::str("finished")))) page.summaries[key] = summary;
        }
    }
    for (py::handle key : keys)
        if (page.summaries.contains(key))
            page.articles[key] = py::make_tuple("prototype", prototype_article(g, key));
}

// The heat map's part of the page: drawn again when more prototypes have finished since
// its last drawing, at the last write and at most every kHeatmapSeconds before (from the
// call's start: a short call draws it once). Returns the drawing to make, or None.
py::object heatmap_due(Generation& g, bool last) {
    ReportPage& page = g.report;
    const Py_ssize_t finished = length(page.summaries);
    const double time = now();
    if (!of_prototypes(g) || finished == page.heat_targets) return py::none();
    if (!last && time - page.heat_drawn < kHeatmapSeconds) return py::none();
    py::list labels, summaries;
    for (py::handle key : g.c.global("sorted")(page.summaries)) {
        py::object summary = item(page.summaries, key);
        summaries.append(summary);
        labels.append(target_name(g, key, item(summary, py::str("label"))));
    }
    py::tuple job = heatmap_job(g, py::str(kFiles) + py::str(kHeatmapFile), labels, summaries);
    page.heat_view = job[0];
    page.heat_drawn = time;
    page.heat_targets = finished;
    return job[1];
}

std::string duration(double seconds) {
    char text[32];
    if (seconds < 60)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds < 3600)
        std::snprintf(text, sizeof text, "%d min %02d s", int(seconds) / 60, int(seconds) % 60);
    else
        std::snprintf(text, sizeof text, "%d h %02d min", int(seconds) / 3600,
                      int(seconds) / 60 % 60);
    return text;
}

// The colours of a saliency map's values, low to high, as the page's SVG filter takes
// them: one list of numbers each for red, green and blue. The same for every page, and
// made once per call: matplotlib's colour map costs a page some 0.2 ms of the call's thread.
py::list saliency_colours(Generation& g) {
    py::object np = g.np();
    py::object colours = py::module_::import("matplotlib").attr("colormaps")[py::str("inferno")](
        np.attr("linspace")(0, 1, 9));
    py::list channels;
    for (int channel = 0; channel < 3; ++channel) {
        py::list values;
        for (py::handle value : item(colours, py::make_tuple(every(), channel)).attr("tolist")())
            values.append(py::str("{:.3f}").format(value));
        channels.append(py::str(" ").attr("join")(values));
    }
    return channels;
}

py::object error_of(py::handle error) {
    if (is_none(error)) return py::none();
    py::dict described;
    described["type"] = py::type::handle_of(error).attr("__name__");
    py::list lines;
    try {
        py::str text = without_escape_codes(py::str(error));
        if (length(text) > 0) lines.append(text);
    } catch (py::error_already_set& e) {
        // An error whose text cannot be made is still told, by its type.
        if (!e.matches(PyExc_Exception)) throw;
    }
    for (py::handle note : py::getattr(error, "__notes__", py::list())) lines.append(py::str(note));
    described["text"] = py::str("\n").attr("join")(lines);
    return std::move(described);
}

// What the page says about the call as a whole.
py::dict call_facts(Generation& g, const char* state, py::handle error) {
    ReportPage& page = g.report;
    py::object config = g.config, time = py::module_::import("time");
    py::dict facts;
    facts["project"] = py::str(g.project_name);
    facts["mode"] = g.pt ? "pt (PyTorch)" : "tf (TensorFlow)";
    facts["model"] = py::type::handle_of(g.model).attr("__name__");
    facts["class_count"] = g.num_classes;
    facts["kind"] = of_prototypes(g) ? "prototypes" : "samples";
    facts["total"] = of_prototypes(g) ? length(config.attr("target_classes")) : length(g.samples);
    facts["steps"] = config.attr("max_steps");
    facts["parameterization"] = config.attr("parameterization");
    facts["seed"] = config.attr("seed");
    facts["started"] = time.attr("strftime")("%Y-%m-%d %H:%M:%S",
                                             time.attr("localtime")(page.started));
    facts["duration"] = duration(now() - page.started.cast<double>());
    facts["state"] = state;
    facts["error"] = error_of(error);
    facts["finished"] = length(page.articles);
    facts["isolating"] = py::bool_(of_prototypes(g) && truthy(config.attr("isolation")));
    facts["isolated"] = length(page.maps);
    // Images smaller than their frame are shown as pixels, not blurred.
    py::object height_width = g.layout.height_width(config.attr("input_dim"));
    facts["small_images"] = py::bool_(lt(item(height_width, 0), py::int_(128)));
    if (page.saliency_colours.is_none()) page.saliency_colours = saliency_colours(g);
    facts["saliency_colours"] = page.saliency_colours;
    return facts;
}

void put_page(Generation& g, const char* state, py::handle error, bool last) {
    ReportPage& page = g.report;
    update_articles(g);
    py::object heat_job = heatmap_due(g, last);
    py::dict facts = call_facts(g, state, error);
    py::list articles;
    for (py::handle key : g.c.global("sorted")(page.articles))
        articles.append(py::make_tuple(key) + py::tuple(page.articles[key]));
    facts["articles"] = articles;
    py::object heat = py::none();
    if (!page.heat_view.is_none()) {
        py::dict shown;
        shown["src"] = kHeatmapFile;
        shown["layout"] = item(page.heat_view, py::str("layout"));
        shown["per"] = page.heat_view.attr("get")("per");
        shown["data"] = page.heat_view;
        heat = shown;
    }
    facts["heat"] = heat;
    submit_page(g, facts, heat_job);
}

// Adds the time of its scope to the page's cost on the call's thread.
class CallTime {
public:
    explicit CallTime(Generation& g) : g_(g), started_(std::chrono::steady_clock::now()) {}
    ~CallTime() {
        g_.report.call_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    CallTime(const CallTime&) = delete;
    CallTime& operator=(const CallTime&) = delete;

private:
    Generation& g_;
    std::chrono::steady_clock::time_point started_;
};

// What the call's page cost, kept in engine._report_costs for bench/bench_report.py.
void keep_costs(Generation& g) {
    ReportPage& page = g.report;
    py::dict costs;
    costs["call_seconds"] = page.call_seconds;
    costs["writer_seconds"] = page.writer_seconds;
    costs["pages"] = page.pages;
    costs["skipped"] = page.submitted - page.pages;
    costs["heat_maps"] = page.heat_maps;
    g.c.globals()["_report_costs"] = costs;
}

}  // namespace

void open_report(Generation& g) {
    g.report = ReportPage();
    // `_report_page` turns the page off for a benchmark that measures its cost.
    g.report.writing = gt(g.config.attr("verbose"), py::int_(0)) &&
                       truthy(g.c.global("_report_page"));
    g.report.started = py::float_(now());
    g.report.heat_drawn = now();
    py::object threading = py::module_::import("threading");
    g.report.lock = threading.attr("Lock")();
    g.report.hurry = threading.attr("Event")();
}

void runs_begin(Generation& g) {
    if (writes_page(g)) g.report.live = true;
}

void take_batch(Generation& g, py::handle batch, py::handle logits, py::handle logger) {
    if (!g.report.live) return;
    CallTime timed(g);
    // The files that the batch's Logger recorded for each of its groups, by row.
    py::object recorded = py::getattr(logger, "images", py::none());
    auto logged = [&](Py_ssize_t group, Py_ssize_t row) -> py::list {
        if (recorded.is_none() || !PyList_Check(recorded.ptr())) return py::list();
        py::object files = item(recorded, group).attr("get")(row);
        return files.is_none() ? py::list() : py::list(files);
    };
    if (eq(item(batch, py::str("kind")), py::str("prototype"))) {
        Py_ssize_t row = 0;
        for (py::handle position : item(batch, py::str("positions"))) {
            py::list steps;
            for (py::handle file : logged(0, row++)) steps.append(list_copy(file));
            g.report.steps[position] = steps;
            g.report.changed.add(position);
        }
        return;
    }
    py::object probs = probabilities(g, logits);
    Py_ssize_t first = 0, group_number = 0;
    for (py::handle group : item(batch, py::str("groups"))) {
        py::list maps;
        Py_ssize_t row = 0;
        for (py::handle k : item(group, py::str("classes"))) {
            py::list files = logged(group_number, row);
            py::object path = files.empty() ? py::object(py::none()) : item(item(files, -1), 1);
            py::float_ prob(item(probs, py::make_tuple(first + row, k)));
            maps.append(list_of({index(k), path, prob}));
            ++row;
        }
        add_maps(g, item(group, py::str("index")), maps);
        first += row;
        ++group_number;
    }
}

void write_report(Generation& g) {
    if (!g.report.live) return;
    CallTime timed(g);
    put_page(g, "running", py::none(), false);
}

void restored_images(Generation& g, bool group, py::handle key, py::handle arrays) {
    if (!writes_page(g)) return;
    CallTime timed(g);
    py::object saved = arrays.attr("get")("page");
    py::object entry = saved.is_none() ? py::object(py::dict())
                                       : g.c.global("json").attr("loads")(py::str(saved));
    if (!group) {
        g.report.steps[key] = entry.attr("get")("steps", py::list());
        g.report.changed.add(key);
        return;
    }
    add_maps(g, key, entry.attr("get")("maps", py::list()));
}

py::object page_entry(Generation& g, bool group, py::handle key) {
    if (!writes_page(g)) return py::none();
    py::dict entry;
    if (group)
        entry["maps"] = g.report.maps.attr("get")(key, py::list());
    else
        entry["steps"] = g.report.steps.attr("get")(key, py::list());
    return g.c.global("json").attr("dumps")(entry);
}

void finish_report(Generation& g) {
    if (!writes_page(g)) return;
    {
        CallTime timed(g);
        put_page(g, "done", py::none(), true);
        wait_for_page(g, false);
    }
    keep_costs(g);
}

void fail_report(Generation& g, py::error_already_set& error) {
    if (!g.report.live) return;
    try {
        {
            CallTime timed(g);
            put_page(g, "failed", error.value(), true);
            wait_for_page(g, true);
        }
        keep_costs(g);
    } catch (py::error_already_set&) {
        // The call's own error is the one to report; a page that cannot be written (or a
        // second Ctrl-C) leaves the last page written as it is.
    }
}

}  // namespace quenthor::engine
