"""Tests of the loss terms of both backends: `objectives` (PyTorch, channels first)
and `tf_objectives` (TensorFlow, channels last).

Every case is written once with channels-first NumPy images; the backend fixture puts
them into its own layout. Where the backends differ on purpose (n - 1 against n,
clamped border against wrap-around) the expected values say so per backend.
"""

import importlib
import math

import numpy as np
import pytest

SHARED = [
    "default_objective",
    "prob_objective",
    "log_prob_objective",
    "minimise_logit_variance",
    "minimise_prob_variance",
    "minimise_prob_range",
    "minimise_logit_range",
    "minimise_diff",
    "alpha_objective",
    "contrast_alpha_objective",
    "masked_alpha_objective",
    "maximise_diversity",
    "minimise_hf",
    "minimise_alpha_hf",
    "minimise_var",
]
SIX_KEYWORDS = ["input", "orig_input", "orig_logits", "logits", "target_mask", "alpha_mask"]
NAMED = {
    "default_objective": ["logits", "target_mask"],
    "normalised_objective": ["logits", "target_mask"],
    "prob_objective": ["logits", "target_mask"],
    "log_prob_objective": ["logits", "target_mask"],
    "minimise_logit_variance": ["input", "logits"],
    "minimise_prob_variance": ["input", "logits"],
    "minimise_prob_range": ["input", "logits"],
    "minimise_logit_range": ["input", "logits"],
    "minimise_diff": ["input", "orig_input"],
    "alpha_objective": ["input"],
    "masked_alpha_objective": ["input", "alpha_mask"],
    "maximise_diversity": ["input"],
    "minimise_hf": ["input"],
    "minimise_alpha_hf": ["input"],
    "minimise_var": ["input"],
}


class Torch:
    name = "pt"

    def __init__(self):
        self.torch = pytest.importorskip("torch")
        self.module = importlib.import_module("quenthor.objectives")
        self.functions = SHARED[:1] + ["normalised_objective"] + SHARED[1:]

    def tensor(self, values):
        return self.torch.tensor(np.asarray(values, dtype=np.float32))

    def images(self, nchw):
        return self.tensor(nchw)

    def numpy(self, value):
        return value.detach().numpy()

    def flatten(self, x):
        return self.torch.flatten(x, 1)

    def gradient(self, loss_of, x):
        x = x.clone().requires_grad_()
        loss_of(x).sum().backward()
        return None if x.grad is None else x.grad.numpy()


class TensorFlow:
    name = "tf"

    def __init__(self):
        self.tf = pytest.importorskip("tensorflow")
        self.module = importlib.import_module("quenthor.tf_objectives")
        self.functions = list(SHARED)

    def tensor(self, values):
        return self.tf.constant(np.asarray(values, dtype=np.float32))

    def images(self, nchw):
        return self.tensor(np.moveaxis(np.asarray(nchw, dtype=np.float32), 1, -1))

    def numpy(self, value):
        return value.numpy()

    def flatten(self, x):
        return self.tf.reshape(x, (self.tf.shape(x)[0], -1))

    def gradient(self, loss_of, x):
        x = self.tf.Variable(x)
        with self.tf.GradientTape() as tape:
            loss = self.tf.reduce_sum(loss_of(x))
        grad = tape.gradient(loss, x)
        return None if grad is None else grad.numpy()


@pytest.fixture(scope="module", params=[Torch, TensorFlow], ids=["pt", "tf"])
def be(request):
    return request.param()


def call(be, name, *args, **kwargs):
    return be.numpy(getattr(be.module, name)(*args, **kwargs))


def by_backend(be, value):
    return value[be.name] if isinstance(value, dict) else value


# --- module surface -------------------------------------------------------------------


def test_module_binds_imports_then_functions_in_order(be):
    public = [name for name in vars(be.module) if not name.startswith("_")]
    if be.name == "pt":
        utils = importlib.import_module("quenthor.utils")
        transforms = importlib.import_module("quenthor.transforms")
        assert public == ["normalise_each", *utils.__all__, *be.functions]
        assert be.module.normalise_each is transforms.normalise_each
        assert be.module.torch is be.torch
    else:
        transforms = importlib.import_module("quenthor.tf_transforms")
        assert public == ["tf", "normalise_each", *be.functions]
        assert be.module.normalise_each is transforms.normalise_each
        assert be.module.tf is be.tf
    assert not hasattr(be.module, "__all__")


