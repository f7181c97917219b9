// The Fourier parameterisation of prototypes, written once for both backends: the
// optimised tensor is a spectrum per image and channel, and every step decodes it into the
// image batch in (0, 1) that the transforms, the objectives and the logs see.
//
// Decoding: the spectrum's coefficients are scaled by 1/frequency squared (so that equal
// steps on every coefficient give an image whose power falls with frequency, faster than
// natural images' does: the optimisation then builds large, smooth shapes before fine
// texture, and other models recognise its images more often than under 1/frequency),
// turned into an image by the inverse real FFT, its colour channels mixed from a
// decorrelated space into RGB by the square root of ImageNet's colour covariance,
// squashed by the logistic function and stretched, image by image, so that its darkest
// and brightest values reach 0 and 1 (see `stretch`): the model sees the colours that the
// image's PNG file shows, which min-max scales them. An alpha channel (with `use_alpha`)
// is decoded alike but unmixed and unstretched, and starts nearly opaque; the model sees
// the colours composited over noise by that alpha, while the PNG file scales the alpha
// plane by its own minimum and maximum, so a nearly even opacity shows there as patches
// of full transparency.
//
// The spectrum of a batch is N x C x H x (W / 2 + 1) x 2 (real and imaginary parts) in
// both backends; a backend B supplies:
//   scaled_complex(c, spectrum, scale)  the complex N x C x H x (W / 2 + 1) tensor, each
//                                       coefficient times its entry of `scale`
//   inverse_fft(c, z, h, w)             the real N x C x H x W image, orthonormal scaling
//   constant(c, array, device)          a float32 tensor of a host array
//   per_channel(c, values)              C values shaped to add to a C x H x W image
//   from_channels_first(c, x)           the image in the backend's layout
// and sigmoid and the einsum of its library.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "layout.h"
#include "quenthor.h"
#include "streams.h"

