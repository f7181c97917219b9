// Per-image random streams: every random draw of a run (jitter, the noise that fills
// uncovered pixels, alpha backgrounds, the noise between copies of a repeated target) is
// made for each image from a stream of its own, keyed by the call's seed, the stage and
// the image's identity. An image then gets the same draws alone, beside any neighbours,
// at any place in its call and on any worker: its draws depend on nothing else.
//
// A draw is counter-based: its seed is a hash of the image's key, the kind of draw and how
// many draws of that kind the run made before, so no state but those counts is kept. The
// backends turn a seed into values with their own generators (a reseeded torch.Generator,
// TensorFlow's stateless ops, NumPy's PCG64) or take uniforms computed here.
//
// A run's streams are an `_ImageStreams` object that the engine puts into the
// `_image_streams` context variable of the mode's transforms module for the length of the
// run. A transform called outside a run (by a user) gets streams of fresh keys, drawn
// from the library's global generator at that call.
#pragma once

#include "quenthor.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quenthor::streams {

// A 64-bit key of a sequence of ints (any size, negative too, taken modulo 2^64) and
// texts: equal sequences give equal keys in every process.
uint64_t key_of(py::handle parts);

// Keys for the streams of draws outside a run, one per image (a list of Python ints),
// from a library's global generator: the backends' `fresh_keys`, or numpy_keys.
using FreshKeys = py::list (*)(Call& c, Py_ssize_t images);

// The images' streams for a run of `images` images: the run's, from the module's
// `_image_streams`, or, outside a run, new ones whose keys `fresh_keys` draws.
py::object of_run(Call& c, Py_ssize_t images, FreshKeys fresh_keys);

// Keys for draws outside a run, one per image, from NumPy's global generator (the
// module's `np`).
py::list numpy_keys(Call& c, Py_ssize_t images);

// One seed per image (below 2^63, so that an int64 holds it) for the next draw of `kind`.
std::vector<uint64_t> seeds(py::handle streams, const char* kind);
// The seeds as a Python list of ints.
py::list seed_list(py::handle streams, const char* kind);
// `count` uniforms in [0, 1) per image for the next draw of `kind`: a (images, count)
// float64 NumPy array.
py::object uniforms(py::handle streams, const char* kind, int count);
// `count` uniforms in [0, 1) from one seed.
std::vector<double> uniforms_of(uint64_t seed, int count);

// The next draw of `kind` for every image, each from a generator (PCG64) of the NumPy
// module `np` of its own, seeded from its stream: what `draw(generator, image)` returns
// for image 0, 1, ..., in a list.
template <class Draw>
py::list numpy_draws(py::handle np, py::handle streams, const char* kind, Draw&& draw) {
    py::object default_rng = np.attr("random").attr("default_rng");
    py::list drawn;
    Py_ssize_t image = 0;
    for (uint64_t seed : seeds(streams, kind))
        drawn.append(draw(default_rng(py::int_(seed)), image++));
    return drawn;
}

// Binds `_ImageStreams` and the context variable `_image_streams` in a module.
void define(Module& m);

// Draws of a run that only logging uses (the loop's alpha-collapsed image) come from
// streams of their own: they leave the run's own draws as they were, however often the
// run logs. Inactive when the run has no streams.
class LoggingDraws {
public:
    explicit LoggingDraws(py::object streams);
    ~LoggingDraws();
    LoggingDraws(const LoggingDraws&) = delete;
    LoggingDraws& operator=(const LoggingDraws&) = delete;

private:
    py::object streams_;
};

}  // namespace quenthor::streams
