"""generate over many targets: every prototype is the one its own call would give, the
targets run in batches of `batch_size` with the results of one batch, and a call spreads
its batches over Ray workers with the results, files and logs of a call in one process."""

import json
import os
import types

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import torch

from quenthor import engine, eventlink, runlog

CLASSES = ["ant", "bee", "cat", "dog", "eel", "fox"]
SIZE = 8
MODES = ["pt", "tf"]
DASH_KEY = "many-classes-key"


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
    return {"quenth_api_key": DASH_KEY, "quenth_logging": False, "input_dim": dims,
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


# ---------------------------------------------------------------------------
# Batches: the results, files and logs of one batch


@pytest.fixture
def exit_hooks(monkeypatch):
    """The clients' exit hooks, kept here instead of registered: one would end its job
    again once the service is gone."""
    hooks = []
    monkeypatch.setattr(eventlink, "atexit", types.SimpleNamespace(register=hooks.append))
    return hooks


class RecordingWandb:
    """Weights & Biases for the Logger, keeping every log as (run step, key, value)."""

    def __init__(self):
        self.logs = []

    def init(self, **kwargs):
        pass

    def define_metric(self, *args, **kwargs):
        pass

    def log(self, values):
        for key, value in values.items():
            if key != "run_step":
                self.logs.extend(entries(values["run_step"], key, value))

    def finish(self, **kwargs):
        pass

    def Image(self, pixels, caption=None):  # noqa: N802
        return ("image", caption)

    def Table(self, columns, data):  # noqa: N802
        return ("table", tuple(columns), plain(data))


def plain(value):
    """A logged value as comparable data: containers as tuples, numbers as floats."""
    if isinstance(value, dict):
        return tuple(sorted((k, plain(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(plain(v) for v in value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    if hasattr(value, "path"):  # a file record: its name says what it holds
        return ("file", value.path)
    return value


def entries(step, name, value):
    """A logged value as rows of (step, name, ...): a dictionary of numbers and a list of
    images give one row per entry, as a call logs them in one log call or in one per batch."""
    if isinstance(value, dict):
        return [(step, name, key, plain(inner)) for key, inner in value.items()]
    if isinstance(value, list):
        return [(step, name, plain(inner)) for inner in value]
    return [(step, name, plain(value))]


def assert_close(one, other, where):
    """Equal data, its floats to float32 rounding."""
    if isinstance(one, tuple):
        assert isinstance(other, tuple) and len(one) == len(other), where
        for a, b in zip(one, other):
            assert_close(a, b, where)
    elif isinstance(one, float):
        assert one == pytest.approx(other, rel=1e-4, abs=1e-5), where
    else:
        assert one == other, where


def dashboard_summary(dashboard, job):
    """Every record of a job as sorted (step, name, type, value) rows, an image by its file
    name and caption."""
    uploads = {u["key"]: u["entity_name"] for u in dashboard.uploads(job["job_id"])}
    rows = []
    for record in dashboard.records(job["job_id"]):
        for entry in record["payload"]["data"]:
            value = entry["value"]
            if entry["type"] == "IMAGE":
                value = (uploads[value["key"]], value["caption"])
            elif entry["type"] == "VEGA":  # the chart's text
                value = plain(json.loads(value))
            rows.extend(entries(record["step"], entry["type"] + " " + entry["name"], value))
    return ordered(rows)


def ordered(rows):
    """Rows in an order that rounding cannot change: by all but their last value."""
    return tuple(sorted(rows, key=lambda row: repr(row[:-1])))


def files_in(folder):
    """Each image file's pixels by name, and each chart file's rows."""
    out = {}
    for path in sorted(folder.glob("quenth_files/*")):
        if path.suffix == ".png":
            from PIL import Image
            with Image.open(path) as png:
                out[path.name] = np.asarray(png).astype(int)
        else:
            out[path.name] = json.loads(path.read_text())
    return out


def logged_call(mode, model, targets, folder, dashboard, monkeypatch, **extra):
    """generate in `folder`, logging to the stand-in dashboard and to a recording W&B;
    returns the results with what was logged."""
    wandb = RecordingWandb()
    monkeypatch.setattr(runlog, "wandb", wandb)
    folder.mkdir()
    monkeypatch.chdir(folder)
    df, results = engine.generate(
        "many", model, CLASSES,
        options(mode, quenth_logging=True, quenth_api_key=DASH_KEY, wandb_api_key="w",
                wandb_entity="e", **extra),
        targets, mode=mode)
    job = dashboard.jobs()[-1]
    dashboard.wait_for(lambda service: service.job_ends(job["job_id"]))
    return types.SimpleNamespace(df=df, results=results, files=files_in(folder),
                                 records=dashboard_summary(dashboard, job), wandb=wandb.logs,
                                 job=job)


def assert_same_call(one, other, isolations=True):
    np.testing.assert_allclose(np.asarray(one.results["prototypes"]),
                               np.asarray(other.results["prototypes"]), rtol=0, atol=1e-5)
    if isolations:
        for a, b in zip(one.results["isolations"], other.results["isolations"], strict=True):
            np.testing.assert_allclose(np.asarray(a), np.asarray(b), rtol=0, atol=1e-5)
    pd.testing.assert_frame_equal(one.df, other.df, atol=1e-5)
    assert one.files.keys() == other.files.keys()
    for name, content in one.files.items():
        if name.endswith(".png"):  # min-max scaled to 8 bits: a rounding may differ
            assert np.abs(content - other.files[name]).max() <= 1, name
        else:
            assert_close(plain(content), plain(other.files[name]), name)
    assert_close(one.records, other.records, "dashboard records")
    assert_close(ordered(one.wandb), ordered(other.wandb), "W&B logs")
    assert one.job["config"]["target class labels"] == other.job["config"]["target class labels"]


TEN_TARGETS = [0, 1, 2, 3, 4, 5, 0, 2, 4, 5]


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", MODES)
def test_batches_give_the_results_files_and_logs_of_one_batch(mode, dashboard, tmp_path,
                                                              monkeypatch, exit_hooks):
    # The linear model's gradient is the same in any batch, and no jitter is drawn: each
    # target's run is the same whichever batch holds it. Ten distinct targets (repeats
    # would form batches of their own).
    targets = [[t] for t in range(6)] + [[0, 1], [2, 3], [4, 5], [1, 4]]
    model = linear_model(mode)
    whole = logged_call(mode, model, targets, tmp_path / "whole", dashboard, monkeypatch,
                        batch_size=10, verbose=2)
    batched = logged_call(mode, model, targets, tmp_path / "batched", dashboard, monkeypatch,
                          batch_size=3, verbose=2)
    assert_same_call(whole, batched, isolations=False)
    assert len(whole.df) == len(targets) * len(CLASSES)
    assert "prototype_29_9_bee+eel.png" in batched.files  # numbered as the call's target
    entanglement = [n for n in batched.files if n.endswith(".json")]
    assert len(batched.files[entanglement[0]]) == len(targets) * len(CLASSES)


@pytest.mark.parametrize("mode", MODES)
def test_copies_of_a_repeated_target_share_a_batch_and_rows_keep_target_order(mode):
    targets = [0, 1, 2, 1, 3]
    df, results = engine.generate("many", linear_model(mode), CLASSES,
                                  options(mode, batch_size=2, diversity_weight=1), targets,
                                  mode=mode)
    prototypes = np.asarray(results["prototypes"])
    assert prototypes.shape[0] == len(targets)
    # The copies of target 1 were set apart and pushed apart together.
    assert not np.allclose(prototypes[1], prototypes[3])
    # Row b * K + k belongs to target b, in the call's order.
    for row, label in df["target_class"].items():
        assert label == CLASSES[targets[row // len(CLASSES)]]
    names = sorted(os.listdir("quenth_files"))
    for b, t in enumerate(targets):
        assert f"prototype_29_{b}_{CLASSES[t]}.png" in names
