// One batch as one run: the loop's keywords for a batch of prototypes or of isolations
// (an alpha channel optimised over each image), or the perturbation's, with the inputs
// they start from; and the run itself, here.
#include "generation_state.h"

#include "streams.h"

namespace quenthor::engine {

namespace {

// The logging group of rows [start, stop) of a run: the run of those rows alone would
// have had this target mask and base classes; `positions` places prototype rows among
// the call's targets (None for isolations, whose rows each group numbers from 0).
py::dict logging_group(py::handle mask, py::handle base_classes, Py_ssize_t start,
                       Py_ssize_t stop, py::handle positions) {
    py::dict group;
    group["target_mask"] = mask;
    group["base_classes"] = base_classes;
    group["rows"] = py::make_tuple(start, stop);
    group["positions"] = positions;
    return group;
}

// Copies of one start image for repeated targets would stay identical under the same
// gradients: each copy from the second on is nudged by a little noise from its own stream
// (one draw for each copy of its target in the batch), and the diversity objective
// pushes them apart.
void separate_copies(Generation& g, py::handle targets, py::handle input,
                     py::handle streams) {
    const Py_ssize_t count = length(targets);
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto nudge = [&](py::object generator, Py_ssize_t j) -> py::object {
            if (j == 0 || !eq(item(targets, i), item(targets, j))) return py::none();
            return (generator.attr("random")(item(input, j).attr("shape")) - py::float_(0.5)) *
                   py::float_(0.01);
        };
        py::list noise = streams::numpy_draws(g.np(), streams, "copies", nudge);
        for (Py_ssize_t j = 1; j < count; ++j)
            if (!noise[j].is_none()) input[py::int_(j)] = add_in_place(item(input, j), noise[j]);
    }
}

BatchRun prototype_run(Generation& g, py::handle batch) {
    py::object targets = item(batch, py::str("targets"));
    const Py_ssize_t count = length(targets);
    py::list objectives = g.objectives, weights = g.objective_weights;
    if (truthy(item(batch, py::str("diverse")))) {
        objectives = add(objectives, list_of({g.obj.attr("maximise_diversity")}));
        weights = add(weights, list_of({g.config.attr("diversity_weight")}));
    }
    BatchRun run;
    py::object masks = class_mask(g, targets);
    py::object positions = item(batch, py::str("positions"));
    run.groups.append(logging_group(masks, py::none(), 0, count, positions));
    run.run = g.generator;
    py::dict& keywords = run.keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = masks;
    keywords["input"] = py::none();  // made by batch_input
    keywords["objectives"] = objectives;
    keywords["objective_weights"] = weights;
    keywords["post_processing"] = g.post_processing;
    keywords["transforms"] = g.transforms;
    keywords["alpha_mask"] = g.alpha_mask;
    keywords["type"] = "prototype";
    keywords["base_classes"] = py::none();
    return run;
}

// A batch of one copy of the image; a prototype with an alpha channel is composited into
// its colour channels first, over a background from the group's stream.
py::object single_batch(Generation& g, py::handle group) {
    py::object np = g.np();
    py::object image = item(group, py::str("image"));
    py::object input_dim = g.config.attr("input_dim");
    Py_ssize_t entry = g.layout.channel_entry();
    py::object channels = item(image.attr("shape"), entry);
    bool has_alpha = eq(channels, add(item(input_dim, entry), py::int_(1)));
    py::object batch = np.attr("expand_dims")(np.attr("copy")(image), 0);
    if (!has_alpha) return batch;
    return with_streams(g, list_of({item(group, py::str("key"))}),
                        [&] { return g.tran.attr("add_alpha_np")(batch); });
}

// The image with a new, fully opaque alpha channel: where the optimisation starts.
py::object opaque(Generation& g, py::handle batch) {
    py::object ones = g.np().attr("ones_like")(item(batch, g.layout.last_channel()));
    return g.np().attr("concatenate")(list_of({batch, ones}), "axis"_a = g.layout.channel_axis);
}

// One mask row per class that a group isolates: rows without a class would give the run
// images that aim at nothing.
BatchRun isolation_run(Generation& g, py::handle batch, bool perturbation) {
    BatchRun run;
    py::list masks;
    Py_ssize_t row = 0;
    py::object base_classes = py::none();
    for (py::handle group : item(batch, py::str("groups"))) {
        py::object mask = class_mask(g, item(group, py::str("classes")));
        const Py_ssize_t rows = length(mask);
        masks.append(mask);
        base_classes = item(group, py::str("base_classes"));
        run.groups.append(logging_group(mask, base_classes, row, row + rows, py::none()));
        row += rows;
    }
    py::dict& keywords = run.keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = g.np().attr("concatenate")(masks, "axis"_a = 0);
    keywords["input"] = py::none();  // made by batch_input
    if (!perturbation) {
        keywords["objectives"] = list_of({g.obj.attr("default_objective"),
                                          g.obj.attr("minimise_alpha_hf"),
                                          g.obj.attr("alpha_objective")});
        keywords["objective_weights"] =
            list_of({py::int_(1), g.config.attr("isolation_hf_weight"), py::int_(1)});
    }
    keywords["post_processing"] = g.post_processing;
    if (!perturbation) {
        keywords["transforms"] = list_of({g.tran.attr("add_alpha")()});
        keywords["alpha_mask"] = g.alpha_mask;
    }
    keywords["type"] = item(batch, py::str("kind"));
    // The run's own base classes are those of its one group; a batch of several groups
    // logs each group under its own (see batch_logger.cpp).
    keywords["base_classes"] = length(run.groups) == 1 ? base_classes : py::object(py::none());
    run.run = perturbation ? g.sal.attr("hierarchical_perturbation") : g.generator;
    return run;
}

// The images a prototype batch starts from: one copy of the start image per target, the
// copies of a repeated target set apart.
py::object prototype_input(Generation& g, py::handle batch) {
    py::object targets = item(batch, py::str("targets"));
    py::object input = g.np().attr("concatenate")(
        repeated(item(batch, py::str("start")), length(targets)), "axis"_a = 0);
    if (truthy(item(batch, py::str("diverse"))))
        separate_copies(g, targets, input, g.tran.attr("_image_streams").attr("get")());
    return input;
}

// Each group's image, once per class it isolates; with an opaque alpha channel to
// optimise, or as it is for a perturbation.
py::object isolation_input(Generation& g, py::handle batch, bool perturbation) {
    py::object np = g.np();
    py::list inputs;
    for (py::handle group : item(batch, py::str("groups"))) {
        py::object image = single_batch(g, group);
        const Py_ssize_t rows = length(item(group, py::str("classes")));
        inputs.append(perturbation ? image
                                   : np.attr("concatenate")(repeated(opaque(g, image), rows),
                                                            "axis"_a = 0));
    }
    return np.attr("concatenate")(inputs, "axis"_a = 0);
}

}  // namespace

BatchRun batch_run(Generation& g, py::handle batch) {
    py::object kind = item(batch, py::str("kind"));
    if (eq(kind, py::str("prototype"))) return prototype_run(g, batch);
    return isolation_run(g, batch, truthy(item(batch, py::str("perturbation"))));
}

// Drawn from the batch's streams: the noise between copies; and from its groups' own, the
// background that a prototype's alpha channel is composited over.
py::object batch_input(Generation& g, py::handle batch) {
    if (eq(item(batch, py::str("kind")), py::str("prototype"))) return prototype_input(g, batch);
    return isolation_input(g, batch, truthy(item(batch, py::str("perturbation"))));
}

py::tuple run_batch(Generation& g, py::handle batch, py::handle logger) {
    g.c.global("set_seed")(item(batch, py::str("seed")));
    return with_streams(g, item(batch, py::str("keys")), [&]() -> py::tuple {
        BatchRun run = batch_run(g, batch);
        run.keywords["input"] = batch_input(g, batch);
        run.keywords["logger"] = logger.is_none() ? batch_logger(g, run)
                                                  : py::reinterpret_borrow<py::object>(logger);
        return run.run(**run.keywords);
    });
}

}  // namespace quenthor::engine
