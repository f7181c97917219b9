"""Prototypes of the Fourier parameterisation ("parameterization": "fourier") and the robust
jitter that comes with it ("transform": "robust"), in both modes: the setting's checks, the
decoded images through every stage of a whole `generate` call, their files, their seeds, the
compiled TensorFlow step, and the warp of each image on its own."""

import math

import numpy as np
import pytest
from PIL import Image

from generation_backends import RecordingLogger, backend, mask_for
from test_tf_generation import TracingModel
from quenthor import engine
from quenthor.settings import Config

tf = pytest.importorskip("tensorflow")
torch = pytest.importorskip("torch")

MODES = ["pt", "tf"]
CLASSES = ["ant", "bee", "cat", "dog"]
SIZE = 16


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # quenth_files/ lands here
    return tmp_path


def cnn(mode):
    if mode == "pt":
        torch.manual_seed(0)
        nn = torch.nn
        return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                             nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                             nn.Flatten(), nn.Linear(8, len(CLASSES)))
    tf.keras.utils.set_random_seed(0)
    layers = tf.keras.layers
    return tf.keras.Sequential([tf.keras.Input((SIZE, SIZE, 3)),
                                layers.Conv2D(8, 3, padding="same", activation="relu"),
                                layers.MaxPooling2D(), layers.Conv2D(8, 3, padding="same",
                                                                     activation="relu"),
                                layers.GlobalAveragePooling2D(), layers.Dense(len(CLASSES))])


def options(mode, **extra):
    dims = [3, SIZE, SIZE] if mode == "pt" else [SIZE, SIZE, 3]
    return {"quenth_api_key": "fourier-key", "quenth_logging": False, "input_dim": dims,
            "parameterization": "fourier", "max_steps": 12, "log_freq": 5,
            "max_isolate_classes": 2, "lr": 0.05, **extra}


def call(mode, model, targets, **extra):
    return engine.generate("fourier", model, CLASSES, options(mode, **extra), targets, mode=mode)


def channels_last(mode, images):
    return np.moveaxis(images, 1, -1) if mode == "pt" else np.asarray(images)


# --- the setting ----------------------------------------------------------------------------


def config(**user):
    return Config("p", None, CLASSES, None, None, {"quenth_api_key": "k", **user})


@pytest.mark.parametrize("user, error, says", [
    ({"parameterization": "Fourier"}, ValueError, 'parameterization must be "pixel" or '
                                                  '"fourier", got \'Fourier\''),
    ({"parameterization": None}, TypeError, "parameterization must be"),
    ({"parameterization": b"fourier"}, TypeError, "parameterization must be"),
    ({"parameterization": "fourier", "use_baseline": True}, ValueError,
     'use_baseline works with the "pixel" parameterization only'),
    ({"parameterization": "fourier", "alpha_only": True}, ValueError,
     'alpha_only works with the "pixel" parameterization only'),
])
def test_mistaken_parameterizations_are_refused(user, error, says):
    with pytest.raises(error, match="^" + says):
        config(**user)


@pytest.mark.parametrize("user, transform, lr", [
    ({}, "xl", 0.005),
    ({"parameterization": "pixel"}, "xl", 0.005),
    ({"parameterization": "fourier"}, "robust", 0.05),
    ({"parameterization": "fourier", "transform": "m", "lr": 0.005}, "m", 0.005),
    ({"parameterization": "fourier", "transform": None}, None, 0.05),
    ({"transform": "robust", "lr": 0.1}, "robust", 0.1),
])
def test_a_fourier_image_gets_its_own_jitter_and_rate_unless_told_otherwise(user, transform, lr):
    made = config(**user)
    assert (made.transform, made.lr) == (transform, lr)
    assert made.parameterization == user.get("parameterization", "pixel")


