// The call's one progress bar, over its prototypes and then its isolations, whether its
// batches run here or on workers; and the runs' own bars (one per batch run), kept quiet
// meanwhile, so that a call of many batches does not print a bar for each.
#include "generation_state.h"

namespace quenthor::engine {

namespace {

// The modules whose runs show a bar of their own, over their steps or windows.
constexpr const char* kRunModules[] = {"quenthor.generation", "quenthor.tf_generation",
                                       "quenthor.saliency", "quenthor.tf_saliency"};

// The images that the bar counts: the call's prototypes, then their (or its samples')
// isolations.
Py_ssize_t call_images(Generation& g) {
    const Py_ssize_t images = g.has_samples() ? length(g.samples)
                                              : length(g.config.attr("target_classes"));
    const bool isolating = truthy(g.config.attr("isolation"));
    return (g.has_samples() ? 0 : images) + (isolating ? images : 0);
}

}  // namespace

void open_progress(Generation& g) {
    if (!g.progress.is_none()) return;
    g.progress = g.c.global("tqdm")("total"_a = call_images(g), "unit"_a = "image",
                                     "disable"_a = lt(g.config.attr("verbose"), py::int_(1)));
    // On workers, the bar moves as their batches end (see dispatch.cpp).
    if (!g.cluster.is_none()) g.cluster.attr("bar") = g.progress;
}

void advance_progress(Generation& g, Py_ssize_t images) {
    if (!g.progress.is_none() && images > 0) g.progress.attr("update")(images);
}

void close_progress(Generation& g) {
    if (g.progress.is_none()) return;
    py::object bar = g.progress;
    g.progress = py::none();
    bar.attr("close")();
}

// A module that still holds tqdm's own bar gets a quiet one (the same, disabled); a bar
// that the caller put in a module's place is left there to drive its runs.
py::list quiet_run_bars(Call& c) {
    py::object modules = c.global("sys").attr("modules"), tqdm = c.global("tqdm");
    py::list replaced;
    for (const char* name : kRunModules) {
        if (!in(py::str(name), modules)) continue;
        py::object module = item(modules, py::str(name));
        py::object bar = py::getattr(module, "tqdm", py::none());
        if (!bar.is(tqdm)) continue;
        replaced.append(py::make_tuple(module, bar));
        module.attr("tqdm") = c.global("partial")(tqdm, "disable"_a = true);
    }
    return replaced;
}

void restore_run_bars(py::handle replaced) {
    for (py::handle entry : replaced) py::setattr(item(entry, 0), "tqdm", item(entry, 1));
}

}  // namespace quenthor::engine
