"""Tests of quenthor.tf_transforms, the TensorFlow image transformations (channels last)."""

import inspect
import os
from types import SimpleNamespace

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np
import pytest

import tensorflow as tf

import quenthor.tf_transforms as T

FUNCTIONS = [
    "get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np",
    "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise",
]


def grad_of(f, x):
    """Gradient of a random weighting of f(x) with respect to x."""
    x = tf.Variable(x)
    with tf.GradientTape() as tape:
        y = f(x)
        loss = tf.reduce_sum(y * tf.random.uniform(y.shape))
    return tape.gradient(loss, x)


# --- module surface -------------------------------------------------------------

def test_star_import_binds_libraries_then_functions_in_order():
    namespace = {}
    exec("from quenthor.tf_transforms import *", namespace)
    names = [name for name in namespace if name != "__builtins__"]
    assert names == ["tf", "np"] + FUNCTIONS
    assert namespace["tf"] is tf and namespace["np"] is np
    assert not hasattr(T, "__all__")


@pytest.mark.parametrize("name, signature", [
    ("get_transforms", "(transf, preprocessing, alpha=True)"),
    ("random_transform", "(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3))"),
    ("add_alpha", "(sigmoid=False)"),
    ("add_alpha_np", "(x, sigmoid=False)"),
    ("p_sigmoid", "(x, c=4)"),
    ("img_normalise", "(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225))"),
])
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(T, name))) == signature


def test_printed_form_names_every_function_and_closure():
    closures = {
        "random_transform.<locals>.inner": T.random_transform(),
        "add_alpha.<locals>.inner": T.add_alpha(),
        "compose.<locals>.inner": T.compose([]),
        "img_normalise.<locals>.inner": T.img_normalise(),
    }
    for name in FUNCTIONS:
        f = getattr(T, name)
        assert str(f).split(" ")[1] == name
        assert f.__module__ == "quenthor.tf_transforms"
    for qualname, f in closures.items():
        assert str(f).split(" ")[1] == qualname
        assert f.__module__ == "quenthor.tf_transforms"


