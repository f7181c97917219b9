"""Tests of quenthor.scratch, the older PyTorch optimisation loop, and of the older
package name quenthur that it imports: the re-exported objects, the logger protocol
(through a recording logger), the in-place update of the caller's tensor, the weights,
the faults it must not have, and a run logged by quenthor's Logger behind
quenthur.runlog.Logger. Models are tiny (8 x 8 images, three classes)."""

import os

import numpy as np
from PIL import Image
import pytest
import torch

import quenthor.objectives
import quenthor.runlog
import quenthor.transforms
import quenthor.utils
import quenthur.objectives
import quenthur.runlog
import quenthur.transforms
import quenthur.utils
from quenthor import scratch
from quenthor.settings import Config
from processes import run_python

CLASSES = ["cat", "dog", "fox"]


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    # quenth_files/ is relative to the working directory; no sink may reach out.
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("WANDB_API_KEY", raising=False)
    torch.manual_seed(0)
    return tmp_path


def make_config(max_steps=3, log_freq=100, logit_scale=1.0, targets=([0],), **options):
    user = {"quenth_api_key": "unused", "quenth_logging": False, "max_steps": max_steps,
            "log_freq": log_freq, **options}
    config = Config("scratch-test", None, list(CLASSES), [list(t) for t in targets], None,
                    user, "cpu", "pt")
    # The older loop reads a setting Config does not have; callers set it.
    if logit_scale is not None:
        config.logit_scale = logit_scale
    return config


def tiny_model():
    return torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * 8 * 8, len(CLASSES)))


def mask(*targets):
    rows = torch.zeros(len(targets), len(CLASSES))
    for row, target in enumerate(targets):
        rows[row, target] = 1
    return rows


class RecordingLogger:
    """A logger of the older protocol that keeps every call it receives."""

    def __init__(self, *values):
        self.calls = [("init", values)]

    def update(self, *values):
        self.calls.append(("update", values))

    def step_log(self, step, logits, probs, losses):
        self.calls.append(("step", step, logits, probs, losses))

    def verbose_log(self, step, logits, probs, losses, input_a, tf_input, orig_logits,
                    orig_input, final=False):
        self.calls.append(("verbose", step, logits, probs, losses, input_a, tf_input,
                           orig_logits, orig_input, final))

    def steps(self):
        return [(call[0], call[1]) + ((call[-1],) if call[0] == "verbose" else ())
                for call in self.calls[1:]]


@pytest.fixture
def recording(monkeypatch):
    # generator looks Logger up when it runs.
    monkeypatch.setattr(scratch, "Logger", RecordingLogger)


def run(config, start=None, model=None, target_mask=None, **kwargs):
    model = model or tiny_model()
    start = torch.rand(1, 3, 8, 8) if start is None else start
    target_mask = mask([0]) if target_mask is None else target_mask
    return scratch.generator(config, model, target_mask, start, **kwargs)


def constant_loss(value):
    """An objective whose loss is `value` (float32) for every image, yet has a gradient
    of 1 with respect to every input element, so that every step moves the input."""
    def objective(input, **kwargs):
        moving_zero = (input - input.detach()).sum()
        return torch.full((input.shape[0],), value, dtype=torch.float32) + moving_zero
    return objective


# ---------------------------------------------------------------------------
# quenthur


@pytest.mark.parametrize("older, ours", [
    (quenthur.objectives, quenthor.objectives),
    (quenthur.transforms, quenthor.transforms),
    (quenthur.utils, quenthor.utils),
])
def test_quenthur_modules_offer_the_very_objects_of_quenthor(older, ours):
    # What a star import of our module binds.
    public = getattr(ours, "__all__", None) or [n for n in vars(ours) if not n.startswith("_")]
    assert public
    for name in public:
        assert getattr(older, name) is getattr(ours, name), name
    assert getattr(older, "__all__", None) == getattr(ours, "__all__", None)


def test_scratch_binds_its_names_through_quenthur():
    assert scratch.Logger is quenthur.runlog.Logger
    assert scratch.torch is torch
    assert scratch.default_objective is quenthor.objectives.default_objective
    assert scratch.compose is quenthor.transforms.compose
    assert not hasattr(scratch, "generation")


