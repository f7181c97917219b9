// quenthur.utils: the older package's name for quenthor.utils, offering the very same
// objects.
#include "reexport.h"

QUENTHOR_MODULE(utils, "The objects of quenthor.utils under the older package name.") {
    quenthor::quenthur::reexport(m, "quenthor.utils");
}
