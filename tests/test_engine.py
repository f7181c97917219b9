"""Tests of quenthor.engine's call protocol: generate drives recording stand-ins for the
optimisation loop and the perturbation (put into sys.modules, which generate reads on
every call), so each run's keywords, their values and order, the printed messages,
the result table's sort and the results dictionary can be checked exactly. The
transforms and objectives are the package's own. The configuration tests run the
package's own loops on a tiny model that counts its calls. display_df runs under Agg."""

import copy
import json
import pathlib
import sys
import types

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402

from quenthor import engine, objectives, tf_objectives, tf_transforms, transforms  # noqa: E402

CLASSES = ["ant", "bee", "cat", "dog", "eel"]
SMALL = {"pt": [3, 4, 4], "tf": [4, 4, 3]}

GENERATOR_KEYWORDS = ["config", "model", "target_mask", "input", "objectives",
                      "objective_weights", "post_processing", "transforms", "alpha_mask", "type",
                      "logger"]
PROTOTYPE_KEYWORDS = ["config", "model", "target_mask", "input", "objectives",
                      "objective_weights", "post_processing", "transforms", "alpha_mask",
                      "logger", "type"]
ISOLATION_KEYWORDS = ["config", "model", "target_mask", "input", "objectives",
                      "objective_weights", "post_processing", "transforms", "alpha_mask", "type",
                      "base_classes", "logger"]
PERTURBATION_KEYWORDS = ["config", "model", "target_mask", "input", "post_processing", "type",
                         "base_classes", "logger"]
MODULES = {"pt": (transforms, objectives), "tf": (tf_transforms, tf_objectives)}


