// What tells a call's model apart in its saved results, beside the settings: a digest of
// its weights, and the logits that it gives, after the call's preprocessing, on a fixed
// probe image. Another model of the same output size, other weights or another
// preprocessing (a flip, a scale) then show, and a resumed call refuses their results
// (saved_results.cpp). Both are taken in the calling process, whichever process runs the
// batches.
//
// The digest hashes the weights' bytes as they are, by SHA-256, which the processor
// computes in hardware: about 80 ms for ResNet-50's 100 MB in PyTorch, 150 ms in Keras,
// whose weights are copied out first (bench/bench_resume_fingerprint.py). It covers what
// a state dict or Keras' `weights` hold; a model without either (a callable that wraps
// one) has only the probe.
//
// The probe's logits are kept as numbers, one per class, and compared within a
// tolerance: the kernels' rounding moves them with the thread count and the device's
// settings, which an exact digest would refuse; other weights, a flip or a scale of the
// image move them by percents of their scale.
#include "generation_state.h"

#include <cmath>

#include "checks.h"
#include "model_output.h"

namespace quenthor::engine {

namespace {

// Of the probe logits' largest magnitude. Between 1 and 8 threads, rounding moved them by
// at most 4.2e-7 of it (ResNet-18 and -50 in PyTorch, ResNet-50 in Keras; a small CNN
// under mixed float16 not at all); a horizontal flip of the probe image moved them by
// 1.5e-2 to 3.6e-2, a scale of 1.1 by 1e-1 (all of untrained weights).
constexpr double kProbeTolerance = 1e-3;

// The probe image's seed, and the side of its coarse blocks in pixels.
constexpr int kProbeSeed = 20240611;
constexpr int kBlock = 8;

// The type and shape of a tensor, hashed before its bytes: the same bytes read as
// another type or shape are other weights.
py::bytes header_of(py::handle dtype, py::handle shape) {
    py::tuple lengths(py::reinterpret_borrow<py::object>(shape));
    py::str text = py::str("{}{};").format(py::str(dtype), lengths);
    return text.attr("encode")();
}

void hash_torch_weights(py::handle digest, py::handle model) {
    py::object torch = py::module_::import("torch");
    for (py::handle value : model.attr("state_dict")().attr("values")()) {
        if (!truthy(torch.attr("is_tensor")(value))) {
            // A module's extra state: whatever its own `repr` says of it.
            digest.attr("update")(py::str(py::repr(value)).attr("encode")());
            continue;
        }
        digest.attr("update")(header_of(value.attr("dtype"), value.attr("shape")));
        // Sparse and quantised tensors have no plain bytes: the probe covers them.
        if (!eq(value.attr("layout"), torch.attr("strided")) || truthy(value.attr("is_quantized")))
            continue;
        py::object flat = value.attr("detach")().attr("cpu")().attr("contiguous")().attr(
            "reshape")(-1);
        digest.attr("update")(flat.attr("view")(torch.attr("uint8")).attr("numpy")());
    }
}

void hash_keras_weights(Call& c, py::handle digest, py::handle variables) {
    py::object np = c.global("np");
    for (py::handle variable : variables) {
        py::object array = np.attr("ascontiguousarray")(np.attr("asarray")(variable));
        digest.attr("update")(header_of(array.attr("dtype"), array.attr("shape")));
        digest.attr("update")(array.attr("reshape")(-1).attr("view")(np.attr("uint8")));
    }
}

// One image of the call's input shape (the samples' with samples): coarse random blocks,
// large shapes that a flip or a shift moves, under fine noise, from a seed of its own.
py::object probe_image(Generation& g) {
    py::object np = g.np();
    py::tuple shape = g.has_samples()
                          ? py::tuple(item(g.samples.attr("shape"), span(1, std::nullopt)))
                          : py::tuple(g.c.global("tuple")(g.config.attr("input_dim")));
    py::tuple image_shape = add(py::make_tuple(1), shape);
    py::object random = np.attr("random").attr("default_rng")(kProbeSeed);
    py::list coarse_shape;
    const Py_ssize_t channel_axis = g.layout.channel_axis;
    for (Py_ssize_t axis = 0; axis < length(image_shape); ++axis) {
        const Py_ssize_t side = image_shape[axis].cast<Py_ssize_t>();
        const bool spatial = axis > 0 && axis != channel_axis;
        coarse_shape.append(spatial ? (side + kBlock - 1) / kBlock : side);
    }
    py::object blocks = random.attr("random")(py::tuple(coarse_shape), "dtype"_a = "float32");
    py::list crop;
    for (Py_ssize_t axis = 0; axis < length(image_shape); ++axis) {
        if (axis > 0 && axis != channel_axis)
            blocks = np.attr("repeat")(blocks, kBlock, "axis"_a = axis);
        crop.append(span(0, image_shape[axis].cast<Py_ssize_t>()));
    }
    blocks = item(blocks, py::tuple(crop));
    py::object noise = random.attr("random")(image_shape, "dtype"_a = "float32");
    return blocks * py::float_(0.75) + noise * py::float_(0.25);
}

template <class B>
py::object probe_output(Generation& g) {
    Call& c = g.c;
    py::object device = g.config.attr("device");
    py::object logits;
    With scope = B::device_scope(c, device);
    With quiet = B::without_gradients(c);
    py::object batch = B::start_batch(c, probe_image(g), device);
    // Samples go to the model unprocessed: their results do not depend on it.
    if (!g.has_samples())
        for (py::handle step : preprocessing_steps(g)) batch = step(batch);
    logits = B::host(c, logits_tensor(g.model(batch)));
    quiet.close();
    scope.close();
    return logits;
}

// The probe's logits of the calls before, by model (held weakly): a call of the same model
// object, weights, preprocessing, input shape and device takes them again. Every eager
// call of a Keras model under a mixed-precision policy traces a function anew (Keras
// averages float16 values in one), and TensorFlow warns once five such traces pile up.
class ProbeMemo {
public:
    ProbeMemo(Generation& g, py::handle weights) : g_(g) {
        // A model without weights to digest may change unseen between calls.
        if (weights.is_none()) return;
        py::list steps;
        try {
            py::object weak = py::module_::import("weakref").attr("ref");
            for (py::handle step : preprocessing_steps(g)) steps.append(weak(step));
            memo_ = g.c.global("_probes");
            // Whether the model can be held weakly, as a key.
            memo_.attr("get")(g.model);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            memo_ = py::none();
            return;
        }
        py::object shape = g.has_samples() ? item(g.samples.attr("shape"), from(1))
                                           : g.config.attr("input_dim");
        key_ = py::make_tuple(weights, py::str(g.config.attr("device")),
                              g.c.global("tuple")(shape), py::bool_(g.has_samples()));
        steps_ = steps;
    }

