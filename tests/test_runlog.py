"""Tests of quenthor.runlog: the run logger, its image and data records, the result
table, and its sinks (a recording stand-in, Weights & Biases offline, and the local
dashboard service over real HTTP). The Logger is driven with tiny NumPy arrays."""

import atexit
import inspect
import json
import os
import types
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from processes import run_python

from quenthor import chartspecs, eventlink, runlog, utils
from quenthor.settings import Config

CLASSES = ["cat", "dog", "fox"]
DASH_KEY = "dash-key-5e0c1f7a93b2"
WANDB_KEY = "0123456789abcdef0123456789abcdef01234567"

# Dyadic numbers, so means come out exact.
LOGITS = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
PROBS = np.array([[0.125, 0.25, 0.625], [0.5, 0.25, 0.25]])
ORIG = np.array([[0.5, 0.5, 0.5], [1.0, 2.0, 0.0]])


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    # quenth_files/ is relative to the working directory.
    monkeypatch.chdir(tmp_path)
    return tmp_path


def make_config(targets, class_list=CLASSES, mode="pt", verbose=None, **options):
    user = {"quenth_api_key": DASH_KEY, "quenth_logging": False, **options}
    # The Logger reads only each target's first class from the Config (target_class_ix);
    # its own targets come from the mask. Config does not take targets of unequal length.
    firsts = [[target[0]] for target in targets]
    config = Config("runlog-test", None, list(class_list), firsts, None, user, None, mode)
    # Set afterwards: the Logger takes any verbosity its config holds (below 0 as 0),
    # while Config refuses one outside 0 to 4.
    if verbose is not None:
        config.verbose = verbose
    return config


def mask_for(targets, classes=len(CLASSES)):
    mask = np.zeros((len(targets), classes))
    for row, target in enumerate(targets):
        mask[row, list(target)] = 1
    return mask


def obj_a(**kwargs):
    return None


def obj_b(**kwargs):
    return None


def new_logger(config, targets, type="prototype", base=None, objectives=(), transforms=()):
    mask = mask_for(targets, len(config.class_list))
    return runlog.Logger(config, mask, list(objectives), list(transforms), base, type)


def retarget(logger, config, targets, type, base=None):
    logger.update(config, mask_for(targets, len(config.class_list)), [], [], base, type)


class Sink:
    """Stands in for the Logger's logging_fn and keeps every log call."""

    def __init__(self):
        self.calls = []

    def __call__(self, step, data_log, file_log):
        self.calls.append((step, data_log, file_log))


def recorded(logger):
    sink = Sink()
    logger.logging_fn = sink
    return sink


def images(count, channels=3, mode="pt", seed=0, height=4, width=5):
    rng = np.random.default_rng(seed)
    shape = (count, channels, height, width) if mode == "pt" else (count, height, width, channels)
    return rng.random(shape)


def verbose_step(logger, step, logits=LOGITS, probs=PROBS, channels=3, mode="pt",
                 final=False, losses=None, orig=ORIG, seed=0):
    batch = images(len(logits), channels, mode, seed=seed)
    collapsed = images(len(logits), 3, mode, seed=seed + 1)
    logger.verbose_log(step, logits, probs, losses, batch, batch, collapsed, orig, final=final)
    return batch


def files_in(folder):
    return sorted(p.relative_to(folder).as_posix() for p in Path(folder).rglob("*") if p.is_file())


# ---------------------------------------------------------------------------
# Module set-up


def test_namespace_binds_each_name_from_its_source():
    import copy
    import shutil

    import PIL.Image
    import wandb

    assert runlog.copy is copy and runlog.shutil is shutil and runlog.makedirs is os.makedirs
    assert runlog.Image is PIL.Image and runlog.wandb is wandb
    assert runlog.QuenthLogger is eventlink.QuenthLogger
    for name in ("get_labels", "calc_entanglement", "normalise", "os"):
        assert getattr(runlog, name) is getattr(utils, name)
    assert runlog.json is json and runlog.np is np
    for name in ("entanglement_chart", "entanglement_matrix", "entanglement_chart_and_matrix",
                 "entanglement_graph"):
        assert getattr(runlog, name) is getattr(chartspecs, name)
    assert runlog.__test__ == {}


def test_later_star_import_and_numpy_win_over_utils_exports(tmp_path):
    # A utils module exporting `np` and `json` of its own: the order of binding decides.
    script = """
import json, sys, types
import numpy
fake = types.ModuleType("quenthor.utils")
fake.np = "utils np"
fake.json = "utils json"
fake.get_labels = lambda *a: None
sys.modules["quenthor.utils"] = fake
from quenthor import runlog
assert runlog.np is numpy, runlog.np
assert runlog.json is json, runlog.json
assert runlog.get_labels is fake.get_labels
print("ok")
"""
    result = run_python(script, timeout=120, cwd=tmp_path)
    assert result.stdout.strip() == "ok", result.stderr


def test_every_array_prints_in_full_after_loading():
    assert np.get_printoptions()["threshold"] == np.inf
    text = str(np.arange(10000))
    assert "..." not in text and text.split()[-1] == "9999]"


@pytest.mark.parametrize("cls, method, params", [
    (runlog.Logger, "update",
     "self config target_mask objectives transforms base_classes type"),
    (runlog.Logger, "__init__",
     "self config target_mask objectives transforms base_classes type"),
    (runlog.Logger, "step_log", "self step logits probs losses return_log=False"),
    (runlog.Logger, "verbose_log", "self step logits probs losses transformed_input post_proc "
                                   "post_proc_alpha_collapsed orig_logits final=False"),
    (runlog.Logger, "get_table", "self"),
    (runlog.Logger, "finish", "self error=None"),
    (runlog.QuenthFile, "__init__",
     "self content_type path=None pixels=None caption='' priority=1 mode='pt'"),
    (runlog.QuenthFile, "to_wandb_image", "self"),
    (runlog.QuenthData, "__init__", "self content_type path=None columns=None rows=None "
                                    "vega_preset=None priority=3"),
    (runlog.QuenthData, "to_wandb", "self"),
    (runlog.QuenthData, "to_st", "self entity project"),
])
def test_methods_have_their_parameters_and_names(cls, method, params):
    function = vars(cls)[method]
    shown = [str(p) for p in inspect.signature(function).parameters.values()]
    assert shown == params.split()
    assert function.__qualname__ == f"{cls.__name__}.{method}"


def test_classes_are_plain_and_in_method_order():
    for cls in (runlog.Logger, runlog.QuenthFile, runlog.QuenthData):
        assert cls.__bases__ == (object,) and type(cls) is type
        assert cls.__module__ == "quenthor.runlog" and cls.__qualname__ == cls.__name__
        assert cls.__doc__ is None
    methods = [name for name in vars(runlog.Logger) if not name.startswith("__")
               or name == "__init__"]
    assert methods == ["update", "place", "__init__", "step_log", "verbose_log", "get_table",
                       "get_table_columns", "saved_rows", "restore_rows", "target_summary",
                       "finish", "table"]
    assert isinstance(vars(runlog.Logger)["table"], property)


def test_wrong_arguments_raise_type_error():
    config = make_config([[0]])
    with pytest.raises(TypeError):
        runlog.Logger(config, mask_for([[0]]), [], [], None)
    with pytest.raises(TypeError):
        runlog.QuenthData("VEGA", colour="red")
    logger = new_logger(config, [[0]])
    with pytest.raises(TypeError):
        logger.step_log(0, LOGITS, PROBS, None, False, "surplus")


# ---------------------------------------------------------------------------
# update


def test_update_derives_labels_targets_names_and_file_prefix(workdir):
    config = make_config([[2], [0, 1]])
    mask = np.array([[0, 0, 1], [True, 1.0, 0.5]], dtype=float)
    logger = runlog.Logger(config, mask, [obj_a, obj_b], [abs, "t2"], [2, 0], "isolation")
    assert logger.base_class_labels == "fox_cat"
    assert logger.base_class_labels_str == "base_fox_cat_target_"
    assert logger.target_classes == [[2], [0, 1]]
    assert all(type(i) is int for t in logger.target_classes for i in t)
    assert logger.target_class_labels == ["fox", "cat+dog"]
    assert logger.objective_names == ["obj_a", "obj_b"]
    assert logger.transform_names == [str(abs), "t2"]
    assert logger.file_path == "quenth_files/isolation_"
    assert logger.config is config and logger.target_mask is mask
    # The output folder comes with the first file written, not with a run.
    assert not (workdir / "quenth_files").exists()


@pytest.mark.parametrize("base, labels, labels_str", [
    (None, "", ""),
    ([], "", "base__target_"),
    ([1], "dog", "base_dog_target_"),
])
def test_update_base_labels(base, labels, labels_str):
    logger = new_logger(make_config([[0]]), [[0]], base=base)
    assert (logger.base_class_labels, logger.base_class_labels_str) == (labels, labels_str)


