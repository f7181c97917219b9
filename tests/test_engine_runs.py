"""generate end to end with the package's own loops and perturbation, in both backends,
on tiny models built here: prototypes (with and without a baseline, repeated targets),
alpha isolation, samples with and without target_classes, hierarchical perturbation in
"pt", the "tf" notice, the stand-in dashboard, display_df on what generate returns, the
image files of runs that share type, steps and labels, failed calls, the mistakes a user
makes (refused before anything exists) and calls at once. Dashboard logging is off unless
a test uses the stand-in service."""

import functools
import http.server
import importlib
import json
import math
import os
import pickle
import re
import textwrap
import threading
import time
from pathlib import Path
from types import SimpleNamespace

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import ml_dtypes  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import requests  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402
from processes import PythonProcess, run_python, under_asan  # noqa: E402
from torch import nn  # noqa: E402

from quenthor import (engine, eventlink, generation, runlog, saliency, tf_generation,  # noqa: E402
                      utils)

CLASSES = ["ant", "bee", "cat"]
SIZE = 8
DASH_KEY = "engine-runs-key"
PROTOTYPE_COLUMNS = ["output_class", "target_class", "logits", "probs", "entanglement",
                     "input"]
SALIENCY_COLUMNS = ["output_class", "logits", "probs", "input"]
MODE_MESSAGE = {"pt": "Pytorch mode enabled.", "tf": "Tensorflow mode enabled."}


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # quenth_files/ lands here
    monkeypatch.setenv("WANDB_MODE", "offline")
    return tmp_path


def tiny_model(mode, height=SIZE, width=SIZE, outputs=len(CLASSES), softmax=False):
    if mode == "pt":
        torch.manual_seed(1)
        layers = [nn.Conv2d(3, 4, 3), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                  nn.Linear(4, outputs)]
        return nn.Sequential(*layers, *([nn.Softmax(dim=-1)] if softmax else []))
    tf.keras.utils.set_random_seed(1)
    return tf.keras.Sequential([tf.keras.Input((height, width, 3)),
                                tf.keras.layers.Conv2D(4, 3), tf.keras.layers.ReLU(),
                                tf.keras.layers.GlobalAveragePooling2D(),
                                tf.keras.layers.Dense(outputs,
                                                      activation="softmax" if softmax else None)])


def options(mode, height=SIZE, width=SIZE, **extra):
    dims = [3, height, width] if mode == "pt" else [height, width, 3]
    return {"quenth_api_key": DASH_KEY, "quenth_logging": False, "input_dim": dims,
            "max_steps": 4, "log_freq": 2, "transform": "s", **extra}


def samples_for(mode, count=2):
    rng = np.random.default_rng(3)
    images = rng.uniform(size=(count, 3, SIZE, SIZE)).astype(np.float32)
    if mode == "pt":
        return torch.from_numpy(images)
    return tf.constant(np.moveaxis(images, 1, -1))


def lines(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line]


def channels(images, mode):
    return images.shape[1] if mode == "pt" else images.shape[-1]


def png_size(path):
    with Image.open(path) as png:
        return png.size


def assert_sorted(df, columns):
    expected = df.sort_values(columns, ascending=False)
    assert df.index.equals(expected.index)


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_prototypes_with_baseline_and_repeated_targets(mode, capsys):
    df, results = engine.generate("runs", tiny_model(mode), CLASSES,
                                  options(mode, use_baseline=True, diversity_weight=1,
                                          isolation=False),
                                  [[1], [1], [2]], device=None, mode=mode)
    assert lines(capsys) == [MODE_MESSAGE[mode], "Generating baseline...",
                             "Generating class prototypes..."]
    assert set(results) == {"prototypes"}
    prototypes = np.asarray(results["prototypes"])
    assert prototypes.shape[0] == 3 and channels(prototypes, mode) == 3
    # The repeated targets started apart and stay apart.
    assert not np.array_equal(prototypes[0], prototypes[1])
    assert list(df.columns) == PROTOTYPE_COLUMNS and len(df) == 3 * len(CLASSES)
    assert_sorted(df, ["entanglement", "target_class"])
    assert os.listdir("quenth_files")


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_prototypes_then_alpha_isolation(mode, capsys):
    df, results = engine.generate("runs", tiny_model(mode), CLASSES,
                                  options(mode, alpha_mask=True, max_isolate_classes=2),
                                  [0, 2], mode=mode)
    out = lines(capsys)
    assert out[:3] == [MODE_MESSAGE[mode], "Generating class prototypes...",
                       "Isolating salient features..."]
    assert len(out) == 5 and all(line.startswith("Isolating features for: ") for line in out[3:])
    prototypes = np.asarray(results["prototypes"])
    assert channels(prototypes, mode) == 4  # the alpha channel of the alpha mask
    isolations = results["isolations"]
    assert len(isolations) == 2
    for isolation in isolations:
        assert isolation.shape[0] == 2 and channels(isolation, mode) == 4
    # Every isolated class put an image into its (class, target) row of the table.
    with_images = df[df["input"].notnull()]
    assert len(with_images) >= 2 and all(os.path.exists(p) for p in with_images["input"])
    assert_sorted(df, ["entanglement", "target_class"])


STRIPES = ["horizontal", "vertical", "plain"]


def stripes_model(mode, size=12):
    """Tells horizontal from vertical stripes, exactly: the mean rectified differences of
    neighbouring rows (high for horizontal stripes) against those of neighbouring columns,
    times 10; "plain" is always 0. One stripe to a row of 12 px scores 10 to -10."""
    rows = np.array([[1.0, 1.0], [-1.0, -1.0]]) / 6
    kernels = np.stack([rows, -rows, rows.T, -rows.T])  # (4 features, 2, 2)
    head = np.array([[1, 1, -1, -1], [-1, -1, 1, 1], [0, 0, 0, 0]], dtype=np.float32) * 10
    if mode == "pt":
        conv, dense = nn.Conv2d(3, 4, 2, bias=False), nn.Linear(4, 3, bias=False)
        with torch.no_grad():
            conv.weight.copy_(torch.from_numpy(np.repeat(kernels[:, None], 3, axis=1)))
            dense.weight.copy_(torch.from_numpy(head))
        return nn.Sequential(conv, nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), dense)
    model = tf.keras.Sequential([tf.keras.Input((size, size, 3)),
                                 tf.keras.layers.Conv2D(4, 2, use_bias=False),
                                 tf.keras.layers.ReLU(), tf.keras.layers.GlobalAveragePooling2D(),
                                 tf.keras.layers.Dense(3, use_bias=False)])
    model.layers[0].set_weights([np.repeat(kernels.transpose(1, 2, 0)[:, :, None], 3, axis=2)])
    model.layers[-1].set_weights([head.T])
    return model


def logits_of(model, mode, images):
    if mode == "pt":
        with torch.no_grad():
            return model(torch.from_numpy(np.asarray(images))).numpy()
    return model(np.asarray(images)).numpy()


@pytest.mark.parametrize("mode, compiled", [("pt", False), ("tf", True), ("tf", False)])
def test_the_table_describes_the_prototypes_it_returns(mode, compiled, capsys, monkeypatch):
    # Prototypes of horizontal and vertical stripes under the default jitter, which turns
    # and shifts the stripes the last step saw. Each row holds what the model gives the
    # returned image fed back to it as it is: so do the entanglement and the classes
    # isolated, which follow from those scores.
    if not compiled:
        monkeypatch.setattr(tf_generation, "_compiled_from_steps", math.inf)
    loggers = []
    columns_of = runlog.Logger.get_table_columns
    monkeypatch.setattr(runlog.Logger, "get_table_columns",
                        lambda self: loggers.append(self) or columns_of(self))
    model = stripes_model(mode)
    df, results = engine.generate(
        "stripes", model, STRIPES,
        options(mode, 12, 12, transform="xl", max_steps=20, lr=0.05, baseline_init="r",
                max_isolate_classes=2), [0, 1], mode=mode)
    logits = logits_of(model, mode, results["prototypes"])
    probs = np.exp(logits) / np.exp(logits).sum(axis=1, keepdims=True)
    # The model takes each prototype for its target, and its row says so.
    assert (probs.argmax(axis=1) == [0, 1]).all() and probs.max(axis=1).min() > 0.9
    own = df[df.output_class == df.target_class].sort_index()
    assert list(own.target_class) == ["horizontal", "vertical"]
    np.testing.assert_allclose(own.probs, probs.max(axis=1), rtol=1e-5)

    rows = df.sort_index()
    np.testing.assert_allclose(rows.logits.to_numpy().reshape(2, 3), logits, rtol=1e-5,
                               atol=1e-5)
    np.testing.assert_allclose(rows.probs.to_numpy().reshape(2, 3), probs, rtol=1e-5,
                               atol=1e-7)
    start_logits = loggers[0].table[:, 5].astype(np.float32).reshape(2, 3)
    np.testing.assert_allclose(rows.entanglement.to_numpy().reshape(2, 3),
                               utils.calc_entanglement(start_logits, logits), rtol=1e-5,
                               atol=1e-6)
    isolated = [line for line in lines(capsys) if line.startswith("Isolating features for: ")]
    assert isolated == [f"Isolating features for: {[STRIPES[c] for c in top[:2]]}"
                        for top in np.argsort(-logits, axis=1)]


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("height, width", [(SIZE, 11), (11, SIZE)])
def test_alpha_mask_on_non_square_images(mode, height, width, monkeypatch):
    # The masked runs weigh every pixel by the mask entry at the same row and column, so
    # the mask must cover height x width, not a square of the longer side.
    objectives = importlib.import_module("quenthor.objectives" if mode == "pt"
                                         else "quenthor.tf_objectives")
    masks = []

    def masked_alpha_objective(input, alpha_mask, **kwargs):
        masks.append(np.asarray(alpha_mask))
        return masked(input=input, alpha_mask=alpha_mask, **kwargs)

    masked = objectives.masked_alpha_objective
    monkeypatch.setattr(objectives, "masked_alpha_objective", masked_alpha_objective)
    df, results = engine.generate("runs", tiny_model(mode, height, width), CLASSES,
                                  options(mode, height, width, alpha_mask=True,
                                          max_isolate_classes=2),
                                  [0, 2], mode=mode)
    image = (4, height, width) if mode == "pt" else (height, width, 4)
    assert np.asarray(results["prototypes"]).shape == (2, *image)
    assert [np.asarray(i).shape for i in results["isolations"]] == [(2, *image)] * 2
    mask = masks[0]
    assert mask.shape == (height, width) and all(np.array_equal(m, mask) for m in masks)
    assert mask[[0, -1]].max() == 0 and mask[:, [0, -1]].max() == 0
    assert mask.max() == 1
    written = [p for p in df["input"] if isinstance(p, str)]
    assert written and {png_size(p) for p in written} == {(width, height)}


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("targets", [None, [2]])
def test_samples_saliency(mode, targets, capsys):
    model = tiny_model(mode)
    samples = samples_for(mode)
    df, results = engine.generate("runs", model, CLASSES, options(mode, max_isolate_classes=2),
                                  targets, samples=samples, mode=mode)
    out = lines(capsys)
    assert out[:2] == [MODE_MESSAGE[mode], "Isolating salient features..."]
    assert set(results) == {"isolations"} and len(results["isolations"]) == 2
    if targets is None:
        logits = np.asarray(model(samples).detach() if mode == "pt" else model(samples))
        tops = [[CLASSES[i] for i in np.argsort(-row)[:2]] for row in logits]
        assert out[2:] == [f"Isolating features for: {names}" for names in tops]
        assert len(df) == 2
    else:
        assert out[2:] == ["Isolating features for: ['cat']"] * 2
        assert list(df["output_class"]) == ["cat"]
    assert list(df.columns) == SALIENCY_COLUMNS
    assert_sorted(df, ["probs"])


