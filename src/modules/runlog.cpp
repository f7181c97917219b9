// quenthor.runlog: the run logger of one generate call. It turns the numbers and images
// of every run's steps into log calls, writes the image files and chart rows into
// quenth_files/, builds the result table that generate returns, and fans every log call
// out to the dashboard client and to Weights & Biases.
#include "quenthor.h"

#include <iterator>
#include <optional>
#include <vector>

namespace quenthor {
namespace {

// ---------------------------------------------------------------------------
// Small Python idioms

py::object cell(py::handle table, Py_ssize_t row, Py_ssize_t column) {
    return item(table, py::make_tuple(row, column));
}

void set_cell(py::handle table, Py_ssize_t row, Py_ssize_t column, py::handle value) {
    table[py::make_tuple(row, column)] = value;
}

// table[:, column] = values
void set_column(py::handle table, Py_ssize_t column, py::handle values) {
    table[py::make_tuple(every(), column)] = values;
}

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* name : items) out.append(name);
    return out;
}

// ---------------------------------------------------------------------------
// Logger.update: points the Logger at one run

py::object target_classes_of(Call& c, py::handle target_mask) {
    py::object np = c.global("np");
    py::list targets;
    for (py::handle row : target_mask)
        targets.append(np.attr("flatnonzero")(np.attr("equal")(row, 1)).attr("tolist")());
    return targets;
}

// The objective's function name: the second blank-separated piece of its text form.
py::list objective_names_of(py::handle objectives) {
    py::list out;
    for (py::handle objective : objectives)
        out.append(item(py::str(objective).attr("split")(" "), 1));
    return out;
}

py::list text_forms(py::handle items) {
    py::list out;
    for (py::handle entry : items) out.append(py::str(entry));
    return out;
}

void set_base_labels(Call& c, py::handle self, py::handle base_classes, py::handle config) {
    if (base_classes.is_none()) {
        self.attr("base_class_labels") = py::str("");
        self.attr("base_class_labels_str") = py::str("");
        return;
    }
    py::object labels = c.global("get_labels")(base_classes, config.attr("class_list"));
    py::object joined = py::str("_").attr("join")(labels);
    self.attr("base_class_labels") = joined;
    self.attr("base_class_labels_str") = py::str("base_") + file_safe(joined) + py::str("_target_");
}

// Baseline runs stay quiet below verbosity 3.
py::object run_verbosity(py::handle config, py::handle type) {
    py::object verbose = config.attr("verbose");
    if (eq(type, py::str("baseline")) && lt(verbose, py::int_(3))) return py::int_(0);
    return verbose;
}

py::object logger_update(Call& c) {
    py::handle self = c.arg(0), config = c.arg(1), target_mask = c.arg(2),
               objectives = c.arg(3), transforms = c.arg(4), base_classes = c.arg(5),
               type = c.arg(6);
    self.attr("quenth_logging") = config.attr("quenth_logging");
    self.attr("config") = config;
    self.attr("transforms") = transforms;
    self.attr("type") = type;
    self.attr("base_classes") = base_classes;
    set_base_labels(c, self, base_classes, config);
    self.attr("target_mask") = target_mask;
    self.attr("target_classes") = target_classes_of(c, target_mask);
    self.attr("target_class_labels") =
        c.global("get_labels")(self.attr("target_classes"), config.attr("class_list"));
    self.attr("objective_names") = objective_names_of(objectives);
    self.attr("transform_names") = text_forms(transforms);
    self.attr("verbose") = run_verbosity(config, self.attr("type"));
    // Run types, steps and labels become parts of file names: a separator in one of them
    // would name a file outside quenth_files/.
    self.attr("file_path") = py::str("quenth_files/") + file_safe(type) + py::str("_");
    // The image file names given out by this run.
    self.attr("run_file_names") = py::set();
    return py::none();
}

// ---------------------------------------------------------------------------
// Logger.__init__: run configuration and the choice of log sink

py::object no_op(Call&) { return py::none(); }

py::object to_wandb_value(py::handle value, py::handle quenth_file) {
    if (is_instance(value, quenth_file)) return value.attr("to_wandb_image")();
    if (!py::isinstance<py::iterable>(value)) return py::reinterpret_borrow<py::object>(value);
    py::list records(py::reinterpret_borrow<py::object>(value));
    py::list images;
    for (py::handle record : records) {
        if (!is_instance(record, quenth_file)) return py::reinterpret_borrow<py::object>(value);
        images.append(record.attr("to_wandb_image")());
    }
    return images;
}

// The dashboard gets the log call first and reads it on its own thread; the Weights &
// Biases conversion only reads the same records and builds new objects.
py::object dual_log(Call& c) {
    py::handle logger = c.captured(0);
    py::handle step = c.arg(0), data_log = c.arg(1), file_log = c.arg(2);
    if (truthy(logger.attr("quenth_logging")))
        logger.attr("quenth_run").attr("log")(step, data_log, file_log);

    py::object quenth_file = c.global("QuenthFile"), quenth_data = c.global("QuenthData");
    py::dict wandb_logs;
    for (py::handle entry : file_log.attr("items")())
        wandb_logs[item(entry, 0)] = to_wandb_value(item(entry, 1), quenth_file);
    for (py::handle entry : data_log.attr("items")()) {
        py::object value = item(entry, 1);
        wandb_logs[item(entry, 0)] =
            is_instance(value, quenth_data) ? value.attr("to_wandb")() : value;
    }
    c.global("wandb").attr("log")(wandb_logs);
    return py::none();
}