# --- whole calls ----------------------------------------------------------------------------


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("targets, extra", [
    ([0, 1, 2], {}),
    ([0, 1, 2], {"batch_size": 2}),
    ([0, 1, 2], {"alpha_mask": True}),
    ([0, 1], {"use_alpha": True, "transform": "xl"}),
    ([1, 1, 2], {"diversity_weight": 1.0}),
], ids=["plain", "batches", "alpha_mask", "use_alpha", "repeated"])
def test_prototypes_are_decoded_images_through_every_stage(mode, targets, extra):
    df, results = call(mode, cnn(mode), targets, **extra)
    alpha = extra.get("alpha_mask") or extra.get("use_alpha")
    prototypes = channels_last(mode, results["prototypes"])
    assert prototypes.shape == (len(targets), SIZE, SIZE, 4 if alpha else 3)
    assert np.isfinite(prototypes).all()
    # The colours of each image span [0, 1], as its PNG file shows them.
    colours = prototypes[..., :3].reshape(len(targets), -1)
    np.testing.assert_allclose(colours.min(axis=1), 0, atol=1e-6)
    np.testing.assert_allclose(colours.max(axis=1), 1, atol=1e-6)
    if alpha:
        assert 0 < prototypes[..., 3].min() and prototypes[..., 3].max() < 1
        assert prototypes[..., 3].mean() > 0.5  # nearly opaque, as it started
    if extra.get("diversity_weight"):
        assert np.abs(prototypes[0] - prototypes[1]).max() > 1e-3
    # Each prototype's isolations optimise the alpha of its decoded image.
    assert len(results["isolations"]) == len(targets)
    for prototype, isolation in zip(prototypes, results["isolations"]):
        isolation = channels_last(mode, isolation)
        assert isolation.shape == (2, SIZE, SIZE, 4)
        if not alpha:
            np.testing.assert_allclose(isolation[..., :3], np.stack([prototype] * 2), atol=1e-6)
    assert len(df) == len(targets) * len(CLASSES)


@pytest.mark.parametrize("mode", MODES)
def test_the_files_show_the_decoded_image(mode, workdir):
    df, results = call(mode, cnn(mode), [2], isolation=False)
    row = df[(df.output_class == "cat") & (df.target_class == "cat")].iloc[0]
    shown = np.asarray(Image.open(row["input"]), np.float32) / 255
    # The file's min-max scaling leaves the image as it is: the file shows what the model saw.
    np.testing.assert_allclose(shown, channels_last(mode, results["prototypes"])[0],
                               atol=1 / 255 + 1e-6)


class PaleCounter:
    """Calls of a model's Python code: at every step when it runs eagerly, only while it
    is traced when the step is compiled."""
    calls = 0


def pale_loving(mode, counter):
    """A model whose first class scores how light the image is, the others 0: it favours
    images that are nearly white."""
    def logits(x, axes):
        counter.calls += 1
        light = (x.mean(dim=axes) if mode == "pt" else tf.reduce_mean(x, axes)) * 10
        zeros = [light * 0] * (len(CLASSES) - 1)
        return torch.stack([light, *zeros], 1) if mode == "pt" else tf.stack([light, *zeros], 1)
    if mode == "pt":
        class Pale(torch.nn.Module):
            def forward(self, x):
                return logits(x, (1, 2, 3))
        return Pale()
    inputs = tf.keras.Input((SIZE, SIZE, 3))
    return tf.keras.Model(inputs, tf.keras.layers.Lambda(lambda x: logits(x, [1, 2, 3]))(inputs))


@pytest.mark.parametrize("mode, steps", [("pt", 30), ("tf", 3), ("tf", 30)],
                         ids=["pt", "tf-eager", "tf-compiled"])
def test_a_model_that_favours_pale_images_gets_none_by_one_dark_dot(mode, steps):
    # Were an image stretched by its extremes, the optimiser would darken a few values and
    # squeeze all the rest into a pale band near 1. Stretched by its darkest and brightest
    # hundredth, the image keeps a hundredth of its values at 0 and one at 1.
    counter = PaleCounter()
    _, results = call(mode, pale_loving(mode, counter), [0, 0], max_steps=steps,
                      isolation=False, verbose=0)
    if mode == "tf":  # a compiled step runs no Python
        assert (counter.calls < steps) == (steps >= 4)
    for image in channels_last(mode, results["prototypes"]):
        values = np.sort(image.ravel())
        tail = round(0.01 * values.size)
        assert values[tail - 1] == 0 and values[-tail] == 1


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
def test_a_call_repeated_with_its_seed_repeats_its_images(mode):
    model = cnn(mode)
    first, again, other = (call(mode, model, [0, 3], seed=seed, verbose=0)[1]
                           for seed in (3, 3, 4))
    np.testing.assert_array_equal(first["prototypes"], again["prototypes"])
    for a, b in zip(first["isolations"], again["isolations"]):
        np.testing.assert_array_equal(a, b)
    assert not np.allclose(first["prototypes"], other["prototypes"], atol=1e-4)


