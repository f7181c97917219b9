"""Tests of quenthor.tf_saliency: hierarchical perturbation for a TensorFlow model. The
image is channels first, as in the PyTorch twin. The reference is a plain eager
rendering of the algorithm, written out below; the module must give the same model
calls, in the same order, and the same bits."""

import importlib
import inspect
import types

import numpy as np
import pytest

from quenthor import runlog, tf_saliency  # noqa: F401  (loads Triton before TensorFlow)
from quenthor.settings import Config
from quenthor.tf_transforms import normalise_each

import tensorflow as tf  # noqa: E402

CLASSES = 5


def resize(masks, height, width, method):
    nhwc = tf.transpose(masks, (0, 2, 3, 1))
    return tf.transpose(tf.image.resize(nhwc, (height, width), method=method), (0, 3, 1, 2))


def plain_hipe(config, model, target_mask, input, substrate="noise", threshold_mode="mid-range",
               interp_mode="bilinear", max_depth=-1):
    """The straightforward form: every window's mask resized per class, every selected
    window's substituted image built during the enumeration. Returns the composites, their
    logits and the log calls (step, logits, probs, input_c, input_a, n_input, final)."""
    logs = []
    input = tf.convert_to_tensor(input, dtype=tf.float32)
    model.trainable = False
    class_ix = [tf.where(tf.equal(t, 1))[:, 0] for t in target_mask]
    _, channels, height, width = input.shape
    dim = min(height, width)
    num_cells = int(max(np.ceil(np.log2(dim)), 1) / 2)
    base_max_depth = int(np.log2(dim / num_cells)) - 1
    if max_depth == -1 or max_depth > base_max_depth:
        max_depth = base_max_depth
    n = len(class_ix)
    output = tf.gather(model(input), tf.stack(class_ix), axis=1)
    saliency = tf.zeros((n, 1, height, width), dtype=tf.float32)
    depth_saliency = [tf.zeros((n, 1, height, width), dtype=tf.float32)
                      for _ in range(max_depth + 1)]
    if isinstance(substrate, str):
        substrate = {"noise": lambda: tf.random.uniform(tf.shape(input), dtype=tf.float32),
                     "fade": lambda: tf.zeros_like(input)}[substrate]()
    depth = 0
    while depth < max_depth:
        masks_list, class_masks, subs_list = [], [], []
        num_cells *= 2
        depth += 1
        if threshold_mode == "mean":
            threshold = tf.reduce_mean(saliency, axis=(-1, -2))
        else:
            threshold = tf.reduce_min(saliency, axis=(-1, -2)) + (
                tf.reduce_max(saliency, axis=(-1, -2)) - tf.reduce_min(saliency, axis=(-1, -2))) / 2
        if threshold_mode == "var":
            threshold = -tf.math.reduce_variance(threshold, axis=(-1, -2))
        x_cell, y_cell = width // num_cells, height // num_cells
        for x in range(-1, num_cells):
            for y in range(-1, num_cells):
                x1, y1 = max(0, x), max(0, y)
                x2, y2 = min(x + 2, num_cells), min(y + 2, num_cells)
                mask = np.zeros((n, 1, num_cells, num_cells), np.float32)
                mask[:, :, y1:y2, x1:x2] = 1.0
                mask = tf.constant(mask)
                local = resize(mask, height, width, interp_mode) * saliency
                if threshold_mode == "var":
                    local = -tf.math.reduce_variance(tf.reduce_max(local, axis=(-1, -2)),
                                                     axis=(-1, -2))
                else:
                    local = tf.reduce_max(tf.nn.relu(local), axis=(-1, -2))
                passed = tf.cast(tf.reshape(local, [-1]) >= tf.reshape(threshold, [-1]), tf.int32)
                if tf.reduce_sum(passed) >= 1:
                    class_masks.append(passed)
                    masks_list.append(tf.math.abs(mask - 1))
                    subs = tf.identity(input).numpy()
                    block = (slice(None), slice(None), slice(y1 * y_cell, y2 * y_cell),
                             slice(x1 * x_cell, x2 * x_cell))
                    subs[block] = np.asarray(substrate)[block]
                    subs_list.append(tf.constant(subs))
        if not masks_list:
            break
        for _ in range(len(masks_list)):
            subs_in, class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
            masks = resize(masks, height, width, interp_mode)
            drop = tf.nn.relu(output - tf.gather(model(subs_in), tf.stack(class_ix), axis=1))
            sal = tf.reshape(drop, (-1, 1, 1, 1)) * tf.math.abs(masks - 1) * tf.reshape(
                tf.cast(class_mask, tf.float32), (-1, 1, 1, 1))
            saliency += sal
            depth_saliency[depth] += sal
        n_saliency = normalise_each(tf.math.reduce_prod(tf.stack(depth_saliency) + 1, axis=0))
        n_input = tf.tile(normalise_each(input), (n, 1, 1, 1))
        input_a = tf.concat([n_input, n_saliency], axis=1)
        input_c = n_input * n_saliency + substrate * (1 - n_saliency)
        logits = model(input_c)
        probs = tf.nn.softmax(logits, axis=-1)
        step = int(depth / max_depth * config.max_steps)
        if depth != max_depth:
            logs.append((step, logits, probs, input_c, input_a, n_input, False))
    logs.append((step, logits, probs, input_c, input_a, n_input, True))
    return input_c.numpy(), logits.numpy(), logs


