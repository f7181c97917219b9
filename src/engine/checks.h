// The checks of generate's arguments (checks.cpp), each raising TypeError or ValueError
// that names the argument and says what it takes. Called in this order by the call:
// pytorch_mode and check_model before the backend loads, check_samples, check_device
// before the Config is made, check_with_config once it is.
#pragma once

#include "generation_state.h"

namespace quenthor::engine {

// A callable, not a class, and not a model of the other mode's library; a PyTorch one of
// float32 weights.
void check_model(const Generation& g);
// A non-empty batch of finite float images in the mode's layout; "tf" samples that are
// not tensors become NumPy arrays here.
void check_samples(Generation& g);
// A device that the mode's library can use; None is the best available.
void check_device(const Generation& g, py::handle device);
// True for "pt", false for "tf"; any other mode is refused.
bool pytorch_mode(py::handle mode);
// The preprocessing as get_transforms puts it into the steps: a list gives its steps,
// anything else is one step.
py::list preprocessing_steps(const Generation& g);
// The samples' channels against input_dim, and the preprocessing tried on a batch of the
// start image's shape.
void check_with_config(Generation& g);

}  // namespace quenthor::engine