@pytest.mark.parametrize("type, verbose, expected", [
    ("baseline", 1, 0), ("baseline", 2, 0), ("baseline", 3, 3), ("baseline", 4, 4),
    ("baseline", -1, 0), ("Baseline", 1, 1), ("prototype", 0, 0), ("saliency", -2, -2),
    ("isolation", 2, 2),
])
def test_update_verbosity(type, verbose, expected):
    logger = new_logger(make_config([[0]], verbose=verbose), [[0]], type=type)
    assert logger.verbose == expected


def test_update_retargets_and_keeps_the_table():
    config = make_config([[2], [0]])
    logger = new_logger(config, [[2], [0]])
    recorded(logger)
    verbose_step(logger, 9, final=True)
    table, columns = logger.table, logger.columns
    retarget(logger, config, [[1]], "isolation", base=[2])
    retarget(logger, config, [[1]], "isolation", base=[2])  # folder exists: no error
    assert logger.table is table and logger.columns is columns
    assert logger.type == "isolation" and logger.target_classes == [[1]]
    assert logger.file_path == "quenth_files/isolation_"


def test_update_of_an_objective_without_blank_fails():
    class Bare:
        def __str__(self):
            return "bare"

    with pytest.raises(IndexError):
        new_logger(make_config([[0]]), [[0]], objectives=[Bare()])


# ---------------------------------------------------------------------------
# Construction and sinks (recording stand-ins for the client and Weights & Biases)


class FakeClient:
    def __init__(self, key, config, events, refuse_end=False):
        self.key, self.config, self.events, self.refuse_end = key, config, events, refuse_end
        events.append(("start", key, config))

    def log(self, step, data_log, file_log):
        self.events.append(("client.log", step, data_log, file_log))

    def finish(self):
        self.events.append(("client.finish",))
        if self.refuse_end:
            raise Exception("Failed to end job: <Response [500]>")


@pytest.fixture
def fakes(monkeypatch):
    events = []
    state = {"refuse_end": False}

    def client(key, config):
        return FakeClient(key, config, events, state["refuse_end"])

    fake_wandb = types.SimpleNamespace(
        init=lambda **kw: events.append(("wandb.init", kw)),
        log=lambda *a, **kw: events.append(("wandb.log", a, kw)),
        define_metric=lambda *a, **kw: events.append(("wandb.define_metric", a, kw)),
        finish=lambda *a, **kw: events.append(("wandb.finish", a, kw)),
        Image=lambda pixels, caption: ("wandb.Image", caption),
        Table=lambda columns, data: ("wandb.Table", columns, data),
    )
    monkeypatch.setattr(runlog, "QuenthLogger", client)
    monkeypatch.setattr(runlog, "wandb", fake_wandb)
    # The Logger sets these for Weights & Biases; put them back afterwards.
    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    monkeypatch.delenv("WANDB_SILENT", raising=False)
    return types.SimpleNamespace(events=events, state=state)


def wandb_options(key):
    return {} if key is None else {"wandb_api_key": key, "wandb_entity": "team"}


@pytest.mark.parametrize("quenth_logging, key, sink", [
    (False, None, "<lambda>"),
    (True, None, "client"),
    (False, "abc", "dual_log"),
    (True, "abc", "dual_log"),
    (False, "", "dual_log"),  # an empty key still counts as a key
])
def test_sink_choice(fakes, quenth_logging, key, sink):
    config = make_config([[0]], quenth_logging=quenth_logging, **wandb_options(key))
    logger = new_logger(config, [[0]])
    assert hasattr(logger, "quenth_run") == quenth_logging
    if sink == "client":
        assert logger.logging_fn == logger.quenth_run.log
    else:
        assert logger.logging_fn.__name__ == sink
        assert logger.logging_fn.__qualname__ == f"Logger.__init__.<locals>.{sink}"
    started = [e[0] for e in fakes.events]
    wandb_start = ["wandb.init", "wandb.define_metric", "wandb.define_metric"]
    assert started == ["start"] * quenth_logging + wandb_start * (key is not None)
    assert os.environ.get("WANDB_API_KEY") == key
    assert os.environ.get("WANDB_SILENT") == (None if key is None else "true")
    assert logger.logging_fn(1, {}, {}) is None


def test_run_configuration_leaves_out_both_keys(fakes):
    config = make_config([[2], [0]], quenth_logging=True, **wandb_options(WANDB_KEY))
    logger = new_logger(config, [[2], [0]], base=[1], objectives=[obj_a], transforms=["t"])
    (_, key, sent), (_, init), *metrics = fakes.events
    assert key == DASH_KEY
    # Every chart is drawn over the logging run's own step.
    assert metrics == [("wandb.define_metric", ("run_step",), {}),
                       ("wandb.define_metric", ("*",), {"step_metric": "run_step"})]
    assert list(init) == ["entity", "project", "reinit", "config"]
    assert (init["entity"], init["project"], init["reinit"]) == ("team", "runlog-test", True)
    assert init["config"] is sent
    expected_keys = [k for k in vars(config) if k not in ("quenth_api_key", "wandb_api_key")]
    assert list(sent) == expected_keys + ["objectives", "transforms", "base class labels",
                                          "target class labels", "type"]
    assert list(sent.values())[-5:] == [["obj_a"], ["t"], "dog", ["fox", "cat"], "prototype"]
    assert sent["class_list"] is config.class_list
    assert DASH_KEY not in json.dumps(sent) and WANDB_KEY not in json.dumps(sent)
    # The engine's own Config keeps its attributes.
    assert config.quenth_api_key == DASH_KEY and config.wandb_api_key == WANDB_KEY
    assert logger.config is config


def test_missing_dashboard_key_attribute_fails_before_any_sink(fakes):
    config = make_config([[0]])
    del config.quenth_api_key
    with pytest.raises(KeyError):
        new_logger(config, [[0]])
    assert fakes.events == []


def test_dual_log_hands_on_then_converts(fakes, workdir):
    config = make_config([[0]], quenth_logging=True, **wandb_options("abc"))
    logger = new_logger(config, [[0]])
    pixels = np.random.default_rng(1).random((3, 2, 2))
    first = runlog.QuenthFile("IMAGE", "quenth_files/a.png", pixels, caption="A")
    second = runlog.QuenthFile("IMAGE", "quenth_files/b.png", pixels, caption="B")
    no_table = runlog.QuenthData("WANDB_TABLE")
    table = runlog.QuenthData("WANDB_TABLE", columns=["x"], rows=np.array([[1]]))
    file_log = {"empty": [], "two": [first, second], "one": first, "mixed": [first, 7],
                "shared": [first]}
    data_log = {"numbers": {"a": 1.0}, "none": no_table, "table": table, "shared": {"b": 2.0}}
    del fakes.events[:]

    assert logger.logging_fn(42, data_log, file_log) is None
    logger.finish()  # W&B takes its log calls on a thread of its own, done by then
    (_, step, d, f), (_, args, kwargs), *ends = fakes.events
    assert [e[0] for e in ends] == ["client.finish", "wandb.finish"]
    assert (step, d, f) == (42, data_log, file_log) and d is data_log and f is file_log
    assert kwargs == {} and len(args) == 1
    assert args[0] == {
        "empty": [],
        "two": [("wandb.Image", "A"), ("wandb.Image", "B")],
        "one": ("wandb.Image", "A"),
        "mixed": [first, 7],
        "shared": {"b": 2.0},
        "numbers": {"a": 1.0},
        "none": None,
        "table": ("wandb.Table", ["x"], [[1]]),
        "run_step": 42,
    }
    assert list(args[0]) == ["empty", "two", "one", "mixed", "shared", "numbers", "none", "table",
                             "run_step"]


@pytest.mark.parametrize("quenth_logging, key, refuse, expected", [
    (False, None, False, []),
    (True, None, False, ["client.finish"]),
    (False, "abc", False, ["wandb.finish"]),
    (True, "abc", False, ["client.finish", "wandb.finish"]),
    (True, "abc", True, ["client.finish", "wandb.finish"]),  # then the refusal
])
def test_finish_ends_dashboard_then_wandb(fakes, quenth_logging, key, refuse, expected):
    fakes.state["refuse_end"] = refuse
    config = make_config([[0]], quenth_logging=quenth_logging, **wandb_options(key))
    logger = new_logger(config, [[0]])
    del fakes.events[:]
    if refuse:
        with pytest.raises(Exception, match="Failed to end job: "):
            logger.finish()
    else:
        assert logger.finish() is None
    assert [e[0] for e in fakes.events] == expected


@pytest.mark.parametrize("user_key", [None, "the-users-own-key"])
@pytest.mark.parametrize("start", ["started", "failed"])
def test_the_wandb_run_leaves_the_environment_as_it_found_it(fakes, monkeypatch, user_key,
                                                             start):
    # Every child process would inherit the key; the W&B client also sets variables of
    # its own when it starts.
    if user_key:
        monkeypatch.setenv("WANDB_API_KEY", user_key)
    monkeypatch.delenv("WANDB_SERVICE", raising=False)

    def init(**kwargs):
        os.environ["WANDB_SERVICE"] = "3-1-unix-/tmp/socket"
        if start == "failed":
            raise RuntimeError("wandb.init failed")

    monkeypatch.setattr(runlog.wandb, "init", init)  # the fake of `fakes`
    config = make_config([[0]], **wandb_options(WANDB_KEY))
    if start == "failed":
        with pytest.raises(RuntimeError, match="wandb.init failed"):
            new_logger(config, [[0]])
    else:
        logger = new_logger(config, [[0]])
        assert os.environ["WANDB_API_KEY"] == WANDB_KEY  # while the run lasts
        logger.finish()
    assert os.environ.get("WANDB_API_KEY") == user_key
    assert "WANDB_SILENT" not in os.environ and "WANDB_SERVICE" not in os.environ