class Recorder:
    """Stands in for the run's Logger and keeps every call."""

    def __init__(self):
        self.updates, self.logs = [], []

    def update(self, *args):
        self.updates.append(args)

    def verbose_log(self, step, logits, probs, losses, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        self.logs.append(dict(step=step, logits=logits, probs=probs, losses=losses,
                              input_c=transformed_input, input_a=post_proc,
                              n_input=post_proc_alpha_collapsed, orig_logits=orig_logits,
                              final=final))


class Counting:
    """A model that keeps a copy of every batch it is called on."""

    def __init__(self, forward):
        self.forward, self.batches, self.trainable = forward, [], True

    def __call__(self, x):
        self.batches.append(np.array(x))
        return self.forward(x)


def region_model(regions, classes=CLASSES):
    """Class k's logit is the sum of channel 0 over region k (rows, cols)."""
    def forward(x):
        columns = [tf.reduce_sum(x[:, 0, rows, cols], axis=(-1, -2)) for rows, cols in regions]
        columns += [tf.zeros(tf.shape(x)[:1])] * (classes - len(regions))
        return tf.stack(columns, axis=1)
    return Counting(forward)


def conv_model(seed=0, classes=CLASSES):
    """A small random Keras CNN that takes channels-first images."""
    tf.keras.utils.set_random_seed(seed)
    net = tf.keras.Sequential([
        tf.keras.layers.Permute((2, 3, 1)), tf.keras.layers.Conv2D(4, 3, activation="relu"),
        tf.keras.layers.AveragePooling2D(4), tf.keras.layers.Flatten(),
        tf.keras.layers.Dense(classes)])
    return Counting(lambda x: net(x))


def plain_config(max_steps=1000):
    # "pt" keeps the images handed to the Logger channels first, as they are made.
    return types.SimpleNamespace(device="cpu", max_steps=max_steps, mode="pt")


def mask_for(classes, total=CLASSES):
    mask = np.zeros((len(classes), total))
    for row, k in enumerate(classes):
        mask[row, k] = 1
    return mask


def image(height, width, seed=1):
    return np.random.default_rng(seed).uniform(size=(1, 3, height, width)).astype(np.float32)


def run(model, mask, img, seed=5, **options):
    recorder = Recorder()
    tf.random.set_seed(seed)
    result = tf_saliency.hierarchical_perturbation(plain_config(options.pop("max_steps", 1000)),
                                                   model, mask, img, logger=recorder, **options)
    return result, recorder


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))


# --- the plain form, bit for bit ---------------------------------------------------------

