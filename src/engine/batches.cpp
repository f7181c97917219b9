// How a call's images are cut into batches of at most `batch_size` images, each batch one
// run: the prototypes' targets, then the isolations of each prototype or sample; and the
// key of each image's random streams, from the call's seed, the stage and the image's
// identity alone, so that an image's draws do not depend on its batch.
#include "generation_state.h"

#include "streams.h"

namespace quenthor::engine {

namespace {

// The stream key of `parts` followed by the entries of `classes` (one class index, or a
// list of them).
py::int_ key_of(py::list parts, py::handle classes = py::handle()) {
    if (classes) {
        if (is_index(classes)) {
            parts.append(classes);
        } else {
            for (py::handle c : classes) parts.append(c);
        }
    }
    return py::int_(streams::key_of(parts));
}

// What seeds the global generators for a batch's run (for what draws outside the
// streams: a perturbation's noise substrate, a caller's preprocessing): its first image's
// key, or its first group's, cut to the range that every library's seeding takes.
py::int_ global_seed(py::handle key) { return py::int_(key.cast<uint64_t>() & 0xFFFFFFFFu); }

py::dict prototype_batch(Generation& g, py::handle start, py::list positions, bool diverse,
                         py::handle copies) {
    py::object targets = g.config.attr("target_classes");
    py::list chosen, keys;
    for (py::handle position : positions) {
        py::object target = item(targets, position);
        chosen.append(target);
        keys.append(prototype_key(g, target, item(copies, position)));
    }
    py::dict batch;
    batch["kind"] = "prototype";
    batch["positions"] = positions;
    batch["targets"] = chosen;
    batch["diverse"] = py::bool_(diverse);
    batch["start"] = start;
    batch["keys"] = keys;
    batch["seed"] = global_seed(item(keys, 0));
    batch["first"] = item(positions, 0);
    return batch;
}

// Orders batches by their first image.
py::list in_order(Generation& g, py::list batches) {
    return g.c.global("sorted")(batches, "key"_a = g.c.global("itemgetter")("first"));
}

}  // namespace

py::int_ baseline_key(Generation& g) {
    return key_of(list_of({g.config.attr("seed"), py::str("baseline")}));
}

py::int_ prototype_key(Generation& g, py::handle target, py::handle copy) {
    py::int_ key = key_of(list_of({g.config.attr("seed"), py::str("prototype")}), target);
    return key_of(list_of({key, py::str("copy"), copy}));
}

py::int_ group_key(Generation& g, py::handle group) {
    py::object index = item(group, py::str("index"));
    if (g.has_samples())
        return key_of(list_of({g.config.attr("seed"), py::str("saliency"), index}));
    py::int_ prototype = prototype_key(g, item(group, py::str("base_classes")),
                                       item(group, py::str("copy")));
    return key_of(list_of({prototype, py::str("isolation")}));
}

py::int_ row_key(py::handle group_key, py::handle classes) {
    return key_of(list_of({group_key, py::str("class")}), classes);
}

py::list copy_numbers(Generation& g) {
    py::dict seen;  // target (as a tuple) -> copies so far
    py::list numbers;
    for (py::handle target : g.config.attr("target_classes")) {
        py::object as_tuple = g.c.global("tuple")(target);
        py::object count = seen.attr("get")(as_tuple, 0);
        numbers.append(count);
        seen[as_tuple] = count + py::int_(1);
    }
    return numbers;
}

py::list target_copies(Generation& g) {
    py::dict positions_of;  // target (as a tuple) -> its positions, by first appearance
    Py_ssize_t position = 0;
    for (py::handle target : g.config.attr("target_classes")) {
        py::object key = g.c.global("tuple")(target);
        positions_of.attr("setdefault")(key, py::list()).attr("append")(position++);
    }
    return g.c.global("list")(positions_of.attr("values")());
}

// The copies of a repeated target form one batch of their own, which the diversity
// objective pushes apart and which no other target's image joins; the other targets fill
// batches of `batch_size` in target order.
py::list prototype_batches(Generation& g, py::handle start) {
    const Py_ssize_t size = index(g.config.attr("batch_size")).cast<Py_ssize_t>();
    py::list copies = copy_numbers(g);
    py::list batches, pending;
    auto flush = [&] {
        if (pending.empty()) return;
        batches.append(prototype_batch(g, start, pending, false, copies));
        pending = py::list();
    };
    for (py::handle positions : target_copies(g)) {
        if (length(positions) > 1) {
            batches.append(prototype_batch(g, start, list_copy(positions), true, copies));
            continue;
        }
        pending.append(item(positions, 0));
        if (length(pending) == size) flush();
    }
    flush();
    return in_order(g, batches);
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
        py::list keys;
        for (py::handle group : pending)
            for (py::handle classes : item(group, py::str("classes")))
                keys.append(row_key(item(group, py::str("key")), classes));
        py::dict batch;
        batch["kind"] = kind;
        batch["perturbation"] = py::bool_(perturbation);
        batch["groups"] = pending;
        batch["first"] = item(item(pending, 0), py::str("index"));
        batch["keys"] = keys;
        batch["seed"] = global_seed(item(item(pending, 0), py::str("key")));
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
    return in_order(g, batches);
}

Py_ssize_t batch_images(py::handle batch) {
    if (eq(item(batch, py::str("kind")), py::str("prototype")))
        return length(item(batch, py::str("targets")));
    return length(item(batch, py::str("groups")));
}

}  // namespace quenthor::engine
