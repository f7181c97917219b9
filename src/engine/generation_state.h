// The engine's shared header: the state of one generate call (Generation, set up in
// generation_state.cpp), the image layout of its mode, and the stages, runs and batches
// that the engine's files lend one another.
#pragma once

#include "quenthor.h"

#include <functional>
#include <initializer_list>
#include <optional>

#include "layout.h"
#include "tensorflow.h"
#include "torch.h"

namespace quenthor::engine {

// ---------------------------------------------------------------------------
// Small Python idioms

py::list list_of(std::initializer_list<py::handle> items);
// [entry] * times: the same object `times` times.
py::list repeated(py::handle entry, Py_ssize_t times);

// ---------------------------------------------------------------------------
// The image layout of a mode, after its backend's channel axis: channels first for "pt",
// last for "tf"

struct Layout {
    int channel_axis;  // in an image batch

    template <class Backend>
    static Layout of() { return {Backend::channel_axis}; }

    bool channels_first() const { return channel_axis == 1; }

    // batch[:, -1:] or batch[:, :, :, -1:]: the last channel, its axis kept.
    py::tuple last_channel() const { return layout::channels(channel_axis, -1, std::nullopt); }
    // batch[:, -1] or batch[:, :, :, -1]
    py::tuple last_channel_plane() const { return layout::channel(channel_axis, -1); }
    // Index of the channel count in `input_dim` and in the shape of one image, which
    // lack the batch axis.
    Py_ssize_t channel_entry() const { return channel_axis - 1; }

    // The (height, width) entries of `input_dim`: the last two for channels first
    // (channels, height, width), the first two of the last three for channels last
    // (height, width, channels).
    py::object height_width(py::handle input_dim) const {
        return item(input_dim, channels_first() ? span(-2, std::nullopt) : span(-3, -1));
    }
};

// ---------------------------------------------------------------------------
// What a call saves of its finished images, and takes back when it resumes (see
// saved_results.cpp).

struct SavedResults {
    bool saving = false;    // the call saves its finished images' results
    bool resuming = false;  // and takes back those saved before ("resume")
    bool cleared = false;   // a call that does not resume removed earlier calls' results
    py::object signature = py::none();  // what its results depend on, as JSON text
    // File names of the saved results that a resumed call may take -> (the digest of the
    // start image it was made from, the classes it isolates or None), as read at the start.
    py::dict found;
    Py_ssize_t kept = 0;    // images of the call whose results are saved or being written
    py::list pending;       // the writes in flight (saved_results.cpp)
    py::object copies = py::none();  // copy_numbers of the call's targets, once needed
    py::dict copy_counts;   // a target's name in file names ("3-5") -> its copies in the call
    py::object probe = py::none();  // the model's logits on the probe image (see below)
    py::object start = py::none(), start_digest = py::none();  // the prototypes' start image
};

// ---------------------------------------------------------------------------
// The page about a call, quenth_files/report.html (report_page.cpp): what it has gathered
// of the call's finished images, and its writes (report_writer.cpp). An article is keyed
// by its image: a prototype's position among the call's targets, or a sample's index.

struct ReportPage {
    bool writing = false;  // the call writes the page (it writes files, with its own Logger)
    bool live = false;     // its runs have begun: a failure from here on is on the page
    py::object started = py::none();  // time.time() when the call started
    py::dict steps;     // prototype -> [[step, path], ...], its image at each logged step
    py::dict maps;      // prototype or sample -> [[class, path, probability], ...]
    py::dict summaries; // prototype -> its finished numbers (Logger.target_summary)
    py::set changed;    // the articles whose images or numbers changed
    py::dict articles;  // each article's (macro, entry): what report_articles.html renders
    py::dict rendered;  // the writer's: each article's (entry, text), rendered once
    py::list writes;    // the page's writes in flight: (future, writes pages)
    // The page that waits to be written ("page"), with the heat map to draw first ("heat"),
    // and whether a write is under way ("busy"), under `lock`; `hurry` set, the writer
    // writes the call's last page at once (see report_writer.cpp).
    py::dict mailbox;
    py::object lock = py::none(), hurry = py::none();
    double heat_drawn = 0;                // time.time() of the last drawing, or the start
    Py_ssize_t heat_targets = 0;          // finished prototypes that it shows
    py::object heat_view = py::none();    // what the page needs to name its cells
    py::object copies = py::none();       // each target's copy number
    py::dict first_of_class;              // class -> the first prototype that targets it
    py::object saliency_colours = py::none();  // the maps' colours, made for the first page
    // What the page cost: seconds on the call's thread and on the writer's, pages made
    // and written (the others gave way to a newer one), heat maps drawn
    // (engine._report_costs after the call).
    double call_seconds = 0, writer_seconds = 0;
    Py_ssize_t submitted = 0, pages = 0, heat_maps = 0;
};

// ---------------------------------------------------------------------------
// The working set of one call: made by generate from its arguments, and by a Ray worker
// from what the call sends it, so that both run a batch alike.

struct Generation {
    Generation(Call& call, py::object model, py::object class_list, py::object mode)
        : c(call), model(std::move(model)), class_list(std::move(class_list)),
          mode(std::move(mode)) {}