def test_printed_form_carries_the_name(be):
    objectives = [getattr(be.module, name) for name in be.functions]
    for name, function in zip(be.functions, objectives):
        words = str(function).split(" ")
        assert words[0] == "<function" and words[1] == name and words[2] == "at"
        assert function.__module__ == be.module.__name__
    # The loop passes a start-image copy only when it finds this text in its list.
    assert "minimise_diff" in str(objectives)


@pytest.mark.parametrize(
    "name, args, kwargs, message",
    [
        ("default_objective", (1, 2, 3), {}, "takes 2 positional arguments but 3 were given"),
        ("prob_objective", (1,), {}, "missing 1 required positional argument: 'target_mask'"),
        ("minimise_diff", (1,), {"input": 1}, "got multiple values for argument 'input'"),
        ("maximise_diversity", (), {"logits": 1}, "missing 1 required positional argument"),
        ("minimise_hf", (1, 2), {}, "takes 1 positional argument but 2 were given"),
        (
            "contrast_alpha_objective",
            (),
            dict.fromkeys(SIX_KEYWORDS),
            "got an unexpected keyword argument 'orig_input'",
        ),
        ("masked_alpha_objective", (np.zeros((1, 1, 1, 1)), None), {}, "unsupported operand"),
    ],
)
def test_binding_errors_are_type_errors(be, name, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        getattr(be.module, name)(*args, **kwargs)


# --- the six-keyword contract and gradient flow ---------------------------------------

N, K, C, H, W = 3, 5, 4, 4, 4  # the last of the C channels is the alpha channel


@pytest.fixture(scope="module")
def run(be):
    """The six keywords of one loop step, logits made from the input through a fixed
    linear model, so gradients can reach the input."""
    rng = np.random.default_rng(7)
    weights = be.tensor(rng.normal(size=(C * H * W, K)))
    start = rng.uniform(-1, 1, size=(N, C, H, W))
    target = np.eye(K, dtype=np.float32)[[0, 2, 2]]
    mask = np.outer([0, 1, 1, 0], [0, 1, 1, 0]) * 0.5 + 0.25

    def keywords(x):
        return dict(
            input=x,
            orig_input=be.images(start + rng.uniform(0.5, 1, size=start.shape)),
            orig_logits=be.flatten(be.images(start)) @ weights,
            logits=be.flatten(x) @ weights,
            target_mask=be.tensor(target),
            alpha_mask=be.tensor(mask),
        )

    return be.images(start), keywords


def loop_objectives(be):
    return [name for name in be.functions if name != "contrast_alpha_objective"]


def test_six_keywords_give_one_loss_per_image(be, run):
    x, keywords = run
    six = keywords(x)
    for name in loop_objectives(be):
        objective = getattr(be.module, name)
        result = be.numpy(objective(**six))
        assert result.shape == (N,), name
        named = {key: six[key] for key in NAMED[name]}
        np.testing.assert_allclose(result, be.numpy(objective(**named)), err_msg=name)
        by_position = be.numpy(objective(*named.values()))
        np.testing.assert_allclose(result, by_position, err_msg=name)


@pytest.mark.parametrize("name", ["contrast_alpha_objective", *NAMED])
def test_gradient_reaches_the_input(be, run, name):
    if name not in be.functions:
        pytest.skip(f"{name} is not a {be.name} objective")
    x, keywords = run
    objective = getattr(be.module, name)
    if name == "contrast_alpha_objective":
        grad = be.gradient(lambda v: objective(input=v), x)
    else:
        grad = be.gradient(lambda v: objective(**keywords(v)), x)
    assert grad is not None
    assert np.all(np.isfinite(grad)) and np.any(grad != 0)


# --- class scores ---------------------------------------------------------------------


def one_hot(k, classes):
    return np.eye(classes, dtype=np.float32)[k]


def test_class_scores_examples(be):
    logits = np.array([[5, 0, 0, 0, 0, 0, 0, 0, 0, 0], [2, 7, -1, 3, 0, 0, 0, 0, 0, 0]])
    mask = np.stack([one_hot(0, 10), np.zeros(10)])
    default = call(be, "default_objective", be.tensor(logits), be.tensor(mask))
    prob = call(be, "prob_objective", be.tensor(logits), be.tensor(mask))
    np.testing.assert_allclose(default, [-0.5, 0])
    assert prob[1] == 0 and -1 < prob[0] < 0

    everything = call(be, "prob_objective", be.tensor(logits), be.tensor(np.ones_like(logits)))
    np.testing.assert_allclose(everything, [-1, -1], rtol=1e-6)


def test_shifting_a_row_moves_only_the_logit_score(be):
    logits = np.array([[1.0, -2.0, 0.5, 3.0]])
    mask = np.array([[1.0, 0.0, 1.0, 0.0]])  # m = 2 of K = 4 classes
    scores = {}
    for shift in (0.0, 10.0):
        args = be.tensor(logits + shift), be.tensor(mask)
        scores[shift] = [call(be, name, *args) for name in ("default_objective", "prob_objective")]
    np.testing.assert_allclose(scores[10][0], scores[0][0] - 10 * 2 / 4, rtol=1e-6)
    np.testing.assert_allclose(scores[10][1], scores[0][1], rtol=1e-5)


def reference_log_prob(logits, mask):
    logits = np.asarray(logits, dtype=np.float64)
    probs = np.exp(logits - logits.max(-1, keepdims=True))
    probs /= probs.sum(-1, keepdims=True)
    with np.errstate(divide="ignore"):
        return -np.log((probs * mask).sum(-1))


@pytest.mark.parametrize(
    "logits, mask",
    [
        ([[1.0, 2.0, 0.5], [0.0, 0.0, 0.0]], [[1, 0, 0], [0, 1, 0]]),  # one target class
        ([[1.0, 2.0, 0.5, -1.0]], [[0, 1, 1, 0]]),  # a target of two classes
        ([[1.0, 2.0, 0.5]], [[1, 1, 1]]),  # the whole output: probability 1, loss 0
        ([[1.0, 2.0, 0.5]], [[0, 0, 0]]),  # no target: probability 0, loss +inf
    ],
)
def test_log_prob_is_minus_log_of_the_target_probability(be, logits, mask):
    result = call(be, "log_prob_objective", be.tensor(logits), be.tensor(mask))
    np.testing.assert_allclose(result, reference_log_prob(logits, mask), rtol=1e-5, atol=1e-6)


def test_log_prob_stays_finite_where_the_probability_underflows(be):
    # The target probability is about e^-200: a float32 softmax rounds it to 0.
    logits = [[-200.0, 0.0, 0.0]]
    result = call(be, "log_prob_objective", be.tensor(logits), be.tensor([[1, 0, 0]]))
    np.testing.assert_allclose(result, [200 + math.log(2)], rtol=1e-6)


def test_log_prob_falls_as_the_target_rises(be):
    mask = be.tensor([[0, 1, 0]] * 3)
    logits = be.tensor([[0, -1, 0], [0, 1, 0], [0, 4, 0]])
    assert np.all(np.diff(call(be, "log_prob_objective", logits, mask)) < 0)


@pytest.fixture
def pt(be):
    if be.name != "pt":
        pytest.skip("PyTorch only")
    return be


@pytest.mark.parametrize(
    "logits, mask, expected",
    [
        # normalised [0, 1/3, 2/3, 1], shares of their sum 2: [0, 1/6, 1/3, 1/2]
        ([[0.0, 1.0, 2.0, 3.0]], [[0, 0, 0, 1]], [-0.5 / 4]),
        ([[0.0, 1.0, 2.0, 3.0]], [[0, 1, 1, 0]], [-0.5 / 4]),
        ([[3.0, 1.0, 2.0, 0.0], [9.0, 6.0, 6.0, 6.0]], [[1, 0, 0, 0], [0, 0, 0, 0]], [-0.125, 0]),
        # a constant row normalises to zeros: a zero score, not NaN
        ([[2.0, 2.0, 2.0, 2.0]], [[1, 0, 0, 0]], [0.0]),
    ],
)
def test_normalised_objective_scores_each_row(pt, logits, mask, expected):
    result = call(pt, "normalised_objective", pt.tensor(logits), pt.tensor(mask))
    np.testing.assert_allclose(result, expected, rtol=1e-6, atol=1e-7)


# --- output spread --------------------------------------------------------------------


# PyTorch warns where it divides by n - 1 = 0; the NaN is the expected result.
@pytest.mark.filterwarnings("ignore:var\\(\\)")
@pytest.mark.parametrize(
    "name, logits, expected",
    [
        ("minimise_logit_variance", [[1, 3]], {"pt": [2.0], "tf": [1.0]}),
        ("minimise_prob_variance", [[1, 3]], {"pt": [0.2900], "tf": [0.1450]}),
        ("minimise_logit_range", [[1, 3]], [2.0]),
        ("minimise_prob_range", [[1, 3]], [0.7616]),
        ("minimise_logit_variance", [[0, 0, 0], [4, 4, 4]], [0.0, 0.0]),
        ("minimise_prob_variance", [[0, 0, 0], [4, 4, 4]], [0.0, 0.0]),
        ("minimise_logit_range", [[0, 0, 0], [4, 4, 4]], [0.0, 0.0]),
        ("minimise_prob_range", [[0, 0, 0], [4, 4, 4]], [0.0, 0.0]),
        # one class: nothing spreads, but a Bessel-corrected variance has no n - 1
        ("minimise_logit_variance", [[2]], {"pt": [math.nan], "tf": [0.0]}),
        ("minimise_prob_variance", [[2]], {"pt": [math.nan], "tf": [0.0]}),
        ("minimise_prob_range", [[2]], [0.0]),
    ],
)
def test_output_spread_examples(be, name, logits, expected):
    images = be.images(np.zeros((len(logits), 1, 1, 1)))
    result = call(be, name, images, be.tensor(logits))
    np.testing.assert_allclose(result, by_backend(be, expected), atol=5e-5)


def test_output_spread_reads_one_row_per_image(be):
    images = be.images(np.zeros((2, 1, 1, 1)))
    logits = be.tensor([[1, 3], [0, 5], [9, -9]])
    np.testing.assert_allclose(call(be, "minimise_logit_range", images, logits), [2, 5])


SPREAD = ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range",
          "minimise_logit_range"]


