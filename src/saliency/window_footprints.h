// The windows of a depth on the cell grid, and the threshold test that reads a window's
// interpolated footprint from nine probe planes instead of interpolating the window
// (FootprintTest); plain C++ over host arrays, the same for both backends.
#pragma once

#include "quenthor.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace quenthor {
namespace saliency {

inline bool is_float32(py::handle host) {
    py::dtype type = py::array(py::reinterpret_borrow<py::object>(host)).dtype();
    return type.kind() == 'f' && type.itemsize() == 4;
}

// A (planes, 1, rows, cols) float32 host array of zeros.
inline py::array_t<float> host_planes(Py_ssize_t planes, Py_ssize_t rows, Py_ssize_t cols) {
    py::array_t<float> out({planes, Py_ssize_t(1), rows, cols});
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0f);
    return out;
}

// One window of a depth: its cell range (end exclusive) and which classes passed.
struct Window {
    Py_ssize_t x1, y1, x2, y2;
    std::vector<double> passed;
};

// The window's cells on a (1, 1, cells, cells) plane: `inside` there, `outside` elsewhere.
inline py::array_t<float> window_plane(Py_ssize_t cells, const Window& w, float inside,
                                       float outside) {
    py::array_t<float> plane = host_planes(1, cells, cells);
    float* p = plane.mutable_data();
    for (Py_ssize_t y = 0; y < cells; ++y)
        for (Py_ssize_t x = 0; x < cells; ++x)
            p[y * cells + x] = (y >= w.y1 && y < w.y2 && x >= w.x1 && x < w.x2) ? inside : outside;
    return plane;
}

// The threshold test without interpolating each window. Bilinear interpolation gives
// each pixel a value computed from at most two neighbouring cells per axis; cells read
// with weight 0 add exactly 0. A window's mask is 1 on a block of cells, so at any pixel
// the cells it reads hold one of three patterns per axis: both 1, or 0 then 1, or 1
// then 0 (else the pixel is 0). Three cell vectors reproduce them on every row: all
// ones, ones on odd cells, ones on even cells. The nine planes built from these vectors
// (rows x columns), interpolated once per depth, therefore hold, pixel by pixel, exactly
// the value the window's own interpolated mask has there; the test multiplies those by
// the saliency over the window's footprint and takes the maximum, as the full-size
// product would (it is 0 outside the footprint and saliency is never negative).
// Which cells each pixel reads is measured, not assumed: every cell is interpolated on
// its own along each axis, and a layout the reasoning does not cover (more than two
// cells, or cells out of order) leaves the full-size test in place.
class FootprintTest {
public:
    // Per output row (or column): the first and last cell read with a nonzero weight.
    struct Axis {
        std::vector<Py_ssize_t> first, last;
        // The pixels whose value reads any of the cells [a, b): [begin, end).
        Py_ssize_t begin(Py_ssize_t a) const {
            return std::lower_bound(last.begin(), last.end(), a) - last.begin();
        }
        Py_ssize_t end(Py_ssize_t b) const {
            return std::lower_bound(first.begin(), first.end(), b) - first.begin();
        }
        // The cell vector (0 ones, 1 odd cells, 2 even cells) whose values at the cells
        // pixel i reads equal those of the block [a, b).
        int vector(Py_ssize_t i, Py_ssize_t a, Py_ssize_t b) const {
            bool first_in = a <= first[i] && first[i] < b, last_in = a <= last[i] && last[i] < b;
            if (first_in && last_in) return 0;
            return (first[i] & 1) == Py_ssize_t(first_in) ? 1 : 2;
        }
    };

