"""Tests of the image transformations: what `transforms` (PyTorch, channels first) and
`tf_transforms` (TensorFlow, channels last) share runs on both backends through the
`be` fixture, with channels-first NumPy images that the fixture puts into its own
layout; where the backends differ on purpose the expected values say so per backend.
PyTorch's own cases follow at the end; TensorFlow's are in test_tf_transforms.py.
"""

import importlib
import inspect

import numpy as np
import pytest
import tensorflow as tf
import torch
from torchvision.transforms import Normalize
from torchvision.transforms.functional import InterpolationMode, affine

import quenthor.transforms as T

FUNCTIONS = [
    "get_transforms", "random_transform", "robust_transform", "sigmoid", "add_alpha",
    "add_alpha_np", "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid",
    "img_normalise",
]


class Torch:
    name = "pt"
    module_name = "quenthor.transforms"
    libraries = {"torch": torch, "Normalize": Normalize, "affine": affine,
                 "InterpolationMode": InterpolationMode, "np": np}
    strength, other_strength = "tf", "transf"  # names of get_transforms' first parameter
    jitter_args = (30, (0.2, 0.2), (0.7, 1.3), InterpolationMode.NEAREST)

    def __init__(self):
        self.T = importlib.import_module(self.module_name)

    def tensor(self, values):
        return torch.tensor(np.asarray(values, dtype=np.float32))

    def layout(self, nchw):
        """A channels-first array in this backend's layout."""
        return np.asarray(nchw)

    def to_nchw(self, array):
        return np.asarray(array)

    def images(self, nchw):
        return self.tensor(self.layout(nchw))

    def random_images(self, n, c, h, w):
        return torch.rand(n, c, h, w)

    def numpy(self, value):
        return value.detach().numpy()

    def is_float32(self, value):
        return value.dtype == torch.float32

    def gradient(self, f, x):
        """Gradient of a random weighting of f(x) with respect to x."""
        x = x.clone().requires_grad_(True)
        y = f(x)
        (y * torch.rand_like(y)).sum().backward()
        return None if x.grad is None else x.grad.numpy()


class TensorFlow:
    name = "tf"
    module_name = "quenthor.tf_transforms"
    libraries = {"tf": tf, "np": np}
    strength, other_strength = "transf", "tf"
    jitter_args = (30, (0.2, 0.2), (0.7, 1.3))

    def __init__(self):
        self.T = importlib.import_module(self.module_name)

    def tensor(self, values):
        return tf.constant(np.asarray(values, dtype=np.float32))

    def layout(self, nchw):
        return np.moveaxis(np.asarray(nchw), 1, -1)

    def to_nchw(self, array):
        return np.moveaxis(np.asarray(array), -1, 1)

    def images(self, nchw):
        return self.tensor(self.layout(nchw))

    def random_images(self, n, c, h, w):
        return tf.random.uniform([n, h, w, c])

    def numpy(self, value):
        return value.numpy()

    def is_float32(self, value):
        return value.dtype == tf.float32

    def gradient(self, f, x):
        """Gradient of a random weighting of f(x) with respect to x."""
        x = tf.Variable(x)
        with tf.GradientTape() as tape:
            y = f(x)
            loss = tf.reduce_sum(y * tf.random.uniform(y.shape))
        grad = tape.gradient(loss, x)
        return None if grad is None else tf.convert_to_tensor(grad).numpy()


@pytest.fixture(scope="module", params=[Torch, TensorFlow], ids=["pt", "tf"])
def be(request):
    return request.param()


def by_backend(be, value):
    return value[be.name] if isinstance(value, dict) else value


def qualname(f):
    """The second blank-separated word of the printed form."""
    return str(f).split(" ")[1]


# --- module surface -------------------------------------------------------------------

def test_star_import_binds_libraries_then_functions_in_order(be):
    namespace = {}
    exec(f"from {be.module_name} import *", namespace)
    names = [name for name in namespace if name != "__builtins__"]
    assert names == list(be.libraries) + FUNCTIONS
    assert all(namespace[name] is library for name, library in be.libraries.items())
    assert not hasattr(be.T, "__all__")


