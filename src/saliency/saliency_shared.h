// Hierarchical perturbation, written once for both backends. The body is a template over a
// backend struct (the perturbation sections of Torch in torch.h and TensorFlow in
// tensorflow.h) that supplies the library calls; the geometry, the window schedule, the
// thresholds, the scoring order, the composites and the log calls live here. A backend
// `B` has, besides abs and softmax:
//   perturbation_identity, perturbation_input        the Logger's transform; image and model set up
//   equals_one, true_indices                         a target_mask row's marked classes
//   class_selector, class_logits                     the isolated classes' logits of a batch
//   scoring_model                                    the model as the image's scores call it
//   no_grad                                          a context manager, or None
//   zeros, from_host, to_host, result                tensors made, copied to NumPy, returned
//   logged_images                                    image batches in the Logger's layout
//   blur, noise, fade                                the named substrates
//   mean_image, min_image, max_image, relu, abs       per-class reductions over (-1, -2)
//   threshold_variance, maxima_variance              the "var" spreads (n - 1 or n)
//   cells_to_pixels                                  cell masks brought to pixel size
//   substitute                                       the image with one block of substrate
//   per_class, class_flags                           reshape to (-1, 1, 1, 1); pass flags
//   depth_product, repeat_classes, concat_channels   the composites
//   saliency_normalise                               the module's `normalise`
//
// The shortcuts below change no result: the model gets one call per selected window on
// one image, windows are scored from the last selected to the first, and the sums run in
// that order. What they make cheaper is the work around the model calls: a window's mask
// is brought to pixel size once (one plane, not one per class), the substituted image is
// built only when its window is scored, and the threshold test reads the window's
// interpolated footprint from nine probe planes per depth instead of interpolating every
// window (see FootprintTest, window_footprints.h).
#pragma once