@pytest.mark.parametrize("with_samples", [False, True])
def test_perturbation_in_pt(with_samples, capsys):
    model = tiny_model("pt")
    samples = samples_for("pt", 1) if with_samples else None
    df, results = engine.generate("runs", model, CLASSES,
                                  options("pt", use_hipe=True, max_isolate_classes=2),
                                  None if with_samples else [1], samples=samples, mode="pt")
    (isolation,) = results["isolations"]
    assert tuple(isolation.shape) == (2, 3, SIZE, SIZE)  # composites, no alpha channel
    assert "not yet implemented" not in capsys.readouterr().out
    assert list(df.columns) == (SALIENCY_COLUMNS if with_samples else PROTOTYPE_COLUMNS)


def test_perturbation_notice_in_tf(capsys):
    _, results = engine.generate("runs", tiny_model("tf"), CLASSES,
                                 options("tf", use_hipe=True, max_isolate_classes=1), [0, 1],
                                 mode="tf")
    notice = ("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, sorry! "
              "Using default instead.")
    assert lines(capsys).count(notice) == 2
    assert [channels(np.asarray(i), "tf") for i in results["isolations"]] == [4, 4]


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_dashboard_job_started_and_ended(dashboard, exit_hooks):
    df, _ = engine.generate("runs", tiny_model("pt"), CLASSES,
                            options("pt", quenth_logging=True, isolation=False), [0],
                            mode="pt")
    dashboard.wait_for(lambda s: s.job_ends())
    (job,) = dashboard.jobs()
    assert dashboard.records(job["job_id"]) and len(df) == len(CLASSES)
    assert len(exit_hooks) == 1


def test_verbose_zero_returns_a_table_without_images():
    df, results = engine.generate("runs", tiny_model("pt"), CLASSES,
                                  options("pt", verbose=0, max_isolate_classes=1), [0],
                                  mode="pt")
    assert list(df.columns) == PROTOTYPE_COLUMNS and len(df) == len(CLASSES)
    assert df["input"].isnull().all()
    assert set(results) == {"prototypes", "isolations"}
    # Nothing is written, and so no folder is made (a read-only working folder works).
    assert not os.path.exists("quenth_files")


@pytest.mark.parametrize("notebook", [True, False], ids=["notebook", "script"])
def test_display_df_of_a_result(capsys, monkeypatch, notebook):
    # In a notebook a figure of the rows with images; in a script under Agg, which shows
    # no figure, those rows as text with their paths.
    import IPython

    if notebook:
        monkeypatch.setattr(IPython, "get_ipython", lambda: SimpleNamespace(kernel=object()))
    df, _ = engine.generate("runs", tiny_model("pt"), CLASSES,
                            options("pt", max_isolate_classes=1), [0, 1], mode="pt")
    capsys.readouterr()
    plt.close("all")
    engine.display_df(df)
    with_images = df[df["input"].notnull()]
    out = capsys.readouterr().out
    if notebook:
        assert out == f"{len(with_images)}\n"
        assert len(plt.gcf().axes) == len(with_images)
    else:
        assert out == f"{len(with_images)}\n{with_images.to_string()}\n"
        assert all(path in out for path in with_images["input"]) and plt.get_fignums() == []
    plt.close("all")


# ---------------------------------------------------------------------------
# Runs of one call that share type, steps and labels: each keeps its own files


class FileLedger:
    """The image records of a generate call, run by run: each record's path with the bytes
    its file held right after the record wrote it; and per path the run and the pixels it
    was last written from."""

    def __init__(self):
        self.runs = []
        self.written = {}

    def paths(self, run):
        return {path for path, _ in self.runs[run]}

    def assert_each_run_keeps_its_files(self):
        owner = {}
        for run, records in enumerate(self.runs):
            for path, data in records:
                assert owner.setdefault(path, run) == run, f"runs {owner[path]} and {run}: {path}"
                assert Path(path).read_bytes() == data, f"{path} was replaced"
        # Beside the images: the prototype chart rows, the saved results of the finished
        # images, and the page about the call with the images of its own (report*).
        on_disk = {f"quenth_files/{name}" for name in os.listdir("quenth_files")
                   if not name.endswith(".json") and name != "results"
                   and not name.startswith("report")}
        assert on_disk == set(owner)  # no temporary file left behind either
        assert not any(name.startswith(".") for name in os.listdir("quenth_files/results"))
        return owner

    def assert_second_run_took_variants(self, first, second):
        plain = self.paths(first)
        assert not any("~" in path for path in plain)
        for path in self.paths(second):
            assert "~2" in path and path.replace("~2", "", 1) in plain, path


@pytest.fixture
def ledger(monkeypatch):
    book = FileLedger()

    class RecordedFile(runlog.QuenthFile):
        def __init__(self, content_type, path, pixels, *args, **kwargs):
            super().__init__(content_type, path, pixels, *args, **kwargs)
            if Path(self.path).name.startswith("report"):
                return  # an image of the page about the call, which no run wrote
            book.runs[-1].append((self.path, Path(self.path).read_bytes()))
            book.written[self.path] = (len(book.runs) - 1, np.array(pixels))

    def starts_a_run(run):
        @functools.wraps(run)
        def wrapper(*args, **kwargs):
            book.runs.append([])
            return run(*args, **kwargs)
        return wrapper

    monkeypatch.setattr(runlog, "QuenthFile", RecordedFile)
    for module, name in [(generation, "generator"), (tf_generation, "generator"),
                         (saliency, "hierarchical_perturbation")]:
        monkeypatch.setattr(module, name, starts_a_run(getattr(module, name)))
    return book


def one_class_model(mode):
    """A tiny model that ranks cat, bee, ant for every image."""
    model = tiny_model(mode)
    bias = np.array([0.0, 10.0, 20.0], dtype=np.float32)
    if mode == "pt":
        with torch.no_grad():
            model[-1].bias.copy_(torch.from_numpy(bias))
    else:
        model.layers[-1].bias.assign(bias)
    return model


def assert_dashboard_holds_the_files(dashboard, ledger, owner):
    """Every image record of the job names an upload that carries the bytes its file
    held when its run wrote it."""
    (job,) = dashboard.jobs()

    def image_keys(service):
        return [entry["value"]["key"] for record in service.records(job["job_id"])
                for entry in record["payload"]["data"] if entry["type"] == "IMAGE"]

    written = sum(len(records) for records in ledger.runs)
    dashboard.wait_for(lambda s: s.job_ends() and len(image_keys(s)) == written, timeout=60)
    uploads = dashboard.uploads(job["job_id"])
    assert {f"quenth_files/{u['entity_name']}" for u in uploads} == set(owner)
    for upload in uploads:
        assert upload["data"] == Path("quenth_files", upload["entity_name"]).read_bytes()
    assert sorted(image_keys(dashboard)) == sorted(u["key"] for u in uploads)


@pytest.fixture
def exit_hooks(monkeypatch):
    """The clients' exit hooks, kept here instead of registered: one would end its job
    again once the service is gone."""
    hooks = []
    monkeypatch.setattr(eventlink, "atexit", SimpleNamespace(register=hooks.append))
    return hooks


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode, hipe", [("pt", True), ("pt", False), ("tf", False)])
def test_samples_of_one_class_keep_their_own_images(mode, hipe, ledger, dashboard, exit_hooks):
    samples = samples_for(mode)
    df, _ = engine.generate("runs", one_class_model(mode), CLASSES,
                            options(mode, use_hipe=hipe, max_isolate_classes=2, verbose=3,
                                    quenth_logging=True, batch_size=2),
                            None, samples=samples, mode=mode)
    assert len(ledger.runs) == 2
    owner = ledger.assert_each_run_keeps_its_files()
    ledger.assert_second_run_took_variants(0, 1)
    # The table holds the second sample's rows, each with an image of that sample's run.
    assert list(df["output_class"]) == ["cat", "bee"]
    assert all(owner[path] == 1 for path in df["input"])
    assert_dashboard_holds_the_files(dashboard, ledger, owner)


def test_first_run_keeps_its_plain_names(ledger):
    engine.generate("runs", one_class_model("pt"), CLASSES,
                    options("pt", max_isolate_classes=2, verbose=3, batch_size=2), None,
                    samples=samples_for("pt"), mode="pt")

    def names(variant):
        return {f"quenth_files/saliency_{step}_{i}_{label}{variant}{suffix}"
                for step in (0, 2, 3) for i, label in enumerate(["cat", "bee"])
                for suffix in [".png", "_transformed.png", "_alpha.png", "_a.png",
                               "_collapsed.png"]}

    assert ledger.paths(0) == names("") and ledger.paths(1) == names("~2")


@pytest.mark.parametrize("mode, hipe", [("pt", True), ("pt", False), ("tf", False)])
def test_repeated_targets_show_their_own_prototypes_images(mode, hipe, ledger):
    df, results = engine.generate("runs", one_class_model(mode), CLASSES,
                                  options(mode, use_hipe=hipe, max_isolate_classes=2, verbose=2,
                                          batch_size=2),
                                  [1, 1], mode=mode)
    assert len(results["isolations"]) == 2 and len(ledger.runs) == 3  # prototypes, 2 isolations
    ledger.assert_each_run_keeps_its_files()
    ledger.assert_second_run_took_variants(1, 2)
    # The table's index is its row in the logger's table: block b (3 classes) belongs to
    # prototype b. Its bee row shows prototype b, its cat row prototype b's isolation of
    # cat (both prototypes isolate cat, then bee); nothing isolated ant.
    # (A perturbation logs the image with its saliency as alpha, and returns composites.)
    prototypes = np.asarray(results["prototypes"])
    for row, path in df["input"].items():
        block, output = divmod(row, len(CLASSES))
        if CLASSES[output] == "ant":
            assert pd.isna(path)
            continue
        run, pixels = ledger.written[path]
        if CLASSES[output] == "bee":
            assert run == 0
            np.testing.assert_array_equal(pixels, prototypes[block])
        else:
            assert run == 1 + block
            if not hipe:
                np.testing.assert_array_equal(pixels, results["isolations"][block][0])


def test_tf_samples_held_as_numpy_arrays():
    # Keras users hold NumPy arrays: "tf" takes them as it takes tensors.
    samples = samples_for("tf")
    expected, _ = engine.generate("runs", tiny_model("tf"), CLASSES, options("tf"), None,
                                  samples=samples, mode="tf")
    df, results = engine.generate("runs", tiny_model("tf"), CLASSES, options("tf"), None,
                                  samples=samples.numpy(), mode="tf")
    assert len(results["isolations"]) == 2
    assert df.drop(columns="input").equals(expected.drop(columns="input"))


def test_pt_samples_must_be_tensors():
    with pytest.raises(TypeError, match=r'^samples must be a torch.Tensor in "pt" mode, not '
                                        r'ndarray$'):
        engine.generate("runs", tiny_model("pt"), CLASSES, options("pt"), None,
                        samples=samples_for("pt").numpy(), mode="pt")


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_input_dim_as_a_tuple(mode):
    dims = tuple(options(mode)["input_dim"])
    df, results = engine.generate("runs", tiny_model(mode), CLASSES,
                                  options(mode, input_dim=dims, use_baseline=True,
                                          max_isolate_classes=1), [0], mode=mode)
    image = (3, SIZE, SIZE) if mode == "pt" else (SIZE, SIZE, 3)
    assert np.asarray(results["prototypes"]).shape == (1, *image)


