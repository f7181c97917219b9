"""Tests of the optimisation loops `generation.generator` (PyTorch) and
`tf_generation.generator` (TensorFlow): what both share, written once per backend with a
tiny classifier on 8 x 8 images and a recording logger; then a real Logger chain
baseline -> prototype -> isolation with its sinks off, and a longer prototype run that
must raise the target logit. TensorFlow-only behaviour is in test_tf_generation.py."""

import inspect

import numpy as np
import pytest

from generation_backends import (BACKENDS, CLASSES, RecordingLogger, backend, mask_for,
                                 start_batch)
from processes import run_python

BACKEND_NAMES = list(BACKENDS)


@pytest.fixture(params=BACKEND_NAMES)
def be(request):
    return backend(request.param)


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    # The Logger writes quenth_files/ into the working directory.
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(be, config=None, model=None, mask=None, batch=None, logger=None, **kwargs):
    config = config if config is not None else be.config()
    model = model if model is not None else be.linear_model()
    mask = mask if mask is not None else mask_for([[1]])
    batch = batch if batch is not None else be.layout(start_batch())
    logger = logger if logger is not None else RecordingLogger()
    return be.module.generator(config, model, mask, batch, logger=logger, **kwargs)


# --- the function and its defaults ----------------------------------------------------------


def test_parameters_and_defaults(be):
    signature = inspect.signature(be.module.generator)
    assert list(signature.parameters) == [
        "config", "model", "target_mask", "input", "objectives", "objective_weights",
        "transforms", "post_processing", "optim", "alpha_mask", "type", "base_classes",
        "logger"]
    objectives, weights, transforms, post, optim, alpha, type, base, logger = (
        be.module.generator.__defaults__)
    assert objectives == [be.objectives.default_objective]
    assert len(transforms) == len(post) == 1 and transforms is not post
    assert (weights, alpha, type, base, logger) == (None, None, "prototype", None, None)
    assert optim is be.adam


def test_defaults_are_shared_objects_that_runs_leave_alone(be):
    defaults = be.module.generator.__defaults__
    snapshot = [list(defaults[0]), list(defaults[2]), list(defaults[3])]
    seen = []
    for _ in range(2):
        logger = RecordingLogger()
        run(be, logger=logger)
        seen.append(logger.calls[0][1])
    # update(config, mask, objectives, transforms, base_classes, type)
    assert seen[0][2] is seen[1][2] is defaults[0]
    assert seen[0][3] is seen[1][3] is defaults[2]
    assert [list(defaults[0]), list(defaults[2]), list(defaults[3])] == snapshot


def test_module_level_names_are_looked_up_when_a_run_starts(be, monkeypatch):
    built, bars = [], []

    class StubLogger(RecordingLogger):
        def __init__(self, *values):
            super().__init__()
            built.append(values)

    def stub_tqdm(steps):
        bars.append(list(steps))
        return steps

    monkeypatch.setattr(be.module, "Logger", StubLogger)
    monkeypatch.setattr(be.module, "tqdm", stub_tqdm)
    mask = mask_for([[1]])
    objectives = [be.objectives.default_objective]
    transforms = [be.scale(1.0)]
    config = be.config(max_steps=3)
    images, logits, logger = be.module.generator(config, be.linear_model(), mask,
                                                 be.layout(start_batch()), objectives,
                                                 transforms=transforms, base_classes=[2])
    assert isinstance(logger, StubLogger)
    # Six raw values, the mask still the caller's array and the list not yet composed.
    assert built[0][0] is config and built[0][1] is mask and built[0][2] is objectives
    assert built[0][3] is transforms and built[0][4] == [2] and built[0][5] == "prototype"
    assert bars == [[0, 1, 2]]


def test_progress_bar_goes_to_standard_error(be, capsys):
    run(be, config=be.config(max_steps=4))
    captured = capsys.readouterr()
    assert "4/4" in captured.err
    assert captured.out == ""


