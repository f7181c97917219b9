// The loss terms of an optimisation run, written once for both backends. Each body is
// a template over a backend struct (TorchOps in objectives.cpp, TfOps in
// tf_objectives.cpp) that supplies the library calls; everything else (names,
// parameters, definition order, the per-image loops) lives here. A backend `B` has:
//   softmax, log, logsumexp_classes, sum_classes, mean_classes   over the class axis
//   batch_size, variance, maximum, minimum, stack    the per-image spread loop
//   abs, square, sigmoid, mean_over, std_over, mean_all, repeat   elementwise, reductions
//   last_channel      the alpha plane, its channel axis kept
//   pixel_weights     lines a mask up with the rows and columns of that plane
//   neighbour_pairs, hf_mean   the high-frequency penalty's shifted copies and mean
//   kHasNormalisedObjective (and then normalised_objective), kZeroDiversityWithoutPairs
//   (and then zeros_per_image)
//
// Every objective takes the keywords it names and leaves the rest of the loop's
// six-keyword call in **kwargs; it returns one loss per image, lower is better.
#pragma once

#include "quenthor.h"

#include <array>
#include <optional>
#include <utility>

namespace quenthor {
namespace objectives {

// A loop bound from a batch size that may be a scalar tensor (TensorFlow).
inline Py_ssize_t count(py::handle n) {
    return py::int_(py::reinterpret_borrow<py::object>(n)).cast<Py_ssize_t>();
}

// The whole axis.
inline py::slice every() { return py::slice(); }

inline Py_ssize_t rank(py::handle x) {
    return static_cast<Py_ssize_t>(py::len(x.attr("shape")));
}

// 1, 2, ..., rank - 1: every axis but the batch axis.
inline py::list axes_after_batch(Py_ssize_t rank) {
    py::list axes;
    for (Py_ssize_t axis = 1; axis < rank; ++axis) axes.append(axis);
    return axes;
}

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

using RowReduction = py::object (*)(Call&, py::handle source, Py_ssize_t row);

template <class B>
py::object row_variance(Call& c, py::handle source, Py_ssize_t row) {
    return B::variance(c, source[py::int_(row)]);
}

template <class B>
py::object row_range(Call& c, py::handle source, Py_ssize_t row) {
    return B::maximum(c, source[py::int_(row)]) - B::minimum(c, source[py::int_(row)]);
}

// One value per image of `input`, row by row of `source`; rows beyond are ignored.
template <class B, RowReduction reduce>
py::object per_image(Call& c, py::handle input, py::handle source) {
    Py_ssize_t images = count(B::batch_size(c, input));
    py::list values;
    for (Py_ssize_t row = 0; row < images; ++row) values.append(reduce(c, source, row));
    return B::stack(c, values);
}

template <class B>
py::object minimise_logit_variance(Call& c) {
    return per_image<B, row_variance<B>>(c, c.arg(0), c.arg(1));
}

template <class B>
py::object minimise_prob_variance(Call& c) {
    return per_image<B, row_variance<B>>(c, c.arg(0), B::softmax(c, c.arg(1)));
}

template <class B>
py::object minimise_prob_range(Call& c) {
    return per_image<B, row_range<B>>(c, c.arg(0), B::softmax(c, c.arg(1)));
}

template <class B>
py::object minimise_logit_range(Call& c) {
    return per_image<B, row_range<B>>(c, c.arg(0), c.arg(1));
}

// --- image regularisers and alpha terms ---------------------------------------------

template <class B>
py::object minimise_diff(Call& c) {
    py::handle input = c.arg(0), orig_input = c.arg(1);
    return image_mean<B>(c, B::abs(c, input - orig_input), input);
}

template <class B>
py::object alpha_objective(Call& c) {
    py::handle input = c.arg(0);
    return image_mean<B>(c, B::sigmoid(c, B::last_channel(c, input)), input);
}

template <class B>
py::object contrast_alpha_objective(Call& c) {
    py::handle input = c.arg(0);
    py::object opacity = B::sigmoid(c, B::last_channel(c, input));
    return -B::std_over(c, opacity, axes_after_batch(rank(input)));
}

// Each pixel (h, w) weighs by 1 - alpha_mask[h][w]; the mean still counts every pixel.
template <class B>
py::object masked_alpha_objective(Call& c) {
    py::handle input = c.arg(0), alpha_mask = c.arg(1);
    py::object weights = B::pixel_weights(c, py::int_(1) - alpha_mask);
    py::object weighted = B::sigmoid(c, B::last_channel(c, input)) * weights;
    return image_mean<B>(c, weighted, input);
}

// Minus the signed mean difference over every ordered pair i < j of the normalised
// images, over the squared pair count: the same value for every image.
template <class B>
py::object maximise_diversity(Call& c) {
    py::handle input = c.arg(0);
    py::object num_tensors = B::batch_size(c, input);
    py::object nt = c.global("normalise_each")(input);
    Py_ssize_t images = count(num_tensors), pairs = 0;
    py::object diff_sum = py::int_(0);
    for (Py_ssize_t i = 0; i < images; ++i) {
        for (Py_ssize_t j = i + 1; j < images; ++j) {
            diff_sum = diff_sum + B::mean_all(c, nt[py::int_(i)] - nt[py::int_(j)]);
            ++pairs;
        }
    }
    // A lone image has no pair. TensorFlow scores it 0; PyTorch fails on the integer
    // sum, which has no `repeat`.
    if constexpr (B::kZeroDiversityWithoutPairs) {
        if (pairs == 0) return B::zeros_per_image(c, input, num_tensors);
    }
    return -(B::repeat(c, diff_sum, num_tensors) / py::int_(pairs * pairs));
}

// The mean absolute difference of each pixel to its neighbours one row down, one column
// right and one step diagonally; the backend decides what the last row and column meet.
template <class B>
py::object minimise_hf(Call& c) {
    py::handle input = c.arg(0);
    auto neighbours = B::neighbour_pairs(c, input);
    std::array<py::object, 3> terms;
    for (size_t k = 0; k < terms.size(); ++k) {
        const auto& [image, shifted] = neighbours[k];
        terms[k] = B::hf_mean(c, B::abs(c, image - shifted), input);
    }
    return (terms[0] + terms[1] + terms[2]) / py::int_(3);
}

template <class B>
py::object minimise_alpha_hf(Call& c) {
    return c.global("minimise_hf")(B::last_channel(c, c.arg(0)));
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
           "Minus the signed mean difference between the normalised images of every pair,\n"
           "over the squared number of pairs; one value, repeated for every image."});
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