def test_depths_that_share_a_step_keep_their_own_images(ledger):
    # At 32 pixels the perturbation runs three depths; with max_steps 1 the first two
    # are both logged as step 0. Each keeps a file of its own.
    size = 32
    samples = torch.from_numpy(np.random.default_rng(5).uniform(
        size=(1, 3, size, size)).astype(np.float32))
    engine.generate("runs", tiny_model("pt"), CLASSES,
                    options("pt", size, size, use_hipe=True, max_steps=1,
                            max_isolate_classes=1, verbose=3),
                    [2], samples=samples, mode="pt")
    (run,) = ledger.runs
    ledger.assert_each_run_keeps_its_files()
    names = [Path(path).name for path, _ in run]
    assert "saliency_0_0_cat.png" in names and "saliency_0_0_cat~2.png" in names
    assert len(names) == len(set(names))  # no file written twice in the run


# ---------------------------------------------------------------------------
# Calls that fail, and dashboards that fail at the end


def at_step(monkeypatch, mode, event, at):
    """Has the first run of MODE call `event` (which may raise) as its step `at` begins.
    The loop's progress bar, looked up when a run starts, marks the step: a compiled
    TensorFlow step calls the model's Python code only while it traces."""
    loop = generation if mode == "pt" else tf_generation
    bar, called = loop.tqdm, []

    def bar_calling(steps):
        for step in bar(steps):
            if step == at and not called:
                called.append(step)
                event()
            yield step

    monkeypatch.setattr(loop, "tqdm", bar_calling)


class Unprintable(Exception):
    """An exception that cannot be turned into text."""

    def __str__(self):
        raise ValueError("no text")


class RecordingWandb:
    """Weights & Biases for the Logger, keeping how runs end."""

    def __init__(self):
        self.finished = []

    def init(self, **kwargs):
        pass

    def log(self, *args, **kwargs):
        pass

    def define_metric(self, *args, **kwargs):
        pass

    def finish(self, **kwargs):
        self.finished.append(kwargs)

    def Image(self, pixels, caption=None):  # noqa: N802
        return caption

    def Table(self, columns, data):  # noqa: N802
        return columns


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("error, message", [
    (RuntimeError("step 2 failed"), "RuntimeError: step 2 failed"),
    (KeyboardInterrupt(), "KeyboardInterrupt"),
    (Unprintable("no text"), "Unprintable"),  # told by its type
    # Keras sets names in bold with terminal codes: the text goes out without them.
    (ValueError("Layer \x1b[1m'dense'\x1b[0m got \x1b[31mNaN\x1b[0m"),
     "ValueError: Layer 'dense' got NaN"),
], ids=["error", "ctrl-c", "unprintable", "terminal-codes"])
def test_a_call_that_fails_ends_its_job_as_failed(mode, error, message, dashboard, exit_hooks,
                                                 monkeypatch, capsys):
    # The first run fails, the one that made the Logger and never handed it back: the
    # call still ends the job and the Weights & Biases run as failed, at once, and the
    # caller gets the error as it was raised.
    wandb = RecordingWandb()
    monkeypatch.setattr(runlog, "wandb", wandb)
    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    monkeypatch.delenv("WANDB_SILENT", raising=False)

    def fail():
        raise error

    at_step(monkeypatch, mode, fail, at=2)
    with pytest.raises(type(error)) as raised:
        engine.generate("runs", tiny_model(mode), CLASSES,
                        options(mode, quenth_logging=True, wandb_api_key="w", wandb_entity="e"),
                        [0], mode=mode)
    assert raised.value is error
    (end,) = dashboard.job_ends()
    assert (end["error"], end["error_message"]) == (True, message)
    assert wandb.finished == [{"exit_code": 1}]
    # The key is not left in the environment for child processes to inherit.
    assert "WANDB_API_KEY" not in os.environ and "WANDB_SILENT" not in os.environ
    assert f"Failed with {message}" in capsys.readouterr().out
    # The exit's end reports the failure again, never a success.
    (at_exit,) = exit_hooks
    at_exit()
    assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [(True, message)] * 2


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_weights_and_biases_gets_every_log_call_in_order_or_fails_the_call(
        mode, dashboard, exit_hooks, monkeypatch):
    # W&B takes the log calls on a thread of its own: all of them reach the run, in their
    # order, before it ends; one that W&B refuses fails the call and ends both as failed.
    class SteppedWandb(RecordingWandb):
        def __init__(self, refuse_at=None):
            super().__init__()
            self.steps, self.refuse_at = [], refuse_at

        def log(self, values):
            if len(self.steps) == self.refuse_at:
                raise ValueError("W&B refused the log")
            self.steps.append(values["run_step"])

    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    monkeypatch.delenv("WANDB_SILENT", raising=False)
    config = options(mode, quenth_logging=True, wandb_api_key="w", wandb_entity="e",
                     verbose=1, max_steps=6, isolation=False)
    wandb = SteppedWandb()
    monkeypatch.setattr(runlog, "wandb", wandb)
    engine.generate("runs", tiny_model(mode), CLASSES, config, [0, 1, 2], mode=mode)
    # The last step is logged twice: its step log, then the closing log.
    assert wandb.steps == [0, 1, 2, 3, 4, 5, 5] and wandb.finished == [{}]
    (end,) = dashboard.job_ends()
    assert end["error"] is False

    wandb = SteppedWandb(refuse_at=2)
    monkeypatch.setattr(runlog, "wandb", wandb)
    with pytest.raises(ValueError, match="W&B refused the log"):
        engine.generate("runs", tiny_model(mode), CLASSES, config, [0, 1, 2], mode=mode)
    assert wandb.steps == [0, 1] and wandb.finished == [{"exit_code": 1}]
    end = dashboard.job_ends()[-1]
    assert (end["error"], end["error_message"]) == (True, "ValueError: W&B refused the log")


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_a_later_run_that_fails_ends_the_job_as_failed(mode, dashboard, exit_hooks,
                                                      monkeypatch):
    generator_module = generation if mode == "pt" else tf_generation
    real_generator = generator_module.generator

    def generator(**kwargs):
        if kwargs["type"] == "isolation":
            # A failure drops the log calls not yet sent: the prototype run's are let
            # reach the service first.
            deadline = time.monotonic() + 60
            while not dashboard.records() and time.monotonic() < deadline:
                time.sleep(0.05)
            raise ValueError("isolation failed")
        return real_generator(**kwargs)

    monkeypatch.setattr(generator_module, "generator", generator)
    with pytest.raises(ValueError) as raised:
        engine.generate("runs", tiny_model(mode), CLASSES,
                        options(mode, quenth_logging=True, max_isolate_classes=1), [0],
                        mode=mode)
    # The error says where the finished prototype's results are.
    assert str(raised.value) == "isolation failed"
    assert raised.value.__notes__ == [
        "The results of the 1 finished image of this call are saved in quenth_files/results/: "
        "run the same call with \"resume\": true to go on from them."]
    (end,) = dashboard.job_ends()
    assert (end["error"], end["error_message"]) == (True, "ValueError: isolation failed")
    assert dashboard.records()  # the prototype run was logged before


# generate in a process of its own, for faults in the sinks and at exit. `call` runs it on
# a tiny model of MODE that raises "the model failed" at its forward number `fail_at`
# (never when 0), logging to the stand-in with the client's deadlines at DEADLINE
# seconds, and prints how the call ended; SCRIPT then runs.
CALL_IN_A_PROCESS = """
import signal
import sys
from quenthor import engine, eventlink

signal.signal(signal.SIGINT, signal.default_int_handler)
eventlink.REQUEST_TIMEOUT = eventlink.UPLOAD_TIMEOUT = DEADLINE

def counted_forward(model, batch):
    model.calls += 1
    if model.calls == model.fail_at:
        raise RuntimeError("the model failed")
    return model.inner(batch)


if MODE == "pt":
    import torch

    class Model(torch.nn.Module):
        forward = counted_forward

        def __init__(self, fail_at):
            super().__init__()
            torch.manual_seed(1)
            self.inner = torch.nn.Sequential(
                torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1),
                torch.nn.Flatten(), torch.nn.Linear(4, 3))
            self.fail_at, self.calls = fail_at, 0
else:
    import tensorflow as tf

    class Model:
        trainable = True
        __call__ = counted_forward

        def __init__(self, fail_at):
            tf.keras.utils.set_random_seed(1)
            self.inner = tf.keras.Sequential([
                tf.keras.Input((8, 8, 3)), tf.keras.layers.Conv2D(4, 3), tf.keras.layers.ReLU(),
                tf.keras.layers.GlobalAveragePooling2D(), tf.keras.layers.Dense(3)])
            self.fail_at, self.calls = fail_at, 0


def call(key=KEY, fail_at=0, **options):
    config = {"quenth_api_key": key, "quenth_logging": True, "max_steps": 4, "log_freq": 2,
              "input_dim": [3, 8, 8] if MODE == "pt" else [8, 8, 3], "transform": "s",
              "isolation": False, **options}
    try:
        engine.generate("exit", Model(fail_at), ["ant", "bee", "cat"], config, [0], mode=MODE)
        print("returned", flush=True)
    except Exception as error:
        print(f"raised {type(error).__name__}: {error}", flush=True)

"""


def call_script(script, mode="pt", deadline=30):
    return (f"MODE, DEADLINE, KEY = {mode!r}, {deadline!r}, {DASH_KEY!r}\n" + CALL_IN_A_PROCESS
            + textwrap.dedent(script))


def call_in_a_process(dashboard, script, mode="pt", deadline=30):
    return PythonProcess(call_script(script, mode, deadline),
                         QUENTHOR_DASHBOARD_URL=dashboard.base_url)


