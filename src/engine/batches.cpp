// How a call's images are cut into batches of at most `batch_size` images, each batch one
// run: the prototypes' targets, then the isolations of each prototype or sample.
#include "call.h"

namespace quenthor::engine {

namespace {

// The seed of batch `number` of a stage: drawn from the call's seed, so that a batch
// gives the same images wherever and whenever it runs, and that no batch's draws depend
// on another's.
py::object batch_seed(Generation& g, int stage, Py_ssize_t number) {
    py::object sequence = g.np().attr("random").attr("SeedSequence")(
        py::make_tuple(index(g.config.attr("seed")), stage, number));
    return item(sequence.attr("generate_state")(1), 0).attr("item")();
}

py::dict prototype_batch(Generation& g, py::handle start, py::list positions, bool diverse) {
    py::object targets = g.config.attr("target_classes");
    py::list chosen;
    for (py::handle position : positions) chosen.append(item(targets, position));
    py::dict batch;
    batch["kind"] = "prototype";
    batch["positions"] = positions;
    batch["targets"] = chosen;
    batch["diverse"] = py::bool_(diverse);
    batch["start"] = start;
    return batch;
}

// Orders batches by their first image and numbers their seeds.
py::list in_order(Generation& g, py::list batches, int stage, const char* first_key) {
    py::object sorted = g.c.global("sorted")(batches, "key"_a = g.c.global("itemgetter")(
                                                           first_key));
    py::list numbered;
    Py_ssize_t number = 0;
    for (py::handle batch : sorted) {
        batch[py::str("seed")] = batch_seed(g, stage, number++);
        numbered.append(batch);
    }
    return numbered;
}

}  // namespace

py::list target_copies(Generation& g) {
    py::dict copies;  // target (as a tuple) -> its positions, in order of first appearance
    Py_ssize_t position = 0;
    for (py::handle target : g.config.attr("target_classes")) {
        py::object key = g.c.global("tuple")(target);
        copies.attr("setdefault")(key, py::list()).attr("append")(position++);
    }
    return g.c.global("list")(copies.attr("values")());
}

// The copies of a repeated target form one batch of their own, which the diversity
// objective pushes apart and which no other target's image joins; the other targets fill
// batches of `batch_size` in target order.
py::list prototype_batches(Generation& g, py::handle start, py::handle running) {
    const Py_ssize_t size = index(g.config.attr("batch_size")).cast<Py_ssize_t>();
    py::list batches, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        batches.append(prototype_batch(g, start, pending, false));
        pending = py::list();
    };
    for (py::handle positions : target_copies(g)) {
        if (!running.is_none() && !in(item(positions, 0), running)) continue;
        if (length(positions) > 1) {
            batches.append(prototype_batch(g, start, list_copy(positions), true));
            continue;
        }
        pending.append(item(positions, 0));
        if (length(pending) == size) flush();
    }
    flush();
    for (py::handle batch : batches)
        batch[py::str("first")] = item(item(batch, py::str("positions")), 0);
    return in_order(g, batches, 1, "first");
}

// Consecutive groups (one per prototype or sample) share a batch while their images fit
// in `batch_size`; a group larger than that runs alone. A perturbation takes one image
// at a time.
py::list isolation_batches(Generation& g, py::handle groups, py::handle kind,
                           bool perturbation) {
    const Py_ssize_t size = index(g.config.attr("batch_size")).cast<Py_ssize_t>();
    py::list batches, pending;
    Py_ssize_t images = 0;
    auto flush = [&] {
        if (pending.empty()) return;
        py::dict batch;
        batch["kind"] = kind;
        batch["perturbation"] = py::bool_(perturbation);
        batch["groups"] = pending;
        batch["first"] = item(item(pending, 0), py::str("index"));
        batches.append(batch);
        pending = py::list();
        images = 0;
    };
    for (py::handle group : groups) {
        const Py_ssize_t rows = length(item(group, py::str("classes")));
        if (perturbation || images + rows > size) flush();
        pending.append(group);
        images += rows;
    }
    flush();
    return in_order(g, batches, 2, "first");
}

Py_ssize_t batch_images(py::handle batch) {
    if (eq(item(batch, py::str("kind")), py::str("prototype")))
        return length(item(batch, py::str("targets")));
    return length(item(batch, py::str("groups")));
}

}  // namespace quenthor::engine
