// What Config (settings.cpp) takes from the configuration's checks (checks.cpp). Each
// check raises TypeError or ValueError naming the argument or key and what it takes.
#pragma once

#include "quenthor.h"

namespace quenthor::settings {

// The image parameterisations of prototypes, and the transform and learning rate each
// gets when the configuration names none: a Fourier image reads well only under its own
// jitter, and its coefficients take larger steps than pixels.
struct Parameterization {
    const char* name;
    const char* default_transform;
    double default_lr;
};
// The parameterisation of that name; nullptr for any other value.
const Parameterization* parameterization_named(py::handle value);

// The class_list argument: a non-empty list of names in the model's order.
void check_class_list(py::handle class_list);
// A list of targets, each a class index or a non-empty list of them, of `classes` classes.
void check_targets(py::handle targets, Py_ssize_t classes);
// With samples, the target_classes argument holds one class index per class to isolate.
void check_sample_classes(py::handle targets);
// The configuration, as given or read from its file, is a mapping.
void check_user_config(py::handle user);
// The configuration names the dashboard key.
void check_api_key_given(py::handle user);
// The Weights & Biases key and entity, when given, are text (or None).
void check_wandb_settings(py::handle user);
// One warning line naming each key of `user` that is not among `known` (a list of the
// keys that settings read), with the nearest known key; None when every key is known.
py::object unknown_keys_line(py::handle user, py::handle known);

// The merged table's numbers as the numbers they hold (0-d arrays and tensors), and its
// whole floats as ints where the runs take ints only (but for those beyond any count the
// runs can hold, which stay as given, to be refused as given).
void take_numbers(py::handle table);
// Every merged setting that a run reads as a count, a number, a switch, a list of
// classes or a shape.
void check_settings(py::handle table, Py_ssize_t classes, py::handle mode);

}  // namespace quenthor::settings