def client_lines(err):
    """The dashboard client's own lines (a progress bar may share their line)."""
    return re.findall(r"QuenthLogger: .*", err)


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_failed_call_stays_failed_when_the_process_exits(dashboard):
    done = run_python(call_script("call(fail_at=3)"), QUENTHOR_DASHBOARD_URL=dashboard.base_url)
    assert done.returncode == 0, done.stderr
    assert "raised RuntimeError: the model failed" in done.stdout
    ends = dashboard.job_ends()
    assert len(ends) == 2
    assert {(e["error"], e["error_message"]) for e in ends} == {
        (True, "RuntimeError: the model failed")}


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_a_failed_call_raises_without_sending_its_backlog(mode, dashboard):
    # Records are stored and never answered, and the client would wait 600 s for each:
    # a call that sent its backlog before its error would not raise within the test.
    dashboard.slow_down(600, kind="record")
    # The failure comes from the loop's progress bar at step 12: a compiled TensorFlow
    # step calls the model's Python code only while it traces.
    with call_in_a_process(dashboard, """
        import importlib
        loop = importlib.import_module("quenthor.generation" if MODE == "pt"
                                       else "quenthor.tf_generation")
        bar = loop.tqdm

        def failing_bar(steps):
            for step in bar(steps):
                if step == 12:
                    raise RuntimeError("the run failed")
                yield step

        loop.tqdm = failing_bar
        call(verbose=3, max_steps=20)
        sys.stdin.readline()  # the exit, and its end, wait for the test
    """, mode, deadline=600) as run:
        assert run.wait_for_line("raised") == "raised RuntimeError: the run failed\n"
        # The calls that no sender thread had taken were dropped and counted; those in
        # flight may still be on their way.
        found = re.search(r"^(\d+) log calls were not delivered to the dashboard service"
                          r"( \([1-4] more still being sent\))?$", "".join(run.seen), re.M)
        assert found and int(found.group(1)) > 0, run.seen
        assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [
            (True, "RuntimeError: the run failed")]
        # Each sender thread still waits for the answer to its first record: none of the
        # backlog was sent.
        assert len(dashboard.records()) <= 4
        # The call's sender threads ended with it: the exit waits for none of them.
        run.send_line()
        out, err = run.ended(timeout=60)
    assert run.returncode == 0, err


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("service, deadline", [("hung", 3), ("stopped", 600)])
def test_the_ends_at_exit_share_one_deadline(dashboard, service, deadline):
    # Three calls ended their jobs; then the service stops answering, or is gone. The calls
    # themselves have the longest deadline, which no answer on a busy machine outlasts.
    with call_in_a_process(dashboard, f"""
        for _ in range(3):
            call()
        print("calls done", flush=True)
        sys.stdin.readline()
        eventlink.REQUEST_TIMEOUT = eventlink.UPLOAD_TIMEOUT = {deadline}
    """, deadline=600) as run:
        run.wait_for_line("calls done")
        if service == "hung":
            dashboard.slow_down(600, kind="job_end")
        else:
            dashboard.stop()
        run.send_line()
        out, err = run.ended(timeout=120)  # a refused connection costs no wait at all
    assert run.returncode == 0, err
    told = client_lines(err)
    if service == "hung":
        # The first end at exit used up the exit's time; the others were not sent.
        assert len(dashboard.job_ends()) == 3 + 1
        assert told[0].startswith("QuenthLogger: the job could not be ended at exit: "
                                  "ReadTimeout: ")
        assert told[1:] == ["QuenthLogger: the job could not be ended at exit: the exit's "
                            f"{deadline} s for ending jobs had run out"] * 2
    else:
        assert len(dashboard.job_ends()) == 3 and len(told) == 3
        assert all(line.startswith("QuenthLogger: the job could not be ended at exit: "
                                   "ConnectionError: ") for line in told)


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_one_ctrl_c_ends_the_wait_for_a_failed_calls_end(dashboard):
    dashboard.slow_down(600, kind="job_end")  # the failure end is stored, never answered
    with call_in_a_process(dashboard, "call(fail_at=3)", deadline=600) as run:
        dashboard.wait_for(lambda s: s.held("job_end") == 1, timeout=120)
        run.interrupt()
        # The exit does not wait for that service again: well within the deadline.
        out, err = run.ended(timeout=120)
    assert run.returncode == 0, err
    assert "raised RuntimeError: the model failed\n" in out
    assert len(dashboard.job_ends()) == 1 and client_lines(err) == []


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("start", ["wrong key", "unanswered"])
def test_a_job_that_did_not_start_is_never_ended(dashboard, start):
    if start == "unanswered":
        dashboard.slow_down(600, kind="job_start")  # the service may have stored it
    script = 'call(key="not-the-key")' if start == "wrong key" else "call()"
    # A short deadline only where the start must run out of it.
    deadline = 3 if start == "unanswered" else 600
    done = run_python(call_script(script, deadline=deadline),
                      QUENTHOR_DASHBOARD_URL=dashboard.base_url)
    assert done.returncode == 0, done.stderr
    if start == "wrong key":
        assert ("raised DashboardError: Failed to start job: <Response [403]>: the dashboard "
                "service refused quenth_api_key; check the key, or set \"quenth_logging\": "
                "False in the configuration\n") in done.stdout
        assert "not-the-key" not in done.stdout + done.stderr
    else:
        assert "raised ReadTimeout: " in done.stdout
    # Neither then nor at exit.
    assert dashboard.job_ends() == [] and "Finishing..." not in done.stdout


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_a_call_without_a_dashboard_service_says_what_to_do(mode, dashboard, exit_hooks):
    root = dashboard.root_url
    dashboard.stop()
    with pytest.raises(requests.ConnectionError) as raised:
        engine.generate("runs", tiny_model(mode), CLASSES, options(mode, quenth_logging=True),
                        [0], mode=mode)
    message = str(raised.value)
    # Scheme, host and port: no path, which could hold a token.
    assert message.startswith(f"no dashboard service answers at {root} ")
    assert "tools/dashboard_service.py" in message and '"quenth_logging": False' in message
    assert exit_hooks == []


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_a_service_that_dies_mid_run_costs_one_line_and_a_count(mode, dashboard, exit_hooks,
                                                                monkeypatch, capsys):
    at_step(monkeypatch, mode, dashboard.stop, at=4)
    df, _ = engine.generate("runs", tiny_model(mode), CLASSES,
                            options(mode, quenth_logging=True, verbose=3, max_steps=12,
                                    isolation=False), [0], mode=mode)
    assert len(df) == len(CLASSES)
    out, err = capsys.readouterr()
    (told,) = client_lines(err)
    assert told.startswith("QuenthLogger: a log call was not sent: ConnectionError: ")
    found = re.search(r"^(\d+) log calls were not delivered to the dashboard service$", out,
                      re.M)
    assert found and int(found.group(1)) > 1
    assert re.search(r"^Logging could not be ended: ConnectionError: ", out, re.M)


def before_the_end(prepare):
    """A QuenthLogger.finish that calls `prepare` once every log call is sent, right
    before the job end."""
    real_finish = eventlink.QuenthLogger.finish

    def finish(self, *args, **kwargs):
        sender = self._sender
        with sender.changed:
            assert sender.changed.wait_for(lambda: not sender.calls and not sender.threads, 60)
        prepare()
        return real_finish(self, *args, **kwargs)

    return finish


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("failure, reason", [
    ("refused", r"DashboardError: Failed to end job: <Response \[500\]>"),
    ("unanswered", r"ReadTimeout: .*Read timed out.*"),
    ("unreachable", r"ConnectionError: .*"),
])
def test_results_survive_a_dashboard_that_fails_at_the_end(mode, failure, reason, dashboard,
                                                          exit_hooks, monkeypatch, capfd):
    if failure == "refused":
        dashboard.refuse("job_end")
    elif failure == "unanswered":
        # A job end held far beyond its deadline; the deadline is cut short only for the
        # end, so that every other request is answered in time at any speed.
        dashboard.slow_down(600, kind="job_end")
        monkeypatch.setattr(eventlink.QuenthLogger, "finish", before_the_end(
            lambda: monkeypatch.setattr(eventlink, "REQUEST_TIMEOUT", 1)))
    else:
        monkeypatch.setattr(eventlink.QuenthLogger, "finish", before_the_end(dashboard.stop))
    df, results = engine.generate("runs", tiny_model(mode), CLASSES,
                                  options(mode, quenth_logging=True, max_isolate_classes=1),
                                  [0, 2], mode=mode)
    assert len(df) == 2 * len(CLASSES) and len(results["isolations"]) == 2
    out, err = capfd.readouterr()
    told = [line for line in out.splitlines() if line.startswith("Logging could not be ended")]
    assert len(told) == 1 and re.fullmatch(f"Logging could not be ended: {reason}", told[0])
    assert "Traceback" not in out + err and DASH_KEY not in out + err


# ---------------------------------------------------------------------------
# A hostile dashboard service: refusals, silence, Ctrl-C, forks, exits

REFUSED_RECORD = "Failed to upload log: <Response [500]>"


def sender_threads():
    return [t for t in threading.enumerate() if t.name == "quenthor-log-sender"]


@pytest.fixture
def no_sender_threads():
    """No sender thread left from an earlier test (each ends within its deadline)."""
    for thread in sender_threads():
        thread.join(60)
    assert sender_threads() == []


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("end_refused", [False, True], ids=["end answered", "end refused"])
def test_a_service_that_refuses_every_record_ends_the_job_once(mode, end_refused, dashboard,
                                                                exit_hooks, capsys):
    dashboard.refuse("record", times=1000)
    if end_refused:
        dashboard.refuse("job_end", status=502, times=1000)
    df, _ = engine.generate("runs", tiny_model(mode), CLASSES,
                            options(mode, quenth_logging=True, verbose=3, max_steps=20,
                                    isolation=False), [0], mode=mode)
    assert len(df) == len(CLASSES)
    out, err = capsys.readouterr()
    # One line, which blames the record, not the end that followed it.
    if end_refused:
        told = (f"QuenthLogger: the dashboard service refused a log call ({REFUSED_RECORD}): "
                "no later log call is sent, and the job could not be ended as failed: "
                "DashboardError: Failed to end job: <Response [502]>")
    else:
        told = (f"QuenthLogger: the dashboard service refused a log call ({REFUSED_RECORD}): "
                "the job is ended as failed, and no later log call is sent")
    assert client_lines(err) == [told]
    assert "Failed with" not in out and out.count("Finishing...") == 1
    (count,) = re.findall(r"^(\d+) log calls were not delivered to the dashboard service$", out,
                          re.M)
    assert int(count) > 1
    # The refusal ended the job, and the call's own end repeats its failure; no record was
    # sent after it, beyond those already on their way.
    ends = [json.loads(r["body"]) for r in dashboard.requests("job_end")]
    assert [(e["error"], e["error_message"]) for e in ends] == [(True, REFUSED_RECORD)] * 2
    assert len(dashboard.requests("record")) <= eventlink.SENDER_THREADS
    if end_refused:
        assert re.search(r"^Logging could not be ended: DashboardError: Failed to end job: "
                         r"<Response \[502\]>$", out, re.M)


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("outcome", ["returned", "model error", "ctrl-c"])
def test_no_sender_thread_outlives_the_call(outcome, dashboard, exit_hooks, no_sender_threads,
                                            monkeypatch):
    # Every record is held by the service far beyond its deadline, so sender threads wait in
    # their requests when the call ends.
    dashboard.slow_down(600, kind="record")
    if outcome == "returned":
        # The call's end waits briefly for the silent service; the run's own requests keep
        # the long deadline, which no answer on a busy machine outlasts.
        real_finish = eventlink.QuenthLogger.finish

        def finish(self, *args, **kwargs):
            monkeypatch.setattr(eventlink, "REQUEST_TIMEOUT", 2)
            monkeypatch.setattr(eventlink, "UPLOAD_TIMEOUT", 2)
            return real_finish(self, *args, **kwargs)

        monkeypatch.setattr(eventlink.QuenthLogger, "finish", finish)
    else:
        error = KeyboardInterrupt() if outcome == "ctrl-c" else RuntimeError("step 7 failed")

        def fail():
            raise error

        at_step(monkeypatch, "pt", fail, at=7)
    model = tiny_model("pt")
    settings = options("pt", quenth_logging=True, verbose=3, max_steps=12, isolation=False)
    try:
        engine.generate("runs", model, CLASSES, settings, [0], mode="pt")
    except (RuntimeError, KeyboardInterrupt):
        assert outcome != "returned"
    assert sender_threads() == []
    assert len(dashboard.job_ends()) == 1 and dashboard.held("record") > 0


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_silent_service_costs_a_call_one_deadline(dashboard):
    # Records are held from the start; when the run is done, the service stops answering
    # anything (see silent_service: the client's clock then moves by the waits and
    # deadlines it asks for). Sending and ending then share one deadline.
    deadline = 60
    dashboard.slow_down(600, kind="record")
    with call_in_a_process(dashboard, f"""
        import json
        from silent_service import SilentService

        service = SilentService(eventlink, setattr)
        real_finish = eventlink.QuenthLogger.finish

        def finish(self, *args):
            if service.silent_since is not None:  # the end at exit
                return real_finish(self, *args)
            print("finishing", flush=True)
            sys.stdin.readline()  # the test has the service stop answering
            eventlink.REQUEST_TIMEOUT = eventlink.UPLOAD_TIMEOUT = {deadline}
            service.falls_silent()
            try:
                return real_finish(self, *args)
            finally:
                print("finish:", json.dumps(service.account()), flush=True)

        eventlink.QuenthLogger.finish = finish
        call(verbose=3, max_steps=20)
    """, deadline=600) as run:
        run.wait_for_line("finishing")
        dashboard.slow_down(600)
        run.send_line()
        finish_cost = json.loads(run.wait_for_line("finish:").split(" ", 1)[1])
        assert run.wait_for_line("returned")
        out, err = run.ended(timeout=60)  # the end got no answer, and is not sent again
    assert run.returncode == 0, err
    # The call waited for its queue, then sent its end with what was left of the
    # deadline: one deadline in all, where a wait for the queue and another for the end
    # would take two.
    assert finish_cost["spent"] <= deadline
    assert finish_cost["waited"] > 0
    ((sent_at, end_deadline),) = finish_cost["job_ends"]
    assert end_deadline > 0 and sent_at + end_deadline <= deadline
    assert re.search(r"^Logging could not be ended: ReadTimeout: ", "".join(run.seen), re.M)


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_one_ctrl_c_ends_every_end_of_a_hung_exit(dashboard):
    # Two calls ended their jobs; then the service accepts every request and answers none.
    with call_in_a_process(dashboard, """
        call()
        call()
        print("calls done", flush=True)
        sys.stdin.readline()
    """, deadline=600) as run:
        run.wait_for_line("calls done")
        dashboard.slow_down(600)
        run.send_line()
        dashboard.wait_for(lambda s: s.held("job_end") == 1, timeout=120)
        run.interrupt()
        out, err = run.ended(timeout=60)  # the other job's end is not waited for either
    assert run.returncode == 0, err
    assert client_lines(err) == ["QuenthLogger: interrupted: the exit ends no more dashboard "
                                 "jobs and sends no more log calls"]
    assert "Traceback" not in err and "Exception ignored" not in err
    assert len(dashboard.job_ends()) == 2 + 1  # the calls' ends and the one held at exit