def test_a_given_logger_is_updated_and_handed_back(be, monkeypatch):
    def no_logger(*values):
        raise AssertionError("a Logger was built although one was given")

    monkeypatch.setattr(be.module, "Logger", no_logger)
    logger = RecordingLogger()
    images, logits, returned = run(be, logger=logger)
    assert returned is logger
    assert logger.calls[0][0] == "update"
    assert images.dtype == np.float32 and images.shape == be.layout(start_batch()).shape
    assert isinstance(images, np.ndarray) and isinstance(logits, np.ndarray)
    assert logits.shape == (1, len(CLASSES))


# --- which steps log ------------------------------------------------------------------------


def verbose(step, final=False):
    return ("verbose_log", step, final)


def step(step):
    return ("step_log", step)


@pytest.mark.parametrize("max_steps, log_freq, verbosity, expected", [
    (1, 1, 1, [step(0), verbose(0, True)]),
    (1, 10, 1, [step(0), verbose(0, True)]),
    (5, 1, 1, [verbose(0), verbose(1), verbose(2), verbose(3), step(4), verbose(4, True)]),
    (5, 10, 1, [verbose(0), step(1), step(2), step(3), step(4), verbose(4, True)]),
    (5, 2, 1, [verbose(0), step(1), verbose(2), step(3), step(4), verbose(4, True)]),
    (5, 2, 0, [verbose(0), verbose(2), verbose(4, True)]),
    (5, 1, 0, [verbose(0), verbose(1), verbose(2), verbose(3), verbose(4, True)]),
], ids=["1-1", "1-10", "5-1", "5-10", "5-2", "5-2-quiet", "5-1-quiet"])
def test_step_sequence(be, max_steps, log_freq, verbosity, expected):
    logger = RecordingLogger()
    run(be, config=be.config(max_steps=max_steps, log_freq=log_freq, verbose=verbosity),
        logger=logger)
    assert logger.sequence() == expected
    for call in logger.logs():
        assert type(call[1]) is int
        for array in call[3:]:
            assert isinstance(array, np.ndarray)


def test_log_freq_zero_raises_zero_division(be):
    logger = RecordingLogger()
    # Config refuses a log_freq of 0; one set on the object afterwards reaches the loop.
    config = be.config()
    config.log_freq = 0
    with pytest.raises(ZeroDivisionError):
        run(be, config=config, logger=logger)
    assert [call[0] for call in logger.calls] == ["update"]


@pytest.mark.parametrize("max_steps", [0, -3])
def test_max_steps_below_one_raises_after_the_logger_step(be, max_steps):
    logger = RecordingLogger()
    model = be.linear_model()
    # Config refuses such a count; a configuration changed after it reaches the loop.
    config = be.config()
    config.max_steps = max_steps
    with pytest.raises(ValueError, match="max_steps"):
        run(be, config=config, model=model, logger=logger)
    assert [call[0] for call in logger.calls] == ["update"]


# A `tqdm` that the caller put in the module's place drives the loop: every value it
# yields is one step, numbered by that value.
@pytest.mark.parametrize("bar, numbers", [
    (lambda steps: [*steps, 3], [0, 1, 2, 3]),
    (lambda steps: [*steps][:-1], [0, 1]),
    (lambda steps: [2, 0], [2, 0]),
], ids=["more", "fewer", "other"])
def test_a_replaced_progress_bar_yields_the_steps(be, monkeypatch, bar, numbers):
    monkeypatch.setattr(be.module, "tqdm", bar)
    logger = RecordingLogger()
    run(be, config=be.config(max_steps=3, log_freq=2), logger=logger)
    assert [call[1] for call in logger.sequence()] == numbers + [numbers[-1]]


# A bar that yields no step leaves the loop without a last step to log and return; in a
# process of its own, since the fault is a crash.
NO_STEP = """
import torchvision   # before TensorFlow, as conftest.py loads them
from generation_backends import RecordingLogger, backend, mask_for, start_batch

be = backend({name!r})
be.module.tqdm = lambda steps: iter(())
logger = RecordingLogger()
try:
    be.module.generator(be.config(max_steps=3), be.linear_model(), mask_for([[1]]),
                        be.layout(start_batch()), logger=logger)
except RuntimeError as error:
    print(error)
print([call[0] for call in logger.calls])
"""