// Every Config attribute but the two keys, then what describes the first run.
py::object run_configuration(Call& c, py::handle self, py::handle config, py::handle type) {
    py::object config_dict = c.global("vars")(c.global("copy").attr("copy")(config));
    del_item(config_dict, py::str("quenth_api_key"));
    py::str wandb_key("wandb_api_key");
    if (in(wandb_key, config_dict)) del_item(config_dict, wandb_key);
    py::dict run;
    run["objectives"] = self.attr("objective_names");
    run["transforms"] = self.attr("transform_names");
    run["base class labels"] = self.attr("base_class_labels");
    run["target class labels"] = self.attr("target_class_labels");
    run["type"] = type;
    config_dict.attr("update")(run);
    return config_dict;
}

py::object wandb_key_of(py::handle config) {
    return py::getattr(config, "wandb_api_key", py::none());
}

// The variables of the process environment that differ from `before` (a copy of it), each
// with its value in `before`, or None where it had none.
py::dict environment_changes(Call& c, py::handle before) {
    py::object environ = c.global("os").attr("environ");
    py::dict changes;
    for (py::handle entry : environ.attr("items")()) {
        py::object name = item(entry, 0), earlier = before.attr("get")(name);
        if (!eq(earlier, item(entry, 1))) changes[name] = earlier;
    }
    for (py::handle name : before)
        if (!in(name, environ)) changes[name] = before[name];
    return changes;
}

void restore_environment(Call& c, py::handle changes) {
    py::object environ = c.global("os").attr("environ");
    for (py::handle entry : changes.attr("items")()) {
        py::object name = item(entry, 0), value = item(entry, 1);
        if (value.is_none())
            environ.attr("pop")(name, py::none());
        else
            environ[name] = value;
    }
}

// Starts the W&B run. What the start puts into the process environment (the key, which
// every child process would inherit, and what the W&B client sets itself) is kept in
// `_environment_before_wandb`, for `finish` to put back; a start that fails puts it back
// at once.
void start_wandb(Call& c, py::handle self, py::handle config, py::handle config_dict) {
    py::object environ = c.global("os").attr("environ");
    py::object before = c.global("dict")(environ);
    try {
        environ[py::str("WANDB_API_KEY")] = wandb_key_of(config);
        environ[py::str("WANDB_SILENT")] = py::str("true");
        c.global("wandb").attr("init")("entity"_a = config.attr("wandb_entity"),
                                       "project"_a = config.attr("project_name"),
                                       "reinit"_a = true, "config"_a = config_dict);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        py::error_already_set error = caught_error();
        restore_environment(c, environment_changes(c, before));
        throw error;
    }
    self.attr("_environment_before_wandb") = environment_changes(c, before);
}

py::object logger_init(Call& c) {
    static const FunctionDef silent{"<lambda>", {"s", "d", "f"}, no_op};
    static const FunctionDef dual{"dual_log", {"step", "data_log", "file_log"}, dual_log};
    py::handle self = c.arg(0), config = c.arg(1), type = c.arg(6);
    // Inside generate, the call learns of every Logger its runs make, so that it can end
    // their job and run when it fails, also before a run has handed its Logger back.
    py::object call_loggers = c.global("_call_loggers").attr("get")();
    if (!call_loggers.is_none()) call_loggers.attr("append")(self);
    // Every image file name that the call's runs gave out, with what it holds (see
    // ImageNames).
    self.attr("file_names") = py::dict();
    self.attr("update")(config, c.arg(2), c.arg(3), c.arg(4), c.arg(5), type);
    py::object config_dict = run_configuration(c, self, config, type);

    if (truthy(self.attr("quenth_logging"))) {
        py::object client = c.global("QuenthLogger")(config.attr("quenth_api_key"), config_dict);
        // The call's own end finishes the client; an exit before it cut the call off.
        if (!call_loggers.is_none()) client.attr("_call_running") = true;
        self.attr("quenth_run") = client;
        self.attr("logging_fn") = client.attr("log");
    } else {
        self.attr("logging_fn") = c.closure(silent, py::tuple());
    }
    if (!wandb_key_of(config).is_none()) {
        start_wandb(c, self, config, config_dict);
        self.attr("logging_fn") = c.closure(dual, py::make_tuple(self));
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// Logger.step_log: the numeric data log of one step

py::object log_prefix(py::handle self) {
    return py::str(self.attr("base_class_labels")) + py::str("_") + py::str(self.attr("type"));
}

// `format` of the output-key pattern, to fill with a target label and an output.
py::object output_key_format() { return py::str("target_{}_output_{}").attr("format"); }

py::object output_key(py::handle target_label, py::handle output) {
    return output_key_format()(target_label, output);
}

// Mean of row w of `values` over the classes of target w, as a plain number.
py::object target_mean(py::handle values, Py_ssize_t w, py::handle columns) {
    return item(item(values, w), columns).attr("mean")().attr("tolist")();
}

py::object value_at(py::handle values, Py_ssize_t row, Py_ssize_t column) {
    return item(item(values, row), column).attr("tolist")();
}

// The cells of a (targets, classes) array as plain numbers. A numeric NumPy array that
// holds every cell read is converted by one `tolist`, which gives each cell the number
// that converting it alone gives. Anything else is read cell by cell, so that a short
// array still fails with NumPy's own index error at the first cell it lacks.
class PlainCells {
public:
    PlainCells(Call& c, py::handle values, Py_ssize_t rows, Py_ssize_t columns)
        : values_(py::reinterpret_borrow<py::object>(values)) {
        if (convertible_whole(c, values, rows, columns)) rows_ = values.attr("tolist")();
    }

    py::object at(Py_ssize_t row, Py_ssize_t column) const {
        if (!rows_) return value_at(values_, row, column);
        PyObject* cells = PyList_GET_ITEM(rows_.ptr(), row);
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells, column));
    }

private:
    static bool convertible_whole(Call& c, py::handle values, Py_ssize_t rows,
                                  Py_ssize_t columns) {
        if (!py::type::handle_of(values).is(c.global("np").attr("ndarray"))) return false;
        // Object cells would come out as they are, not through their own tolist.
        if (!in(values.attr("dtype").attr("kind"), py::str("biufc"))) return false;
        py::tuple shape = values.attr("shape");
        return shape.size() == 2 && shape[0].cast<Py_ssize_t>() >= rows &&
               shape[1].cast<Py_ssize_t>() >= columns;
    }

    py::object values_, rows_;
};

