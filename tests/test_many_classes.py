"""generate over many targets: every prototype is the one its own call would give, the
targets run in batches of `batch_size` with the results of one batch, and a call spreads
its batches over Ray workers with the results, files and logs of a call in one process."""

import importlib
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time
import types
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import torch

from processes import (PythonProcess, kill_all, processes_naming, python_environment,
                       run_python, under_asan)

from quenthor import engine, eventlink, runlog

CLASSES = ["ant", "bee", "cat", "dog", "eel", "fox"]
DASHBOARD_SCRIPT = Path(__file__).resolve().parents[1] / "tools" / "dashboard_service.py"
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


def linear_model(mode, scale=1.0, seed=4):
    """Logits linear in the image: its gradient is the same for every batch."""
    weights = linear_weights(scale, seed=seed).astype(np.float32)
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
    """Each image file's pixels by name, each chart file's rows, and each saved result's
    arrays. The page about the call (report.html and its heat map), which tells the call's
    own times, is left out."""
    out = {}
    for path in sorted(folder.glob("quenth_files/**/*.*")):
        name = path.relative_to(folder / "quenth_files").as_posix()
        if name.startswith("report"):
            continue
        if path.suffix == ".npz":
            with np.load(path) as saved:
                out[name] = {key: saved[key].tolist() for key in saved.files
                             if key not in ("signature", "digests")}
        elif path.suffix == ".png":
            from PIL import Image
            with Image.open(path) as png:
                out[name] = np.asarray(png).astype(int)
        else:
            out[name] = json.loads(path.read_text())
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


@pytest.mark.parametrize("mode", MODES)
def test_every_image_and_stage_draws_from_streams_of_its_own(mode, monkeypatch):
    # Keys shared by two images would give them the same draws: copies of a target that
    # stay alike, an isolation whose background is its prototype's jitter.
    transforms = importlib.import_module(("quenthor." if mode == "pt" else "quenthor.tf_")
                                         + "transforms")
    real, keys = transforms._ImageStreams, []
    monkeypatch.setattr(transforms, "_ImageStreams",
                        lambda batch: keys.extend(batch) or real(batch))
    _, results = engine.generate(
        "many", linear_model(mode), CLASSES,
        options(mode, use_alpha=True, isolation=True, max_isolate_classes=2, transform="s",
                max_steps=6), [1, 1, 1, 2], mode=mode)
    assert len(keys) > 4 and len(set(keys)) == len(keys)
    copies = np.asarray(results["prototypes"])[:3]
    assert all(np.abs(copies[i] - copies[j]).max() > 1e-4 for i, j in [(0, 1), (0, 2), (1, 2)])


@pytest.mark.parametrize("mode, hipe", [("pt", False), ("tf", False), ("pt", True)])
@pytest.mark.parametrize("verbose", [0, 1])
def test_a_call_in_this_process_shows_one_progress_bar(mode, hipe, verbose, capsys):
    # Four prototypes and their four isolations in batches of 2, or four samples
    # isolated by perturbation one at a time: many runs, one bar over the call's images.
    extra = dict(batch_size=2, max_isolate_classes=2, verbose=verbose, isolation=True,
                 use_hipe=hipe)
    samples = None
    if hipe:
        samples = torch.from_numpy(np.random.default_rng(2).uniform(
            size=(4, 3, SIZE, SIZE)).astype(np.float32))
    engine.generate("many", linear_model(mode), CLASSES, options(mode, **extra),
                    None if hipe else [0, 1, 2, 3], samples=samples, mode=mode)
    err = capsys.readouterr().err
    counts = re.findall(r"(\d+)/(\d+) \[", err)
    if verbose == 0:
        assert counts == []
        return
    images = 4 if hipe else 8
    assert counts and {total for _, total in counts} == {str(images)}, err
    assert f"{images}/{images} [" in err and "image/s" in err and "it/s" not in err
    # The runs' own bars are back after the call.
    loop = importlib.import_module("quenthor.generation" if mode == "pt"
                                   else "quenthor.tf_generation")
    assert loop.tqdm is importlib.import_module("tqdm").tqdm


# ---------------------------------------------------------------------------
# Every class of a 1,000-class model, with every sink on

ALL_CLASSES_CALL = """
    import json, os, resource, sys
    import torchvision  # before TensorFlow, as the package needs
    import numpy as np, torch
    from quenthor import engine
    torch.set_num_threads(2)
    torch.manual_seed(0)
    targets, size = int(sys.argv[1]), 4
    model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * size * size, 1000))
    classes = [f"class {k}" for k in range(1000)]
    df, results = engine.generate(
        "all-classes", model, classes,
        {"quenth_api_key": %r, "input_dim": [3, size, size], "max_steps": 3, "log_freq": 2,
         "transform": "none", "isolation": False, "wandb_api_key": "w", "wandb_entity": "e"},
        list(range(targets)), mode="pt")
    # The table's own bytes: its arrays, and each object that their cells refer to
    # counted once (memory_usage(deep=True) counts a name once per row that holds it).
    objects = {id(cell): sys.getsizeof(cell) for name in df.columns
               if df[name].dtype.kind == "O" for cell in df[name].to_numpy()}
    table_bytes = int(df.memory_usage(deep=False).sum()) + sum(objects.values())
    print(json.dumps({"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      "returned_mb": results["prototypes"].nbytes / 2**20, "rows": len(df),
                      "bytes_per_row": table_bytes / len(df)}))
""" % DASH_KEY


def all_classes_call(tmp_path, targets):
    folder = tmp_path / f"{targets}-targets"
    wandb_home = folder / "wandb-home"
    wandb_home.mkdir(parents=True)
    homes = {name: str(wandb_home) for name in
             ("WANDB_DIR", "WANDB_CONFIG_DIR", "WANDB_CACHE_DIR", "WANDB_DATA_DIR")}
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(ALL_CLASSES_CALL),
                           str(targets)], cwd=folder, capture_output=True, text=True,
                          timeout=900, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path),
                                            "WANDB_MODE": "offline", **homes})
    assert done.returncode == 0, done.stderr[-3000:]
    figures = next(line for line in done.stdout.splitlines() if line.startswith("{"))
    return folder, json.loads(figures), done.stdout


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_every_class_of_a_1000_class_model_reaches_every_sink_whole(dashboard, tmp_path):
    folder, figures, out = all_classes_call(tmp_path, 1000)
    (job,) = dashboard.jobs()
    dashboard.wait_for(lambda service: service.job_ends(job["job_id"]))
    # Ended by the call, and again at its exit: a success both times.
    assert {(e["error"], e["error_message"]) for e in dashboard.job_ends()} == {(False, None)}
    assert all(len(r["body"]) <= eventlink.RECORD_BYTES for r in dashboard.requests("record"))
    # Every target's image of each logged step, and a chart of each target's 10 most
    # entangled classes.
    uploaded = {u["entity_name"] for u in dashboard.uploads(job["job_id"], with_data=False)}
    assert uploaded == {f"prototype_{step}_{b}_class {b}.png" for step in (0, 2)
                        for b in range(1000)}
    (chart,) = [o for r in dashboard.records() for o in r["payload"]["data"]
                if o["type"] == "VEGA"]
    values = json.loads(chart["value"])["data"]["values"]
    assert len(values) == 10 * 1000 and {v["target_class"] for v in values} == {
        f"class {b}" for b in range(1000)}
    assert "the whole table is in quenth_files/prototype_result_table.npz" in out

    # Weights & Biases: one row per target, and the whole table as an artifact.
    whole = folder / "quenth_files" / "prototype_result_table.npz"
    with np.load(whole) as table:
        assert table["logits"].shape == table["entanglement"].shape == (1000, 1000)
        assert len(table["image_rows"]) == 1000 and list(table["target_class"][:2]) == [
            "class 0", "class 1"]
    summaries = [json.loads(p.read_text()) for p in folder.rglob("wandb_table_*.table.json")]
    assert summaries and all(len(s["data"]) == 1000 for s in summaries)
    assert summaries[0]["columns"][:2] == ["target_class", "target_ix"]
    staged = [p for p in (folder / "wandb-home").rglob("*")
              if p.is_file() and p.read_bytes() == whole.read_bytes()]
    assert staged, "the whole table is not among the W&B run's artifact files"

    assert figures["rows"] == 1000 * 1000 and figures["bytes_per_row"] < 64
    _, hundred, _ = all_classes_call(tmp_path, 100)
    grown = figures["peak_mb"] - hundred["peak_mb"]
    allowed = figures["returned_mb"] - hundred["returned_mb"] + 0.5 * 900
    assert grown <= allowed, (figures, hundred)