@pytest.mark.slow
def test_a_progress_bar_without_steps_is_an_error(be):
    done = run_python(NO_STEP.format(name=be.name))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        "generator: the progress bar (tqdm) over range(3) yielded no step, so the run has no "
        "step to log or return",
        "['update']"]


# --- baseline early stop --------------------------------------------------------------------


@pytest.mark.parametrize("loss, stops", [
    (np.nextafter(np.float32(0.01), np.float32(0)), True),
    (np.float32(0.01), False),
    (np.float32(0.02), False),
], ids=["below", "at", "above"])
def test_baseline_stops_strictly_below_float32_one_hundredth(be, loss, stops):
    logger = RecordingLogger()
    batch = be.layout(start_batch())
    config = be.config(max_steps=4, log_freq=100)
    images, _, _ = run(be, config=config, batch=batch, logger=logger, type="baseline",
                       objectives=[be.constant_objective(float(loss))])
    if stops:
        assert logger.sequence() == [verbose(0), verbose(0, True)]
        np.testing.assert_array_equal(images, batch)
    else:
        assert logger.sequence() == [verbose(0), step(1), step(2), step(3), verbose(3, True)]


@pytest.mark.parametrize("losses, stops", [
    ([0.006, 0.006, 0.006], True),  # each image below, their sum above
    ([0.006, 0.006, 0.02], False),
], ids=["each below", "one above"])
def test_a_baseline_of_several_images_stops_once_each_image_would_alone(be, losses, stops):
    logger = RecordingLogger()
    config = be.config(max_steps=4, log_freq=100)
    run(be, config=config, mask=mask_for([[], [], []]), batch=be.layout(start_batch(3)),
        logger=logger, type="baseline", objectives=[be.constant_objective(losses)])
    if stops:
        assert logger.sequence() == [verbose(0), verbose(0, True)]
    else:
        assert logger.sequence() == [verbose(0), step(1), step(2), step(3), verbose(3, True)]


def test_other_run_types_never_stop_early(be):
    logger = RecordingLogger()
    run(be, config=be.config(max_steps=3), logger=logger, type="isolation",
        objectives=[be.constant_objective(0.0)])
    assert logger.sequence()[-1] == verbose(2, True)


# --- logits, clamp, losses ------------------------------------------------------------------


@pytest.mark.parametrize("type, logit_clamp, clamped", [
    ("prototype", True, False),
    ("baseline", True, True),
    ("isolation", True, True),
    ("saliency", True, True),
    ("anything", True, True),
    ("baseline", False, False),
])
def test_clamp_by_run_type_and_probs_from_unclamped_logits(be, type, logit_clamp, clamped):
    # Positive weights and images: the doubling transform doubles every logit, so the
    # step's logits rise above the start logits, which the model gets untransformed. A
    # baseline or prototype closes with, and returns, its image's own scores: the model's
    # on the image as it is, untransformed (the start image, which a constant objective
    # leaves as it is); other runs their last step's.
    weights = np.full(be.weight_shape(), 0.01, dtype=np.float32)
    weights[1] *= 2
    model = be.linear_model(weights)
    batch = be.layout(start_batch())
    start = be.logits_of(model, batch)
    logger = RecordingLogger()
    _, logits, _ = run(be, config=be.config(max_steps=1, logit_clamp=logit_clamp), model=model,
                       batch=batch, logger=logger, type=type, transforms=[be.scale(2.0)],
                       objectives=[be.constant_objective(1.0)])
    (_, _, step_logits, probs, _), final = logger.logs()[0][:5], logger.logs()[1]
    raw = 2 * start
    expected = start if clamped else raw
    np.testing.assert_allclose(step_logits, expected, rtol=1e-6)
    returned = start if type in ("baseline", "prototype") else expected
    np.testing.assert_allclose(logits, returned, rtol=1e-6)
    np.testing.assert_allclose(final[3], returned, rtol=1e-6)
    np.testing.assert_allclose(final[9], start, rtol=1e-6)  # orig_logits
    e = np.exp(raw - raw.max(axis=-1, keepdims=True))
    np.testing.assert_allclose(probs, e / e.sum(axis=-1, keepdims=True), rtol=1e-5)
    scored = returned if type in ("baseline", "prototype") else raw
    e = np.exp(scored - scored.max(axis=-1, keepdims=True))
    np.testing.assert_allclose(final[4], e / e.sum(axis=-1, keepdims=True), rtol=1e-5)