void log_own_probabilities(py::handle self, py::handle probs, py::handle into) {
    py::object labels = self.attr("target_class_labels"), targets = self.attr("target_classes");
    for (Py_ssize_t w = 0; w < length(labels); ++w) {
        py::object label = item(labels, w);
        into[output_key(label, label)] = target_mean(probs, w, item(targets, w));
    }
}

void log_objective_losses(py::handle self, py::handle losses, py::handle data_log) {
    py::object names = self.attr("objective_names"), labels = self.attr("target_class_labels");
    Py_ssize_t targets = length(self.attr("target_classes"));
    for (Py_ssize_t o = 0; o < length(names); ++o) {
        py::dict per_target;
        for (Py_ssize_t w = 0; w < targets; ++w)
            per_target[item(labels, w)] = value_at(losses, o, w);
        data_log[item(names, o)] = per_target;
    }
}

// Verbosity 4 for target w: the logit of every class, then, in a second pass under the
// same keys, its probability.
void log_every_class(py::handle label, Py_ssize_t w, const std::vector<py::object>& classes,
                     const PlainCells& logits, const PlainCells& probs, py::handle logit_log,
                     py::handle prob_log) {
    Py_ssize_t count = static_cast<Py_ssize_t>(classes.size());
    py::object key_of = output_key_format();
    std::vector<py::object> keys;
    keys.reserve(classes.size());
    for (Py_ssize_t k = 0; k < count; ++k) {
        keys.push_back(key_of(label, classes[k]));
        logit_log[keys[k]] = logits.at(w, k);
    }
    for (Py_ssize_t k = 0; k < count; ++k) prob_log[keys[k]] = probs.at(w, k);
}

// Verbosity 3 and above: mean loss and own logit per target; 4 adds every class.
void log_target_details(Call& c, py::handle self, py::handle logits, py::handle probs,
                        py::handle losses, py::handle loss_log, py::handle logit_log,
                        py::handle prob_log) {
    py::object labels = self.attr("target_class_labels"), targets = self.attr("target_classes");
    Py_ssize_t count = length(labels);
    bool baseline = eq(self.attr("type"), py::str("baseline"));
    bool every_class = ge(self.attr("verbose"), py::int_(4));
    py::object mean_losses = losses.is_none()
                                 ? py::none()
                                 : c.global("np").attr("mean")(losses, "axis"_a = 0);
    std::vector<py::object> classes;
    std::optional<PlainCells> logit_cells, prob_cells;
    if (every_class) {
        py::object class_list = self.attr("config").attr("class_list");
        Py_ssize_t columns = length(class_list);
        for (Py_ssize_t k = 0; k < columns; ++k) classes.push_back(item(class_list, k));
        logit_cells.emplace(c, logits, count, columns);
        prob_cells.emplace(c, probs, count, columns);
    }
    for (Py_ssize_t w = 0; w < count; ++w) {
        py::object label = item(labels, w);
        if (!losses.is_none()) loss_log[label] = item(mean_losses, w).attr("tolist")();
        if (!baseline)
            logit_log[output_key(label, label)] = target_mean(logits, w, item(targets, w));
        if (every_class)
            log_every_class(label, w, classes, *logit_cells, *prob_cells, logit_log, prob_log);
    }
}

py::object logger_step_log(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1), logits = c.arg(2), probs = c.arg(3),
               losses = c.arg(4), return_log = c.arg(5);
    py::object verbose = self.attr("verbose");
    py::object prefix = log_prefix(self);
    py::dict data_log;
    if (ge(verbose, py::int_(2))) {
        py::dict prob_log;
        data_log[prefix + py::str("_probs")] = prob_log;
        if (!eq(self.attr("type"), py::str("baseline")))
            log_own_probabilities(self, probs, prob_log);
    }
    if (ge(verbose, py::int_(3))) {
        data_log[prefix + py::str("_loss")] = py::dict();
        data_log[prefix + py::str("_logits")] = py::dict();
        log_objective_losses(self, losses, data_log);
        // Looked up anew: an objective named like one of these keys has replaced its
        // dictionary, and the entries belong under the key as the data log holds it.
        auto entry = [&](const char* suffix) { return item(data_log, prefix + py::str(suffix)); };
        log_target_details(c, self, logits, probs, losses, entry("_loss"), entry("_logits"),
                           entry("_probs"));
    }
    if (truthy(return_log)) return data_log;
    self.attr("logging_fn")(step, data_log, py::dict());
    return py::none();
}

// ---------------------------------------------------------------------------
// Logger.verbose_log: a logged step with its images, and the closing log of a run

bool update_table(Call& c, py::handle self, py::handle records, py::handle logits,
                  py::handle probs, py::handle orig_logits);

// The image lists of a verbose log, in file-log order: the key after the log prefix, the
// file suffix, the batch and the pixels of each image.
enum class Source { post_proc, transformed_input, collapsed };
enum class Pixels { whole, alpha };

struct ImageList {
    const char* key;
    const char* suffix;
    Source source;
    Pixels pixels;
};

constexpr ImageList kImageLists[] = {
    {"", ".png", Source::post_proc, Pixels::whole},
    {"_transformed", "_transformed.png", Source::transformed_input, Pixels::whole},
    {"_alpha", "_alpha.png", Source::post_proc, Pixels::alpha},
    {"_a", "_a.png", Source::post_proc, Pixels::whole},
    {"_collapsed", "_collapsed.png", Source::collapsed, Pixels::whole},
};

