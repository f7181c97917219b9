// quenthor.generation: the optimisation loop of PyTorch runs (images channels first).
// `torch`, `compose`, `add_alpha`, `_image_streams`, `Logger` and `tqdm` are looked up when a
// run starts. The loop is generation_shared.h (with parameterization_shared.h for Fourier
// prototypes), over the PyTorch vocabulary of torch.h; this file makes the module of it.
#include "generation_shared.h"
#include "torch.h"

QUENTHOR_MODULE(generation, "The optimisation loop of PyTorch runs.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_star("quenthor.objectives");
    m.import_star("quenthor.transforms");
    m.import_from("quenthor.transforms", {"_image_streams", "_ImageStreams"});
    m.import_star("quenthor.utils");
    generation::define_generator<generation::CurrentLoop<Torch>>(
        m,
        "Optimises `input` (a NumPy batch, channels first, alpha last when present) for\n"
        "`config.max_steps` steps on `config.device`: each image's mean of the weighted\n"
        "objectives of its transformed logits, summed over the batch, is minimised (so each\n"
        "image steps as it would alone), for the alpha channel alone with\n"
        "`config.alpha_only`. A baseline run stops early once each image's own loss is\n"
        "below 0.01. Updates `logger` first, or builds the Logger once the\n"
        "start image's logits are read (and, for a baseline or prototype run, found to\n"
        "fit `config.class_list`), and logs through it. Returns (images, logits) as host\n"
        "NumPy arrays, then the Logger: a baseline's or prototype's logits are the\n"
        "model's for the returned images as they are (untransformed, alpha left out),\n"
        "which its closing log carries too; other runs' those of their last step.\n"
        "Raises ValueError when config.max_steps is below 1.");
}
