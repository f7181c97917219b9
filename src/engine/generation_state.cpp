// The state of one generate call as every stage and worker needs it: the backend's
// modules, the objective, transform and mask lists, and the Python idioms the engine's
// files share.
#include "generation_state.h"

namespace quenthor::engine {

py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle entry : items) out.append(entry);
    return out;
}

py::list repeated(py::handle entry, Py_ssize_t times) {
    py::list out;
    for (Py_ssize_t i = 0; i < times; ++i) out.append(entry);
    return out;
}

namespace {

// An identity function of one argument, the whole post-processing of every run.
py::object identity(Call& c) { return py::reinterpret_borrow<py::object>(c.arg(0)); }

py::object make_identity(Call& c) {
    static const FunctionDef definition{"<lambda>", {"x"}, identity};
    return make_function(definition, c.globals(), py::str("generate.<locals>.<lambda>"));
}

}  // namespace

py::object class_mask(Generation& g, py::handle rows) {
    py::object masks = g.np().attr("zeros")(py::make_tuple(length(rows), g.num_classes));
    Py_ssize_t j = 0;
    for (py::handle classes : rows) {
        masks[py::make_tuple(j, classes)] = py::int_(1);
        ++j;
    }
    return masks;
}

void bind_backend(Generation& g) {
    g.pt = !eq(g.mode, py::str("tf"));
    g.layout = g.pt ? Layout::of<Torch>() : Layout::of<TensorFlow>();
    const std::string prefix = g.pt ? "quenthor." : "quenthor.tf_";
    // Looked up in sys.modules on every call, so a replaced module takes effect.
    auto import = [&](const char* name) { return py::module_::import((prefix + name).c_str()); };
    g.tran = import("transforms");
    g.obj = import("objectives");
    g.sal = import("saliency");
    g.loop = import("generation");
    g.generator = g.loop.attr("generator");
    // The TensorFlow vocabulary (tensorflow.h) finds the library as `tf` in the calling
    // module, as torch.h finds `torch` (which utils hands every module).
    if (!g.pt) g.c.globals()["tf"] = import_tensorflow();
}

void prepare_model(Generation& g) {
    py::object device = g.config.attr("device");
    // A plain callable has no mode or device to set (the loop's own runs need a module).
    if (g.pt && !(py::hasattr(g.model, "to") && py::hasattr(g.model, "eval"))) return;
    if (g.pt)
        Torch::prepare_model(g.c, g.model, device);
    else
        TensorFlow::prepare_model(g.c, g.model, device);
}

void build_lists(Generation& g) {
    py::object config = g.config;
    g.num_classes = length(g.class_list);
    g.objectives = list_of({g.obj.attr("default_objective"), g.obj.attr("minimise_hf")});
    g.objective_weights = list_of({py::int_(1), config.attr("hf_weight")});
    g.post_processing = list_of({make_identity(g.c)});
    g.logger = py::none();

    if (truthy(config.attr("alpha_mask"))) {
        config.attr("use_alpha") = true;
        g.alpha_mask = g.tran.attr("get_mask")(g.layout.height_width(config.attr("input_dim")));
        // New lists, so that a list handed to a run never changes under it.
        g.objectives = add(g.objectives, list_of({g.obj.attr("masked_alpha_objective")}));
        g.objective_weights = add(g.objective_weights, list_of({py::int_(1)}));
    } else {
        g.alpha_mask = py::none();
    }

    py::object use_alpha = config.attr("use_alpha");
    py::object alpha = truthy(use_alpha) ? use_alpha : py::object(config.attr("alpha_only"));
    g.transforms = g.tran.attr("get_transforms")(config.attr("transform"), g.preprocessing, alpha);

    g.target_masks = class_mask(g, config.attr("target_classes"));
}

}  // namespace quenthor::engine