// How many of the lists a verbose log of the current run makes: the first below
// verbosity 3, the first two from 3 on, all five from 3 on with use_alpha.
size_t lists_logged(py::handle self) {
    if (!ge(self.attr("verbose"), py::int_(3))) return 1;
    if (!truthy(self.attr("config").attr("use_alpha"))) return 2;
    return std::size(kImageLists);
}

// The pixels that a record of `list` takes from `image`: the image, or its alpha plane
// (kept three-dimensional).
py::object list_pixels(py::handle image, const ImageList& list, bool channels_first) {
    if (list.pixels == Pixels::whole) return py::reinterpret_borrow<py::object>(image);
    if (channels_first) return item(image, from(-1));
    return item(image, py::make_tuple(every(), every(), from(-1)));
}

// What a file will hold, as a digest of the pixels it is made from: equal pixels make
// equal files.
py::object content_digest(Call& c, py::handle pixels) {
    py::object array = c.global("np").attr("ascontiguousarray")(pixels);
    py::object digest = c.global("hashlib").attr("blake2b")(array, "digest_size"_a = 16);
    digest.attr("update")(py::str("{}{}").format(array.attr("shape"), array.attr("dtype"))
                              .attr("encode")());
    return digest.attr("digest")();
}

// File names of the images of one verbose log: "quenth_files/<type>_<step>_<i>_<base
// part><target label>", then the suffix of the image's list.
//
// Within one call a file receives one image. Runs of one call can share type, step and
// labels (samples that the model puts in one class, repeated targets), depths of a
// perturbation can share a step, and the dashboard client may still be reading an
// earlier file. So a stem takes the first variant "<stem>~2", "<stem>~3", ... whose
// names are free: given out by no run of the call, or by this run for the very images
// it is about to write again (a step logged twice). The first image of a name keeps the
// plain name.
//
// The stem of image i is made when image i is first named, so that a batch longer than
// the label list fails at its first surplus image, after the files of the images before it.
class ImageNames {
public:
    ImageNames(Call& c, py::handle self, py::handle step, const std::vector<py::list>& images)
        : c_(c),
          head_(py::object(self.attr("file_path")) + file_safe(step) + py::str("_")),
          base_part_(py::str(self.attr("base_class_labels_str"))),
          labels_(self.attr("target_class_labels")),
          call_names_(self.attr("file_names")),
          run_names_(self.attr("run_file_names")),
          images_(images) {}

    py::object path(Py_ssize_t i, size_t list) {
        while (static_cast<Py_ssize_t>(stems_.size()) <= i)
            stems_.push_back(stem(static_cast<Py_ssize_t>(stems_.size())));
        return stems_[i] + py::str(kImageLists[list].suffix);
    }

private:
    struct File {
        const char* suffix;
        py::object content;
    };

    py::object stem(Py_ssize_t i) const {
        py::object plain = head_ + py::str(py::int_(i)) + py::str("_") + base_part_ +
                           file_safe(item(labels_, i));
        // The files of image i: one per list that holds an image i.
        std::vector<File> files;
        for (size_t l = 0; l < images_.size(); ++l)
            if (i < length(images_[l]))
                files.push_back({kImageLists[l].suffix, content_digest(c_, item(images_[l], i))});
        py::object chosen = plain;
        for (long variant = 2; !free_for(chosen, files); ++variant)
            chosen = plain + py::str("~") + py::str(py::int_(variant));
        for (const File& file : files) {
            py::object name = chosen + py::str(file.suffix);
            call_names_[name] = file.content;
            run_names_.attr("add")(name);
        }
        return chosen;
    }

    bool free_for(py::handle stem, const std::vector<File>& files) const {
        for (const File& file : files) {
            py::object name = stem + py::str(file.suffix);
            if (!in(name, call_names_)) continue;
            if (!in(name, run_names_) || !eq(item(call_names_, name), file.content)) return false;
        }
        return true;
    }

    Call& c_;
    py::object head_, base_part_, labels_, call_names_, run_names_;
    const std::vector<py::list>& images_;
    std::vector<py::object> stems_;
};

// The image records of one verbose log, list by list. The pixels of every list are taken
// before any record is made, so that the name of an image is chosen with all of its
// files in view.
py::dict image_lists(Call& c, py::handle self, const py::object& prefix, py::handle step,
                     py::handle probs, py::handle transformed_input, py::handle post_proc,
                     py::handle post_proc_alpha_collapsed) {
    py::object captions = c.global("get_labels")(self.attr("target_classes"),
                                                 self.attr("config").attr("class_list"), probs);
    py::object mode = self.attr("config").attr("mode");
    const bool channels_first = eq(mode, py::str("pt"));
    const size_t lists = lists_logged(self);
    std::vector<py::list> images(lists);
    for (size_t l = 0; l < lists; ++l) {
        const ImageList& list = kImageLists[l];
        py::handle batch = list.source == Source::post_proc           ? post_proc
                           : list.source == Source::transformed_input ? transformed_input
                                                                      : post_proc_alpha_collapsed;
        for (py::handle image : batch) images[l].append(list_pixels(image, list, channels_first));
    }

    py::object quenth_file = c.global("QuenthFile");
    ImageNames names(c, self, step, images);
    py::dict file_log;
    for (size_t l = 0; l < lists; ++l) {
        py::list records;
        for (Py_ssize_t i = 0; i < length(images[l]); ++i)
            records.append(quenth_file("IMAGE", names.path(i, l), item(images[l], i),
                                       "caption"_a = item(captions, i), "mode"_a = mode));
        file_log[prefix + py::str(kImageLists[l].key)] = records;
    }
    return file_log;
}

