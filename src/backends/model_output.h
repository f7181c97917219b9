// What a generate call asks of the model's output: one tensor at every run's first
// forward pass, and a look at its values on the call's first (the start image's logits,
// or the samples'), before anything is logged. The engine for samples and the
// optimisation loop of either backend for the start image share it.
#pragma once

#include "quenthor.h"

#include <string>

namespace quenthor {

// `output`, what the model returned for a batch, when it is one tensor (anything with a
// shape); a dict, a tuple or a library's output object would fail inside the first step
// in the library's words.
inline py::object logits_tensor(py::object output) {
    py::object abc = py::module_::import("collections.abc");
    const bool many = is_instance(output, abc.attr("Mapping")) ||
                      PyTuple_Check(output.ptr()) || PyList_Check(output.ptr());
    if (!many && py::hasattr(output, "shape")) return output;
    std::string returned =
        is_none(output) ? std::string("None")
                        : "a " + std::string(py::str(py::type::handle_of(output).attr("__name__")));
    if (is_instance(output, abc.attr("Mapping")))
        returned += " with keys " + std::string(py::str(py::list(output.attr("keys")())));
    else if (many)
        returned += " of " + std::to_string(length(output)) + " values";
    throw py::type_error("the model returns " + returned +
                         ", but quenthor takes one tensor of logits, (images, classes): make "
                         "the model return its logits alone");
}

// `host_logits`, the model's output for a batch as a host array, must hold one row per
// image and one logit per class of `class_list`: a class list of another length fails
// deep inside the first step, or names the outputs wrongly. A model that returns
// probabilities instead (each row in [0, 1], summing to 1) gets one printed warning and
// the call goes on: the softmax that quenthor applies then flattens every probability.
inline void check_model_output(Call& c, py::handle class_list, py::handle host_logits) {
    py::object np = py::module_::import("numpy");
    py::object logits = np.attr("asarray")(host_logits, "dtype"_a = "float64");
    py::tuple shape = logits.attr("shape");
    const Py_ssize_t classes = length(class_list);
    if (shape.size() != 2)
        throw py::value_error("the model returns outputs of shape " +
                              std::string(py::str(shape)) +
                              ", but quenthor takes one row of logits per image, "
                              "(images, classes)");
    if (shape[1].cast<Py_ssize_t>() != classes)
        throw py::value_error("class_list has " + std::to_string(classes) +
                              " names, but the model returns " + std::string(py::str(shape[1])) +
                              " logits per image: pass one name per output, in the order of "
                              "the model's outputs");
    const bool in_unit =
        ge(logits.attr("min")(), py::int_(0)) && le(logits.attr("max")(), py::int_(1));
    if (in_unit && truthy(np.attr("allclose")(logits.attr("sum")("axis"_a = 1), 1.0,
                                               "rtol"_a = 0, "atol"_a = 1e-3)))
        c.print(py::str("Warning: the model's outputs look like probabilities (each row in "
                        "[0, 1], summing to 1), but quenthor expects logits: remove the "
                        "model's final softmax. Going on."));
}

}  // namespace quenthor