@pytest.mark.parametrize("name", SPREAD)
def test_output_spread_fails_on_the_first_missing_row(be, name):
    images = be.images(np.zeros((3, 1, 1, 1)))
    error = IndexError if be.name == "pt" else be.tf.errors.InvalidArgumentError
    with pytest.raises(error, match="index 2"):
        getattr(be.module, name)(images, be.tensor([[1, 3], [0, 5]]))


@pytest.mark.parametrize("name", SPREAD)
def test_output_spread_of_more_axes_takes_each_row_whole(be, name):
    # Row c is everything at index c; the softmax still runs over the last axis.
    source = np.random.default_rng(4).normal(size=(2, 3, 4))
    values = np.exp(source) / np.exp(source).sum(-1, keepdims=True) if "prob" in name else source
    rows = values.reshape(2, -1)
    ddof = {"pt": 1, "tf": 0}[be.name]
    expected = rows.var(axis=1, ddof=ddof) if "variance" in name else np.ptp(rows, axis=1)
    result = call(be, name, be.images(np.zeros((2, 1, 1, 1))), be.tensor(source))
    np.testing.assert_allclose(result, expected, rtol=1e-5)


# --- image regularisers ---------------------------------------------------------------

COLUMN_INDEX = [[[[0.0, 1.0], [0.0, 1.0]]]]  # one channel, 2 x 2, value = column
ONE_ROW = [[[[0.0, 1.0, 0.0]]]]  # height 1


