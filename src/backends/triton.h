// Triton beside TensorFlow, for both backends' imports. Triton, which CUDA builds of
// PyTorch install and torchvision imports (through torch._dynamo), carries its own LLVM
// and exports it. TensorFlow 2.20 and 2.21 load their framework library, which carries
// another LLVM, with RTLD_GLOBAL. Triton's library loaded after that binds its LLVM calls
// to TensorFlow's copy, and its static initialisers crash the process. Loaded first it is
// harmless: Python loads it RTLD_LOCAL, out of TensorFlow's reach.
#pragma once

#include "quenthor.h"

namespace quenthor {
namespace triton {

// `name` is in sys.modules (being imported counts).
inline bool loaded(const char* name) {
    return in(py::str(name), py::module_::import("sys").attr("modules"));
}

inline bool installed() {
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    return !find_spec("triton").is_none();
}

// Importing Triton now would crash the process.
inline bool unsafe_to_load() {
    return loaded("tensorflow") && !loaded("triton") && installed();
}

}  // namespace triton
}  // namespace quenthor