# ---------------------------------------------------------------------------
# step_log

# Targets [[2], [0, 1]]: labels "fox" and "cat+dog"; two objectives.
OWN_PROBS = {"target_fox_output_fox": 0.625, "target_cat+dog_output_cat+dog": 0.375}
OWN_LOGITS = {"target_fox_output_fox": 3.0, "target_cat+dog_output_cat+dog": 4.5}
LOSS_LOGS = {
    "_prototype_loss": {"fox": 2.0, "cat+dog": 3.0},
    "_prototype_logits": OWN_LOGITS,
    "obj_a": {"fox": 1.0, "cat+dog": 2.0},
    "obj_b": {"fox": 3.0, "cat+dog": 4.0},
}
ALL_PROBS = {**OWN_PROBS, "target_fox_output_cat": 0.125, "target_fox_output_dog": 0.25,
             "target_cat+dog_output_cat": 0.5, "target_cat+dog_output_dog": 0.25,
             "target_cat+dog_output_fox": 0.25}
# The own entry of "fox" and its class entry share a key, which keeps its first place.
ALL_LOGITS = {"target_fox_output_fox": 3.0, "target_fox_output_cat": 1.0,
              "target_fox_output_dog": 2.0, "target_cat+dog_output_cat+dog": 4.5,
              "target_cat+dog_output_cat": 4.0, "target_cat+dog_output_dog": 5.0,
              "target_cat+dog_output_fox": 6.0}


@pytest.mark.parametrize("verbose, expected", [
    (-1, {}),
    (1, {}),
    (2, {"_prototype_probs": OWN_PROBS}),
    (3, {"_prototype_probs": OWN_PROBS, **LOSS_LOGS}),
    (4, {"_prototype_probs": ALL_PROBS, **LOSS_LOGS, "_prototype_logits": ALL_LOGITS}),
])
def test_step_log_contents_by_verbosity(verbose, expected):
    logger = new_logger(make_config([[2], [0, 1]], verbose=verbose), [[2], [0, 1]],
                        objectives=[obj_a, obj_b])
    sink = recorded(logger)
    losses = np.array([[1.0, 2.0], [3.0, 4.0]])
    assert logger.step_log(17, LOGITS, PROBS, losses) is None
    [(step, data_log, file_log)] = sink.calls
    assert (step, file_log) == (17, {})
    assert data_log == expected
    assert list(data_log) == list(expected)
    for inner, wanted in expected.items():
        assert list(data_log[inner].items()) == list(wanted.items())
        assert all(type(v) is float for v in data_log[inner].values())


class NamedObjective:
    """An objective whose text form gives it the function name `name`."""

    def __init__(self, name):
        self.name = name

    def __str__(self):
        return f"<function {self.name} at 0x0>"


# An objective named like a prefixed key replaces that key's dictionary; the step's own
# entries then go into the dictionary the data log holds under the key, after the
# objective's ("fox" 3.0, "cat+dog" 4.0), never into the one it replaced.
@pytest.mark.parametrize("key, expected", [
    ("_prototype_loss", {"fox": 2.0, "cat+dog": 3.0}),
    ("_prototype_logits", {"fox": 3.0, "cat+dog": 4.0, **ALL_LOGITS}),
    ("_prototype_probs", {"fox": 3.0, "cat+dog": 4.0, "target_fox_output_cat": 0.125,
                          "target_fox_output_dog": 0.25, "target_fox_output_fox": 0.625,
                          "target_cat+dog_output_cat": 0.5, "target_cat+dog_output_dog": 0.25,
                          "target_cat+dog_output_fox": 0.25}),
])
def test_step_log_entries_follow_an_objective_that_took_their_key(key, expected):
    logger = new_logger(make_config([[2], [0, 1]], verbose=4), [[2], [0, 1]],
                        objectives=[obj_a, NamedObjective(key)])
    losses = np.array([[1.0, 2.0], [3.0, 4.0]])
    data_log = logger.step_log(0, LOGITS, PROBS, losses, return_log=True)
    assert list(data_log) == ["_prototype_probs", "_prototype_loss", "_prototype_logits", "obj_a"]
    assert list(data_log[key].items()) == list(expected.items())


def test_step_log_returns_its_log_without_a_call():
    logger = new_logger(make_config([[2], [0, 1]], verbose=2), [[2], [0, 1]])
    sink = recorded(logger)
    assert logger.step_log(1, LOGITS, PROBS, None, return_log=True) == {
        "_prototype_probs": OWN_PROBS}
    assert sink.calls == []


@pytest.mark.parametrize("verbose, probs, logits", [
    (3, {}, {}),
    (4, {"target_none_output_cat": 0.125, "target_none_output_dog": 0.25,
         "target_none_output_fox": 0.625},
     {"target_none_output_cat": 1.0, "target_none_output_dog": 2.0,
      "target_none_output_fox": 3.0}),
])
def test_step_log_of_a_baseline(verbose, probs, logits):
    config = make_config([[0]], verbose=verbose)
    logger = runlog.Logger(config, np.zeros((1, 3)), [obj_a], [], None, "baseline")
    sink = recorded(logger)
    logger.step_log(0, LOGITS[:1], PROBS[:1], np.array([[0.5]]))
    [(_, data_log, _)] = sink.calls
    assert data_log == {"_baseline_probs": probs, "_baseline_loss": {"none": 0.5},
                        "_baseline_logits": logits, "obj_a": {"none": 0.5}}


def test_step_log_without_losses_or_objectives():
    logger = new_logger(make_config([[2], [0, 1]], verbose=3), [[2], [0, 1]], type="saliency")
    sink = recorded(logger)
    logger.step_log(3, LOGITS, PROBS, None)
    [(_, data_log, _)] = sink.calls
    assert list(data_log) == ["_saliency_probs", "_saliency_loss", "_saliency_logits"]
    assert data_log["_saliency_loss"] == {}


@pytest.mark.parametrize("logits, probs", [
    (LOGITS.astype(np.float32) / 3, PROBS.astype(np.float16)),
    (np.hstack([LOGITS, LOGITS])[:, ::2], np.asfortranarray(PROBS)),
    (np.vstack([LOGITS, LOGITS]), np.hstack([PROBS, PROBS])),
    (LOGITS.astype(np.int64), PROBS.astype(np.float32)),
], ids=["float32-float16", "strided-fortran", "larger", "int64-float32"])
def test_step_log_every_class_holds_each_cell_as_a_plain_number(logits, probs):
    logger = new_logger(make_config([[0], [1]], verbose=4), [[0], [1]])
    data_log = logger.step_log(0, logits, probs, None, return_log=True)
    for w, label in enumerate(["cat", "dog"]):
        for c, name in enumerate(CLASSES):
            key = f"target_{label}_output_{name}"
            for values, inner in ((logits, "_prototype_logits"), (probs, "_prototype_probs")):
                expected = values[w][c].tolist()
                assert data_log[inner][key] == expected
                assert type(data_log[inner][key]) is type(expected)


@pytest.mark.parametrize("logits, probs", [(LOGITS[:, :2], PROBS), (LOGITS, PROBS[:, :2])])
def test_step_log_every_class_of_arrays_without_a_class_column_fails(logits, probs):
    logger = new_logger(make_config([[0], [1]], verbose=4), [[0], [1]])
    with pytest.raises(IndexError, match="out of bounds"):
        logger.step_log(0, logits, probs, None, return_log=True)


# ---------------------------------------------------------------------------
# QuenthFile


@pytest.mark.parametrize("path, name", [
    ("quenth_files/prototype_3_0_cat.png", "prototype_3_0_cat"),
    ("runs/a.b.png", "a"),
    ("plain.png", "plain"),
    (None, ""),
    ("", ""),
])
def test_file_record_name(path, name):
    record = runlog.QuenthFile("TEXT", path)
    assert (record.path, record.name) == (path or "", name)


