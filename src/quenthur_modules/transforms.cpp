// quenthur.transforms: the older package's name for quenthor.transforms, offering the very same
// objects.
#include "reexport.h"

QUENTHOR_MODULE(transforms, "The objects of quenthor.transforms under the older package name.") {
    quenthor::quenthur::reexport(m, "quenthor.transforms");
}
