// quenthur.objectives: the older package's name for quenthor.objectives, offering the very same
// objects.
#include "reexport.h"

QUENTHOR_MODULE(objectives, "The objects of quenthor.objectives under the older package name.") {
    quenthor::quenthur::reexport(m, "quenthor.objectives");
}
