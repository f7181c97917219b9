// The loss terms of an optimisation run, written once for both backends. Each body is
// a template over a backend struct (Torch in src/backends/torch.h, TensorFlow in
// src/backends/tensorflow.h) that supplies the library calls of its "objectives"
// section and the elementwise and batch calls; everything else (names, parameters,
// definition order, the arithmetic) lives here. The backend's flag
// kHasNormalisedObjective (then normalised_objective) selects its variant.
//
// Every objective takes the keywords it names and leaves the rest of the loop's
// six-keyword call in **kwargs; it returns one loss per image, lower is better.
#pragma once

#include <algorithm>
#include <array>
#include <optional>

#include "layout.h"
#include "quenthor.h"

namespace quenthor {
namespace objectives {

// A loop bound from a batch size that may be a scalar tensor (TensorFlow).
inline Py_ssize_t count(py::handle n) {
    return py::int_(py::reinterpret_borrow<py::object>(n)).cast<Py_ssize_t>();
}

using layout::axes_after_batch;
using layout::rank;

// The image regularisers average over the whole image of each batch element.
template <class B>
py::object image_mean(Call& c, py::handle x, py::handle like) {
    return B::mean_over(c, x, axes_after_batch(rank(like)));
}

// --- class scores -------------------------------------------------------------------

template <class B>
py::object default_objective(Call& c) {
    py::handle logits = c.arg(0), target_mask = c.arg(1);
    py::object masked_logits = logits * target_mask;
    return -B::mean_classes(c, masked_logits);
}

template <class B>
py::object prob_objective(Call& c) {
    py::handle logits = c.arg(0), target_mask = c.arg(1);
    py::object masked_probs = B::softmax(c, logits) * target_mask;
    return -B::sum_classes(c, masked_probs);
}

// -log of the target classes' summed probability. As a difference of log-sum-exps (the
// log of the mask excludes the other classes) it stays finite where the probability
// itself underflows, and the mask may weigh classes as well as pick them.
template <class B>
py::object log_prob_objective(Call& c) {
    py::handle logits = c.arg(0), target_mask = c.arg(1);
    py::object log_target = B::logsumexp_classes(c, logits + B::log(c, target_mask));
    return B::logsumexp_classes(c, logits) - log_target;
}

// --- output spread ------------------------------------------------------------------

// The same reduction for every row of a batch, over all the row's values.
using RowsReduction = py::object (*)(Call&, py::handle rows, const py::object& axes);

template <class B>
py::object rows_variance(Call& c, py::handle rows, const py::object& axes) {
    return B::variance_over(c, rows, axes);
}

template <class B>
py::object rows_range(Call& c, py::handle rows, const py::object& axes) {
    return B::max_over(c, rows, axes) - B::min_over(c, rows, axes);
}

// One value per image of `input`, from the rows of `source` in batch order; rows beyond
// the batch are ignored.
template <class B, RowsReduction reduce>
py::object per_image(Call& c, py::handle input, py::handle source) {
    Py_ssize_t images = count(B::batch_size(c, input));
    // No image, no value: the backend's stack of nothing decides (PyTorch refuses it).
    if (images == 0) return B::stack(c, py::list());
    // Too few rows fail as indexing the first missing one does.
    Py_ssize_t rows = rank(source) == 0 ? 0 : count(B::batch_size(c, source));
    if (rows < images) item(source, rows);
    // The trailing axis of length 1 leaves every row an axis to reduce, even where a row
    // is a single value.
    py::object batch = item(source, py::make_tuple(span(std::nullopt, images), py::ellipsis(),
                                                   py::none()));
    return reduce(c, batch, axes_after_batch(rank(batch)));
}

template <class B>
py::object minimise_logit_variance(Call& c) {
    return per_image<B, rows_variance<B>>(c, c.arg(0), c.arg(1));
}

template <class B>
py::object minimise_prob_variance(Call& c) {
    return per_image<B, rows_variance<B>>(c, c.arg(0), B::softmax(c, c.arg(1)));
}

template <class B>
py::object minimise_prob_range(Call& c) {
    return per_image<B, rows_range<B>>(c, c.arg(0), B::softmax(c, c.arg(1)));
}

template <class B>
py::object minimise_logit_range(Call& c) {
    return per_image<B, rows_range<B>>(c, c.arg(0), c.arg(1));
}

// --- image regularisers and alpha terms ---------------------------------------------

template <class B>
py::object minimise_diff(Call& c) {
    py::handle input = c.arg(0), orig_input = c.arg(1);
    return image_mean<B>(c, B::abs(c, input - orig_input), input);
}

// The logistic of the alpha plane, whatever squashing the compositing uses.
template <class B>
py::object opacity(Call& c, py::handle input) {
    return B::sigmoid(c, item(input, layout::alpha_index<B>()));
}

template <class B>
py::object alpha_objective(Call& c) {
    py::handle input = c.arg(0);
    return image_mean<B>(c, opacity<B>(c, input), input);
}

template <class B>
py::object contrast_alpha_objective(Call& c) {
    py::handle input = c.arg(0);
    return -B::std_over(c, opacity<B>(c, input), axes_after_batch(rank(input)));
}

// Each pixel (h, w) weighs by 1 - alpha_mask[h][w]; the mean still counts every pixel.
template <class B>
py::object masked_alpha_objective(Call& c) {
    py::handle input = c.arg(0), alpha_mask = c.arg(1);
    py::object weights = B::pixel_weights(c, py::int_(1) - alpha_mask);
    return image_mean<B>(c, opacity<B>(c, input) * weights, input);
}

// The axes of a 4-axis batch that run over the pixels: all but the batch and channels.
template <class B>
py::list pixel_axes() {
    py::list axes;
    for (int axis = 1; axis < 4; ++axis)
        if (axis != B::channel_axis) axes.append(axis);
    return axes;
}

// Keeps a channel of one value (a flat start image) at zero rather than dividing by zero;
// small beside the variance of any image with content in it.
constexpr double kVarianceFloor = 1e-8;

// How alike each image is to the others of its batch, the copies of one target: the mean,
// over every other image, of the square of their correlation. Each channel is centred and
// scaled to unit variance over its pixels first, so brightness and contrast count for
// nothing and only the layout of light and dark does: no copy can move away by growing
// lighter or darker. Squared, because an image and its negative show the same shapes,
// and because the pull then fades as two images come apart: copies that are unrelated
// are left to the class objective, which keeps each of them its class. Every image
// with a partner gets a gradient of its own; a lone image scores 0.
template <class B>
py::object maximise_diversity(Call& c) {
    py::handle input = c.arg(0);
    py::object axes = pixel_axes<B>();
    py::object centred = input - B::mean_over(c, input, axes, true);
    py::object variance = B::mean_over(c, B::square(c, centred), axes, true);
    py::object standard = centred / B::lib(c).attr("sqrt")(variance + py::float_(kVarianceFloor));
    const Py_ssize_t values = layout::values_per_image(input);
    py::object einsum = B::lib(c).attr("einsum");
    // correlation[i][j]: the mean over channels of the two images' pixel correlation.
    py::object correlation = einsum("nabc,mabc->nm", standard, standard) / py::int_(values);
    py::object squares = B::square(c, correlation);
    // Each row's sum (over its last axis) less the image's square with itself.
    py::object with_others = B::sum_classes(c, squares) - einsum("nn->n", squares);
    Py_ssize_t images = count(B::batch_size(c, input));
    return with_others / py::int_(std::max<Py_ssize_t>(images - 1, 1));
}

// The mean absolute difference of each pixel to its neighbours one row down, one column
// right and one step diagonally; the backend decides what the last row and column meet.
template <class B>
py::object minimise_hf(Call& c) {
    py::handle input = c.arg(0);
    std::array<py::object, 3> shifted = B::neighbours(c, input), terms;
    py::object axes = B::hf_axes(input);
    for (size_t k = 0; k < terms.size(); ++k)
        terms[k] = B::mean_over(c, B::abs(c, input - shifted[k]), axes);
    return (terms[0] + terms[1] + terms[2]) / py::int_(3);
}

template <class B>
py::object minimise_alpha_hf(Call& c) {
    return c.global("minimise_hf")(item(c.arg(0), layout::alpha_index<B>()));
}

// The population variance of each image's values.
template <class B>
py::object minimise_var(Call& c) {
    py::handle input = c.arg(0);
    py::object axes = axes_after_batch(rank(input));
    py::object mean_centered = input - B::mean_over(c, input, axes, true);
    py::object loss = B::mean_over(c, B::square(c, mean_centered), axes);
    return loss;
}

// --- the module surface -------------------------------------------------------------

// Binds the objectives in the order both modules define them; `normalised_objective`
// exists where the backend offers one (PyTorch).
template <class B>
void define_objectives(Module& m) {
    m.def({"default_objective", {"logits", "target_mask", "**kwargs"}, default_objective<B>,
           "Minus the mean over the classes of the logits times the target mask."});
    if constexpr (B::kHasNormalisedObjective) {
        m.def({"normalised_objective", {"logits", "target_mask", "**kwargs"},
               B::normalised_objective,
               "Minus the mean over the classes of each row's min-max normalised logits,\n"
               "as shares of their row sum, times the target mask."});
    }
    m.def({"prob_objective", {"logits", "target_mask", "**kwargs"}, prob_objective<B>,
           "Minus the summed softmax probability of the target classes."});
    m.def({"log_prob_objective", {"logits", "target_mask", "**kwargs"}, log_prob_objective<B>,
           "Minus the log of the summed softmax probability of the target classes."});
    m.def({"minimise_logit_variance", {"input", "logits", "**kwargs"},
           minimise_logit_variance<B>, "The variance of each image's logits."});
    m.def({"minimise_prob_variance", {"input", "logits", "**kwargs"},
           minimise_prob_variance<B>, "The variance of each image's class probabilities."});
    m.def({"minimise_prob_range", {"input", "logits", "**kwargs"}, minimise_prob_range<B>,
           "Largest minus smallest class probability of each image."});
    m.def({"minimise_logit_range", {"input", "logits", "**kwargs"}, minimise_logit_range<B>,
           "Largest minus smallest logit of each image."});
    m.def({"minimise_diff", {"input", "orig_input", "**kwargs"}, minimise_diff<B>,
           "The mean absolute difference of each image to its start image."});
    m.def({"alpha_objective", {"input", "**kwargs"}, alpha_objective<B>,
           "The mean opacity (logistic of the last channel) of each image."});
    m.def({"contrast_alpha_objective", {"input"}, contrast_alpha_objective<B>,
           "Minus the standard deviation of each image's opacity. Takes `input` alone."});
    m.def({"masked_alpha_objective", {"input", "alpha_mask", "**kwargs"},
           masked_alpha_objective<B>,
           "The mean opacity of each image, each pixel weighed by one minus the mask."});
    m.def({"maximise_diversity", {"input", "**kwargs"}, maximise_diversity<B>,
           "How alike each image is to the others of the batch: the mean over the others\n"
           "of the squared correlation of their pixels, each channel centred and scaled to\n"
           "unit variance first (brightness and contrast count for nothing); 0 for a lone\n"
           "image."});
    m.def({"minimise_hf", {"input", "**kwargs"}, minimise_hf<B>,
           "The high-frequency penalty: mean absolute differences to the neighbouring\n"
           "pixels below, to the right and diagonally."});
    m.def({"minimise_alpha_hf", {"input", "**kwargs"}, minimise_alpha_hf<B>,
           "`minimise_hf` of the last channel alone."});
    m.def({"minimise_var", {"input", "**kwargs"}, minimise_var<B>,
           "The population variance of each image's values."});
}

}  // namespace objectives
}  // namespace quenthor