@pytest.mark.parametrize("weights, expected_rows", [
    (None, [1.0, 3.0]),
    (2.0, [2.0, 6.0]),
    ([2.0], [2.0, 6.0]),
    ([0.5, 2.0], [0.5, 6.0]),
    ((1, 0), [1.0, 0.0]),
], ids=["none", "scalar", "one-element", "list", "int-tuple"])
def test_objective_weights_weigh_each_objective_row(be, weights, expected_rows):
    logger = RecordingLogger()
    batch = be.layout(start_batch(images=2))
    run(be, config=be.config(max_steps=1), batch=batch, mask=mask_for([[1], [2]]),
        logger=logger, objective_weights=weights,
        objectives=[be.constant_objective(1.0), be.constant_objective(3.0)])
    losses = logger.logs()[0][4]
    assert losses.dtype == np.float32
    np.testing.assert_array_equal(losses, np.array(expected_rows, np.float32)[:, None]
                                  * np.ones((1, 2), np.float32))


def test_objectives_get_six_keywords_in_order(be):
    seen = []

    def probe(**kwargs):
        seen.append(kwargs)
        return be.objectives.default_objective(**kwargs)

    def minimise_diff_probe(**kwargs):
        seen.append(kwargs)
        return be.objectives.default_objective(**kwargs)

    batch = be.layout(start_batch())
    mask = mask_for([[1]])
    for objectives, has_copy in (([probe], False), ([probe, minimise_diff_probe], True)):
        seen.clear()
        run(be, config=be.config(max_steps=2), batch=batch, mask=mask, objectives=objectives,
            alpha_mask=None)
        assert len(seen) == 2 * len(objectives)
        for kwargs in seen:
            assert list(kwargs) == ["input", "orig_input", "orig_logits", "logits",
                                    "target_mask", "alpha_mask"]
            assert kwargs["alpha_mask"] is None
            np.testing.assert_array_equal(be.numpy(kwargs["target_mask"]), mask)
            if has_copy:
                np.testing.assert_array_equal(be.numpy(kwargs["orig_input"]), batch)
            else:
                assert kwargs["orig_input"] is None
        # The copy stays the start image while the input moves on.
        if has_copy:
            assert not np.array_equal(be.numpy(seen[-1]["input"]), batch)


# --- what the run leaves alone --------------------------------------------------------------


def test_the_callers_start_batch_is_never_written(be):
    batch = be.layout(start_batch())
    before = batch.copy()
    images, _, _ = run(be, batch=batch, config=be.config(max_steps=3))
    np.testing.assert_array_equal(batch, before)
    assert not np.array_equal(images, before)


def test_alpha_only_optimises_the_alpha_channel_alone(be):
    record = []
    batch = be.layout(start_batch(channels=4))
    config = be.config(max_steps=3, alpha_only=True, use_alpha=True, logit_clamp=False)
    model = be.linear_model()
    images, _, _ = run(be, config=config, model=model, batch=batch,
                       transforms=[be.transforms.add_alpha()], type="isolation",
                       optim=be.recording_optimiser(record))
    first, last = be.channels_first(batch), be.channels_first(images)
    np.testing.assert_array_equal(last[:, :3], first[:, :3])
    assert not np.array_equal(last[:, 3], first[:, 3])
    assert record[0]["shapes"] == [be.alpha_shape(batch)]
    assert record[0]["lr"] == config.isolation_lr


@pytest.mark.parametrize("type, rate", [("prototype", "lr"), ("baseline", "lr"),
                                        ("isolation", "isolation_lr"),
                                        ("saliency", "isolation_lr"), ("other", "isolation_lr")])