    Call& c;
    py::object project_name = py::none(), model, class_list, target_classes = py::none();
    py::object preprocessing = py::none(), mode;
    py::object samples = py::none();  // "tf" samples that are no tensor become a NumPy array
    py::object device_argument = py::none();  // the caller's `device`, None for the best
    bool pt = true;  // else "tf"
    Layout layout = Layout::of<Torch>();

    py::dict results;
    py::object tran, obj, sal, loop, generator;
    py::object config;
    Py_ssize_t num_classes = 0;
    py::list objectives, objective_weights, post_processing;
    py::object logger = py::none();
    py::object alpha_mask = py::none();
    py::object transforms, target_masks;
    py::object opt_inputs, opt_logits;
    // The Ray workers of a call spread over them (see cluster.cpp), or None.
    py::object cluster = py::none();
    // The call's progress bar (see progress.cpp), or None.
    py::object progress = py::none();
    SavedResults saved;
    ReportPage report;

    py::object np() const { return c.global("np"); }
    bool has_samples() const { return !samples.is_none(); }
    void print(py::handle text) const { c.print(text); }
};

// Binds the modules of the call's mode (transforms, objectives, saliency, the loop).
void bind_backend(Generation& g);
// Puts the model where the call runs it (the configuration's device), in inference mode,
// before anything calls it.
void prepare_model(Generation& g);
// The objective, weight, post-processing and transform lists of the call, its alpha mask
// and its target masks, from its Config.
void build_lists(Generation& g);
// Mask with one row per entry of `rows` and one column per class: row j is 1 at the
// class indices that entry j names (one integer, or a list of them).
py::object class_mask(Generation& g, py::handle rows);

// ---------------------------------------------------------------------------
// Batches (batches.cpp). A batch is one run over several of the call's images: a
// dictionary that a Ray worker can be sent. Its "kind" is "prototype" (rows of the call's
// targets: "positions", their "targets", "start" image, "diverse" when they are copies of
// one target), or "isolation" or "saliency" (of prototypes or samples: "groups", one per
// image, each with its "index", "image", "classes" to isolate, "base_classes", the
// prototype's "copy" number and the group's stream "key"; by "perturbation", or by an
// alpha channel optimised over each image). Every batch has the stream "keys" of its
// rows, in row order, and the "seed" of the global generators for its run.
//
// Stream keys (see streams.h) depend on the call's seed, the stage and the image's
// identity alone: a prototype's target and copy number (its place among the copies of
// its target), an isolation's prototype and class, a sample's index and class.

py::int_ baseline_key(Generation& g);
py::int_ prototype_key(Generation& g, py::handle target, py::handle copy);
// A prototype's (as isolated) or a sample's key; its rows' keys add their classes.
py::int_ group_key(Generation& g, py::handle group);
py::int_ row_key(py::handle group_key, py::handle classes);
// For each of the call's targets, how many copies of it come before it.
py::list copy_numbers(Generation& g);

// The positions of each target among the call's targets, a repeated target's copies
// together, in order of first appearance.
py::list target_copies(Generation& g);
// The batches of the call's targets, in target order.
py::list prototype_batches(Generation& g, py::handle start);
py::list isolation_batches(Generation& g, py::handle groups, py::handle kind,
                           bool perturbation);
// The images that a batch's run stands for, each once, as the call's progress bar counts
// them: its targets (prototypes), or its groups (the prototypes or samples it isolates).
Py_ssize_t batch_images(py::handle batch);

// ---------------------------------------------------------------------------
// Runs (runs.cpp)

// The keywords of the run of `batch`, but for its input (see run_batch), and the logging
// groups of its rows.
struct BatchRun {
    py::dict keywords;
    py::list groups;  // see batch_logger.cpp
    py::object run;   // the loop's generator, or the perturbation
};
BatchRun batch_run(Generation& g, py::handle batch);
// Seeds every library with the batch's seed, then runs it here with `logger` (a Logger
// or a recording stand-in), its images drawing from the streams of its keys; returns the
// run's (images, logits, logger).
py::tuple run_batch(Generation& g, py::handle batch, py::handle logger);

// Runs `work` with the streams of `keys` (one per image) as the random streams that the
// mode's transforms draw from, and returns what it returns.
template <class Work>
auto with_streams(Generation& g, py::handle keys, Work&& work) {
    py::object current = g.tran.attr("_image_streams");
    py::object token = current.attr("set")(g.tran.attr("_ImageStreams")(keys));
    auto result = cleaning_up_on_error(work, [&] { current.attr("reset")(token); });
    current.attr("reset")(token);
    return result;
}

// ---------------------------------------------------------------------------
// Logging a batch (batch_logger.cpp): the run of a batch logs through a _BatchLogger,
// which hands each group of its rows to the call's Logger as the run of that group alone
// would; on a Ray worker it logs into a _RecordedLog, whose calls the calling process
// replays into a _BatchLogger.

// What the loop hands its Logger (to make it, or in `update`) when it runs `run`; a
// perturbation's run has no objectives or transforms.
py::tuple logger_arguments(const BatchRun& run);
py::object batch_logger(Generation& g, const BatchRun& run);
void replay(py::handle recorded, py::handle logger);
void define_batch_logging(Module& m);

// ---------------------------------------------------------------------------
// The stages (stages.cpp) and where their batches run: here, or on Ray workers
// (cluster.cpp). `take(batch, images, logits)` gets each batch's result in batch order.

// `logger` is the _BatchLogger that logged the batch's run.
using TakeResult = std::function<void(py::handle batch, py::handle images, py::handle logits,
                                      py::handle logger)>;

void prototype_stage(Generation& g);
void isolation_stage(Generation& g);
// Whether the call isolates features by hierarchical perturbation (HiPe, PyTorch only)
// rather than by optimising an alpha mask.
bool isolates_by_perturbation(Generation& g);
// The batches of the stage of the call that runs the most, counted before either runs.
Py_ssize_t most_batches(Generation& g);

// The Logger of the call, made for `first`, the run that a stage's Logger stands for (its
// first, or the prototypes' run over all targets), or pointed at it when an earlier run
// made it: a resumed call whose stage runs nothing finds it as that stage left it.
void ensure_logger(Generation& g, const BatchRun& first);

// Runs every batch, here or on the call's workers; `announce(batch)` comes before each
// batch's run starts (on the workers, as the batch is handed to one).
void run_batches(Generation& g, py::handle batches, const TakeResult& take,
                 const std::function<void(py::handle batch)>& announce = {});

// The call's progress bar over its images (opened by its first stage, after the stage's
// line), and the runs' own bars kept quiet meanwhile (progress.cpp): quiet_run_bars
// returns what restore_run_bars puts back.
void open_progress(Generation& g);
void advance_progress(Generation& g, Py_ssize_t images);
void close_progress(Generation& g);
py::list quiet_run_bars(Call& c);
void restore_run_bars(py::handle replaced);

// What tells the call's model apart in its saved results (model_fingerprint.cpp): the
// digest of its weights (None for a model without a state dict or Keras weights); its
// logits on a fixed probe image after the call's preprocessing, one per class (None when
// the model fails on it, as it will on the call's own images), given its weights'
// digest; and what differs between two such logits beyond rounding ("" when nothing
// does).
py::object weights_digest(Generation& g);
py::object probe_logits(Generation& g, py::handle weights);
std::string probe_difference(Generation& g, py::handle there, py::handle here);

// Saved results (saved_results.cpp). open_saved_results reads the configuration (and, to
// resume, reads every saved result, refusing one of another call and naming one that is
// damaged) before anything runs. A prototype is known by its position among the call's
// targets, an isolation group (one prototype's or sample's isolations) by the group.
void open_saved_results(Generation& g);
// Whether a resumed call has the saved result of a prototype (started from `start`), or
// of a group; refused when it was made from another start image, or isolates other
// classes.
bool prototype_saved(Generation& g, Py_ssize_t position, py::handle start);
bool group_saved(Generation& g, py::handle group);
// Whether a resumed call has a file for the prototype's, or the group's, result, unread:
// what the call will run can be counted before its images are known.
bool prototype_found(Generation& g, Py_ssize_t position);
bool group_found(Generation& g, py::handle group);
// Put back a saved result's table rows into the Logger, and return its arrays: a
// prototype's, or the group's isolations as the call returns them.
py::object restore_prototype(Generation& g, Py_ssize_t position);
py::object restore_group(Generation& g, py::handle group);
void save_prototype(Generation& g, Py_ssize_t position, py::handle start, py::handle image,
                    py::handle logits);
// `file_names`: the names that the group's run gave out; `table_is_its_own`: the
// saliency table is the one this group's run built (it ran last in its batch).
void save_group(Generation& g, py::handle group, py::handle images, py::handle file_names,
                bool table_is_its_own);
// Says in the error where the finished images' results are, when there are any.
void note_saved_results(Generation& g, py::error_already_set& error);
// Waits until every result of the call is written; raises the first write that failed.
void finish_saving(Generation& g);
// A tensor or an array of the call (an image, logits) as a NumPy array on the host.
py::object host_array(Generation& g, py::handle values);

// The page about the call (report_page.cpp). open_report starts it with the call (after
// open_saved_results); runs_begin marks where a failure starts to show on the page (the
// runs' first batch); take_batch gathers a batch's images as it ends, before the stage
// takes its results, and write_report rewrites the page after; restored_images puts back a
// resumed call's saved image (`group`: a prototype's or sample's isolations), and
// page_entry gives what a saved result keeps of an image for that (None when the call
// writes no page); finish_report writes the page of a call that succeeded and waits for
// it, fail_report that of a call that failed, never raising.
void open_report(Generation& g);
void runs_begin(Generation& g);
void take_batch(Generation& g, py::handle batch, py::handle logits, py::handle logger);
void write_report(Generation& g);
void restored_images(Generation& g, bool group, py::handle key, py::handle arrays);
py::object page_entry(Generation& g, bool group, py::handle key);
void finish_report(Generation& g);
void fail_report(Generation& g, py::error_already_set& error);

// Writing the page (report_writer.cpp): the page, its articles rendered again where they
// changed, put together and written on a thread of its own, a write not yet begun giving
// way to a newer one; the images it shows that the call does not write itself (the
// samples). wait_for_page waits for every write and raises the first that failed,
// unless `quietly`. The heat map (report_heatmap.cpp): whether it shows the whole matrix
// (which needs the targets' whole rows), and heatmap_job, which returns (what the page
// needs to name the cells, what draw_heatmap draws).
void submit_page(Generation& g, py::dict page, py::handle heat_job);
void submit_image(Generation& g, py::handle path, py::handle pixels);
void wait_for_page(Generation& g, bool quietly);
bool heatmap_is_matrix(Generation& g);
py::tuple heatmap_job(Generation& g, py::handle path, py::handle labels, py::handle summaries);
void draw_heatmap(Call& c, py::handle job);

// Ray: the workers of a call and the worker class (cluster.cpp, worker.cpp). The call
// starts `workers` of them, or as many as its largest stage has batches when fewer; None
// when it has no batch to run.
py::object start_cluster(Generation& g, py::handle workers);
void run_on_cluster(Generation& g, py::handle batches, const TakeResult& take,
                    const std::function<void(py::handle batch)>& announce);
void stop_cluster(Generation& g);
void define_worker(Module& m);

}  // namespace quenthor::engine
