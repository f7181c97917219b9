// The two stages of a call: prototypes (after an optional baseline), then the isolation
// of each prototype's or sample's top classes. Each stage cuts its images into batches
// (batches.cpp) and runs them here, or on the call's Ray workers, gathering their results
// in the order of the call's targets and images.
#include "generation_state.h"

#include "generation_shared.h"
#include "model_output.h"

namespace quenthor::engine {

namespace {

// ---------------------------------------------------------------------------
// Prototype stage

py::object start_image(Generation& g) {
    py::object config = g.config, np = g.np();
    // input_dim may be any sequence (a tuple from a JSON-free configuration, say).
    py::list init_dim = add(list_of({py::int_(1)}), list_copy(config.attr("input_dim")));
    bool with_alpha = truthy(config.attr("use_alpha")) || truthy(config.attr("alpha_only"));
    if (with_alpha) {
        py::int_ channels(g.layout.channel_axis);
        init_dim[channels] = add(item(init_dim, channels), py::int_(1));
    }
    py::object image;
    if (eq(config.attr("baseline_init"), py::str("r")))
        image = np.attr("random").attr("rand")(*init_dim);
    else
        image = np.attr("ones")(init_dim) * config.attr("baseline_init");
    if (with_alpha) image[g.layout.last_channel_plane()] = py::int_(1);
    return image;
}

py::object baseline_run(Generation& g, py::object start) {
    g.print(py::str("Generating baseline..."));
    py::list objectives = add(list_of({g.obj.attr("minimise_prob_range")}),
                              item(g.objectives, span(1, std::nullopt)));
    py::dict keywords;
    keywords["config"] = g.config;
    keywords["model"] = g.model;
    keywords["target_mask"] = g.np().attr("zeros")(py::make_tuple(1, g.num_classes));
    keywords["input"] = start;
    keywords["objectives"] = objectives;
    keywords["objective_weights"] = g.objective_weights;
    keywords["post_processing"] = g.post_processing;
    keywords["transforms"] = g.transforms;
    keywords["alpha_mask"] = g.alpha_mask;
    keywords["type"] = "baseline";
    keywords["logger"] = g.logger;
    py::tuple result = with_streams(g, list_of({baseline_key(g)}),
                                    [&]() -> py::tuple { return g.generator(**keywords); });
    g.logger = result[2];
    return result[0];
}

// A model that fails on the start image was most likely given an image of another size
// than it takes: input_dim (224 px unless set) makes the start image. The message says
// so, with the shape tried, beside the model's own words.
[[noreturn]] void refuse_start_image(Generation& g, py::error_already_set& failure,
                                     py::handle start) {
    py::object input_dim = g.config.attr("input_dim");
    py::object height_width = g.layout.height_width(input_dim);
    std::string message =
        "the model fails on the start image, a batch of shape " +
        std::string(py::str(g.c.global("tuple")(start.attr("shape")))) + " made from input_dim " +
        std::string(py::repr(input_dim)) + ", " + std::string(py::str(item(height_width, 0))) +
        " x " + std::string(py::str(item(height_width, 1))) +
        " px (224 x 224 unless set): input_dim must be the model's input shape, " +
        (g.pt ? "(channels, height, width)" : "(height, width, channels)") +
        " without the batch axis. The model's error: " + std::string(describe(failure.value()));
    py::raise_from(failure, PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// The model's logits for the start image, read as the first run of the call would read
// them: a model that does not take the start image, or does not fit the class list,
// fails before there is a dashboard job, a Weights & Biases run or a file. A baseline run,
// the call's first, reads the output itself (`read_output` false).
template <class B>
void check_start_output(Generation& g, py::handle start, bool read_output) {
    Call& c = g.c;
    py::object device = g.config.attr("device");
    With scope = B::device_scope(c, device);
    generation::within(scope, [&] {
        With quiet = B::without_gradients(c);
        generation::within(quiet, [&] {
            bool colour_only =
                truthy(g.config.attr("use_alpha")) || truthy(g.config.attr("alpha_only"));
            py::object batch = B::start_batch(c, start, device);
            py::object logits;
            try {
                logits = generation::start_logits<B>(c, g.model, batch, colour_only);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                refuse_start_image(g, e, colour_only ? generation::colour_channels<B>(batch)
                                                     : batch);
            }
            if (read_output) check_model_output(c, g.class_list, B::host(c, logits));
        });
    });
}

// Rows of the batches' results, put in the call's target order.
struct Gathered {
    py::object images = py::none(), logits = py::none();

    void put(Generation& g, py::handle positions, py::handle batch_images,
             py::handle batch_logits) {
        py::object np = g.np();
        if (images.is_none()) {
            py::object count = py::make_tuple(length(g.config.attr("target_classes")));
            py::object each_image = item(batch_images.attr("shape"), from(1));
            py::object each_logits = item(batch_logits.attr("shape"), from(1));
            images = np.attr("empty")(add(count, each_image),
                                      "dtype"_a = batch_images.attr("dtype"));
            logits = np.attr("empty")(add(count, each_logits),
                                      "dtype"_a = batch_logits.attr("dtype"));
        }
        images[py::reinterpret_borrow<py::object>(positions)] = batch_images;
        logits[py::reinterpret_borrow<py::object>(positions)] = batch_logits;
    }
};

// ---------------------------------------------------------------------------
// Isolation stage

// The samples and the model's logits for them, as host NumPy arrays: tensors on an
// accelerator cannot become NumPy arrays where they are. Samples of another floating
// type (float64 above all) are taken as float32, the type the runs optimise in. The
// model's output is checked here, on its first forward pass of the call.
void read_samples(Generation& g) {
    py::object np = g.np();
    py::object samples = g.samples;
    if (g.pt) {
        samples = samples.attr("float")();
    } else {
        py::object dtype = samples.attr("dtype");
        if (!eq(py::getattr(dtype, "name", py::str(dtype)), py::str("float32")))
            samples = np.attr("asarray")(samples, "float32");
    }
    // No more images at once than a run takes.
    const Py_ssize_t size = index(g.config.attr("batch_size")).cast<Py_ssize_t>();
    py::list logits;
    for (Py_ssize_t start = 0; start < length(samples); start += size) {
        py::object output = logits_tensor(g.model(item(samples, span(start, start + size))));
        logits.append(g.pt ? output.attr("detach")().attr("cpu")().attr("numpy")()
                           : np.attr("asarray")(output));
    }
    g.opt_logits = np.attr("concatenate")(logits, "axis"_a = 0);
    g.opt_inputs = g.pt ? samples.attr("detach")().attr("cpu")().attr("numpy")()
                        : np.attr("asarray")(samples);
    check_model_output(g.c, g.class_list, g.opt_logits);
}

// The classes that the caller named to isolate in every image, or None: each image's
// top classes, which only its logits tell.
py::object named_classes_to_isolate(Generation& g) {
    if (!g.has_samples() && !g.config.attr("isolate_classes").is_none())
        return g.config.attr("isolate_classes");
    if (g.has_samples() && !g.target_classes.is_none())
        return py::reinterpret_borrow<py::object>(g.target_classes);
    return py::none();
}

// The classes to isolate for image i: its top logits, or the classes the caller named.
py::object classes_to_isolate(Generation& g, Py_ssize_t i) {
    py::object ix = named_classes_to_isolate(g);
    if (ix.is_none()) {
        py::object sorted_ix = g.np().attr("argsort")(-item(g.opt_logits, i));
        ix = item(sorted_ix, up_to(g.config.attr("max_isolate_classes")));
    }
    return g.c.global("list")(ix);
}

// Group i, one prototype's or sample's isolations, but for its image and the classes to
// isolate in it: its index, its prototype's target and copy number, and its stream key.
py::dict isolation_group(Generation& g, Py_ssize_t i, py::handle copies) {
    py::dict group;
    group["index"] = i;
    group["image"] = py::none();
    group["classes"] = py::none();
    group["base_classes"] = g.has_samples() ? py::object(py::none())
                                            : item(g.config.attr("target_classes"), i);
    group["copy"] = copies.is_none() ? py::object(py::none()) : item(copies, i);
    group["key"] = group_key(g, group);
    return group;
}

py::object group_copies(Generation& g) {
    return g.has_samples() ? py::object(py::none()) : py::object(copy_numbers(g));
}

py::str isolation_kind(Generation& g) {
    return py::str(g.has_samples() ? "saliency" : "isolation");
}

// One group per prototype or sample: the image, the classes to isolate in it and, for a
// prototype, its target.
py::list isolation_groups(Generation& g) {
    py::list groups;
    py::object copies = group_copies(g);
    Py_ssize_t i = 0;
    for (py::handle image : g.opt_inputs) {
        py::dict group = isolation_group(g, i, copies);
        group["image"] = image;
        group["classes"] = classes_to_isolate(g, i);
        groups.append(group);
        ++i;
    }
    return groups;
}

// Before a batch runs: the classes of each of its images, as the run of that image would
// announce them.
void announce_isolations(Generation& g, py::handle batch) {
    for (py::handle group : item(batch, py::str("groups"))) {
        py::list names;
        for (py::handle x : item(group, py::str("classes"))) names.append(item(g.class_list, x));
        g.print(add(py::str("Isolating features for: "), py::str(names)));
        if (!g.pt && truthy(g.config.attr("use_hipe")))
            g.print(py::str("Hierarchicial perturbation (HiPe) not yet implemented for "
                            "Tensorflow, sorry! Using default instead."));
    }
}

}  // namespace

bool isolates_by_perturbation(Generation& g) { return g.pt && truthy(g.config.attr("use_hipe")); }

void ensure_logger(Generation& g, const BatchRun& first) {
    // The loop's own Logger, as a run that made it would have looked it up.
    if (g.logger.is_none())
        g.logger = g.loop.attr("Logger")(*logger_arguments(first));
    else
        g.logger.attr("update")(*logger_arguments(first));
}

void run_batches(Generation& g, py::handle batches, const TakeResult& take,
                 const std::function<void(py::handle batch)>& announce) {
    runs_begin(g);
    // The page about the call gathers each batch's images as the batch ends, and is
    // written again once the stage has taken (and saved) the batch's results.
    const TakeResult taken = [&](py::handle batch, py::handle images, py::handle logits,
                                 py::handle logger) {
        take_batch(g, batch, logits, logger);
        take(batch, images, logits, logger);
        write_report(g);
    };
    if (!g.cluster.is_none()) return run_on_cluster(g, batches, taken, announce);
    for (py::handle batch : batches) {
        safe_point();
        if (announce) announce(batch);
        py::tuple result = run_batch(g, batch, py::none());
        taken(batch, result[0], result[1], result[2]);
        advance_progress(g, batch_images(batch));
    }
}

namespace {

// Of the batches of a resumed call, those whose every image has its saved result; the
// others run, whole, as in the call that saved them, though some of their images may be
// saved (a write that failed, a Ctrl-C among the writes): an image's neighbours in its
// batch choose the kernels, and so its last bits, and the resumed call returns the arrays
// and table of a call that never stopped.
template <class Saved>
py::list saved_batches(Generation& g, py::handle batches, const char* images, py::list& running,
                       Saved&& saved) {
    py::list restored;
    for (py::handle batch : batches) {
        bool all_saved = g.saved.resuming;
        for (py::handle image : item(batch, py::str(images))) all_saved = all_saved && saved(image);
        (all_saved ? restored : running).append(batch);
    }
    return restored;
}

// The file names that group `i` of a batch's run gave out (see batch_logger.cpp).
py::object group_file_names(py::handle logger, Py_ssize_t i) {
    py::object names = py::getattr(logger, "file_names", py::none());
    if (names.is_none() || !PyList_Check(names.ptr())) return py::set();
    return item(names, i);
}

}  // namespace

void prototype_stage(Generation& g) {
    py::object start = start_image(g);
    const bool from_baseline = truthy(g.config.attr("use_baseline"));
    if (g.pt)
        check_start_output<Torch>(g, start, !from_baseline);
    else
        check_start_output<TensorFlow>(g, start, !from_baseline);
    py::object baseline = start;
    if (from_baseline) baseline = baseline_run(g, start);

    g.print(py::str("Generating class prototypes..."));
    open_progress(g);
    py::list batches = prototype_batches(g, baseline), running;
    py::list restored = saved_batches(g, batches, "positions", running, [&](py::handle p) {
        return prototype_saved(g, p.cast<Py_ssize_t>(), baseline);
    });
    // The call's Logger is made for the run over all of its targets, or pointed at it
    // when the baseline run made it: its table has a block per target, which the batches
    // fill (see Logger.place) and a resumed call puts back.
    BatchRun whole = batch_run(g, item(batches, 0));
    whole.keywords["target_mask"] = g.target_masks;
    whole.keywords["objectives"] = g.objectives;
    for (py::handle batch : batches) {
        if (!truthy(item(batch, py::str("diverse")))) continue;
        whole.keywords["objectives"] =
            add(g.objectives, list_of({g.obj.attr("maximise_diversity")}));
        break;
    }
    ensure_logger(g, whole);
    Gathered gathered;
    py::object np = g.np();
    for (py::handle batch : restored) {
        for (py::handle p : item(batch, py::str("positions"))) {
            py::object arrays = restore_prototype(g, p.cast<Py_ssize_t>());
            gathered.put(g, list_of({p}),
                         np.attr("expand_dims")(item(arrays, py::str("image")), 0),
                         np.attr("expand_dims")(item(arrays, py::str("logits")), 0));
            advance_progress(g, 1);
        }
    }
    run_batches(g, running,
                [&](py::handle batch, py::handle images, py::handle logits, py::handle) {
                    py::object positions = item(batch, py::str("positions"));
                    gathered.put(g, positions, images, logits);
                    Py_ssize_t j = 0;
                    for (py::handle p : positions) {
                        save_prototype(g, p.cast<Py_ssize_t>(), baseline, item(images, j),
                                       item(logits, j));
                        ++j;
                    }
                });
    g.opt_inputs = gathered.images;
    g.opt_logits = gathered.logits;
    g.results["prototypes"] = g.opt_inputs;
}

void isolation_stage(Generation& g) {
    py::list isolations;
    g.results["isolations"] = isolations;
    g.print(py::str("Isolating salient features..."));
    open_progress(g);
    g.config.attr("alpha_only") = true;
    g.config.attr("use_alpha") = true;
    if (g.has_samples()) read_samples(g);

    const bool hipe = isolates_by_perturbation(g);
    py::str type = isolation_kind(g);
    py::list groups = isolation_groups(g);
    py::list batches = isolation_batches(g, groups, type, hipe), running;
    py::list restored_batches = saved_batches(g, batches, "groups", running, [&](py::handle group) {
        return group_saved(g, group);
    });
    // The Logger is made for, or pointed at, the stage's first run: the first image's.
    BatchRun first = batch_run(g, item(batches, 0));
    py::object first_group = item(first.groups, 0);
    first.keywords["target_mask"] = item(first_group, py::str("target_mask"));
    first.keywords["base_classes"] = item(first_group, py::str("base_classes"));
    ensure_logger(g, first);
    for (Py_ssize_t i = 0; i < length(groups); ++i) isolations.append(py::none());

    // The groups of a resumed call's saved batches run no more. Each is put back where
    // its run would have logged, among the others in group order: the isolation fill and
    // the file names that a later run avoids depend on what came before.
    py::list restored;
    for (py::handle batch : restored_batches)
        for (py::handle group : item(batch, py::str("groups"))) restored.append(group);
    Py_ssize_t next = 0;
    auto restore_before = [&](py::handle limit) {
        for (; next < length(restored); ++next) {
            py::object group = item(restored, next);
            py::object index_ = item(group, py::str("index"));
            if (!limit.is_none() && !lt(index_, limit)) return;
            isolations[index_] = restore_group(g, group);
            advance_progress(g, 1);
        }
    };
    run_batches(
        g, running,
        [&](py::handle batch, py::handle images, py::handle, py::handle logger) {
            py::object batch_groups = item(batch, py::str("groups"));
            Py_ssize_t row = 0, i = 0;
            for (py::handle group : batch_groups) {
                const Py_ssize_t rows = length(item(group, py::str("classes")));
                py::object isolated = item(images, span(row, row + rows));
                isolations[item(group, py::str("index"))] = isolated;
                save_group(g, group, isolated, group_file_names(logger, i),
                           i == length(batch_groups) - 1);
                row += rows;
                ++i;
            }
        },
        [&](py::handle batch) {
            restore_before(item(batch, py::str("first")));
            announce_isolations(g, batch);
        });
    restore_before(py::none());
}

// The batches as the stages will cut them: the prototypes that run (not those that a
// resumed call takes back), then the isolations that run, each of as many classes as its
// run will isolate. Which classes those are only the prototype's logits tell, but the
// batches depend on how many alone.
Py_ssize_t most_batches(Generation& g) {
    Py_ssize_t most = 0;
    py::list running;
    if (!g.has_samples()) {
        saved_batches(g, prototype_batches(g, py::none()), "positions", running,
                      [&](py::handle p) { return prototype_found(g, p.cast<Py_ssize_t>()); });
        most = length(running);
    }
    if (!truthy(g.config.attr("isolation"))) return most;
    py::object named = named_classes_to_isolate(g);
    py::object count = named.is_none() ? g.c.global("min")(length(g.class_list),
                                                           g.config.attr("max_isolate_classes"))
                                       : py::int_(length(named));
    py::list classes = g.c.global("list")(g.c.global("range")(count));
    py::object copies = group_copies(g);
    py::list groups;
    const Py_ssize_t images = length(g.has_samples() ? g.samples : g.config.attr("target_classes"));
    for (Py_ssize_t i = 0; i < images; ++i) {
        py::dict group = isolation_group(g, i, copies);
        group["classes"] = classes;
        groups.append(group);
    }
    py::list isolations;
    saved_batches(g, isolation_batches(g, groups, isolation_kind(g), isolates_by_perturbation(g)),
                  "groups", isolations, [&](py::handle group) { return group_found(g, group); });
    return std::max(most, length(isolations));
}

}  // namespace quenthor::engine
