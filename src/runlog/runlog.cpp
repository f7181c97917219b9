// quenthor.runlog: the run logger of one generate call. It turns the numbers and images
// of every run's steps into log calls, writes the image files and chart rows into
// quenth_files/, builds the result table that generate returns, and fans every log call
// out to the dashboard client and to Weights & Biases. Its jobs live in src/runlog/, one
// file each (declared in runlog.h): current_run.cpp, step_records.cpp, image_records.cpp,
// table_records.cpp, result_table.cpp, target_summary.cpp, sinks.cpp, quenth_file.cpp and
// quenth_data.cpp; this file makes the module of them: its imports and its three classes.
#include "runlog.h"

QUENTHOR_MODULE(runlog, "The run logger of a generate call and its file and data records.") {
    using namespace quenthor;
    using namespace quenthor::runlog;
    m.import_as("copy", "copy");
    py::object contextvars = m.import_as("contextvars", "contextvars");
    m.import_from("os", {"makedirs"});
    m.import_as("shutil", "shutil");
    m.import_from("PIL", {"Image"});
    m.import_as("wandb", "wandb");
    m.import_as("sys", "sys");
    m.import_as("atexit", "atexit");
    m.def({"_keep_parents_wandb_media", {}, keep_parents_wandb_media});
    m.import_as("os", "os").attr("register_at_fork")(
        "after_in_child"_a = m.globals()["_keep_parents_wandb_media"]);
    m.import_from("types", {"SimpleNamespace"});
    m.import_from("quenthor.eventlink", {"QuenthLogger"});
    m.import_star("quenthor.utils");
    m.import_star("quenthor.chartspecs");
    py::object np = m.import_as("numpy", "np");
    // Every array prints in full from here on, captions and table cells included.
    np.attr("set_printoptions")("threshold"_a = np.attr("inf"));
    // The Loggers made during the current generate call (a list), or None outside one.
    m.set("_call_loggers",
          contextvars.attr("ContextVar")("quenthor_call_loggers", "default"_a = py::none()));
    // A result table of more rows than this goes out as a summary, a chart of each
    // target's TOP_CLASSES most entangled classes (fewer when that would make more than
    // CHART_POINTS points) and the whole table in a file (see table_records.cpp). W&B
    // keeps at most 10,000 rows of a table.
    m.set("WHOLE_TABLE_ROWS", py::int_(10000));
    // (pid, executor): the threads that write a verbose log's images (image_records.cpp).
    m.set("_file_writers", py::none());
    // (pid, executor): the thread that hands log calls to Weights & Biases
    // (sinks.cpp).
    m.set("_wandb_writer", py::none());
    m.set("TOP_CLASSES", py::int_(10));
    m.set("CHART_POINTS", py::int_(10000));

    const Params run_args{"self",       "config",       "target_mask", "objectives",
                          "transforms", "base_classes", "type"};
    ClassBuilder logger = m.cls("Logger");
    logger.def({"update", run_args, logger_update});
    logger.def({"place", {"self", "positions"}, logger_place,
                "Says which of the call's targets the current run's rows are (row j is\n"
                "target positions[j]), for a run over one batch of them; `update` forgets it."});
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
    logger.def({"get_table_columns", {"self"}, logger_get_table_columns,
                "What get_table gives, as (names, columns): one array per column, class\n"
                "names, labels and paths as object arrays and the numbers in their own\n"
                "types, for a DataFrame of many rows; (None, None) where get_table has none."});
    logger.def({"saved_rows", {"self", "position"}, logger_saved_rows,
                "The rows of target `position` of the prototype table, or the whole saliency\n"
                "table (None), as arrays that NumPy saves without pickling: what a resumed\n"
                "call puts back with restore_rows."},
               py::make_tuple(py::none()));
    logger.def({"restore_rows", {"self", "rows", "position", "isolated"}, logger_restore_rows,
                "Puts back rows that saved_rows gave, as the run that made them left them: a\n"
                "prototype's block (with `isolated`, the images its isolation run added), or\n"
                "the saliency table (position None)."},
               py::make_tuple(py::none(), false));
    logger.def({"target_summary", {"self", "positions", "top", "whole_rows"},
                logger_target_summary,
                "What a page about the call shows of each prototype: one dictionary per\n"
                "target position (all when None) with its label, first class, whether it is\n"
                "finished and, once it is, its logit, probability and rank, its `top` most\n"
                "entangled other classes and its image's path; None without a prototype table."},
               py::make_tuple(py::none(), m.globals()["TOP_CLASSES"], false));
    logger.def({"finish", {"self", "error"}, logger_finish}, py::make_tuple(py::none()));
    py::object logger_class = m.add("Logger", logger);
    static const FunctionDef table{"table", {"self"}, logger_table,
                                   "The result table as an object array of its rows, one\n"
                                   "column per name in `columns`; made when read."};
    py::setattr(logger_class, "table",
                py::module_::import("builtins").attr("property")(make_function(
                    table, m.globals(), py::str("Logger.table"))));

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
