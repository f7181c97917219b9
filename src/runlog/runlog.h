// What the files of the run logger (quenthor.runlog) share: the method bodies that the
// module's entry file wires into its classes, and the few helpers one job lends another.
#pragma once

#include "quenthor.h"

#include <functional>

namespace quenthor::runlog {

// Logger: update and place (current_run.cpp), __init__ and finish (sinks.cpp), step_log
// (step_records.cpp), verbose_log (image_records.cpp), get_table (result_table.cpp).
py::object logger_update(Call& c);
py::object logger_place(Call& c);
py::object logger_init(Call& c);
py::object logger_finish(Call& c);
py::object logger_step_log(Call& c);
py::object logger_verbose_log(Call& c);
py::object logger_get_table(Call& c);

// What a forked child leaves of its parent's W&B files (sinks.cpp).
py::object keep_parents_wandb_media(Call& c);

// QuenthFile (quenth_file.cpp) and QuenthData (quenth_data.cpp).
py::object file_init(Call& c);
py::object file_to_wandb_image(Call& c);
py::object data_init(Call& c);
py::object data_to_wandb(Call& c);
py::object data_to_st(Call& c);

// "<base class labels>_<run type>", the start of the run's data-log keys
// (step_records.cpp).
py::object log_prefix(py::handle self);

// Builds or fills the result table at the closing log of a run; true when the Logger then
// holds a table that this run built or filled (result_table.cpp).
bool update_table(Call& c, py::handle self, py::handle records, py::handle logits,
                  py::handle probs, py::handle orig_logits);

// Writes the file `path` through `write`, which fills a temporary file that then takes
// its name, so that no reader sees it half written (quenth_file.cpp).
void write_in_place(Call& c, py::handle path, const std::function<void(py::handle file)>& write);

}  // namespace quenthor::runlog