def plain_cells(series):
    """A column's cells as Python values, None where there is none."""
    return [None if pd.isna(cell) else cell for cell in series.astype(object)]


@pytest.mark.parametrize("mode", MODES)
def test_the_dataframe_holds_the_rows_of_the_table_compactly(mode, monkeypatch):
    loggers = []
    columns_of = runlog.Logger.get_table_columns
    monkeypatch.setattr(runlog.Logger, "get_table_columns",
                        lambda self: loggers.append(self) or columns_of(self))
    df, _ = engine.generate("many", linear_model(mode), CLASSES,
                            options(mode, isolation=True, max_isolate_classes=2), [0, 3, 0],
                            mode=mode)
    names, rows = loggers[0].get_table()
    rows_frame = pd.DataFrame(columns=names, data=rows).sort_values(
        by=["entanglement", "target_class"], ascending=False)
    assert list(df.columns) == names and df.index.tolist() == rows_frame.index.tolist()
    for name in names:
        assert plain_cells(df[name]) == plain_cells(rows_frame[name]), name
    assert {name: str(df[name].dtype) for name in names} == {
        "output_class": "str", "target_class": "str", "logits": "float32",
        "probs": "float32", "entanglement": "float64", "input": "str"}


# What a user does first with the name columns, on a call whose targets are not all the
# classes: each as text does it.
@pytest.mark.parametrize("use, expected", [
    (lambda df: sorted(df[df.output_class == df.target_class].target_class), ["ant", "dog"]),
    (lambda df: (df.output_class != df.target_class).sum(), 2 * len(CLASSES) - 2),
    (lambda df: df.target_class.map(lambda name: name != "dog").all(), False),
    (lambda df: df.target_class.map(CLASSES.index).max(), 3),
    (lambda df: df.input.dropna().map(os.path.exists).all(), True),
    (lambda df: df.output_class.isin(["ant", "dog"]).sum(), 4),
    (lambda df: (df.output_class < "c").sum(), 4),
    (lambda df: df.output_class.all(), True),
    (lambda df: df.sort_values("output_class").output_class.tolist(),
     sorted(CLASSES * 2)),
], ids=["own rows", "other rows", "map, all", "map, max", "paths, all", "isin", "order",
        "all", "sort"])
def test_the_name_columns_behave_as_text(use, expected):
    df, _ = engine.generate("many", linear_model("pt"), CLASSES,
                            options("pt", isolation=True, max_isolate_classes=2), [0, 3],
                            mode="pt")
    assert use(df) == expected


def test_the_classes_isolated_in_samples_are_those_of_the_model_in_inference_mode(monkeypatch):
    # Dropout in training mode would choose them at random (and batch norm would learn
    # from the samples).
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Dropout(0.9),
                                torch.nn.Linear(3 * SIZE * SIZE, len(CLASSES)))
    samples = torch.rand(8, 3, SIZE, SIZE)
    with torch.no_grad():
        expected = [[k] for k in model.eval()(samples).argmax(1).tolist()]
    model.train()
    runs = recording_runs(monkeypatch, "pt")
    engine.generate("many", model, CLASSES, options("pt", verbose=0, max_isolate_classes=1),
                    None, samples=samples, mode="pt")
    assert runs == [("saliency", expected)]


def test_a_quiet_call_saves_its_results_only_to_resume(workdir):
    engine.generate("many", linear_model("pt"), CLASSES, options("pt", verbose=0), [0, 1],
                    mode="pt")
    assert not (workdir / "quenth_files").exists()
    engine.generate("many", linear_model("pt"), CLASSES,
                    options("pt", verbose=0, resume=True), [0, 1], mode="pt")
    assert os.listdir("quenth_files") == ["results"]
    assert saved_results() == ["prototype_0_0.npz", "prototype_1_0.npz"]


# ---------------------------------------------------------------------------
# Finished work is kept, and a call resumes


def recording_runs(monkeypatch, mode, fail_at=None, perturbation=False):
    """The runs of the calls that follow (the loop's, or the perturbation's), as (type,
    target classes of each row); with `fail_at` (type, n), the n-th run of that type (from
    1) raises instead."""
    prefix = "quenthor." if mode == "pt" else "quenthor.tf_"
    module = importlib.import_module(prefix + ("saliency" if perturbation else "generation"))
    name = "hierarchical_perturbation" if perturbation else "generator"
    real, runs = getattr(module, name), []

    def run(**kwargs):
        rows = [np.flatnonzero(row).tolist() for row in kwargs["target_mask"]]
        runs.append((kwargs["type"], rows))
        if fail_at and sum(r[0] == fail_at[0] for r in runs) == fail_at[1]:
            raise RuntimeError("the run failed")
        return real(**kwargs)

    monkeypatch.setattr(module, name, run)
    return runs


def saved_results():
    return sorted(os.listdir("quenth_files/results"))


def page_about_the_call():
    """The state that quenth_files/report.html gives, and the target positions of its
    prototype articles (tests/test_report.py opens the page in a browser)."""
    text = Path("quenth_files/report.html").read_text()
    state = re.search(r'id="state">(\w+)<', text).group(1)
    return state, [int(p) for p in re.findall(r'<article id="p(\d+)"', text)]


def assert_same_results(df, results, other_df, other_results):
    """The same table and arrays, bit for bit."""
    pd.testing.assert_frame_equal(df, other_df, check_exact=True)
    assert results.keys() == other_results.keys()
    if "prototypes" in results:
        np.testing.assert_array_equal(results["prototypes"], other_results["prototypes"])
    for a, b in zip(results.get("isolations", []), other_results.get("isolations", []),
                    strict=True):
        assert type(a) is type(b)
        np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


# Target 1 twice: its copies are optimised together, and their isolations' files share
# names (the second's take "~2"), which a resumed call must give out as the whole did.
RESUMED_TARGETS = [0, 1, 2, 1, 3]


@pytest.mark.parametrize("stage, saved, rerun", [
    # Batches [0, 2], [1, 3] (the copies), [4]: the second fails.
    ("prototype", ["prototype_0_0.npz", "prototype_2_0.npz"],
     [("prototype", [[1], [1]]), ("prototype", [[3]])] + [("isolation", [[0], [1]])] * 5),
    # Every prototype, and the isolations of the first: the second isolation fails.
    ("isolation", ["isolation_0_0.npz", "prototype_0_0.npz", "prototype_1_0.npz",
                   "prototype_1_1.npz", "prototype_2_0.npz", "prototype_3_0.npz"],
     [("isolation", [[0], [1]])] * 4),
])
@pytest.mark.parametrize("mode", MODES)
def test_a_resumed_call_runs_only_the_rest_and_returns_the_whole_call(
        mode, stage, saved, rerun, tmp_path, monkeypatch):
    # Jitter and alpha backgrounds draw random numbers: the resumed images are those of a
    # call that ran through, whatever batches they run in now.
    model = linear_model(mode)
    extra = dict(batch_size=2, isolation=True, max_isolate_classes=2, transform="s",
                 max_steps=8, log_freq=4, isolate_classes=[0, 1])
    for folder in ("whole", "resumed"):
        (tmp_path / folder).mkdir()
    monkeypatch.chdir(tmp_path / "whole")
    whole = engine.generate("many", model, CLASSES, options(mode, **extra), RESUMED_TARGETS,
                            mode=mode)

    monkeypatch.chdir(tmp_path / "resumed")
    recording_runs(monkeypatch, mode, fail_at=(stage, 2))
    with pytest.raises(RuntimeError, match="^the run failed") as raised:
        engine.generate("many", model, CLASSES, options(mode, **extra), RESUMED_TARGETS,
                        mode=mode)
    assert raised.value.__notes__ == [
        f"The results of the {len(saved)} finished images of this call are saved in "
        "quenth_files/results/: run the same call with \"resume\": true to go on from them."]
    assert saved_results() == saved

    runs = recording_runs(monkeypatch, mode)
    resumed = engine.generate("many", model, CLASSES, options(mode, resume=True, **extra),
                              RESUMED_TARGETS, mode=mode)
    assert runs == rerun
    assert_same_results(*whole, *resumed)
    assert len(saved_results()) == 2 * len(RESUMED_TARGETS)
    assert any("~2" in path for path in resumed[0]["input"].dropna())

    # Resumed again, nothing is left to run.
    runs.clear()
    again = engine.generate("many", model, CLASSES, options(mode, resume=True, **extra),
                            RESUMED_TARGETS, mode=mode)
    assert runs == []
    assert_same_results(*whole, *again)


