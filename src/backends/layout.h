// Where things sit in an image batch, for the backends and the shared templates alike:
// the batch is the first axis, and a backend's `channel_axis` holds the colour channels
// followed by alpha.
#pragma once

#include <optional>

#include "quenthor.h"

namespace quenthor {
namespace layout {

// Channel counts are small (grey, RGB, RGBA): an image shape whose channel entry is large
// while the entry at the other end is small has its channels at the wrong end.
inline bool channels_at_wrong_end(Py_ssize_t channels, Py_ssize_t far_end) {
    return channels > 4 && far_end <= 4;
}

inline Py_ssize_t rank(py::handle x) {
    return static_cast<Py_ssize_t>(py::len(x.attr("shape")));
}

// 1, 2, ..., rank - 1: every axis but the batch axis.
inline py::list axes_after_batch(Py_ssize_t rank) {
    py::list axes;
    for (Py_ssize_t axis = 1; axis < rank; ++axis) axes.append(axis);
    return axes;
}

// x[:, ..., start:stop] with the slice on the channel axis.
inline py::tuple channels(int axis, std::optional<py::ssize_t> start,
                          std::optional<py::ssize_t> stop) {
    py::tuple index(axis + 1);
    for (int i = 0; i < axis; ++i) index[i] = every();
    index[axis] = span(start, stop);
    return index;
}

// x[:, ..., index]: one channel, its axis dropped.
inline py::tuple channel(int axis, py::ssize_t index) {
    py::tuple at(axis + 1);
    for (int i = 0; i < axis; ++i) at[i] = every();
    at[axis] = py::int_(index);
    return at;
}

// The alpha plane, its channel axis kept with length 1.
template <class B>
py::tuple alpha_index() { return channels(B::channel_axis, -1, std::nullopt); }

template <class B>
py::tuple colour_index() { return channels(B::channel_axis, std::nullopt, -1); }

// Shape of one background image for a 4-axis batch: batch 1, one channel fewer.
template <class B>
py::list background_shape(py::handle x) {
    py::object shape = x.attr("shape");
    py::list size;
    size.append(1);
    for (int axis = 1; axis <= 3; ++axis) {
        py::object extent = item(shape, axis);
        size.append(axis == B::channel_axis ? extent - py::int_(1) : extent);
    }
    return size;
}

// The number of values in each image of a 4-axis batch: channels x height x width.
inline Py_ssize_t values_per_image(py::handle x) {
    py::object shape = x.attr("shape");
    Py_ssize_t values = 1;
    for (int axis = 1; axis <= 3; ++axis) values *= py::int_(item(shape, axis)).cast<Py_ssize_t>();
    return values;
}

// (images, height, width) of a 4-axis batch, as Python ints.
template <class B>
py::tuple image_extent(py::handle x) {
    py::tuple shape = py::module_::import("builtins").attr("tuple")(x.attr("shape"));
    const int height_axis = B::channel_axis == 1 ? 2 : 1;
    return py::make_tuple(shape[0], shape[height_axis], shape[height_axis + 1]);
}

}  // namespace layout
}  // namespace quenthor