# --- the compiled TensorFlow step -----------------------------------------------------------


def own(objective):
    def objective_of_our_own(**kwargs):
        return objective(**kwargs)
    return objective_of_our_own


@pytest.mark.parametrize("alpha", [False, True], ids=["colour", "alpha"])
def test_a_compiled_fourier_step_is_the_eager_step(alpha):
    be = backend("tf")
    start = np.zeros((2, 8, 8, 4 if alpha else 3), np.float32)
    names = ["default_objective", "minimise_hf"] + (["masked_alpha_objective"] if alpha else [])
    transforms = ([be.transforms.add_alpha()] if alpha else []) + [
        be.transforms.robust_transform()]
    runs = []
    for eager in (False, True):
        model = TracingModel(be.cnn(size=8))
        objectives = [getattr(be.objectives, name) for name in names]
        if eager:
            objectives = [own(f) for f in objectives]
        np.random.seed(7)
        tf.random.set_seed(7)
        images, logits, logger = be.module.generator(
            be.config(max_steps=20, log_freq=10, lr=0.05, parameterization="fourier",
                      use_alpha=alpha, targets=((1,), (2,))),
            model, mask_for([[1], [2]]), start, objectives, [1, 0.5, 1][:len(names)],
            transforms, alpha_mask=be.transforms.get_mask([8, 8]) if alpha else None,
            logger=RecordingLogger())
        runs.append((model, images, logits, logger))
    (compiled, images, logits, logger), (eager, eager_images, eager_logits, _) = runs
    assert (compiled.traces, eager.traces) == (2, 0)  # the forward pass, the step
    # The lowest frequencies carry the largest scale, so the two steps' rounding shows in
    # the decoded pixels at about 1e-4 after twenty steps.
    np.testing.assert_allclose(images, eager_images, rtol=1e-4, atol=5e-4)
    np.testing.assert_allclose(logits, eager_logits, rtol=1e-4, atol=1e-4)
    assert 0 <= images.min() and images.max() <= 1
    final = [call for call in logger.logs() if call[0] == "verbose_log"][-1]
    np.testing.assert_allclose(final[7], images, atol=1e-6)  # the log shows the result


# --- the robust jitter ----------------------------------------------------------------------


def probe(images=3, size=24):
    """Images with a bright off-centre square on a dark ground, channels last."""
    batch = np.full((images, size, size, 3), 0.1, np.float32)
    batch[:, 4:10, 12:20] = 0.9
    return batch


def robust(mode, batch, keys, **settings):
    """The batch (channels last) through robust_transform, image i drawing from the stream
    of keys[i], as it would in a run."""
    from quenthor import tf_transforms, transforms
    module = transforms if mode == "pt" else tf_transforms
    token = module._image_streams.set(module._ImageStreams(list(keys)))
    try:
        if mode == "pt":
            x = torch.as_tensor(np.moveaxis(batch, -1, 1))
            return np.moveaxis(module.robust_transform(**settings)(x).numpy(), 1, -1)
        return module.robust_transform(**settings)(tf.constant(batch)).numpy()
    finally:
        module._image_streams.reset(token)


@pytest.mark.parametrize("mode", MODES)
def test_the_robust_jitter_warps_each_image_on_its_own(mode):
    batch = probe()
    warped = robust(mode, batch, [1, 2, 3])
    assert warped.shape == batch.shape
    for i, j in [(0, 1), (0, 2), (1, 2)]:
        assert np.abs(warped[i] - warped[j]).max() > 0.1
    # An image's warp is its stream's, whatever its neighbours.
    np.testing.assert_allclose(robust(mode, batch[1:2], [2])[0], warped[1], atol=1e-6)
    # Unmoved, it changes nothing; zoomed out, a mid-grey border shows.
    still = robust(mode, batch, [1, 2, 3], degrees=0, translate=(0, 0), scale=(1, 1), pad=0)
    np.testing.assert_allclose(still, batch, atol=1e-5)
    framed = robust(mode, batch, [1, 2, 3], degrees=0, translate=(0, 0), scale=(1, 1), pad=0.25)
    np.testing.assert_allclose(framed[:, :3, :3], 0.5, atol=1e-5)


def test_both_modes_warp_alike():
    batch = probe(images=4)
    for keys in ([5, 6, 7, 8], [9, 10, 11, 12]):
        np.testing.assert_allclose(robust("pt", batch, keys), robust("tf", batch, keys),
                                   atol=2e-3)
