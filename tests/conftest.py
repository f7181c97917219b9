import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# Test modules import tensorflow themselves; the package's own TensorFlow modules load
# Triton first (it crashes the process when it loads after TensorFlow), and so must
# the tests.
import quenthor.tf_transforms  # noqa: E402,F401