@pytest.mark.parametrize("name, signature", [
    ("get_transforms", {"pt": "(tf, preprocessing, alpha=True)",
                        "tf": "(transf, preprocessing, alpha=True)"}),
    ("random_transform", {"pt": "(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3), "
                                "interpolation=<InterpolationMode.NEAREST: 'nearest'>)",
                          "tf": "(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3))"}),
    ("robust_transform", "(degrees=45, translate=(0.15, 0.15), scale=(0.6, 1.4), pad=0.1)"),
    ("sigmoid", "(x)"),
    ("add_alpha", "(sigmoid=False)"),
    ("add_alpha_np", "(x, sigmoid=False)"),
    ("get_mask", "(dims)"),
    ("compose", "(transforms)"),
    ("normalise", "(x)"),
    ("normalise_each", "(x)"),
    ("p_sigmoid", "(x, c=4)"),
    ("img_normalise", "(mean=(0.485, 0.456, 0.406), std=(0.229, 0.224, 0.225))"),
])
def test_signatures(be, name, signature):
    assert str(inspect.signature(getattr(be.T, name))) == by_backend(be, signature)


def test_printed_form_names_every_function_and_closure(be):
    closures = {
        "random_transform.<locals>.inner": be.T.random_transform(),
        "robust_transform.<locals>.inner": be.T.robust_transform(),
        "add_alpha.<locals>.inner": be.T.add_alpha(),
        "compose.<locals>.inner": be.T.compose([]),
        "img_normalise.<locals>.inner": be.T.img_normalise(),
    }
    for name in FUNCTIONS:
        f = getattr(be.T, name)
        assert qualname(f) == name
        assert f.__module__ == be.module_name
    for name, f in closures.items():
        assert qualname(f) == name
        assert f.__name__ == "inner"
        assert f.__module__ == be.module_name
    # every factory call makes a new closure
    assert be.T.add_alpha() is not be.T.add_alpha()


@pytest.mark.parametrize("call, message", [
    (lambda be: be.T.get_transforms(**{be.other_strength: "xl"}, preprocessing=None),
     {"pt": "get_transforms() got an unexpected keyword argument 'transf'",
      "tf": "get_transforms() got an unexpected keyword argument 'tf'"}),
    (lambda be: be.T.get_transforms("xl"),
     "get_transforms() missing 1 required positional argument: 'preprocessing'"),
    (lambda be: be.T.random_transform(*be.jitter_args, 1),
     {"pt": "random_transform() takes from 0 to 4 positional arguments but 5 were given",
      "tf": "random_transform() takes from 0 to 3 positional arguments but 4 were given"}),
    (lambda be: be.T.random_transform(interpolation="nearest"),
     {"tf": "random_transform() got an unexpected keyword argument 'interpolation'"}),
    (lambda be: be.T.normalise(be.tensor([0.0]), x=be.tensor([0.0])),
     "normalise() got multiple values for argument 'x'"),
    (lambda be: be.T.compose([])(1, 2),
     "compose.<locals>.inner() takes 1 positional argument but 2 were given"),
    (lambda be: be.T.add_alpha()(y=be.images(np.zeros((1, 2, 1, 1)))),
     "add_alpha.<locals>.inner() got an unexpected keyword argument 'y'"),
    (lambda be: be.T.p_sigmoid(),
     "p_sigmoid() missing 1 required positional argument: 'x'"),
    (lambda be: be.T.get_mask(),
     "get_mask() missing 1 required positional argument: 'dims'"),
])
def test_argument_errors(be, call, message):
    if isinstance(message, dict) and be.name not in message:
        pytest.skip(f"a valid call in {be.name}")
    with pytest.raises(TypeError) as error:
        call(be)
    assert str(error.value) == by_backend(be, message)


# --- get_transforms -------------------------------------------------------------------

def f(x):
    return x


def g(x):
    return x


class ListOfSteps(list):
    pass