    // Reads which cells each pixel of `host_profiles` ((cells, 1, size, 1) or
    // (cells, 1, 1, size): cell k interpolated alone) depends on; nullopt when the
    // layout is not one the probes reproduce.
    static std::optional<Axis> measure(py::handle host_profiles, Py_ssize_t cells,
                                       Py_ssize_t size) {
        if (!is_float32(host_profiles)) return std::nullopt;
        py::array_t<float, py::array::c_style> profiles =
            py::array_t<float, py::array::c_style>::ensure(host_profiles);
        if (profiles.size() != cells * size) return std::nullopt;
        const float* p = profiles.data();
        Axis axis;
        for (Py_ssize_t i = 0; i < size; ++i) {
            Py_ssize_t first = -1, last = -1, count = 0;
            for (Py_ssize_t k = 0; k < cells; ++k) {
                if (p[k * size + i] == 0.0f) continue;
                if (first < 0) first = k;
                last = k;
                ++count;
            }
            if (first < 0 || last - first > 1 || count != last - first + 1) return std::nullopt;
            if (i > 0 && (first < axis.first.back() || last < axis.last.back()))
                return std::nullopt;
            axis.first.push_back(first);
            axis.last.push_back(last);
        }
        return axis;
    }

    FootprintTest(Axis rows, Axis cols, py::array_t<float, py::array::c_style> probes,
                  py::array_t<float, py::array::c_style> saliency, Py_ssize_t classes)
        : rows_(std::move(rows)), cols_(std::move(cols)), probes_(std::move(probes)),
          saliency_(std::move(saliency)), classes_(classes),
          height_(Py_ssize_t(rows_.first.size())), width_(Py_ssize_t(cols_.first.size())) {}

    // Per class, the maximum over the image of the window's interpolated mask times the
    // saliency (relu changes nothing: both factors are at least 0).
    std::vector<double> maxima(const Window& w) const {
        Py_ssize_t top = rows_.begin(w.y1), bottom = rows_.end(w.y2);
        Py_ssize_t left = cols_.begin(w.x1), right = cols_.end(w.x2);
        std::vector<int> col_vector(std::max<Py_ssize_t>(right - left, 0));
        for (Py_ssize_t j = left; j < right; ++j)
            col_vector[j - left] = cols_.vector(j, w.x1, w.x2);
        const Py_ssize_t plane = height_ * width_;
        const float* probes = probes_.data();
        const float* saliency = saliency_.data();
        std::vector<double> out(classes_);
        for (Py_ssize_t k = 0; k < classes_; ++k) {
            float best = 0.0f;
            const float* s = saliency + k * plane;
            for (Py_ssize_t i = top; i < bottom; ++i) {
                const int row_vector = rows_.vector(i, w.y1, w.y2);
                for (Py_ssize_t j = left; j < right; ++j) {
                    const float* probe = probes + (row_vector * 3 + col_vector[j - left]) * plane;
                    float value = probe[i * width_ + j] * s[i * width_ + j];
                    if (value > best) best = value;
                }
            }
            out[k] = best;
        }
        return out;
    }

    // The nine (1, 1) x (ones, odd, even) probe planes on the cell grid, rows major.
    static py::array_t<float> probe_cells(Py_ssize_t cells) {
        py::array_t<float> planes = host_planes(9, cells, cells);
        float* p = planes.mutable_data();
        auto value = [](int vector, Py_ssize_t k) -> float {
            return vector == 0 ? 1.0f : vector == 1 ? float(k & 1) : float(1 - (k & 1));
        };
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q)
                for (Py_ssize_t y = 0; y < cells; ++y)
                    for (Py_ssize_t x = 0; x < cells; ++x)
                        p[((r * 3 + q) * cells + y) * cells + x] = value(r, y) * value(q, x);
        return planes;
    }

    // Cell k alone on plane k, laid out along one axis.
    static py::array_t<float> single_cells(Py_ssize_t cells, bool along_rows) {
        py::array_t<float> planes =
            along_rows ? host_planes(cells, cells, 1) : host_planes(cells, 1, cells);
        float* p = planes.mutable_data();
        for (Py_ssize_t k = 0; k < cells; ++k) p[k * cells + k] = 1.0f;
        return planes;
    }

    // Saliency that holds a non-finite value makes 0 times it not 0: the full-size test
    // then decides.
    static bool all_finite(const py::array_t<float, py::array::c_style>& values) {
        const float* p = values.data();
        for (Py_ssize_t i = 0; i < values.size(); ++i)
            if (!std::isfinite(p[i])) return false;
        return true;
    }

private:
    Axis rows_, cols_;
    py::array_t<float, py::array::c_style> probes_, saliency_;
    Py_ssize_t classes_, height_, width_;
};

}  // namespace saliency
}  // namespace quenthor