@pytest.mark.parametrize("size, classes, threshold_mode, substrate, interp_mode", [
    ((32, 32), [0, 2, 4], "mid-range", "noise", "bilinear"),
    ((32, 32), [1, 3], "mean", "fade", "bilinear"),
    ((32, 32), [0, 1, 2], "var", "noise", "bilinear"),
    ((32, 32), [2], "var", "fade", "bilinear"),     # one class: population variance 0
    ((40, 56), [3, 0], "mid-range", "noise", "bilinear"),
    ((28, 28), [0, 4], "mid-range", "noise", "bicubic"),
    ((24, 36), [1, 2, 3], "mean", "fade", "nearest"),
])
def test_matches_plain_rendering(size, classes, threshold_mode, substrate, interp_mode):
    img, mask = image(*size), mask_for(classes)
    counted = conv_model()
    (input_c, logits, _), recorder = run(counted, mask, img, substrate=substrate,
                                         threshold_mode=threshold_mode, interp_mode=interp_mode)
    plain = conv_model()
    tf.random.set_seed(5)
    want_c, want_logits, want_logs = plain_hipe(plain_config(), plain, mask, img, substrate,
                                                threshold_mode, interp_mode)

    assert len(counted.batches) == len(plain.batches)
    assert all(same_bits(a, b) for a, b in zip(counted.batches, plain.batches))
    assert same_bits(input_c, want_c) and same_bits(logits, want_logits)
    assert [(log["step"], log["final"]) for log in recorder.logs] == \
        [(w[0], w[6]) for w in want_logs]
    for log, want in zip(recorder.logs, want_logs):
        for key, expected in zip(["logits", "probs", "input_c", "input_a", "n_input"], want[1:6]):
            assert isinstance(log[key], np.ndarray)
            assert same_bits(log[key], expected.numpy()), key


def test_later_depths_narrow_onto_the_region():
    img, mask = image(64, 64), mask_for([0, 1])
    regions = [(slice(8, 20), slice(40, 52)), (slice(30, 34), slice(2, 10))]
    counted = region_model(regions)
    run(counted, mask, img, substrate="fade")
    plain = region_model(regions)
    plain_hipe(plain_config(), plain, mask, img, "fade")
    full_grids = 1 + (13 ** 2 + 1) + (25 ** 2 + 1) + (49 ** 2 + 1)
    assert len(counted.batches) == len(plain.batches) < full_grids
    assert all(same_bits(a, b) for a, b in zip(counted.batches, plain.batches))


# --- window schedule, model calls, step numbers -------------------------------------------

@pytest.mark.parametrize("size, grids", [((16, 16), [4, 8]), ((32, 32), [4, 8, 16]),
                                         ((20, 48), [4, 8])])
def test_every_window_scored_when_nothing_drops(size, grids):
    counted = region_model([])
    (input_c, logits, _), _ = run(counted, mask_for([0, 1, 2]), image(*size))
    expected = [1]
    for cells in grids:
        expected += [1] * (cells + 1) ** 2 + [3]
    assert [len(b) for b in counted.batches] == expected
    assert input_c.shape == (3, 3) + size and logits.shape == (3, CLASSES)


def test_windows_scored_last_selected_first():
    img = image(16, 16)
    counted = region_model([])
    run(counted, mask_for([0]), img, substrate="fade", max_depth=1)
    windows = [(x, y) for x in range(-1, 4) for y in range(-1, 4)]
    scored = counted.batches[1:-1]
    assert len(scored) == len(windows)
    for batch, (x, y) in zip(scored, reversed(windows)):
        expected = img.copy()
        expected[:, :, max(0, y) * 4:min(y + 2, 4) * 4, max(0, x) * 4:min(x + 2, 4) * 4] = 0
        assert np.array_equal(batch, expected)


@pytest.mark.parametrize("max_depth, steps", [(-1, [333, 666, 1000]), (2, [500, 1000]),
                                              (9, [333, 666, 1000]), (1, [1000])])