def test_a_result_that_cannot_be_written_fails_the_call(workdir, monkeypatch):
    # The results are written on a thread of their own: a write that fails still fails
    # the call, and is not counted among the saved.
    real_savez, writes = np.savez, []

    def savez(file, **arrays):
        writes.append(file)
        if len(writes) == 2:
            raise OSError(28, "No space left on device")
        real_savez(file, **arrays)

    monkeypatch.setattr(np, "savez", savez)
    with pytest.raises(OSError, match="No space left on device"):
        engine.generate("many", linear_model("pt"), CLASSES,
                        options("pt", verbose=0, resume=True, batch_size=1), [0, 1, 2],
                        mode="pt")
    assert saved_results() == ["prototype_0_0.npz", "prototype_2_0.npz"]

    recording_runs(monkeypatch, "pt", fail_at=("prototype", 1))
    with pytest.raises(RuntimeError) as raised:
        engine.generate("many", linear_model("pt"), CLASSES,
                        options("pt", verbose=0, resume=True, batch_size=1), [0, 1, 2, 3],
                        mode="pt")
    assert "The results of the 2 finished images" in raised.value.__notes__[0]


@pytest.mark.parametrize("mode, hipe", [("pt", True), ("tf", False)])
def test_a_resumed_call_of_samples_returns_the_whole_call(mode, hipe, tmp_path, monkeypatch):
    # The table is the last sample's; a perturbation's isolations are tensors.
    samples = np.random.default_rng(3).uniform(size=(4, 3, SIZE, SIZE)).astype(np.float32)
    samples = torch.from_numpy(samples) if mode == "pt" else np.moveaxis(samples, 1, -1)
    extra = dict(batch_size=2, max_isolate_classes=2, max_steps=6, use_hipe=hipe,
                 transform="s")

    def call(**more):
        return engine.generate("many", linear_model(mode), CLASSES,
                               options(mode, **extra, **more), None, samples=samples,
                               mode=mode)

    for folder in ("whole", "resumed"):
        (tmp_path / folder).mkdir()
    monkeypatch.chdir(tmp_path / "whole")
    whole = call()
    monkeypatch.chdir(tmp_path / "resumed")
    recording_runs(monkeypatch, mode, fail_at=("saliency", 3), perturbation=hipe)
    with pytest.raises(RuntimeError, match="^the run failed"):
        call()
    assert saved_results() == ["saliency_0.npz", "saliency_1.npz"]
    runs = recording_runs(monkeypatch, mode, perturbation=hipe)
    resumed = call(resume=True)
    assert len(runs) == 2 and {run[0] for run in runs} == {"saliency"}
    assert_same_results(*whole, *resumed)


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("change, differs", [
    ({"max_steps": 7}, "max_steps: 6 there, 7 here"),
    ({"seed": 1}, "seed: 0 there, 1 here"),
    ({"transform": "s"}, "transform: 'none' there, 's' here"),
    ({"classes": 7}, "model_outputs: 6 there, 7 here"),
    # Its copies were optimised beside each other, under diversity.
    ({"targets": [0, 0]}, "copies of its target: 1 there, 2 here"),
])
def test_a_saved_result_of_another_call_is_refused_before_anything(change, differs, dashboard,
                                                                    exit_hooks, workdir):
    def call(classes=len(CLASSES), targets=(0, 1), **extra):
        torch.manual_seed(0)
        model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * SIZE * SIZE, classes))
        names = [f"class {k}" for k in range(classes)]
        return engine.generate("many", model, names,
                               options("pt", **{"max_steps": 6, "quenth_logging": True, **extra}),
                               list(targets), mode="pt")

    call()
    before = {path: path.stat().st_mtime_ns for path in workdir.rglob("*")}
    with pytest.raises(ValueError) as raised:
        call(resume=True, **change)
    message = str(raised.value)
    assert message.startswith("quenth_files/results/prototype_0_0.npz holds the result of a "
                              "call of other settings (")
    assert differs in message and message.endswith(
        "): \"resume\" takes back only the results of the same call; remove "
        "quenth_files/results/, or set \"resume\": false to start afresh")
    assert {path: path.stat().st_mtime_ns for path in workdir.rglob("*")} == before
    assert len(dashboard.jobs()) == 1  # the first call's


def flipped(batch):
    return batch.flip(-1) if torch.is_tensor(batch) else tf.reverse(batch, [2])


def scaled(batch):
    return batch * 1.5


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("change, differs", [
    ({"seed": 5}, ["model_weights: '", "probe_logits: up to"]),
    # The same model object: what it gave before is not taken for what it gives now.
    ({"preprocessing": flipped}, ["probe_logits: up to"]),
    ({"preprocessing": scaled}, ["probe_logits: up to"]),
    ({"seed": 4}, None),  # the same weights, in a model built anew (in "tf", new layer names)
])
@pytest.mark.parametrize("mode", MODES)
def test_a_saved_result_of_another_model_is_refused_before_anything(
        mode, change, differs, dashboard, exit_hooks, workdir, monkeypatch):
    # Models of one output size: a retrained model, or another preprocessing, must not
    # be given the first one's images.
    first = linear_model(mode)

    def call(seed=None, preprocessing=None, **extra):
        model = first if seed is None else linear_model(mode, seed=seed)
        return engine.generate("many", model, CLASSES,
                               options(mode, max_steps=6, quenth_logging=True, **extra), [0, 1],
                               preprocessing=preprocessing, mode=mode)

    whole = call()
    before = {path: path.stat().st_mtime_ns for path in workdir.rglob("*")}
    runs = recording_runs(monkeypatch, mode)
    if differs is None:
        assert_same_results(*whole, *call(resume=True, **change))
        assert runs == []
        return
    with pytest.raises(ValueError) as raised:
        call(resume=True, **change)
    message = str(raised.value)
    assert message.startswith("quenth_files/results/prototype_0_0.npz holds the result of a "
                              "call of other settings (")
    assert all(difference in message for difference in differs), message
    assert ("model_weights" in message) == ("seed" in change)
    assert {path: path.stat().st_mtime_ns for path in workdir.rglob("*")} == before
    assert runs == [] and len(dashboard.jobs()) == 1  # the first call's


def write_result(path, arrays):
    with open(path, "wb") as file:
        np.savez(file, **arrays)


def flip_a_byte_of_the_image(path):
    data = bytearray(path.read_bytes())
    with np.load(path) as saved:
        at = bytes(data).index(saved["image"].tobytes())
    data[at] ^= 0xFF
    path.write_bytes(bytes(data))


def without_the_image(path):
    with np.load(path) as saved:
        write_result(path, {key: saved[key] for key in saved.files if key != "image"})


def with_a_small_image(path):
    with np.load(path) as saved:
        arrays = {key: saved[key] for key in saved.files}
    arrays["image"] = arrays["image"][:, :4, :4]
    write_result(path, arrays)


