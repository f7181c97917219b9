// quenthor.utils: devices, seeding, class labels, image normalisation and the
// entanglement measure. Its star import hands `torch` and `os` to the modules that
// rely on them; TensorFlow is touched only once a "tf" run has loaded it. The module is
// this one file.
#include "quenthor.h"
#include "tensorflow.h"

#include <vector>

namespace quenthor {
namespace {

// TensorFlow costs seconds to import, so it is used only when already loaded.
py::object loaded_tensorflow(Call& c) {
    py::dict modules = c.global("sys").attr("modules");
    py::str name("tensorflow");
    if (!in(name, modules)) return py::none();
    return item(modules, name);
}

py::object get_device(Call& c) {
    py::handle mode = c.arg(0);
    if (eq(mode, py::str("tf"))) {
        py::object tf = import_tensorflow();
        bool gpu = py::len(tf.attr("config").attr("list_physical_devices")("GPU")) > 0;
        return py::str(gpu ? "/GPU:0" : "/CPU:0");
    }
    py::object torch = c.global("torch");
    if (truthy(torch.attr("cuda").attr("is_available")())) return py::str("cuda");
    py::object backends = torch.attr("backends");
    if (py::hasattr(backends, "mps") && truthy(backends.attr("mps").attr("is_available")()))
        return py::str("mps");
    return py::str("cpu");
}

py::object set_seed(Call& c) {
    // Python's random takes no NumPy integer: every integer goes on as an int.
    py::object seed = is_index(c.arg(0)) ? py::object(index(c.arg(0)))
                                          : py::reinterpret_borrow<py::object>(c.arg(0));
    c.global("random").attr("seed")(seed);
    c.global("np").attr("random").attr("seed")(seed);
    c.global("torch").attr("manual_seed")(seed);
    py::object tf = loaded_tensorflow(c);
    // Keras' own seeding covers TensorFlow's global seed and the random layers.
    if (!tf.is_none()) tf.attr("keras").attr("utils").attr("set_random_seed")(seed);
    return py::none();
}

// The label of one class, or of a target: its classes' names joined by "+". Labels are
// the class names as they are, in tables, charts and log keys; whoever makes a file name
// of one makes it file-name safe.
py::str label_of(py::handle classes, py::handle class_list) {
    if (is_index(classes)) return py::str(item(class_list, classes));
    py::list parts;
    for (py::handle index : classes) parts.append(py::str(item(class_list, index)));
    if (parts.empty()) return py::str("none");
    return py::str("+").attr("join")(parts);
}

py::object get_labels(Call& c) {
    py::handle classes = c.arg(0), class_list = c.arg(1), probs = c.arg(2);
    py::list labels;
    if (is_none(probs)) {
        for (py::handle item : classes) labels.append(label_of(item, class_list));
        return labels;
    }
    // Captions: each target's label with the probability of its classes together.
    py::object np = c.global("np");
    py::object probabilities = np.attr("asarray")(probs);
    Py_ssize_t row = 0;
    for (py::handle target : classes) {
        py::object indices = is_index(target) ? py::object(py::list(py::make_tuple(target)))
                                              : py::reinterpret_borrow<py::object>(target);
        py::object columns = np.attr("asarray")(indices, "dtype"_a = "int64");
        py::object p = item(item(probabilities, row), columns).attr("sum")();
        labels.append(py::str("{}: {:.3f}").format(label_of(target, class_list),
                                                   py::float_(p)));
        ++row;
    }
    return labels;
}

// `x` stretched from [low, high] onto [0, 1], as float32. Values may span more than their
// type holds (float32's -3e38 to 3e38): halves of them never do.
py::object stretched(py::handle np, py::object x, py::handle low, py::handle high) {
    py::int_ two(2);
    py::object half_range = high / two - low / two;
    py::object scaled;
    if (!gt(half_range, py::int_(0))) {
        // A constant image has no range to stretch: it keeps its own value, clipped into
        // [0, 1], so a fully opaque alpha plane stays opaque and a flat grey stays grey.
        scaled = np.attr("clip")(x, 0, 1);
    } else if (lt(half_range, py::object(np.attr("finfo")(x.attr("dtype")).attr("max")) / two)) {
        scaled = (x - low) / (high - low);
    } else {
        scaled = (x / two - low / two) / half_range;
    }
    return scaled.attr("astype")(np.attr("float32"), "copy"_a = false);
}

// The finite values set the scale: an infinity would make the range infinite, every
// finite value 0 and itself NaN, so a single one would blacken a whole PNG. Infinities go
// to the ends instead, and NaN, which has no place on any scale, to 0. The values are
// read at their own precision: a float64 beyond float32's range is no infinity.
py::object normalise(Call& c) {
    py::object np = c.global("np");
    py::object float32 = np.attr("float32");
    py::object x = np.attr("asarray")(c.arg(0));
    x = x.attr("astype")(np.attr("result_type")(x, float32), "copy"_a = false);
    py::object isfinite = np.attr("isfinite");
    if (eq(x.attr("size"), py::int_(0))) return x.attr("astype")(float32);
    py::object low = x.attr("min")(), high = x.attr("max")();
    // A NaN anywhere makes both NaN.
    if (truthy(isfinite(low)) && truthy(isfinite(high))) return stretched(np, x, low, high);
    py::object finite = isfinite(x);
    py::object values = item(x, finite);
    py::object ends = np.attr("isposinf")(x);
    if (eq(values.attr("size"), py::int_(0))) return ends.attr("astype")(float32);
    py::object scaled = stretched(np, x, values.attr("min")(), values.attr("max")());
    return np.attr("where")(finite, scaled, ends).attr("astype")(float32, "copy"_a = false);
}

// Each class's logit change, relative to the largest change of its row: the target
// that the prototype was optimised for scores about 1, classes that rose with it
// score high, classes that fell score negative.
py::object calc_entanglement(Call& c) {
    py::object np = c.global("np");
    py::object orig = np.attr("asarray")(c.arg(0), "dtype"_a = np.attr("float64"));
    py::object logits = np.attr("asarray")(c.arg(1), "dtype"_a = np.attr("float64"));
    py::object delta = np.attr("atleast_2d")(logits - orig);
    py::object scale = np.attr("abs")(delta).attr("max")("axis"_a = -1, "keepdims"_a = true);
    scale = np.attr("where")(np.attr("greater")(scale, 0), scale, 1.0);
    return delta / scale;
}

}  // namespace
}  // namespace quenthor