WANDB_IN_A_PROCESS = "engine-runs-wandb-key-in-a-process"


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_ctrl_c_during_a_failed_end_puts_the_wandb_environment_back(dashboard, tmp_path):
    dashboard.slow_down(600, kind="job_end")  # the failure's end is stored, never answered
    script = call_script(f"""
        import os
        import wandb

        before = {{name for name in os.environ if name.startswith("WANDB_")}}
        call(fail_at=3, wandb_api_key={WANDB_IN_A_PROCESS!r}, wandb_entity="e")
        print("key", os.environ.get("WANDB_API_KEY"), flush=True)
        print("set", sorted(n for n in os.environ if n.startswith("WANDB_") and n not in before),
              flush=True)
        print("run", wandb.run, flush=True)
    """, deadline=600)
    wandb_home = {name: str(tmp_path) for name in
                  ("WANDB_DIR", "WANDB_CONFIG_DIR", "WANDB_CACHE_DIR", "WANDB_DATA_DIR")}
    with PythonProcess(script, QUENTHOR_DASHBOARD_URL=dashboard.base_url, WANDB_MODE="offline",
                       WANDB_API_KEY="the-users-own-key", **wandb_home) as run:
        dashboard.wait_for(lambda s: s.held("job_end") == 1, timeout=120)
        run.interrupt()
        out, err = run.ended(timeout=120)
    assert run.returncode == 0, err
    assert "raised RuntimeError: the model failed\n" in out
    # The user's own key is back, nothing that the run set is left, and the run is over.
    assert "key the-users-own-key\n" in out and "set []\n" in out and "run None\n" in out


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_call_cut_off_by_the_exit_ends_as_failed(dashboard):
    # generate runs on a daemon thread, held in its model's third forward pass, when the
    # main thread ends.
    with call_in_a_process(dashboard, """
        import threading
        entered = threading.Event()

        def hold(model, batch):
            model.calls += 1
            if model.calls == 3:
                entered.set()
                threading.Event().wait()
            return model.inner(batch)

        Model.forward = hold
        threading.Thread(target=call, kwargs={"verbose": 3}, daemon=True).start()
        entered.wait()
    """, deadline=600) as run:
        out, err = run.ended(timeout=120)
    assert run.returncode == 0, err
    message = "the process exited while the generate call was running"
    assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [(True, message)]
    assert f"Failed with {message}\nFinishing...\n" in out


# Prints the deadline of every job end that the client sends, as the client set it.
JOB_END_DEADLINES = """
real_send = eventlink._send

def send(method, url, **options):
    if url.endswith("/events/job/end"):
        print("job end, deadline", options["timeout"].total, flush=True)
    return real_send(method, url, **options)

eventlink._send = send
"""


def end_deadlines(out):
    return [float(seconds) for seconds in re.findall(r"^job end, deadline (\S+)$", out, re.M)]


def interrupt_the_wait_for_the_backlog(run, dashboard):
    """Once the call's end waits for its held records, the service answers nothing more,
    and a Ctrl-C comes."""
    run.wait_for_line("Finishing...")
    dashboard.slow_down(600)
    dashboard.wait_for(lambda s: s.held("record") > 0, timeout=60)
    run.interrupt()


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_one_ctrl_c_ends_the_wait_of_a_calls_end_at_once(dashboard):
    # The service stores the call's records without answering them, then answers nothing
    # at all; the client's deadlines are long. A Ctrl-C while the call waits for its
    # backlog ends the call; its end as failed waits a moment, not another deadline.
    dashboard.slow_down(600, kind="record")
    with call_in_a_process(dashboard, JOB_END_DEADLINES + textwrap.dedent("""
        try:
            call(verbose=3, max_steps=20)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """), deadline=600) as run:
        interrupt_the_wait_for_the_backlog(run, dashboard)
        out, err = run.ended(timeout=120)
    assert run.returncode == 0, err
    assert "interrupted\n" in out
    deadlines = end_deadlines(out)
    assert len(deadlines) == 1 and deadlines[0] <= 1, out
    assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [
        (True, "KeyboardInterrupt")]


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("ctrl_c", [False, pytest.param(True, marks=under_asan)],
                         ids=["waited for", "ctrl-c"])
def test_a_call_on_a_thread_that_the_exit_waits_for(dashboard, ctrl_c):
    # The main thread ends at once; the interpreter waits for the call's thread (not a
    # daemon), whose call is no call cut off by the exit. With records held, the call waits
    # for its backlog; a Ctrl-C then ends the interpreter's wait, and the call's end is
    # not waited for long (the interpreter finalises while the thread waits for it, and
    # ends the thread there).
    if ctrl_c:
        dashboard.slow_down(600, kind="record")
    with call_in_a_process(dashboard, JOB_END_DEADLINES + textwrap.dedent("""
        import threading
        threading.Thread(target=call, kwargs={"verbose": 3, "max_steps": 20}).start()
    """), deadline=600) as run:
        if ctrl_c:
            interrupt_the_wait_for_the_backlog(run, dashboard)
        out, err = run.ended(timeout=120)
    assert run.returncode == 0, err
    assert "the process exited while the generate call was running" not in out
    if ctrl_c:
        assert "QuenthLogger: interrupted: the exit ends no more dashboard jobs and sends no " \
               "more log calls" in client_lines(err)
        assert all(seconds <= 1 for seconds in end_deadlines(out)), out
        assert all(not e["error"] for e in dashboard.job_ends())
    else:
        assert "returned\n" in out
        assert [e["error"] for e in dashboard.job_ends()] == [False, False]


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_call_cut_off_by_the_exit_stops_between_two_steps(dashboard):
    # generate runs on a daemon thread, held in its first step's forward pass until the
    # exit begins. The next forward pass would wait inside PyTorch, without the GIL, until
    # the interpreter finalises, and the thread would then be ended there by a forced
    # unwind that PyTorch's frames do not survive: the call must stop before it.
    with call_in_a_process(dashboard, """
        import atexit, threading, time
        import torch

        entered, exiting = threading.Event(), threading.Event()
        finalised = torch.futures.Future()

        class CompletesAtFinalisation:
            def __init__(self):
                self.future, self.sleep = finalised, time.sleep

            def __del__(self):
                self.future.set_result(None)
                self.sleep(1.0)

        sys.modules["_completes_at_finalisation"] = CompletesAtFinalisation()

        def hold(model, batch):
            model.calls += 1
            # The probe image's logits (the call saves its results), the start image's
            # twice, then the first step.
            if model.calls == 4:
                entered.set()
                exiting.wait()
            elif model.calls > 4:
                finalised.wait()
            return model.inner(batch)

        Model.forward = hold
        threading.Thread(target=call, kwargs={"verbose": 3, "max_steps": 20},
                         daemon=True).start()
        entered.wait()
        atexit.register(exiting.set)
    """, deadline=600) as run:
        out, err = run.ended(timeout=120)
    assert run.returncode == 0, err
    message = "the process exited while the generate call was running"
    assert [(e["error"], e["error_message"]) for e in dashboard.job_ends()] == [(True, message)]


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_forked_childs_exit_leaves_its_parents_call_alone(dashboard, tmp_path):
    # The call runs on a thread, logging to the service and to Weights & Biases, and is
    # held in its third step while the main thread forks a child that exits at once.
    script = call_script("""
        import importlib, os, threading

        loop = importlib.import_module("quenthor.generation")
        bar = loop.tqdm
        at_step, go_on = threading.Event(), threading.Event()

        def held_bar(steps):
            for step in bar(steps):
                if step == 2:
                    at_step.set()
                    go_on.wait()
                yield step

        loop.tqdm = held_bar
        caller = threading.Thread(target=call, kwargs={
            "verbose": 3, "wandb_api_key": "engine-runs-fork-key", "wandb_entity": "e"})
        caller.start()
        at_step.wait()
        child = os.fork()
        if child == 0:
            sys.exit(0)
        os.waitpid(child, 0)
        go_on.set()
        caller.join()
    """, deadline=600)
    wandb_home = {name: str(tmp_path) for name in
                  ("WANDB_DIR", "WANDB_CONFIG_DIR", "WANDB_CACHE_DIR", "WANDB_DATA_DIR")}
    with PythonProcess(script, QUENTHOR_DASHBOARD_URL=dashboard.base_url, WANDB_MODE="offline",
                       **wandb_home) as run:
        out, err = run.ended(timeout=300)
    assert run.returncode == 0, err
    assert "returned\n" in out, out + err
    # The call's own end and the one at exit, both as a success, and nothing from the child.
    assert [e["error"] for e in dashboard.job_ends()] == [False, False]
    assert out.count("Finishing...") == 2


@pytest.mark.slow
def test_a_forked_child_starts_free_of_the_running_call(workdir):
    # A call runs in a thread, held in its first forward pass, while a fork pool runs a
    # call in each of its workers: the advice of the "already running" error.
    done = run_python(f"""
        import multiprocessing, threading
        import torch
        from quenthor import engine

        torch.set_num_threads(1)  # no thread pool that a fork would leave behind
        entered, release = threading.Event(), threading.Event()
        config = {{"quenth_api_key": "k", "quenth_logging": False, "verbose": 0,
                   "max_steps": 2, "input_dim": [3, 8, 8], "transform": "s",
                   "isolation": False}}

        def model():
            torch.manual_seed(1)
            return torch.nn.Sequential(
                torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1),
                torch.nn.Flatten(), torch.nn.Linear(4, 3))

        class Held(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.inner = model()

            def forward(self, batch):
                entered.set()
                release.wait()
                return self.inner(batch)

        def in_a_worker(index):
            df, _ = engine.generate(f"child {{index}}", model(), {CLASSES!r}, config, [0],
                                    mode="pt")
            return len(df)

        first = threading.Thread(target=engine.generate,
                                 args=("first", Held(), {CLASSES!r}, config, [0]))
        first.start()
        entered.wait()
        try:
            with multiprocessing.get_context("fork").Pool(2) as pool:
                print("children", pool.map(in_a_worker, range(2)), flush=True)
        finally:
            release.set()
            first.join()
    """, timeout=240, cwd=str(workdir))
    assert done.returncode == 0, done.stderr[-3000:]
    assert f"children [{len(CLASSES)}, {len(CLASSES)}]" in done.stdout


