// quenthor.saliency: hierarchical perturbation of one PyTorch image (channels first):
// which regions hold up each isolated class's logit. Runs without gradient recording on
// the configured device. The perturbation is saliency_shared.h (its windows' footprint
// test window_footprints.h), over the PyTorch vocabulary of torch.h.
#include "saliency_shared.h"
#include "torch.h"

QUENTHOR_MODULE(saliency, "Hierarchical perturbation of a PyTorch image (channels first).") {
    using namespace quenthor;
    check_torchvision_loadable(QUENTHOR_PACKAGE ".saliency");
    m.import_as("numpy", "np");
    py::object torch = m.import_as("torch", "torch");
    m.set("F", py::module_::import("torch.nn.functional"));
    m.import_from("torchvision.transforms.functional", {"gaussian_blur"});
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_from("quenthor.transforms", {"normalise_each"});
    py::list post_processing;
    post_processing.append(torch.attr("nn").attr("Identity")());
    saliency::define_saliency<Torch>(m, post_processing);
}
