// Logger.verbose_log: a logged step with its image records, the file name each image is
// given, and the closing log of a run that fills the result table.
#include "runlog.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace quenthor::runlog {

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
static size_t lists_logged(py::handle self) {
    if (!ge(self.attr("verbose"), py::int_(3))) return 1;
    if (!truthy(self.attr("config").attr("use_alpha"))) return 2;
    return std::size(kImageLists);
}

// The pixels that a record of `list` takes from `image`: the image, or its alpha plane
// (kept three-dimensional).
static py::object list_pixels(py::handle image, const ImageList& list, bool channels_first) {
    if (list.pixels == Pixels::whole) return py::reinterpret_borrow<py::object>(image);
    if (channels_first) return item(image, from(-1));
    return item(image, py::make_tuple(every(), every(), from(-1)));
}

// What a file will hold, as the bytes of the pixels it is made from: equal pixels make
// equal files. A copy, so that a later change to the batch leaves it as logged.
static py::tuple file_content(Call& c, py::handle pixels) {
    py::object array = c.global("np").attr("ascontiguousarray")(pixels);
    return py::make_tuple(array.attr("shape"), py::str(array.attr("dtype")),
                          array.attr("tobytes")());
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
// The step is part of every name, so only a log of the same step can meet a name that
// its own run gave out: the run keeps the content of the names of its latest logged step
// (see file_content), and of earlier steps only the names.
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
          positions_(self.attr("target_positions")),
          step_(py::reinterpret_borrow<py::object>(step)),
          call_names_(self.attr("file_names")),
          run_names_(self.attr("run_file_names")),
          images_(images) {
        // Names enter in logging order and keep their content only until another step is
        // logged, so those that hold content are the last ones in: the walk back stops at
        // the first that holds none, and a long run's logs stay cheap.
        py::list names(run_names_);
        for (Py_ssize_t k = length(names) - 1; k >= 0; --k) {
            py::object name = names[k], given = run_names_[name];
            if (given.is_none()) break;
            if (!eq(item(given, 0), step_)) run_names_[name] = py::none();
        }
    }

    py::object path(Py_ssize_t i, size_t list) {
        while (static_cast<Py_ssize_t>(stems_.size()) <= i)
            stems_.push_back(stem(static_cast<Py_ssize_t>(stems_.size())));
        return stems_[i] + py::str(kImageLists[list].suffix);
    }

private:
    struct File {
        const char* suffix;
        py::object pixels;
        py::object content = py::object();

        py::handle content_of(Call& c) {
            if (!content) content = file_content(c, pixels);
            return content;
        }
    };

    py::object stem(Py_ssize_t i) {
        // Within a batch of the call's targets, an image is numbered as the call's target.
        py::object number = positions_.is_none() ? py::object(py::int_(i)) : item(positions_, i);
        py::object plain = head_ + py::str(number) + py::str("_") + base_part_ +
                           file_safe(item(labels_, i));
        // The files of image i: one per list that holds an image i.
        std::vector<File> files;
        for (size_t l = 0; l < images_.size(); ++l)
            if (i < length(images_[l]))
                files.push_back({kImageLists[l].suffix, item(images_[l], i)});
        py::object chosen = plain;
        for (long variant = 2; !free_for(chosen, files); ++variant)
            chosen = plain + py::str("~") + py::str(py::int_(variant));
        for (File& file : files) {
            py::object name = chosen + py::str(file.suffix);
            call_names_.add(name);
            run_names_[name] = py::make_tuple(step_, file.content_of(c_));
        }
        return chosen;
    }

    bool free_for(py::handle stem, std::vector<File>& files) const {
        for (File& file : files) {
            py::object name = stem + py::str(file.suffix);
            if (!in(name, call_names_)) continue;
            if (!in(name, run_names_)) return false;
            py::object given = run_names_[name];
            if (given.is_none() || !eq(item(given, 1), file.content_of(c_))) return false;
        }
        return true;
    }

    Call& c_;
    py::object head_, base_part_, labels_, positions_, step_;
    py::set call_names_;
    py::dict run_names_;
    const std::vector<py::list>& images_;
    std::vector<py::object> stems_;
};

// The threads that make a verbose log's image records. Writing a PNG is most of a verbose
// log's time, and it is encoded without holding the interpreter (png_file.cpp), so the
// images of a batch are written side by side.
static py::object file_writers(Call& c) {
    py::object cpus = c.global("os").attr("cpu_count")();
    const long workers = std::min<long>(cpus.is_none() ? 1 : cpus.cast<long>(), 8);
    return process_pool(c, "_file_writers", "quenthor-file-writer", workers);
}

// A record begun on the file writers (or made here, once the exit has begun).
static py::object begin_record(py::handle pool, py::handle quenth_file, py::object path,
                               py::handle pixels, py::handle caption, py::handle mode) {
    py::dict options;
    options["caption"] = caption;
    options["mode"] = mode;
    return submit_or_run(pool, quenth_file, py::make_tuple("IMAGE", path, pixels), options);
}

// On the way out of an error: the records begun are let finish, so that their files are
// whole, and none is written after the error has left the call.
static void finish_writes(py::handle begun) {
    py::module_::import("concurrent.futures").attr("wait")(begun);
}

// Image i's file of this step, after those of its earlier logged steps in the run's
// `run_images` (see Logger.update); a step logged twice over the same file counts once.
static void note_logged_image(py::handle self, Py_ssize_t i, py::handle step, py::handle path) {
    py::object logged = py::getattr(self, "run_images", py::none());
    if (logged.is_none()) return;
    py::list steps = logged.attr("setdefault")(py::int_(i), py::list());
    py::tuple entry = py::make_tuple(step, path);
    if (length(steps) > 0 && eq(item(steps, -1), entry)) return;
    steps.append(entry);
}

// The image records of one verbose log, list by list. The pixels of every list are taken
// before any record is made, so that the name of an image is chosen with all of its
// files in view.
static py::dict image_lists(Call& c, py::handle self, const py::object& prefix,
                            py::handle step, py::handle probs, py::handle transformed_input,
                            py::handle post_proc, py::handle post_proc_alpha_collapsed) {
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

    // The records are made side by side (see file_writers), in naming order; each is
    // complete, its file written, before the log call hands it on. An image that cannot
    // be named (a batch longer than the label list) ends the naming: the records begun
    // before it are finished first, so that their files are there, whole.
    py::object quenth_file = c.global("QuenthFile"), pool = file_writers(c);
    ImageNames names(c, self, step, images);
    std::vector<py::list> made(lists);
    py::list begun;
    cleaning_up_on_error(
        [&] {
            for (size_t l = 0; l < lists; ++l) {
                for (Py_ssize_t i = 0; i < length(images[l]); ++i) {
                    py::object path = names.path(i, l);
                    if (l == 0) note_logged_image(self, i, step, path);
                    py::object record = begin_record(pool, quenth_file, path,
                                                     item(images[l], i), item(captions, i),
                                                     mode);
                    made[l].append(record);
                    begun.append(record);
                }
            }
        },
        [&] { finish_writes(begun); });
    py::dict file_log;
    for (size_t l = 0; l < lists; ++l) {
        py::list records;
        cleaning_up_on_error(
            [&] {
                for (py::handle record : made[l]) records.append(record.attr("result")());
            },
            [&] { finish_writes(begun); });
        file_log[prefix + py::str(kImageLists[l].key)] = records;
    }
    return file_log;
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

}  // namespace quenthor::runlog