// The table without its record column for Weights & Biases; for prototypes also the
// chart rows (the first eight columns).
void add_table_records(Call& c, py::handle self, py::handle data_log) {
    py::object quenth_data = c.global("QuenthData");
    py::object path = self.attr("file_path");
    py::object columns = self.attr("columns"), table = self.attr("table");
    data_log[py::str("wandb_table")] =
        quenth_data("WANDB_TABLE", "path"_a = path, "columns"_a = item(columns, up_to(-1)),
                    "rows"_a = item(table, py::make_tuple(every(), up_to(-1))));
    if (!eq(self.attr("type"), py::str("prototype"))) return;
    data_log[py::str("prototype_entanglement")] =
        quenth_data("VEGA", "path"_a = path, "columns"_a = item(columns, up_to(-2)),
                    "rows"_a = item(table, py::make_tuple(every(), up_to(-2))),
                    "vega_preset"_a = "prototype_entanglement");
}

py::object logger_verbose_log(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1), logits = c.arg(2), probs = c.arg(3),
               losses = c.arg(4), orig_logits = c.arg(8), final = c.arg(9);
    bool closing = truthy(final) && !eq(self.attr("type"), py::str("baseline"));
    if (le(self.attr("verbose"), py::int_(0))) {
        // A quiet run logs nothing, yet generate still needs its result table.
        if (closing) update_table(c, self, py::none(), logits, probs, orig_logits);
        return py::none();
    }
    py::object data_log =
        self.attr("step_log")(step, logits, probs, losses, "return_log"_a = true);
    py::object prefix = log_prefix(self);
    py::dict file_log =
        image_lists(c, self, prefix, step, probs, c.arg(5), c.arg(6), c.arg(7));
    if (closing && update_table(c, self, item(file_log, prefix), logits, probs, orig_logits))
        add_table_records(c, self, data_log);
    self.attr("logging_fn")(step, data_log, file_log);
    return py::none();
}

// ---------------------------------------------------------------------------
// The result table (built or filled by the closing verbose log)

py::object object_table(Call& c, Py_ssize_t rows, Py_ssize_t columns) {
    return c.global("np").attr("full")(py::make_tuple(rows, columns), py::none(),
                                       "dtype"_a = "object");
}

// A one-dimensional object array holding the given objects themselves.
py::object object_array(Call& c, py::handle items) {
    py::object out = c.global("np").attr("empty")(length(items), "dtype"_a = "object");
    Py_ssize_t i = 0;
    for (py::handle entry : items) out[py::int_(i++)] = entry;
    return out;
}

void set_image(py::handle table, Py_ssize_t row, py::handle record, Py_ssize_t wandb_column) {
    set_cell(table, row, wandb_column, record.attr("to_wandb_image")());
    set_cell(table, row, wandb_column + 1, record);
}

// Row (b, c) sits at b * K + c: targets in order, classes in order within a target, so
// target b owns the block of rows from b * K on.
void build_prototype_table(Call& c, py::handle self, py::handle records, py::handle logits,
                           py::handle probs, py::handle orig_logits) {
    py::object np = c.global("np");
    py::object config = self.attr("config");
    py::object class_list = config.attr("class_list");
    py::object targets = self.attr("target_classes");
    Py_ssize_t classes = length(class_list), count = length(targets);
    py::object range = c.global("range")(classes);
    py::object table = object_table(c, count * classes, 10);

    set_column(table, 0, class_list * py::int_(count));
    set_column(table, 1, np.attr("repeat")(np.attr("array")(self.attr("target_class_labels")),
                                           classes));
    set_column(table, 2, np.attr("ravel")(logits));
    set_column(table, 3, np.attr("ravel")(probs));
    set_column(table, 4, np.attr("ravel")(c.global("calc_entanglement")(orig_logits, logits)));
    set_column(table, 5, np.attr("ravel")(orig_logits));
    set_column(table, 6, py::list(range) * py::int_(count));
    set_column(table, 7, np.attr("repeat")(np.attr("array")(config.attr("target_class_ix")),
                                           classes));
    self.attr("columns") = names({"output_class", "target_class", "logits", "probs",
                                  "entanglement", "orig_logits", "output_ix", "target_ix",
                                  "input", "input"});

    // Each prototype's image goes to the row of its target's first class, in its own
    // block: prototypes of a repeated target each keep their own image.
    if (!records.is_none()) {
        Py_ssize_t block = 0;
        for (py::handle target : targets) {
            py::object first = item(target, 0);
            for (Py_ssize_t r = block * classes; r < (block + 1) * classes; ++r) {
                py::object target_ix = cell(table, r, 7);
                if (eq(cell(table, r, 6), target_ix) && eq(target_ix, first))
                    set_image(table, r, item(records, block), 8);
            }
            ++block;
        }
    }
    // The isolation runs that follow take the prototypes' blocks in order.
    self.attr("isolated_prototypes") = 0;
    self.attr("table") = table;
}

bool holds_prototype_table(py::handle self) {
    return py::hasattr(self, "table") && py::hasattr(self, "columns") &&
           in(py::str("target_ix"), self.attr("columns"));
}

// The block of the prototype that the current isolation run isolates: the first block
// not yet taken by an earlier isolation run whose target starts with the run's first
// base class (generate isolates its prototypes in order, so isolation run n takes block
// n). -1 when there is none.
Py_ssize_t isolated_block(py::handle self, py::handle table, Py_ssize_t classes) {
    py::object base_classes = self.attr("base_classes");
    if (base_classes.is_none() || length(base_classes) == 0 || classes == 0) return -1;
    py::object base = item(base_classes, 0);
    Py_ssize_t blocks = length(table) / classes;
    for (Py_ssize_t b = index(self.attr("isolated_prototypes")).cast<Py_ssize_t>(); b < blocks;
         ++b)
        if (eq(cell(table, b * classes, 7), base)) return b;
    return -1;
}

