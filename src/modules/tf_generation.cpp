// quenthor.tf_generation: the optimisation loop of TensorFlow runs (images channels
// last), eager, inside a device scope. `tf`, `compose`, `add_alpha`, `Logger` and `tqdm`
// are looked up when a run starts.
#include "generation_shared.h"
#include "tensorflow.h"

QUENTHOR_MODULE(tf_generation, "The optimisation loop of TensorFlow runs.") {
    using namespace quenthor;
    m.import_from("tqdm", {"tqdm"});
    m.set("tf", import_tensorflow());
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_star("quenthor.tf_objectives");
    m.import_star("quenthor.tf_transforms");
    m.import_star("quenthor.utils");
    generation::define_generator<generation::CurrentLoop<TensorFlow>>(
        m,
        "Optimises `input` (a batch, channels last, alpha last when present) for\n"
        "`config.max_steps` steps inside a device scope of `config.device`: the mean of\n"
        "the weighted objectives of the transformed batch's logits is minimised, for the\n"
        "alpha channel alone with `config.alpha_only`. Updates `logger` first, or builds\n"
        "the Logger once the start image's logits are read (and, for a baseline or\n"
        "prototype run, found to fit `config.class_list`), and logs through it; sets the\n"
        "model's `trainable` to False.\n"
        "Returns (images, logits) as NumPy arrays, then the Logger. Raises ValueError\n"
        "when config.max_steps is below 1.");
}