class FakeLogger:
    """Builds a result table the way the run logger shapes it, from the run's mask; a
    prototype run over a batch of the call's targets fills their rows."""

    def __init__(self, events, verbose, *values):
        self.events = events
        self.verbose = verbose
        self.prototype_rows = {}  # call-wide target -> its rows
        self.update(*values)

    def update(self, config, target_mask, objectives, transforms, base_classes, type):
        self.type = type
        self.target_mask = target_mask
        self.positions = None

    def place(self, positions):
        self.positions = positions

    def step_log(self, step, logits, probs, losses):
        pass

    def verbose_log(self, step, logits, probs, losses, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        if final:
            self.final_log(logits)

    def final_log(self, logits):
        if self.verbose <= 0:
            return
        names = ["output_class", "logits", "probs", "input"]
        if self.type == "prototype":
            positions = self.positions or range(len(logits))
            for row, t in enumerate(positions):
                self.prototype_rows[t] = [[o, t, logits[row, o], 0.0, float(t * 10 + o), None]
                                          for o in range(logits.shape[1])]
            rows = [row for t in sorted(self.prototype_rows) for row in self.prototype_rows[t]]
            self.table = ["output_class", "target_class", "logits", "probs", "entanglement",
                          "input"], rows
        elif self.type == "saliency":
            rows = [[int(np.flatnonzero(m)[0]), 0.0, float(np.flatnonzero(m)[0]) / 10, None]
                    for m in self.target_mask]
            self.table = names, rows

    def get_table(self):
        self.events.append("get_table")
        return self.table[0], np.array(self.table[1], dtype=object)

    def finish(self):
        self.events.append("finish")


class Backend:
    """Recording stand-ins for generator, hierarchical_perturbation and the loop's Logger,
    which the engine makes for a call's first run unless a baseline run made it."""

    def __init__(self, logits=None):
        self.runs = []  # (function name, keyword names in order, keywords)
        self.events = []
        self.loggers = 0
        self.logits = logits

    def logits_for(self, batch, classes):
        if self.logits is not None:
            return np.array(self.logits[: len(batch)], dtype=float)
        return np.tile(np.arange(classes, dtype=float), (len(batch), 1))

    def Logger(self, *values):  # noqa: N802
        self.loggers += 1
        return FakeLogger(self.events, values[0].verbose, *values)

    def run(self, name, kwargs):
        self.runs.append((name, list(kwargs), kwargs))
        self.events.append(kwargs["type"])
        logger = kwargs["logger"]
        values = (kwargs["config"], kwargs["target_mask"], kwargs.get("objectives", []),
                  kwargs.get("transforms"), kwargs.get("base_classes"), kwargs["type"])
        if logger is None:
            logger = self.Logger(*values)
        else:
            logger.update(*values)
        logits = self.logits_for(kwargs["target_mask"], kwargs["target_mask"].shape[1])
        images = kwargs["input"]
        logger.verbose_log(0, logits, logits, None, images, images, images, logits, final=True)
        return images, logits, logger

    def generator(self, **kwargs):
        return self.run("generator", kwargs)

    def hierarchical_perturbation(self, **kwargs):
        return self.run("hierarchical_perturbation", kwargs)

    def of(self, name):
        return [kwargs for run, _, kwargs in self.runs if run == name]

    def loop_module(self, name):
        loop = types.ModuleType(name)
        loop.generator = self.generator
        loop.Logger = self.Logger
        return loop


@pytest.fixture
def backend(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    fake = Backend()
    for prefix in ("quenthor.", "quenthor.tf_"):
        loop = fake.loop_module(prefix + "generation")
        perturbation = types.ModuleType(prefix + "saliency")
        perturbation.hierarchical_perturbation = fake.hierarchical_perturbation
        monkeypatch.setitem(sys.modules, loop.__name__, loop)
        monkeypatch.setitem(sys.modules, perturbation.__name__, perturbation)
    return fake


def options(mode="pt", **extra):
    return {"quenth_api_key": "k", "quenth_logging": False, "input_dim": list(SMALL[mode]),
            "max_steps": 3, **extra}


def names(functions):
    return [f.__name__ for f in functions]


def run_generate(mode="pt", targets=None, samples=None, model=None, **extra):
    model = CountingModel(mode) if model is None else model
    return engine.generate("engine-test", model, CLASSES, options(mode, **extra), targets,
                           samples=samples, device="cpu", mode=mode)


def printed_lines(capsys):
    return [line for line in capsys.readouterr().out.splitlines() if line]


# ---------------------------------------------------------------------------
# Call frame


@pytest.mark.parametrize("mode", ["TF", "PT", None, "torch"])
def test_invalid_mode_refused_before_anything(backend, monkeypatch, capsys, mode):
    monkeypatch.setattr(engine, "get_device", lambda mode: pytest.fail("device looked up"))
    with pytest.raises(ValueError) as error:
        engine.generate("p", None, CLASSES, options(), mode=mode)
    assert str(error.value) == 'Invalid mode. Please set mode = either "pt" or "tf".'
    assert capsys.readouterr().out == ""
    assert backend.runs == []


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_prototype_call_protocol(backend, capsys, mode):
    user = options(mode, use_baseline=True, hf_weight=0.1, diversity_weight=2.5,
                   baseline_init=0.5)
    caller_copy = copy.deepcopy(user)
    model = CountingModel(mode)
    df, results = engine.generate("p", model, CLASSES, user, [[3], [3], [1]],
                                  device="cpu", mode=mode)
    assert user == caller_copy
    assert printed_lines(capsys) == [
        "Tensorflow mode enabled." if mode == "tf" else "Pytorch mode enabled.",
        "Generating baseline...",
        "Generating class prototypes...",
        "Isolating salient features...",
        "Isolating features for: ['eel', 'dog', 'cat']",
        "Isolating features for: ['eel', 'dog', 'cat']",
        "Isolating features for: ['eel', 'dog', 'cat']",
    ]
    # The copies of the repeated target form a batch of their own; the isolations of the
    # three prototypes (3 classes each) fill batches of at most 8 images.
    assert backend.events == ["baseline", "prototype", "prototype", "isolation", "isolation",
                              "get_table", "finish"]
    assert backend.loggers == 1  # the baseline's
    (_, baseline_keys, baseline), *prototypes = backend.runs[:3]
    assert baseline_keys == GENERATOR_KEYWORDS
    assert [keys for _, keys, _ in prototypes] == [ISOLATION_KEYWORDS] * 2
    (_, _, copies), (_, _, single) = prototypes
    assert baseline["model"] is model and baseline["config"].device == "cpu"
    assert baseline["logger"] is None and baseline["alpha_mask"] is None
    assert baseline["target_mask"].shape == (1, 5) and not baseline["target_mask"].any()
    assert names(baseline["objectives"]) == ["minimise_prob_range", "minimise_hf"]
    assert baseline["objective_weights"] == [1, 0.1]
    assert baseline["input"].shape == (1, *SMALL[mode]) and (baseline["input"] == 0.5).all()
    assert len(baseline["post_processing"]) == 1
    assert baseline["post_processing"][0]("x") == "x"
    for prototype in (copies, single):
        assert prototype["post_processing"] is baseline["post_processing"]
        assert prototype["logger"] is not None and prototype["type"] == "prototype"
        assert prototype["base_classes"] is None

    # The copies: the diversity objective joins, copies from the second on get noise.
    assert names(copies["objectives"]) == ["default_objective", "minimise_hf",
                                           "maximise_diversity"]
    assert copies["objective_weights"] == [1, 0.1, 2.5]
    np.testing.assert_array_equal(copies["target_mask"], [[0, 0, 0, 1, 0], [0, 0, 0, 1, 0]])
    rows = copies["input"]
    assert rows.shape == (2, *SMALL[mode]) and (rows[0] == 0.5).all()
    assert not (rows[1] == 0.5).all() and np.abs(rows[1] - 0.5).max() < 0.01
    # The target of its own: neither noise nor diversity.
    assert names(single["objectives"]) == ["default_objective", "minimise_hf"]
    np.testing.assert_array_equal(single["target_mask"], [[0, 1, 0, 0, 0]])
    assert (single["input"] == 0.5).all()

    # The prototypes come back in target order.
    np.testing.assert_array_equal(results["prototypes"],
                                  np.concatenate([copies["input"], single["input"]]))
    assert set(results) == {"prototypes", "isolations"}
    assert list(df.columns) == ["output_class", "target_class", "logits", "probs",
                                "entanglement", "input"]
    assert list(df["entanglement"]) == sorted(df["entanglement"], reverse=True)
    assert len(df) == 3 * len(CLASSES)


def test_repeated_target_noise_counts(backend, monkeypatch):
    """In the batch of a repeated target's copies, copy j from 1 on gets one draw for each
    copy, each from a seed of its own stream; copy 0 none, and targets in batches of their
    own none."""
    draws = []
    real_default_rng = np.random.default_rng

    class CountedGenerator:
        def __init__(self, seed):
            self.seed, self.generator = seed, real_default_rng(seed)

        def random(self, shape):
            draws.append(self.seed)
            return self.generator.random(shape)

    # Only the repeat test draws: the start image is a constant.
    monkeypatch.setattr(np.random, "default_rng", CountedGenerator)
    run_generate(targets=[[0], [1], [0]], isolation=False)
    assert len(draws) == 2 and draws[0] != draws[1]  # the second copy of [0], once per copy

    draws.clear()
    run_generate(targets=[[1, 2], [2, 1]], isolation=False)
    prototype = backend.of("generator")[-1]
    assert draws == [] and names(prototype["objectives"]) == ["default_objective", "minimise_hf"]
    np.testing.assert_array_equal(prototype["input"][0], prototype["input"][1])


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_alpha_mask_lists_and_mask_size(backend, monkeypatch, mode):
    tran, _ = MODULES[mode]
    seen = {}
    real_get_mask, real_get_transforms = tran.get_mask, tran.get_transforms

    def get_mask(dims):
        seen["dims"] = dims
        return real_get_mask(dims)

    def get_transforms(strength, preprocessing, alpha):
        seen["transforms"] = (strength, preprocessing, alpha)
        return real_get_transforms(strength, preprocessing, alpha)

    monkeypatch.setattr(tran, "get_mask", get_mask)
    monkeypatch.setattr(tran, "get_transforms", get_transforms)
    dims = [3, 6, 8] if mode == "pt" else [6, 8, 3]
    run_generate(mode, targets=[0], alpha_mask=True, hf_weight=0.2, isolation=False,
                 input_dim=dims, transform="s", model=CountingModel(mode, dims))
    # Height and width in both layouts, never width and channels.
    assert seen["dims"] == [6, 8]
    assert seen["transforms"] == ("s", None, True)
    prototype = backend.of("generator")[0]
    assert names(prototype["objectives"]) == ["default_objective", "minimise_hf",
                                              "masked_alpha_objective"]
    assert prototype["objective_weights"] == [1, 0.2, 1]
    assert tuple(prototype["alpha_mask"].shape) == (6, 8)
    start = prototype["input"]
    channel_axis = 1 if mode == "pt" else -1
    assert start.shape[channel_axis] == 4
    np.testing.assert_array_equal(np.take(start, 3, axis=channel_axis), 1)
    np.testing.assert_array_equal(np.take(start, [0, 1, 2], axis=channel_axis), 0)


def test_transform_alpha_argument_is_alpha_only_value(backend, monkeypatch):
    seen = []
    real = transforms.get_transforms
    monkeypatch.setattr(transforms, "get_transforms",
                        lambda *args: seen.append(args) or real(*args))
    run_generate(targets=[0], isolation=False, alpha_only=0)
    assert seen[0][2] == 0 and type(seen[0][2]) is int


def test_random_start_is_seeded(backend):
    run_generate(targets=[0], isolation=False, baseline_init="r", seed=7)
    run_generate(targets=[0], isolation=False, baseline_init="r", seed=7)
    first, second = (kwargs["input"] for kwargs in backend.of("generator"))
    assert first.shape == (1, 3, 4, 4) and (first >= 0).all() and (first < 1).all()
    np.testing.assert_array_equal(first, second)


def test_given_device_passes_unchanged(backend, monkeypatch):
    monkeypatch.setattr(engine, "get_device", lambda mode: pytest.fail("device looked up"))
    device = torch.device("cpu")
    engine.generate("p", CountingModel("pt"), CLASSES, options(isolation=False), [0],
                    device=device)
    assert backend.of("generator")[0]["config"].device is device


def test_no_device_asks_utils_for_the_mode(backend, monkeypatch):
    asked = []
    monkeypatch.setattr(engine, "get_device", lambda mode: asked.append(mode) or "cpu")
    engine.generate("p", CountingModel("pt"), CLASSES, options(isolation=False), [0])
    assert asked == ["pt"]


def test_targets_beyond_the_classes_fail(backend):
    with pytest.raises(ValueError, match="^target_classes names class 5, but class_list has 5"):
        run_generate(targets=[[0], [5]])
    assert backend.runs == []


# ---------------------------------------------------------------------------
# Configuration, with the package's own loops


class CountingModel:
    """A tiny classifier of the mode's backend that counts its calls."""

    def __init__(self, mode, image_shape=None):
        self.calls = 0
        image_shape = image_shape or SMALL[mode]
        if mode == "pt":
            torch.manual_seed(0)
            self.net = torch.nn.Sequential(torch.nn.Flatten(),
                                           torch.nn.Linear(int(np.prod(image_shape)),
                                                           len(CLASSES)))
        else:
            import tensorflow as tf

            tf.keras.utils.set_random_seed(0)
            self.net = tf.keras.Sequential([tf.keras.Input(image_shape), tf.keras.layers.Flatten(),
                                            tf.keras.layers.Dense(len(CLASSES))])

    def __call__(self, batch):
        self.calls += 1
        return self.net(batch)

    def to(self, device):
        self.net.to(device)
        return self

    def eval(self):
        self.net.eval()
        return self


def sample_batch(mode):
    import tensorflow as tf

    images = np.random.default_rng(0).uniform(size=(2, *SMALL[mode])).astype(np.float32)
    return torch.from_numpy(images) if mode == "pt" else tf.constant(images)


@pytest.mark.parametrize("mode", ["pt", "tf"])
@pytest.mark.parametrize("class_list, targets, with_samples, extra, message", [
    (CLASSES, [0], False, {"log_freq": 0, "verbose": 0}, "log_freq must be a positive integer"),
    (CLASSES, [0], False, {"max_isolate_classes": 0}, "max_isolate_classes must be at least 1"),
    ([], None, False, {}, "class_list holds no classes"),
    (CLASSES, [], False, {}, "target_classes holds no targets"),
    (CLASSES, None, False, {"target_classes": []}, "target_classes holds no targets"),
    (CLASSES, [], True, {}, "target_classes holds no targets"),
], ids=["log_freq 0", "max_isolate_classes 0", "no classes", "no targets",
        "no targets configured", "no targets for samples"])
def test_configuration_errors_come_before_any_run(monkeypatch, tmp_path, capsys, mode,
                                                  class_list, targets, with_samples, extra,
                                                  message):
    monkeypatch.chdir(tmp_path)
    model = CountingModel(mode)
    samples = sample_batch(mode) if with_samples else None
    with pytest.raises(ValueError, match="^" + message):
        engine.generate("p", model, class_list, options(mode, **extra), targets,
                        samples=samples, device="cpu", mode=mode)
    assert model.calls == 0
    assert printed_lines(capsys) == ["Tensorflow mode enabled." if mode == "tf"
                                     else "Pytorch mode enabled."]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_configuration_file_as_path_object(monkeypatch, tmp_path, mode):
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "config.json"
    path.write_text(json.dumps(options(mode, isolation=False, max_steps=2, verbose=0)))
    model = CountingModel(mode)
    _, results = engine.generate("p", model, CLASSES, pathlib.Path(path), [1, 3],
                                 device="cpu", mode=mode)
    # The file's tiny input size, not the default 224 pixels.
    assert np.asarray(results["prototypes"]).shape == (2, *SMALL[mode])
    assert model.calls > 0


# ---------------------------------------------------------------------------
# Isolation stage


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_prototype_isolation_runs(backend, capsys, mode):
    backend.logits = [[0.0, 3.0, 1.0, 4.0, 2.0], [5.0, 0.0, 1.0, 2.0, 3.0]]
    _, results = run_generate(mode, targets=[[1], [0]], alpha_mask=True, isolation_hf_weight=0.3,
                              batch_size=3)
    prototype, *isolations = backend.of("generator")
    assert len(isolations) == 2
    channel_axis = 1 if mode == "pt" else -1
    for run, base, top in zip(isolations, [[1], [0]], [[3, 1, 4], [0, 4, 3]]):
        assert list(run) == ISOLATION_KEYWORDS
        assert run["type"] == "isolation" and run["base_classes"] == base
        assert names(run["objectives"]) == ["default_objective", "minimise_alpha_hf",
                                            "alpha_objective"]
        assert run["objective_weights"] == [1, 0.3, 1]
        assert run["alpha_mask"] is prototype["alpha_mask"]
        assert len(run["transforms"]) == 1 and "add_alpha" in str(run["transforms"][0])
        assert run["logger"] is not None
        # The prototype's alpha is composited away, then a fully opaque channel added.
        assert run["input"].shape[0] == 3 and run["input"].shape[channel_axis] == 4
        np.testing.assert_array_equal(np.take(run["input"], 3, axis=channel_axis), 1)
        np.testing.assert_array_equal(np.argmax(run["target_mask"], axis=1), top)
        assert run["target_mask"].sum() == 3
    assert run["config"].alpha_only is True and run["config"].use_alpha is True
    assert len(results["isolations"]) == 2
    np.testing.assert_array_equal(results["isolations"][0], isolations[0]["input"])
    out = printed_lines(capsys)
    assert out[-2:] == ["Isolating features for: ['dog', 'bee', 'eel']",
                        "Isolating features for: ['ant', 'eel', 'dog']"]


def test_prototype_without_alpha_is_copied(backend, monkeypatch):
    monkeypatch.setattr(transforms, "add_alpha_np", lambda x: pytest.fail("composited"))
    run_generate(targets=[0], baseline_init=0.25)
    prototype, isolation = backend.of("generator")
    assert isolation["input"].shape == (3, 4, 4, 4)
    np.testing.assert_array_equal(isolation["input"][:, :3], 0.25)
    # A copy: the prototype images handed back stay as they were.
    assert not np.shares_memory(isolation["input"], prototype["input"])


@pytest.mark.parametrize("isolate, rows", [([4, 2], 2), ([4, 2, 0, 1], 4)])
def test_isolate_classes_give_one_row_each(backend, capsys, isolate, rows):
    run_generate(targets=[[0], [1]], isolate_classes=isolate, max_isolate_classes=3,
                 batch_size=rows)
    for run in backend.of("generator")[1:]:
        assert run["target_mask"].shape == (rows, 5) and run["input"].shape[0] == rows
        np.testing.assert_array_equal(np.argmax(run["target_mask"], axis=1), isolate)
        np.testing.assert_array_equal(run["target_mask"].sum(axis=1), 1)
    expected = "Isolating features for: " + str([CLASSES[i] for i in isolate])
    assert printed_lines(capsys).count(expected) == 2


def test_no_isolation_without_samples(backend, capsys):
    _, results = run_generate(targets=[0], isolation=False)
    assert set(results) == {"prototypes"}
    assert backend.events == ["prototype", "get_table", "finish"]
    assert "Isolating salient features..." not in capsys.readouterr().out


class DeviceTensor:
    """A tensor that only the host copy can turn into NumPy, as one on an accelerator."""

    def __init__(self, values, on_host=False):
        self.values, self.on_host = values, on_host
        self.shape, self.dtype = values.shape, torch.float32

    def __len__(self):
        return len(self.values)

    def __getitem__(self, index):
        return DeviceTensor(self.values[index], self.on_host)

    def float(self):
        return self

    def detach(self):
        return self

    def cpu(self):
        return DeviceTensor(self.values, on_host=True)

    def numpy(self):
        if not self.on_host:
            raise TypeError("can't convert cuda:0 device type tensor to numpy")
        return self.values


def test_samples_reach_the_host_before_numpy(backend):
    images = np.random.rand(2, 3, 4, 4)
    logits = np.array([[0.0, 1.0, 9.0, 2.0, 3.0], [4.0, 0.0, 1.0, 0.0, 8.0]])
    model = lambda batch: DeviceTensor(logits)  # noqa: E731
    df, results = run_generate(samples=DeviceTensor(images), model=model, max_isolate_classes=2,
                               batch_size=2)
    runs = backend.of("generator")
    np.testing.assert_array_equal(runs[0]["input"][0, :3], images[0])
    np.testing.assert_array_equal(np.argmax(runs[0]["target_mask"], axis=1), [2, 4])
    np.testing.assert_array_equal(np.argmax(runs[1]["target_mask"], axis=1), [4, 0])


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_sample_saliency_runs(backend, capsys, mode):
    import tensorflow as tf

    shape = (2, *SMALL[mode])
    if mode == "pt":
        samples = torch.rand(shape)
        model = lambda batch: torch.arange(5.0).repeat(len(batch), 1)  # noqa: E731
    else:
        samples = tf.random.uniform(shape)
        model = lambda batch: tf.tile(tf.range(5.0)[None], [batch.shape[0], 1])  # noqa: E731
    # isolation False in the configuration is overruled by samples.
    df, results = run_generate(mode, targets=[2], samples=samples, model=model,
                               max_isolate_classes=1, isolation=False, batch_size=1)
    runs = backend.of("generator")
    assert [run["type"] for run in runs] == ["saliency", "saliency"]
    # The engine made the call's Logger for the first sample's run.
    assert backend.loggers == 1 and all(run["logger"] is not None for run in runs)
    for k, run in enumerate(runs):
        assert list(run) == ISOLATION_KEYWORDS and run["base_classes"] is None
        np.testing.assert_array_equal(run["target_mask"], [[0, 0, 1, 0, 0]])
        channel_axis = 1 if mode == "pt" else -1
        colour = np.take(run["input"], [0, 1, 2], axis=channel_axis)
        np.testing.assert_allclose(colour[0], np.asarray(samples[k]))
    assert set(results) == {"isolations"} and len(results["isolations"]) == 2
    assert list(df.columns) == ["output_class", "logits", "probs", "input"]
    lines = printed_lines(capsys)
    assert lines[1:] == ["Isolating salient features...", "Isolating features for: ['cat']",
                         "Isolating features for: ['cat']"]


def test_saliency_table_sorted_by_probs(backend):
    samples = torch.rand(1, 3, 4, 4)
    model = lambda batch: torch.tensor([[0.0, 5.0, 1.0, 7.0, 3.0]])  # noqa: E731
    df, _ = run_generate(samples=samples, model=model, max_isolate_classes=3)
    # Isolated in logit order 3, 1, 4; the stand-in logger's probs grow with the class.
    assert list(df["output_class"]) == [4, 3, 1]
    assert list(df["probs"]) == [0.4, 0.3, 0.1]


def test_empty_samples_refused_first(backend, monkeypatch, capsys):
    monkeypatch.setattr(engine, "get_device", lambda mode: pytest.fail("device looked up"))
    with pytest.raises(ValueError, match="samples holds no images"):
        run_generate(samples=torch.zeros(0, 3, 4, 4), model=lambda batch: None)
    assert backend.runs == []


def test_perturbation_run_in_pt(backend, capsys):
    backend.logits = [[0.0, 3.0, 1.0, 4.0, 2.0]]
    _, results = run_generate(targets=[[1]], use_hipe=True, alpha_mask=True)
    (run,) = backend.of("hierarchical_perturbation")
    prototype = backend.of("generator")[0]
    assert list(run) == PERTURBATION_KEYWORDS
    assert run["type"] == "isolation" and run["base_classes"] == [1]
    assert run["post_processing"] is prototype["post_processing"]
    assert run["logger"] is not None
    assert run["input"].shape == (1, 3, 4, 4)  # alpha composited away, not repeated
    np.testing.assert_array_equal(np.argmax(run["target_mask"], axis=1), [3, 1, 4])
    (isolation,) = results["isolations"]
    np.testing.assert_array_equal(isolation, run["input"])
    assert "not yet implemented" not in capsys.readouterr().out


def test_perturbation_run_for_samples(backend):
    samples = torch.rand(1, 3, 4, 4)
    model = lambda batch: torch.tensor([[0.0, 5.0, 1.0, 7.0, 3.0]])  # noqa: E731
    run_generate(samples=samples, model=model, use_hipe=True, max_isolate_classes=2)
    (run,) = backend.of("hierarchical_perturbation")
    assert run["type"] == "saliency" and run["base_classes"] is None
    assert backend.loggers == 1 and run["logger"] is not None
    np.testing.assert_array_equal(run["input"], samples.numpy())
    assert backend.of("generator") == []


def test_tf_perturbation_notice(backend, capsys):
    run_generate("tf", targets=[[0], [1]], use_hipe=True, batch_size=3)
    notice = ("Hierarchicial perturbation (HiPe) not yet implemented for Tensorflow, sorry! "
              "Using default instead.")
    lines = printed_lines(capsys)
    assert lines.count(notice) == 2
    assert lines.index(notice) == lines.index("Isolating features for: ['eel', 'dog', 'cat']") + 1
    assert backend.of("hierarchical_perturbation") == []
    isolations = backend.of("generator")[1:]
    assert [run["input"].shape for run in isolations] == [(3, 4, 4, 4)] * 2


# ---------------------------------------------------------------------------
# End of the call


def test_backend_modules_looked_up_per_call(backend, monkeypatch):
    run_generate(targets=[0], isolation=False)
    other = Backend()
    monkeypatch.setitem(sys.modules, "quenthor.generation",
                        other.loop_module("quenthor.generation"))
    run_generate(targets=[0], isolation=False)
    assert len(backend.runs) == 1 and len(other.runs) == 1


def test_generate_signature():
    with pytest.raises(TypeError):
        engine.generate("p", None, CLASSES)
    with pytest.raises(TypeError):
        engine.generate("p", None, CLASSES, {}, colour=True)
    assert "samples" in engine.generate.__doc__


# ---------------------------------------------------------------------------
# display_df


@pytest.fixture
def pictures(tmp_path, monkeypatch):
    # Relative names, one with blanks around it: such a cell is shown, and read as it is.
    monkeypatch.chdir(tmp_path)
    paths = ["img0.png", " spaced.png ", "img2.png"]
    for k, path in enumerate(paths):
        Image.fromarray(np.full((4, 4, 3), 60 * k, dtype=np.uint8)).save(path, format="PNG")
    plt.close("all")
    yield paths
    plt.close("all")


@pytest.mark.parametrize("df", [
    pd.DataFrame(columns=["output_class", "input"]),  # the empty table generate returns
    pd.DataFrame({"output_class": [0, 1, 2], "input": [None, "", "   "]}),
], ids=["no rows", "no paths"])
def test_display_df_nothing_to_show(capsys, pictures, df):
    engine.display_df(df)
    assert capsys.readouterr().out == "0\nNo images to display.\n"
    assert plt.get_fignums() == []


def test_display_df_rows_and_text(capsys, pictures):
    df = pd.DataFrame({"output_class": ["a", "b", "c", "d", "e"],
                       "input": [pictures[0], None, pictures[1], "", pictures[2]],
                       "probs": [0.5, 0.1, 0.25, 0.0, 0.125]})
    assert engine.display_df(df) is None
    assert capsys.readouterr().out == "3\n"
    figure = plt.gcf()
    assert tuple(figure.get_size_inches()) == (5, 6)
    axes = figure.axes
    assert len(axes) == 3
    texts = [ax.texts[0] for ax in axes]
    assert [t.get_text() for t in texts] == ["output_class: a\nprobs: 0.5",
                                             "output_class: c\nprobs: 0.25",
                                             "output_class: e\nprobs: 0.125"]
    assert texts[0].get_position() == (1.05, 0.5) and texts[0].get_va() == "center"
    assert texts[0].get_transform() == axes[0].transAxes
    assert all(not ax.axison for ax in axes)
    assert axes[2].images[0].get_array()[0, 0, 0] == pytest.approx(120 / 255)


def test_display_df_single_row(capsys, pictures):
    engine.display_df(pd.DataFrame({"input": [pictures[0]], "logits": [1.5]}))
    assert capsys.readouterr().out == "1\n"
    assert tuple(plt.gcf().get_size_inches()) == (5, 2)
    assert plt.gcf().axes[0].texts[0].get_text() == "logits: 1.5"


def test_display_df_needs_input_column():
    with pytest.raises(KeyError):
        engine.display_df(pd.DataFrame({"probs": [0.1]}))