// Each isolated class's image goes to its row in the block of the prototype being
// isolated, where that row has no image yet. Without a prototype table there is nothing
// to fill.
bool fill_isolation_images(py::handle self, py::handle records) {
    if (!holds_prototype_table(self)) return false;
    py::object table = self.attr("table");
    Py_ssize_t classes = length(self.attr("config").attr("class_list"));
    Py_ssize_t block = isolated_block(self, table, classes);
    if (block < 0) return true;
    self.attr("isolated_prototypes") = block + 1;
    if (records.is_none()) return true;
    Py_ssize_t it = 0;
    for (py::handle target : self.attr("target_classes")) {
        for (Py_ssize_t r = block * classes; r < (block + 1) * classes; ++r) {
            if (eq(cell(table, r, 6), item(target, 0)) && cell(table, r, 9).is_none())
                set_image(table, r, item(records, it), 8);
        }
        ++it;
    }
    return true;
}

void build_saliency_table(Call& c, py::handle self, py::handle records, py::handle logits,
                          py::handle probs) {
    py::object np = c.global("np");
    py::object table = object_table(c, length(self.attr("target_classes")), 5);
    py::object mask = np.attr("asarray")(self.attr("target_mask")).attr("astype")("bool");
    set_column(table, 0, self.attr("target_class_labels"));
    set_column(table, 1, np.attr("ravel")(item(logits, mask)));
    set_column(table, 2, np.attr("ravel")(item(probs, mask)));
    if (!records.is_none()) {
        py::list images;
        for (py::handle record : records) images.append(record.attr("to_wandb_image")());
        set_column(table, 3, object_array(c, images));
        set_column(table, 4, object_array(c, records));
    }
    self.attr("columns") = names({"output_class", "logits", "probs", "input", "input"});
    self.attr("table") = table;
}

// Builds or fills the result table as the run's type asks; true when the Logger then
// holds a table that this run built or filled. A run of another type ("baseline", or the
// perturbation's own default) has no table. `records` is None for a quiet run: the table
// is made without images.
bool update_table(Call& c, py::handle self, py::handle records, py::handle logits,
                  py::handle probs, py::handle orig_logits) {
    py::object type = self.attr("type");
    if (eq(type, py::str("prototype"))) {
        build_prototype_table(c, self, records, logits, probs, orig_logits);
        return true;
    }
    if (eq(type, py::str("isolation"))) return fill_isolation_images(self, records);
    if (eq(type, py::str("saliency"))) {
        build_saliency_table(c, self, records, logits, probs);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Logger.get_table and Logger.finish

// The table without the dropped columns, each image record replaced by its file path.
py::object projection(Call& c, py::handle self, std::initializer_list<long> dropped,
                      std::initializer_list<long> kept) {
    py::list drop;
    for (long column : dropped) drop.append(column);
    py::object rows = c.global("np").attr("delete")(self.attr("table"), drop, "axis"_a = 1);
    for (Py_ssize_t r = 0; r < length(rows); ++r) {
        py::object record = cell(rows, r, -1);
        if (!record.is_none()) set_cell(rows, r, -1, record.attr("path"));
    }
    py::object columns = self.attr("columns");
    py::list kept_names;
    for (long column : kept) kept_names.append(item(columns, column));
    return py::make_tuple(kept_names, rows);
}

// An isolation run without a prototype table before it (a perturbation called on its
// own) has no table, as a run of another type has none.
py::object logger_get_table(Call& c) {
    py::handle self = c.arg(0);
    py::object type = self.attr("type");
    if (eq(type, py::str("prototype")) ||
        (eq(type, py::str("isolation")) && holds_prototype_table(self)))
        return projection(c, self, {5, 6, 7, 8}, {0, 1, 2, 3, 4, 9});
    if (eq(type, py::str("saliency"))) return projection(c, self, {3}, {0, 1, 2, 4});
    return py::make_tuple(py::none(), py::none());
}

// Puts back what the W&B start changed in the process environment, once.
void put_back_environment(Call& c, py::handle self) {
    py::object changes = py::getattr(self, "_environment_before_wandb", py::none());
    if (changes.is_none()) return;
    restore_environment(c, changes);
    py::delattr(self, "_environment_before_wandb");
}

// Ends the dashboard job and the Weights & Biases run. With `error`, the exception that
// ended the call, both end as failed (the dashboard backlog is dropped). The Logger
// may be one whose construction failed part way, so only what exists is ended. The
// Weights & Biases run ends, and the environment is put back, even when the dashboard
// end fails or a Ctrl-C ends its wait, whose error then follows; after a Ctrl-C the run
// ends as failed.
py::object logger_finish(Call& c) {
    py::handle self = c.arg(0), error = c.arg(1);
    bool failed = !error.is_none();
    std::optional<py::error_already_set> dashboard_failure;
    if (truthy(py::getattr(self, "quenth_logging", py::bool_(false))) &&
        py::hasattr(self, "quenth_run")) {
        py::object client = self.attr("quenth_run");
        try {
            if (failed)
                client.attr("finish")(true, describe(error));
            else
                client.attr("finish")();
        } catch (ThreadExit&) {
            throw;
        } catch (...) {
            dashboard_failure = caught_error();
            failed = failed || !dashboard_failure->matches(PyExc_Exception);
        }
    }
    py::object config = py::getattr(self, "config", py::none());
    if (!config.is_none() && !wandb_key_of(config).is_none()) {
        py::object wandb = c.global("wandb");
        try {
            if (failed)
                wandb.attr("finish")("exit_code"_a = 1);
            else
                wandb.attr("finish")();
        } catch (ThreadExit&) {
            throw;
        } catch (...) {
            py::error_already_set error = caught_error();
            put_back_environment(c, self);
            throw error;
        }
        put_back_environment(c, self);
    }
    if (dashboard_failure) throw *dashboard_failure;
    return py::none();
}

// ---------------------------------------------------------------------------
// QuenthFile: one image of a file log, written as PNG when it is made

// One image as (height, width) or (height, width, channels), in an array of its own
// whose floating type keeps normalised values.
py::object laid_out(Call& c, py::handle pixels, py::handle mode) {
    py::object np = c.global("np");
    py::object shape = pixels.attr("shape");
    py::object image;
    if (eq(item(shape, 0), py::int_(1)))
        image = item(pixels, 0);
    else if (eq(item(shape, -1), py::int_(1)))
        image = np.attr("squeeze")(pixels, "axis"_a = -1);
    else if (eq(mode, py::str("pt")))
        image = np.attr("transpose")(pixels, py::make_tuple(1, 2, 0));
    else
        image = py::reinterpret_borrow<py::object>(pixels);
    return np.attr("array")(image, "dtype"_a = np.attr("result_type")(image, np.attr("float32")));
}

// Colour and alpha are scaled independently, so a faint mask still spans [0, 1]. Only a
// three-axis image has an alpha channel: a greyscale image four pixels wide is scaled whole.
py::object normalised(Call& c, py::handle image) {
    py::object normalise = c.global("normalise");
    py::object shape = image.attr("shape");
    if (length(shape) != 3 || !eq(item(shape, -1), py::int_(4))) return normalise(image);
    py::object colour = py::make_tuple(every(), every(), up_to(-1));
    py::object alpha = py::make_tuple(every(), every(), from(-1));
    image[colour] = normalise(item(image, colour));
    image[alpha] = normalise(item(image, alpha));
    return py::reinterpret_borrow<py::object>(image);
}

// The 8-bit image that the PNG file holds and Weights & Biases receives; Pillow picks
// greyscale, RGB or RGBA from the shape. Handing wandb this image rather than the
// float pixels keeps its copy identical to the file: wandb casts floats to 8 bits
// without scaling them, which turns [0, 1] into black.
py::object eight_bit_image(Call& c, py::handle prepared) {
    py::object bytes = (prepared * py::int_(255)).attr("astype")("uint8");
    return c.global("Image").attr("fromarray")(bytes);
}

// A new file beside `path`, with its extension (by which Pillow picks the format) and a
// name that no other file has, opened for writing as Pillow opens a file it saves to:
// open() makes it, so its permissions follow the umask. Hidden, so that a listing of the
// folder does not show a file being written.
py::object open_temporary_file(Call& c, py::handle path) {
    py::object os = c.global("os");
    py::object os_path = os.attr("path");
    py::tuple folder_and_name = os_path.attr("split")(path);
    py::object extension = item(os_path.attr("splitext")(folder_and_name[1]), 1);
    for (int attempt = 1;; ++attempt) {
        py::object name = os_path.attr("join")(
            folder_and_name[0],
            py::str(".tmp-") + os.attr("urandom")(6).attr("hex")() + extension);
        try {
            return c.global("open")(name, "x+b");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) throw;
        }
    }
}

// Raises `error` again, unless it is an OSError of the system (one with an errno) that
// names no file, or a temporary one: that is raised anew naming `path`, the file the
// user asked for, with `error` as its cause.
[[noreturn]] void raise_naming(Call& c, py::error_already_set& error, py::handle path) {
    if (error.matches(PyExc_OSError)) {
        py::object value = error.value();
        py::object number = value.attr("errno"), named = value.attr("filename");
        if (!is_none(number) && (is_none(named) || !eq(named, path))) {
            py::object renamed = c.global("OSError")(number, value.attr("strerror"), path);
            renamed.attr("__cause__") = value;
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed.ptr())), renamed.ptr());
            throw py::error_already_set();
        }
    }
    throw error;
}