@pytest.mark.parametrize("shape, mode, png_mode, size", [
    ((3, 4, 5), "pt", "RGB", (5, 4)),
    ((4, 4, 5), "pt", "RGBA", (5, 4)),
    ((4, 5, 3), "tf", "RGB", (5, 4)),
    ((4, 5, 4), "tf", "RGBA", (5, 4)),
    ((1, 6, 7), "pt", "L", (7, 6)),
    ((6, 7, 1), "tf", "L", (7, 6)),
    ((1, 8, 3), "tf", "L", (3, 8)),   # height 1: the first axis goes, no reordering
    ((3, 8, 1), "pt", "L", (8, 3)),   # width 1: the last axis goes, no reordering
    ((2, 3, 4), "other", "RGBA", (3, 2)),  # only "pt" is channels first
    # Greyscale images four pixels wide: two axes left, so no alpha channel to split off.
    ((1, 6, 4), "pt", "L", (4, 6)),
    ((6, 4, 1), "tf", "L", (4, 6)),
    ((6, 4), "tf", "L", (4, 6)),
    ((5, 6, 2), "tf", "LA", (6, 5)),
    ((3, 97, 131), "pt", "RGB", (131, 97)),
    ((97, 131, 4), "tf", "RGBA", (131, 97)),
])
def test_file_record_writes_png(workdir, shape, mode, png_mode, size):
    pixels = np.random.default_rng(2).random(shape)
    record = runlog.QuenthFile("IMAGE", "img.png", pixels, mode=mode)
    with Image.open(workdir / "img.png") as png:
        assert (png.format, png.mode, png.size) == ("PNG", png_mode, size)
        written = np.asarray(png)
    assert record.pixels.min() >= 0 and record.pixels.max() <= 1
    assert np.array_equal(written, (record.pixels * 255).astype(np.uint8).squeeze())
    assert (record.caption, record.priority, record.mode) == ("", 1, mode)


def test_file_record_scales_colour_and_alpha_apart_and_keeps_input(workdir):
    pixels = np.zeros((4, 2, 2))
    pixels[:3] = np.array([[[0.0, 10.0], [20.0, 40.0]]])
    pixels[3] = np.array([[0.2, 0.3], [0.4, 0.6]])
    before = pixels.copy()
    record = runlog.QuenthFile("IMAGE", "a.png", pixels, caption="c")
    assert np.array_equal(pixels, before)
    with Image.open(workdir / "a.png") as png:
        written = np.asarray(png)
    assert written.shape == (2, 2, 4)
    assert written[..., 0].tolist() == [[0, 63], [127, 255]]
    assert written[..., 3].tolist() == [[0, 63], [127, 255]]
    assert record.to_wandb_image()._caption == "c"


def test_file_record_keeps_an_opaque_alpha_and_a_flat_grey(workdir):
    # An alpha run starts fully opaque; a constant plane must not be stretched to zero.
    pixels = np.random.default_rng(3).random((4, 8, 8))
    pixels[3] = 1.0
    runlog.QuenthFile("IMAGE", "a.png", pixels)
    runlog.QuenthFile("IMAGE", "g.png", np.full((1, 8, 8), 0.5))
    with Image.open(workdir / "a.png") as png:
        written = np.asarray(png)
    assert png.mode == "RGBA" and (written[..., 3] == 255).all()
    assert written[..., :3].min() == 0 and written[..., :3].max() == 255
    with Image.open(workdir / "g.png") as png:
        assert (np.asarray(png) == 127).all()


def test_file_record_of_an_image_with_an_infinite_pixel_keeps_the_others(workdir):
    pixels = np.tile(np.linspace(0, 1, 8), (3, 8, 1))  # pt, colour: a ramp in each row
    pixels[0, 2, 3], pixels[1, 5, 5] = np.inf, -np.inf
    record = runlog.QuenthFile("IMAGE", "img.png", pixels)
    assert np.isfinite(record.pixels).all()
    with Image.open(workdir / "img.png") as png:
        written = np.asarray(png)
    assert written[2, 3, 0] == 255 and written[5, 5, 1] == 0
    ramp = (np.linspace(0, 1, 8, dtype=np.float32) * 255).astype(np.uint8)
    assert (written[0, :, 2] == ramp).all() and (written[7, :, 0] == ramp).all()


def test_file_record_byte_conversion_cuts_toward_zero(workdir, monkeypatch):
    pixels = np.array([[[0.0, 0.999, 1.0]]])  # tf, (1, 1, 3) -> greyscale 1 x 3
    monkeypatch.setattr(runlog, "normalise", lambda x: x)  # keep the values as given
    runlog.QuenthFile("IMAGE", "b.png", pixels, mode="tf")
    with Image.open(workdir / "b.png") as png:
        assert np.asarray(png).tolist() == [[0, 254, 255]]


@pytest.mark.parametrize("image", [
    np.linspace(0, 1, 3 * 160 * 120).reshape(3, 160, 120),  # smooth, long runs
    np.full((3, 16, 16), 0.25),
    np.random.default_rng(4).normal(size=(3, 64, 48)) ** 3,  # outliers: most bytes in a narrow band
])
def test_file_record_png_holds_the_pixels_exactly(workdir, image):
    record = runlog.QuenthFile("IMAGE", "img.png", image)
    with Image.open(workdir / "img.png") as png:
        png.load()
        written = np.asarray(png)
    assert np.array_equal(written, (record.pixels * 255).astype(np.uint8))


def test_file_record_of_five_channels_is_refused_and_writes_nothing(workdir):
    with pytest.raises(ValueError, match="1 to 4 channels"):
        runlog.QuenthFile("IMAGE", "img.png", np.zeros((4, 4, 5)), mode="tf")
    assert files_in(workdir) == []


def test_file_record_of_another_type_writes_nothing(workdir):
    pixels = object()
    record = runlog.QuenthFile("TEXT", "x.png", pixels)
    assert record.pixels is pixels and record.to_wandb_image() is None
    assert not (workdir / "x.png").exists()


def test_file_record_replaces_its_file_in_one_step(workdir):
    folder = workdir / "quenth_files"
    folder.mkdir()
    (folder / "x.png").write_bytes(b"earlier")
    (folder / "made_by_open").touch()
    runlog.QuenthFile("IMAGE", "quenth_files/x.png", images(1)[0])
    with Image.open(folder / "x.png") as png:
        assert png.format == "PNG"
    assert files_in(workdir) == ["quenth_files/made_by_open", "quenth_files/x.png"]
    # Made as open() makes a file, not with a temporary file's owner-only permissions.
    assert (folder / "x.png").stat().st_mode == (folder / "made_by_open").stat().st_mode


@pytest.mark.parametrize("error", [KeyboardInterrupt, OSError])
@pytest.mark.parametrize("earlier", [None, b"earlier image"])
def test_file_record_interrupted_inside_the_save_leaves_no_cut_off_file(workdir, monkeypatch,
                                                                        error, earlier):
    folder = workdir / "quenth_files"
    folder.mkdir()
    if earlier:
        (folder / "x.png").write_bytes(earlier)

    class StoppedMidway:
        """A file whose first write stops after the PNG signature."""

        def __init__(self, name, mode):
            self.file = open(name, mode)
            self.name = self.file.name

        def write(self, data):
            self.file.write(data[:8])
            self.file.flush()
            raise error("stopped")

        def close(self):
            self.file.close()

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.close()

    monkeypatch.setattr(runlog, "open", StoppedMidway, raising=False)
    with pytest.raises(error, match="stopped"):
        runlog.QuenthFile("IMAGE", "quenth_files/x.png", images(1)[0])
    assert files_in(workdir) == (["quenth_files/x.png"] if earlier else [])
    if earlier:
        assert (folder / "x.png").read_bytes() == earlier


# ---------------------------------------------------------------------------
# QuenthData

ROWS = np.array([["café", "fox", 0.5, 1e-05, float("nan"), None, 3, True, "extra"]], dtype=object)
COLUMNS = ["output_class", "target_class", "probs", "tiny", "missing", "none", "ix", "flag"]


def test_chart_record_writes_rows_and_chart_text(workdir):
    (workdir / "quenth_files").mkdir()
    record = runlog.QuenthData("VEGA", path="quenth_files/prototype_", columns=COLUMNS,
                               rows=ROWS, vega_preset="prototype_entanglement")
    text = (workdir / "quenth_files/prototype_prototype_entanglement.json").read_text()
    assert text == ('[{"output_class": "caf\\u00e9", "target_class": "fox", "probs": 0.5, '
                    '"tiny": 1e-05, "missing": NaN, "none": null, "ix": 3, "flag": true}]')
    assert record.rows == ROWS.tolist() and len(record.rows[0]) == 9
    assert list(record.vega_values[0]) == COLUMNS
    assert record.data == chartspecs.entanglement_chart(record.vega_values)
    assert record.to_wandb() is None
    assert (record.columns is COLUMNS and record.priority == 3
            and record.content_type == "VEGA")


def test_chart_record_with_other_presets(workdir):
    plain = runlog.QuenthData("VEGA", columns=["a"], rows=np.array([[1]]), vega_preset="mine")
    assert (workdir / "mine.json").read_text() == '[{"a": 1}]'
    assert not hasattr(plain, "data")
    rows = np.array([["cat", "cat", 0.5]], dtype=object)
    graph = runlog.QuenthData("VEGA", path="g_", columns=["target_class", "output_class", "e"],
                              rows=rows, vega_preset="entanglement_graph")
    # Written before the graph builder changes the rows in place.
    assert json.loads((workdir / "g_entanglement_graph.json").read_text()) == [
        {"target_class": "cat", "output_class": "cat", "e": 0.5}]
    assert graph.vega_values[0]["target_class"] == "" and len(graph.vega_values) == 2
    with pytest.raises(TypeError):
        runlog.QuenthData("VEGA", columns=["a"], rows=np.array([[1]]))


