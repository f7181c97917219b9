"""generate over many targets: every prototype is the one its own call would give, the
targets run in batches of `batch_size` with the results of one batch, and a call spreads
its batches over Ray workers with the results, files and logs of a call in one process."""

import os

import numpy as np
import pytest
import tensorflow as tf
import torch

from quenthor import engine

CLASSES = ["ant", "bee", "cat", "dog", "eel", "fox"]
SIZE = 8
MODES = ["pt", "tf"]


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # quenth_files/ lands here
    monkeypatch.setenv("WANDB_MODE", "offline")
    return tmp_path


def linear_weights(scale, classes=len(CLASSES), seed=4):
    """(classes, 3 * SIZE * SIZE) weights, channels first, of a model without bias."""
    return np.random.default_rng(seed).normal(size=(classes, 3 * SIZE * SIZE)) * scale


def linear_model(mode, scale=1.0):
    """Logits linear in the image: its gradient is the same for every batch."""
    weights = linear_weights(scale).astype(np.float32)
    if mode == "pt":
        model = torch.nn.Sequential(torch.nn.Flatten(),
                                    torch.nn.Linear(weights.shape[1], len(CLASSES), bias=False))
        with torch.no_grad():
            model[1].weight.copy_(torch.from_numpy(weights))
        return model
    # The same function of a channels-last image: its weights read channels first.
    kernel = weights.reshape(len(CLASSES), 3, SIZE, SIZE).transpose(2, 3, 1, 0)
    model = tf.keras.Sequential([tf.keras.Input((SIZE, SIZE, 3)), tf.keras.layers.Flatten(),
                                 tf.keras.layers.Dense(len(CLASSES), use_bias=False)])
    model.layers[-1].set_weights([kernel.reshape(-1, len(CLASSES))])
    return model


def options(mode, **extra):
    dims = [3, SIZE, SIZE] if mode == "pt" else [SIZE, SIZE, 3]
    return {"quenth_api_key": "many-classes-key", "quenth_logging": False, "input_dim": dims,
            "max_steps": 30, "log_freq": 10, "transform": "none", "isolation": False,
            "baseline_init": 0.5, **extra}


def prototypes(mode, model, targets, **extra):
    _, results = engine.generate("many", model, CLASSES, options(mode, **extra), targets,
                                 mode=mode)
    return np.asarray(results["prototypes"])


@pytest.mark.parametrize("mode", MODES)
def test_a_prototype_does_not_depend_on_the_other_targets_of_its_call(mode):
    # Gradients this small are of the order of Adam's epsilon, where the step depends on
    # the gradient's scale: a loss averaged over the batch would shrink each image's
    # gradient by the number of targets and change its prototype.
    model = linear_model(mode, scale=1e-7)
    together = prototypes(mode, model, [0, 1, 2, 3], verbose=0)
    alone = np.concatenate([prototypes(mode, model, [t], verbose=0) for t in range(4)])
    assert np.abs(together - 0.5).max() > 1e-3  # the images moved
    np.testing.assert_allclose(together, alone, rtol=0, atol=1e-5)
