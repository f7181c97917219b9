// The optimisers that a compiled TensorFlow step takes (tf_generation.cpp), and their
// update inside it. Any other optimiser steps eagerly.
#pragma once

#include "quenthor.h"
#include "tensorflow.h"

namespace quenthor::generation {

// Whether a function (a method as its class holds it) is Keras' own code.
inline bool shipped_by_keras(py::handle function) {
    py::object module = py::getattr(function, "__module__", py::none());
    return py::isinstance<py::str>(module) && truthy(module.attr("startswith")("keras."));
}

// A plain Keras optimiser: one whose update inside a compiled step (update_in_step)
// is known to be what Keras' apply_gradients does. That is judged by its class, since
// a class may change any part of the update whatever its settings say: every method
// that apply_gradients goes through, and the state and learning rate that the step
// reads, must be Keras' base optimiser's own (Nadam counts its momentum product in an
// override of the update, Muon decays weights in its own way, a loss-scaling or
// multi-optimiser wrapper applies through another optimiser), and update_step itself
// must be one Keras ships, tensor code that traces as it runs. Then the settings that
// the base apply reads must be off: no clipping, weight decay, moving average,
// gradient accumulation or loss scaling. And the learning rate must be a number or a
// schedule Keras ships, which the step reads at every update; any other callable
// would be read once, when the step is traced. It holds Keras 3's optimisers only:
// legacy Keras' (whose update step takes no learning rate) step eagerly.
inline bool plain_optimiser(Call& c, py::handle optimiser) {
    py::object keras = TensorFlow::lib(c).attr("keras");
    py::object base = keras.attr("optimizers").attr("Optimizer");
    if (!is_instance(optimiser, base)) return false;
    py::handle cls = py::type::handle_of(optimiser);
    static const char* const kBaseOwn[] = {
        "apply_gradients", "apply", "_backend_apply_gradients", "_backend_update_step",
        "_filter_empty_gradients", "_overwrite_variables_directly_with_gradients",
        "_clip_gradients", "_apply_weight_decay", "_update_model_variables_moving_average",
        "_backend_maybe_overwrite_model_variables", "learning_rate",
        "_get_current_learning_rate", "iterations", "variables"};
    for (const char* name : kBaseOwn)
        if (!py::hasattr(cls, name) || !cls.attr(name).is(base.attr(name))) return false;
    if (!shipped_by_keras(cls.attr("update_step"))) return false;

    static const char* const kUnset[] = {"clipnorm", "clipvalue", "global_clipnorm",
                                         "weight_decay", "loss_scale_factor"};
    static const char* const kOff[] = {"use_ema", "gradient_accumulation_steps"};
    for (const char* setting : kUnset)
        if (!py::hasattr(optimiser, setting) || !is_none(optimiser.attr(setting)))
            return false;
    for (const char* setting : kOff)
        if (!py::hasattr(optimiser, setting) || truthy(optimiser.attr(setting)))
            return false;

    py::object rate = py::getattr(optimiser, "_learning_rate", py::none());
    if (is_instance(rate, keras.attr("Variable"))) return true;
    return is_instance(rate, keras.attr("optimizers").attr("schedules")
                                 .attr("LearningRateSchedule")) &&
           shipped_by_keras(py::type::handle_of(rate).attr("__call__"));
}

// TensorFlow::apply_gradient inside a compiled step, for a plain_optimiser: with the
// base's methods and its settings off, Keras' apply comes to the class's update step at
// the current learning rate and one more step counted. That apply is not called itself:
// it goes through tf.distribute's merge call, which inside a traced function keeps the
// traced graph alive for the life of the process, megabytes for every run.
inline void update_in_step(py::handle optimiser, py::handle grad, py::handle variable) {
    optimiser.attr("update_step")(grad, variable, optimiser.attr("learning_rate"));
    optimiser.attr("iterations").attr("assign_add")(1);
}
// update_in_step only where `halt`, a boolean tensor, is false.
inline void update_in_step_unless(Call& c, py::handle halt, py::handle optimiser,
                                  py::handle grad, py::handle variable) {
    static const FunctionDef update{"update", {}, [](Call& u) -> py::object {
                                        update_in_step(u.captured(0), u.captured(1),
                                                       u.captured(2));
                                        return py::none();
                                    }};
    static const FunctionDef keep{"keep", {}, [](Call&) -> py::object { return py::none(); }};
    TensorFlow::lib(c).attr("cond")(
        halt, c.closure(keep, py::tuple()),
        c.closure(update, py::make_tuple(optimiser, grad, variable)));
}

}  // namespace quenthor::generation