def test_chart_record_with_an_unencodable_cell_keeps_the_previous_file(workdir):
    def chart(rows):
        return runlog.QuenthData("VEGA", path="c_", columns=["a", "b"], rows=rows,
                                 vega_preset="mine")

    bad = np.array([[1, 2], [3, object()]], dtype=object)
    with pytest.raises(TypeError):
        chart(bad)
    assert files_in(workdir) == []
    chart(np.array([[1, 2]]))
    with pytest.raises(TypeError):
        chart(bad)
    assert (workdir / "c_mine.json").read_text() == '[{"a": 1, "b": 2}]'


def test_a_full_disk_keeps_the_previous_files_whole_and_names_them(workdir):
    # A file size limit stands in for a full disk: each write past it fails with EFBIG
    # (the interpreter ignores SIGXFSZ). Chart rows and images are replaced whole or not
    # at all, the errors name the files, and no temporary file is left.
    done = run_python("""
        import errno, os, resource
        import numpy as np
        from quenthor import runlog

        def chart(rows):
            runlog.QuenthData("VEGA", path="quenth_files/prototype_", columns=["a", "b"],
                              rows=np.array(rows, dtype=object),
                              vega_preset="prototype_entanglement")

        os.makedirs("quenth_files")
        chart([["cat", 0.5]])
        runlog.QuenthFile("IMAGE", "quenth_files/x.png", np.zeros((3, 2, 2)))
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        for write in (lambda: chart([["cat" * 40, 0.5]] * 100),
                      lambda: runlog.QuenthFile("IMAGE", "quenth_files/x.png",
                                                np.random.default_rng(0).random((3, 64, 64)))):
            try:
                write()
            except OSError as error:
                print(errno.errorcode[error.errno], error.filename)
    """, cwd=workdir)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "EFBIG quenth_files/prototype_prototype_entanglement.json",
        "EFBIG quenth_files/x.png"]
    assert files_in(workdir) == ["quenth_files/prototype_prototype_entanglement.json",
                                 "quenth_files/x.png"]
    text = (workdir / "quenth_files/prototype_prototype_entanglement.json").read_text()
    assert json.loads(text) == [{"a": "cat", "b": 0.5}]
    with Image.open(workdir / "quenth_files/x.png") as png:
        assert png.size == (2, 2)


def test_table_record_gives_wandb_copies_of_its_rows(monkeypatch):
    def table(columns, data):
        data[0].append("changed by the table")
        return data

    monkeypatch.setattr(runlog, "wandb", types.SimpleNamespace(Table=table))
    rows = np.array([["cat", 0.5], ["dog", 0.25]], dtype=object)
    record = runlog.QuenthData("WANDB_TABLE", columns=["c", "p"], rows=rows)
    data = record.to_wandb()
    assert all(copy is not row for copy, row in zip(data, record.rows))
    assert record.rows == [["cat", 0.5], ["dog", 0.25]]


def test_table_record(workdir):
    rows = np.array([["cat", 0.5], ["dog", 0.25]], dtype=object)
    record = runlog.QuenthData("WANDB_TABLE", "quenth_files/p_", ["c", "p"], rows)
    assert files_in(workdir) == []
    assert not hasattr(record, "vega_values") and not hasattr(record, "data")
    table = record.to_wandb()
    assert table.columns == ["c", "p"] and table.data == [["cat", 0.5], ["dog", 0.25]]
    assert table.data[0] is not record.rows[0]
    assert runlog.QuenthData("WANDB_TABLE", columns=["c"]).to_wandb() is None
    assert runlog.QuenthData("WANDB_TABLE", rows=rows).to_wandb() is None
    assert record.to_st("entity", "project") is None


# ---------------------------------------------------------------------------
# verbose_log


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("verbose, use_alpha, lists", [
    (1, True, {"": ("RGBA", 4)}),
    (2, False, {"": ("RGB", 3)}),
    (3, False, {"": ("RGB", 3), "_transformed": ("RGB", 3)}),
    (3, True, {"": ("RGBA", 4), "_transformed": ("RGBA", 4), "_alpha": ("L", 1),
               "_a": ("RGBA", 4), "_collapsed": ("RGB", 3)}),
])
def test_verbose_log_image_files(workdir, mode, verbose, use_alpha, lists):
    config = make_config([[2], [0, 1]], mode=mode, verbose=verbose, use_alpha=use_alpha)
    logger = new_logger(config, [[2], [0, 1]])
    sink = recorded(logger)
    channels = 4 if use_alpha else 3
    batch = verbose_step(logger, 7, channels=channels, mode=mode)
    [(step, data_log, file_log)] = sink.calls
    assert step == 7 and "wandb_table" not in data_log
    assert list(file_log) == ["_prototype" + suffix for suffix in lists]
    expected_files = []
    for suffix, (png_mode, _) in lists.items():
        records = file_log["_prototype" + suffix]
        names = [f"quenth_files/prototype_7_0_fox{suffix}.png",
                 f"quenth_files/prototype_7_1_cat+dog{suffix}.png"]
        assert [r.path for r in records] == names
        assert [r.caption for r in records] == ["fox: 0.625", "cat+dog: 0.750"]
        assert all(r.mode == mode and r.content_type == "IMAGE" for r in records)
        for name in names:
            with Image.open(workdir / name) as png:
                assert (png.mode, png.size) == (png_mode, (5, 4))
        expected_files += names
    assert files_in(workdir) == sorted(expected_files)
    if "_alpha" in lists:
        alpha = batch[0, -1] if mode == "pt" else batch[0, :, :, -1]
        span = alpha.max() - alpha.min()
        assert np.allclose(file_log["_prototype_alpha"][0].pixels, (alpha - alpha.min()) / span)
        assert np.array_equal(file_log["_prototype_a"][0].pixels, file_log["_prototype"][0].pixels)


@pytest.mark.parametrize("type, verbose", [("prototype", 0), ("prototype", -3),
                                           ("baseline", 2)])
def test_verbose_log_of_a_quiet_run_does_nothing(workdir, type, verbose):
    logger = new_logger(make_config([[2], [0]], verbose=verbose), [[2], [0]], type=type)
    sink = recorded(logger)
    verbose_step(logger, 5, final=True)
    assert sink.calls == [] and files_in(workdir) == []


def test_verbose_log_names_isolation_files_by_base_and_target(workdir):
    config = make_config([[1]])
    logger = new_logger(config, [[1], [0]], type="isolation", base=[2])
    sink = recorded(logger)
    verbose_step(logger, 999)
    [(_, _, file_log)] = sink.calls
    assert [r.path for r in file_log["fox_isolation"]] == [
        "quenth_files/isolation_999_0_base_fox_target_dog.png",
        "quenth_files/isolation_999_1_base_fox_target_cat.png"]


def test_verbose_log_of_a_batch_longer_than_its_targets_fails_after_writing_theirs(workdir):
    logger = new_logger(make_config([[2], [0]]), [[2], [0]])
    sink = recorded(logger)
    batch = images(3)
    with pytest.raises(IndexError):
        logger.verbose_log(4, LOGITS, PROBS, None, batch, batch, batch, ORIG)
    assert files_in(workdir) == ["quenth_files/prototype_4_0_fox.png",
                                 "quenth_files/prototype_4_1_cat.png"]
    assert sink.calls == []


@pytest.mark.parametrize("type, records", [
    ("prototype", ["wandb_table", "prototype_entanglement"]),
    ("saliency", ["wandb_table"]),
    ("baseline", []),
])
def test_final_verbose_log_adds_table_records(type, records):
    logger = new_logger(make_config([[2], [0]], verbose=3), [[2], [0]], type=type)
    sink = recorded(logger)
    verbose_step(logger, 9, final=True)
    [(step, data_log, file_log)] = sink.calls
    assert list(data_log)[len(data_log) - len(records):] == records
    assert [k for k in data_log if k in ("wandb_table", "prototype_entanglement")] == records
    assert list(file_log) == [f"_{type}", f"_{type}_transformed"]
    assert hasattr(logger, "table") == (type != "baseline")
    if records:
        table = data_log["wandb_table"]
        assert table.columns == logger.columns[:-1] and table.path == f"quenth_files/{type}_"
        assert table.rows == logger.table[:, :-1].tolist()


def test_prototype_chart_rows_file(workdir):
    logger = new_logger(make_config([[2], [0]]), [[2], [0]])
    sink = recorded(logger)
    verbose_step(logger, 9, final=True)
    [(_, data_log, _)] = sink.calls
    text = (workdir / "quenth_files/prototype_prototype_entanglement.json").read_text()
    rows = json.loads(text)
    entanglement = utils.calc_entanglement(ORIG, LOGITS).ravel().tolist()
    assert rows == [
        {"output_class": CLASSES[c], "target_class": ["fox", "cat"][b],
         "logits": LOGITS[b, c], "probs": PROBS[b, c], "entanglement": entanglement[3 * b + c],
         "orig_logits": ORIG[b, c], "output_ix": c, "target_ix": [2, 0][b]}
        for b in range(2) for c in range(3)]
    assert all(list(row) == list(rows[0]) for row in rows)
    assert text.startswith('[{"output_class": "cat", "target_class": "fox", "logits": 1.0, ')
    chart = data_log["prototype_entanglement"]
    assert json.loads(chart.data)["data"]["values"] == rows
    assert data_log["wandb_table"].rows[2][8] is not None  # Weights & Biases image cell


