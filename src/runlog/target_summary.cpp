// Logger.target_summary: what a page about the call shows of each prototype, read from
// the result table as it stands: the target's label and first class, whether its run has
// filled its rows yet, the model's logit and probability for that class with its rank
// among all classes, the other classes most entangled with the target, and the file of
// its final image.
#include "runlog.h"

#include <cmath>

namespace quenthor::runlog {

namespace {

// A number as JSON takes it: a float, or None where it is not finite.
py::object finite_or_none(py::handle value) {
    const double number = value.cast<double>();
    return std::isfinite(number) ? py::object(py::float_(number)) : py::object(py::none());
}

// The `top` classes most entangled with target row `row`, most first, as [class, value]
// pairs; the target's own classes and the values that are no number are left out.
py::list most_entangled_of(py::handle np, py::handle row, py::handle own_classes,
                           Py_ssize_t top) {
    py::object values = np.attr("array")(row, "dtype"_a = np.attr("float64"));
    values[np.attr("asarray")(own_classes, "dtype"_a = np.attr("int64"))] = np.attr("nan");
    // argsort puts NaN last.
    py::object order = item(np.attr("argsort")(-values, "kind"_a = "stable"), up_to(top));
    py::list pairs;
    for (py::handle k : order.attr("tolist")()) {
        py::object value = item(values, k);
        if (!truthy(np.attr("isfinite")(value))) break;
        pairs.append(py::make_tuple(k, value.attr("item")()));
    }
    return pairs;
}

}  // namespace

// Logger.target_summary(positions=None, top=TOP_CLASSES, whole_rows=False): one dictionary
// per target position (every target when None), or None when the Logger holds no
// prototype table. Each has "label", "ix" (the first class), "classes" and "finished";
// a finished one also "logit", "prob", "rank" (1 for the class the model scores highest),
// "top" and "image" (its path, or None), and with `whole_rows` its whole "entanglement"
// row.
py::object logger_target_summary(Call& c) {
    py::handle self = c.arg(0), positions = c.arg(1);
    const Py_ssize_t top = index(c.arg(2)).cast<Py_ssize_t>();
    const bool whole_rows = truthy(c.arg(3));
    py::object result = py::getattr(self, "_result", py::none());
    if (result.is_none() || !eq(result.attr("kind"), py::str("prototype"))) return py::none();
    py::object np = c.global("np");
    py::object labels = result.attr("labels"), target_ix = result.attr("target_ix");
    py::object targets = self.attr("config").attr("target_classes");
    py::object values = result.attr("values"), images = result.attr("images");
    const Py_ssize_t classes = length(result.attr("class_list"));
    py::object rows = positions.is_none() ? py::object(c.global("range")(length(labels)))
                                          : py::reinterpret_borrow<py::object>(positions);
    py::list summary;
    for (py::handle position : rows) {
        const Py_ssize_t b = index(position).cast<Py_ssize_t>();
        py::dict entry;
        py::object own = item(target_ix, b);
        entry["label"] = item(labels, b);
        entry["ix"] = own;
        entry["classes"] = list_copy(item(targets, b));
        const bool finished = !values.is_none() && truthy(item(result.attr("filled"), b));
        entry["finished"] = py::bool_(finished);
        summary.append(entry);
        if (!finished) continue;
        py::object logits = item(item(values, py::str("logits")), b);
        py::object entanglement = item(item(values, py::str("entanglement")), b);
        const Py_ssize_t k = index(own).cast<Py_ssize_t>();
        const bool in_range = k >= 0 && k < classes;
        py::object own_logit = in_range ? item(logits, k) : py::object(py::float_(NAN));
        entry["logit"] = finite_or_none(own_logit);
        py::object probs = item(item(values, py::str("probs")), b);
        entry["prob"] = in_range ? finite_or_none(item(probs, k)) : py::object(py::none());
        entry["rank"] = entry["logit"].is_none()
                            ? py::object(py::none())
                            : py::object(py::int_(1 + np.attr("count_nonzero")(
                                                          np.attr("greater")(logits, own_logit))
                                                          .cast<Py_ssize_t>()));
        entry["top"] = most_entangled_of(np, entanglement, item(targets, b), top);
        py::int_ image_row(b * classes + k);
        entry["image"] = in_range && images.contains(image_row)
                             ? py::object(item(images, image_row).attr("path"))
                             : py::object(py::none());
        if (whole_rows) {
            py::list row;
            for (py::handle value : entanglement) row.append(finite_or_none(value));
            entry["entanglement"] = row;
        }
    }
    return std::move(summary);
}

}  // namespace quenthor::runlog
