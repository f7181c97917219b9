"""Tests of quenthor.transforms, the PyTorch image transformations (channels first)."""

import inspect

import numpy as np
import pytest
import torch
from torchvision.transforms import InterpolationMode

import quenthor.transforms as T

FUNCTIONS = [
    "get_transforms", "random_transform", "sigmoid", "add_alpha", "add_alpha_np",
    "get_mask", "compose", "normalise", "normalise_each", "p_sigmoid", "img_normalise",
]


def grad_of(f, x):
    """Gradient of a random weighting of f(x) with respect to x."""
    x = x.clone().requires_grad_(True)
    y = f(x)
    (y * torch.rand_like(y)).sum().backward()
    return x.grad


# --- module surface -------------------------------------------------------------

def test_star_import_binds_libraries_then_functions_in_order():
    namespace = {}
    exec("from quenthor.transforms import *", namespace)
    names = [name for name in namespace if name != "__builtins__"]
    assert names == ["torch", "Normalize", "affine", "InterpolationMode", "np"] + FUNCTIONS
    assert namespace["torch"] is torch and namespace["np"] is np
    assert not hasattr(T, "__all__")


@pytest.mark.parametrize("name, signature", [
    ("get_transforms", "(tf, preprocessing, alpha=True)"),
    ("random_transform", "(degrees=30, translate=(0.2, 0.2), scale=(0.7, 1.3), "
                         "interpolation=<InterpolationMode.NEAREST: 'nearest'>)"),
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
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(T, name))) == signature


def test_interpolation_default_is_the_nearest_member():
    assert T.random_transform.__defaults__[3] is InterpolationMode.NEAREST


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
        assert f.__module__ == "quenthor.transforms"
    for qualname, f in closures.items():
        assert str(f).split(" ")[1] == qualname
        assert f.__name__ == "inner"
        assert f.__module__ == "quenthor.transforms"
    # every factory call makes a new closure
    assert T.add_alpha() is not T.add_alpha()


