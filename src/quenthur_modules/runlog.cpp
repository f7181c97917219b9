// quenthur.runlog: the run logger of the older optimisation loop (quenthor.scratch).
// The older loop speaks another protocol than quenthor's Logger: it builds and updates
// its logger with seven values (the post-processing list among them) and hands every log
// the step's device tensors as they are, the optimised batch unprocessed. Logger here is
// an adapter: it keeps a quenthor.runlog.Logger, converts what it receives to host
// arrays, post-processes and alpha-composites the logged images itself, and passes on
// the values quenthor's Logger takes, so a run of the older loop writes the same files,
// records and result table as a run of the current one.
#include "torch.h"

namespace quenthor {
namespace {

// A host NumPy copy of a tensor (cut from the graph, off its device); anything else (a
// NumPy array, None) as it is.
py::object host(Call& c, py::handle value) {
    if (!is_instance(value, Torch::lib(c).attr("Tensor")))
        return py::reinterpret_borrow<py::object>(value);
    return Torch::host(c, value);
}

// What every run sets besides quenthor's Logger: the composed post-processing and the
// alpha compositing of the collapsed log image (made once per run, as the current loop
// does).
void retarget(Call& c, py::handle self, py::handle post_processing) {
    self.attr("post_processing") = post_processing;
    self.attr("post_process") = c.global("compose")(post_processing);
    self.attr("collapse_alpha") = c.global("add_alpha")();
}

// Parameters after self: config, target_mask, objectives, transforms, post_processing,
// base_classes, type.
py::object logger_update(Call& c) {
    py::handle self = c.arg(0);
    self.attr("logger").attr("update")(c.arg(1), host(c, c.arg(2)), c.arg(3), c.arg(4),
                                       c.arg(6), c.arg(7));
    retarget(c, self, c.arg(5));
    return py::none();
}

py::object logger_init(Call& c) {
    py::handle self = c.arg(0);
    self.attr("logger") = c.global("runlog").attr("Logger")(
        c.arg(1), host(c, c.arg(2)), c.arg(3), c.arg(4), c.arg(6), c.arg(7));
    retarget(c, self, c.arg(5));
    return py::none();
}

py::object logger_step_log(Call& c) {
    py::handle self = c.arg(0);
    self.attr("logger").attr("step_log")(c.arg(1), host(c, c.arg(2)), host(c, c.arg(3)),
                                         host(c, c.arg(4)));
    return py::none();
}

// The older loop's verbose log: step, logits, probs, losses, the optimised batch
// (input_a), the transformed batch, the start logits and the start batch (or None);
// then `final`. quenthor's Logger takes the post-processed batch and its alpha-collapsed
// form in place of the optimised one, and has no use for the start batch.
py::object logger_verbose_log(Call& c) {
    py::handle self = c.arg(0), step = c.arg(1), input_a = c.arg(5), transformed = c.arg(6),
               final = c.arg(9);
    py::object logger = self.attr("logger");
    py::object post_proc = py::none(), collapsed = py::none(), transformed_input = py::none();
    // A quiet Logger reads no image (Logger.verbose_log returns before them).
    if (gt(logger.attr("verbose"), py::int_(0))) {
        py::object image = input_a.attr("detach")();
        py::object post_process = self.attr("post_process");
        post_proc = host(c, post_process(image));
        py::object alpha_free = truthy(logger.attr("config").attr("use_alpha"))
                                    ? self.attr("collapse_alpha")(image)
                                    : image;
        collapsed = host(c, post_process(alpha_free));
        transformed_input = host(c, transformed);
    }
    logger.attr("verbose_log")(step, host(c, c.arg(2)), host(c, c.arg(3)), host(c, c.arg(4)),
                               transformed_input, post_proc, collapsed, host(c, c.arg(7)),
                               "final"_a = final);
    return py::none();
}

py::object logger_get_table(Call& c) { return c.arg(0).attr("logger").attr("get_table")(); }

py::object logger_finish(Call& c) {
    c.arg(0).attr("logger").attr("finish")();
    return py::none();
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(runlog, "The run logger of the older optimisation loop, over quenthor's.") {
    using namespace quenthor;
    m.import_as("torch", "torch");
    m.import_from("quenthor", {"runlog"});
    m.import_from("quenthor.transforms", {"add_alpha", "compose"});

    const Params run_args{"self",       "config",          "target_mask",
                                            "objectives", "transforms",      "post_processing",
                                            "base_classes", "type"};
    ClassBuilder logger = m.cls(
        "Logger",
        "The older loop's run logger: built and updated with config, target_mask,\n"
        "objectives, transforms, post_processing, base_classes and type; its verbose_log\n"
        "takes step, logits, probs, losses, input_a, tf_input, orig_logits, orig_input and\n"
        "final. Tensors may be on any device and still in the graph, the target mask a\n"
        "tensor or a NumPy array. It logs through the quenthor.runlog.Logger it keeps as\n"
        "`logger`, which receives host arrays and the post-processed images.");
    logger.def({"update", run_args, logger_update});
    logger.def({"__init__", run_args, logger_init});
    logger.def({"step_log", {"self", "step", "logits", "probs", "losses"}, logger_step_log});
    logger.def({"verbose_log",
                {"self", "step", "logits", "probs", "losses", "input_a", "tf_input",
                 "orig_logits", "orig_input", "final"},
                logger_verbose_log},
               py::make_tuple(false));
    logger.def({"get_table", {"self"}, logger_get_table});
    logger.def({"finish", {"self"}, logger_finish});
    m.add("Logger", logger);
}
