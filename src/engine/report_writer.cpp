// Writing the page about a call (see report_page.cpp). Its text comes from two jinja2
// templates compiled into the module (report_page.html, the page; report_articles.html,
// one article), rendered with autoescape, so that a class name, the project's name or
// an error's text reaches the page as text, never as markup: in the JSON of a script too,
// where jinja2's `tojson` escapes "<" so that "</script>" in a name ends nothing.
//
// The page (a few MB at a thousand targets) is put together and written on a thread of
// its own, so that the call's steps do not wait for it; that thread renders an article
// only when the call made it anew (a few per batch), keeping the text of the others. The
// call leaves each page in a mailbox, where it replaces one not yet written, so that a
// call whose batches end faster than pages are written skips the pages that nobody could
// have seen.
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

// A page of a thousand targets takes some 10 ms of the interpreter to put together and
// write, which a call of quick batches would pay at every batch: pages follow one another
// at most this often (seconds), the latest waiting meanwhile, but for the last page of a
// call, which is written at once.
constexpr double kSecondsBetweenPages = 1.0;

// One page: the heat map first when the page brings a new one, then the page that shows
// it.
void write_one_page(Call& c, py::handle templates, py::dict page, py::handle heat_job,
                    py::dict rendered) {
    if (!heat_job.is_none()) draw_heatmap(c, heat_job);
    page["articles"] = article_texts(page["articles"], item(templates, 1), rendered);
    py::object text = item(templates, 0).attr("render")(**page).attr("encode")("utf-8");
    write_in_place(c, py::str(kPagePath), [&](py::handle file) { file.attr("write")(text); });
}

// On the writer thread: writes the page waiting in the mailbox, and then each newer one,
// until none waits (the mailbox is then no longer busy). Returns (pages written, heat maps
// drawn, seconds).
py::object write_pages(Call& c) {
    py::handle templates = c.arg(0), lock = c.arg(3), hurry = c.arg(4);
    py::dict mailbox = py::reinterpret_borrow<py::dict>(c.arg(1));
    py::dict rendered = py::reinterpret_borrow<py::dict>(c.arg(2));
    Py_ssize_t pages = 0, heat_maps = 0;
    double seconds = 0;
    auto take = [&] {
        With held(py::reinterpret_borrow<py::object>(lock));
        py::tuple next = py::make_tuple(mailbox.attr("pop")("page", py::none()),
                                        mailbox.attr("pop")("heat", py::none()));
        if (next[0].is_none()) mailbox["busy"] = false;
        held.close();
        return next;
    };
    cleaning_up_on_error(
        [&] {
            for (py::tuple next = take(); !next[0].is_none(); next = take()) {
                const auto started = std::chrono::steady_clock::now();
                write_one_page(c, templates, next[0], next[1], rendered);
                heat_maps += next[1].is_none() ? 0 : 1;
                ++pages;
                const double took = std::chrono::duration<double>(
                                        std::chrono::steady_clock::now() - started).count();
                seconds += took;
                if (took < kSecondsBetweenPages) hurry.attr("wait")(kSecondsBetweenPages - took);
            }
        },
        [&] {
            With held(py::reinterpret_borrow<py::object>(lock));
            mailbox["busy"] = false;
            held.close();
        });
    return py::make_tuple(pages, heat_maps, seconds);
}

// Raises the first error among the writes that are over, and forgets them.
void forget_written(Generation& g, bool quietly) {
    ReportPage& report = g.report;
    py::list pending;
    std::optional<py::object> failure;
    for (py::handle write : report.writes) {
        py::object future = item(write, 0);
        if (!truthy(future.attr("done")())) {
            pending.append(write);
            continue;
        }
        py::object error = future.attr("exception")();
        if (!error.is_none() && !failure) failure = error;
        if (!error.is_none() || !truthy(item(write, 1))) continue;
        py::tuple written = future.attr("result")();
        report.pages += written[0].cast<Py_ssize_t>();
        report.heat_maps += written[1].cast<Py_ssize_t>();
        report.writer_seconds += written[2].cast<double>();
    }
    report.writes = pending;
    if (failure && !quietly) raise_error(*failure);
}

}  // namespace

void submit_page(Generation& g, py::dict page, py::handle heat_job) {
    static const FunctionDef write{
        "write_pages", {"templates", "mailbox", "rendered", "lock", "hurry"}, write_pages};
    ReportPage& report = g.report;
    forget_written(g, false);
    ++report.submitted;
    // The page replaces one that waits to be written. A heat map waiting to be drawn gives
    // way to a newer one only: the page shows the cells of the newest drawing.
    With held(report.lock);
    report.mailbox["page"] = page;
    if (!heat_job.is_none()) report.mailbox["heat"] = heat_job;
    const bool idle = !truthy(report.mailbox.attr("get")("busy", false));
    report.mailbox["busy"] = true;
    held.close();
    if (!idle) return;
    py::object templates = environment(g.c);
    py::tuple page_and_articles = py::make_tuple(
        templates.attr("get_template")("page"),
        templates.attr("get_template")("article").attr("module"));
    py::object future = submit_or_run(
        writer(g.c), g.c.closure(write, py::tuple()),
        py::make_tuple(page_and_articles, report.mailbox, report.rendered, report.lock,
                       report.hurry));
    report.writes.append(py::make_tuple(future, py::bool_(true)));
}

// An image file of the page's own, written by the Logger's file record (as the call's
// images are), on the page's thread. It is never given up for a newer page.
void submit_image(Generation& g, py::handle path, py::handle pixels) {
    py::object record = py::module_::import("quenthor.runlog").attr("QuenthFile");
    py::dict options;
    options["mode"] = g.mode;
    py::object future = submit_or_run(writer(g.c), record, py::make_tuple("IMAGE", path, pixels),
                                      options);
    g.report.writes.append(py::make_tuple(future, py::bool_(false)));
}

void wait_for_page(Generation& g, bool quietly) {
    // The last page is written at once.
    g.report.hurry.attr("set")();
    py::list futures;
    for (py::handle write : g.report.writes) futures.append(item(write, 0));
    py::module_::import("concurrent.futures").attr("wait")(futures);
    forget_written(g, quietly);
}

}  // namespace quenthor::engine
