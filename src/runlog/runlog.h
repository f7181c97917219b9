// What the files of the run logger (quenthor.runlog) share: the method bodies that the
// module's entry file wires into its classes, and the few helpers one job lends another.
#pragma once

#include "quenthor.h"

#include <functional>

namespace quenthor::runlog {

// The Py_ssize_t that an integral value (int, bool, NumPy integer) stands for.
inline Py_ssize_t as_size(py::handle value) { return index(value).cast<Py_ssize_t>(); }

// Logger: update and place (current_run.cpp), __init__ and finish (sinks.cpp), step_log
// (step_records.cpp), verbose_log (image_records.cpp), get_table, get_table_columns and
// the `table` property (result_table.cpp).
py::object logger_update(Call& c);
py::object logger_place(Call& c);
py::object logger_init(Call& c);
py::object logger_finish(Call& c);
py::object logger_step_log(Call& c);
py::object logger_verbose_log(Call& c);
py::object logger_get_table(Call& c);
py::object logger_get_table_columns(Call& c);
py::object logger_table(Call& c);
py::object logger_saved_rows(Call& c);
py::object logger_restore_rows(Call& c);
// Logger.target_summary (target_summary.cpp).
py::object logger_target_summary(Call& c);

// What a forked child leaves of its parent's W&B files (sinks.cpp).
py::object keep_parents_wandb_media(Call& c);

// QuenthFile (quenth_file.cpp) and QuenthData (quenth_data.cpp).
py::object file_init(Call& c);
py::object file_to_wandb_image(Call& c);
py::object data_init(Call& c);
py::object data_to_wandb(Call& c);
py::object data_to_st(Call& c);

// The bytes of a PNG file of 8-bit pixels, (height, width) or (height, width, 1 to 4
// channels) (png_file.cpp).
py::bytes png_file(Call& c, py::handle eight_bit);

// "<base class labels>_<run type>", the start of the run's data-log keys
// (step_records.cpp).
py::object log_prefix(py::handle self);

// Builds or fills the result table at the closing log of a run; true when the Logger then
// holds a table that this run built or filled (result_table.cpp).
bool update_table(Call& c, py::handle self, py::handle records, py::handle logits,
                  py::handle probs, py::handle orig_logits);
// The Logger's result table as the object table of its rows (one row per target and class, with a
// Weights & Biases image and a record in the cells of each image), made when first read
// after a change.
py::object table_view(Call& c, py::handle self);
// The table of all the call's targets that runs over batches of them fill, made when
// none is being filled (result_table.cpp).
py::object prototype_table_of_call(Call& c, py::handle self);
// A one-dimensional object array holding the given objects themselves.
py::object object_array(Call& c, py::handle items);

// The record of an image file as the result table keeps it: its fields without its
// pixels, which its file holds (quenth_file.cpp).
py::object kept_record(Call& c, py::handle record);
// Such a record of the image file at `path`, as a resumed call takes it back.
py::object image_file_record(Call& c, py::handle path, py::handle caption, py::handle mode);

// The records of a closing log that carry the table: whole, or past WHOLE_TABLE_ROWS a
// summary, the chart of each target's most entangled classes and the whole table in a
// file (table_records.cpp).
void add_table_records(Call& c, py::handle self, py::handle data_log);

}  // namespace quenthor::runlog