def jitter(degrees, shift, low, high):
    return ("jitter", {"degrees": degrees, "translate": (shift, shift), "scale": (low, high)})


ALPHA = "alpha step"
ROBUST = "robust jitter"


@pytest.fixture
def recorded_steps(be, monkeypatch):
    # The factories are looked up when get_transforms runs, so recorders stand in.
    monkeypatch.setattr(be.T, "add_alpha", lambda: ALPHA)
    monkeypatch.setattr(be.T, "random_transform", lambda **kwargs: ("jitter", kwargs))
    monkeypatch.setattr(be.T, "robust_transform", lambda: ROBUST)


@pytest.mark.parametrize("code, preprocessing, alpha, expected", [
    ("xl", None, True, [ALPHA, jitter(30, 0.2, 0.7, 1.3)]),
    ("m", [f, g], False, [f, g, jitter(10, 0.05, 0.9, 1.1)]),
    ("l", f, 0, [f, jitter(20, 0.1, 0.8, 1.2)]),
    ("s", (f, g), True, [ALPHA, (f, g), jitter(5, 0.05, 0.95, 1.05)]),
    ("robust", [f], True, [ALPHA, f, ROBUST]),
    ("Robust", None, False, []),
    ("XL", None, True, [ALPHA]),
    ("", [f], True, [ALPHA, f]),
    ("medium", None, False, []),
    (None, None, False, []),
])
def test_get_transforms_lists_alpha_preprocessing_jitter(be, recorded_steps, code,
                                                         preprocessing, alpha, expected):
    assert be.T.get_transforms(code, preprocessing, alpha) == expected


def test_get_transforms_copies_a_list_but_wraps_a_list_subclass(be, recorded_steps):
    steps = [f, g]
    result = be.T.get_transforms("xl", steps, False)
    assert result is not steps and steps == [f, g]
    subclassed = ListOfSteps([f, g])
    by_keywords = be.T.get_transforms(**{be.strength: "nope"}, preprocessing=subclassed,
                                      alpha=False)
    assert by_keywords[0] is subclassed


def test_get_transforms_builds_real_closures(be):
    steps = be.T.get_transforms("xl", None)
    assert [qualname(step) for step in steps] == [
        "add_alpha.<locals>.inner", "random_transform.<locals>.inner"]
    result = be.T.compose(steps)(be.random_images(2, 4, 8, 8))
    assert be.to_nchw(be.numpy(result)).shape == (2, 3, 8, 8)
    step = be.T.img_normalise()
    steps = be.T.get_transforms(**{be.strength: "m"}, preprocessing=[step], alpha=False)
    assert steps[0] is step and qualname(steps[1]) == "random_transform.<locals>.inner"


# --- compose --------------------------------------------------------------------------

def tagger(tag):
    return lambda x: x + [tag]


def test_compose_applies_in_order_and_reads_the_list_at_every_call(be):
    steps = [tagger("f"), tagger("g")]
    composed = be.T.compose(steps)
    assert composed([]) == ["f", "g"]
    steps.append(tagger("h"))
    assert composed(x=[]) == ["f", "g", "h"]
    x = be.tensor([1.0])
    assert be.numpy(be.T.compose([lambda v: v + 1, lambda v: v * 10])(x)).tolist() == [20.0]


def test_compose_of_nothing_returns_its_argument_itself(be):
    x = be.tensor([1.0, 2.0])
    assert be.T.compose([])(x) is x


def test_compose_iterates_a_one_shot_iterator_once(be):
    composed = be.T.compose(iter([tagger("f")]))
    assert composed([]) == ["f"]
    assert composed([]) == []


def test_compose_errors_surface_at_call_time(be):
    def boom(x):
        raise ValueError("boom")

    later = []
    composed = be.T.compose([boom, later.append])
    with pytest.raises(ValueError, match="boom"):
        composed(1)
    assert later == []
    with pytest.raises(TypeError):
        be.T.compose(5)(1)
    with pytest.raises(TypeError):
        be.T.compose([3])(1)


# --- add_alpha and add_alpha_np -------------------------------------------------------

