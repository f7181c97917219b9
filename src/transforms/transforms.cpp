// quenthor.transforms: image transformations for PyTorch runs (channels first):
// random affine jitter, alpha compositing over noise, the centre-weighted alpha mask,
// normalisation and composition of transform lists. The transforms are
// transforms_shared.h, over the PyTorch vocabulary of torch.h.
#include "torch.h"
#include "transforms_shared.h"

QUENTHOR_MODULE(transforms, "Image transformations for PyTorch runs (channels first).") {
    using namespace quenthor;
    check_torchvision_loadable(QUENTHOR_PACKAGE ".transforms");
    m.import_as("torch", "torch");
    m.import_from("torchvision.transforms", {"Normalize"});
    m.import_from("torchvision.transforms.functional", {"affine", "InterpolationMode"});
    m.import_as("numpy", "np");
    // The jitter's sampling grids' pixel centres, by side, type and device (torch.h).
    m.set("_grid_centres", py::dict());
    transforms_shared::define_transforms<Torch>(m);
}
