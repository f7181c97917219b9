// quenthor.tf_saliency: hierarchical perturbation of one image for a TensorFlow model.
// The image is channels first (1 x C x H x W), like the PyTorch twin's, and the model must
// take that layout. Results come back as NumPy arrays. The perturbation is
// saliency_shared.h (its windows' footprint test window_footprints.h), over the
// TensorFlow vocabulary of tensorflow.h.
#include "saliency_shared.h"
#include "tensorflow.h"

QUENTHOR_MODULE(tf_saliency, "Hierarchical perturbation of an image for a TensorFlow model.") {
    using namespace quenthor;
    py::object tf = import_tensorflow();
    m.set("tf", tf);
    m.import_as("numpy", "np");
    m.import_from("tqdm", {"tqdm"});
    m.import_from("quenthor.runlog", {"Logger"});
    m.import_from("quenthor.tf_transforms", {"normalise_each"});
    py::list post_processing;
    post_processing.append(tf.attr("identity"));
    saliency::define_saliency<TensorFlow>(m, post_processing);
}