// `write(file)` fills a temporary file in the folder of `path`, which one rename then
// puts in place: a write that fails or is interrupted (a full disk, Ctrl-C inside the
// encoder) leaves neither a cut-off file under the final name nor the temporary one, and
// a reader that opened an earlier file of that name reads it whole. The folder is made
// with its first file, so that a call that writes nothing (verbose 0) leaves the working
// directory as it was.
template <class Write>
void write_in_place(Call& c, py::handle path, Write&& write) {
    py::object folder = c.global("os").attr("path").attr("dirname")(path);
    if (truthy(folder)) c.global("makedirs")(folder, "exist_ok"_a = true);
    py::object name = py::none();
    auto remove_temporary = [&] {
        if (name.is_none()) return;
        // The error on its way out is the one to report; a file that cannot be removed
        // stays behind.
        try {
            c.global("os").attr("unlink")(name);
        } catch (py::error_already_set&) {
        }
    };
    try {
        py::object temporary = open_temporary_file(c, path);
        name = temporary.attr("name");
        With file(temporary);
        write(file.value);
        file.close();
        c.global("os").attr("replace")(name, path);
    } catch (ThreadExit&) {
        throw;
    } catch (py::error_already_set& error) {
        remove_temporary();
        raise_naming(c, error, path);
    } catch (...) {
        remove_temporary();
        throw;
    }
}

py::object file_init(Call& c) {
    py::handle self = c.arg(0), content_type = c.arg(1), path = c.arg(2), pixels = c.arg(3),
               mode = c.arg(6);
    self.attr("content_type") = content_type;
    py::object stored_path = truthy(path) ? py::reinterpret_borrow<py::object>(path) : py::str("");
    self.attr("path") = stored_path;
    py::object last_piece = item(stored_path.attr("split")("/"), -1);
    self.attr("name") = item(last_piece.attr("split")("."), 0);
    self.attr("pixels") = pixels;
    self.attr("caption") = c.arg(4);
    self.attr("priority") = c.arg(5);
    self.attr("mode") = mode;
    if (!eq(self.attr("content_type"), py::str("IMAGE"))) return py::none();

    py::object prepared = normalised(c, laid_out(c, pixels, mode));
    self.attr("pixels") = prepared;
    py::object image = eight_bit_image(c, prepared);
    write_in_place(c, stored_path, [&](py::handle file) { image.attr("save")(file); });
    return py::none();
}