#include "quenthor.h"
#include "window_footprints.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quenthor {
namespace saliency {

inline Py_ssize_t as_size(py::handle value) {
    return py::int_(py::reinterpret_borrow<py::object>(value)).cast<Py_ssize_t>();
}

// A host array's values as doubles (float32 converts exactly), flattened.
inline std::vector<double> host_values(Call& c, py::handle host) {
    py::array_t<double, py::array::c_style> values =
        c.global("np").attr("asarray")(host, "dtype"_a = "float64").attr("ravel")();
    return std::vector<double>(values.data(), values.data() + values.size());
}


// What one call works on.
struct Run {
    py::object config, model, logger, device, input, substrate, interp_mode;
    py::object scorer;  // the model as it scores the image and its windows
    py::object class_selector, output, saliency;
    std::vector<py::object> depth_rows;  // depth_saliency, one tensor per depth (row 0 unused)
    Py_ssize_t classes = 0, height = 0, width = 0, max_depth = 0;
    bool mean_threshold = false, var_threshold = false, bilinear = false;
};

// The last completed depth's composites and step.
struct Composite {
    py::object logits, probs, input_c, input_a, n_input, step;
};

// A ValueError whose text starts with the function's name.
[[noreturn]] inline void fail(const std::string& why) {
    throw py::value_error("hierarchical_perturbation: " + why);
}

// The class index that each row of `target_mask` marks with its one entry equal to 1
// (1, 1.0 and True alike), as [[index], ...]: the selector of one logit per class. A
// row that marks none or several would leave the class's logit drop without a single
// column to come from, so it is refused here, before the model runs.
template <class B>
py::list class_indices(Call& c, py::handle target_mask) {
    py::list class_ix;
    Py_ssize_t r = 0;
    for (py::handle row : target_mask) {
        const std::string name = "target_mask row " + std::to_string(r);
        py::object flags = B::equals_one(c, row);
        if (is_none(flags))
            throw py::type_error("hierarchical_perturbation: " + name + " is a " +
                                 std::string(py::str(py::type::handle_of(row).attr("__name__"))) +
                                 ", which does not compare with 1 entry by entry; give "
                                 "target_mask as an array or a tensor");
        // A scalar row (of a one-dimensional mask) compares to a single flag, which may be
        // a plain bool without `ndim`.
        const Py_ssize_t axes = py::hasattr(flags, "ndim") ? as_size(flags.attr("ndim")) : 0;
        if (axes == 0)
            fail("target_mask must be two-dimensional, one row per class to isolate, but its "
                 "row " + std::to_string(r) + " is a single value; a mask of one class is one "
                 "row, of shape (1, number of classes)");
        if (axes != 1)
            fail("target_mask must be two-dimensional, one row per class to isolate, but its "
                 "row " + std::to_string(r) + " has " + std::to_string(axes) + " axes");
        py::list hits = B::true_indices(c, flags);
        const std::string rule = "; each row must mark exactly one class, with a 1 at that "
                                 "class's index";
        if (hits.empty()) fail(name + " has no entry equal to 1" + rule);
        if (hits.size() > 1) {
            std::string where;
            for (size_t i = 0; i < std::min<size_t>(hits.size(), 5); ++i)
                where += (i ? ", " : "") + std::string(py::str(hits[i]));
            if (hits.size() > 5) where += ", ...";
            fail(name + " has " + std::to_string(hits.size()) + " entries equal to 1 (at "
                 "indices " + where + ")" + rule);
        }
        class_ix.append(std::move(hits));
        ++r;
    }
    return class_ix;
}

// A tensor's extents as host integers.
inline std::vector<Py_ssize_t> extents(py::handle tensor) {
    std::vector<Py_ssize_t> out;
    py::object shape = tensor.attr("shape");
    for (py::handle extent : shape) out.push_back(as_size(extent));
    return out;
}

// A shape as Python writes the tuple: (3, 16, 16), (16,).
inline std::string shape_text(const std::vector<Py_ssize_t>& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Cells per side of the coarsest grid, before the first depth doubles it.
inline Py_ssize_t start_cells(Py_ssize_t dim) {
    return Py_ssize_t(std::max(std::ceil(std::log2(double(dim))), 1.0) / 2);
}

// The depths an image whose shorter side is `dim` allows; under 4 pixels, none.
inline Py_ssize_t deepest(Py_ssize_t dim) {
    const Py_ssize_t cells = start_cells(dim);
    if (cells == 0) return 0;
    return std::max<Py_ssize_t>(Py_ssize_t(std::log2(double(dim) / double(cells))) - 1, 0);
}

// Whether an axis this long could hold an image's channels: grey, RGB or RGBA.
inline bool channel_like(Py_ssize_t extent) { return extent == 1 || extent == 3 || extent == 4; }

// Refuses an `input` that is not one channels-first image, (1, C, H, W), with a grid to
// refine. Layouts are told apart only where the image fails anyway: a channels-first
// image 4 pixels wide runs, whatever its channel count.
inline void check_image(const std::vector<Py_ssize_t>& shape) {
    const std::string text = shape_text(shape);
    if (shape.size() != 4 || shape[0] != 1)
        fail("input must be a batch of one image, (1, C, H, W) with the channels first; its "
             "shape is " + text +
             (shape.size() == 3 ? " (a single image takes a batch axis in front: input[None])"
                                : ""));
    if (deepest(std::min(shape[2], shape[3])) >= 1) return;
    const bool first = channel_like(shape[1]), last = channel_like(shape[3]);
    if (last && !first)
        fail("input of shape " + text + " looks channels last: its last axis (" +
             std::to_string(shape[3]) + ") looks like a channel count and axis 1 (" +
             std::to_string(shape[1]) + ") does not. hierarchical_perturbation takes channels "
             "first, (1, C, H, W), and calls the model on that layout too");
    std::string small = "the input image of " + std::to_string(shape[2]) + " x " +
                        std::to_string(shape[3]) + " pixels is too small: its shorter side "
                        "needs at least 4 pixels";
    if (last)
        small += " (read channels first, (1, C, H, W), from input of shape " + text +
                 "; if that is channels last instead, move its channels to axis 1)";
    fail(small);
}

// The depth's per-class thresholds (one value with "var") on the host.
template <class B>
std::vector<double> thresholds(Call& c, const Run& run) {
    py::object threshold;
    if (run.mean_threshold) {
        threshold = B::mean_image(c, run.saliency);
    } else {
        py::object low = B::min_image(c, run.saliency);
        threshold = low + (B::max_image(c, run.saliency) - low) / py::int_(2);
    }
    if (run.var_threshold) threshold = -B::threshold_variance(c, threshold);
    return host_values(c, B::to_host(c, threshold));
}

// Pass flags from per-class window maxima: the negated spread across classes against
// the single "var" threshold, else each class against its own threshold. Ties pass.
template <class B>
std::vector<double> pass_flags(Call& c, const Run& run, const std::vector<double>& maxima,
                               const std::vector<double>& threshold, py::handle maxima_tensor) {
    std::vector<double> local;
    if (run.var_threshold) {
        local = host_values(c, B::to_host(c, -B::maxima_variance(c, maxima_tensor)));
    } else {
        local = maxima;
    }
    if (local.size() != threshold.size())
        throw py::value_error(
            "hierarchical_perturbation: window scores and thresholds differ in size");
    std::vector<double> passed(local.size());
    for (size_t k = 0; k < local.size(); ++k) passed[k] = local[k] >= threshold[k] ? 1.0 : 0.0;
    return passed;
}

// The fast test for this depth, when the interpolation and the values allow it.
template <class B>
std::optional<FootprintTest> footprint_test(Call& c, const Run& run, Py_ssize_t cells) {
    if (!run.bilinear) return std::nullopt;
    // The arrays are read as the sizes below say; an interpolation (the module's `F` or
    // `tf`, which a caller may replace) that gives other sizes leaves the full-size test.
    const Py_ssize_t plane = run.height * run.width;
    py::object saliency = B::to_host(c, run.saliency);
    if (!is_float32(saliency)) return std::nullopt;
    auto values = py::array_t<float, py::array::c_style>::ensure(saliency);
    if (values.size() != run.classes * plane || !FootprintTest::all_finite(values))
        return std::nullopt;
    auto interpolate = [&](py::array_t<float> planes, Py_ssize_t rows, Py_ssize_t cols) {
        return B::to_host(c, B::cells_to_pixels(c, B::from_host(c, planes, run.device),
                                                rows, cols, run.interp_mode));
    };
    auto rows = FootprintTest::measure(
        interpolate(FootprintTest::single_cells(cells, true), run.height, 1), cells, run.height);
    auto cols = FootprintTest::measure(
        interpolate(FootprintTest::single_cells(cells, false), 1, run.width), cells, run.width);
    if (!rows || !cols) return std::nullopt;
    py::object host_probes = interpolate(FootprintTest::probe_cells(cells), run.height, run.width);
    if (!is_float32(host_probes)) return std::nullopt;
    auto probes = py::array_t<float, py::array::c_style>::ensure(host_probes);
    if (probes.size() != 9 * plane) return std::nullopt;
    return FootprintTest(std::move(*rows), std::move(*cols), probes, values, run.classes);
}

// Both loops of a depth run over the module's `tqdm`, looked up when they start, and a
// bar that the caller put in its place drives them: each column the enumeration bar
// yields has its windows tested, and each item of the scoring bar scores one window.
// What a bar yields is checked before C++ relies on it.

// A window start column that the enumeration bar yielded: an integer from -1 to
// cells - 1. Outside that the window would lie off the grid.
inline Py_ssize_t window_column(py::handle value, Py_ssize_t cells) {
    py::int_ x = index(value);
    if (lt(x, py::int_(-1)) || ge(x, py::int_(cells)))
        throw py::index_error("hierarchical_perturbation: the progress bar (tqdm) yielded window "
                              "column " + std::string(py::str(x)) + ", outside the grid's "
                              "columns -1 to " + std::to_string(cells - 1));
    return x.cast<Py_ssize_t>();
}

// Every window of the depth, in enumeration order (x outer, y inner); the selected ones
// with their pass flags.
template <class B>
std::vector<Window> select_windows(Call& c, const Run& run, Py_ssize_t cells) {
    std::vector<double> threshold = thresholds<B>(c, run);
    std::optional<FootprintTest> fast = footprint_test<B>(c, run, cells);
    std::vector<Window> selected;
    py::object columns = c.global("tqdm")(c.global("range")(-1, cells));
    bool enumerated = false;
    for (py::handle column : columns) {
        safe_point();
        enumerated = true;
        const Py_ssize_t x = window_column(column, cells);
        for (Py_ssize_t y = -1; y < cells; ++y) {
            Window w{std::max<Py_ssize_t>(0, x), std::max<Py_ssize_t>(0, y),
                     std::min(x + 2, cells), std::min(y + 2, cells), {}};
            std::vector<double> maxima;
            py::object maxima_tensor;
            if (fast) {
                maxima = fast->maxima(w);
                if (run.var_threshold) {
                    py::array_t<float> host({run.classes, Py_ssize_t(1)});
                    for (Py_ssize_t k = 0; k < run.classes; ++k)
                        host.mutable_data()[k] = float(maxima[k]);
                    maxima_tensor = B::from_host(c, host, run.device);
                }
            } else {
                py::object mask = B::cells_to_pixels(
                    c, B::from_host(c, window_plane(cells, w, 1.0f, 0.0f), run.device),
                    run.height, run.width, run.interp_mode);
                py::object local = mask * run.saliency;
                if (!run.var_threshold) local = B::relu(c, local);
                maxima_tensor = B::max_image(c, local);
                maxima = host_values(c, B::to_host(c, maxima_tensor));
            }
            w.passed = pass_flags<B>(c, run, maxima, threshold, maxima_tensor);
            bool any = std::any_of(w.passed.begin(), w.passed.end(),
                                   [](double f) { return f != 0; });
            if (any) selected.push_back(std::move(w));
        }
    }
    // Not "no window passed": no window was tested at all.
    if (!enumerated)
        throw std::runtime_error("hierarchical_perturbation: the progress bar (tqdm) over the " +
                                 std::to_string(cells + 1) +
                                 " window columns yielded none, so no window was tested");
    return selected;
}

// The scoring pass: the model on each selected window's substituted image, last selected
// first; each class's logit drop, spread over the window's footprint, adds to the
// saliency of all depths and of this one.
template <class B>
void score_windows(Call& c, Run& run, std::vector<Window>& windows, Py_ssize_t cells,
                   Py_ssize_t depth) {
    const Py_ssize_t y_cell = run.height / cells, x_cell = run.width / cells;
    const std::string selected = std::to_string(windows.size());
    py::object passes = c.global("tqdm")(c.global("range")(py::int_(windows.size())));
    bool scored = false;
    for (py::handle pass : passes) {
        (void)pass;
        safe_point();
        // Each item takes the last selected window still unscored; an item past the last
        // window has none to take.
        if (windows.empty())
            throw py::index_error("hierarchical_perturbation: the progress bar (tqdm) over the " +
                                  selected + " selected windows yielded more items than that");
        scored = true;
        Window w = std::move(windows.back());
        windows.pop_back();
        // Built now rather than at selection, so a depth holds one substituted image at a
        // time.
        py::object subs_in = B::substitute(c, run.input, run.substrate, w.y1 * y_cell,
                                           w.y2 * y_cell, w.x1 * x_cell, w.x2 * x_cell);
        py::object masks = B::cells_to_pixels(
            c, B::from_host(c, window_plane(cells, w, 0.0f, 1.0f), run.device), run.height,
            run.width, run.interp_mode);
        py::object drop = B::relu(c, run.output - B::class_logits(c, run.scorer, subs_in,
                                                                  run.class_selector));
        py::object sal = B::per_class(c, drop) * B::abs(c, masks - py::int_(1)) *
                         B::per_class(c, B::class_flags(c, w.passed, run.device));
        run.saliency += sal;
        run.depth_rows[depth] += sal;
    }
    if (!scored)
        throw std::runtime_error("hierarchical_perturbation: the progress bar (tqdm) over the " +
                                 selected + " selected windows yielded none, so no window "
                                 "was scored");
}

// The composites of a completed depth: the normalised image where salient, the substrate
// elsewhere, one per class, with their logits.
template <class B>
Composite composite(Call& c, const Run& run, Py_ssize_t depth) {
    py::object normalise_each = c.global("normalise_each");
    Composite out;
    py::object n_saliency = normalise_each(B::depth_product(c, run.depth_rows));
    out.n_input = B::repeat_classes(c, normalise_each(run.input), run.classes);
    out.input_a = B::concat_channels(c, out.n_input, n_saliency);
    out.input_c = out.n_input * n_saliency + run.substrate * (py::int_(1) - n_saliency);
    out.logits = run.model(out.input_c);
    out.probs = B::softmax(c, out.logits);
    py::object fraction = py::int_(depth) / py::int_(run.max_depth);
    out.step = c.global("int")(fraction * run.config.attr("max_steps"));
    return out;
}

template <class B>
void log_composite(Call& c, const Run& run, const Composite& shown, bool final) {
    auto host = [&](py::handle x) { return B::to_host(c, x); };
    auto images = [&](py::handle x) { return B::logged_images(c, run.config, B::to_host(c, x)); };
    run.logger.attr("verbose_log")(shown.step, host(shown.logits), host(shown.probs), py::none(),
                                   images(shown.input_c), images(shown.input_a),
                                   images(shown.n_input), py::none(), "final"_a = final);
}

template <class B>
py::object perturb(Call& c) {
    py::handle config = c.arg(0), model = c.arg(1), target_mask = c.arg(2);
    py::handle base_classes = c.arg(6), threshold_mode = c.arg(8);
    py::object type = py::reinterpret_borrow<py::object>(c.arg(5));
    Run run;
    run.config = py::reinterpret_borrow<py::object>(config);
    run.model = py::reinterpret_borrow<py::object>(model);
    run.interp_mode = py::reinterpret_borrow<py::object>(c.arg(9));

    py::list transforms;
    transforms.append(B::perturbation_identity(c));
    if (is_none(c.arg(11))) {
        run.logger = c.global("Logger")(config, target_mask, py::list(), transforms,
                                        base_classes, type);
    } else {
        run.logger = py::reinterpret_borrow<py::object>(c.arg(11));
        run.logger.attr("update")(config, target_mask, py::list(), transforms, base_classes, type);
    }

    run.device = config.attr("device");
    run.input = B::perturbation_input(c, run.device, run.model, c.arg(3));
    const std::vector<Py_ssize_t> shape = extents(run.input);
    check_image(shape);
    run.height = shape[2];
    run.width = shape[3];
    const Py_ssize_t dim = std::min(run.height, run.width);
    Py_ssize_t cells = start_cells(dim);
    const Py_ssize_t base_max_depth = deepest(dim);

    py::list class_ix = class_indices<B>(c, target_mask);
    run.classes = Py_ssize_t(py::len(class_ix));
    if (run.classes == 0) fail("target_mask has no rows, so there is no class to isolate");

    py::object manager = B::no_grad(c);
    With no_grad = is_none(manager) ? With() : With(std::move(manager));

    // Any integer that operator.index takes (NumPy's too), compared as Python compares
    // it, so that no value is too large for the cap.
    py::handle max_depth_arg = c.arg(10);
    if (!is_index(max_depth_arg))
        throw py::type_error(
            "hierarchical_perturbation: max_depth must be an integer, not " +
            std::string(py::str(py::type::handle_of(max_depth_arg).attr("__name__"))));
    py::int_ max_depth = index(max_depth_arg);
    if (eq(max_depth, py::int_(-1)) || gt(max_depth, py::int_(base_max_depth)))
        max_depth = py::int_(base_max_depth);
    if (lt(max_depth, py::int_(1)))
        fail("max_depth is " + std::string(py::str(max_depth)) +
             ", so no depth runs; -1 selects the deepest this image allows (" +
             std::to_string(base_max_depth) + ")");
    run.max_depth = max_depth.cast<Py_ssize_t>();

    run.class_selector = B::class_selector(c, class_ix);
    run.scorer = B::scoring_model(c, run.model, run.input);
    run.output = B::class_logits(c, run.scorer, run.input, run.class_selector);
    run.saliency = B::zeros(c, py::make_tuple(run.classes, 1, run.height, run.width), run.device);
    for (Py_ssize_t d = 0; d <= run.max_depth; ++d)
        run.depth_rows.push_back(
            B::zeros(c, py::make_tuple(run.classes, 1, run.height, run.width), run.device));

    Py_ssize_t k_size = 0;
    for (Py_ssize_t extent : shape) k_size = std::max(k_size, extent);
    k_size = Py_ssize_t(std::sqrt(double(k_size)));
    if (k_size % 2 == 0) k_size += 1;

    py::object substrate = py::reinterpret_borrow<py::object>(c.arg(7));
    if (PyUnicode_Check(substrate.ptr())) {
        if (eq(substrate, py::str("blur"))) {
            substrate = B::blur(c, run.input, k_size, run.device);
        } else if (eq(substrate, py::str("noise"))) {
            substrate = B::noise(c, run.input, run.device);
        } else if (eq(substrate, py::str("fade"))) {
            substrate = B::fade(c, run.input, run.device);
        } else {
            throw py::type_error("hierarchical_perturbation: substrate " +
                                 std::string(py::repr(substrate)) +
                                 " is none of \"blur\", \"noise\", \"fade\" and not an image");
        }
    }
    run.substrate = substrate;
    run.mean_threshold = eq(threshold_mode, py::str("mean"));
    run.var_threshold = eq(threshold_mode, py::str("var"));
    run.bilinear =
        PyUnicode_Check(run.interp_mode.ptr()) && eq(run.interp_mode, py::str("bilinear"));

    std::optional<Composite> shown;
    Py_ssize_t depth = 0;
    while (depth < run.max_depth) {
        cells *= 2;
        depth += 1;
        std::vector<Window> windows = select_windows<B>(c, run, cells);
        if (windows.empty()) break;
        score_windows<B>(c, run, windows, cells, depth);
        shown = composite<B>(c, run, depth);
        if (depth != run.max_depth) log_composite<B>(c, run, *shown, false);
    }
    if (!shown) {
        std::string why = run.var_threshold && run.classes == 1
                              ? "threshold_mode \"var\" with a single class has no variance"
                              : "the thresholds or window scores are not numbers";
        fail("no window passed the threshold at the first depth (" + why +
             "), so there is no saliency to composite");
    }
    log_composite<B>(c, run, *shown, true);
    no_grad.close();
    return py::make_tuple(B::result(c, shown->input_c), B::result(c, shown->logits), run.logger);
}

// A perturbation is work that the interpreter's exit cuts off between two model calls
// (see safe_point).
template <class B>
py::object hierarchical_perturbation(Call& c) {
    return as_work(c, [&] { return perturb<B>(c); });
}

// Binds the two functions in the order both modules define them; `post_processing`
// is the backend's default, made once here.
template <class B>
void define_saliency(Module& m, py::object post_processing) {
    m.def({"normalise", {"x"}, B::saliency_normalise,
           "Min-max scales `x` over all its elements, the range floored at 1e-4."});
    m.def({"hierarchical_perturbation",
           {"config", "model", "target_mask", "input", "post_processing", "type", "base_classes",
            "substrate", "threshold_mode", "interp_mode", "max_depth", "logger"},
           hierarchical_perturbation<B>,
           "Finds, for one image (1, C, H, W) and the classes of `target_mask`, the regions\n"
           "that hold up each class's logit: windows of two by two cells on ever finer grids\n"
           "are replaced by a substrate (\"blur\", \"noise\", \"fade\" or an image) and each\n"
           "class's logit drop is credited to the window. Returns the composites (the\n"
           "normalised image where salient, the substrate elsewhere), their logits and the\n"
           "Logger."},
          py::make_tuple(post_processing, "feature_isolation", py::none(), "noise", "mid-range",
                         "bilinear", -1, py::none()));
}

}  // namespace saliency
}  // namespace quenthor