    py::object logits() const {
        if (memo_.is_none()) return py::none();
        py::object entry = memo_.attr("get")(g_.model);
        if (entry.is_none() || !eq(item(entry, 0), key_)) return py::none();
        py::list steps = preprocessing_steps(g_);
        py::object held = item(entry, 1);
        if (length(held) != length(steps)) return py::none();
        for (Py_ssize_t i = 0; i < length(steps); ++i)
            if (!item(held, i)().is(item(steps, i))) return py::none();
        return item(entry, 2);
    }

    void keep(py::handle logits) const {
        if (!memo_.is_none()) memo_[g_.model] = py::make_tuple(key_, steps_, logits);
    }

private:
    Generation& g_;
    py::object memo_ = py::none(), key_ = py::none(), steps_ = py::none();
};

}  // namespace

py::object weights_digest(Generation& g) {
    py::object digest = g.c.global("hashlib").attr("sha256")();
    if (g.pt) {
        if (!py::hasattr(g.model, "state_dict")) return py::none();
        hash_torch_weights(digest, g.model);
    } else {
        py::object variables = py::getattr(g.model, "weights", py::none());
        if (variables.is_none()) return py::none();
        hash_keras_weights(g.c, digest, variables);
    }
    // 128 bits tell weights apart as well as all 256, in half the text.
    return item(digest.attr("hexdigest")(), up_to(32));
}

py::object probe_logits(Generation& g, py::handle weights) {
    ProbeMemo memo(g, weights);
    py::object known = memo.logits();
    if (!known.is_none()) return known;
    py::object output;
    try {
        output = g.pt ? probe_output<Torch>(g) : probe_output<TensorFlow>(g);
    } catch (py::error_already_set& e) {
        // A model that fails here fails on the call's own first image too, where the
        // call says why.
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
    py::object logits = g.np().attr("asarray")(output, "dtype"_a = "float64");
    py::tuple shape = logits.attr("shape");
    if (shape.size() != 2 || !eq(shape[0], py::int_(1))) return py::none();
    memo.keep(item(logits, 0));
    return item(logits, 0);
}

std::string probe_difference(Generation& g, py::handle there, py::handle here) {
    if (here.is_none()) return "";
    const std::string what = "probe_logits: ";
    if (there.is_none()) return what + "none there";
    if (!eq(there.attr("shape"), here.attr("shape")))
        return what + std::to_string(length(there)) + " classes there, " +
               std::to_string(length(here)) + " here";
    py::object np = g.np();
    // NaN where both have it is no difference.
    py::object both_nan = np.attr("isnan")(there) & np.attr("isnan")(here);
    py::object apart = np.attr("where")(both_nan, 0.0, np.attr("abs")(
                                                           np.attr("subtract")(there, here)));
    py::object magnitudes = np.attr("abs")(np.attr("concatenate")(list_of({there, here})));
    const double scale = np.attr("nanmax")(np.attr("append")(magnitudes, 0.0)).cast<double>();
    const double largest = np.attr("max")(apart).cast<double>();
    const double tolerance = kProbeTolerance * scale;
    if (!std::isnan(largest) && largest <= tolerance) return "";
    return what + std::string(py::str("up to {:.3g} apart, beyond rounding ({:.3g})")
                                  .format(largest, tolerance)) +
           ": the model, or its preprocessing, gives other logits on a fixed image";
}

}  // namespace quenthor::engine