namespace quenthor {
namespace parameterization {

// The start spectrum's spread: small, so that a run starts from a grey image with faint
// low-frequency colour (units: the decoded image's standard deviation before the squash).
constexpr double kStartSpread = 0.01;
// An alpha channel starts at the logistic of this: 0.95, nearly opaque, as a pixel
// prototype's alpha starts at 1, yet with a gradient to follow.
constexpr double kAlphaStart = 3.0;

// ImageNet's RGB colour covariance by its principal components (the eigenvalues and
// eigenvectors that Krizhevsky et al. 2012 published for their colour augmentation); its
// square root, columns scaled so that the strongest has length 1, maps the decorrelated
// channels to RGB.
inline std::array<std::array<double, 3>, 3> colour_mixing() {
    const double eigenvalues[3] = {0.2175, 0.0188, 0.0045};
    const double eigenvectors[3][3] = {{-0.5675, 0.7192, 0.4009},
                                       {-0.5808, -0.0045, -0.8140},
                                       {-0.5836, -0.6948, 0.4203}};
    std::array<std::array<double, 3>, 3> mixing{};
    double strongest = 0;
    for (int j = 0; j < 3; ++j) {
        double length = 0;
        for (int i = 0; i < 3; ++i) {
            mixing[i][j] = eigenvectors[i][j] * std::sqrt(eigenvalues[j]);
            length += mixing[i][j] * mixing[i][j];
        }
        strongest = std::max(strongest, std::sqrt(length));
    }
    for (auto& row : mixing)
        for (double& entry : row) entry /= strongest;
    return mixing;
}

// 1 / frequency squared over the half-spectrum of an h x w image (frequencies below one
// cycle per image counted as one), scaled to a root mean square of 1: a spectrum of
// unit-variance coefficients then decodes, orthonormally, to an image of about unit
// variance.
inline py::array_t<float> frequency_scale(Py_ssize_t h, Py_ssize_t w) {
    const Py_ssize_t half = w / 2 + 1;
    py::array_t<float> scale({h, half});
    std::vector<double> values(h * half);
    const double lowest = 1.0 / double(std::max(h, w));
    double squares = 0;
    for (Py_ssize_t y = 0; y < h; ++y) {
        // NumPy's fftfreq: 0, 1, ..., then the negative frequencies.
        const double fy = double(y <= (h - 1) / 2 ? y : y - h) / double(h);
        for (Py_ssize_t x = 0; x < half; ++x) {
            const double fx = double(x) / double(w);
            const double frequency = std::max(std::sqrt(fx * fx + fy * fy), lowest);
            const double value = 1.0 / (frequency * frequency);
            values[y * half + x] = value;
            squares += value * value;
        }
    }
    const double rms = std::sqrt(squares / double(values.size()));
    for (size_t k = 0; k < values.size(); ++k) scale.mutable_data()[k] = float(values[k] / rms);
    return scale;
}

// Channel mixing (channels x channels) and offsets: three colour channels are mixed as
// ImageNet's colours, any other count left as it is; an alpha channel (the last, with
// `alpha`) is left unmixed and offset to start nearly opaque.
inline std::pair<py::array_t<float>, py::array_t<float>> mixing_and_offset(Py_ssize_t channels,
                                                                          bool alpha) {
    const Py_ssize_t colours = alpha ? channels - 1 : channels;
    py::array_t<float> mixing({channels, channels});
    py::array_t<float> offset({channels});
    auto m = mixing.mutable_unchecked<2>();
    auto o = offset.mutable_unchecked<1>();
    const auto rgb = colour_mixing();
    for (Py_ssize_t i = 0; i < channels; ++i) {
        o(i) = (alpha && i == channels - 1) ? float(kAlphaStart) : 0.0f;
        for (Py_ssize_t j = 0; j < channels; ++j) {
            const bool colour = i < colours && j < colours;
            m(i, j) = (colour && colours == 3) ? float(rgb[i][j]) : float(i == j);
        }
    }
    return {mixing, offset};
}

// What decodes a run's spectrum: (scale, mixing, offset, height, width, alpha), the first
// three tensors on the run's device. `image_shape` is a start batch's shape in the
// backend's layout.
template <class B>
py::tuple decoder(Call& c, py::handle image_shape, bool alpha, py::handle device) {
    const Py_ssize_t channels = item(image_shape, B::channel_axis).template cast<Py_ssize_t>();
    const int height_axis = B::channel_axis == 1 ? 2 : 1;
    const Py_ssize_t h = item(image_shape, height_axis).template cast<Py_ssize_t>();
    const Py_ssize_t w = item(image_shape, height_axis + 1).template cast<Py_ssize_t>();
    auto [mixing, offset] = mixing_and_offset(channels, alpha);
    return py::make_tuple(B::constant(c, frequency_scale(h, w), device),
                          B::constant(c, mixing, device), B::constant(c, offset, device), h, w,
                          alpha);
}

// The share of each image's values, at either end, that `stretch` sets to 0 or to 1.
constexpr double kStretchTail = 0.01;
// Keeps the stretch of an image whose values are nearly all equal finite.
constexpr double kFlatRange = 1e-9;

// Each image (the first axis) stretched so that its darkest and brightest kStretchTail of
// values reach 0 and 1, clipped there. Stretched by its extremes instead, an image could
// be squeezed into a narrow, pale band by a single dark or bright dot, which the
// optimiser finds; a tail that a dot cannot fill gives it nothing to gain. Some values sit
// at 0 and at 1, so the PNG file's min-max scaling leaves the image as the model saw it.
template <class B>
py::object stretch(Call& c, py::handle x) {
    const Py_ssize_t values = layout::values_per_image(x);
    const Py_ssize_t tail = std::max<Py_ssize_t>(1, std::llround(kStretchTail * values));
    py::object high = B::kth_largest(c, x, tail);
    py::object low = -B::kth_largest(c, -x, tail);
    return B::clamp_unit(c, (x - low) / (high - low + py::float_(kFlatRange)));
}

// The image batch, in [0, 1] and the backend's layout, that `spectrum` decodes to.
template <class B>
py::object decode(Call& c, py::handle decoder, py::handle spectrum) {
    py::object scale = item(decoder, 0), mixing = item(decoder, 1), offset = item(decoder, 2);
    py::object z = B::scaled_complex(c, spectrum, scale);
    py::object x = B::inverse_fft(c, z, item(decoder, 3), item(decoder, 4));
    x = c.global(B::library).attr("einsum")("ij,njhw->nihw", mixing, x);
    x = B::from_channels_first(c, B::sigmoid(c, x + B::per_channel(c, offset)));
    if (!truthy(item(decoder, 5))) return stretch<B>(c, x);
    return B::join_channels(c, stretch<B>(c, item(x, layout::colour_index<B>())),
                            item(x, layout::alpha_index<B>()));
}

// A random start spectrum for each image of a start batch of `image_shape`, each image's
// from its own stream (`streams`, see streams.h): a host float32 array.
inline py::object start_spectrum(py::handle streams, py::handle image_shape,
                                 int channel_axis) {
    const int height_axis = channel_axis == 1 ? 2 : 1;
    py::object w = item(image_shape, height_axis + 1);
    py::tuple one = py::make_tuple(item(image_shape, channel_axis),
                                   item(image_shape, height_axis),
                                   floor_div(w, py::int_(2)) + py::int_(1), 2);
    py::object np = py::module_::import("numpy");
    auto spectrum = [&](py::object generator, Py_ssize_t) {
        return generator.attr("normal")(0.0, kStartSpread, one);
    };
    py::list spectra = streams::numpy_draws(np, streams, "spectrum", spectrum);
    return np.attr("stack")(spectra).attr("astype")(np.attr("float32"));
}

}  // namespace parameterization
}  // namespace quenthor