def test_step_numbers(max_depth, steps):
    _, recorder = run(region_model([]), mask_for([0, 1]), image(32, 32), max_depth=max_depth)
    assert [log["step"] for log in recorder.logs] == steps
    assert [log["final"] for log in recorder.logs] == [False] * (len(steps) - 1) + [True]


# --- substrates, thresholds, saliency -------------------------------------------------------

def test_substrates():
    img, mask = image(32, 32), mask_for([0])
    model = region_model([(slice(0, 16), slice(0, 16))])
    tf.random.set_seed(5)
    noise = tf.random.uniform((1, 3, 32, 32), dtype=tf.float32).numpy()
    given = np.full((1, 3, 32, 32), 0.25, np.float32)
    for substrate, expected in [("fade", np.zeros_like(img)), ("noise", noise), (given, given)]:
        (input_c, _, _), recorder = run(model, mask, img, substrate=substrate)
        n_input = recorder.logs[-1]["n_input"]
        n_saliency = recorder.logs[-1]["input_a"][:, -1:]
        np.testing.assert_array_equal(input_c, n_input * n_saliency + expected * (1 - n_saliency))


def test_blur_substrate():
    # The blur keeps a flat image flat, border included, and smooths a noisy one.
    model = region_model([(slice(0, 16), slice(0, 16))])
    flat = np.full((1, 3, 32, 32), 0.5, np.float32)
    noisy = image(32, 32)
    for img in (flat, noisy):
        (input_c, _, _), recorder = run(model, mask_for([0]), img, substrate="blur")
        n_input = recorder.logs[-1]["n_input"]
        n_saliency = recorder.logs[-1]["input_a"][:, -1:]
        blurred = (input_c - n_input * n_saliency) / np.maximum(1 - n_saliency, 1e-6)
        keep = (1 - n_saliency[0, 0]) > 0.5
        if img is flat:
            np.testing.assert_allclose(blurred[0][:, keep], 0.5, rtol=1e-4)
        else:
            assert blurred[0][:, keep].std() < 0.5 * img[0][:, keep].std()


def test_unknown_substrate_name_is_a_type_error():
    with pytest.raises(TypeError, match="'smudge' is none of"):
        run(region_model([]), mask_for([0]), image(16, 16), substrate="smudge")


def test_saliency_lands_on_the_region_the_model_reads():
    img = image(32, 32) + 0.5
    (input_c, _, _), recorder = run(region_model([(slice(20, 28), slice(4, 12))]),
                                    mask_for([0]), img, substrate="fade")
    n_saliency = recorder.logs[-1]["input_a"][0, -1]
    peak = np.unravel_index(n_saliency.argmax(), n_saliency.shape)
    assert 20 <= peak[0] < 28 and 4 <= peak[1] < 12
    assert n_saliency[18:30, 2:14].sum() > 0.9 * n_saliency.sum()
    assert n_saliency[:14].max() < 1e-3 and n_saliency[:, 18:].max() < 1e-2


def test_class_that_nothing_lowers_keeps_the_whole_image():
    # normalise_each of TensorFlow passes a constant map through: the product stays 1.
    model = region_model([(slice(0, 8), slice(0, 8))])
    (input_c, _, _), recorder = run(model, mask_for([0, 1]), image(32, 32), substrate="fade")
    assert np.all(recorder.logs[-1]["input_a"][1, -1] == 1)
    np.testing.assert_array_equal(input_c[1], recorder.logs[-1]["n_input"][1])


# --- the result and the Logger -------------------------------------------------------------

def test_result_types_and_model_state():
    model = conv_model()
    recorder = Recorder()
    input_c, logits, logger = tf_saliency.hierarchical_perturbation(
        plain_config(), model, mask_for([1, 2]), image(16, 16), logger=recorder)
    assert logger is recorder and model.trainable is False
    assert isinstance(input_c, np.ndarray) and isinstance(logits, np.ndarray)
    assert input_c.shape == (2, 3, 16, 16) and logits.shape == (2, CLASSES)
    assert recorder.updates[0][2] == [] and recorder.updates[0][3] == [tf.identity]
    assert recorder.logs[-1]["input_a"].shape == (2, 4, 16, 16)


