// Per-image random streams: keys, counter-based seeds and uniforms (see streams.h).
#include "streams.h"

#include <string>

namespace quenthor::streams {
namespace {

// SplitMix64's finaliser: a bijection of 64-bit values whose outputs pass the usual
// statistical tests even for consecutive inputs.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

uint64_t combine(uint64_t hash, uint64_t value) { return mix(hash ^ mix(value)); }

// FNV-1a: a text's code, the same in every process (Python's own hash of a str is not).
uint64_t text_code(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char ch : text) hash = (hash ^ ch) * 0x100000001b3ULL;
    return hash;
}

uint64_t int_code(py::handle value) {
    unsigned long long bits = PyLong_AsUnsignedLongLongMask(index(value).ptr());
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        throw py::error_already_set();
    return bits;
}

// The seed of the next draw of `kind` for every image, counting that draw. The kind is
// prefixed by the streams' purpose, so that logging draws count apart.
uint64_t draw_code(py::handle streams, const char* kind) {
    py::str name = py::str(streams.attr("purpose")) + py::str(kind);
    py::dict drawn = streams.attr("drawn");
    py::object count = drawn.attr("get")(name, 0);
    drawn[name] = count + py::int_(1);
    return combine(text_code(std::string(name)), int_code(count));
}

py::object init(Call& c) {
    py::handle self = c.arg(0);
    py::list keys;
    for (py::handle key : c.arg(1)) keys.append(py::int_(int_code(key)));
    self.attr("keys") = py::tuple(keys);
    self.attr("drawn") = py::dict();
    self.attr("purpose") = py::str("");
    return py::none();
}

}  // namespace

uint64_t key_of(py::handle parts) {
    uint64_t hash = 0x51a7b3c4d5e6f708ULL;
    for (py::handle part : parts) {
        // A text and an int of one sequence never meet as the same value.
        if (PyUnicode_Check(part.ptr()))
            hash = combine(combine(hash, 1), text_code(std::string(py::str(part))));
        else
            hash = combine(combine(hash, 2), int_code(part));
    }
    return hash;
}

py::list numpy_keys(Call& c, Py_ssize_t images) {
    return c.global("np").attr("random").attr("randint")(
        0, py::int_(1) << py::int_(62), images, "dtype"_a = "int64").attr("tolist")();
}

std::vector<uint64_t> seeds(py::handle streams, const char* kind) {
    const uint64_t code = draw_code(streams, kind);
    std::vector<uint64_t> out;
    for (py::handle key : streams.attr("keys")) out.push_back(combine(int_code(key), code) >> 1);
    return out;
}

py::list seed_list(py::handle streams, const char* kind) {
    py::list out;
    for (uint64_t seed : seeds(streams, kind)) out.append(py::int_(seed));
    return out;
}

std::vector<double> uniforms_of(uint64_t seed, int count) {
    std::vector<double> out;
    for (int j = 0; j < count; ++j)
        out.push_back(static_cast<double>(combine(seed, static_cast<uint64_t>(j)) >> 11) *
                      0x1.0p-53);
    return out;
}

py::object uniforms(py::handle streams, const char* kind, int count) {
    py::list rows;
    for (uint64_t seed : seeds(streams, kind)) {
        py::list row;
        for (double u : uniforms_of(seed, count)) row.append(u);
        rows.append(row);
    }
    py::object np = py::module_::import("numpy");
    return np.attr("array")(rows, "dtype"_a = np.attr("float64")).attr("reshape")(-1, count);
}

py::object of_run(Call& c, Py_ssize_t images, FreshKeys fresh_keys) {
    py::object streams = c.global("_image_streams").attr("get")();
    if (streams.is_none()) return c.global("_ImageStreams")(fresh_keys(c, images));
    const Py_ssize_t covered = length(streams.attr("keys"));
    if (covered != images)
        throw py::value_error("the run's random streams are for " + std::to_string(covered) +
                              " images, but a transform was given " + std::to_string(images));
    return streams;
}

void define(Module& m) {
    ClassBuilder cls = m.cls("_ImageStreams",
                             "The random streams of a run's images: one key per image (in row\n"
                             "order) and how many draws of each kind the run made.");
    cls.def({"__init__", {"self", "keys"}, init});
    m.add("_ImageStreams", cls);
    m.set("_image_streams", py::module_::import("contextvars")
                                .attr("ContextVar")("quenthor_image_streams",
                                                    "default"_a = py::none()));
}

LoggingDraws::LoggingDraws(py::object streams) : streams_(std::move(streams)) {
    if (!streams_.is_none()) streams_.attr("purpose") = py::str("log/");
}

LoggingDraws::~LoggingDraws() {
    // Not while a thread's exit unwinds (no GIL): the streams die with the run then.
    if (streams_.is_none() || !holds_gil()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject_SetAttrString(streams_.ptr(), "purpose", py::str("").ptr()) != 0)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

}  // namespace quenthor::streams
