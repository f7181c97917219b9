"""TensorFlow and PyTorch runs in the import orders users write. Triton (installed with
CUDA builds of PyTorch, imported by torchvision) crashes the process when it loads after
TensorFlow, so each order runs in a fresh interpreter: the fault is a crash."""

import importlib.util
import textwrap

import pytest
from processes import run_python

# Builds a tiny model of the mode and runs `generate` on it; prints what happened.
RUN = """
import os, sys
os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
os.environ["WANDB_MODE"] = "offline"

def run(mode):
    from quenthor.engine import generate
    if mode == "pt":
        from torch import nn
        model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                              nn.Linear(4, 3))
        dims = [3, 8, 8]
    else:
        import tensorflow as tf
        model = tf.keras.Sequential([tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(4, 3),
                                     tf.keras.layers.GlobalAveragePooling2D(),
                                     tf.keras.layers.Dense(3)])
        dims = [8, 8, 3]
    options = {"quenth_api_key": "key", "quenth_logging": False, "input_dim": dims,
               "max_steps": 2, "log_freq": 1, "transform": "s"}
    try:
        df, _ = generate("order", model, ["ant", "bee", "cat"], options,
                         target_classes=[1], mode=mode)
    except ImportError as error:
        print("ImportError:", error)
    else:
        print("ran", mode, len(df))
"""

TRITON = importlib.util.find_spec("triton") is not None
REFUSED = ("ImportError: quenthor.transforms cannot be imported after tensorflow: it needs "
           "torchvision, which loads Triton, and Triton crashes the process when it loads "
           "after TensorFlow. Import torchvision before tensorflow, or run PyTorch (\"pt\") "
           "and TensorFlow (\"tf\") work in separate processes.")



@pytest.mark.slow
@pytest.mark.parametrize("script, expected", [
    ("""
     import tensorflow
     import quenthor.engine
     run("tf")
     """, ["ran tf 3"]),
    ("""
     import quenthor.engine
     import tensorflow
     run("tf")
     """, ["ran tf 3"]),
    # "pt" after TensorFlow: torchvision would load Triton too late.
    ("""
     import tensorflow
     import quenthor.engine
     run("pt")
     run("tf")
     """, [REFUSED if TRITON else "ran pt 3", "ran tf 3"]),
    # What the refusal advises.
    ("""
     import torchvision
     import tensorflow
     import quenthor.engine
     run("pt")
     run("tf")
     """, ["ran pt 3", "ran tf 3"]),
    # A TensorFlow module of quenthor that loads TensorFlow loads Triton before it.
    ("""
     import quenthor.tf_transforms
     run("tf")
     run("pt")
     """, ["ran tf 3", "ran pt 3"]),
], ids=["tensorflow-engine-tf", "engine-tensorflow-tf", "tensorflow-pt",
        "torchvision-tensorflow-pt", "quenthor-loads-tensorflow-then-pt"])
def test_import_orders(script, expected, tmp_path):
    done = run_python(RUN + textwrap.dedent(script), timeout=600, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    outcomes = [line for line in done.stdout.splitlines()
                if line.startswith(("ran ", "ImportError"))]
    assert outcomes == expected