class Noting(http.server.BaseHTTPRequestHandler):
    """Notes every request it gets, headers included. With a `target`, it redirects each
    to the same path there (307: method and body kept); without, it is a proxy that
    forwards nothing."""

    def answer(self):
        self.server.seen.append((self.command, self.path, dict(self.headers)))
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        target = self.server.target
        self.send_response(307 if target else 502)
        if target:
            self.send_header("Location", target + self.path)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_CONNECT = answer

    def log_message(self, *args):
        pass


@pytest.fixture
def noting_servers():
    """Makes noting servers on this machine, stopped at the end of the test."""
    servers = []

    def start(target=None):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Noting)
        server.seen, server.target = [], target
        server.url = f"http://127.0.0.1:{server.server_port}"
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def test_redirected_uploads_go_through_no_proxy(dashboard_module, noting_servers, exit_hooks,
                                                tmp_path, monkeypatch):
    # The service gives out upload addresses on another server of this machine, which
    # redirects each upload to the service. The environment names a proxy for http.
    proxy, redirecting = noting_servers(), noting_servers()
    for scheme in ("http", "https", "all", "no"):
        for name in (f"{scheme}_proxy", f"{scheme.upper()}_PROXY"):
            monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", proxy.url)
    with dashboard_module.DashboardService(data_dir=tmp_path / "service", api_keys={DASH_KEY},
                                           public_url=redirecting.url) as service:
        redirecting.target = f"http://localhost:{service.port}"
        monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", f"http://127.0.0.1:{service.port}/api")
        engine.generate("runs", tiny_model("pt"), CLASSES,
                        options("pt", quenth_logging=True, verbose=3, isolation=False), [0],
                        mode="pt")
        uploads = service.uploads()
        keys = [entry["value"]["key"] for record in service.records()
                for entry in record["payload"]["data"] if entry["type"] == "IMAGE"]
        ends = service.job_ends()
    # Every upload reached the service through its redirect, and no request the proxy.
    assert proxy.seen == []
    assert uploads and sorted(keys) == sorted(u["key"] for u in uploads)
    for upload in uploads:
        assert upload["data"] == Path("quenth_files", upload["entity_name"]).read_bytes()
    assert len(redirecting.seen) == len(uploads)
    for method, _, headers in redirecting.seen:
        assert method == "PUT" and "x-api-key" not in {name.lower() for name in headers}
    assert [e["error"] for e in ends] == [False]


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("answer, shown", [
    ({"id": "j1"}, """'{"id": "j1"}'"""),
    ({"job_id": None}, """'{"job_id": null}'"""),
    ("<html>" + "busy " * 40 + "</html>", "'<html>" + "busy " * 22 + "busy'..."),
], ids=["no job_id", "null job_id", "not json"])
def test_a_start_answered_without_a_job_id_fails_the_call(answer, shown, dashboard, exit_hooks):
    dashboard.refuse("job_start", status=200, body=answer)
    with pytest.raises(eventlink.DashboardError) as raised:
        engine.generate("runs", tiny_model("pt"), CLASSES, options("pt", quenth_logging=True),
                        [0], mode="pt")
    assert str(raised.value) == ("Failed to start job: <Response [200]> named no job: the "
                                 f"dashboard service answered {shown}")
    # A job the client cannot name is never ended, then or at exit.
    assert dashboard.job_ends() == [] and exit_hooks == []


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_numpy_numbers_reach_every_sink(mode, dashboard, exit_hooks, workdir, monkeypatch):
    import wandb

    for variable in ("WANDB_DIR", "WANDB_CONFIG_DIR", "WANDB_CACHE_DIR", "WANDB_DATA_DIR"):
        monkeypatch.setenv(variable, str(workdir))
    seen = {}
    real_init = wandb.init

    def init(**kwargs):  # Weights & Biases' configuration, as its run holds it
        run = real_init(**kwargs)
        seen["config"] = dict(run.config)
        return run

    monkeypatch.setattr(wandb, "init", init)
    settings = options(mode, quenth_logging=True, max_steps=np.int64(4), log_freq=np.int64(2),
                       hf_weight=np.float32(0.25), use_baseline=np.bool_(True),
                       max_isolate_classes=np.int64(1), wandb_api_key=WANDB_KEY,
                       wandb_entity="e")
    df, results = engine.generate("runs", tiny_model(mode), CLASSES, settings,
                                  np.array([1, 2]), mode=mode)  # an argmax, say
    wandb.teardown()
    assert len(results["isolations"]) == 2
    (job,) = dashboard.jobs()
    config = job["config"]
    assert (config["max_steps"], config["hf_weight"], config["use_baseline"]) == (4, 0.25, True)
    assert config["target_classes"] == [[1], [2]]
    assert dashboard.records(job["job_id"])
    assert [e["error"] for e in dashboard.job_ends()] == [False]
    assert seen["config"]["max_steps"] == 4 and seen["config"]["target_classes"] == [[1], [2]]


# ---------------------------------------------------------------------------
# Ordinary mistakes: each is refused with an error that names what to fix, before the
# call has made anything (no quenth_files folder, no dashboard job, no W&B run)

WANDB_KEY = "engine-runs-wandb-key"


@pytest.fixture
def untouched(dashboard, exit_hooks, workdir, monkeypatch):
    """A check that the call made nothing, although it had every sink: the stand-in
    dashboard and Weights & Biases (offline, its runs in the working folder)."""
    monkeypatch.setenv("WANDB_DIR", str(workdir))

    def check():
        assert not (workdir / "quenth_files").exists()
        assert not (workdir / "wandb").exists()
        assert dashboard.jobs() == [] and exit_hooks == []

    return check


def with_sinks(mode, **settings):
    sinks = {"quenth_logging": True, "wandb_api_key": WANDB_KEY,
             "wandb_entity": "quenthor-tests"}
    return options(mode, **{**sinks, **settings})


class PerMode:
    """An argument made for the mode of the call (samples in its tensor type)."""

    def __init__(self, make):
        self.make = make


def call_with(mode, arguments, settings):
    """generate as a user calls it, with every sink on."""
    call = {"project_name": "mistakes", "model": tiny_model(mode), "class_list": CLASSES,
            "config": with_sinks(mode, **settings), "target_classes": [0], "mode": mode}
    call.update({name: value.make(mode) if isinstance(value, PerMode) else value
                 for name, value in arguments.items()})
    return engine.generate(**call)


def assert_refused(raised, error, named, says):
    message = str(raised.value)
    assert type(raised.value) is error, message
    assert re.search(rf"\b{named}\b", message) and re.search(says, message), message
    assert DASH_KEY not in message and WANDB_KEY not in message


def images(shape, dtype="float32", library=None):
    """Images of `shape` as the mode's tensor, or as a NumPy array."""
    values = np.random.default_rng(4).uniform(0, 1, shape).astype(dtype)

    def make(mode):
        if (library or mode) == "pt":
            return torch.from_numpy(values)
        return values if library == "np" else tf.constant(values)

    return PerMode(make)


def model_returning(wrap):
    """The mode's tiny model, its logits handed out as `wrap(logits)`."""

    def make(mode):
        inner = tiny_model(mode)
        if mode == "pt":
            class Wrapped(nn.Module):
                def __init__(self):
                    super().__init__()
                    self.inner = inner

                def forward(self, batch):
                    return wrap(self.inner(batch))
        else:
            class Wrapped(tf.keras.Model):
                def __init__(self):
                    super().__init__()
                    self.inner = inner

                def call(self, batch):
                    return wrap(self.inner(batch))
        return Wrapped()

    return PerMode(make)


def without_dashboard_key(mode):
    settings = with_sinks(mode)
    del settings["quenth_api_key"]
    return settings


def broken_json_file(mode):
    Path("settings.json").write_text('{"max_steps": 4,}')
    return "settings.json"


def as_array(batch):
    return np.asarray(batch.detach() if hasattr(batch, "detach") else batch)


def fixed_size_model(mode):
    """A model that takes 8 x 8 images only."""
    if mode == "tf":
        tf.keras.utils.set_random_seed(1)
        return tf.keras.Sequential([tf.keras.Input((SIZE, SIZE, 3)), tf.keras.layers.Flatten(),
                                    tf.keras.layers.Dense(len(CLASSES))])
    torch.manual_seed(1)
    return nn.Sequential(nn.Flatten(), nn.Linear(3 * SIZE * SIZE, len(CLASSES)))


def without_input_dim(mode):
    settings = with_sinks(mode)
    del settings["input_dim"]
    return settings


def samples_not_finite(mode):
    """Three samples, the second holding a NaN and the third an infinity."""
    values = np.random.default_rng(3).uniform(size=(3, 3, SIZE, SIZE)).astype(np.float32)
    values[1, 0, 2, 2], values[2, 1, 0, 0] = np.nan, np.inf
    return torch.from_numpy(values) if mode == "pt" else tf.constant(np.moveaxis(values, 1, -1))


def model_class(mode):
    """The class of a model, where its instance belongs."""
    return nn.Linear if mode == "pt" else tf.keras.Sequential