def test_tensor_mask_gives_the_same_classes():
    img = image(16, 16)
    (a, _, _), _ = run(conv_model(), mask_for([2, 0]), img)
    (b, _, _), _ = run(conv_model(), tf.constant(mask_for([2, 0])), img)
    assert same_bits(a, b)


def test_with_the_real_logger(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    classes = ["cat", "dog", "fox"]
    config = Config("tf-saliency-test", None, classes, [[0]], None,
                    {"quenth_api_key": "k", "quenth_logging": False, "verbose": 1}, "cpu", "tf")
    model = region_model([(slice(0, 8), slice(0, 8)), (slice(8, 16), slice(8, 16))], classes=3)
    _, _, logger = tf_saliency.hierarchical_perturbation(
        config, model, mask_for([0, 1], total=3), image(16, 16), type="saliency")
    assert isinstance(logger, runlog.Logger)
    assert [row[0] for row in logger.get_table()[1]] == ["cat", "dog"]
    assert len(list((tmp_path / "quenth_files").glob("*.png"))) >= 2


def test_logger_of_a_tf_configuration_gets_channels_last_images():
    config = types.SimpleNamespace(device="cpu", max_steps=1000, mode="tf")
    recorder = Recorder()
    tf_saliency.hierarchical_perturbation(config, region_model([]), mask_for([0, 1]),
                                          image(16, 24), logger=recorder)
    log = recorder.logs[-1]
    assert log["input_c"].shape == (2, 16, 24, 3) and log["input_a"].shape == (2, 16, 24, 4)
    assert log["n_input"].shape == (2, 16, 24, 3)


# --- calls that cannot complete a depth ---------------------------------------------------

@pytest.mark.parametrize("mask, size, options, message", [
    (mask_for([0]), (16, 16), {"max_depth": 0}, "max_depth is 0, so no depth runs"),
    (np.zeros((0, 5)), (16, 16), {}, "target_mask has no rows"),
    (mask_for([0]), (3, 3), {}, "3 x 3 pixels is too small"),
    # A channels-last image reads as 224 channels of 224 x 3 pixels.
    (mask_for([0]), (224, 3), {}, "224 x 3 pixels is too small"),
])
def test_no_completed_depth_is_a_value_error(mask, size, options, message):
    recorder = Recorder()
    with pytest.raises(ValueError, match=message):
        tf_saliency.hierarchical_perturbation(plain_config(), region_model([]), mask,
                                              image(*size), logger=recorder, **options)
    assert len(recorder.updates) == 1 and recorder.logs == []


# --- the module ---------------------------------------------------------------------------

def test_module_surface():
    names = [n for n in vars(tf_saliency) if not n.startswith("__")]
    assert names == ["tf", "np", "tqdm", "Logger", "normalise_each", "normalise",
                     "hierarchical_perturbation"]
    params = inspect.signature(tf_saliency.hierarchical_perturbation).parameters
    assert list(params) == ["config", "model", "target_mask", "input", "post_processing", "type",
                            "base_classes", "substrate", "threshold_mode", "interp_mode",
                            "max_depth", "logger"]
    defaults = tf_saliency.hierarchical_perturbation.__defaults__
    assert defaults[0] == [tf.identity] and defaults[0][0] is tf.identity
    assert importlib.import_module("quenthor.tf_saliency").hierarchical_perturbation \
        .__defaults__[0] is defaults[0]


@pytest.mark.parametrize("values, expected", [
    ([0.0, 1.0, 2.0], [0.0, 0.5, 1.0]),
    ([5.0, 6.0, 7.0], [0.0, 0.5, 1.0]),
    ([3.0, 3.0], [0.0, 0.0]),
    ([0.0, 0.00005], [0.0, 0.5]),
])
def test_normalise(values, expected):
    for x in (tf.constant(values, dtype=tf.float64), np.array(values)):
        result = tf_saliency.normalise(x)
        assert isinstance(result, tf.Tensor)
        np.testing.assert_allclose(result.numpy(), expected, atol=1e-12)
