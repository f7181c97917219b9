// Writing the page about a call (see report_page.cpp). Its text comes from two jinja2
// templates compiled into the module (report_page.html, the page; report_articles.html,
// one article), rendered with autoescape, so that a class name, the project's name or
// an error's text reaches the page as text, never as markup: in the JSON of a script too,
// where jinja2's `tojson` escapes "<" so that "</script>" in a name ends nothing.
//
// The page (a few MB at a thousand targets) is put together and written on a thread of
// its own, so that the call's steps do not wait for it; that thread renders an article
// only when the call made it anew (a few per batch), keeping the text of the others. At
// most one write waits to begin, a newer page replacing it, so that a call whose batches
// end faster than the page is written skips the pages that nobody could have seen.
#include "generation_state.h"

#include <chrono>
#include <optional>
#include <string>

namespace quenthor::engine {

namespace {

const char* const kPageLines[] = {
#include "report_page.inc"
};
const char* const kArticleLines[] = {
#include "report_articles.inc"
};

template <size_t N>
std::string joined_lines(const char* const (&lines)[N]) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
}

constexpr const char* kPagePath = "quenth_files/report.html";

// The jinja2 environment of the page, made once per process.
py::object environment(Call& c) {
    py::object kept = c.global("_report_templates");
    if (!kept.is_none()) return kept;
    py::object jinja2 = py::module_::import("jinja2");
    py::dict sources;
    sources["page"] = joined_lines(kPageLines);
    sources["article"] = joined_lines(kArticleLines);
    py::object made = jinja2.attr("Environment")(
        "loader"_a = jinja2.attr("DictLoader")(sources), "autoescape"_a = true,
        "undefined"_a = jinja2.attr("StrictUndefined"));
    c.globals()["_report_templates"] = made;
    return made;
}

py::object writer(Call& c) { return process_pool(c, "_report_writer", "quenthor-report", 1); }

// The text of each of the page's articles, (key, macro, entry): rendered by `macros`
// where `rendered` holds no text of that very entry.
py::object article_texts(py::handle articles, py::handle macros, py::dict rendered) {
    py::list texts;
    for (py::handle article : articles) {
        py::object key = item(article, 0), entry = item(article, 2);
        py::object kept = rendered.attr("get")(key);
        if (kept.is_none() || !item(kept, 0).is(entry)) {
            kept = py::make_tuple(entry, macros.attr(item(article, 1))(entry));
            rendered[key] = kept;
        }
        texts.append(item(kept, 1));
    }
    return py::module_::import("markupsafe").attr("Markup")(py::str("\n").attr("join")(texts));
}

// The page's write, on the writer thread: the heat map first when the page brings a new
// one, then the page that shows it. Returns the seconds it took.
py::object write_page(Call& c) {
    const auto started = std::chrono::steady_clock::now();
    py::handle path = c.arg(0), templates = c.arg(1), heat_job = c.arg(3);
    py::dict page = py::reinterpret_borrow<py::dict>(c.arg(2));
    if (!heat_job.is_none()) draw_heatmap(c, heat_job);
    page["articles"] = article_texts(page["articles"], item(templates, 1),
                                     py::reinterpret_borrow<py::dict>(c.arg(4)));
    py::object page_template = item(templates, 0);
    py::object text = page_template.attr("render")(**page).attr("encode")("utf-8");
    write_in_place(c, path, [&](py::handle file) { file.attr("write")(text); });
    return py::float_(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// Raises the first error among the writes that are over, and forgets them.
void forget_written(Generation& g, bool quietly) {
    ReportPage& report = g.report;
    py::list pending;
    std::optional<py::object> failure;
    for (py::handle write : report.writes) {
        py::object future = item(write, 0);
        const bool of_page = truthy(item(write, 2));
        if (!truthy(future.attr("done")())) {
            pending.append(write);
            continue;
        }
        if (truthy(future.attr("cancelled")())) {
            ++report.skipped;
            continue;
        }
        py::object error = future.attr("exception")();
        if (!error.is_none() && !failure) failure = error;
        if (!error.is_none() || !of_page) continue;
        report.writer_seconds += future.attr("result")().cast<double>();
        ++report.pages;
        if (!item(write, 1).is_none()) ++report.heat_maps;
    }
    g.report.writes = pending;
    if (failure && !quietly) raise_error(*failure);
}

}  // namespace

void submit_page(Generation& g, py::dict page, py::handle heat_job) {
    static const FunctionDef write{
        "write_page", {"path", "templates", "page", "heat_job", "rendered"}, write_page};
    forget_written(g, false);
    // A page that has not begun to be written gives way to this one, which draws the heat
    // map in its place if it was to draw one (the page shows that drawing's cells).
    py::object heat = py::reinterpret_borrow<py::object>(heat_job);
    for (py::handle waiting : g.report.writes) {
        if (!truthy(item(waiting, 2)) || !truthy(item(waiting, 0).attr("cancel")())) continue;
        if (heat.is_none()) heat = item(waiting, 1);
    }
    py::object templates = environment(g.c);
    py::tuple page_and_articles = py::make_tuple(
        templates.attr("get_template")("page"),
        templates.attr("get_template")("article").attr("module"));
    py::object future =
        submit_or_run(writer(g.c), g.c.closure(write, py::tuple()),
                      py::make_tuple(kPagePath, page_and_articles, page, heat, g.report.rendered));
    g.report.writes.append(py::make_tuple(future, heat, py::bool_(true)));
}

// An image file of the page's own, written by the Logger's file record (as the call's
// images are), on the page's thread. It is never given up for a newer page.
void submit_image(Generation& g, py::handle path, py::handle pixels) {
    py::object record = py::module_::import("quenthor.runlog").attr("QuenthFile");
    py::dict options;
    options["mode"] = g.mode;
    py::object future = submit_or_run(writer(g.c), record, py::make_tuple("IMAGE", path, pixels),
                                      options);
    g.report.writes.append(py::make_tuple(future, py::none(), py::bool_(false)));
}

void wait_for_page(Generation& g, bool quietly) {
    py::list futures;
    for (py::handle write : g.report.writes) futures.append(item(write, 0));
    py::module_::import("concurrent.futures").attr("wait")(futures);
    forget_written(g, quietly);
}

}  // namespace quenthor::engine
