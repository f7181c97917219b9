"""TensorFlow-only behaviour of quenthor.tf_saliency; what it shares with
quenthor.saliency is tested once for both backends in test_saliency_backends.py."""

import types

import numpy as np
import pytest

from saliency_backends import Recorder, backend, image, mask_for, run


@pytest.fixture
def be():
    return backend("tf")


def blur_substrate(be, img):
    """The "blur" substrate itself, read back from the images the model is called on: no
    window lowers a logit, so at depth 1 every window is scored, and the blocks they
    replace cover the image (its sides divide into the 4 cells)."""
    model = be.region_model([])
    run(be, model, mask_for([0]), img, substrate="blur", max_depth=1)
    substrate = img.copy()
    for batch in model.batches[1:-1]:  # after the first call, before the composite
        substrate = np.where(batch != img, batch, substrate)
    return substrate


@pytest.mark.parametrize("height, width, k_size", [(32, 32, 5), (32, 48, 7)])
def test_blur_substrate_is_torchvisions_gaussian_blur_inside(be, height, width, k_size):
    # Where the window stays inside the image the filter is torchvision's, so its centre
    # sits on the pixel; nearer the border torchvision reflects the image instead.
    torch = pytest.importorskip("torch")
    from torchvision.transforms.functional import gaussian_blur

    img = image(height, width)
    expected = gaussian_blur(torch.from_numpy(img), [k_size, k_size]).numpy()
    inside = (..., slice(k_size // 2, -(k_size // 2)), slice(k_size // 2, -(k_size // 2)))
    np.testing.assert_allclose(blur_substrate(be, img)[inside], expected[inside], atol=1e-6)


def test_blur_substrate_keeps_a_flat_image_flat(be):
    # Near the border the filter is scaled by the part of it inside the image.
    flat = np.full((1, 3, 32, 48), 0.5, np.float32)
    np.testing.assert_allclose(blur_substrate(be, flat), 0.5, rtol=1e-6)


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


# --- compiled forward passes ----------------------------------------------------------------
# A Keras model's forward passes, which score the image and its windows, run as one traced
# graph; other callables are called as they are.


class Probe:
    """Keras layers that count the calls made while they are traced, and read their input
    on the host where `eager_only` (which cannot be traced)."""

    def __init__(self, tf, eager_only=False):
        probe = self

        class Layer(tf.keras.layers.Layer):
            def call(self, x):
                probe.traces += not tf.executing_eagerly()
                return tf.constant(x.numpy()) if eager_only else x

            def compute_output_shape(self, shape):  # not called while the model is built
                return shape

        self.traces, self.layer = 0, Layer()


def keras_cnn(tf, probe, classes=4):
    tf.keras.utils.set_random_seed(0)
    layers = tf.keras.layers
    return tf.keras.Sequential([
        tf.keras.Input((3, 32, 32)), probe.layer, layers.Permute((2, 3, 1)),
        layers.Conv2D(4, 3, activation="relu"), layers.AveragePooling2D(4), layers.Flatten(),
        layers.Dense(classes)])


class Plain:
    """A Keras model behind a plain callable."""

    trainable = True

    def __init__(self, model):
        self.model = model

    def __call__(self, x):
        return self.model(x)


@pytest.mark.slow
@pytest.mark.parametrize("eager_only", [False, True])
def test_a_keras_models_forward_passes_are_compiled_and_agree_with_eager_ones(be, eager_only,
                                                                              capsys):
    probe = Probe(be.tf, eager_only)
    model = keras_cnn(be.tf, probe)
    img = image(32, 32)
    (compiled, _), (eager, _) = (run(be, m, mask_for([0, 1]), img, substrate="fade")
                                 for m in (model, Plain(model)))
    lines = capsys.readouterr().out.splitlines()
    assert probe.traces == 1
    if eager_only:
        (line,) = lines
        assert line.startswith("The model's forward pass could not be compiled, so it runs "
                               "eagerly: AttributeError: ")
        assert "'SymbolicTensor' object has no attribute 'numpy'" in line
    else:
        assert lines == []
    for value, eager_value in zip(compiled[:2], eager[:2]):  # composites, their logits
        np.testing.assert_allclose(value, eager_value, rtol=1e-5, atol=1e-6)