@pytest.mark.parametrize("call, message", [
    (lambda: T.get_transforms(transf="xl", preprocessing=None),
     "get_transforms() got an unexpected keyword argument 'transf'"),
    (lambda: T.get_transforms("xl"),
     "get_transforms() missing 1 required positional argument: 'preprocessing'"),
    (lambda: T.random_transform(30, (0.2, 0.2), (0.7, 1.3), InterpolationMode.NEAREST, 1),
     "random_transform() takes from 0 to 4 positional arguments but 5 were given"),
    (lambda: T.normalise(torch.zeros(1), x=torch.zeros(1)),
     "normalise() got multiple values for argument 'x'"),
    (lambda: T.compose([])(1, 2),
     "compose.<locals>.inner() takes 1 positional argument but 2 were given"),
    (lambda: T.add_alpha()(y=torch.zeros(1, 2, 1, 1)),
     "add_alpha.<locals>.inner() got an unexpected keyword argument 'y'"),
    (lambda: T.p_sigmoid(),
     "p_sigmoid() missing 1 required positional argument: 'x'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# --- get_transforms -------------------------------------------------------------

def f(x):
    return x


def g(x):
    return x


class ListOfSteps(list):
    pass


def jitter(degrees, shift, low, high):
    return ("jitter", {"degrees": degrees, "translate": (shift, shift), "scale": (low, high)})


ALPHA = "alpha step"


@pytest.fixture
def recorded_steps(monkeypatch):
    # The factories are looked up when get_transforms runs, so recorders stand in.
    monkeypatch.setattr(T, "add_alpha", lambda: ALPHA)
    monkeypatch.setattr(T, "random_transform", lambda **kwargs: ("jitter", kwargs))


@pytest.mark.parametrize("code, preprocessing, alpha, expected", [
    ("xl", None, True, [ALPHA, jitter(30, 0.2, 0.7, 1.3)]),
    ("m", [f, g], False, [f, g, jitter(10, 0.05, 0.9, 1.1)]),
    ("l", f, 0, [f, jitter(20, 0.1, 0.8, 1.2)]),
    ("s", (f, g), True, [ALPHA, (f, g), jitter(5, 0.05, 0.95, 1.05)]),
    ("XL", None, True, [ALPHA]),
    ("", [f], True, [ALPHA, f]),
    ("medium", None, False, []),
    (None, None, False, []),
])
def test_get_transforms_lists_alpha_preprocessing_jitter(recorded_steps, code, preprocessing,
                                                         alpha, expected):
    assert T.get_transforms(code, preprocessing, alpha) == expected


def test_get_transforms_copies_a_list_but_wraps_a_list_subclass(recorded_steps):
    steps = [f, g]
    result = T.get_transforms("xl", steps, False)
    assert result is not steps and steps == [f, g]
    subclassed = ListOfSteps([f, g])
    assert T.get_transforms(tf="nope", preprocessing=subclassed, alpha=False)[0] is subclassed


def test_get_transforms_default_builds_real_closures():
    steps = T.get_transforms("xl", None)
    assert [str(step).split(" ")[1] for step in steps] == [
        "add_alpha.<locals>.inner", "random_transform.<locals>.inner"]
    x = torch.rand(2, 4, 8, 8)
    assert T.compose(steps)(x).shape == (2, 3, 8, 8)


# --- compose --------------------------------------------------------------------

def tagger(tag):
    return lambda x: x + [tag]


def test_compose_applies_in_order_and_reads_the_list_at_every_call():
    steps = [tagger("f"), tagger("g")]
    composed = T.compose(steps)
    assert composed([]) == ["f", "g"]
    steps.append(tagger("h"))
    assert composed(x=[]) == ["f", "g", "h"]


def test_compose_of_nothing_returns_its_argument_itself():
    x = torch.rand(2)
    assert T.compose([])(x) is x


def test_compose_iterates_a_one_shot_iterator_once():
    composed = T.compose(iter([tagger("f")]))
    assert composed([]) == ["f"]
    assert composed([]) == []


def test_compose_errors_surface_at_call_time():
    def boom(x):
        raise ValueError("boom")

    later = []
    composed = T.compose([boom, later.append])
    with pytest.raises(ValueError, match="boom"):
        composed(1)
    assert later == []
    with pytest.raises(TypeError):
        T.compose(5)(1)
    with pytest.raises(TypeError):
        T.compose([3])(1)


# --- random_transform -----------------------------------------------------------

@pytest.fixture
def affine_calls(monkeypatch):
    """Replaces the affine by a recorder that fills the first row of every image."""
    calls = []

    def fake_affine(img, **kwargs):
        calls.append(kwargs)
        out = img.clone()
        out[..., 0, :] = -1
        return out

    monkeypatch.setattr(T, "affine", fake_affine)
    return calls


def test_jitter_draws_shifts_then_zoom_with_no_angle_draw_at_zero_degrees(affine_calls):
    x = torch.rand(1, 1, 40, 80)
    jitter_step = T.random_transform(degrees=0, translate=(0.25, 0.5), scale=(0.9, 1.1))
    torch.manual_seed(3)
    jitter_step(x)
    torch.manual_seed(3)
    u1, u2, u3 = torch.rand(1), torch.rand(1), torch.rand(1)
    (call,) = affine_calls
    assert list(call) == ["angle", "translate", "scale", "shear", "interpolation", "fill"]
    assert call["angle"] == 0 and type(call["angle"]) is int
    horizontal, vertical = call["translate"]
    assert torch.allclose(horizontal, 40 * u1 * 0.25)
    assert torch.allclose(vertical, 80 * u2 * 0.5)
    assert torch.allclose(call["scale"], 0.9 + u3 * (1.1 - 0.9))
    assert call["shear"] == 0 and call["fill"] == -1
    assert call["interpolation"] is InterpolationMode.NEAREST


def test_jitter_ranges_over_many_draws(affine_calls):
    jitter_step = T.random_transform(5, (0.25, 0.5), (0.9, 1.1), InterpolationMode.BILINEAR)
    x = torch.rand(1, 1, 40, 80)
    for _ in range(300):
        jitter_step(x)
    angles = {call["angle"] for call in affine_calls}
    assert angles <= set(range(-5, 5)) and -5 in angles
    assert all(type(angle) is int for angle in angles)
    for call in affine_calls:
        horizontal, vertical = call["translate"]
        assert 0 <= horizontal.item() < 10 and 0 <= vertical.item() < 40
        assert 0.9 <= call["scale"].item() < 1.1
        assert call["interpolation"] is InterpolationMode.BILINEAR


def test_jitter_fills_uncovered_elements_with_noise_in_each_images_range(affine_calls):
    x = torch.empty(2, 2, 4, 4)
    x[0] = torch.linspace(-1, 3, 32).reshape(2, 4, 4)
    x[0, 0, 2, 2] = -1  # covered, yet indistinguishable from a filled element
    x[1] = 7.0
    y = T.random_transform()(x)
    filled = torch.zeros_like(x, dtype=torch.bool)
    filled[..., 0, :] = True
    filled[0, 0, 2, 2] = True
    assert torch.equal(y[~filled], x[~filled])
    assert ((y[0][filled[0]] >= -1) & (y[0][filled[0]] < 3)).all()
    assert not (y[0][filled[0]] == -1).all()
    assert (y[1, :, 0, :] == 7).all()


def test_identity_jitter_returns_the_batch_and_still_draws():
    x = torch.rand(2, 3, 6, 6)
    torch.manual_seed(0)
    y = T.random_transform(degrees=0, translate=(0, 0), scale=(1, 1))(x)
    after = torch.rand(2)
    torch.manual_seed(0)
    for shape in [(1,), (1,), (1,), (3, 6, 6), (3, 6, 6)]:
        torch.rand(*shape)
    assert torch.equal(y, x)
    assert torch.equal(after, torch.rand(2))


def test_jitter_moves_every_image_alike(monkeypatch):
    moved = []
    real_affine = T.affine

    def recording_affine(img, **kwargs):
        moved.append(real_affine(img, **kwargs))
        return moved[-1]

    monkeypatch.setattr(T, "affine", recording_affine)
    torch.manual_seed(0)
    image = torch.rand(3, 16, 16)
    y = T.random_transform(degrees=20, translate=(0.1, 0.1), scale=(0.8, 1.2))(
        torch.stack([image, image]))
    (tfx,) = moved
    covered = tfx[0] != -1
    assert (~covered).any() and y.shape == (2, 3, 16, 16)
    assert torch.equal(y[0][covered], y[1][covered])
    assert not torch.equal(y[0][~covered], y[1][~covered])


def test_jitter_rejects_negative_degrees():
    with pytest.raises(RuntimeError):
        T.random_transform(degrees=-1)(torch.rand(1, 3, 4, 4))


# --- add_alpha and add_alpha_np -------------------------------------------------

def alpha_batch(alphas):
    """Colour in [0, 0.5), one image per alpha value, alpha constant per image."""
    colour = torch.rand(len(alphas), 3, 4, 4) * 0.5
    alpha = torch.tensor(alphas, dtype=torch.float32).reshape(-1, 1, 1, 1).expand(-1, 1, 4, 4)
    return torch.cat([colour, alpha], dim=1)


@pytest.mark.parametrize("sigmoid, alphas, weights", [
    # the first image shows the shared background alone
    (False, [-3.0, 1.0, 2.0, 0.25], [1.0, 1.0, 0.25]),
    (True, [-1000.0, 0.0, 1.0, 1000.0], [0.5, 0.7310586, 1.0]),
])
def test_add_alpha_blends_colour_over_one_shared_background(sigmoid, alphas, weights):
    x = alpha_batch(alphas)
    y = T.add_alpha(sigmoid)(x)
    assert y.shape == (4, 3, 4, 4)
    background = y[0]
    assert (background >= 0).all() and (background < x.max()).all()
    for image, weight in zip(range(1, 4), weights):
        expected = x[image, :3] * weight + background * (1 - weight)
        assert torch.allclose(y[image], expected, atol=1e-6)


def test_add_alpha_noise_is_scaled_by_the_maximum_including_alpha():
    y = T.add_alpha()(alpha_batch([0.0, 2.0]))
    assert y[0].max() > 0.5 and y[0].max() < 2


def test_add_alpha_draws_a_new_background_per_call():
    x = alpha_batch([0.5, 0.5])
    x[1] = x[0]
    first, second = T.add_alpha()(x), T.add_alpha()(x)
    assert torch.equal(first[0], first[1])
    assert not torch.equal(first, second)


@pytest.mark.parametrize("fill, low, high", [(0.0, 0.0, 0.0), (-2.0, -2.0, 0.0)])
def test_add_alpha_background_follows_the_sign_of_the_maximum(fill, low, high):
    x = torch.full((1, 4, 3, 3), fill)
    for form in (T.add_alpha()(x), torch.from_numpy(T.add_alpha_np(x.numpy()))):
        assert (form >= low).all() and (form <= high).all()


def test_add_alpha_gradient_reaches_colour_alpha_and_the_maximum():
    x = alpha_batch([0.5])
    x[0, 1, 2, 2] = 3.0  # the batch maximum, which scales the background
    x.requires_grad_(True)
    T.add_alpha()(x).sum().backward()
    assert torch.allclose(x.grad[0, 0], torch.full((4, 4), 0.5))
    assert x.grad[0, 1, 2, 2] > 0.5
    assert (x.grad[0, 3] != 0).all()


@pytest.mark.parametrize("sigmoid, alpha, weight", [
    (False, 0.25, 0.25), (False, 1.5, 1.0), (True, 0.0, 0.5), (True, 1.0, 0.7310586)])
def test_add_alpha_np_composites_a_prototype(sigmoid, alpha, weight):
    x = np.random.rand(4, 5, 5).astype(np.float32)
    x[3] = alpha
    np.random.seed(7)
    y = T.add_alpha_np(x[None].copy(), sigmoid)
    np.random.seed(7)
    background = np.random.uniform(0, x.max(), [1, 3, 5, 5]).astype(np.float32)
    assert y.shape == (1, 3, 5, 5) and y.dtype == np.float32
    np.testing.assert_allclose(y[0], x[:3] * weight + background[0] * (1 - weight), rtol=1e-5)


def test_add_alpha_np_needs_four_axes():
    with pytest.raises(IndexError):
        T.add_alpha_np(np.zeros((4, 5, 5)))


# --- get_mask -------------------------------------------------------------------

MASK_5 = [[0, 0, 0, 0, 0],
          [0, 0.25, 0.5, 0.25, 0],
          [0, 0.5, 1, 0.5, 0],
          [0, 0.25, 0.5, 0.25, 0],
          [0, 0, 0, 0, 0]]


@pytest.mark.parametrize("dims, expected", [
    ((5, 5), MASK_5),
    ((4, 4), [[0, 0, 0, 0], [0, 1, 1, 0], [0, 1, 1, 0], [0, 0, 0, 0]]),
    ((3, 3), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
    ((2, 2), [[0, 0], [0, 0]]),
    ((1,), [[0]]),
])
def test_get_mask_values(dims, expected):
    mask = T.get_mask(dims)
    assert mask.dtype == torch.float32 and not mask.requires_grad
    assert torch.allclose(mask, torch.tensor(expected, dtype=torch.float32))


def test_get_mask_uses_only_the_largest_dimension():
    assert torch.equal(T.get_mask((2, 7)), T.get_mask((7, 2)))
    assert torch.equal(T.get_mask([7]), T.get_mask(dims=(7, 2)))
    mask = T.get_mask((224, 3))
    assert mask.shape == (224, 224) and torch.equal(mask, T.get_mask((224, 224)))
    assert (mask[111:113, 111:113] == 1).all()
    assert mask[1, 1].item() == pytest.approx(1 / 12321)


# --- normalise, normalise_each --------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    (torch.full((2, 3), 5.0), [[0.0] * 3] * 2),
    (torch.tensor([0, 2, 4]), [0.0, 0.5, 1.0]),
    (torch.tensor([[0.0, 1.0], [2.0, 4.0]]), [[0.0, 0.25], [0.5, 1.0]]),
])
def test_normalise_scales_the_whole_tensor(x, expected):
    result = T.normalise(x)
    assert result.dtype == torch.float32
    assert torch.allclose(result, torch.tensor(expected))


def test_normalise_each_scales_every_sample_across_all_its_channels():
    x = torch.tensor([[[[0.0, 2.0]]], [[[5.0, 5.0]]]])
    assert torch.equal(T.normalise_each(x), torch.tensor([[[[0.0, 1.0]]], [[[0.0, 0.0]]]]))
    sample = torch.full((1, 3, 2, 2), 0.5)
    sample[0, 0] = torch.tensor([[0.0, 1.0], [0.25, 0.75]])
    assert torch.allclose(T.normalise_each(sample), sample)


def test_normalise_each_needs_three_axes():
    with pytest.raises(IndexError):
        T.normalise_each(torch.tensor([[0.0, 1.0], [2.0, 4.0]]))


# --- sigmoid, p_sigmoid, img_normalise ------------------------------------------

@pytest.mark.parametrize("call, expected", [
    (lambda: T.sigmoid(torch.tensor([0.0])), 0.5),
    (lambda: T.p_sigmoid(torch.tensor([0.0]), 7), 0.5),
    (lambda: T.p_sigmoid(torch.tensor([0.5])), 1 / (1 + np.exp(-2))),
    (lambda: T.p_sigmoid(torch.tensor([-3.0, 9.0]), c=0), 0.5),
    (lambda: T.p_sigmoid(torch.tensor([-1000.0])), 0.0),
    (lambda: T.p_sigmoid(torch.tensor([1.0]), torch.tensor([2.0])), 1 / (1 + np.exp(-2))),
])
def test_logistic_functions(call, expected):
    result = call()
    assert torch.allclose(result, torch.full_like(result, expected))


def test_img_normalise_defaults_and_its_copy_of_the_sequences():
    x = torch.ones(2, 3, 2, 2)
    x[:, 0, 0, 0] = 0.485
    y = T.img_normalise()(x)
    assert y.shape == x.shape
    assert y[0, 0, 0, 0].item() == pytest.approx(0.0, abs=1e-6)
    assert y[0, 0, 1, 1].item() == pytest.approx((1 - 0.485) / 0.229, rel=1e-5)
    mean, std = [0.0, 0.0, 0.0], [2.0, 2.0, 2.0]
    step = T.img_normalise(mean, std)
    mean[0] = 100.0
    assert torch.allclose(step(x=torch.ones(1, 3, 1, 1)), torch.full((1, 3, 1, 1), 0.5))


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
    grad = grad_of(make(), torch.rand(2, channels, 8, 8))
    assert grad is not None and torch.isfinite(grad).all() and grad.abs().sum() > 0