@pytest.mark.parametrize("damage, what", [
    (flip_a_byte_of_the_image, "BadZipFile: Bad CRC-32 for file 'image.npy'"),
    (without_the_image, "it lacks the array 'image'"),
    (with_a_small_image, "its array 'image' has shape (3, 4, 4) where this call's has (3, 8, 8)"),
])
def test_a_damaged_saved_result_is_named_before_anything(damage, what, workdir):
    def call():
        return engine.generate("many", linear_model("pt"), CLASSES,
                               options("pt", verbose=0, resume=True), [0, 1], mode="pt")

    whole = call()
    damage(workdir / "quenth_files/results/prototype_0_0.npz")
    before = {path: path.stat().st_mtime_ns for path in workdir.rglob("*")}
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == (
        f"quenth_files/results/prototype_0_0.npz is damaged ({what}): delete it, and a "
        "resumed call runs again what it held")
    assert {path: path.stat().st_mtime_ns for path in workdir.rglob("*")} == before

    os.remove("quenth_files/results/prototype_0_0.npz")
    assert_same_results(*whole, *call())


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("change, why", [
    ({"seed": 4}, "was made from another start image than this call's (another model before "
                  "its baseline run, or other samples)"),
    ({"classes": [4]}, "isolates the classes [2], this call [4]"),
])
def test_a_saved_isolation_of_other_samples_or_classes_is_refused_before_anything(
        change, why, dashboard, exit_hooks, workdir):
    # Neither the samples nor the classes to isolate in them are settings: each saved
    # result holds its own, which the call compares as it would take it back.
    def call(seed=3, classes=(2,), **extra):
        samples = torch.from_numpy(
            np.random.default_rng(seed).uniform(size=(3, 3, SIZE, SIZE)).astype(np.float32))
        return engine.generate("many", linear_model("pt"), CLASSES,
                               options("pt", max_steps=6, quenth_logging=True, **extra),
                               list(classes), samples=samples, mode="pt")

    call()
    before = {path: path.stat().st_mtime_ns for path in workdir.rglob("*")}
    with pytest.raises(ValueError) as raised:
        call(resume=True, **change)
    assert str(raised.value) == (
        f"quenth_files/results/saliency_0.npz {why}: \"resume\" takes back only the results "
        "of the same call; remove quenth_files/results/, or set \"resume\": false to start "
        "afresh")
    assert {path: path.stat().st_mtime_ns for path in workdir.rglob("*")} == before
    assert len(dashboard.jobs()) == 1  # the first call's


@pytest.mark.parametrize("isolation", [False, True])
@pytest.mark.parametrize("mode", MODES)
def test_a_call_from_a_baseline_resumes_with_every_image_saved(mode, isolation, monkeypatch):
    # The baseline run makes the call's Logger; the prototypes, all taken back, run
    # nothing that would point it at them.
    extra = dict(use_baseline=True, isolation=isolation, max_isolate_classes=2, max_steps=6,
                 transform="s")
    whole = engine.generate("many", linear_model(mode), CLASSES, options(mode, **extra), [0, 1],
                            mode=mode)
    runs = recording_runs(monkeypatch, mode)
    resumed = engine.generate("many", linear_model(mode), CLASSES,
                              options(mode, resume=True, **extra), [0, 1], mode=mode)
    assert runs == [("baseline", [[]])]
    assert_same_results(*whole, *resumed)


def failing_save(monkeypatch, at):
    """np.savez as a disk that fills up during write number `at` (from 1): it writes part
    of the file, then fails."""
    real_savez, writes = np.savez, []

    def savez(file, **arrays):
        writes.append(file)
        if len(writes) == at:
            file.write(b"PK\x03\x04" + bytes(64))
            raise OSError(28, "No space left on device")
        real_savez(file, **arrays)

    monkeypatch.setattr(np, "savez", savez)
    return real_savez


# Batches [0, 1] and [2, 3] of prototypes, then of their isolations (of class 0): the
# writes of one batch's images go in order, and one of them fails.
@pytest.mark.parametrize("failed_write, unsaved, rerun", [
    (2, "prototype_1_0.npz", [("prototype", [[0], [1]])]),
    (7, "isolation_2_0.npz", [("isolation", [[0], [0]])]),
])
@pytest.mark.parametrize("mode", MODES)
def test_a_batch_saved_in_part_runs_again_whole(mode, failed_write, unsaved, rerun, tmp_path,
                                                monkeypatch):
    # An image's neighbours in its batch choose the kernels, and so the last bits of its
    # logits: the batch runs again as it first ran, and the resumed call returns the
    # whole call's table and arrays bit for bit. The half-written file is never saved.
    model, targets = linear_model(mode), [0, 1, 2, 3]
    extra = dict(batch_size=2, isolation=True, isolate_classes=[0], transform="s",
                 max_steps=8, log_freq=4)
    for folder in ("whole", "resumed"):
        (tmp_path / folder).mkdir()
    monkeypatch.chdir(tmp_path / "whole")
    whole = engine.generate("many", model, CLASSES, options(mode, **extra), targets, mode=mode)

    monkeypatch.chdir(tmp_path / "resumed")
    real_savez = failing_save(monkeypatch, failed_write)
    with pytest.raises(OSError, match="No space left on device"):
        engine.generate("many", model, CLASSES, options(mode, **extra), targets, mode=mode)
    assert unsaved not in saved_results() and len(saved_results()) == 2 * len(targets) - 1

    monkeypatch.setattr(np, "savez", real_savez)
    runs = recording_runs(monkeypatch, mode)
    resumed = engine.generate("many", model, CLASSES, options(mode, resume=True, **extra),
                              targets, mode=mode)
    assert runs == rerun
    assert_same_results(*whole, *resumed)


@pytest.mark.slow
def test_a_call_resumes_on_workers(ray_cluster, tmp_path, monkeypatch, capsys):
    import worker_models

    # Batches [0, 1, 2] and [3, 4], one after the other on one worker: the second fails.
    extra = dict(batch_size=3, max_steps=10, isolation=False)
    targets = [0, 1, 2, 3, 4]
    here = engine.generate("many", worker_models.OnWorker(), CLASSES, options("pt", **extra),
                           targets, mode="pt")
    (tmp_path / "spread").mkdir()
    monkeypatch.chdir(tmp_path / "spread")
    with pytest.raises(ValueError, match="^the model failed on a batch of 2"):
        engine.generate("many", worker_models.FailsOnBatchesOf(2), CLASSES,
                        options("pt", workers=1, **extra), targets, mode="pt")
    assert saved_results() == ["prototype_0_0.npz", "prototype_1_0.npz", "prototype_2_0.npz"]
    # The calling process wrote the page, which shows what the workers finished.
    assert page_about_the_call() == ("failed", [0, 1, 2])
    spread = engine.generate("many", worker_models.OnWorker(), CLASSES,
                             options("pt", workers=2, resume=True, **extra), targets, mode="pt")
    assert page_about_the_call() == ("done", targets)
    pd.testing.assert_frame_equal(spread[0].drop(columns="input"), here[0].drop(columns="input"))
    np.testing.assert_allclose(spread[1]["prototypes"], here[1]["prototypes"], rtol=0, atol=1e-6)
    assert len(saved_results()) == len(targets)
    # With every image back there is no batch to run: no worker starts.
    capsys.readouterr()
    again = engine.generate("many", worker_models.OnWorker(), CLASSES,
                            options("pt", workers=2, resume=True, **extra), targets, mode="pt")
    pd.testing.assert_frame_equal(again[0], spread[0])
    assert "Ray: " not in capsys.readouterr().out


# ---------------------------------------------------------------------------
# A call spread over Ray workers (the module's calls join `ray_cluster`, see conftest.py)

# A Fourier image is decoded on the worker: what comes back, and what is logged, is the
# image; its robust jitter draws for each image of a batch.
IMAGES = {"pixel": {"transform": "s"},
          "fourier": {"parameterization": "fourier", "transform": "robust"}}


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("images", list(IMAGES))
def test_a_call_on_ray_workers_is_the_call_in_this_process(mode, images, ray_cluster, dashboard,
                                                           tmp_path, monkeypatch, exit_hooks):
    # Each batch runs from a seed of its own, so jitter and the isolations' noise too give
    # the same images wherever the batch runs.
    targets = [0, 1, 2, 3, 4]
    model = linear_model(mode)
    extra = dict(batch_size=2, verbose=2, isolation=True, max_isolate_classes=2,
                 max_steps=12, log_freq=5, **IMAGES[images])
    here = logged_call(mode, model, targets, tmp_path / "here", dashboard, monkeypatch, **extra)
    spread = logged_call(mode, model, targets, tmp_path / "spread", dashboard, monkeypatch,
                         workers=2, **extra)
    assert_same_call(here, spread)
    assert len(dashboard.jobs()) == 2  # one job per call
    assert ray_cluster.is_initialized()  # the caller's cluster stays


