// quenthor.objectives: the loss terms of a PyTorch run (images channels first), one
// loss per image. `torch` arrives through the star import of utils and, like
// `normalise_each`, is looked up when a function runs. The terms are objectives_shared.h,
// over the PyTorch vocabulary of torch.h.
#include "objectives_shared.h"
#include "torch.h"

QUENTHOR_MODULE(objectives, "Loss terms of a PyTorch run, one loss per image.") {
    using namespace quenthor;
    m.import_from("quenthor.transforms", {"normalise_each"});
    m.import_star("quenthor.utils");
    objectives::define_objectives<Torch>(m);
}
