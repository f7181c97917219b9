// What a call keeps of its finished work, and what a resumed call takes back.
//
// As each batch ends, the calling process saves the results of its images into
// quenth_files/results/: one NumPy file per image of a stage (a prototype; the
// isolations of one prototype or sample), named after the image's identity, not after
// the batch it ran in, so that a later call may run the rest in other batches. A file
// holds the raw arrays that the call returns for the image, the result-table rows that
// its run made (Logger.saved_rows), the file names that its run gave out, and the
// signature of the call: every setting that the results depend on, as JSON.
//
// A call with "resume" skips the images whose results are saved and puts them back where
// its own runs would have put them: the same arrays, table rows and file names as a
// call that ran through. A saved result of another signature is refused before the call
// starts anything; one whose start image differs from the call's (another model before
// a baseline run, other samples), when it would be taken back. A call that saves and does
// not resume starts afresh: its first save removes the results of earlier calls.
#include "generation_state.h"

#include <optional>

namespace quenthor::engine {

namespace {

constexpr const char* kFolder = "quenth_files/results";

// Settings that say where a call logs or how it spreads its work, not what it computes:
// a resumed call may change them. The targets are the files' own identities.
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
// class list as its digest: a thousand names would fill every file), and the model's
// output size.
py::object signature(Generation& g) {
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
    return json_text(g, values);
}

py::object folder_path(Generation& g, py::handle name) {
    return g.c.global("os").attr("path").attr("join")(kFolder, name);
}

py::list saved_files(Generation& g) {
    py::object os = g.c.global("os");
    py::list files;
    if (!truthy(os.attr("path").attr("isdir")(kFolder))) return files;
    for (py::handle name : g.c.global("sorted")(os.attr("listdir")(kFolder)))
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
    throw py::value_error(std::string(kFolder) + "/" + std::string(py::str(file)) + " " + why +
                          ": \"resume\" takes back only the results of the same call; "
                          "remove " + kFolder + "/, or set \"resume\": false to start afresh");
}

py::object loaded(Generation& g, py::handle path) {
    py::object file = np_of(g).attr("load")(path);
    With scope(file);
    py::dict arrays;
    for (py::handle name : file.attr("files")) arrays[name] = item(file, name);
    scope.close();
    return std::move(arrays);
}

// The saved result of `key`, or None; refused when it was made from another start
// image than `input` (another baseline, another sample).
py::object take_saved(Generation& g, py::handle key, py::handle input) {
    py::str name = py::str("{}.npz").format(key);
    if (!g.saved.resuming || !g.saved.found.contains(name)) return py::none();
    py::dict arrays = loaded(g, folder_path(g, name));
    if (!eq(py::str(item(arrays, py::str("input"))), digest_of(g, input)))
        refuse(name, "was made from another start image than this call's (another model "
                     "before its baseline run, or other samples)");
    return std::move(arrays);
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

// An image as a host NumPy array, and back in the type the call returned it as.
py::object host_array(Generation& g, py::handle images) {
    if (py::hasattr(images, "detach"))
        return images.attr("detach")().attr("cpu")().attr("numpy")();
    return np_of(g).attr("asarray")(images);
}

py::object returned_as(Generation& g, py::handle arrays) {
    py::object images = item(arrays, py::str("images"));
    if (!truthy(item(arrays, py::str("tensor")))) return images;
    return py::module_::import("torch").attr("from_numpy")(images).attr("to")(
        g.config.attr("device"));
}

}  // namespace

void open_saved_results(Generation& g) {
    SavedResults& saved = g.saved;
    saved = SavedResults();
    saved.resuming = truthy(g.config.attr("resume"));
    saved.saving = saved.resuming || gt(g.config.attr("verbose"), py::int_(0));
    if (!saved.saving) return;
    saved.signature = signature(g);
    if (!saved.resuming) return;
    for (py::handle name : saved_files(g)) {
        py::object there;
        try {
            py::object file = np_of(g).attr("load")(folder_path(g, name));
            With scope(file);
            there = py::str(item(file, py::str("signature")));
            scope.close();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            refuse(name, "cannot be read (" + std::string(describe(e.value())) + ")");
        }
        if (!eq(there, saved.signature))
            refuse(name, "holds the result of a call of other settings (" +
                             differences(g, there, saved.signature) + ")");
        saved.found[name] = true;
    }
}

bool saves_results(Generation& g) {
    if (!g.saved.saving) return false;
    // A Logger of the caller's own keeps no rows to save.
    if (py::hasattr(g.logger, "saved_rows")) return true;
    g.saved.saving = false;
    return false;
}

// A saved result's file name, the image's identity as its random streams know it (see
// batches.cpp): "prototype_3-5_0", the target's classes as the call names them and which
// copy of the target it is (0 for the first); "isolation_3-5_0", the isolations of that
// prototype; "saliency_2", those of sample 2.
py::str target_name(py::handle target, py::handle copy) {
    py::list classes;
    for (py::handle k : target) classes.append(py::str(index(k)));
    return py::str("{}_{}").format(py::str("-").attr("join")(classes), copy);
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

static bool saved(Generation& g, py::handle key) {
    return g.saved.resuming && g.saved.found.contains(py::str("{}.npz").format(key));
}

bool prototype_saved(Generation& g, Py_ssize_t position) {
    return saved(g, prototype_file(g, position));
}

bool group_saved(Generation& g, py::handle group) { return saved(g, group_file(g, group)); }

py::object restore_prototype(Generation& g, Py_ssize_t position, py::handle start) {
    py::object arrays = take_saved(g, prototype_file(g, position), start);
    if (arrays.is_none()) return arrays;
    g.logger.attr("restore_rows")(saved_rows(arrays), position);
    restored_images(g, false, py::int_(position), arrays);
    ++g.saved.kept;
    return arrays;
}

void save_prototype(Generation& g, Py_ssize_t position, py::handle start, py::handle image,
                    py::handle logits) {
    if (!saves_results(g)) return;
    // Every prototype starts from the one start image: its digest is taken once.
    if (!g.saved.start.is(start)) {
        g.saved.start = py::reinterpret_borrow<py::object>(start);
        g.saved.start_digest = digest_of(g, start);
    }
    py::dict arrays;
    arrays["input"] = g.saved.start_digest;
    arrays["image"] = host_array(g, image);
    arrays["logits"] = host_array(g, logits);
    add_rows(arrays, g.logger.attr("saved_rows")(position));
    add_page_entry(g, arrays, false, py::int_(position));
    write_result(g, prototype_file(g, position), arrays);
}

py::object restore_group(Generation& g, py::handle group) {
    py::object arrays = take_saved(g, group_file(g, group), item(group, py::str("image")));
    if (arrays.is_none()) return arrays;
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
    if (!g.has_samples())
        add_rows(arrays, g.logger.attr("saved_rows")(item(group, py::str("index"))));
    else if (table_is_its_own)
        add_rows(arrays, g.logger.attr("saved_rows")());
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
        "call with \"resume\": true to go on from them.").format(g.saved.kept, images, kFolder);
    py::object value = error.value();
    if (py::hasattr(value, "add_note")) value.attr("add_note")(note);
}

}  // namespace quenthor::engine