# (what the message names, the error, what it says is taken, generate's arguments, the
# configuration's entries), for a mistake that either mode refuses alike.
MISTAKES_IN_EITHER_MODE = {
    "target 7": ("target_classes", ValueError,
                 r"names class 7, but class_list has 3 classes \(0 to 2\)",
                 {"target_classes": [7]}, {}),
    "target 7 in the key": ("target_classes", ValueError, "names class 7",
                            {"target_classes": None}, {"target_classes": [[0], [7]]}),
    "target -1": ("target_classes", ValueError, "names class -1", {"target_classes": [-1]}, {}),
    "isolate 9": ("isolate_classes", ValueError, "names class 9", {}, {"isolate_classes": [9]}),
    "bare integer": ("target_classes", TypeError, "must be a list of targets",
                     {"target_classes": 2}, {}),
    "class name as target": ("target_classes", TypeError, "class indices",
                             {"target_classes": ["red square"]}, {}),
    "float target": ("target_classes", TypeError, "class indices", {"target_classes": [1.0]}, {}),
    "samples with a list target": ("target_classes", TypeError, "one class index each",
                                   {"target_classes": [[1, 2]], "samples": PerMode(samples_for)},
                                   {}),
    "class_list string": ("class_list", TypeError, "a list of class names",
                          {"class_list": "abc"}, {}),
    "config None": ("config", TypeError, "a dictionary", {"config": None}, {}),
    "max_steps string": ("max_steps", TypeError, "an integer", {}, {"max_steps": "5"}),
    "max_steps fraction": ("max_steps", TypeError, "an integer", {}, {"max_steps": 5.5}),
    "lr string": ("lr", TypeError, "a positive number", {}, {"lr": "0.05"}),
    "verbose word": ("verbose", TypeError, "a whole number", {}, {"verbose": "high"}),
    "seed None": ("seed", TypeError, "an integer", {}, {"seed": None}),
    "max_isolate_classes -1": ("max_isolate_classes", ValueError, "not be negative", {},
                               {"max_isolate_classes": -1}),
    "baseline_init random": ("baseline_init", ValueError, '"r"', {},
                             {"baseline_init": "random"}),
    "verbose 7": ("verbose", ValueError, "from 0 .* to 4", {}, {"verbose": 7}),
    "verbose True": ("verbose", TypeError, "a whole number, .*got True$", {}, {"verbose": True}),
    "samples not finite": ("samples", ValueError,
                           r"^samples\[1\] holds NaN or infinite values \(and 1 more sample\)",
                           {"samples": PerMode(samples_not_finite)}, {}),
    "verbose -1": ("verbose", ValueError, "from 0 .* to 4", {}, {"verbose": -1}),
    "hf_weight NaN": ("hf_weight", ValueError, "a finite number", {}, {"hf_weight": math.nan}),
    "lr as a 1-d tensor": ("lr", TypeError, "a positive number", {},
                           {"lr": tf.constant([0.01])}),
    "quenth_logging string": ("quenth_logging", TypeError, "True or False, got 'false'", {},
                              {"quenth_logging": "false"}),
    "use_baseline string": ("use_baseline", TypeError, "True or False", {},
                            {"use_baseline": "False"}),
    "no dashboard key": ("quenth_api_key", ValueError, "add the dashboard service's key",
                         {"config": PerMode(without_dashboard_key)}, {}),
    "config file not JSON": ("config", json.JSONDecodeError,
                             "config file 'settings.json' is not valid JSON",
                             {"config": PerMode(broken_json_file)}, {}),
    "class_list names to indices": ("class_list", TypeError, "not a dictionary",
                                    {"class_list": {"ant": 0, "bee": 1, "cat": 2}}, {}),
    "class_list indices to names": ("class_list", TypeError, "not a dictionary",
                                    {"class_list": dict(enumerate(CLASSES))}, {}),
    "model None": ("model", TypeError, "must be the classifier", {"model": None}, {}),
    "model string": ("model", TypeError, "must be the classifier, .*got a str",
                     {"model": "resnet18"}, {}),
    "model returns a dict": ("model", TypeError,
                             r"returns a dict with keys \['logits'\], .*one tensor of logits",
                             {"model": model_returning(lambda logits: {"logits": logits})}, {}),
    "model returns a tuple": ("model", TypeError, "returns a tuple of 2 values",
                              {"model": model_returning(lambda logits: (logits, logits))},
                              {"use_baseline": True}),
    "model returns a tuple for samples": (
        "model", TypeError, "returns a tuple of 2 values",
        {"model": model_returning(lambda logits: (logits, logits)),
         "samples": PerMode(samples_for)}, {}),
    "preprocessing string": ("preprocessing", TypeError,
                             "must be a callable or a list of callables, but preprocessing is "
                             "a str", {"preprocessing": "normalise"}, {}),
    "preprocessing list holding None": ("preprocessing", TypeError,
                                        r"but preprocessing\[1\] is None",
                                        {"preprocessing": [abs, None]}, {}),
    "preprocessing returns None": ("preprocessing", TypeError,
                                   r"preprocessing\[0\] returns None for a batch of shape",
                                   {"preprocessing": [lambda batch: None, abs]}, {}),
    "preprocessing returns an array": ("preprocessing", TypeError,
                                       "returns a ndarray .*through which the gradient flows",
                                       {"preprocessing": as_array}, {}),
    "preprocessing drops the batch axis": ("preprocessing", ValueError,
                                           "a batch of as many images",
                                           {"preprocessing": lambda batch: batch[0]}, {}),
    "preprocessing fails": ("preprocessing", ValueError,
                            "fails on a batch of shape .*, the start image's: AttributeError",
                            {"preprocessing": lambda batch: batch.no_such_method()}, {}),
    "model class": ("model", TypeError,
                    r"^model is the class (\w+), not a model: pass an instance of it, "
                    r"\1\(\.\.\.\)$", {"model": PerMode(model_class)}, {}),
    # The W&B key is a secret: its type is named, never its value.
    "wandb_api_key number": ("wandb_api_key", TypeError,
                             "^wandb_api_key must be a string or None, got a value of type int$",
                             {}, {"wandb_api_key": 12345}),
    # Counts beyond what the runs count in C++.
    "batch_size 2**64": ("batch_size", ValueError,
                         r"at most 2\*\*63 - 1, got 18446744073709551616$", {},
                         {"batch_size": 2**64}),
    "batch_size 1e30": ("batch_size", ValueError, r"at most 2\*\*63 - 1, got 1e\+30$", {},
                        {"batch_size": 1e30}),
    "max_steps 2**64": ("max_steps", ValueError, r"at most 2\*\*63 - 1, got 18446744073709551616$",
                        {}, {"max_steps": 2**64}),
}

# Images are laid out channels first in "pt", channels last in "tf".
MISTAKES_IN_THE_LAYOUT = {
    "pt input_dim forgotten": (
        "pt", "input_dim", ValueError,
        r"^the model fails on the start image, a batch of shape \(1, 3, 224, 224\) made from "
        r"input_dim \[3, 224, 224\], 224 x 224 px \(224 x 224 unless set\): input_dim must "
        r"be the model's input shape, \(channels, height, width\) without the batch axis\. "
        r"The model's error: RuntimeError: mat1 and mat2",
        {"model": PerMode(fixed_size_model), "config": PerMode(without_input_dim)}, {}),
    "tf input_dim forgotten": (
        "tf", "input_dim", ValueError,
        r"^the model fails on the start image, a batch of shape \(1, 224, 224, 3\) made from "
        r"input_dim \[224, 224, 3\], .*\(height, width, channels\).* The model's error: ",
        {"model": PerMode(fixed_size_model), "config": PerMode(without_input_dim)}, {}),
    "pt input_dim of another size": (
        "pt", "input_dim", ValueError, r"a batch of shape \(1, 3, 16, 16\) made from input_dim "
        r"\[3, 16, 16\], 16 x 16 px", {"model": PerMode(fixed_size_model)},
        {"input_dim": [3, 16, 16], "use_baseline": True}),
    "pt input_dim channels last": (
        "pt", "input_dim", ValueError,
        r'has its channels last, but "pt" takes \(channels, height, width\): \[3, 8, 8\]',
        {}, {"input_dim": [8, 8, 3]}),
    "tf input_dim channels first": (
        "tf", "input_dim", ValueError,
        r'has its channels first, but "tf" takes \(height, width, channels\): \[8, 8, 3\]',
        {}, {"input_dim": [3, 8, 8]}),
    "pt input_dim batch axis": ("pt", "input_dim", ValueError, "without the batch axis", {},
                                {"input_dim": [1, 3, 8, 8]}),
    "tf input_dim batch axis": ("tf", "input_dim", ValueError, "without the batch axis", {},
                                {"input_dim": [1, 8, 8, 3]}),
    "pt one image": ("pt", "samples", ValueError,
                     r"got shape \(3, 8, 8\); one image needs its batch axis",
                     {"samples": images((3, SIZE, SIZE))}, {}),
    "tf one image": ("tf", "samples", ValueError,
                     r"got shape \(8, 8, 3\); one image needs its batch axis",
                     {"samples": images((SIZE, SIZE, 3))}, {}),
    "pt samples channels last": ("pt", "samples", ValueError,
                                 r"have their channels last, .*permute\(0, 3, 1, 2\)",
                                 {"samples": images((2, SIZE, SIZE, 3))}, {}),
    "tf samples channels first": ("tf", "samples", ValueError, "have their channels first",
                                  {"samples": images((2, 3, SIZE, SIZE))}, {}),
    "pt uint8 samples": ("pt", "samples", TypeError, r"hold torch\.uint8 values, .*floats",
                         {"samples": images((2, 3, SIZE, SIZE), "uint8")}, {}),
    "tf uint8 samples": ("tf", "samples", TypeError, "hold uint8 values, .*floats",
                         {"samples": images((2, SIZE, SIZE, 3), "uint8")}, {}),
    "tf int64 array": ("tf", "samples", TypeError, "hold int64 values, .*floats",
                       {"samples": images((2, SIZE, SIZE, 3), "int64", library="np")}, {}),
    "pt samples of 1 channel": ("pt", "samples", ValueError,
                                r"hold images of 1 channel, but input_dim \[3, 8, 8\] gives "
                                "the model 3", {"samples": images((2, 1, SIZE, SIZE))}, {}),
    "tf samples of 4 channels": ("tf", "samples", ValueError,
                                 r"hold images of 4 channels, but input_dim \[8, 8, 3\]",
                                 {"samples": images((2, SIZE, SIZE, 4))}, {}),
    "pt preprocessing channels last": (
        "pt", "preprocessing", ValueError,
        r"turns a batch of shape \(1, 3, 8, 8\) into one of shape \(1, 8, 8, 3\), its "
        r'channels last, but "pt" takes \(images, channels, height, width\)',
        {"preprocessing": lambda batch: batch.permute(0, 2, 3, 1)}, {}),
    **{f"pt {dtype} model": (
        "pt", "model", TypeError,
        rf"^model \(Sequential\) holds {dtype} weights, but the call runs it on float32 images: "
        r"pass model\.float\(\)$",
        {"model": PerMode(lambda mode, dtype=dtype: tiny_model(mode).to(getattr(torch, dtype)))},
        {}) for dtype in ["float64", "float16", "bfloat16"]},
    "tf preprocessing channels first": (
        "tf", "preprocessing", ValueError,
        r"turns a batch of shape \(1, 8, 8, 3\) into one of shape \(1, 3, 8, 8\), its "
        "channels first",
        {"preprocessing": lambda batch: tf.transpose(batch, [0, 3, 1, 2])}, {}),
}


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode, named, error, says, arguments, settings", [
    *(pytest.param(mode, *case, id=f"{mode} {name}")
      for name, case in MISTAKES_IN_EITHER_MODE.items() for mode in ["pt", "tf"]),
    *(pytest.param(*case, id=name) for name, case in MISTAKES_IN_THE_LAYOUT.items()),
])
def test_mistakes_are_refused_before_anything_exists(mode, named, error, says, arguments,
                                                     settings, untouched):
    with pytest.raises(error) as raised:
        call_with(mode, arguments, settings)
    assert_refused(raised, error, named, says)
    untouched()


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode, other", [("pt", "tf"), ("tf", "pt")])
def test_a_model_of_the_other_library(mode, other, untouched):
    with pytest.raises(TypeError) as raised:
        call_with(mode, {"model": tiny_model(other)}, {})
    assert_refused(raised, TypeError, "model", f'pass mode="{other}"')
    untouched()


def test_a_result_that_the_call_did_not_make_says_why():
    _, results = engine.generate("runs", tiny_model("pt"), CLASSES, options("pt"), [1],
                                 samples=samples_for("pt"), mode="pt")
    assert isinstance(results, dict) and list(results) == ["isolations"]
    with pytest.raises(KeyError, match='^\'"prototypes": a call with samples makes no '
                                       'prototypes; its results hold only "isolations"\'$'):
        results["prototypes"]
    _, results = engine.generate("runs", tiny_model("pt"), CLASSES,
                                 options("pt", isolation=False), [1], mode="pt")
    assert list(results) == ["prototypes"]
    with pytest.raises(KeyError, match='"isolation": False'):
        results["isolations"]
    with pytest.raises(KeyError, match="^'isolation'$"):
        results["isolation"]
    assert results.get("isolations") is None
    assert pickle.loads(pickle.dumps(results)).keys() == results.keys()


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode, device, says", [
    pytest.param("pt", "cuda", "names a CUDA GPU, but PyTorch finds none",
                 marks=pytest.mark.skipif(torch.cuda.is_available(), reason="a GPU is here")),
    ("pt", "cuda:64", r"names (a CUDA GPU|GPU 64), but PyTorch finds"),
    ("pt", "gpu", "is no PyTorch device: pass device=None for the best available device"),
    ("tf", "cuda", "is no TensorFlow device"),
    ("pt", "meta", r"holds no values \(PyTorch's meta tensors have shapes only\), so no image "
                   "could come back from it"),
    ("pt", "vulkan", r"cannot run the call: PyTorch cannot compute there and copy the result "
                     r"back \(NotImplementedError: Could not run 'aten::\S+' with arguments from "
                     r"the 'Vulkan' backend\)"),
])
def test_a_device_that_the_library_cannot_use(mode, device, says, untouched):
    with pytest.raises(ValueError) as raised:
        call_with(mode, {"device": device}, {})
    assert_refused(raised, ValueError, "device", f"^device={device!r} {says}")
    untouched()