# ---------------------------------------------------------------------------
# Result table and get_table


def prototype_logger(targets, config=None):
    config = config or make_config(targets)
    logger = new_logger(config, targets)
    recorded(logger)
    verbose_step(logger, 9, logits=LOGITS[:len(targets)], probs=PROBS[:len(targets)],
                 orig=ORIG[:len(targets)], final=True)
    return logger, config


def test_prototype_table_and_projection():
    logger, _ = prototype_logger([[2], [0]])
    assert logger.columns == ["output_class", "target_class", "logits", "probs", "entanglement",
                              "orig_logits", "output_ix", "target_ix", "input", "input"]
    assert logger.table[:, 6].tolist() == [0, 1, 2, 0, 1, 2]
    assert logger.table[:, 7].tolist() == [2, 2, 2, 0, 0, 0]
    names, rows = logger.get_table()
    assert names == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    entanglement = utils.calc_entanglement(ORIG, LOGITS).ravel().tolist()
    assert rows.tolist() == [
        [CLASSES[c], ["fox", "cat"][b], LOGITS[b, c], PROBS[b, c], entanglement[3 * b + c],
         {(0, 2): "quenth_files/prototype_9_0_fox.png",
          (1, 0): "quenth_files/prototype_9_1_cat.png"}.get((b, c))]
        for b in range(2) for c in range(3)]
    # The Logger keeps its records; a second call gives the same.
    assert isinstance(logger.table[2, 9], runlog.QuenthFile)
    again = logger.get_table()
    assert again[0] == names and again[1].tolist() == rows.tolist()


def test_prototype_images_by_first_class():
    # A target of two classes gets its image in its first class's row only; two targets
    # sharing a first class each keep their own image in their own block of rows.
    logger, _ = prototype_logger([[1], [1, 2]])
    _, rows = logger.get_table()
    images = rows[:, -1].tolist()
    assert images == [None, "quenth_files/prototype_9_0_dog.png", None,
                      None, "quenth_files/prototype_9_1_dog+fox.png", None]


def test_batches_of_targets_fill_one_table_as_one_run_would(workdir):
    # Three targets, one of them repeated, run as two batches: rows 0 and 2 (the copies of
    # a repeated target stay together), then row 1.
    targets = [[2], [0], [2]]
    logits = np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0], [0.5, 0.25, 2.0]])
    probs = np.array([[0.125, 0.25, 0.625], [0.5, 0.25, 0.25], [0.25, 0.25, 0.5]])
    orig = np.array([[0.5, 0.5, 0.5], [1.0, 2.0, 0.0], [0.0, 1.0, 0.5]])
    config = make_config(targets)
    whole = new_logger(config, targets)
    whole_sink = recorded(whole)
    verbose_step(whole, 9, logits=logits, probs=probs, orig=orig, final=True)
    whole_names, whole_rows = whole.get_table()
    whole_files = files_in(workdir)
    for path in whole_files:
        os.remove(workdir / path)

    batched = new_logger(config, targets)
    sink = recorded(batched)
    batch = images(3)
    collapsed = images(3, seed=1)
    for rows in ([0, 2], [1]):
        retarget(batched, config, [targets[r] for r in rows], "prototype")
        batched.place(rows)
        batched.verbose_log(9, logits[rows], probs[rows], None, batch[rows], batch[rows],
                            collapsed[rows], orig[rows], final=True)
    names, table_rows = batched.get_table()
    assert names == whole_names and table_rows.tolist() == whole_rows.tolist()
    assert files_in(workdir) == whole_files  # numbered as the call's targets
    assert "prototype_9_2_fox.png" in " ".join(whole_files)
    # The table goes out once, whole, with the last batch.
    first, last = sink.calls
    assert "wandb_table" not in first[1]
    assert last[1]["wandb_table"].rows == whole_sink.calls[0][1]["wandb_table"].rows
    assert (last[1]["prototype_entanglement"].vega_values ==
            whole_sink.calls[0][1]["prototype_entanglement"].vega_values)
    # A later update forgets the placing.
    retarget(batched, config, targets, "prototype")
    assert batched.target_positions is None
    with pytest.raises(ValueError, match="2 positions for a run of 3 targets"):
        batched.place([0, 1])


def test_isolation_fills_empty_image_cells_of_its_prototype():
    logger, config = prototype_logger([[2], [0]])
    retarget(logger, config, [[0], [1]], "isolation", base=[2])
    verbose_step(logger, 20, final=True)
    retarget(logger, config, [[0]], "isolation", base=[0])
    verbose_step(logger, 21, logits=LOGITS[:1], probs=PROBS[:1], final=True)
    names, rows = logger.get_table()
    assert names[-1] == "input" and len(names) == 6
    assert rows[:, -1].tolist() == [
        "quenth_files/isolation_20_0_base_fox_target_cat.png",
        "quenth_files/isolation_20_1_base_fox_target_dog.png",
        "quenth_files/prototype_9_0_fox.png",
        "quenth_files/prototype_9_1_cat.png",  # already filled: the isolation leaves it
        None, None]


def test_saliency_table_is_rebuilt_by_each_run():
    config = make_config([[2], [0]], verbose=1)
    logger = new_logger(config, [[1]], type="saliency")
    recorded(logger)
    verbose_step(logger, 3, logits=LOGITS[:1], probs=PROBS[:1], final=True)
    retarget(logger, config, [[2], [0]], "saliency")
    batch = images(2)
    logger.verbose_log(4, LOGITS, PROBS, None, batch, batch, batch, ORIG, True)  # final by position
    names, rows = logger.get_table()
    assert names == ["output_class", "logits", "probs", "input"]
    assert rows.tolist() == [["fox", 3.0, 0.625, "quenth_files/saliency_4_0_fox.png"],
                             ["cat", 4.0, 0.5, "quenth_files/saliency_4_1_cat.png"]]
    assert logger.columns == ["output_class", "logits", "probs", "input", "input"]


# A table of more than WHOLE_TABLE_ROWS rows: every class of a large model


@pytest.fixture
def large_tables(monkeypatch):
    """Tables of more than 4 rows count as large: 2 targets of 3 classes make one."""
    monkeypatch.setattr(runlog, "WHOLE_TABLE_ROWS", 4)
    monkeypatch.setattr(runlog, "TOP_CLASSES", 2)


def most_entangled(row, own, count):
    order = [c for c in np.argsort(-row, kind="stable") if c != own][:count]
    return ", ".join(f"{CLASSES[c]} ({row[c]:.2f})" for c in order)


def test_a_large_table_goes_as_a_summary_a_chart_of_the_most_entangled_and_a_file(
        workdir, large_tables, capsys):
    logger, config = prototype_logger([[2], [0]])
    [(_, data_log, _)] = logger.logging_fn.calls
    entanglement = utils.calc_entanglement(ORIG, LOGITS)
    summary = data_log["wandb_table"]
    assert summary.columns == ["target_class", "target_ix", "logits", "probs", "entanglement",
                               "most_entangled", "input"]
    assert [row[:6] for row in summary.rows] == [
        [label, own, LOGITS[b, own], PROBS[b, own], entanglement[b, own],
         most_entangled(entanglement[b], own, 2)]
        for b, (label, own) in enumerate([("fox", 2), ("cat", 0)])]
    assert all(row[6] is not None for row in summary.rows)  # each prototype's image
    # The chart: each target's 2 most entangled classes, in the table's order.
    chart = data_log["prototype_entanglement"]
    shown = [(row["target_class"], row["output_class"]) for row in chart.vega_values]
    expected = [(label, CLASSES[c]) for b, label in enumerate(["fox", "cat"])
                for c in sorted(np.argsort(-entanglement[b], kind="stable")[:2])]
    assert shown == expected
    assert json.loads((workdir / "quenth_files/prototype_prototype_entanglement.json")
                      .read_text()) == chart.vega_values
    # The whole table, in one file.
    assert summary.whole_table == "quenth_files/prototype_result_table.npz"
    with np.load(workdir / summary.whole_table) as whole:
        assert whole["output_class"].tolist() == CLASSES
        assert whole["target_class"].tolist() == ["fox", "cat"]
        assert whole["target_ix"].tolist() == [2, 0]
        for name, values in [("logits", LOGITS), ("probs", PROBS), ("orig_logits", ORIG),
                             ("entanglement", entanglement)]:
            np.testing.assert_array_equal(whole[name], values)
        assert whole["image_rows"].tolist() == [2, 3]
        assert whole["image_paths"].tolist() == ["quenth_files/prototype_9_0_fox.png",
                                                 "quenth_files/prototype_9_1_cat.png"]
    assert capsys.readouterr().out == (
        "The result table has 6 rows (2 targets x 3 classes): the entanglement chart shows "
        "each target's 2 most entangled classes, and the Weights & Biases table one row per "
        "target; the whole table is in quenth_files/prototype_result_table.npz.\n")
    assert len(logger.get_table()[1]) == 6  # the call's DataFrame holds every row

    # The isolations: only the last sends the table, which then holds their images.
    retarget(logger, config, [[0], [1]], "isolation", base=[2])
    verbose_step(logger, 20, final=True)
    retarget(logger, config, [[1]], "isolation", base=[0])
    verbose_step(logger, 21, logits=LOGITS[:1], probs=PROBS[:1], final=True)
    first, last = logger.logging_fn.calls[1:]
    assert "wandb_table" not in first[1] and "prototype_entanglement" not in last[1]
    assert len(last[1]["wandb_table"].rows) == 2
    with np.load(workdir / summary.whole_table) as whole:
        assert whole["image_rows"].tolist() == [0, 1, 2, 3, 4]
    assert capsys.readouterr().out == ""  # said once


