"""Each image of a call on its own: its random draws (jitter, the noise that fills
uncovered pixels, alpha backgrounds, the noise between copies) come from streams of its
own, so a prototype or an isolation is the same image whatever shares its batch or its
call, wherever it stands in the list, at any batch_size and on Ray workers; and no run
gives the model more images at once than batch_size."""

import numpy as np
import pytest
import tensorflow as tf
import torch

from quenthor import engine

CLASSES = ["ant", "bee", "cat", "dog", "eel", "fox"]
SIZE = 12
MODES = ["pt", "tf"]


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)


class CountingTorchNet(torch.nn.Module):
    """A small CNN that keeps the largest batch it was given."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(3)
        self.conv = torch.nn.Conv2d(3, 6, 3, padding=1)
        self.head = torch.nn.Linear(6 * SIZE * SIZE, len(CLASSES))
        self.largest = 0

    def forward(self, x):
        self.largest = max(self.largest, x.shape[0])
        return self.head(torch.relu(self.conv(x)).flatten(1))


class CountingKerasNet(tf.keras.Model):
    """The same CNN in Keras; a batch counts where its size is known when the model runs
    (eagerly, and in the compiled step, which is traced for the run's batch)."""

    def __init__(self):
        super().__init__()
        tf.keras.utils.set_random_seed(3)
        self.conv = tf.keras.layers.Conv2D(6, 3, padding="same", activation="relu")
        self.flat = tf.keras.layers.Flatten()
        self.head = tf.keras.layers.Dense(len(CLASSES))
        self.largest = 0

    def call(self, x):
        if x.shape[0] is not None:
            self.largest = max(self.largest, int(x.shape[0]))
        return self.head(self.flat(self.conv(x)))


def cnn(mode):
    model = CountingTorchNet() if mode == "pt" else CountingKerasNet()
    if mode == "tf":
        model(tf.zeros([1, SIZE, SIZE, 3]))
    return model


def plain_cnn(mode):
    if mode == "pt":
        torch.manual_seed(3)
        return torch.nn.Sequential(torch.nn.Conv2d(3, 6, 3, padding=1), torch.nn.ReLU(),
                                   torch.nn.Flatten(),
                                   torch.nn.Linear(6 * SIZE * SIZE, len(CLASSES)))
    tf.keras.utils.set_random_seed(3)
    return tf.keras.Sequential([tf.keras.Input((SIZE, SIZE, 3)),
                                tf.keras.layers.Conv2D(6, 3, padding="same", activation="relu"),
                                tf.keras.layers.Flatten(), tf.keras.layers.Dense(len(CLASSES))])


def options(mode, **extra):
    dims = [3, SIZE, SIZE] if mode == "pt" else [SIZE, SIZE, 3]
    return {"quenth_api_key": "streams", "quenth_logging": False, "input_dim": dims,
            "max_steps": 8, "log_freq": 4, "verbose": 0, "baseline_init": 0.5,
            "max_isolate_classes": 2, **extra}


def assert_same_image(actual, expected):
    """Equal up to float rounding. The model's rounding moves with the batch size (its
    kernels do), and Adam can amplify it at the odd pixel: where the image's maximum or
    minimum, which scale the noise of its uncovered pixels and whose gradient goes to one
    of the pixels tied for it, ties between pixels that Adam moved alike. So all but a
    handful of elements agree to 1e-5, and those few within a few steps' moves."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    apart = np.abs(actual - expected)
    assert (apart > 1e-5).mean() < 0.02 and apart.max() < 0.03, (apart.max(),
                                                                  (apart > 1e-5).mean())


def call(mode, model, targets, samples=None, **extra):
    _, results = engine.generate("streams", model, CLASSES, options(mode, **extra), targets,
                                 samples=samples, mode=mode)
    return results


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("image", [{}, {"parameterization": "fourier"}],
                         ids=["pixel", "fourier"])
def test_a_prototype_and_its_isolations_depend_on_its_own_target_alone(mode, image):
    # The default jitter draws a rotation, shift and zoom for every step of every image; a
    # Fourier image draws its start spectrum too, and its robust jitter.
    model = cnn(mode)
    alone = call(mode, model, [2], **image)
    beside = call(mode, model, [0, 2, 4], batch_size=8, **image)
    elsewhere = call(mode, model, [5, 1, 2], batch_size=1, **image)
    assert np.abs(alone["prototypes"][0] - 0.5).max() > 0.01  # the image moved
    for results, position in [(beside, 1), (elsewhere, 2)]:
        assert_same_image(results["prototypes"][position], alone["prototypes"][0])
        assert_same_image(results["isolations"][position], alone["isolations"][0])


@pytest.mark.parametrize("mode, hipe", [("pt", False), ("pt", True), ("tf", False)])
def test_a_samples_isolation_does_not_depend_on_its_neighbours(mode, hipe):
    # The alpha composite's background is scaled by each image's own maximum: a bright
    # neighbour once changed a dark sample's isolation.
    rng = np.random.default_rng(1)
    sample = rng.uniform(0, 0.2, (1, 3, SIZE, SIZE))
    dark, bright = np.zeros_like(sample), np.full_like(sample, 5.0)
    outcomes = []
    for neighbour in (dark, bright):
        batch = np.concatenate([neighbour, sample]).astype(np.float32)
        samples = torch.from_numpy(batch) if mode == "pt" else np.moveaxis(batch, 1, -1)
        outcomes.append(call(mode, cnn(mode), [1, 3], samples=samples, use_hipe=hipe,
                             batch_size=8))
    with_dark, with_bright = (np.asarray(o["isolations"][1]) for o in outcomes)
    assert_same_image(with_bright, with_dark)


@pytest.mark.parametrize("mode, hipe", [("pt", False), ("pt", True), ("tf", False)])
def test_identical_samples_at_two_places_draw_apart(mode, hipe):
    batch = np.repeat(np.random.default_rng(2).uniform(size=(1, 3, SIZE, SIZE)), 2, axis=0)
    batch = batch.astype(np.float32)
    samples = torch.from_numpy(batch) if mode == "pt" else np.moveaxis(batch, 1, -1)
    results = call(mode, cnn(mode), [1], samples=samples, use_hipe=hipe, batch_size=1)
    first, second = (np.asarray(isolation) for isolation in results["isolations"])
    assert np.abs(first - second).max() > 1e-4


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
def test_no_run_gives_the_model_more_than_batch_size_images(mode):
    model = cnn(mode)
    call(mode, model, [0, 1, 2, 3, 4], batch_size=2, use_baseline=True)
    assert model.largest == 2
    samples = np.random.default_rng(0).uniform(size=(5, 3, SIZE, SIZE)).astype(np.float32)
    samples = torch.from_numpy(samples) if mode == "pt" else np.moveaxis(samples, 1, -1)
    model = cnn(mode)
    call(mode, model, [1], samples=samples, batch_size=2)
    assert model.largest == 2


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
def test_a_prototype_on_ray_workers_is_the_one_made_here(mode, ray_cluster):
    model = plain_cnn(mode)  # of the libraries' own classes, which every worker has
    here = call(mode, model, [0, 2, 4], batch_size=2)
    spread = call(mode, model, [2, 4, 0], batch_size=1, workers=2)
    for position, target in enumerate([2, 4, 0]):
        assert_same_image(spread["prototypes"][position],
                          here["prototypes"][[0, 2, 4].index(target)])