@pytest.mark.slow
@pytest.mark.parametrize("mode, hipe", [("pt", True), ("tf", False)])
def test_samples_on_ray_workers_are_isolated_as_in_this_process(mode, hipe, ray_cluster,
                                                                tmp_path, monkeypatch):
    samples = np.random.default_rng(2).uniform(size=(3, 3, SIZE, SIZE)).astype(np.float32)
    samples = torch.from_numpy(samples) if mode == "pt" else np.moveaxis(samples, 1, -1)
    extra = dict(batch_size=2, max_isolate_classes=2, max_steps=6, use_hipe=hipe)
    outcomes = []
    for folder, workers in [("here", 0), ("spread", 2)]:
        (tmp_path / folder).mkdir()
        monkeypatch.chdir(tmp_path / folder)
        outcomes.append(engine.generate("many", linear_model(mode), CLASSES,
                                        options(mode, workers=workers, **extra), None,
                                        samples=samples, mode=mode))
    (df, here), (spread_df, spread) = outcomes
    pd.testing.assert_frame_equal(spread_df.drop(columns="input"), df.drop(columns="input"))
    for a, b in zip(here["isolations"], spread["isolations"], strict=True):
        np.testing.assert_allclose(np.asarray(b), np.asarray(a), rtol=0, atol=1e-5)
    assert sorted(os.listdir(tmp_path / "here" / "quenth_files")) == \
        sorted(os.listdir(tmp_path / "spread" / "quenth_files"))


@pytest.mark.slow
@pytest.mark.parametrize("workers, losses", [
    (2, {"running": 1}),  # a worker lost mid-batch: another worker or a new one runs it
    (2, {"taking": 1}),  # a worker lost while taking the model at the start
    # a worker lost mid-batch, then its replacement while taking the model: two losses of
    # one batch, as many as a batch may take (one worker: the batch waits for the new one)
    (1, {"running": 1, "taking": 1, "taking_after_running": True}),
])
def test_a_lost_worker_costs_a_retry_of_its_batch(workers, losses, ray_cluster, tmp_path):
    import worker_models

    options_ = options("pt", batch_size=2, workers=workers, max_steps=10)
    model = worker_models.LosesWorkers(tmp_path, **losses)
    df, results = engine.generate("many", model, CLASSES, options_, [0, 1, 2, 3, 4], mode="pt")
    died = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(("running", "taking")))
    assert died == sorted(f"{kind}-0" for kind in ("running", "taking") if losses.get(kind))
    here, _ = engine.generate("many", worker_models.OnWorker(), CLASSES,
                              options("pt", batch_size=2, max_steps=10), [0, 1, 2, 3, 4],
                              mode="pt")
    pd.testing.assert_frame_equal(df, here)  # every target once, as in one process
    files = os.listdir("quenth_files")
    assert sum(name.startswith("prototype_9_") for name in files) == 5


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("losses, message", [
    ({"running": 99}, "a batch of the call lost its Ray worker 3 times, the last: "),
    ({"taking": 99}, "a Ray worker was lost 3 times while taking the model, the last: "),
])
def test_a_third_loss_of_one_batch_fails_the_call(losses, message, ray_cluster, dashboard,
                                                 exit_hooks, tmp_path):
    import worker_models

    model = worker_models.LosesWorkers(tmp_path, **losses)
    with pytest.raises(RuntimeError, match="^" + message) as raised:
        engine.generate("many", model, CLASSES,
                        options("pt", batch_size=2, workers=2, quenth_logging=True),
                        [0, 1, 2, 3], mode="pt")
    assert "ActorDiedError" in str(raised.value)
    assert len(list(tmp_path.glob("running-*")) + list(tmp_path.glob("taking-*"))) >= 3
    if losses.get("running"):  # the job had started
        (end,) = dashboard.job_ends()
        assert end["error"] and end["error_message"].startswith("RuntimeError: " + message)
    else:  # refused before anything started
        assert dashboard.jobs() == []


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_model_that_fails_on_a_worker_fails_the_call_with_its_error(ray_cluster, dashboard,
                                                                     exit_hooks):
    import worker_models

    with pytest.raises(ValueError, match="^the model failed on a worker$"):
        engine.generate("many", worker_models.FailsOnWorker(), CLASSES,
                        options("pt", workers=2, quenth_logging=True), [0, 1], mode="pt")
    (end,) = dashboard.job_ends()
    assert (end["error"], end["error_message"]) == (True,
                                                    "ValueError: the model failed on a worker")


@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_a_model_that_the_workers_cannot_take_fails_the_call_before_anything(
        ray_cluster, dashboard, exit_hooks, workdir):
    import worker_models

    # Not a lost worker: a new one would fail alike, so none is tried.
    with pytest.raises(RuntimeError, match="^a Ray worker could not take the model: "
                                           "ModuleNotFoundError: No module named "
                                           "'only_on_the_caller'; the workers need quenthor"):
        engine.generate("many", worker_models.CannotBeTaken(), CLASSES,
                        options("pt", workers=2, quenth_logging=True), [0, 1], mode="pt")
    assert dashboard.jobs() == [] and not (workdir / "quenth_files").exists()


USER_MODULES = {
    "pt": """
        import torch

        class UserNet(torch.nn.Module):
            def __init__(self, weights):
                super().__init__()
                self.linear = torch.nn.Linear(weights.shape[1], weights.shape[0], bias=False)
                with torch.no_grad():
                    self.linear.weight.copy_(torch.from_numpy(weights))

            def forward(self, x):
                return self.linear(x.flatten(1))

        def build(weights):
            return UserNet(weights)
    """,
    "tf": """
        import keras

        @keras.saving.register_keras_serializable(package="user_models_tf")
        class Scaled(keras.layers.Layer):
            def call(self, x):
                return x * 2.0

        def build(weights):
            kernel = weights.reshape(len(weights), 3, 8, 8).transpose(2, 3, 1, 0)
            model = keras.Sequential([keras.Input((8, 8, 3)), Scaled(), keras.layers.Flatten(),
                                      keras.layers.Dense(len(weights), use_bias=False)])
            model.layers[-1].set_weights([kernel.reshape(-1, len(weights))])
            return model
    """,
}


@pytest.mark.slow
@pytest.mark.parametrize("mode", MODES)
def test_a_model_class_of_the_callers_own_module(mode, ray_cluster, tmp_path, monkeypatch):
    # The module lies on the calling process's sys.path only: the workers are sent it.
    folder = tmp_path / "user_code"
    folder.mkdir()
    name = f"user_models_{mode}"
    (folder / f"{name}.py").write_text(textwrap.dedent(USER_MODULES[mode]))
    monkeypatch.syspath_prepend(str(folder))
    module = importlib.import_module(name)
    model = module.build(linear_weights(1.0).astype(np.float32))
    extra = dict(batch_size=2, max_steps=10)
    _, here = engine.generate("many", model, CLASSES, options(mode, **extra), [0, 1, 2],
                              mode=mode)
    _, spread = engine.generate("many", model, CLASSES, options(mode, workers=2, **extra),
                                [0, 1, 2], mode=mode)
    np.testing.assert_allclose(spread["prototypes"], here["prototypes"], rtol=0, atol=1e-5)


# A worker beyond the batches of the call's largest stage would only take the model and
# wait. Each worker still takes the share of the cluster's 4 CPUs that one of the 4 would.
@pytest.mark.slow
@pytest.mark.parametrize("extra, said", [
    (dict(batch_size=2, isolation=False), "1 worker of 1 thread each"),  # 1 batch
    # 3 prototypes in 1 batch, then their isolations of 2 classes each in 2 batches
    (dict(batch_size=4, isolation=True, max_isolate_classes=2), "2 workers of 1 thread each"),
], ids=["one batch", "isolations"])
def test_a_call_starts_no_more_workers_than_its_batches(extra, said, ray_cluster, capsys):
    targets = [0, 1] if not extra["isolation"] else [0, 1, 2]
    df, _ = engine.generate("many", linear_model("pt"), CLASSES,
                            options("pt", workers=4, max_steps=4, verbose=1, **extra), targets,
                            mode="pt")
    assert len(df) == len(targets) * len(CLASSES)
    (line,) = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Ray: ")]
    assert line.endswith(f"; {said} (not 4: no stage of the call has more batches)"), line