def test_defaults_are_made_once_and_shared():
    defaults = scratch.generator.__defaults__
    assert len(defaults) == 10
    objectives, weights, transforms, post_processing, optim = defaults[:5]
    assert objectives == [quenthor.objectives.default_objective]
    assert isinstance(transforms[0], torch.nn.Identity)
    assert isinstance(post_processing[0], torch.nn.Identity)
    assert transforms[0] is not post_processing[0]
    assert optim is torch.optim.Adam
    assert defaults[5:] == (None, "prototype", None, False, None)
    with pytest.raises(TypeError, match="generator"):
        scratch.generator(*range(15))


# ---------------------------------------------------------------------------
# The older logger protocol


@pytest.mark.parametrize("max_steps, log_freq, expected", [
    (1, 1, [("verbose", 0, False), ("verbose", 1, True)]),
    (1, 10, [("verbose", 0, False), ("verbose", 1, True)]),
    (5, 1, [("verbose", i, False) for i in range(5)] + [("verbose", 5, True)]),
    (5, 10, [("verbose", 0, False)] + [("step", i) for i in range(1, 5)] + [("verbose", 5, True)]),
    (5, 2, [("verbose", 0, False), ("step", 1), ("verbose", 2, False), ("step", 3),
            ("verbose", 4, False), ("verbose", 5, True)]),
])
def test_step_sequence_logs_every_step_and_numbers_the_final_log_one_past(
        recording, max_steps, log_freq, expected):
    # verbose 0 changes nothing: the older loop never reads it.
    config = make_config(max_steps, log_freq, verbose=0)
    _, _, logger = run(config)
    assert logger.steps() == expected
    assert all(isinstance(call[1], int) for call in logger.calls[1:])


# The module's `tqdm`, replaced by the caller, drives the loop: one step per value it
# yields, numbered by that value; a bar without steps is an error.
@pytest.mark.parametrize("bar, expected", [
    (lambda steps: [*steps, 2], [("verbose", 0, False), ("step", 1), ("step", 2),
                                 ("verbose", 3, True)]),
    (lambda steps: [*steps][:-1], [("verbose", 0, False), ("verbose", 1, True)]),
], ids=["more", "fewer"])
def test_a_replaced_progress_bar_yields_the_steps(recording, monkeypatch, bar, expected):
    monkeypatch.setattr(scratch, "tqdm", bar)
    _, _, logger = run(make_config(2))
    assert logger.steps() == expected