def test_wandb_gets_a_table_past_its_row_limit_in_parts_and_the_whole_table_as_an_artifact(
        fakes, workdir, monkeypatch):
    def table(columns, data):
        return ("wandb.Table", columns, data)

    table.MAX_ROWS = 3

    class Artifact:
        def __init__(self, name, type):
            self.name, self.type, self.files = name, type, []

        def add_file(self, path):
            self.files.append(path)

    monkeypatch.setattr(runlog.wandb, "Table", table, raising=False)
    monkeypatch.setattr(runlog.wandb, "Artifact", Artifact, raising=False)
    monkeypatch.setattr(runlog.wandb, "log_artifact",
                        lambda artifact: fakes.events.append(("wandb.log_artifact", artifact)),
                        raising=False)
    logger = new_logger(make_config([[0]], **wandb_options("abc")), [[0]])
    rows = np.array([[k, k / 2] for k in range(7)], dtype=object)
    summary = runlog.QuenthData("WANDB_TABLE", columns=["k", "half"], rows=rows)
    summary.whole_table = "quenth_files/prototype_result_table.npz"
    del fakes.events[:]
    logger.logging_fn(3, {"wandb_table": summary, "small": runlog.QuenthData(
        "WANDB_TABLE", columns=["k"], rows=np.array([[1]]))}, {})
    logger.finish()
    (_, (logged,), _), (_, artifact), (finished, *_) = fakes.events
    assert finished == "wandb.finish"
    assert logged == {
        "wandb_table": ("wandb.Table", ["k", "half"], [[0, 0.0], [1, 0.5], [2, 1.0]]),
        "wandb_table_2": ("wandb.Table", ["k", "half"], [[3, 1.5], [4, 2.0], [5, 2.5]]),
        "wandb_table_3": ("wandb.Table", ["k", "half"], [[6, 3.0]]),
        "small": ("wandb.Table", ["k"], [[1]]),
        "run_step": 3}
    assert (artifact.name, artifact.type, artifact.files) == (
        "result_table", "result_table", ["quenth_files/prototype_result_table.npz"])


@pytest.mark.parametrize("type", ["baseline", "feature_isolation"])
def test_get_table_of_other_run_types(type):
    logger, config = prototype_logger([[2], [0]])
    retarget(logger, config, [[0]], type)
    assert logger.get_table() == (None, None)


@pytest.mark.parametrize("verbose", [0, -1])
def test_quiet_runs_still_return_their_tables(workdir, verbose):
    config = make_config([[2], [0]], verbose=verbose)
    logger = new_logger(config, [[2], [0]])
    sink = recorded(logger)
    verbose_step(logger, 9, final=True)
    names, rows = logger.get_table()
    assert names[-1] == "input" and rows.shape == (6, 6)
    assert rows[:, -1].tolist() == [None] * 6
    assert rows[2, :4].tolist() == ["fox", "fox", 3.0, 0.625]

    retarget(logger, config, [[0]], "isolation", base=[2])
    verbose_step(logger, 10, logits=LOGITS[:1], probs=PROBS[:1], final=True)
    assert logger.get_table()[1][:, -1].tolist() == [None] * 6

    retarget(logger, config, [[2], [0]], "saliency")
    verbose_step(logger, 11, final=True)
    assert logger.get_table()[1].tolist() == [["fox", 3.0, 0.625, None], ["cat", 4.0, 0.5, None]]
    assert sink.calls == [] and files_in(workdir) == []


@pytest.mark.parametrize("verbose", [0, 3])
@pytest.mark.parametrize("type", ["isolation", "feature_isolation", "baseline"])
def test_final_logs_of_runs_without_a_table_add_no_table(type, verbose):
    # An isolation without a prototype table has nothing to fill; other run types build
    # none. The final log still logs the run's images.
    logger = new_logger(make_config([[0]], verbose=verbose), [[0]], type=type, base=[2])
    sink = recorded(logger)
    verbose_step(logger, 1, logits=LOGITS[:1], probs=PROBS[:1], final=True)
    assert not hasattr(logger, "table")
    assert len(sink.calls) == (verbose > 0)
    for _, data_log, file_log in sink.calls:
        assert "wandb_table" not in data_log and file_log


# ---------------------------------------------------------------------------
# Labels and run types in file names


def test_labels_and_run_types_cannot_leave_the_output_folder(workdir, monkeypatch):
    def hostile_labels(classes, class_list, probs=None):
        return ["../../a/b\\c\n" for _ in classes]

    monkeypatch.setattr(runlog, "get_labels", hostile_labels)
    logger = new_logger(make_config([[2]], verbose=3), [[2]], type="../../t", base=[0])
    sink = recorded(logger)
    verbose_step(logger, "../s", logits=LOGITS[:1], probs=PROBS[:1])
    [(_, _, file_log)] = sink.calls
    assert logger.file_path == "quenth_files/.._.._t_"
    assert logger.base_class_labels == "../../a/b\\c\n"  # log keys keep the labels
    assert list(file_log)[0] == "../../a/b\\c\n_../../t"
    assert files_in(workdir) == [
        "quenth_files/.._.._t_.._s_0_base_.._.._a_b_c__target_.._.._a_b_c_.png",
        "quenth_files/.._.._t_.._s_0_base_.._.._a_b_c__target_.._.._a_b_c__transformed.png"]


def test_ordinary_labels_keep_their_names(workdir):
    config = make_config([[0], [1]], class_list=["café", "two words", "x.y"])
    logger = new_logger(config, [[0, 2], [1]], base=[2])
    recorded(logger)
    verbose_step(logger, 1)
    assert files_in(workdir) == ["quenth_files/prototype_1_0_base_x.y_target_café+x.y.png",
                                 "quenth_files/prototype_1_1_base_x.y_target_two words.png"]


# ---------------------------------------------------------------------------
# Runs of one Logger whose file names would meet


def test_later_runs_take_variants_of_names_an_earlier_run_gave_out(workdir):
    config = make_config([[2], [0]], class_list=["cat", "fox_a", "fox"], verbose=3,
                         use_alpha=True)
    logger = new_logger(config, [[2], [0]], type="saliency")
    sink = recorded(logger)
    written = set()

    def logged(step, **kwargs):
        verbose_step(logger, step, channels=4, **kwargs)
        paths = [r.path for records in sink.calls[-1][2].values() for r in records]
        written.update(paths)
        return paths

    def names(step, stems, suffixes=(".png", "_transformed.png", "_alpha.png", "_a.png",
                                     "_collapsed.png")):
        return [f"quenth_files/saliency_{step}_{stem}{suffix}"
                for suffix in suffixes for stem in stems]

    assert logged(3) == names(3, ["0_fox", "1_cat"])
    assert logged(3) == names(3, ["0_fox", "1_cat"])  # a run may log one step twice
    retarget(logger, config, [[2], [0]], "saliency")
    assert logged(3) == names(3, ["0_fox~2", "1_cat~2"])
    assert logged(4) == names(4, ["0_fox", "1_cat"])  # no earlier run named these
    retarget(logger, config, [[2], [0]], "saliency")
    assert logged(3) == names(3, ["0_fox~3", "1_cat~3"])
    # The label fox_a meets the "_a" list of fox: its one list takes the variant.
    config.verbose = 1
    retarget(logger, config, [[1]], "saliency")
    assert logged(3, logits=LOGITS[:1], probs=PROBS[:1]) == names(3, ["0_fox_a~2"], [".png"])
    assert files_in(workdir) == sorted(written)


# ---------------------------------------------------------------------------
# Weights & Biases, offline


@pytest.fixture
def offline_wandb(tmp_path, monkeypatch):
    folder = tmp_path / "wandb-home"
    folder.mkdir()
    monkeypatch.setenv("WANDB_MODE", "offline")
    for variable in ("WANDB_DIR", "WANDB_CONFIG_DIR", "WANDB_CACHE_DIR", "WANDB_DATA_DIR"):
        monkeypatch.setenv(variable, str(folder))
    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    monkeypatch.delenv("WANDB_SILENT", raising=False)
    yield folder
    # wandb keeps its folders for the life of the process; the next test gets its own.
    import wandb
    wandb.teardown()