# Ray shares a cluster's CPUs among the workers in parts of at least 0.0001.
@pytest.mark.slow
@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
def test_more_workers_than_the_cluster_can_share_out_are_refused(ray_cluster, dashboard,
                                                                 workdir):
    with pytest.raises(ValueError) as raised:
        engine.generate("many", linear_model("pt"), CLASSES,
                        options("pt", workers=1e9, quenth_logging=True), [0, 1], mode="pt")
    assert str(raised.value) == ("workers must be at most 40000 on this cluster (Ray shares its "
                                 "4 CPUs among the workers in parts of at least 0.0001), got "
                                 "1000000000")
    assert dashboard.jobs() == [] and not (workdir / "quenth_files").exists()


class Unsendable(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(3 * SIZE * SIZE, len(CLASSES))
        self.lock = threading.Lock()

    def forward(self, x):
        return self.linear(x.flatten(1))


@pytest.mark.parametrize("dashboard_keys", [{DASH_KEY}])
@pytest.mark.parametrize("case, error, message", [
    ("unsendable model", TypeError, "the model .* cannot be sent to the Ray workers"),
    ("no Ray", ImportError, '"workers": 2 spreads the call over Ray workers, but Ray is not '
                            "installed"),
    ("batch_size 0", ValueError, "batch_size must be a positive integer"),
    ("batch_size 2.5", TypeError, "batch_size must be a positive integer"),
    ("workers -1", ValueError, "workers must be an integer"),
    ("workers '2'", TypeError, "workers must be an integer"),
])
def test_mistakes_of_a_spread_call_are_refused_before_anything(case, error, message, dashboard,
                                                                 monkeypatch, workdir):
    model, extra = linear_model("pt"), {"workers": 2}
    if case == "unsendable model":
        model = Unsendable()
    elif case == "no Ray":
        monkeypatch.setitem(sys.modules, "ray", None)
    else:
        key, value = case.split(" ")
        extra = {key: eval(value)}
    with pytest.raises(error, match=message):
        engine.generate("many", model, CLASSES, options("pt", quenth_logging=True, **extra),
                        [0, 1], mode="pt")
    assert dashboard.jobs() == [] and not (workdir / "quenth_files").exists()


# A spread call in a process of its own: `SETUP` runs first, then the script's body.
SPREAD_SETUP = f"""
    import importlib.util, json, os, sys
    os.environ["WANDB_MODE"] = "offline"
    import torchvision  # before TensorFlow, as the package needs
    import numpy as np
    from quenthor import engine
    import worker_models
    found = importlib.util.spec_from_file_location("service", {str(DASHBOARD_SCRIPT)!r})
    service_module = importlib.util.module_from_spec(found)
    found.loader.exec_module(service_module)
    CLASSES = {CLASSES!r}

    def options(**extra):
        return {{"quenth_api_key": "{DASH_KEY}", "input_dim": [3, 8, 8], "max_steps": 6,
                 "log_freq": 5, "transform": "none", "baseline_init": 0.5, **extra}}
"""


def spread_script(body):
    return textwrap.dedent(SPREAD_SETUP) + textwrap.dedent(body)


@pytest.mark.slow
def test_a_call_over_several_machines_is_one_job_one_run_one_folder(ray_folder, tmp_path):
    # Three nodes of one cluster, each with its own Ray processes, stand in for three
    # machines; the call joins it through RAY_ADDRESS, and leaves it running. The cluster
    # writes its address where later calls would join it, so it keeps to a folder of its
    # own; its nodes may be slow to register on a busy machine.
    try:
        result = run_python(spread_script("""
            from ray.cluster_utils import Cluster
            import ray
            cluster = Cluster(initialize_head=True, head_node_args={"num_cpus": 1})
            for _ in range(2):
                cluster.add_node(num_cpus=1)
            os.environ["RAY_ADDRESS"] = cluster.address
            with service_module.DashboardService(data_dir="dashboard",
                                                 api_keys={"%s"}) as service:
                os.environ["QUENTHOR_DASHBOARD_URL"] = service.base_url
                df, results = engine.generate(
                    "many", worker_models.OnWorker(), CLASSES,
                    options(workers=3, batch_size=2, max_isolate_classes=2,
                            wandb_api_key="w", wandb_entity="e"),
                    [0, 1, 2, 3, 4, 5, 1], mode="pt")
                service.wait_for(lambda s: s.job_ends())
                jobs = service.jobs()
            print(json.dumps({
                "jobs": len(jobs), "ended": [(e["error"]) for j in jobs for e in j["ends"]],
                "joined_after": ray.is_initialized(),
                "targets": sorted(set(df["target_class"])), "rows": len(df),
                "prototypes": len(results["prototypes"]), "isolations": len(results["isolations"]),
                "folders": sorted(p for p in os.listdir(".") if p != "dashboard"),
                "runs": [r for r in os.listdir("wandb") if r.startswith("offline-run-")],
            }))
            ray.init(address=cluster.address)  # the cluster still answers
            print("alive", len([n for n in ray.nodes() if n["Alive"]]))
            ray.shutdown()
            cluster.shutdown()
        """ % DASH_KEY), cwd=tmp_path, timeout=600, RAY_TMPDIR=ray_folder,
                            RAY_raylet_start_wait_time_s="120")
    finally:
        kill_all(processes_naming(ray_folder))
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.splitlines()
    report = json.loads(next(line for line in lines if line.startswith("{")))
    assert report["jobs"] == 1 and report["ended"] == [False]
    assert report["joined_after"] is False  # the call left the cluster it joined
    assert report["targets"] == ["ant", "bee", "cat", "dog", "eel", "fox"]
    assert report["rows"] == 7 * len(CLASSES)
    assert report["prototypes"] == 7 and report["isolations"] == 7
    assert report["folders"] == ["quenth_files", "wandb"] and len(report["runs"]) == 1
    assert "alive 3" in lines
    (said,) = [line for line in lines if line.startswith("Ray: ")]
    assert re.fullmatch(r"Ray: joined the cluster that RAY_ADDRESS names: \S+ \(3 nodes, "
                        r"3 CPUs\); 3 workers of 1 thread each", said), said


@pytest.mark.slow
def test_a_call_starts_and_stops_a_local_cluster_with_one_progress_bar(tmp_path):
    result = run_python(spread_script("""
        import ray
        df, results = engine.generate("many", worker_models.OnWorker(), CLASSES,
                                      options(workers=2, batch_size=2, quenth_logging=False,
                                              max_isolate_classes=2),
                                      [0, 1, 2, 3], mode="pt")
        print("rows", len(df), "ray after the call:", ray.is_initialized())
    """), cwd=tmp_path, timeout=600, RAY_ADDRESS="")
    assert result.returncode == 0, result.stderr[-3000:]
    assert "rows 24 ray after the call: False" in result.stdout
    (said,) = [line for line in result.stdout.splitlines() if line.startswith("Ray: ")]
    assert re.fullmatch(r"Ray: started a local cluster: \S+ \(1 node, (\d+) CPUs?\); "
                        r"2 workers of \d+ threads? each", said), said
    # One bar over the call's images: 4 prototypes, then their 4 isolations.
    assert "8/8" in result.stderr and "it/s" not in result.stderr


def free_port():
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        return unused.getsockname()[1]


@pytest.mark.slow
def test_an_address_where_no_cluster_answers_is_refused_before_anything(ray_folder, tmp_path):
    # RAY_ADDRESS in its two forms, and without it the address that `ray start` left
    # behind, its cluster gone: one call of each, in a folder of its own.
    port = free_port()
    left = Path(ray_folder) / "ray" / "ray_current_cluster"
    left.parent.mkdir()
    left.write_text(f"127.0.0.1:{port}")
    variables = [f"127.0.0.1:{port}", f"ray://127.0.0.1:{port}", ""]
    result = run_python(spread_script("""
        import time, ray
        for case, variable in enumerate(%r):
            os.environ["RAY_ADDRESS"] = variable
            os.mkdir(str(case))
            os.chdir(str(case))
            began = time.monotonic()
            try:
                engine.generate("many", worker_models.OnWorker(), CLASSES,
                                options(workers=2, quenth_logging=False), [0, 1], mode="pt")
            except ConnectionError as error:
                print("refused after %%.1f s:" %% (time.monotonic() - began), error)
            print("files:", os.listdir("."), flush=True)
            os.chdir("..")
    """ % variables), cwd=tmp_path, timeout=300, RAY_TMPDIR=ray_folder)
    assert result.returncode == 0, result.stderr[-3000:]
    refusals = re.findall(r"^refused after ([0-9.]+) s: (.*)$", result.stdout, re.MULTILINE)
    assert len(refusals) == len(variables), result.stdout
    for variable, (seconds, message) in zip(variables, refusals):
        named = (f"RAY_ADDRESS='{variable}'" if variable else
                 f"127.0.0.1:{port}, the address that `ray start` left in {left}")
        assert message.startswith(f"no Ray cluster answers at {named} ("), result.stdout
        assert float(seconds) < 5  # within the probe's 5 s (a refused connection, at once)
    assert result.stdout.count("files: []") == len(variables), result.stdout


@pytest.mark.slow
@under_asan
def test_ctrl_c_stops_the_workers_and_ends_the_call_as_failed(tmp_path):
    script = spread_script("""
        import faulthandler, signal, time, ray, torch
        faulthandler.register(signal.SIGUSR1)  # where it is, should it hang

        with service_module.DashboardService(data_dir="dashboard",
                                             api_keys={"%s"}) as service:
            os.environ["QUENTHOR_DASHBOARD_URL"] = service.base_url
            try:
                engine.generate("many", worker_models.Slow(%r, 1), CLASSES,
                                options(workers=2, batch_size=1, max_steps=100,
                                        isolation=False),
                                [0, 1, 2, 3], mode="pt")
            except KeyboardInterrupt:
                print("raised KeyboardInterrupt", flush=True)
            (job,) = service.jobs()
            print("ended", [(e["error"], e["error_message"]) for e in job["ends"]])
        print("ray after the call:", ray.is_initialized())

        def running(pid):  # this call's worker, not a process that took its pid since
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as command:
                    return command.read().startswith(b"ray::_BatchWorker")
            except OSError:
                return False

        pids = [int(name[len("worker-"):]) for name in os.listdir(%r)
                if name.startswith("worker-")]
        deadline = time.monotonic() + 10  # a killed process may take a moment to go
        while any(map(running, pids)) and time.monotonic() < deadline:
            time.sleep(0.1)
        print("workers:", len(pids), "left:", sum(map(running, pids)), flush=True)
    """ % (DASH_KEY, str(tmp_path), str(tmp_path)))
    with PythonProcess(script, RAY_ADDRESS="") as run:
        run.wait_for_line("Generating class prototypes...", timeout=300)
        deadline = time.monotonic() + 300
        while not (tmp_path / "working").exists():  # a worker is inside the model
            assert time.monotonic() < deadline and run.process.poll() is None, run.seen
            time.sleep(0.1)
        run.interrupt()
        try:
            out, err = run.ended(300)
        except subprocess.TimeoutExpired:
            run.process.send_signal(signal.SIGUSR1)
            time.sleep(5)
            run.process.kill()
            raise AssertionError(f"no end after Ctrl-C: {run.seen}\n"
                                 f"{run.stderr[-6000:]}") from None
    assert "raised KeyboardInterrupt" in out, err[-3000:]
    assert "ended [(True, 'KeyboardInterrupt')]" in out
    assert "ray after the call: False" in out
    assert re.search(r"^workers: [12] left: 0$", out, re.MULTILINE), out


@pytest.fixture
def started_head(ray_folder):
    """A cluster that `ray start --head` started, as a user would, in a folder and with a
    token of its own and on ports of its own; its processes are killed by pid after the
    test. `env` is what a process needs to join it."""
    token = secrets.token_hex(32)
    env = {"RAY_TMPDIR": ray_folder, "RAY_AUTH_TOKEN": token}
    ports = [f"--{name}={free_port()}" for name in
             ("ray-client-server-port", "dashboard-port", "dashboard-agent-listen-port")]
    try:
        started = subprocess.run(
            [str(Path(sys.executable).parent / "ray"), "start", "--head", "--port=0",
             "--num-cpus=2", "--include-dashboard=false", "--disable-usage-stats", *ports],
            env={**os.environ, **env}, capture_output=True, text=True, timeout=180)
        assert started.returncode == 0, started.stderr[-3000:]
        address = (Path(ray_folder) / "ray" / "ray_current_cluster").read_text().strip()
        yield types.SimpleNamespace(address=address, folder=ray_folder, env=env)
    finally:
        kill_all(processes_naming(ray_folder))


@pytest.mark.slow
def test_a_head_lost_mid_call_raises_a_connection_error_and_ends_the_call(started_head,
                                                                          tmp_path):
    # The head's machine gone: every process of the cluster killed while a worker is
    # inside the model. Ray itself would end the process 60 s later, with no exception.
    script = spread_script("""
        import faulthandler, signal, time
        from quenthor import runlog
        faulthandler.register(signal.SIGUSR1)  # where it is, should it hang

        class RecordedWandb:
            def init(self, **kwargs):
                pass

            def define_metric(self, *args, **kwargs):
                pass

            def log(self, values):
                pass

            def finish(self, **kwargs):
                print("W&B finished", kwargs, flush=True)

        runlog.wandb = RecordedWandb()

        with service_module.DashboardService(data_dir="dashboard",
                                             api_keys={"%s"}) as service:
            os.environ["QUENTHOR_DASHBOARD_URL"] = service.base_url
            try:
                engine.generate("many", worker_models.Slow(%r, 0.5), CLASSES,
                                options(workers=2, batch_size=1, max_steps=100,
                                        isolation=False, wandb_api_key="w",
                                        wandb_entity="e"),
                                [0, 1, 2, 3], mode="pt")
            except ConnectionError as error:
                print("raised at", time.monotonic(), "ConnectionError:", error, flush=True)
            (job,) = service.jobs()
            print("ended", [(e["error"], e["error_message"]) for e in job["ends"]], flush=True)
    """ % (DASH_KEY, str(tmp_path)))
    with PythonProcess(script, RAY_ADDRESS=started_head.address, **started_head.env) as run:
        deadline = time.monotonic() + 300
        while not (tmp_path / "working").exists():
            assert time.monotonic() < deadline and run.process.poll() is None, run.stderr
            time.sleep(0.1)
        lost = time.monotonic()
        kill_all(processes_naming(started_head.folder))
        try:
            out, err = run.ended(120)
        except subprocess.TimeoutExpired:
            run.process.send_signal(signal.SIGUSR1)
            time.sleep(5)
            raise AssertionError(f"no end after the head was lost: {run.seen}\n"
                                 f"{run.stderr[-6000:]}") from None
        ended = time.monotonic()
    assert run.returncode == 0, err[-3000:]
    raised = re.search(r"^raised at ([0-9.]+) ConnectionError: (.*)$", out, re.MULTILINE)
    assert raised, out + err[-3000:]
    assert raised[2].startswith(f"the Ray cluster at {started_head.address} is lost: its head "
                                "has not answered for ")
    assert float(raised[1]) - lost < 30 and ended - lost < 50, (float(raised[1]) - lost,
                                                                 ended - lost)
    assert "W&B finished {'exit_code': 1}" in out
    assert re.search(r"^ended \[\(True, 'ConnectionError: the Ray cluster at ", out,
                     re.MULTILINE), out


# The call asks the head only while it waits on its workers: a batch whose logging takes
# longer than a loss would, then a dropped connection, is no lost head; nor are failures
# either side of such a wait, which are no five seconds of failures. The clock runs `gap`
# seconds ahead as each of the first `waits` batches comes back, and the head's probes
# fail from the first such wait until one after the last.
@pytest.mark.slow
@pytest.mark.parametrize("gap, waits", [(20, 1), (25, 1), (20, 2)],
                         ids=["20 s", "25 s", "failures either side of 20 s"])
def test_failed_probes_around_a_long_wait_are_no_lost_head(gap, waits, ray_cluster,
                                                           monkeypatch):
    host, port = ray_cluster.get_runtime_context().gcs_address.rsplit(":", 1)
    state = {"ahead": 0.0, "waits": 0, "failing": False, "failed": 0}
    real_monotonic, real_connection = time.monotonic, socket.create_connection
    monkeypatch.setattr(time, "monotonic", lambda: real_monotonic() + state["ahead"])

    def connection(address, *args, **kwargs):
        if address == (host, int(port)) and state["failing"]:
            state["failed"] += 1
            state["failing"] = state["waits"] < waits
            raise ConnectionResetError("the connection dropped")
        return real_connection(address, *args, **kwargs)

    monkeypatch.setattr(socket, "create_connection", connection)

    class SlowToLog(engine.tqdm):  # the call's progress bar, moved as each batch comes back
        def update(self, n=1):
            if state["waits"] < waits:
                state["waits"] += 1
                state["ahead"] += gap
                state["failing"] = True
            return super().update(n)

    monkeypatch.setattr(engine, "tqdm", SlowToLog)
    _, results = engine.generate("many", linear_model("pt"), CLASSES,
                                 options("pt", workers=1, batch_size=1, max_steps=4),
                                 [0, 1, 2, 3], mode="pt")
    assert state["waits"] == waits and state["failed"] >= waits and not state["failing"]
    assert len(results["prototypes"]) == 4


# The calls of one caller on its cluster, one per kind of model. Each call's workers are
# new processes, which say what they say as they load (TensorFlow writes lines of its own,
# once in each worker); none of it may reach the caller.
CALLERS_CALLS = [
    ("pt", "worker_models.OnWorker()", [3, 8, 8]),
    ("tf", "keras.Sequential([keras.Input((8, 8, 3)), keras.layers.Flatten(), "
           "keras.layers.Dense(6)])", [8, 8, 3]),
    # Compiled but never trained: as a worker unpickles it, Keras warns that its
    # optimiser's state is not loaded, which a call in one process never says
    ("tf", "compiled(keras.Sequential([keras.Input((8, 8, 3)), keras.layers.Flatten(), "
           "keras.layers.Dense(6)]))", [8, 8, 3]),
]


@pytest.mark.slow
def test_a_call_on_the_callers_cluster_names_it_and_shows_no_output_of_its_workers(tmp_path):
    calls = "".join(f"""
        engine.generate("many", {model}, CLASSES,
                        options(workers=2, batch_size=1, max_isolate_classes=2,
                                quenth_logging=False, input_dim={input_dim!r}),
                        [0, 1, 2, 3], mode={mode!r})
        print("end of a call", file=sys.stderr, flush=True)
    """ for mode, model, input_dim in CALLERS_CALLS)
    script = spread_script("""
        import keras, ray, sys
        ray.init(num_cpus=2, include_dashboard=False)  # the workers' output comes here

        def compiled(model):
            model.compile(optimizer="adam", loss="mse")
            return model
    """) + textwrap.dedent(calls) + textwrap.dedent("""
        @ray.remote
        def echo():
            print("echo of a task", flush=True)

        ray.get(echo.remote())
        sys.stdin.readline()  # until the echo, and the output before it, has come here
    """)
    with PythonProcess(script) as run:
        while "echo of a task" not in run.wait_for_line("", timeout=600):
            pass
        run.send_line()
        out, err = run.ended(120)
    assert run.returncode == 0, err[-3000:]
    said = [line for line in out.splitlines() if line.startswith("Ray: ")]
    assert len(said) == len(CALLERS_CALLS), said
    for line in said:
        assert re.fullmatch(r"Ray: the cluster that this process joined: \S+ \(1 node, "
                            r"2 CPUs\); 2 workers of 1 thread each", line), line
    assert "_BatchWorker" not in out + err and "repeated" not in out + err, out + err
    # One bar over each call's images: 4 prototypes, then their 4 isolations.
    bars = err.split("end of a call\n")[:len(CALLERS_CALLS)]
    assert len(bars) == len(CALLERS_CALLS) and all("8/8" in bar for bar in bars), err
    assert "it/s" not in err


# The files of a project whose keys are written out in its main script and in a module
# of its own that the model does not use; the model's class lives in a package of its own.
PROJECT = {
    "settings.py": """
        # settings-module-marker
        WANDB_KEY = "wandb-key-1b7e4c90"
        UNUSED_SECRET = "unused-secret-5d2a"
    """,
    "nets/__init__.py": """
        # nets-package-marker
    """,
    "nets/scaling.py": """
        # nets-scaling-marker
        FACTOR = 0.5
    """,
    "nets/linear.py": """
        # nets-linear-marker
        import torch
        from .scaling import FACTOR

        class Linear(torch.nn.Module):
            def __init__(self):
                super().__init__()
                self.linear = torch.nn.Linear(3 * 8 * 8, 6, bias=False)

            def forward(self, x):
                return self.linear(x.flatten(1)) * FACTOR
    """,
    "main.py": """
        # main-script-marker
        import json, os, sys
        os.environ["WANDB_MODE"] = "offline"
        import torchvision  # before TensorFlow, as the package needs
        import ray, torch
        from ray._private.serialization import SerializationContext
        from quenthor import engine
        import settings
        from nets.linear import Linear

        DASH_KEY = "%s"
        sent = []
        serialize = SerializationContext.serialize

        def kept(context, value):  # every task argument and every ray.put
            serialized = serialize(context, value)
            sent.append(serialized.to_bytes() if hasattr(serialized, "to_bytes")
                        else bytes(value))
            return serialized

        SerializationContext.serialize = kept
        ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False,
                 logging_level="WARNING")

        class KeptPuts:  # the cluster's store, where the workers' class goes, pickled
            def __init__(self, client):
                self.client = client

            def __getattr__(self, name):
                return getattr(self.client, name)

            def internal_kv_put(self, key, value, *args, **kwargs):
                sent.append(bytes(value))
                return self.client.internal_kv_put(key, value, *args, **kwargs)

        worker = ray._private.worker.global_worker
        worker.gcs_client = KeptPuts(worker.gcs_client)

        class Doubled(torch.nn.Module):  # a class of the main script's
            def forward(self, x):
                return x * 2

        model = torch.nn.Sequential(Doubled(), Linear())
        config = {"quenth_api_key": DASH_KEY, "wandb_api_key": settings.WANDB_KEY,
                  "wandb_entity": "e", "input_dim": [3, 8, 8], "max_steps": 4,
                  "transform": "none", "workers": 2, "batch_size": 2,
                  "max_isolate_classes": 2}
        config_file = os.path.abspath("config.json")
        with open(config_file, "w") as file:
            json.dump(config, file)
        from dashboard_service import DashboardService
        with DashboardService(data_dir="dashboard", api_keys={DASH_KEY}) as service:
            os.environ["QUENTHOR_DASHBOARD_URL"] = service.base_url
            rows = [len(engine.generate("keys", model, [str(k) for k in range(6)], given,
                                        [0, 1, 2], mode="pt")[0])
                    for given in (config, config_file)]
            jobs = len(service.jobs())
        everything = b"\\n".join(sent)
        secrets = {"dashboard key": DASH_KEY, "W&B key": settings.WANDB_KEY,
                   "unused secret": settings.UNUSED_SECRET,
                   "settings module": "settings-module-marker",
                   "main script": "main-script-marker",
                   "configuration file": config_file, "its text": open(config_file).read()}
        print(json.dumps({
            "rows": rows, "jobs": jobs, "messages": len(sent),
            "found": [name for name, text in secrets.items() if text.encode() in everything],
            "sent": [marker for marker in ("nets-package-marker", "nets-scaling-marker",
                                           "nets-linear-marker", "_BatchWorker")
                     if marker.encode() in everything],
        }))
    """ % DASH_KEY,
}


@pytest.mark.slow
def test_no_key_is_in_anything_sent_to_the_workers(tmp_path):
    project = tmp_path / "project"
    for name, text in PROJECT.items():
        (project / name).parent.mkdir(parents=True, exist_ok=True)
        (project / name).write_text(textwrap.dedent(text))
    result = subprocess.run(
        [sys.executable, "main.py"], cwd=project, capture_output=True, text=True, timeout=600,
        env=python_environment({"PYTHONPATH": os.pathsep.join(
            [*sys.path, str(DASHBOARD_SCRIPT.parent)])}))
    assert result.returncode == 0, result.stderr[-3000:]
    report = json.loads(next(line for line in result.stdout.splitlines() if line[:1] == "{"))
    assert report["rows"] == [3 * len(CLASSES)] * 2 and report["jobs"] == 2
    assert report["found"] == []
    # What was read is what the workers got: the model's package (its classes, its parent
    # package and the module it imports), and the workers' class.
    assert report["sent"] == ["nets-package-marker", "nets-scaling-marker",
                              "nets-linear-marker", "_BatchWorker"]
    assert report["messages"] >= 2 * 4  # each call's parcel, configuration and batches