def alpha_batch(alphas):
    """Channels first: colour in [0, 0.5) with one element at 3 (every image's maximum),
    one image per alpha value, alpha constant per image."""
    colour = np.random.rand(len(alphas), 3, 4, 4) * 0.5
    colour[:, 0, 0, 0] = 3.0
    alpha = np.broadcast_to(np.reshape(alphas, (-1, 1, 1, 1)), (len(alphas), 1, 4, 4))
    return np.concatenate([colour, alpha], axis=1).astype(np.float32)


class Streams:
    """Runs transforms as a run of the engine does: with the images' random streams of
    `keys` in the module's context, new ones for every `draw`."""

    def __init__(self, be, keys):
        self.be, self.keys = be, keys

    def draw(self, f, *args):
        token = self.be.T._image_streams.set(self.be.T._ImageStreams(self.keys))
        try:
            return f(*args)
        finally:
            self.be.T._image_streams.reset(token)


def composite(be, x, sigmoid=False, keys=None):
    """add_alpha of a channels-first array, back as a channels-first array; within the
    streams of `keys` when given."""
    def run():
        return be.to_nchw(be.numpy(be.T.add_alpha(sigmoid)(be.images(x))))
    return run() if keys is None else Streams(be, keys).draw(run)


def composite_np(be, x, sigmoid=False, keys=None):
    def run():
        return be.to_nchw(be.T.add_alpha_np(be.layout(x).copy(), sigmoid))
    return run() if keys is None else Streams(be, keys).draw(run)


