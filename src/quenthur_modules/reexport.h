// The modules of the older package name offer quenthor's own objects: a module body
// that copies every public name of its quenthor counterpart (and its __all__, so that a
// star import of either module binds the same names to the same objects).
#pragma once

#include "quenthor.h"

namespace quenthor {
namespace quenthur {

inline void reexport(Module& m, const char* module_name) {
    m.import_star(module_name);
    py::object module = py::module_::import(module_name);
    if (py::hasattr(module, "__all__")) m.set("__all__", py::list(module.attr("__all__")));
}

}  // namespace quenthur
}  // namespace quenthor
