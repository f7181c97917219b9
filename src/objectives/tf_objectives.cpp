// quenthor.tf_objectives: the loss terms of a TensorFlow run (images channels last),
// one loss per image, recorded by the caller's gradient tape. Eager: batch sizes are
// read on the host. The terms are objectives_shared.h, over the TensorFlow vocabulary of
// tensorflow.h.
#include "objectives_shared.h"
#include "tensorflow.h"

QUENTHOR_MODULE(tf_objectives, "Loss terms of a TensorFlow run, one loss per image.") {
    using namespace quenthor;
    m.set("tf", import_tensorflow());
    m.import_from("quenthor.tf_transforms", {"normalise_each"});
    objectives::define_objectives<TensorFlow>(m);
}
