// The parcel that every Ray worker of a call receives: written by parcel.cpp (and
// cluster.cpp, which adds the threads), read by worker.cpp. One definition, so that the
// two sides cannot drift apart.
#pragma once

#include "quenthor.h"

namespace quenthor::engine::parcel_format {

// The keys of the parcel, a dict.
constexpr const char* kModel = "model";              // the pickled (model, preprocessing)
constexpr const char* kModules = "modules";          // the caller's modules, {name: entry}
constexpr const char* kImports = "imports";          // those of them to import first
constexpr const char* kMode = "mode";                // "pt" or "tf"
constexpr const char* kDeviceGiven = "device_given"; // whether the caller named a device
constexpr const char* kThreads = "threads";          // the worker's share of the cores

// A shipped module's entry, (file name, source, is_package), and its positions.
enum ModuleEntry : int { kFileName = 0, kSource = 1, kIsPackage = 2 };

inline py::tuple module_entry(py::handle file_name, py::handle source, bool is_package) {
    return py::make_tuple(file_name, source, is_package);
}

// parcel[key]
inline py::object field(py::handle parcel, const char* key) { return item(parcel, py::str(key)); }

}  // namespace quenthor::engine::parcel_format