@pytest.mark.slow
def test_a_progress_bar_without_steps_is_an_error(tmp_path):
    # In a process of its own: without the check, the fault is a crash.
    done = run_python(f"""
        import os
        os.chdir({str(tmp_path)!r})
        from quenthor import scratch
        from test_scratch import RecordingLogger, make_config, run

        scratch.Logger = RecordingLogger
        scratch.tqdm = lambda steps: iter(())
        try:
            run(make_config(2))
        except RuntimeError as error:
            print(error)
        """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == ("generator: the progress bar (tqdm) over range(2) yielded no "
                                   "step, so the run has no step to log or return")


def test_logger_gets_the_seven_raw_values_and_a_passed_logger_is_updated(recording):
    config = make_config(2)
    target_mask, objectives = mask([1]), [quenthor.objectives.default_objective]
    transforms, post_processing = [torch.nn.Identity()], [torch.nn.Identity()]
    base = [2]
    values = (config, target_mask, objectives, transforms, post_processing, base, "isolation")
    _, _, logger = run(config, target_mask=target_mask, objectives=objectives,
                       transforms=transforms, post_processing=post_processing,
                       base_classes=base, type="isolation")
    kind, received = logger.calls[0]
    assert kind == "init" and all(a is b for a, b in zip(received, values))

    passed = RecordingLogger()
    _, _, returned = run(config, target_mask=target_mask, objectives=objectives,
                         transforms=transforms, post_processing=post_processing,
                         base_classes=base, type="isolation", logger=passed)
    assert returned is passed
    kind, received = passed.calls[1]
    assert kind == "update" and all(a is b for a, b in zip(received, values))


def test_logger_receives_device_tensors_and_objectives_the_six_keywords(recording):
    seen = []

    def probe(**kwargs):
        seen.append(kwargs)
        return kwargs["logits"].sum(-1)

    config = make_config(1)
    start = torch.rand(1, 3, 8, 8)
    _, _, logger = run(config, start=start.clone(), objectives=[probe])
    assert list(seen[0]) == ["input", "orig_input", "orig_logits", "logits", "target_mask",
                             "alpha_mask"]
    assert seen[0]["orig_input"] is None and seen[0]["alpha_mask"] is None
    _, step, logits, probs, losses, input_a, tf_input, orig_logits, orig_input, _ = logger.calls[1]
    assert all(isinstance(t, torch.Tensor) for t in (logits, probs, losses, input_a, tf_input))
    assert logits.grad_fn is not None and orig_logits.grad_fn is None
    assert losses.shape == (1, 1) and orig_input is None


def test_an_objective_named_minimise_diff_gets_a_detached_copy_of_the_start(recording):
    seen = []

    def minimise_diff_probe(input, orig_input, **kwargs):
        seen.append(orig_input)
        return (input - orig_input).abs().mean(dim=(1, 2, 3))

    start = torch.rand(1, 3, 8, 8)
    expected = start.clone()
    run(make_config(2), start=start, objectives=[minimise_diff_probe])
    assert torch.equal(seen[0], expected) and not seen[0].requires_grad
    assert seen[1] is seen[0]


@pytest.mark.parametrize("scale", [1.0, 2.5])
def test_logits_are_scaled_and_probs_come_from_the_scaled_logits(recording, scale):
    model = tiny_model()
    start = torch.rand(1, 3, 8, 8)
    with torch.no_grad():
        expected = model(start) * scale
    _, _, logger = run(make_config(1, logit_scale=scale), start=start, model=model)
    _, _, logits, probs, *_ = logger.calls[1]
    torch.testing.assert_close(logits, expected)
    torch.testing.assert_close(probs, torch.softmax(expected, dim=-1))


def test_missing_logit_scale_raises_in_the_first_step(recording):
    config = make_config(3, logit_scale=None)
    with pytest.raises(AttributeError, match="logit_scale"):
        run(config)


@pytest.mark.parametrize("run_type", ["prototype", "isolation", "baseline"])
def test_the_clamp_argument_caps_every_run_type(recording, run_type):
    model = tiny_model()
    start = torch.rand(1, 3, 8, 8)
    with torch.no_grad():
        orig = model(start)
    # Scaled logits of 3x rise above the start logits where those are positive.
    config = make_config(1, logit_scale=3.0, logit_clamp=False)
    _, _, logger = run(config, start=start, model=model, type=run_type, logit_clamp=True)
    _, _, logits, probs, *_ = logger.calls[1]
    torch.testing.assert_close(logits, torch.minimum(orig * 3.0, orig))
    torch.testing.assert_close(probs, torch.softmax(orig * 3.0, dim=-1))


# ---------------------------------------------------------------------------
# What the run changes


def test_the_callers_tensor_is_optimised_in_place_without_alpha_only(recording):
    start = torch.rand(1, 3, 8, 8)
    before = start.clone()
    image, logits, _ = run(make_config(3), start=start)
    assert not torch.equal(start, before)
    assert torch.equal(image, start) and image.data_ptr() == start.data_ptr()
    assert not image.requires_grad and not logits.requires_grad


def test_alpha_only_optimises_a_copy_of_the_alpha_channel(recording):
    config = make_config(3, use_alpha=True, alpha_only=True)
    start = torch.rand(1, 4, 8, 8)
    before = start.clone()
    seen = []

    def model(x):
        seen.append(x.shape[1])
        # The alpha channel (absent from the start logits) raises every logit.
        return x[:, :3].mean(dim=(2, 3)) + x[:, 3:].sum(dim=(1, 2, 3))[:, None]

    image, _, logger = run(config, start=start, model=model)
    assert torch.equal(start, before)
    assert torch.equal(image[:, :3], before[:, :3])
    assert not torch.equal(image[:, 3], before[:, 3])
    # The start logits come from the colour channels (use_alpha), the steps from all four.
    assert seen == [3, 4, 4, 4]


def test_the_models_gradients_stay_as_they_were(recording):
    model = tiny_model()
    weight, bias = model[1].weight, model[1].bias
    weight.grad = torch.full_like(weight, 7.0)
    run(make_config(3), model=model)
    assert torch.equal(weight.grad, torch.full_like(weight, 7.0))
    assert bias.grad is None


@pytest.mark.parametrize("weights, factors", [
    (None, [1.0, 1.0]),
    (2.0, [2.0, 2.0]),
    ([3.0], [3.0, 3.0]),
    ([1.0, 2.0], [1.0, 2.0]),
    (np.array([0.5, 4]), [0.5, 4.0]),
    (torch.tensor([2.0, 0.25], dtype=torch.float64), [2.0, 0.25]),
])
def test_objective_weights_scale_their_rows_and_a_single_weight_serves_all(
        recording, weights, factors):
    objectives = [constant_loss(1.0), constant_loss(3.0)]
    _, _, logger = run(make_config(1), objectives=objectives, objective_weights=weights)
    losses = logger.calls[1][4]
    assert losses.dtype == torch.float32
    torch.testing.assert_close(losses, torch.tensor([[1.0 * factors[0]], [3.0 * factors[1]]]))


@pytest.mark.parametrize("loss, run_type, expected", [
    # Below 0.01 a baseline stops at once: no log, no update of step 0.
    (0.005, "baseline", [("verbose", 1, True)]),
    # Exactly float32 0.01 is not below it, as the loss tensor compares it.
    (0.01, "baseline", [("verbose", 0, False), ("step", 1), ("step", 2), ("verbose", 3, True)]),
    (0.02, "baseline", [("verbose", 0, False), ("step", 1), ("step", 2), ("verbose", 3, True)]),
    (0.005, "prototype", [("verbose", 0, False), ("step", 1), ("step", 2), ("verbose", 3, True)]),
])
def test_baseline_early_stop(recording, loss, run_type, expected):
    start = torch.rand(1, 3, 8, 8)
    before = start.clone()
    _, _, logger = run(make_config(3), start=start, objectives=[constant_loss(loss)],
                       type=run_type)
    assert logger.steps() == expected
    assert torch.equal(start, before) == (expected == [("verbose", 1, True)])


# ---------------------------------------------------------------------------
# Faults of the configuration


def test_log_freq_zero_raises_zero_division_after_the_first_loss(recording):
    calls = []

    def counting(input, **kwargs):
        calls.append(1)
        return input.mean(dim=(1, 2, 3))

    # Config refuses a log_freq of 0; one set on the object afterwards reaches the loop.
    config = make_config(3)
    config.log_freq = 0
    with pytest.raises(ZeroDivisionError):
        run(config, objectives=[counting])
    assert calls == [1]


@pytest.mark.parametrize("max_steps", [0, -2])
def test_max_steps_below_one_raises_value_error_naming_it(monkeypatch, max_steps):
    made = []
    monkeypatch.setattr(scratch, "Logger", lambda *values: made.append(values) or RecordingLogger())
    config = make_config()
    config.max_steps = max_steps  # past Config, which refuses it
    with pytest.raises(ValueError, match="max_steps"):
        run(config)
    # A run that cannot start makes no Logger, and so no job or Weights & Biases run.
    assert made == []


# ---------------------------------------------------------------------------
# quenthor's Logger behind quenthur.runlog.Logger


def test_a_run_logged_by_quenthors_logger_writes_its_files_and_table(workdir):
    config = make_config(4, log_freq=2, verbose=1, targets=([0], [2]))
    start = torch.rand(2, 3, 8, 8)
    image, logits, logger = run(config, start=start, target_mask=mask([0], [2]))
    assert isinstance(logger, quenthur.runlog.Logger)
    assert isinstance(logger.logger, quenthor.runlog.Logger)
    assert not hasattr(logger.logger, "quenth_run")
    files = sorted(os.listdir(workdir / "quenth_files"))
    assert files == ["prototype_0_0_cat.png", "prototype_0_1_fox.png",
                     "prototype_2_0_cat.png", "prototype_2_1_fox.png",
                     "prototype_4_0_cat.png", "prototype_4_1_fox.png",
                     "prototype_prototype_entanglement.json"]
    columns, rows = logger.get_table()
    assert columns == ["output_class", "target_class", "logits", "probs", "entanglement", "input"]
    assert rows.shape == (6, 6)
    np.testing.assert_allclose(rows[:, 2].astype(float), logits.numpy().ravel(), rtol=1e-6)
    assert list(rows[:, 5]) == ["quenth_files/prototype_4_0_cat.png", None, None,
                                None, None, "quenth_files/prototype_4_1_fox.png"]
    logger.finish()


def test_the_adapter_post_processes_and_collapses_alpha_for_an_isolation(workdir):
    config = make_config(1, verbose=3, use_alpha=True, targets=([1],))
    prototype = torch.rand(1, 4, 8, 8)

    def model(x):
        return x[:, :3].mean(dim=(2, 3)) * 2

    _, _, logger = run(config, start=prototype.clone(), model=lambda x: model(x[:, :3]),
                       target_mask=mask([1]))
    # Isolating class cat in the prototype of dog.
    config.alpha_only = True
    halves = [lambda x: x * 0.5]
    _, _, returned = run(config, start=prototype.clone(), model=lambda x: model(x[:, :3]),
                         target_mask=mask([0]), base_classes=[1], type="isolation",
                         post_processing=halves, logger=logger)
    assert returned is logger and logger.post_processing is halves
    inner = logger.logger
    assert inner.type == "isolation" and inner.base_classes == [1]
    names = sorted(os.listdir(workdir / "quenth_files"))
    assert "isolation_1_0_base_dog_target_cat_collapsed.png" in names
    assert "isolation_1_0_base_dog_target_cat_alpha.png" in names
    # The isolation image fills the prototype's row of the isolated class.
    rows = logger.get_table()[1]
    assert list(rows[:, 5]) == ["quenth_files/isolation_1_0_base_dog_target_cat.png",
                                "quenth_files/prototype_1_0_dog.png", None]


def test_the_adapter_takes_a_numpy_mask_and_tensors_still_in_the_graph(workdir):
    config = make_config(verbose=3, targets=([0],))
    logger = quenthur.runlog.Logger(config, np.array([[1.0, 0.0, 0.0]]), [], [],
                                    [lambda x: x + 1], None, "prototype")
    assert logger.logger.target_classes == [[0]]
    logits = torch.tensor([[1.0, 2.0, 3.0]], requires_grad=True) * 2
    image = torch.rand(1, 3, 8, 8, requires_grad=True)
    logger.step_log(0, logits, torch.softmax(logits, -1), None)
    logger.verbose_log(1, logits, torch.softmax(logits, -1), None, image, image * 1,
                       logits.detach(), None, final=True)
    record = logger.logger.table[0, 9]
    assert record.path == "quenth_files/prototype_1_0_cat.png"
    # The table keeps the record without its pixels: its file holds the image.
    with Image.open(record.path) as png:
        assert (png.mode, png.size) == ("RGB", (8, 8))


@pytest.mark.parametrize("use_alpha", [False, True])
def test_the_adapter_hands_quenthors_logger_host_arrays_and_post_processed_images(use_alpha):
    config = make_config(verbose=1, use_alpha=use_alpha)
    logger = quenthur.runlog.Logger(config, mask([0]), [], [], [lambda x: x + 1], None,
                                    "prototype")
    received = []
    logger.logger.verbose_log = lambda *args, **kwargs: received.append((args, kwargs))
    channels = 4 if use_alpha else 3
    image = torch.rand(1, channels, 8, 8, requires_grad=True)
    logits = torch.rand(1, 3, requires_grad=True) * 2
    logger.verbose_log(7, logits, logits.softmax(-1), logits[None], image, image * 3,
                       logits.detach(), None, final=True)
    (step, *arrays), kwargs = received[0]
    assert step == 7 and kwargs == {"final": True}
    assert all(isinstance(a, np.ndarray) for a in arrays)
    host_logits, _, losses, transformed, post_proc, collapsed, orig = arrays
    np.testing.assert_allclose(transformed, image.detach().numpy() * 3, rtol=1e-6)
    np.testing.assert_allclose(post_proc, image.detach().numpy() + 1, rtol=1e-6)
    assert collapsed.shape == (1, 3, 8, 8)
    if not use_alpha:
        np.testing.assert_allclose(collapsed, post_proc)