# The class count shows only in the model's output: the first forward pass of the call
# (the start image's, or the samples') reads it, before anything is logged.
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("outputs, arguments, settings", [
    (4, {}, {}),
    (2, {"target_classes": [1]}, {"use_baseline": True}),
    (4, {"samples": PerMode(samples_for)}, {}),
    (2, {"samples": PerMode(samples_for)}, {"use_hipe": True}),
], ids=["prototypes", "baseline", "samples", "samples by perturbation"])
def test_a_class_list_that_does_not_fit_the_model(mode, outputs, arguments, settings,
                                                  untouched):
    with pytest.raises(ValueError) as raised:
        call_with(mode, {"model": tiny_model(mode, outputs=outputs), **arguments}, settings)
    assert_refused(raised, ValueError, "class_list",
                   f"has 3 names, but the model returns {outputs} logits per image")
    untouched()


@pytest.mark.parametrize("mode, as_float64", [
    ("pt", lambda samples: samples.double()),
    ("tf", lambda samples: tf.cast(samples, tf.float64)),
    ("tf", lambda samples: samples.numpy().astype(np.float64)),
], ids=["pt tensor", "tf tensor", "tf array"])
def test_float64_samples_are_taken_as_float32(mode, as_float64):
    samples = samples_for(mode)
    expected, _ = engine.generate("runs", tiny_model(mode), CLASSES, options(mode), None,
                                  samples=samples, mode=mode)
    df, results = engine.generate("runs", tiny_model(mode), CLASSES, options(mode), None,
                                  samples=as_float64(samples), mode=mode)
    assert [np.asarray(i).dtype for i in results["isolations"]] == [np.float32] * 2
    assert df.drop(columns="input").equals(expected.drop(columns="input"))


# Keras casts a layer's input to the layer's own type, and quenthor takes the logits as
# float32: a model of any float type runs, eagerly and compiled.
@pytest.mark.parametrize("dtype", ["float64", "float16", "bfloat16"])
def test_a_keras_model_of_another_float_type_runs(dtype):
    tf.keras.utils.set_random_seed(1)
    model = tf.keras.Sequential([tf.keras.Input((SIZE, SIZE, 3)),
                                 tf.keras.layers.Conv2D(4, 3, dtype=dtype),
                                 tf.keras.layers.GlobalAveragePooling2D(dtype=dtype),
                                 tf.keras.layers.Dense(len(CLASSES), dtype=dtype)])
    df, results = engine.generate("runs", model, CLASSES, options("tf", max_isolate_classes=1),
                                  [0, 1], mode="tf")
    assert results["prototypes"].dtype == np.float32
    assert np.isfinite(results["prototypes"]).all() and np.isfinite(df["logits"]).all()
    assert len(results["isolations"]) == 2


# A misspelt key is ignored, as any unknown key; each call says so in one line.
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_each_call_names_its_unknown_keys_in_one_line(mode, capsys):
    settings = options(mode, max_step=2, parametrization="fourier", isolation=False)
    for _ in range(2):
        engine.generate("runs", tiny_model(mode), CLASSES, settings, [0], mode=mode)
    warned = [line for line in lines(capsys) if "does not know" in line]
    assert warned == ["Warning: config keys that quenthor does not know are ignored: 'max_step' "
                      "(did you mean 'max_steps'?), 'parametrization' (did you mean "
                      "'parameterization'?)."] * 2


PROBABILITIES_WARNING = ("Warning: the model's outputs look like probabilities (each row in "
                         "[0, 1], summing to 1), but quenthor expects logits: remove the "
                         "model's final softmax. Going on.")


@pytest.mark.parametrize("mode, with_samples, settings", [
    ("pt", False, {"use_baseline": True}),
    ("tf", False, {}),
    ("pt", True, {"use_hipe": True}),
    ("tf", True, {}),
], ids=["pt prototypes after a baseline", "tf prototypes", "pt samples by perturbation",
        "tf samples"])
def test_a_model_that_returns_probabilities_is_warned_of_once(mode, with_samples, settings,
                                                              capsys):
    samples = samples_for(mode) if with_samples else None
    df, results = engine.generate("runs", tiny_model(mode, softmax=True), CLASSES,
                                  options(mode, max_isolate_classes=1, **settings), [0, 1],
                                  samples=samples, mode=mode)
    assert lines(capsys).count(PROBABILITIES_WARNING) == 1
    assert len(results["isolations"]) == 2 and len(df) > 0


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_what_users_give_today_still_runs(mode):
    # NumPy's integers and floats, tuples, whole floats where a count may be one.
    settings = {"max_steps": np.int64(2), "log_freq": 1.0, "lr": np.float64(0.01),
                "verbose": 2.0, "seed": np.int64(3), "baseline_init": np.float64(0.5),
                "isolate_classes": (np.int64(1), 2), "max_isolate_classes": np.int64(2),
                "input_dim": tuple(options(mode)["input_dim"])}
    df, results = engine.generate("runs", tiny_model(mode), tuple(CLASSES),
                                  options(mode, **settings), (np.int64(0), np.int64(2)),
                                  mode=mode)
    assert len(df) == 2 * len(CLASSES) and len(results["isolations"]) == 2
    df, _ = engine.generate("runs", tiny_model(mode), CLASSES, options(mode), np.array([1]),
                            samples=samples_for(mode), mode=mode)
    assert list(df["output_class"]) == ["bee"]


def resized(mode, batch, side):
    if mode == "pt":
        return torch.nn.functional.interpolate(batch, size=(side, side), mode="bilinear")
    return tf.image.resize(batch, (side, side))


# Preprocessing that resizes is sound (the model pools): it is tried once on a batch of
# the start image's shape before the runs, then called at every baseline and prototype
# step; with samples, never.
@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("settings, with_samples", [
    ({"use_baseline": True}, False), ({"alpha_mask": True}, False), ({}, True),
], ids=["baseline", "alpha mask", "samples"])
def test_a_sound_preprocessing_is_tried_then_run(mode, settings, with_samples):
    shapes = []

    def record(batch):
        shapes.append(tuple(batch.shape))
        return batch * 2.0

    samples = samples_for(mode) if with_samples else None
    df, results = engine.generate("runs", tiny_model(mode), CLASSES,
                                  options(mode, max_isolate_classes=1, **settings), [0, 1],
                                  preprocessing=[record, lambda b: resized(mode, b, 12)],
                                  samples=samples, mode=mode)
    assert len(results["isolations"]) == 2 and len(df) > 0
    image = tuple(options(mode)["input_dim"])
    if with_samples:
        assert shapes == []
    else:
        steps = options(mode)["max_steps"]
        assert shapes[0] == (1, *image)  # the trial
        assert shapes[-steps:] == [(2, *image)] * steps  # the prototypes' steps
        assert set(shapes[1:-steps]) <= {(1, *image)}  # the baseline's, until it halts


def mode_scalar(mode, value):
    return torch.tensor(value) if mode == "pt" else tf.constant(value)


# Numbers held in the mode's 0-d tensors, whole floats for every whole-number setting and
# class names in a NumPy array run, and the dashboard records them as numbers and names.
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_tensor_numbers_whole_floats_and_name_arrays_run(mode, dashboard, exit_hooks):
    settings = {"lr": mode_scalar(mode, 0.01), "hf_weight": mode_scalar(mode, 0.5),
                "max_steps": 2.0, "log_freq": 1.0, "seed": 3.0, "max_isolate_classes": 2.0,
                "verbose": mode_scalar(mode, 1),
                "input_dim": [float(entry) for entry in options(mode)["input_dim"]]}
    df, results = engine.generate("runs", tiny_model(mode), np.array(CLASSES),
                                  options(mode, quenth_logging=True, **settings), [0, 2],
                                  mode=mode)
    assert len(df) == 2 * len(CLASSES) and len(results["isolations"]) == 2
    assert sorted(df["output_class"]) == sorted(CLASSES * 2)
    assert [type(name) for name in df["output_class"]] == [str] * len(df)
    dashboard.wait_for(lambda s: s.job_ends())
    (job,) = dashboard.jobs()
    assert job["config"]["class_list"] == CLASSES
    assert job["config"]["lr"] == pytest.approx(0.01) and job["config"]["max_steps"] == 2


@pytest.mark.parametrize("as_bfloat16", [
    lambda samples: tf.cast(samples, tf.bfloat16),
    lambda samples: samples.numpy().astype(ml_dtypes.bfloat16),
], ids=["tf tensor", "NumPy array"])
def test_tf_bfloat16_samples_are_taken_as_float32(as_bfloat16):
    samples = as_bfloat16(samples_for("tf"))
    in_float32 = np.asarray(samples).astype(np.float32)
    expected, _ = engine.generate("runs", tiny_model("tf"), CLASSES, options("tf"), None,
                                  samples=in_float32, mode="tf")
    df, results = engine.generate("runs", tiny_model("tf"), CLASSES, options("tf"), None,
                                  samples=samples, mode="tf")
    assert [np.asarray(i).dtype for i in results["isolations"]] == [np.float32] * 2
    assert df.drop(columns="input").equals(expected.drop(columns="input"))


# ---------------------------------------------------------------------------
# Calls at once


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_second_call_at_once_in_one_process_is_refused(dashboard, exit_hooks):
    entered, release = threading.Event(), threading.Event()

    class Waiting(nn.Module):
        """Holds the first call in its first forward pass until the test releases it."""

        def __init__(self):
            super().__init__()
            self.inner = tiny_model("pt")

        def forward(self, batch):
            entered.set()
            assert release.wait(120)
            return self.inner(batch)

    outcome = {}

    def first_call():
        try:
            outcome["df"], _ = engine.generate(
                "first", Waiting(), CLASSES, options("pt", quenth_logging=True, isolation=False),
                [0], mode="pt")
        except BaseException as error:  # noqa: BLE001 - reported below
            outcome["error"] = error

    thread = threading.Thread(target=first_call)
    thread.start()
    try:
        assert entered.wait(120)
        with pytest.raises(RuntimeError, match="calls at once need separate processes, each "
                                               "in its own working directory"):
            engine.generate("second", tiny_model("pt"), CLASSES,
                            options("pt", quenth_logging=True), [1], mode="pt")
        # Neither call has made anything yet: the first waits before its Logger.
        assert dashboard.jobs() == [] and not os.path.exists("quenth_files")
    finally:
        release.set()
        thread.join(120)
    assert "error" not in outcome and len(outcome["df"]) == len(CLASSES)
    assert len(dashboard.jobs()) == 1
    # With the first call over, the next one runs.
    engine.generate("third", tiny_model("pt"), CLASSES, options("pt", verbose=0, isolation=False),
                    [0], mode="pt")


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_tables_and_charts_show_the_real_class_names(mode):
    # Names with path separators: the files are named safely and apart, while the table,
    # the chart rows and the isolation lines show the names as they are.
    names = ["AC/DC", "AC\\DC", "cat"]
    df, _ = engine.generate("runs", tiny_model(mode), names,
                            options(mode, max_isolate_classes=2), [0, 1], mode=mode)
    assert sorted(set(df["target_class"])) == ["AC/DC", "AC\\DC"]
    assert set(df["output_class"]) == set(names)
    assert all(os.path.isfile(path) for path in df["input"].dropna())
    assert all("/" not in name and "\\" not in name for name in os.listdir("quenth_files"))
    (chart,) = [name for name in os.listdir("quenth_files") if name.endswith(".json")]
    rows = json.loads(Path("quenth_files", chart).read_text())
    assert {row["target_class"] for row in rows} == {"AC/DC", "AC\\DC"}