@pytest.mark.parametrize("form", [composite, composite_np])
@pytest.mark.parametrize("sigmoid, alphas, weights", [
    (False, [-3.0, 1.0, 2.0, 0.25], [0.0, 1.0, 1.0, 0.25]),
    (True, [-50.0, 0.0, 1.0, 50.0], [0.0, 0.5, 0.7310586, 1.0]),
])
def test_add_alpha_blends_colour_over_each_images_background(be, form, sigmoid, alphas,
                                                             weights):
    x = alpha_batch(alphas)
    keys = [11, 12, 13, 14]
    y = form(be, x, sigmoid, keys)
    assert y.shape == (4, 3, 4, 4) and y.dtype == np.float32
    # The same streams again, every image transparent: the backgrounds alone (every
    # image's maximum, which scales its background, stays 3).
    clear = x.copy()
    clear[:, 3] = -50.0
    backgrounds = form(be, clear, sigmoid, keys)
    assert (backgrounds >= 0).all() and (backgrounds < 3).all()
    for image, weight in enumerate(weights):
        expected = x[image, :3] * weight + backgrounds[image] * (1 - weight)
        np.testing.assert_allclose(y[image], expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("form", [composite, composite_np])
def test_add_alpha_gives_each_image_a_background_of_its_own(be, form):
    x = alpha_batch([0.0, 0.0, 0.0])
    x[1] = x[0]
    x[2, :3] /= 6  # maximum 0.5: its background is scaled by its own maximum
    y = form(be, x, keys=[1, 2, 3])
    assert not np.allclose(y[0], y[1])  # the same image, its own noise
    assert y[2].max() < 0.5 <= y[0].max()
    # Outside a run every call draws afresh, from the global generator that set_seed seeds.
    np.random.seed(5), torch.manual_seed(5)
    first = form(be, x)
    np.random.seed(5), torch.manual_seed(5)
    np.testing.assert_array_equal(form(be, x), first)
    assert not np.array_equal(form(be, x), first)


@pytest.mark.parametrize("form", [composite, composite_np])
def test_add_alpha_background_depends_on_its_images_stream_alone(be, form):
    x = alpha_batch([0.0, 0.5, 0.0])
    together = form(be, x, keys=[7, 8, 9])
    alone = form(be, x[1:2], keys=[8])
    np.testing.assert_allclose(together[1], alone[0], rtol=1e-6)
    first, second = Streams(be, [8]).draw(lambda: [form(be, x[1:2]) for _ in range(2)])
    np.testing.assert_allclose(first, alone, rtol=1e-6)
    assert not np.allclose(second, alone)  # the next draw of the run differs


@pytest.mark.parametrize("fill, low, high", [(0.0, 0.0, 0.0), (-2.0, -2.0, 0.0)])
def test_add_alpha_background_follows_the_sign_of_the_maximum(be, fill, low, high):
    x = np.full((1, 4, 3, 3), fill, dtype=np.float32)
    for form in (composite(be, x), be.T.add_alpha_np(be.layout(x))):
        assert (form >= low).all() and (form <= high).all()


def test_streams_cover_the_images_of_their_run(be):
    with pytest.raises(ValueError, match="streams are for 2 images, but a transform was "
                                         "given 3"):
        composite(be, alpha_batch([0.0, 0.0, 0.0]), keys=[1, 2])


# --- get_mask -------------------------------------------------------------------------

MASK_5 = [[0, 0, 0, 0, 0],
          [0, 0.25, 0.5, 0.25, 0],
          [0, 0.5, 1, 0.5, 0],
          [0, 0.25, 0.5, 0.25, 0],
          [0, 0, 0, 0, 0]]


@pytest.mark.parametrize("dims, expected", [
    ((5, 5), MASK_5),
    ([5], MASK_5),  # one side: a square
    ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ((3, 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
    # (height, width): each side its own profile, 1 in the centre, 0 on every border
    ((3, 5), [[0, 0, 0, 0, 0], [0, 0.5, 1, 0.5, 0], [0, 0, 0, 0, 0]]),
    ((5, 4), [[0, 0, 0, 0], [0, 0.5, 0.5, 0], [0, 1, 1, 0], [0, 0.5, 0.5, 0], [0, 0, 0, 0]]),
    # a zero range: PyTorch divides by its epsilon, TensorFlow has none
    ((2, 2), {"pt": [[0, 0], [0, 0]], "tf": [[np.nan, np.nan], [np.nan, np.nan]]}),
    ((1,), {"pt": [[0]], "tf": [[np.nan]]}),
])
def test_get_mask_values(be, dims, expected):
    mask = be.T.get_mask(dims)
    assert be.is_float32(mask)
    if be.name == "pt":
        assert not mask.requires_grad
    np.testing.assert_allclose(be.numpy(mask), np.array(by_backend(be, expected), np.float32),
                               rtol=1e-6)


def test_get_mask_spans_height_and_width(be):
    def mask(dims):
        return be.numpy(be.T.get_mask(dims))

    square = mask((224, 224))
    np.testing.assert_array_equal(square, mask([224]))
    assert (square[111:113, 111:113] == 1).all()
    assert square[1, 1] == pytest.approx(1 / 12321)
    # Rows follow the height's profile, columns the width's, each scaled to peak 1.
    tall = be.numpy(be.T.get_mask(dims=iter([9, 6])))
    np.testing.assert_array_equal(tall, mask((6, 9)).T)
    np.testing.assert_allclose(tall, np.outer([0, 1, 2, 3, 4, 3, 2, 1, 0],
                                              [0, 1, 2, 2, 1, 0]) / 8, rtol=1e-6)


@pytest.mark.parametrize("dims", [(), (3, 224, 224)])
def test_get_mask_refuses_other_than_one_or_two_sides(be, dims):
    with pytest.raises(ValueError) as error:
        be.T.get_mask(dims)
    assert str(error.value) == (f"get_mask() needs one side or (height, width), "
                                f"got {len(dims)} values")


# --- normalise, normalise_each --------------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    # a zero range: PyTorch divides by its epsilon, TensorFlow has none
    (np.full((2, 3), 5.0), {"pt": [[0.0] * 3] * 2, "tf": [[np.nan] * 3] * 2}),
    # one range for the whole batch
    ([[0.0, 1.0], [2.0, 4.0]], [[0.0, 0.25], [0.5, 1.0]]),
])
def test_normalise_scales_the_whole_tensor(be, x, expected):
    result = be.T.normalise(be.tensor(x))
    assert be.is_float32(result)
    np.testing.assert_allclose(be.numpy(result), by_backend(be, expected), rtol=1e-6)


def test_normalise_each_scales_every_sample_on_its_own(be):
    # Two one-channel images of two pixels: 0 and 2, then 5 and 5. PyTorch's epsilon
    # maps a constant image to 0; TensorFlow leaves it as it is.
    x = be.images([[[[0.0, 2.0]]], [[[5.0, 5.0]]]])
    expected = {"pt": [[[[0.0, 1.0]]], [[[0.0, 0.0]]]], "tf": [[[[0.0, 1.0]]], [[[5.0, 5.0]]]]}
    result = be.to_nchw(be.numpy(be.T.normalise_each(x)))
    np.testing.assert_array_equal(result, np.array(by_backend(be, expected), np.float32))


def test_normalise_each_scales_a_sample_across_all_its_channels(be):
    sample = np.full((1, 3, 2, 2), 0.5, dtype=np.float32)
    sample[0, 0] = [[0.0, 1.0], [0.25, 0.75]]
    result = be.to_nchw(be.numpy(be.T.normalise_each(be.images(sample))))
    np.testing.assert_allclose(result, sample, rtol=1e-6)


# --- sigmoid, p_sigmoid, img_normalise ------------------------------------------------

@pytest.mark.parametrize("call, expected", [
    (lambda be: be.T.sigmoid(be.tensor([0.0])), 0.5),
    (lambda be: be.T.p_sigmoid(be.tensor([0.0]), 7), 0.5),
    (lambda be: be.T.p_sigmoid(be.tensor([0.0]), 7.0), 0.5),
    (lambda be: be.T.p_sigmoid(be.tensor([0.5])), 1 / (1 + np.exp(-2))),
    (lambda be: be.T.p_sigmoid(be.tensor([-3.0, 9.0]), c=0), 0.5),
    (lambda be: be.T.p_sigmoid(be.tensor([-1000.0])), 0.0),  # overflow gives 0, no error
    (lambda be: be.T.p_sigmoid(be.tensor([1.0]), be.tensor([2.0])), 1 / (1 + np.exp(-2))),
])
def test_logistic_functions(be, call, expected):
    result = be.numpy(call(be))
    np.testing.assert_allclose(result, np.full(result.shape, expected), rtol=1e-6)


def test_img_normalise_defaults_normalise_each_channel(be):
    x = np.ones((2, 3, 2, 2), dtype=np.float32)
    x[:, 0, 0, 0] = 0.485
    y = be.to_nchw(be.numpy(be.T.img_normalise()(be.images(x))))
    assert y.shape == x.shape
    assert y[0, 0, 0, 0] == pytest.approx(0.0, abs=1e-6)
    assert y[0, 0, 1, 1] == pytest.approx((1 - 0.485) / 0.229, rel=1e-5)


# --- gradients ------------------------------------------------------------------------

@pytest.mark.parametrize("make, channels", [
    (lambda T: T.random_transform(), 3),
    (lambda T: T.add_alpha(), 4),
    (lambda T: T.add_alpha(True), 4),
    (lambda T: T.img_normalise(), 3),
    (lambda T: T.compose(T.get_transforms("s", [T.img_normalise()])), 4),
    (lambda T: T.normalise, 3),
    (lambda T: T.normalise_each, 3),
    (lambda T: T.sigmoid, 3),
    (lambda T: T.p_sigmoid, 3),
])
def test_gradients_reach_the_input(be, make, channels):
    grad = be.gradient(make(be.T), be.random_images(2, channels, 8, 8))
    assert grad is not None
    assert np.isfinite(grad).all() and np.abs(grad).sum() > 0


# --- PyTorch only ---------------------------------------------------------------------

def test_interpolation_default_is_the_nearest_member():
    assert T.random_transform.__defaults__[3] is InterpolationMode.NEAREST


@pytest.fixture
def affine_matrices(monkeypatch):
    """Records the affine maps of the grids that the jitter samples with, as (angle in
    degrees, horizontal and vertical shift in pixels, zoom) per image."""
    drawn = []
    real = torch.nn.functional.grid_sample

    def recording(input, grid, **kwargs):
        _, _, height, width = input.shape
        # Pixel centres sit at (2 j + 1) / n - 1 across a side of n: the map's columns
        # from the grid's corners.
        xs = (2 * np.array([0, width - 1]) + 1) / width - 1
        ys = (2 * np.array([0, height - 1]) + 1) / height - 1
        for g in grid.double().numpy():
            x_factor = (g[0, -1] - g[0, 0]) / (xs[1] - xs[0])
            y_factor = (g[-1, 0] - g[0, 0]) / (ys[1] - ys[0])
            m = np.stack([x_factor, y_factor, g[0, 0] - x_factor * xs[0] - y_factor * ys[0]],
                         axis=1)
            a, b = m[0, 0], m[0, 1] * width / height  # cos / zoom, sin / zoom
            zoom = 1 / np.hypot(a, b)
            inverse = np.array([[a, b], [-b, a]])
            offset = np.array([m[0, 2] * width / 2, m[1, 2] * height / 2])
            shift = -np.linalg.solve(inverse, offset)
            drawn.append((np.degrees(np.arctan2(b, a)), shift[0], shift[1], zoom))
        return real(input, grid, **kwargs)

    monkeypatch.setattr(torch.nn.functional, "grid_sample", recording)
    return drawn


def test_jitter_draws_every_images_rotation_shift_and_zoom(affine_matrices):
    step = T.random_transform(5, (0.25, 0.5), (0.9, 1.1), InterpolationMode.BILINEAR)
    step(torch.rand(400, 1, 40, 80))
    angles, horizontal, vertical, zoom = np.array(affine_matrices).T
    np.testing.assert_allclose(angles, np.round(angles), atol=1e-3)  # whole degrees
    assert set(np.round(angles).astype(int)) == set(range(-5, 5))
    assert (horizontal > -1e-3).all() and horizontal.max() < 10 and horizontal.max() > 9
    assert (vertical > -1e-3).all() and vertical.max() < 40 and vertical.max() > 38
    assert (zoom >= 0.9 - 1e-6).all() and (zoom < 1.1).all()


def test_jitter_without_rotation_draws_no_angle(affine_matrices):
    T.random_transform(degrees=0, translate=(0.25, 0.5), scale=(0.9, 1.1))(
        torch.rand(50, 1, 8, 8))
    assert np.allclose(np.array(affine_matrices)[:, 0], 0)


def test_jitter_moves_each_image_its_own_way_and_repeats_it_in_any_batch():
    image = torch.rand(3, 16, 16)
    step = T.random_transform(degrees=20, translate=(0.1, 0.1), scale=(0.8, 1.2))
    be = Torch()
    pair = Streams(be, [1, 2]).draw(step, torch.stack([image, image]))
    alone = Streams(be, [2]).draw(step, image[None])
    assert not torch.equal(pair[0], pair[1])
    assert torch.equal(pair[1], alone[0])


def test_jitter_fills_uncovered_pixels_with_noise_in_each_images_range():
    x = torch.empty(2, 2, 8, 8)
    x[0] = torch.linspace(-1, 3, 128).reshape(2, 8, 8)
    x[1] = 7.0
    y = T.random_transform(degrees=0, translate=(0.5, 0.5), scale=(0.5, 0.6))(x)
    assert ((y[0] >= -1) & (y[0] <= 3)).all()
    assert len(torch.unique(y[0])) > len(torch.unique(x[0])) // 2
    assert (y[1] == 7).all()


def test_identity_jitter_returns_the_batch():
    x = torch.rand(2, 3, 6, 6)
    y = T.random_transform(degrees=0, translate=(0, 0), scale=(1, 1))(x)
    assert torch.equal(y, x)


def zoomed_by_affine_grid(x, zoom, mode):
    """x zoomed about its centre, sampled where torch's affine_grid puts each pixel."""
    theta = torch.tensor([[1 / zoom, 0, 0], [0, 1 / zoom, 0]]).repeat(len(x), 1, 1)
    grid = torch.nn.functional.affine_grid(theta, x.shape, align_corners=False)
    return torch.nn.functional.grid_sample(x, grid, mode=mode, padding_mode="zeros",
                                           align_corners=False)


# Without rotation or shift, a jitter's map is its zoom alone: every pixel of every
# image, odd and single-pixel sides too, shows the point that affine_grid gives. (Bicubic
# taps reach past the border, whose noise then shows through.)
@pytest.mark.parametrize("interpolation", [InterpolationMode.NEAREST,
                                           InterpolationMode.BILINEAR])
@pytest.mark.parametrize("shape", [(3, 2, 7, 12), (2, 3, 9, 1), (1, 1, 1, 1)])
def test_jitter_samples_where_affine_grid_puts_each_pixel(interpolation, shape):
    x = torch.rand(shape)
    zoom = 1.25  # zoomed in: no pixel is uncovered, so no noise fills one
    y = T.random_transform(degrees=0, translate=(0, 0), scale=(zoom, zoom),
                           interpolation=interpolation)(x)
    torch.testing.assert_close(y, zoomed_by_affine_grid(x, zoom, interpolation.value),
                               rtol=0, atol=1e-6)


@pytest.mark.parametrize("shape", [(2, 3, 16, 10), (1, 4, 5, 5)])
def test_robust_warp_samples_where_affine_grid_puts_each_pixel(shape):
    x = torch.rand(shape)
    y = T.robust_transform(degrees=0, translate=(0, 0), scale=(1.2, 1.2), pad=0.1)(x)
    expected = zoomed_by_affine_grid(x - 0.5, 1.2 / 1.2, "bilinear") + 0.5
    torch.testing.assert_close(y, expected, rtol=0, atol=1e-6)


def test_jitter_gradient_reaches_the_pixels_it_shows():
    x = torch.rand(1, 3, 8, 8, requires_grad=True)
    y = T.random_transform(degrees=0, translate=(0, 0), scale=(1, 1))(x)
    y.sum().backward()
    assert torch.equal(x.grad, torch.ones_like(x))


@pytest.mark.parametrize("make, error", [
    (lambda: T.random_transform(degrees=-1), "degrees must be at least 0"),
    (lambda: T.random_transform(interpolation=InterpolationMode.BOX),
     "interpolation <InterpolationMode.BOX: 'box'> is none of NEAREST, BILINEAR and BICUBIC"),
])
def test_jitter_refuses_what_it_cannot_draw_or_sample(make, error):
    with pytest.raises(ValueError, match=error):
        make()(torch.rand(1, 3, 4, 4))


def test_add_alpha_gradient_reaches_colour_alpha_and_the_maximum():
    x = torch.from_numpy(alpha_batch([0.5]))
    x[0, 1, 2, 2] = 5.0  # the image's maximum, which scales its background
    x.requires_grad_(True)
    T.add_alpha()(x).sum().backward()
    assert torch.allclose(x.grad[0, 0], torch.full((4, 4), 0.5))
    assert x.grad[0, 1, 2, 2] > 0.5
    assert (x.grad[0, 3] != 0).all()


def test_add_alpha_np_needs_four_axes():
    with pytest.raises(IndexError):
        T.add_alpha_np(np.zeros((4, 5, 5)))


def test_normalise_of_integers_is_floating():
    result = T.normalise(torch.tensor([0, 2, 4]))
    assert result.dtype == torch.float32
    assert torch.allclose(result, torch.tensor([0.0, 0.5, 1.0]))


def test_normalise_each_needs_three_axes():
    with pytest.raises(IndexError):
        T.normalise_each(torch.tensor([[0.0, 1.0], [2.0, 4.0]]))


def test_img_normalise_copies_its_sequences():
    mean, std = [0.0, 0.0, 0.0], [2.0, 2.0, 2.0]
    step = T.img_normalise(mean, std)
    mean[0] = 100.0
    assert torch.allclose(step(x=torch.ones(1, 3, 1, 1)), torch.full((1, 3, 1, 1), 0.5))
