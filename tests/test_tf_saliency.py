"""TensorFlow-only behaviour of quenthor.tf_saliency; what it shares with
quenthor.saliency is tested once for both backends in test_saliency_backends.py."""

import types

import numpy as np
import pytest

from saliency_backends import Recorder, backend, image, mask_for, run


@pytest.fixture
def be():
    return backend("tf")


def test_blur_substrate(be):
    # The blur keeps a flat image flat, border included, and smooths a noisy one.
    model = be.region_model([(slice(0, 16), slice(0, 16))])
    flat = np.full((1, 3, 32, 32), 0.5, np.float32)
    noisy = image(32, 32)
    for img in (flat, noisy):
        (input_c, _, _), recorder = run(be, model, mask_for([0]), img, substrate="blur")
        n_input = recorder.logs[-1]["n_input"]
        n_saliency = recorder.logs[-1]["input_a"][:, -1:]
        blurred = (input_c - n_input * n_saliency) / np.maximum(1 - n_saliency, 1e-6)
        keep = (1 - n_saliency[0, 0]) > 0.5
        if img is flat:
            np.testing.assert_allclose(blurred[0][:, keep], 0.5, rtol=1e-4)
        else:
            assert blurred[0][:, keep].std() < 0.5 * img[0][:, keep].std()


def test_class_that_nothing_lowers_keeps_the_whole_image(be):
    # normalise_each of TensorFlow passes a constant map through: the product stays 1.
    model = be.region_model([(slice(0, 8), slice(0, 8))])
    (input_c, _, _), recorder = run(be, model, mask_for([0, 1]), image(32, 32),
                                    substrate="fade")
    assert np.all(recorder.logs[-1]["input_a"][1, -1] == 1)
    np.testing.assert_array_equal(input_c[1], recorder.logs[-1]["n_input"][1])


def test_logger_of_a_tf_configuration_gets_channels_last_images(be):
    config = types.SimpleNamespace(device="cpu", max_steps=1000, mode="tf")
    recorder = Recorder()
    be.module.hierarchical_perturbation(config, be.region_model([]), mask_for([0, 1]),
                                        image(16, 24), logger=recorder)
    log = recorder.logs[-1]
    assert log["input_c"].shape == (2, 16, 24, 3) and log["input_a"].shape == (2, 16, 24, 4)
    assert log["n_input"].shape == (2, 16, 24, 3)
