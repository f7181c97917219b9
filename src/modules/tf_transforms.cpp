// quenthor.tf_transforms: image transformations for TensorFlow runs (channels last):
// random jitter by Keras preprocessing layers, alpha compositing over noise, the
// centre-weighted alpha mask, normalisation and composition of transform lists.
// Everything runs eagerly, as the optimisation loop does.
#include "tensorflow.h"
#include "transforms_shared.h"

QUENTHOR_MODULE(tf_transforms, "Image transformations for TensorFlow runs (channels last).") {
    using namespace quenthor;
    m.set("tf", import_tensorflow());
    m.import_as("numpy", "np");
    transforms_shared::define_transforms<TensorFlow>(m);
}