QUENTHOR_MODULE(utils, "Devices, seeding, labels, normalisation and entanglement.") {
    using namespace quenthor;
    m.import_as("os", "os");
    m.import_as("sys", "sys");
    m.import_as("random", "random");
    m.import_as("numpy", "np");
    m.import_as("torch", "torch");

    m.def({"get_device", {"mode"}, get_device,
           "The compute device for a backend mode: \"cuda\", \"mps\" or \"cpu\" for \"pt\";\n"
           "\"/GPU:0\" or \"/CPU:0\" for \"tf\". A plain string, so it serialises as JSON."});
    m.def({"set_seed", {"seed"}, set_seed,
           "Seeds Python's random, NumPy and PyTorch, and TensorFlow and Keras when loaded."});
    m.def({"get_labels", {"classes", "class_list", "probs"}, get_labels,
           "One label per class index or target (its classes' names joined by \"+\", \"none\"\n"
           "when empty). With `probs` (targets by classes), one caption\n"
           "per target instead: the label and the summed probability of its classes."},
          py::make_tuple(py::none()));
    m.def({"normalise", {"x"}, normalise,
           "Min-max scales an array into [0, 1], as float32: its finite values span the\n"
           "range, +inf goes to 1, and -inf and NaN to 0. An array whose finite values are\n"
           "all equal keeps them, clipped into [0, 1]."});
    m.def({"calc_entanglement", {"orig_logits", "logits"}, calc_entanglement,
           "Entanglement of every (target, class) pair: the class's logit change from the\n"
           "start image to the prototype over the largest change of that target's row."});

    m.set("__all__", py::list(py::make_tuple("torch", "os", "get_device", "set_seed", "get_labels",
                                    "normalise", "calc_entanglement")));
}