def test_learning_rate_by_run_type(be, type, rate):
    record = []
    config = be.config(max_steps=1, lr=0.125, isolation_lr=0.25)
    run(be, config=config, type=type, optim=be.recording_optimiser(record))
    assert record[0]["lr"] == getattr(config, rate)
    assert record[0]["shapes"] == [be.layout(start_batch()).shape]


def test_errors_of_the_model_reach_the_caller(be):
    class Broken(Exception):
        pass

    logger = RecordingLogger()

    def objective(**kwargs):
        raise Broken()

    with pytest.raises(Broken):
        run(be, logger=logger, objectives=[objective])
    assert [call[0] for call in logger.calls] == ["update"]


def test_pytorch_model_keeps_its_weights_and_grads():
    """Back-propagation reaches the optimised tensor only: the model's parameters keep
    the `.grad` they had before the run (here markers, elsewhere None)."""
    be = backend("pt")
    model = be.linear_model()
    run(be, model=model)
    assert be.parameter_grads(model) == [None]
    be.mark_grads(model)
    marked = [g.clone() for g in be.parameter_grads(model)]
    weights = be.weights_of(model)
    run(be, model=model, config=be.config(max_steps=3))
    for grad, before in zip(be.parameter_grads(model), marked):
        assert be.torch.equal(grad, before)
    for now, before in zip(be.weights_of(model), weights):
        np.testing.assert_array_equal(now, before)
    assert not model.training


# --- real Logger chain ----------------------------------------------------------------------


def test_real_logger_chain_baseline_prototype_isolation(be, workdir):
    """The engine's road with the sinks off: a baseline, one prototype run from it, and
    an isolation run on the prototype's alpha channel, all through one Logger."""
    model = be.linear_model()
    targets = [[1], [2]]
    config = be.config(max_steps=3, log_freq=2, verbose=1, targets=targets)
    mask = mask_for(targets)
    start = be.layout(start_batch(images=1))

    baseline, _, logger = be.module.generator(config=config, model=model, target_mask=mask[:1],
                                              input=start, type="baseline", logger=None)
    assert type(logger).__name__ == "Logger"
    prototypes_start = np.concatenate([baseline, baseline])
    objectives = [be.objectives.default_objective, be.objectives.minimise_hf]
    prototypes, logits, same = be.module.generator(
        config=config, model=model, target_mask=mask, input=prototypes_start,
        objectives=objectives, objective_weights=[1, 0.5], type="prototype", logger=logger)
    assert same is logger
    columns, rows = logger.get_table()
    assert len(rows) == len(targets) * len(CLASSES)

    config.alpha_only = config.use_alpha = True
    with_alpha = be.with_alpha_channel(prototypes[:1])
    isolation_mask = mask_for([[1]])
    isolated, _, same = be.module.generator(
        config=config, model=model, target_mask=isolation_mask, input=with_alpha,
        objectives=[be.objectives.default_objective], transforms=[be.transforms.add_alpha()],
        type="isolation", base_classes=[1], logger=logger)
    assert same is logger
    assert isolated.shape == with_alpha.shape
    files = sorted(p.name for p in (workdir / "quenth_files").iterdir())
    assert any(name.startswith("prototype_") for name in files)
    assert any(name.startswith("isolation_") for name in files)
    columns, rows = logger.get_table()
    assert any(row[columns.index("input")] is not None for row in rows)


# --- it works -------------------------------------------------------------------------------


def test_a_prototype_run_raises_the_target_logit(be):
    """A small CNN at 32 x 32: the target class's logit rises. (bench_generation.py makes
    the full 1,000-step run and prints the same figures; eager TensorFlow needs about
    half a minute for it.)"""
    model = be.cnn(size=32)
    batch = be.layout(np.random.default_rng(3).random((1, 3, 32, 32)).astype(np.float32))
    start = be.logits_of(model, batch)
    config = be.config(max_steps=200, log_freq=1000, verbose=0, lr=0.05)
    target = 2
    images, logits, _ = run(be, config=config, model=model, batch=batch,
                            mask=mask_for([[target]]))
    assert logits[0, target] > start[0, target] + 0.5
    assert be.logits_of(model, images)[0, target] > start[0, target] + 0.5