@pytest.mark.parametrize(
    "image, expected",
    [
        (COLUMN_INDEX, {"pt": [0.25], "tf": [2 / 3]}),
        # PyTorch: only the row term sees a pair (2/3); TensorFlow wraps the row around
        # and its diagonal term equals the row term.
        (ONE_ROW, {"pt": [2 / 9], "tf": [4 / 9]}),
        (np.full((2, 3, 4, 4), 0.7), [0.0, 0.0]),
    ],
)
def test_minimise_hf_examples(be, image, expected):
    result = call(be, "minimise_hf", be.images(image))
    np.testing.assert_allclose(result, by_backend(be, expected), rtol=1e-6)


def test_tensorflow_minimise_hf_averages_over_height_width_and_channels_only(be):
    if be.name != "tf":
        pytest.skip("TensorFlow only")
    x = np.random.default_rng(5).normal(size=(2, 3, 4, 2, 5)).astype(np.float32)
    per_last = [call(be, "minimise_hf", be.tf.constant(x[..., k])) for k in range(5)]
    result = call(be, "minimise_hf", be.tf.constant(x))
    assert result.shape == (2, 5)  # a fifth axis stays
    np.testing.assert_allclose(result, np.stack(per_last, axis=-1), rtol=1e-6)


def test_minimise_alpha_hf_reads_the_last_channel_only(be):
    rng = np.random.default_rng(1)
    images = rng.uniform(size=(2, 3, 4, 4))
    flat_last = images.copy()
    flat_last[:, -1] = 0.3
    np.testing.assert_allclose(call(be, "minimise_alpha_hf", be.images(flat_last)), [0, 0])
    expected = call(be, "minimise_hf", be.images(images[:, -1:]))
    np.testing.assert_allclose(call(be, "minimise_alpha_hf", be.images(images)), expected)
    assert np.all(expected > 0)


