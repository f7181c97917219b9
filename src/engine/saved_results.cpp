// What a call keeps of its finished work, and what a resumed call takes back.
//
// As each batch ends, the calling process saves the results of its images into
// quenth_files/results/: one NumPy file per image of a stage (a prototype; the
// isolations of one prototype or sample), named after the image's identity, not after
// the batch it ran in. A file holds the raw arrays that the call returns for the image,
// the result-table rows that its run made (Logger.saved_rows), the file names that its
// run gave out, and what tells the call apart: its signature (every setting that the
// results depend on, with the digest of the model's weights, as JSON), the model's
// logits on the probe image (model_fingerprint.cpp), and for a prototype (and its
// isolations) how many copies of its target the call made, which it optimised together.
//
// A call with "resume" takes back the batches whose images are all saved (stages.cpp),
// putting each image back where its own run would have put it: the same arrays, table
// rows and file names as a call that ran through. Before the call starts anything, it
// reads every saved result whole, and refuses one of other settings, another model or
// another number of copies, and names one that is damaged; one whose start image differs
// from the call's (another baseline, other samples) or that isolates other classes is
// refused when the call would take it back. A call that saves and does not resume starts
// afresh: its first save removes the results of earlier calls.
#include "generation_state.h"

#include <optional>

namespace quenthor::engine {

namespace {

constexpr const char* kResults = "quenth_files/results";

// Settings that a resumed call may change: where the call logs (the keys, the project),
// whether it resumes, how it spreads its work (batch_size and workers, which choose the
// batches and threads, and so the kernels' rounding: a resumed call repeats a call that
// never stopped exactly when it keeps them), and the targets, which are the files' own
// identities (for samples, their classes are checked when a saved result would be taken
// back).
constexpr const char* kUnsigned[] = {
    "quenth_api_key", "wandb_api_key", "wandb_entity", "quenth_logging", "project_name",
    "target_classes", "target_class_ix", "batch_size", "workers", "resume"};

py::object np_of(Generation& g) { return g.np(); }

py::str digest_of(Generation& g, py::handle value) {
    py::object bytes = py::reinterpret_borrow<py::object>(value);
    if (!PyBytes_Check(value.ptr())) {
        py::object array = np_of(g).attr("ascontiguousarray")(value);
        py::object shape = py::str("{}{}").format(array.attr("shape"), array.attr("dtype"));
        bytes = py::bytes(py::str(shape).attr("encode")()) + array.attr("tobytes")();
    }
    return g.c.global("hashlib").attr("blake2b")(bytes, "digest_size"_a = 16).attr("hexdigest")();
}

py::object json_text(Generation& g, py::handle values) {
    return g.c.global("json").attr("dumps")(values, "sort_keys"_a = true,
                                            "default"_a = g.c.global("repr"));
}

// What the call's results depend on: every setting of the Config but those above (the
// class list as its digest: a thousand names would fill every file), the model's output
// size and the digest of its weights.
py::object signature(Generation& g, py::handle weights) {
    py::dict values;
    for (auto entry : py::dict(g.c.global("vars")(g.config))) {
        bool excluded = false;
        for (const char* name : kUnsigned) excluded = excluded || eq(entry.first, py::str(name));
        if (!excluded) values[entry.first] = entry.second;
    }
    values["class_list"] = digest_of(g, py::bytes(py::str(json_text(g, g.class_list))
                                                      .attr("encode")()));
    values["device"] = py::str(g.config.attr("device"));
    values["model_outputs"] = g.num_classes;
    values["model_weights"] = weights;
    return json_text(g, values);
}

py::object folder_path(Generation& g, py::handle name) {
    return g.c.global("os").attr("path").attr("join")(kResults, name);
}

// The names in the results folder, sorted; none when there is no folder.
py::list folder_names(Generation& g) {
    py::object os = g.c.global("os");
    if (!truthy(os.attr("path").attr("isdir")(kResults))) return py::list();
    return g.c.global("sorted")(os.attr("listdir")(kResults));
}

py::list saved_files(Generation& g) {
    py::list files;
    for (py::handle name : folder_names(g))
        if (truthy(name.attr("endswith")(".npz")) && !truthy(name.attr("startswith")(".")))
            files.append(name);
    return files;
}

// "max_steps: 20 there, 30 here; ...": the settings in which two signatures differ.
std::string differences(Generation& g, py::handle saved, py::handle own) {
    py::dict there = g.c.global("json").attr("loads")(saved);
    py::dict here = g.c.global("json").attr("loads")(own);
    std::string out;
    py::list keys = g.c.global("sorted")(g.c.global("set")(there) | g.c.global("set")(here));
    for (py::handle key : keys) {
        py::object a = there.attr("get")(key), b = here.attr("get")(key);
        if (eq(a, b)) continue;
        if (!out.empty()) out += "; ";
        out += std::string(py::str(key)) + ": " + std::string(py::repr(a)) + " there, " +
               std::string(py::repr(b)) + " here";
    }
    return out;
}

[[noreturn]] void refuse(py::handle file, const std::string& why) {
    throw py::value_error(std::string(kResults) + "/" + std::string(py::str(file)) + " " +
                          why + ": \"resume\" takes back only the results of the same call; "
                          "remove " + kResults + "/, or set \"resume\": false to start "
                          "afresh");
}

[[noreturn]] void damaged(py::handle file, const std::string& what) {
    throw py::value_error(std::string(kResults) + "/" + std::string(py::str(file)) +
                          " is damaged (" + what + "): delete it, and a resumed call runs "
                          "again what it held");
}

// Every array of the saved result `name`, read whole: zip's checksums are verified as
// each is read, so a flipped byte shows here.
py::dict read_result(Generation& g, py::handle name) {
    py::dict arrays;
    try {
        py::object file = np_of(g).attr("load")(folder_path(g, name));
        With scope(file);
        for (py::handle member : file.attr("files")) arrays[member] = item(file, member);
        scope.close();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        damaged(name, std::string(describe(e.value())));
    }
    return arrays;
}

// A target as file names give it: its classes as the call names them, joined by "-".
py::str target_label(py::handle target) {
    py::list classes;
    for (py::handle k : target) classes.append(py::str(index(k)));
    return py::str("-").attr("join")(classes);
}

// A saved result's file name, the image's identity as its random streams know it (see
// batches.cpp): "prototype_3-5_0", the target and which copy of the target it is (0 for
// the first); "isolation_3-5_0", the isolations of that prototype; "saliency_2", those
// of sample 2.
py::str target_name(py::handle target, py::handle copy) {
    return py::str("{}_{}").format(target_label(target), copy);
}

// "prototype", "isolation" or "saliency": the kind of a result by its file name.
py::str kind_of(py::handle name) {
    return item(py::str(name).attr("split")("_"), 0);
}

// The name that a prototype's or isolation's file gives its target ("3-5" in
// "prototype_3-5_0.npz").
py::str target_of(py::handle name) {
    py::object stem = py::str(name).attr("removesuffix")(".npz");
    return item(item(stem.attr("rsplit")("_", 1), 0).attr("split")("_", 1), 1);
}

// For each target of the call, by its name in file names, how many copies of it the
// call makes.
py::dict copy_counts(Generation& g) {
    py::dict counts;
    if (g.has_samples()) return counts;
    for (py::handle target : g.config.attr("target_classes")) {
        py::str label = target_label(target);
        counts[label] = add(counts.attr("get")(label, 0), py::int_(1));
    }
    return counts;
}

// A saved prototype (or its isolations) whose target this call makes another number of
// times: its copies were optimised beside each other, under diversity.
std::string copies_difference(Generation& g, py::handle name, py::handle there) {
    py::str kind = kind_of(name);
    if (!eq(kind, py::str("prototype")) && !eq(kind, py::str("isolation"))) return "";
    py::object here = g.saved.copy_counts.attr("get")(target_of(name));
    if (here.is_none() || eq(there, here)) return "";
    return "copies of its target: " + std::string(py::str(there)) + " there, " +
           std::string(py::str(here)) + " here";
}

// The shape of every array that a saved result of each kind holds, as this call makes
// them: a length, or a letter that stands for the same length wherever it appears.
py::dict result_shapes(Generation& g) {
    py::object config = g.config;
    const Py_ssize_t entry = g.layout.channel_entry();
    py::int_ classes(g.num_classes);
    // A prototype, with its alpha channel when it has one.
    py::list image = list_copy(config.attr("input_dim"));
    if (truthy(config.attr("use_alpha")) || truthy(config.attr("alpha_only")))
        image[entry] = add(item(image, entry), py::int_(1));
    // An isolation: the image isolated, colour only, with the optimised alpha appended,
    // or a perturbation's composite.
    py::list isolated = g.has_samples() ? list_copy(item(g.samples.attr("shape"), from(1)))
                                        : list_copy(config.attr("input_dim"));
    isolated[entry] = item(config.attr("input_dim"), entry);
    if (!isolates_by_perturbation(g))
        isolated[entry] = add(item(isolated, entry), py::int_(1));

    auto shape = [](std::initializer_list<py::handle> lengths) {
        return py::tuple(list_of(lengths));
    };
    py::dict table_rows;
    for (const char* name : {"rows.logits", "rows.probs", "rows.entanglement", "rows.orig_logits"})
        table_rows[name] = shape({classes});
    py::dict image_cells;
    for (const char* name :
         {"rows.image_rows", "rows.image_paths", "rows.image_captions", "rows.image_modes"})
        image_cells[name] = shape({py::str("n")});

    py::dict prototype, isolation, saliency;
    prototype["input"] = shape({});
    prototype["image"] = py::tuple(image);
    prototype["logits"] = shape({classes});
    for (py::dict* group : {&isolation, &saliency}) {
        (*group)["input"] = shape({});
        (*group)["classes"] = shape({py::str("k")});
        (*group)["images"] = add(shape({py::str("k")}), py::tuple(isolated));
        (*group)["tensor"] = shape({});
        (*group)["names"] = shape({py::str("m")});
    }
    for (py::dict* kind : {&prototype, &isolation}) {
        for (auto entry_ : table_rows) (*kind)[entry_.first] = entry_.second;
        for (auto entry_ : image_cells) (*kind)[entry_.first] = entry_.second;
    }
    // A saliency table is saved with the last group of its batch only.
    for (const char* name : {"rows.labels", "rows.logits", "rows.probs"})
        saliency[name] = shape({py::str("r")});
    saliency["rows.has_images"] = shape({});
    for (auto entry_ : image_cells) saliency[entry_.first] = entry_.second;

    py::dict shapes;
    shapes["prototype"] = prototype;
    shapes["isolation"] = isolation;
    shapes["saliency"] = saliency;
    return shapes;
}

std::string shape_text(py::handle lengths) {
    py::list parts;
    for (py::handle length_ : lengths) parts.append(py::str(length_));
    if (parts.size() == 1) return "(" + std::string(py::str(parts[0])) + ",)";
    return "(" + std::string(py::str(py::str(", ").attr("join")(parts))) + ")";
}

// Why `arrays`, a saved result of `kind`, is not one that this call could have written
// (its arrays' `shapes`, from result_shapes), or "" when it could.
std::string malformed(Generation& g, py::dict shapes, py::handle kind, py::dict arrays) {
    if (!shapes.contains(kind)) return "";
    py::object np = np_of(g);
    bool has_table = false;
    for (auto entry : arrays)
        has_table = has_table || truthy(py::str(entry.first).attr("startswith")("rows."));
    const bool table_optional = eq(kind, py::str("saliency"));
    py::dict lengths;  // letter -> the length it stands for
    for (auto expected : py::dict(item(shapes, kind))) {
        py::str member(expected.first);
        if (table_optional && !has_table && truthy(member.attr("startswith")("rows."))) continue;
        if (!arrays.contains(member)) return "it lacks the array '" + std::string(member) + "'";
        py::tuple actual = np.attr("shape")(item(arrays, member));
        py::tuple wanted = py::reinterpret_borrow<py::tuple>(expected.second);
        py::list shown;
        bool fits = actual.size() == wanted.size();
        for (size_t i = 0; i < wanted.size(); ++i) {
            py::object want = wanted[i];
            if (PyUnicode_Check(want.ptr()) && lengths.contains(want)) want = item(lengths, want);
            if (fits && PyUnicode_Check(want.ptr())) {
                lengths[wanted[i]] = actual[i];
                want = actual[i];
            }
            fits = fits && eq(actual[i], want);
            shown.append(want);
        }
        if (!fits)
            return "its array '" + std::string(member) + "' has shape " + shape_text(actual) +
                   " where this call's has " + shape_text(shown);
    }
    // The indices that place its rows and classes.
    auto within = [&](const char* member, py::handle bound) -> std::string {
        if (!arrays.contains(member) || bound.is_none()) return "";
        py::object values = np.attr("asarray")(item(arrays, py::str(member)));
        if (eq(values.attr("size"), py::int_(0))) return "";
        if (eq(values.attr("dtype").attr("kind"), py::str("i")) &&
            ge(values.attr("min")(), py::int_(0)) && lt(values.attr("max")(), bound))
            return "";
        return "its array '" + std::string(member) + "' holds values outside 0 to " +
               std::string(py::str(add(bound, py::int_(-1))));
    };
    py::object rows = eq(kind, py::str("saliency")) ? lengths.attr("get")("r")
                                                   : py::object(py::int_(g.num_classes));
    std::string wrong = within("rows.image_rows", rows);
    if (wrong.empty()) wrong = within("classes", py::int_(g.num_classes));
    return wrong;
}

// The digest of the prototypes' start image, taken once: every prototype starts from it.
py::object start_digest(Generation& g, py::handle start) {
    if (!g.saved.start.is(start)) {
        g.saved.start = py::reinterpret_borrow<py::object>(start);
        g.saved.start_digest = digest_of(g, start);
    }
    return g.saved.start_digest;
}

// Whether a resumed call has a saved result named `key`, as yet unread.
bool result_found(Generation& g, py::handle key) {
    return g.saved.resuming && g.saved.found.contains(py::str("{}.npz").format(key));
}

// Whether a resumed call has the saved result `key`. One made from another start image
// than `digest` (another baseline, another sample), or that isolates other classes than
// `classes` (None for a prototype), is refused, by what the call read of it before it
// started.
bool saved_as(Generation& g, py::handle key, py::handle digest, py::handle classes) {
    if (!result_found(g, key)) return false;
    py::str name = py::str("{}.npz").format(key);
    py::tuple there = item(g.saved.found, name);
    if (!eq(there[0], digest))
        refuse(name, "was made from another start image than this call's (another model "
                     "before its baseline run, or other samples)");
    py::object there_classes = there[1];
    if (!classes.is_none() &&
        !truthy(np_of(g).attr("array_equal")(there_classes, np_of(g).attr("asarray")(classes))))
        refuse(name, "isolates the classes " +
                         std::string(py::str(there_classes.attr("tolist")())) + ", this call " +
                         std::string(py::str(list_copy(classes))));
    return true;
}

// Writing a result (a zip of a few arrays) costs a few milliseconds an image, which a
// verbose call would spend between its steps: one thread per process writes them while
// the call goes on, each from arrays of its own, at most kWritesInFlight at a time. The
// call waits for them before it returns, or says in its error what it saved.
constexpr Py_ssize_t kWritesInFlight = 16;

py::object write_file(Call& c) {
    py::handle path = c.arg(0), arrays = c.arg(1);
    write_in_place(c, path, [&](py::handle file) {
        c.global("np").attr("savez")(file, **py::reinterpret_borrow<py::dict>(arrays));
    });
    return py::none();
}

// Waits for the oldest writes until at most `in_flight` remain. A write that failed is
// no longer counted as kept; its error is raised once the waits are over, unless
// `quietly` (the call has failed already, of its own error).
void wait_for_writes(Generation& g, Py_ssize_t in_flight, bool quietly) {
    py::list& pending = g.saved.pending;
    std::optional<py::object> failure;
    while (length(pending) > in_flight) {
        py::object oldest = item(pending, 0);
        py::object error;
        try {
            error = oldest.attr("exception")();
        } catch (py::error_already_set&) {
            // A Ctrl-C in the wait: what is not yet begun is dropped.
            for (py::handle future : py::list(pending))
                if (truthy(future.attr("cancel")())) --g.saved.kept;
            throw;
        }
        pending.attr("pop")(0);
        if (error.is_none()) continue;
        --g.saved.kept;
        if (!failure) failure = error;
    }
    if (failure && !quietly) raise_error(*failure);
}

void write_result(Generation& g, py::handle key, py::dict arrays) {
    static const FunctionDef write{"write_result", {"path", "arrays"}, write_file};
    py::object os = g.c.global("os");
    if (!g.saved.resuming && !g.saved.cleared) {
        for (py::handle name : saved_files(g)) os.attr("remove")(folder_path(g, name));
        // A write cut off by a killed process leaves its hidden file, which no call reads.
        for (py::handle name : folder_names(g))
            if (truthy(name.attr("startswith")(".tmp-"))) os.attr("remove")(folder_path(g, name));
        g.saved.cleared = true;
    }
    // The call goes on with its arrays (a table's rows are filled in later): the thread
    // writes copies.
    py::object np = np_of(g);
    py::dict own;
    for (auto entry : arrays)
        own[entry.first] = is_instance(entry.second, np.attr("ndarray"))
                               ? np.attr("array")(entry.second, "copy"_a = true)
                               : py::reinterpret_borrow<py::object>(entry.second);
    own["signature"] = g.saved.signature;
    if (!g.saved.probe.is_none()) own["probe"] = g.saved.probe;
    py::object path = folder_path(g, py::str("{}.npz").format(key));
    py::object writer = process_pool(g.c, "_result_writer", "quenthor-results", 1);
    g.saved.pending.append(submit_or_run(writer, g.c.closure(write, py::tuple()),
                                         py::make_tuple(path, own)));
    ++g.saved.kept;
    wait_for_writes(g, kWritesInFlight, false);
}

// The table rows of a saved result, without their prefix.
py::dict saved_rows(py::handle arrays) {
    py::dict rows;
    for (auto entry : py::reinterpret_borrow<py::dict>(arrays)) {
        py::str name(entry.first);
        if (truthy(name.attr("startswith")("rows."))) rows[name.attr("removeprefix")("rows.")] =
            entry.second;
    }
    return rows;
}

void add_rows(py::dict& arrays, py::handle rows) {
    for (auto entry : py::reinterpret_borrow<py::dict>(rows))
        arrays[py::str("rows.") + py::str(entry.first)] = entry.second;
}

// What the page about the call shows of the image (see report_page.cpp), for a resumed
// call's page: "page", when the call writes one.
void add_page_entry(Generation& g, py::dict& arrays, bool group, py::handle key) {
    py::object entry = page_entry(g, group, key);
    if (!entry.is_none()) arrays["page"] = entry;
}

// An image back in the type the call returned it as (see host_array).
py::object returned_as(Generation& g, py::handle arrays) {
    py::object images = item(arrays, py::str("images"));
    if (!truthy(item(arrays, py::str("tensor")))) return images;
    return py::module_::import("torch").attr("from_numpy")(images).attr("to")(
        g.config.attr("device"));
}

}  // namespace

py::object host_array(Generation& g, py::handle values) {
    if (py::hasattr(values, "detach"))
        return values.attr("detach")().attr("cpu")().attr("numpy")();
    return np_of(g).attr("asarray")(values);
}

void open_saved_results(Generation& g) {
    SavedResults& saved = g.saved;
    saved = SavedResults();
    saved.resuming = truthy(g.config.attr("resume"));
    saved.saving = saved.resuming || gt(g.config.attr("verbose"), py::int_(0));
    if (!saved.saving) return;
    py::object weights = weights_digest(g);
    saved.signature = signature(g, weights);
    saved.probe = probe_logits(g, weights);
    // A preprocessing that draws from the global generators drew for the probe: the
    // call's own draws start from the seed, as in a call that saves nothing.
    g.c.global("set_seed")(g.config.attr("seed"));
    saved.copy_counts = copy_counts(g);
    if (!saved.resuming) return;
    py::dict shapes = result_shapes(g);
    for (py::handle name : saved_files(g)) {
        py::dict arrays = read_result(g, name);
        if (!arrays.contains("signature")) damaged(name, "it lacks the array 'signature'");
        py::str there(item(arrays, py::str("signature")));
        std::string differs;
        auto note = [&](const std::string& difference) {
            if (difference.empty()) return;
            differs += (differs.empty() ? "" : "; ") + difference;
        };
        if (!eq(there, saved.signature)) note(differences(g, there, saved.signature));
        note(probe_difference(g, arrays.attr("get")("probe"), saved.probe));
        note(copies_difference(g, name, arrays.attr("get")("copies")));
        if (!differs.empty())
            refuse(name, "holds the result of a call of other settings (" + differs + ")");
        std::string wrong = malformed(g, shapes, kind_of(name), arrays);
        if (!wrong.empty()) damaged(name, wrong);
        saved.found[name] = py::make_tuple(py::str(item(arrays, py::str("input"))),
                                           arrays.attr("get")("classes"));
    }
}

bool saves_results(Generation& g) {
    if (!g.saved.saving) return false;
    // A Logger of the caller's own keeps no rows to save.
    if (py::hasattr(g.logger, "saved_rows")) return true;
    g.saved.saving = false;
    return false;
}

py::str prototype_file(Generation& g, Py_ssize_t position) {
    if (g.saved.copies.is_none()) g.saved.copies = copy_numbers(g);
    return py::str("prototype_") + target_name(item(g.config.attr("target_classes"), position),
                                               item(g.saved.copies, position));
}

py::str group_file(Generation& g, py::handle group) {
    if (g.has_samples()) return py::str("saliency_{}").format(item(group, py::str("index")));
    return py::str("isolation_") + target_name(item(group, py::str("base_classes")),
                                               item(group, py::str("copy")));
}

bool prototype_found(Generation& g, Py_ssize_t position) {
    return result_found(g, prototype_file(g, position));
}

bool group_found(Generation& g, py::handle group) { return result_found(g, group_file(g, group)); }

bool prototype_saved(Generation& g, Py_ssize_t position, py::handle start) {
    return saved_as(g, prototype_file(g, position), start_digest(g, start), py::none());
}

bool group_saved(Generation& g, py::handle group) {
    return saved_as(g, group_file(g, group), digest_of(g, item(group, py::str("image"))),
                    item(group, py::str("classes")));
}

py::object restore_prototype(Generation& g, Py_ssize_t position) {
    py::dict arrays = read_result(g, py::str("{}.npz").format(prototype_file(g, position)));
    g.logger.attr("restore_rows")(saved_rows(arrays), position);
    restored_images(g, false, py::int_(position), arrays);
    ++g.saved.kept;
    return std::move(arrays);
}

void save_prototype(Generation& g, Py_ssize_t position, py::handle start, py::handle image,
                    py::handle logits) {
    if (!saves_results(g)) return;
    py::dict arrays;
    arrays["input"] = start_digest(g, start);
    arrays["image"] = host_array(g, image);
    arrays["logits"] = host_array(g, logits);
    arrays["copies"] = item(g.saved.copy_counts,
                            target_label(item(g.config.attr("target_classes"), position)));
    add_rows(arrays, g.logger.attr("saved_rows")(position));
    add_page_entry(g, arrays, false, py::int_(position));
    write_result(g, prototype_file(g, position), arrays);
}

py::object restore_group(Generation& g, py::handle group) {
    py::dict arrays = read_result(g, py::str("{}.npz").format(group_file(g, group)));
    py::dict rows = saved_rows(arrays);
    if (!g.has_samples())
        g.logger.attr("restore_rows")(rows, item(group, py::str("index")), "isolated"_a = true);
    else if (!rows.empty())
        g.logger.attr("restore_rows")(rows);
    // The names its runs gave out stay taken, as in a call that ran them.
    py::object names = g.logger.attr("file_names");
    for (py::handle name : item(arrays, py::str("names"))) names.attr("add")(py::str(name));
    restored_images(g, true, item(group, py::str("index")), arrays);
    ++g.saved.kept;
    return returned_as(g, arrays);
}

void save_group(Generation& g, py::handle group, py::handle images, py::handle file_names,
                bool table_is_its_own) {
    if (!saves_results(g)) return;
    py::dict arrays;
    arrays["input"] = digest_of(g, item(group, py::str("image")));
    arrays["classes"] = np_of(g).attr("asarray")(item(group, py::str("classes")));
    arrays["images"] = host_array(g, images);
    arrays["tensor"] = py::bool_(py::hasattr(images, "detach"));
    if (!g.has_samples()) {
        arrays["copies"] =
            item(g.saved.copy_counts, target_label(item(group, py::str("base_classes"))));
        add_rows(arrays, g.logger.attr("saved_rows")(item(group, py::str("index"))));
    } else if (table_is_its_own) {
        add_rows(arrays, g.logger.attr("saved_rows")());
    }
    arrays["names"] =
        np_of(g).attr("asarray")(g.c.global("sorted")(file_names), "dtype"_a = "str");
    add_page_entry(g, arrays, true, item(group, py::str("index")));
    write_result(g, group_file(g, group), arrays);
}

void finish_saving(Generation& g) { wait_for_writes(g, 0, false); }

void note_saved_results(Generation& g, py::error_already_set& error) {
    try {
        wait_for_writes(g, 0, true);
    } catch (py::error_already_set&) {
        // A Ctrl-C in the wait: the call's own error goes on, saying what was written.
    }
    if (!g.saved.saving || g.saved.kept == 0) return;
    const std::string images = g.saved.kept == 1 ? "image" : "images";
    py::str note = py::str(
        "The results of the {} finished {} of this call are saved in {}/: run the same "
        "call with \"resume\": true to go on from them.").format(g.saved.kept, images, kResults);
    py::object value = error.value();
    if (py::hasattr(value, "add_note")) value.attr("add_note")(note);
}

}  // namespace quenthor::engine
