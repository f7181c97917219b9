"""Tests of what only quenthor.tf_transforms (TensorFlow, channels last) does: its
jitter (scaling, shift and rotation as Keras' preprocessing layers draw them, per image),
its shape errors and its per-sample `normalise_each`. What it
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

def with_streams(keys, f, *args):
    """f(*args) as a run of the engine calls it: with the images' streams of `keys`."""
    token = T._image_streams.set(T._ImageStreams(keys))
    try:
        return f(*args)
    finally:
        T._image_streams.reset(token)


def jitter_draws(step, shape, keys):
    """The per-image draws (scaling, dy, dx, radians) of one call of the jitter step on
    images of `shape`, as the compiled optimisation step takes them."""
    _, draw, _, _ = T._compiled_transforms([step], list(shape))
    (draws,) = with_streams(keys, draw)
    return draws


def test_jitter_draws_each_images_scaling_shift_and_rotation():
    step = T.random_transform(30, (0.1, 0.3), (0.5, 1.5))
    scaling, dy, dx, radians = jitter_draws(step, (500, 20, 40, 3), range(500)).T
    assert (scaling >= 0.5).all() and (scaling < 1.5).all() and np.ptp(scaling) > 0.9
    assert np.abs(dy).max() <= 0.1 * 20 and np.abs(dy).max() > 0.9 * 0.1 * 20
    assert np.abs(dx).max() <= 0.3 * 40 and np.abs(dx).max() > 0.9 * 0.3 * 40
    assert np.abs(radians).max() <= np.radians(30) and (radians < 0).any()
    assert np.abs(jitter_draws(T.random_transform(degrees=0), (50, 8, 8, 3),
                               range(50))[:, 3]).max() == 0


def test_jitter_eager_equals_its_compiled_form_and_depends_on_its_stream_alone():
    step = T.random_transform()
    x = tf.random.uniform([2, 8, 8, 3])
    eager = with_streams([4, 5], step, x)
    _, draw, apply, _ = T._compiled_transforms([step], [2, 8, 8, 3])
    compiled = with_streams([4, 5], lambda: apply(x, draw()))
    np.testing.assert_allclose(eager.numpy(), compiled.numpy(), rtol=1e-6)
    alone = with_streams([5], step, x[1:])
    np.testing.assert_allclose(eager.numpy()[1], alone.numpy()[0], rtol=1e-6)
    assert not np.allclose(eager.numpy()[0], with_streams([5], step, x[:1]).numpy()[0])


def test_jitter_scale_multiplies_pixel_values_and_keeps_the_size():
    x = tf.random.uniform([2, 6, 5, 3])
    y = T.random_transform(degrees=0, translate=(0, 0), scale=(2, 2))(x)
    assert y.shape == x.shape
    np.testing.assert_allclose(y.numpy(), 2 * x.numpy(), rtol=1e-6)


@pytest.mark.parametrize("degrees, translate, message", [
    (-1, (0.1, 0.1), "degrees must be at least 0"),
    (30, (5, 5), "translate holds fractions of the image size, each within"),
])
def test_jitter_refuses_what_it_cannot_draw(degrees, translate, message):
    with pytest.raises(ValueError, match=message):
        T.random_transform(degrees, translate)(tf.zeros([1, 4, 4, 3]))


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

@pytest.mark.slow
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