def test_minimise_var_is_the_population_variance(be):
    images = np.stack([np.full((2, 2, 2), 0.4), np.tile([[0.0, 1.0]], (2, 2, 1))])
    np.testing.assert_allclose(call(be, "minimise_var", be.images(images)), [0, 0.25], atol=1e-7)


def test_minimise_diff_is_the_mean_distance_to_the_start(be):
    images = np.random.default_rng(2).uniform(size=(2, 3, 2, 2))
    same = call(be, "minimise_diff", be.images(images), be.images(images))
    one_less = call(be, "minimise_diff", be.images(images), be.images(images - 1))
    np.testing.assert_allclose(same, [0, 0])
    np.testing.assert_allclose(one_less, [1, 1], rtol=1e-6)


# --- alpha channel --------------------------------------------------------------------


def sigmoid(x):
    return 1 / (1 + np.exp(-np.asarray(x, dtype=np.float64)))


def test_transparent_middle_alpha_examples(be):
    images = be.images(np.zeros((2, 4, 3, 3)))  # alpha 0 everywhere: opacity 0.5
    np.testing.assert_allclose(call(be, "alpha_objective", images), [0.5, 0.5])
    np.testing.assert_allclose(call(be, "contrast_alpha_objective", images), [0, 0])
    for mask, expected in [(0, 0.5), (0.2, 0.4), (1, 0.0)]:
        result = call(be, "masked_alpha_objective", images, mask)
        np.testing.assert_allclose(result, [expected, expected], rtol=1e-6)


def test_alpha_objective_follows_the_logistic(be):
    images = np.zeros((2, 2, 1, 1))
    images[:, -1] = [[[40.0]], [[-40.0]]]
    np.testing.assert_allclose(call(be, "alpha_objective", be.images(images)), [1, 0], atol=1e-6)


@pytest.mark.filterwarnings("ignore:std\\(\\)")
def test_contrast_alpha_uses_each_backends_variance(be):
    alpha = np.array([-1.0, 0.0, 1.0, 2.0]).reshape(1, 1, 2, 2)
    opacity = sigmoid(alpha)
    ddof = {"pt": 1, "tf": 0}[be.name]
    expected = [-opacity.std(ddof=ddof)]
    np.testing.assert_allclose(call(be, "contrast_alpha_objective", be.images(alpha)), expected,
                               rtol=1e-5)
    single = call(be, "contrast_alpha_objective", be.images(np.zeros((1, 1, 1, 1))))
    assert (math.isnan(single[0]) if be.name == "pt" else single[0] == 0)


# PyTorch's NumPy interplay warns; the product itself is what is tested.
@pytest.mark.filterwarnings("ignore:__array_wrap__")
@pytest.mark.parametrize("mask_as", ["tensor", "float64 array"])
def test_masked_alpha_weighs_each_pixel_by_its_own_mask_entry(be, mask_as):
    # Non-square, non-symmetric: pixel (h, w) must meet mask[h][w] in either layout.
    rng = np.random.default_rng(3)
    images = rng.normal(size=(2, 2, 3, 5))
    mask = rng.uniform(size=(3, 5))
    opacity = sigmoid(images[:, -1])
    expected = (opacity * (1 - mask)).mean(axis=(1, 2))
    alpha_mask = be.tensor(mask) if mask_as == "tensor" else mask
    result = call(be, "masked_alpha_objective", be.images(images), alpha_mask)
    np.testing.assert_allclose(result, expected, rtol=1e-5)