def files_containing(folder, secrets):
    found = []
    for path in Path(folder).rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            found += [(str(path), s) for s in secrets if s.encode() in data]
    return found


def test_wandb_offline_run_receives_the_configuration(workdir, offline_wandb):
    import wandb

    config = make_config([[2], [0]], verbose=3, wandb_api_key=WANDB_KEY, wandb_entity=None)
    logger = new_logger(config, [[2], [0]], objectives=[obj_a])
    try:
        run_config = dict(wandb.run.config)
        assert run_config["type"] == "prototype"
        assert run_config["objectives"] == ["obj_a"]
        assert run_config["target class labels"] == ["fox", "cat"]
        assert run_config["class_list"] == CLASSES
        assert "quenth_api_key" not in run_config and "wandb_api_key" not in run_config
        assert os.environ["WANDB_API_KEY"] == WANDB_KEY
        logger.step_log(0, LOGITS, PROBS, np.array([[1.0, 2.0]]))
        verbose_step(logger, 1, losses=np.array([[1.0, 2.0]]), final=True)
    finally:
        logger.finish()
    assert wandb.run is None
    # The environment is as the run found it: no key for child processes to inherit.
    assert not {"WANDB_API_KEY", "WANDB_SILENT"} & set(os.environ)
    # The run file is written by wandb's service process; ending it flushes the file.
    wandb.teardown()
    [run_file] = offline_wandb.rglob("run-*.wandb")
    assert b"target class labels" in run_file.read_bytes()
    media = sorted(p.name.split("_1_")[0] for p in offline_wandb.rglob("media/*/*"))
    assert media == ["_prototype"] * 2 + ["_prototype_transformed"] * 2 + ["wandb_table"]
    assert files_containing(workdir, [DASH_KEY, WANDB_KEY]) == []


def png_bytes(path):
    with Image.open(path) as png:
        return png.mode, png.size, png.tobytes()


def test_wandb_receives_the_pixels_of_the_local_files(workdir, offline_wandb):
    # Read back what the offline run stored, as wandb's own reader would: every image,
    # logged as media or inside the table, must be the local PNG, not a black copy.
    config = make_config([[2], [0]], verbose=3, use_alpha=True, wandb_api_key=WANDB_KEY,
                         wandb_entity=None)
    logger = new_logger(config, [[2], [0]])
    try:
        verbose_step(logger, 1, channels=4, final=True)
        table = logger.table
    finally:
        logger.finish()
    local = {}
    for suffix in ("", "_transformed", "_alpha", "_a", "_collapsed"):
        paths = [f"quenth_files/prototype_1_{i}_{label}{suffix}.png"
                 for i, label in enumerate(["fox", "cat"])]
        local["_prototype" + suffix] = sorted(png_bytes(workdir / p) for p in paths)
    logged = {key: [] for key in local}
    for path in offline_wandb.rglob("media/images/*.png"):
        logged[path.name.rsplit("_", 2)[0]].append(png_bytes(path))
    assert {key: sorted(images) for key, images in logged.items()} == local
    assert {mode for images in local.values() for mode, _, _ in images} == {"RGBA", "RGB", "L"}

    # The table's image cells, and the copies that the table's artifact stages.
    cells = [(table[r, 8], table[r, 9]) for r in range(len(table)) if table[r, 9] is not None]
    assert len(cells) == 2
    for image, record in cells:
        assert (image.image.mode, image.image.size, image.image.tobytes()) == \
            png_bytes(workdir / record.path)
    staged = [png_bytes(p) for p in offline_wandb.rglob("*")
              if p.is_file() and "media" not in p.parts
              and p.read_bytes().startswith(b"\x89PNG")]
    assert staged and all(image in local["_prototype"] for image in staged)


# ---------------------------------------------------------------------------
# The dashboard, over HTTP to the local stand-in service


@pytest.fixture
def dashboard_keys():
    return {DASH_KEY}


@pytest.fixture
def dashboard_loggers():
    made = []
    yield made
    # The client also ends its job at exit; this service is gone by then.
    for logger in made:
        atexit.unregister(logger.quenth_run.finish)


def test_the_sinks_work_below_the_priority_of_the_calling_thread(
        workdir, offline_wandb, dashboard, dashboard_loggers, monkeypatch):
    # The model's threads must keep their cores: every sink's work runs on threads of
    # its own, nicer than the thread that logs.
    import threading
    import wandb

    def niceness():
        return os.getpriority(os.PRIO_PROCESS, threading.get_native_id())

    seen = {"files": set(), "wandb": set(), "dashboard": set()}

    def note(sink):
        seen[sink].add((threading.current_thread() is threading.main_thread(), niceness()))

    def noting(sink, function):
        def noted(*args, **kwargs):
            note(sink)
            return function(*args, **kwargs)
        return noted

    def opening(name, mode):  # how an image record opens its PNG file
        if name.endswith(".png"):
            note("files")
        return open(name, mode)

    monkeypatch.setattr(runlog, "open", opening, raising=False)
    monkeypatch.setattr(eventlink.QuenthLogger, "log_thread",
                        noting("dashboard", eventlink.QuenthLogger.log_thread))
    config = make_config([[2], [0]], verbose=3, quenth_logging=True,
                         wandb_api_key=WANDB_KEY, wandb_entity=None)
    logger = new_logger(config, [[2], [0]])
    dashboard_loggers.append(logger)
    monkeypatch.setattr(wandb, "log", noting("wandb", wandb.log))  # the run's, once started
    try:
        verbose_step(logger, 1, final=True)
    finally:
        logger.finish()
    assert seen == {sink: {(False, min(niceness() + 10, 19))} for sink in seen}


def test_dashboard_gets_every_log_call_of_three_runs(workdir, dashboard, dashboard_loggers):
    config = make_config([[2], [0]], quenth_logging=True, verbose=2)
    logger = new_logger(config, [[2], [0]])
    dashboard_loggers.append(logger)
    [job] = dashboard.jobs()
    assert job["config"]["type"] == "prototype"
    assert job["config"]["target class labels"] == ["fox", "cat"]
    assert "quenth_api_key" not in job["config"] and DASH_KEY not in job["raw"]

    logger.step_log(0, LOGITS, PROBS, None)
    verbose_step(logger, 1, final=True)
    retarget(logger, config, [[0], [1]], "isolation", base=[2])
    verbose_step(logger, 2, final=True)
    retarget(logger, config, [[2], [0]], "saliency")
    verbose_step(logger, 3, final=True)
    names, rows = logger.get_table()
    logger.finish()

    # Log threads may finish out of order; the steps tell the calls apart.
    records = sorted(dashboard.records(job["job_id"]), key=lambda r: r["step"])
    assert [r["step"] for r in records] == [0, 1, 2, 3]
    assert records[0]["payload"]["data"] == [
        {"name": "_prototype_probs", "type": "NUMBER", "priority": 3,
         "value": {"target_fox_output_fox": 0.625, "target_cat_output_cat": 0.5}}]
    by_kind = [sorted((e["type"], e["name"]) for e in r["payload"]["data"]) for r in records[1:]]
    assert by_kind == [
        [("IMAGE", "_prototype"), ("IMAGE", "_prototype"), ("NUMBER", "_prototype_probs"),
         ("VEGA", "prototype_entanglement")],
        [("IMAGE", "fox_isolation"), ("IMAGE", "fox_isolation"),
         ("NUMBER", "fox_isolation_probs")],
        [("IMAGE", "_saliency"), ("IMAGE", "_saliency"), ("NUMBER", "_saliency_probs")],
    ]
    chart = [e for e in records[1]["payload"]["data"] if e["type"] == "VEGA"][0]
    assert chart["value"] == chartspecs.entanglement_chart(
        json.loads((workdir / "quenth_files/prototype_prototype_entanglement.json").read_text()))

    # Every PNG the runs wrote was uploaded, byte for byte, and is named in a record.
    pngs = sorted(p for p in files_in(workdir / "quenth_files") if p.endswith(".png"))
    uploads = dashboard.uploads(job["job_id"])
    assert sorted(u["entity_name"] for u in uploads) == pngs
    for upload in uploads:
        assert upload["data"] == (workdir / "quenth_files" / upload["entity_name"]).read_bytes()
    keys = {e["value"]["key"] for r in records for e in r["payload"]["data"]
            if e["type"] == "IMAGE"}
    assert keys == {u["key"] for u in uploads}

    [end] = dashboard.job_ends(job["job_id"])
    assert (end["error"], end["error_message"]) == (False, None)
    assert rows[:, -1].tolist() == ["quenth_files/saliency_3_0_fox.png",
                                    "quenth_files/saliency_3_1_cat.png"]

    # The key travels only in the header of the API requests, never in a body or file.
    for request in dashboard.requests():
        assert DASH_KEY not in (request["body"] or "")
        assert request["api_key_present"] == (request["kind"] != "upload_put")
    assert all(DASH_KEY not in r["raw"] for r in records)
    assert files_containing(workdir / "quenth_files", [DASH_KEY]) == []