@pytest.mark.parametrize("call, message", [
    (lambda: T.get_transforms(tf="xl", preprocessing=None),
     "get_transforms() got an unexpected keyword argument 'tf'"),
    (lambda: T.random_transform(interpolation="nearest"),
     "random_transform() got an unexpected keyword argument 'interpolation'"),
    (lambda: T.random_transform(30, (0.2, 0.2), (0.7, 1.3), "nearest"),
     "random_transform() takes from 0 to 3 positional arguments but 4 were given"),
    (lambda: T.get_mask(),
     "get_mask() missing 1 required positional argument: 'dims'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# --- get_transforms and compose -------------------------------------------------

def test_get_transforms_takes_the_code_as_transf():
    step = T.img_normalise()
    steps = T.get_transforms(transf="m", preprocessing=[step], alpha=False)
    assert steps[0] is step
    assert str(steps[1]).split(" ")[1] == "random_transform.<locals>.inner"
    default = T.get_transforms("xl", None)
    assert [str(s).split(" ")[1] for s in default] == [
        "add_alpha.<locals>.inner", "random_transform.<locals>.inner"]
    assert T.compose(default)(tf.random.uniform([2, 8, 8, 4])).shape == (2, 8, 8, 3)


def test_compose_applies_in_order_and_returns_its_argument_for_nothing():
    x = tf.constant([1.0])
    assert T.compose([])(x) is x
    assert T.compose([lambda v: v + 1, lambda v: v * 10])(x).numpy().tolist() == [20.0]


# --- random_transform -----------------------------------------------------------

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


# --- add_alpha and add_alpha_np -------------------------------------------------

def alpha_batch(alphas):
    """Colour in [0, 0.5), one image per alpha value, alpha constant per image."""
    colour = np.random.rand(len(alphas), 4, 4, 3) * 0.5
    alpha = np.broadcast_to(np.reshape(alphas, (-1, 1, 1, 1)), (len(alphas), 4, 4, 1))
    return np.concatenate([colour, alpha], axis=-1).astype(np.float32)


@pytest.mark.parametrize("sigmoid, alphas, weights", [
    # the first image shows the shared background alone
    (False, [-3.0, 1.0, 2.0, 0.25], [1.0, 1.0, 0.25]),
    (True, [-1000.0, 0.0, 1.0, 1000.0], [0.5, 0.7310586, 1.0]),
])
def test_add_alpha_blends_colour_over_one_shared_background(sigmoid, alphas, weights):
    x = alpha_batch(alphas)
    y = T.add_alpha(sigmoid)(tf.constant(x)).numpy()
    assert y.shape == (4, 4, 4, 3) and y.dtype == np.float32
    background = y[0]
    assert (background >= 0).all() and (background < x.max()).all()
    for image, weight in zip(range(1, 4), weights):
        expected = x[image, ..., :3] * weight + background * (1 - weight)
        np.testing.assert_allclose(y[image], expected, rtol=1e-5, atol=1e-6)


def test_add_alpha_noise_is_scaled_by_the_maximum_and_drawn_per_call():
    x = tf.constant(alpha_batch([0.0, 2.0]))
    first, second = T.add_alpha()(x), T.add_alpha()(x)
    assert 0.5 < float(tf.reduce_max(first[0])) < 2
    assert not np.array_equal(first.numpy(), second.numpy())


@pytest.mark.parametrize("sigmoid, alpha, weight", [(False, 0.25, 0.25), (True, 1.0, 0.7310586)])
def test_add_alpha_np_composites_a_prototype(sigmoid, alpha, weight):
    x = np.random.rand(5, 5, 4).astype(np.float32)
    x[..., 3] = alpha
    np.random.seed(7)
    y = T.add_alpha_np(x[None].copy(), sigmoid)
    np.random.seed(7)
    background = np.random.uniform(0, x.max(), [1, 5, 5, 3]).astype(np.float32)
    assert y.shape == (1, 5, 5, 3) and y.dtype == np.float32
    np.testing.assert_allclose(y[0], x[..., :3] * weight + background[0] * (1 - weight),
                               rtol=1e-5)


def test_add_alpha_needs_four_axes():
    with pytest.raises(IndexError):
        T.add_alpha_np(np.zeros((5, 5, 4)))
    with pytest.raises(IndexError):
        T.add_alpha()(tf.zeros([5, 5, 4]))


# --- get_mask -------------------------------------------------------------------

@pytest.mark.parametrize("dims, expected", [
    ((5, 5), [[0, 0, 0, 0, 0],
              [0, 0.25, 0.5, 0.25, 0],
              [0, 0.5, 1, 0.5, 0],
              [0, 0.25, 0.5, 0.25, 0],
              [0, 0, 0, 0, 0]]),
    ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ((2, 2), [[np.nan, np.nan], [np.nan, np.nan]]),
    ((1,), [[np.nan]]),
])
def test_get_mask_values(dims, expected):
    mask = T.get_mask(dims)
    assert mask.dtype == tf.float32
    np.testing.assert_allclose(mask.numpy(), np.array(expected, dtype=np.float32))


def test_get_mask_of_width_and_channels_is_square_in_the_width():
    mask = T.get_mask((224, 3)).numpy()
    assert mask.shape == (224, 224)
    np.testing.assert_array_equal(mask, T.get_mask((224, 224)).numpy())
    assert (mask[111:113, 111:113] == 1).all()
    assert mask[1, 1] == pytest.approx(1 / 12321)


# --- normalise, normalise_each --------------------------------------------------

def test_normalise_has_no_epsilon():
    assert np.isnan(T.normalise(tf.fill([2, 3], 5.0)).numpy()).all()
    batch = tf.constant([[0.0, 1.0], [2.0, 4.0]])
    np.testing.assert_allclose(T.normalise(batch).numpy(), [[0, 0.25], [0.5, 1]])


@pytest.mark.parametrize("x, expected", [
    ([[0.0, 1.0], [2.0, 4.0]], [[0, 1], [0, 1]]),
    ([[[[0.0], [2.0]]], [[[5.0], [5.0]]]], [[[[0], [1]]], [[[5], [5]]]]),
    ([[[[0.0, 0.5], [1.0, 0.5]]]], [[[[0.0, 0.5], [1.0, 0.5]]]]),
])
def test_normalise_each_scales_each_sample_and_keeps_constant_ones(x, expected):
    np.testing.assert_allclose(T.normalise_each(tf.constant(x)).numpy(), expected)


# --- sigmoid, p_sigmoid, img_normalise ------------------------------------------

@pytest.mark.parametrize("call, expected", [
    (lambda: T.sigmoid(tf.constant([0.0])), 0.5),
    (lambda: T.p_sigmoid(tf.constant([0.0]), 7.0), 0.5),
    (lambda: T.p_sigmoid(tf.constant([0.5])), 1 / (1 + np.exp(-2))),
    (lambda: T.p_sigmoid(tf.constant([-3.0, 9.0]), c=0), 0.5),
    (lambda: T.p_sigmoid(tf.constant([-1000.0])), 0.0),
])
def test_logistic_functions(call, expected):
    np.testing.assert_allclose(call().numpy(), expected, rtol=1e-6)


def test_img_normalise_broadcasts_over_channels_and_reads_its_lists_late():
    x = np.ones((2, 2, 2, 3), dtype=np.float32)
    x[:, 0, 0, 0] = 0.485
    y = T.img_normalise()(tf.constant(x)).numpy()
    assert y[0, 0, 0, 0] == pytest.approx(0.0, abs=1e-6)
    assert y[0, 1, 1, 0] == pytest.approx((1 - 0.485) / 0.229, rel=1e-5)
    mean, std = [0.0, 0.0, 0.0], [2.0, 2.0, 2.0]
    step = T.img_normalise(mean, std)
    mean[0] = 1.0
    np.testing.assert_allclose(step(x=tf.ones([1, 1, 1, 3])).numpy().ravel(), [0, 0.5, 0.5])


# --- gradients ------------------------------------------------------------------

@pytest.mark.parametrize("make, channels", [
    (lambda: T.random_transform(), 3),
    (lambda: T.add_alpha(), 4),
    (lambda: T.add_alpha(True), 4),
    (lambda: T.img_normalise(), 3),
    (lambda: T.compose(T.get_transforms("s", [T.img_normalise()])), 4),
    (lambda: T.normalise, 3),
    (lambda: T.normalise_each, 3),
    (lambda: T.sigmoid, 3),
    (lambda: T.p_sigmoid, 3),
])
def test_gradients_reach_the_input(make, channels):
    grad = grad_of(make(), tf.random.uniform([2, 8, 8, channels]))
    assert grad is not None
    grad = tf.convert_to_tensor(grad).numpy()
    assert np.isfinite(grad).all() and np.abs(grad).sum() > 0


def test_both_backends_load_in_one_process_in_either_order():
    import subprocess
    import sys

    code = ("import quenthor.tf_objectives, quenthor.objectives, torchvision; "
            "import quenthor.transforms; print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]
