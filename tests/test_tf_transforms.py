"""Tests of what only quenthor.tf_transforms (TensorFlow, channels last) does: its
jitter by Keras layers, its shape errors and its per-sample `normalise_each`. What it
shares with quenthor.transforms is tested on both backends in test_transforms.py."""

import subprocess
import sys
from types import SimpleNamespace

import keras
import numpy as np
import pytest
import tensorflow as tf

import quenthor.tf_transforms as T


# --- random_transform -----------------------------------------------------------------

@pytest.fixture
def layer_calls(monkeypatch):
    """Replaces TensorFlow by a recorder of the Keras layers the jitter builds."""
    calls = []

    def layer(name):
        def build(**kwargs):
            calls.append((name, kwargs))
            return lambda x: x
        return build

    layers = SimpleNamespace(**{name: layer(name) for name in
                                ("Rescaling", "RandomTranslation", "RandomRotation")})
    monkeypatch.setattr(T, "tf", SimpleNamespace(keras=SimpleNamespace(layers=layers)))
    return calls


@pytest.mark.parametrize("degrees", [30, 0])
def test_jitter_builds_rescaling_translation_rotation(layer_calls, degrees):
    np.random.seed(11)
    T.random_transform(degrees, (0.1, 0.3), (0.5, 1.5))("image")
    np.random.seed(11)
    angle = np.random.randint(-degrees, degrees) if degrees else 0
    scaling = 0.5 + np.random.rand() * (1.5 - 0.5)
    assert layer_calls == [
        ("Rescaling", {"scale": scaling}),
        ("RandomTranslation", {"height_factor": 0.1, "width_factor": 0.3}),
        ("RandomRotation", {"factor": abs(angle / 360.0)}),
    ]


def test_jitter_rotation_bound_stays_within_degrees(layer_calls):
    for _ in range(300):
        T.random_transform()("image")
    factors = {kwargs["factor"] for name, kwargs in layer_calls if name == "RandomRotation"}
    assert max(factors) <= 30 / 360 and all(f >= 0 for f in factors)


def test_jitter_scale_multiplies_pixel_values_and_keeps_the_size():
    x = tf.random.uniform([2, 6, 5, 3])
    y = T.random_transform(degrees=0, translate=(0, 0), scale=(2, 2))(x)
    assert y.shape == x.shape
    np.testing.assert_allclose(y.numpy(), 2 * x.numpy(), rtol=1e-6)


@pytest.fixture
def built_layers(monkeypatch):
    """The real Keras layers the jitter builds, kept for inspection."""
    built = []

    def keep(cls):
        def build(**kwargs):
            built.append(cls(**kwargs))
            return built[-1]
        return build

    layers = SimpleNamespace(**{name: keep(getattr(keras.layers, name)) for name in
                                ("Rescaling", "RandomTranslation", "RandomRotation")})
    monkeypatch.setattr(T, "tf", SimpleNamespace(keras=SimpleNamespace(layers=layers)))
    return built


def test_jitter_layers_are_named_alike_at_every_call(built_layers):
    # TensorFlow caches a kernel per name of the layers' random-state variables for the
    # life of the process; names that repeat keep that cache from growing call by call.
    jitter_step, x = T.random_transform(), tf.random.uniform([1, 8, 8, 3])
    counter_before = keras.backend.get_uid("quenthor-probe")
    jitter_step(x)
    jitter_step(x)
    first, second = built_layers[:3], built_layers[3:]
    assert [layer.name for layer in first] == [layer.name for layer in second]
    assert [layer.generator.name for layer in first[1:]] == [
        layer.generator.name for layer in second[1:]]
    # the caller's own name counter goes on where it was
    assert keras.backend.get_uid("quenthor-probe") == counter_before + 1


def test_jitter_leaves_the_callers_name_counter_alone_when_a_layer_fails():
    counter_before = keras.backend.get_uid("quenthor-probe")
    with pytest.raises(ValueError):  # a shift fraction out of range
        T.random_transform(translate=(5, 5))(tf.zeros([1, 4, 4, 3]))
    assert keras.backend.get_uid("quenthor-probe") == counter_before + 1


# --- shape errors ---------------------------------------------------------------------

def test_add_alpha_needs_four_axes():
    with pytest.raises(IndexError):
        T.add_alpha_np(np.zeros((5, 5, 4)))
    with pytest.raises(IndexError):
        T.add_alpha()(tf.zeros([5, 5, 4]))


# --- normalise_each, normalise, img_normalise ------------------------------------------

def test_normalise_each_takes_the_first_axis_as_the_samples():
    rows = tf.constant([[0.0, 1.0], [2.0, 4.0]])
    np.testing.assert_allclose(T.normalise_each(rows).numpy(), [[0, 1], [0, 1]])
    values = tf.constant([3.0, -1.0, 7.0])  # samples of one value each: all constant
    np.testing.assert_array_equal(T.normalise_each(values).numpy(), values.numpy())


def test_normalise_each_equals_normalise_of_every_sample():
    x = tf.random.normal([4, 5, 6, 3])
    expected = np.stack([T.normalise(x[k]).numpy() for k in range(4)])
    np.testing.assert_array_equal(T.normalise_each(x).numpy(), expected)


def test_normalise_each_passes_a_constant_sample_through_with_its_gradient():
    x = tf.Variable(np.stack([np.full((2, 2, 1), 5.0), [[[0.0], [1.0]], [[2.0], [4.0]]]])
                    .astype(np.float32))
    with tf.GradientTape() as tape:
        y = T.normalise_each(x)
        total = tf.reduce_sum(y)
    grad = tape.gradient(total, x).numpy()
    np.testing.assert_array_equal(y.numpy()[0], x.numpy()[0])
    np.testing.assert_array_equal(grad[0], np.ones((2, 2, 1)))
    assert np.isfinite(grad).all()


def test_normalise_each_keeps_the_shape_of_an_empty_batch():
    assert T.normalise_each(tf.zeros([0, 3, 3, 2])).shape == (0, 3, 3, 2)


def test_normalise_each_needs_a_sample_axis():
    with pytest.raises(ValueError):
        T.normalise_each(tf.constant(3.0))


def test_img_normalise_reads_its_sequences_at_every_call():
    mean, std = [0.0, 0.0, 0.0], [2.0, 2.0, 2.0]
    step = T.img_normalise(mean, std)
    mean[0] = 1.0
    np.testing.assert_allclose(step(x=tf.ones([1, 1, 1, 3])).numpy().ravel(), [0, 0.5, 0.5])


# --- loading next to PyTorch ----------------------------------------------------------

@pytest.mark.parametrize("first, second", [("tf_", ""), ("", "tf_")],
                         ids=["tensorflow-first", "pytorch-first"])
def test_both_backends_load_in_one_process_in_either_order(first, second):
    modules = [f"quenthor.{prefix}{name}" for prefix in (first, second)
               for name in ("transforms", "objectives")]
    code = (f"import {', '.join(modules)}\n"
            "from quenthor import transforms, tf_transforms\n"
            "print(float(transforms.sigmoid(transforms.torch.zeros(1))),\n"
            "      float(tf_transforms.sigmoid(tf_transforms.tf.zeros([1]))[0]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.split() == ["0.5", "0.5"], out.stderr[-2000:]