def test_masked_alpha_ignores_the_centre_of_the_centre_mask(be):
    mask = np.outer([0, 0.5, 1, 0.5, 0], [0, 0.5, 1, 0.5, 0])
    images = np.zeros((1, 2, 5, 5))
    images[0, -1, 2, 2] = 50.0  # opaque centre pixel: weight 0
    centre = call(be, "masked_alpha_objective", be.images(images), be.tensor(mask))
    images[0, -1, 2, 2], images[0, -1, 0, 3] = 0.0, 50.0  # opaque border pixel: weight 1
    border = call(be, "masked_alpha_objective", be.images(images), be.tensor(mask))
    np.testing.assert_allclose(border - centre, [0.5 / 25], rtol=1e-4)


# --- diversity ------------------------------------------------------------------------

# 2 x 2 single-channel patterns, centred, of equal spread: U and V are uncorrelated, and
# U + V correlates with each at 1 / sqrt(2).
U = np.array([[1.0, -1.0], [1.0, -1.0]])
V = np.array([[1.0, 1.0], [-1.0, -1.0]])


@pytest.mark.parametrize(
    "images, expected",
    [
        ([U], [0.0]),  # no partner
        ([U, U], [1.0, 1.0]),
        ([U, 3 * U + 7], [1.0, 1.0]),  # brightness and contrast count for nothing
        ([U, -U], [1.0, 1.0]),  # a negative shows the same shapes
        ([U, V], [0.0, 0.0]),
        ([U, U + V, V], [0.25, 0.5, 0.25]),  # each image's mean over the others
        ([U, np.zeros((2, 2))], [0.0, 0.0]),  # a flat image is like nothing
    ],
    ids=["lone", "same", "brighter", "negative", "unrelated", "three", "flat"],
)
def test_maximise_diversity_examples(be, images, expected):
    result = call(be, "maximise_diversity", be.images(np.array(images)[:, None]))
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-6)


def test_maximise_diversity_averages_the_channels(be):
    # The images agree in the first channel and are unrelated in the second.
    images = np.array([[U, U], [U, V]])
    result = call(be, "maximise_diversity", be.images(images))
    np.testing.assert_allclose(result, [0.25, 0.25], rtol=1e-5)


def copies_of_one_pattern(n, size=8, seed=0):
    """n copies of one smooth three-channel pattern in [0, 1] (channels first), each with
    faint noise of its own."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:size, 0:size] / size
    pattern = np.stack([np.sin(3 * x + c) * np.cos(2 * y - c) for c in range(3)]) / 2 + 0.5
    return pattern + rng.normal(0, 0.02, size=(n, 3, size, size))


@pytest.mark.parametrize("n", [2, 3, 5])
def test_maximise_diversity_pulls_every_copy_apart_in_content_alone(be, n):
    grad = be.gradient(lambda v: be.module.maximise_diversity(v),
                       be.images(copies_of_one_pattern(n)))
    pixel_axes = (2, 3) if be.name == "pt" else (1, 2)
    # Every copy, the middle ones too, is moved...
    for image in grad:
        assert np.abs(image).max() > 1e-3
    # ...and not by growing lighter or darker: no channel's overall level changes.
    np.testing.assert_allclose(grad.sum(axis=pixel_axes), 0, atol=1e-5)


def test_maximise_diversity_scores_other_content_lower_than_a_lighter_or_darker_copy(be):
    copies = copies_of_one_pattern(3)
    variants = {
        "as it is": copies[0],
        "lighter": copies[0] + 0.3,
        "darker in its mid-tones": np.clip(copies[0], 0, 1) ** 3,
        "lighter in its mid-tones": np.clip(copies[0], 0, 1) ** 0.3,
        "other content": np.random.default_rng(1).uniform(size=copies.shape[1:]),
    }
    total = {}
    for name, first in variants.items():
        batch = np.concatenate([first[None], copies[1:]])
        total[name] = call(be, "maximise_diversity", be.images(batch)).sum()
    assert total["lighter"] == pytest.approx(total["as it is"], rel=1e-4)
    for name in ("lighter", "darker in its mid-tones", "lighter in its mid-tones"):
        assert total["other content"] < total[name] - 0.5, name
