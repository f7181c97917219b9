import json
import random
import sys
import warnings

import numpy as np
import pytest
import torch

from quenthor import utils


def test_star_import_surface():
    namespace = {}
    exec("from quenthor.utils import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == {"torch", "os", "get_device", "set_seed", "get_labels", "normalise",
                     "calc_entanglement"}
    assert namespace["torch"] is torch
    # Names that importers bind themselves must never be overwritten by utils.
    assert not names & {"copy", "makedirs", "shutil", "Image", "wandb", "QuenthLogger", "tqdm",
                        "Logger", "default_objective", "compose", "add_alpha", "tf", "np",
                        "json"}


def test_get_device_is_a_json_string_for_the_backend():
    device = utils.get_device("pt")
    assert device in {"cpu", "cuda", "mps"} and json.loads(json.dumps(device)) == device
    torch.zeros(1, device=device)


def test_set_seed_repeats_every_generator():
    def draw():
        return random.random(), np.random.rand(), torch.rand(1).item()

    assert utils.set_seed(3) is None
    first = draw()
    utils.set_seed(3)
    assert draw() == first


@pytest.mark.parametrize("classes, class_list, expected", [
    ([1, 0], ["cat", "dog"], ["dog", "cat"]),
    ([[0], [0, 1], []], ["cat", "dog"], ["cat", "cat+dog", "none"]),
    ([np.int64(2)], [0, 1, 2], ["2"]),
    # Integers are what operator.index takes; arrays and tensors of indices are targets.
    ([np.int8(1), np.uint64(0), np.array(1), True], ["cat", "dog"], ["dog", "cat", "dog", "dog"]),
    ([np.array([0, 1]), np.array([1]), torch.tensor([1, 0])], ["cat", "dog"],
     ["cat+dog", "dog", "dog+cat"]),
    # Labels are the names as they are: file names are made safe where files are named.
    ([[0]], ["a/b\\c"], ["a/b\\c"]),
    ([0], ["a\x00b\x1fc"], ["a\x00b\x1fc"]),
    ([0], ["caf\u00e9 \udcff"], ["caf\u00e9 \udcff"]),          # undecodable name from a folder
    ([], ["cat"], []),
])
def test_get_labels(classes, class_list, expected):
    assert list(utils.get_labels(classes, class_list)) == expected


def test_get_labels_captions_name_target_and_probability():
    probs = np.array([[0.2, 0.7, 0.1], [0.5, 0.25, 0.25]])
    captions = utils.get_labels([[1], [1, 2]], ["a", "b", "c"], probs)
    assert captions[0] == "b: 0.700" and captions[1] == "b+c: 0.500"
    assert utils.get_labels([np.int64(1), np.array([1, 2])], ["a", "b", "c"], probs) == \
        ["b: 0.700", "b+c: 0.500"]


@pytest.mark.parametrize("image", [
    np.arange(12, dtype=np.float32).reshape(2, 2, 3) - 5,
    np.random.default_rng(0).normal(size=(4, 4)),
])
def test_normalise_stretches_a_varying_image_onto_unit_range(image):
    out = utils.normalise(image)
    assert out.shape == image.shape
    np.testing.assert_allclose(out, (image - image.min()) / np.ptp(image), rtol=1e-6)


# A constant image (an opaque alpha plane, a flat grey) keeps its value, clipped to [0, 1].
@pytest.mark.parametrize("value, expected", [(1.0, 1.0), (0.5, 0.5), (0.0, 0.0), (7.0, 1.0),
                                             (-2.0, 0.0)])
def test_normalise_keeps_a_constant_image_within_unit_range(value, expected):
    out = utils.normalise(np.full((3, 3, 1), value))
    assert out.shape == (3, 3, 1) and (out == expected).all()


# An infinity would stretch the scale over nothing: the finite values keep their scale,
# infinities go to the ends and NaN to 0, without a warning.
@pytest.mark.parametrize("values, dtype, expected", [
    ([0, 0.5, np.inf], np.float32, [0, 1, 1]),
    ([0, 0.5, -np.inf, 0.25], np.float64, [0, 1, 0, 0.5]),
    ([-np.inf, 2, 6, np.inf, 4], np.float32, [0, 0, 1, 1, 0.5]),
    ([np.nan, 1, 3], np.float32, [0, 0, 1]),
    ([0.25, 0.25, np.inf], np.float32, [0.25, 0.25, 1]),    # a constant rest keeps its value
    ([np.inf, -np.inf, np.nan], np.float32, [1, 0, 0]),
    ([-3e38, 0, 3e38], np.float32, [0, 0.5, 1]),            # a range beyond float32's
    ([1e300, 0, 5e299], np.float64, [1, 0, 0.5]),           # values beyond float32's
], ids=repr)
def test_normalise_scales_the_finite_values_and_puts_infinities_at_the_ends(values, dtype,
                                                                            expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = utils.normalise(np.array(values, dtype=dtype))
    assert out.dtype == np.float32
    np.testing.assert_allclose(out, expected, rtol=0, atol=1e-6)


def test_calc_entanglement_is_target_major():
    orig = np.zeros((2, 3))
    final = np.array([[4.0, 2.0, -1.0], [0.0, 0.0, 0.0]])
    entanglement = utils.calc_entanglement(orig, final)
    assert entanglement.shape == (2, 3)
    np.testing.assert_allclose(entanglement.flatten(), [1.0, 0.5, -0.25, 0, 0, 0])


def test_tensorflow_is_not_imported_for_pytorch_use():
    import subprocess
    code = ("import sys, quenthor.utils as u; u.set_seed(0); u.get_device('pt'); "
            "print('tensorflow' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "False"