py::object file_to_wandb_image(Call& c) {
    py::handle self = c.arg(0);
    if (!eq(self.attr("content_type"), py::str("IMAGE"))) return py::none();
    return c.global("wandb").attr("Image")(eight_bit_image(c, self.attr("pixels")),
                                           "caption"_a = self.attr("caption"));
}

// ---------------------------------------------------------------------------
// QuenthData: a table of a data log, and for charts its rows as JSON

py::list chart_rows(py::handle columns, py::handle rows) {
    py::list values;
    for (py::handle row : rows) {
        py::dict entry;
        Py_ssize_t position = 0;
        for (py::handle name : columns) entry[name] = item(row, position++);
        values.append(entry);
    }
    return values;
}

// The rows are encoded before any file is opened, so a cell that JSON cannot represent
// leaves the previous file as it was; the text is ASCII (non-ASCII characters escaped).
void write_chart_rows(Call& c, py::handle self, py::handle vega_preset) {
    py::object stem = py::object(self.attr("path")) + vega_preset;
    py::object name = py::str("{}.json").attr("format")(stem);
    py::object text = c.global("json").attr("dumps")(self.attr("vega_values"));
    py::object bytes = text.attr("encode")("ascii");
    write_in_place(c, name, [&](py::handle file) { file.attr("write")(bytes); });
}

void attach_chart_text(Call& c, py::handle self, py::handle vega_preset) {
    static const char* const builders[][2] = {
        {"prototype_entanglement", "entanglement_chart"},
        {"entanglement_matrix", "entanglement_matrix"},
        {"entanglement_graph", "entanglement_graph"},
    };
    for (const auto& preset : builders)
        if (eq(vega_preset, py::str(preset[0])))
            self.attr("data") = c.global(preset[1])(self.attr("vega_values"));
}

py::object data_init(Call& c) {
    py::handle self = c.arg(0), content_type = c.arg(1), path = c.arg(2), columns = c.arg(3),
               rows = c.arg(4), vega_preset = c.arg(5);
    self.attr("content_type") = content_type;
    self.attr("columns") = columns;
    // A record without rows keeps None, which to_wandb already answers with None.
    self.attr("rows") = rows.is_none() ? py::none() : rows.attr("tolist")();
    self.attr("path") = truthy(path) ? py::reinterpret_borrow<py::object>(path) : py::str("");
    if (eq(content_type, py::str("VEGA"))) {
        self.attr("vega_values") = chart_rows(columns, self.attr("rows"));
        write_chart_rows(c, self, vega_preset);
    }
    attach_chart_text(c, self, vega_preset);
    self.attr("priority") = c.arg(6);
    return py::none();
}

py::object data_to_wandb(Call& c) {
    py::handle self = c.arg(0);
    if (eq(self.attr("content_type"), py::str("VEGA"))) return py::none();
    py::object columns = self.attr("columns"), rows = self.attr("rows");
    if (columns.is_none() || rows.is_none()) return py::none();
    // Copies, so the table never shares a row list with the record.
    py::list copies;
    for (py::handle row : rows) copies.append(list_copy(row));
    return c.global("wandb").attr("Table")("columns"_a = columns, "data"_a = copies);
}

py::object data_to_st(Call&) { return py::none(); }

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(runlog, "The run logger of a generate call and its file and data records.") {
    using namespace quenthor;
    m.import_as("copy", "copy");
    m.import_as("hashlib", "hashlib");
    py::object contextvars = m.import_as("contextvars", "contextvars");
    m.import_from("os", {"makedirs"});
    m.import_as("shutil", "shutil");
    m.import_from("PIL", {"Image"});
    m.import_as("wandb", "wandb");
    m.import_from("quenthor.eventlink", {"QuenthLogger"});
    m.import_star("quenthor.utils");
    m.import_star("quenthor.chartspecs");
    py::object np = m.import_as("numpy", "np");
    // Every array prints in full from here on, captions and table cells included.
    np.attr("set_printoptions")("threshold"_a = np.attr("inf"));
    // The Loggers made during the current generate call (a list), or None outside one.
    m.set("_call_loggers",
          contextvars.attr("ContextVar")("quenthor_call_loggers", "default"_a = py::none()));

    const Params run_args{"self",       "config",       "target_mask", "objectives",
                          "transforms", "base_classes", "type"};
    ClassBuilder logger = m.cls("Logger");
    logger.def({"update", run_args, logger_update});
    logger.def({"__init__", run_args, logger_init});
    logger.def({"step_log", {"self", "step", "logits", "probs", "losses", "return_log"},
                logger_step_log},
               py::make_tuple(false));
    logger.def({"verbose_log",
                {"self", "step", "logits", "probs", "losses", "transformed_input", "post_proc",
                 "post_proc_alpha_collapsed", "orig_logits", "final"},
                logger_verbose_log},
               py::make_tuple(false));
    logger.def({"get_table", {"self"}, logger_get_table});
    logger.def({"finish", {"self", "error"}, logger_finish}, py::make_tuple(py::none()));
    m.add("Logger", logger);

    ClassBuilder file = m.cls("QuenthFile");
    file.def({"__init__", {"self", "content_type", "path", "pixels", "caption", "priority", "mode"},
              file_init},
             py::make_tuple(py::none(), py::none(), "", 1, "pt"));
    file.def({"to_wandb_image", {"self"}, file_to_wandb_image});
    m.add("QuenthFile", file);

    ClassBuilder data = m.cls("QuenthData");
    data.def({"__init__",
              {"self", "content_type", "path", "columns", "rows", "vega_preset", "priority"},
              data_init},
             py::make_tuple(py::none(), py::none(), py::none(), py::none(), 3));
    data.def({"to_wandb", {"self"}, data_to_wandb});
    data.def({"to_st", {"self", "entity", "project"}, data_to_st});
    m.add("QuenthData", data);

    m.set("__test__", py::dict());
}
