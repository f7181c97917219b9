"""TensorFlow-only behaviour of `tf_generation.generator`: the model's `trainable`
flag, the device scope, the float32 conversions of weights, masks and batches, and the
compiled step: which runs compile, that they agree with eager ones, the jitter inside the
step, seeds, traces shared by the runs of a `generate` call, and the eager fallback. What
both loops share is tested in test_generation.py."""

import gc
import itertools
import math

import numpy as np
import pytest

from generation_backends import CLASSES, RecordingLogger, backend, mask_for, start_batch
from processes import run_python

tf = pytest.importorskip("tensorflow")
from quenthor import engine  # noqa: E402


@pytest.fixture
def be():
    return backend("tf")


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run(be, config=None, model=None, batch=None, logger=None, **kwargs):
    return be.module.generator(config if config is not None else be.config(),
                               model if model is not None else be.linear_model(),
                               mask_for([[1]]),
                               batch if batch is not None else be.layout(start_batch()),
                               logger=logger if logger is not None else RecordingLogger(),
                               **kwargs)


class Failure(Exception):
    pass


def failing(**kwargs):
    raise Failure()


def test_model_is_left_untrainable_also_when_the_run_fails(be):
    model = be.linear_model()
    kernel = model.layers[-1].get_weights()[0].copy()
    run(be, model=model)
    assert model.trainable is False
    np.testing.assert_array_equal(model.layers[-1].get_weights()[0], kernel)
    model.trainable = True
    with pytest.raises(Failure):
        run(be, model=model, objectives=[failing])
    assert model.trainable is False


def test_a_duck_typed_model_is_called_plainly(be):
    keras_model = be.linear_model()

    class Plain:
        trainable = True

        def __init__(self):
            self.calls = 0

        def __call__(self, x):
            self.calls += 1
            return keras_model(x)

    model = Plain()
    run(be, model=model, config=be.config(max_steps=3))
    assert model.trainable is False
    # The start logits, one call per step, then the returned image's scores.
    assert model.calls == 1 + 3 + 1


class DeviceSpy:
    """Stands in for the module's `tf` (looked up when a run starts): counts the
    device scopes opened and closed and where the objectives ran."""

    def __init__(self, real):
        self.real, self.opened, self.closed = real, [], 0

    def __getattr__(self, name):
        return getattr(self.real, name)

    def device(self, name):
        spy, scope = self, self.real.device(name)

        class Scope:
            def __enter__(self):
                spy.opened.append(name)
                return scope.__enter__()

            def __exit__(self, *exc):
                spy.closed += 1
                return scope.__exit__(*exc)
        return Scope()


@pytest.mark.parametrize("objectives, error", [(None, None), ("failing", Failure)])
def test_the_run_is_inside_a_device_scope_closed_on_errors_too(be, monkeypatch, objectives,
                                                                error):
    spy = DeviceSpy(tf)
    monkeypatch.setattr(be.module, "tf", spy)
    kwargs = {} if objectives is None else {"objectives": [failing]}
    if error is None:
        images, logits, _ = run(be, **kwargs)
        assert isinstance(images, np.ndarray)
    else:
        with pytest.raises(error):
            run(be, **kwargs)
    assert spy.opened == ["/CPU:0"] and spy.closed == 1


def test_max_steps_below_one_fails_before_the_device_scope(be, monkeypatch):
    spy = DeviceSpy(tf)
    monkeypatch.setattr(be.module, "tf", spy)
    model = be.linear_model()
    config = be.config()
    config.max_steps = 0  # past Config, which refuses it
    with pytest.raises(ValueError, match="max_steps"):
        run(be, config=config, model=model)
    assert spy.opened == [] and model.trainable is True


@pytest.mark.parametrize("weights", [
    tf.constant([1.0, 0.5], tf.float64),
    tf.constant([2, 1], tf.int32),
    np.array([1.0, 0.5], np.float64),
    tf.constant(2.0, tf.float64),
], ids=["float64-tensor", "int-tensor", "float64-array", "scalar-tensor"])
def test_weights_of_another_dtype_become_float32(be, weights):
    logger = RecordingLogger()
    run(be, config=be.config(max_steps=1), logger=logger, objective_weights=weights,
        objectives=[be.constant_objective(1.0), be.constant_objective(3.0)])
    losses = logger.logs()[0][4]
    expected = np.broadcast_to(np.reshape(np.asarray(weights, np.float32), (-1, 1)), (2, 1))
    assert losses.dtype == np.float32
    np.testing.assert_array_equal(losses, expected * np.array([[1.0], [3.0]], np.float32))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16])
def test_a_floating_alpha_mask_reaches_the_objectives_as_float32(be, dtype):
    seen = []

    def probe(**kwargs):
        seen.append(kwargs["alpha_mask"])
        return be.objectives.masked_alpha_objective(**kwargs)

    mask = np.asarray(be.transforms.get_mask([8, 8]), dtype=dtype)
    batch = be.with_alpha_channel(be.layout(start_batch()))
    config = be.config(max_steps=2, alpha_only=True, use_alpha=True)
    images, _, _ = run(be, config=config, batch=batch, alpha_mask=mask, type="isolation",
                       objectives=[be.objectives.default_objective, probe],
                       transforms=[be.transforms.add_alpha()])
    assert all(m.dtype == tf.float32 for m in seen)
    np.testing.assert_allclose(seen[0].numpy(), mask.astype(np.float32))
    assert images.shape == batch.shape


def test_a_start_batch_tensor_of_another_dtype_is_cast(be):
    batch = be.layout(start_batch())
    images, _, _ = run(be, batch=tf.constant(batch, tf.float64), config=be.config(max_steps=1))
    assert images.dtype == np.float32
    np.testing.assert_allclose(images, batch, atol=0.05)


# --- the compiled step ----------------------------------------------------------------------
# Runs of 4 steps or more whose objectives, transforms and optimiser a compiled step can
# hold trace the model's forward pass and their step once; a model called while traced
# sees a graph, not eager tensors.


class TracingModel:
    """A duck-typed model that counts its calls and those made while it is traced."""

    trainable = True

    def __init__(self, model):
        self.model, self.calls, self.traces = model, 0, 0

    def __call__(self, x):
        self.calls += 1
        self.traces += not tf.executing_eagerly()
        return self.model(x)


def of_our_own(objective):
    """The objective as a function of the caller's: its run steps eagerly."""
    def objective_of_our_own(**kwargs):
        return objective(**kwargs)
    return objective_of_our_own


def compiled_and_eager(be, case, steps=50):
    """The case's run twice from the same start, the model and the noise of the alpha
    step alike: once with the package's objectives (compiled), once with the same
    objectives as functions of the caller's (eager)."""
    runs = []
    for eager in (False, True):
        model = TracingModel(be.cnn(size=8))
        tf.random.set_seed(5)  # the alpha step's noise
        objectives = [getattr(be.objectives, name) for name in case["objectives"]]
        if eager:
            objectives = [of_our_own(f) for f in objectives]
        logger = RecordingLogger()
        images, logits, _ = be.module.generator(
            be.config(max_steps=steps, log_freq=10, lr=0.05, **case["config"]), model,
            mask_for(case["targets"]), case["batch"], objectives, case["weights"],
            logger=logger, **case["run"])
        runs.append((model, images, logits, logger))
    return runs


def agreement_cases(be):
    plain = be.layout(start_batch())
    alpha = be.with_alpha_channel(plain)
    return {
        # Logits unclamped, so that the flat start's probabilities can flatten further.
        "baseline-stops-early": dict(
            objectives=["minimise_prob_range", "minimise_hf"], weights=[1, 0.1],
            config=dict(logit_clamp=False), targets=[[]], batch=np.full_like(plain, 0.5),
            run=dict(type="baseline")),
        # Each image stops the batch's run only together with the other.
        "baselines-stop-early": dict(
            objectives=["minimise_prob_range", "minimise_hf"], weights=[1, 0.1],
            config=dict(logit_clamp=False), targets=[[], []],
            batch=np.concatenate([np.full_like(plain, 0.5), np.full_like(plain, 0.2)]),
            run=dict(type="baseline")),
        "prototype": dict(
            objectives=["default_objective", "minimise_hf"], weights=[1, 0.5], config={},
            targets=[[1]], batch=plain, run=dict(type="prototype")),
        "prototypes-diverse": dict(
            objectives=["default_objective", "minimise_hf", "maximise_diversity"],
            weights=[1, 0.5, 1], config={}, targets=[[1], [1]],
            batch=np.concatenate([plain, be.layout(start_batch(seed=1))]),
            run=dict(type="prototype")),
        "prototype-use_alpha": dict(
            objectives=["default_objective", "minimise_hf", "masked_alpha_objective"],
            weights=[1, 0.5, 1], config=dict(use_alpha=True), targets=[[1]], batch=alpha,
            run=dict(type="prototype", transforms=[be.transforms.add_alpha()],
                     alpha_mask=be.transforms.get_mask([8, 8]))),
        "isolation-alpha_only": dict(
            objectives=["default_objective", "minimise_alpha_hf", "alpha_objective"],
            weights=[1, 1, 1], config=dict(use_alpha=True, alpha_only=True),
            targets=[[1], [2]], batch=np.concatenate([alpha, alpha]),
            run=dict(type="isolation", transforms=[be.transforms.add_alpha()])),
    }


@pytest.mark.slow
@pytest.mark.parametrize("name", ["baseline-stops-early", "baselines-stop-early", "prototype",
                                  "prototypes-diverse", "prototype-use_alpha",
                                  "isolation-alpha_only"])
def test_compiled_and_eager_steps_agree(be, name):
    case = agreement_cases(be)[name]
    (compiled, *compiled_run), (eager, *eager_run) = compiled_and_eager(be, case)
    assert (compiled.traces, eager.traces) == (2, 0)  # the forward pass, the step
    # The start logits, every step, and a baseline's or prototype's returned images' scores.
    scored = case["run"]["type"] in ("baseline", "prototype")
    assert eager.calls == 1 + len(eager_run[2].sequence()) - 1 + scored
    images, logits, logger = compiled_run
    eager_images, eager_logits, eager_logger = eager_run
    assert logger.sequence() == eager_logger.sequence()
    if name in ("baseline-stops-early", "baselines-stop-early"):
        assert logger.sequence()[-1][1] < 49
    np.testing.assert_allclose(images, eager_images, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(logits, eager_logits, rtol=1e-5, atol=1e-6)
    for call, eager_call in zip(logger.logs(), eager_logger.logs()):
        for array, eager_array in zip(call[3:], eager_call[3:]):
            assert array.dtype == eager_array.dtype
            np.testing.assert_allclose(array, eager_array, rtol=1e-5, atol=1e-6)
    assert not np.allclose(images, case["batch"], atol=1e-3)  # the runs went somewhere


# Two marked pixels, one in the centre and one OFFSET pixels right of it, on channels of
# their own; the last channel all ones. Where the jittered marks land gives each step's
# rotation and shift, the last channel's mean the multiplier (resampling and reflection
# keep a constant plane constant, where a single pixel's mass moves with the angle).
PROBE_SIZE, OFFSET = 49, 6


def probe_image():
    centre = PROBE_SIZE // 2
    image = np.zeros((1, PROBE_SIZE, PROBE_SIZE, 3), np.float32)
    image[0, centre, centre, 0] = 1
    image[0, centre, centre + OFFSET, 1] = 1
    image[0, ..., 2] = 1
    return image


def jitter_of(transformed):
    """(angle in degrees, shift down, shift right, multiplier) of one jittered probe."""
    rows, columns = np.mgrid[0:PROBE_SIZE, 0:PROBE_SIZE]

    def mark(channel):
        weights = transformed[0, ..., channel]
        return np.array([(weights * rows).sum(), (weights * columns).sum()]) / weights.sum()

    centre, right = mark(0), mark(1)
    angle = np.arctan2(*(right - centre))
    turn = np.array([[np.cos(angle), np.sin(angle)], [-np.sin(angle), np.cos(angle)]])
    shift = np.linalg.solve(turn, centre - PROBE_SIZE // 2)  # shifted, then turned
    return np.degrees(angle), *shift, transformed[0, ..., 2].mean()


@pytest.mark.parametrize("strength, degrees, shift, scale", [
    ("m", 10, 0.05, (0.9, 1.1)),
    ("xl", 30, 0.2, (0.7, 1.3)),
])
def test_the_jitter_draws_anew_at_every_step_within_its_strengths_ranges(be, strength, degrees,
                                                                          shift, scale):
    model = TracingModel(be.tf.keras.Sequential([
        be.tf.keras.Input((PROBE_SIZE, PROBE_SIZE, 3)), be.tf.keras.layers.Flatten(),
        be.tf.keras.layers.Dense(4)]))
    logger = RecordingLogger()
    # Weight 0: the probe stays as it is, and every logged step shows its jitter alone.
    be.module.generator(be.config(max_steps=150, log_freq=1), model, mask_for([[1]]),
                        probe_image(), [be.objectives.default_objective], [0.0],
                        be.transforms.get_transforms(strength, None, False), logger=logger)
    assert model.traces == 2  # the forward pass, the step
    draws = np.array([jitter_of(call[6]) for call in logger.calls
                      if call[0] == "verbose_log" and not call[2]])
    angles, shifts, masses = draws[:, 0], draws[:, 1:3], draws[:, 3]
    # A step's angle is drawn within a bound that is itself drawn, in whole degrees: a
    # bound of 0 (one draw in 2 x degrees) leaves the step unturned.
    turned = angles[np.abs(angles) > 1e-3]
    assert len(draws) == 149 and len(turned) > 0.8 * len(draws)
    assert len(np.unique(turned)) == len(turned)
    pixels = shift * PROBE_SIZE
    assert np.abs(angles).max() <= degrees + 0.5 and np.abs(angles).max() > degrees / 2
    assert np.abs(shifts).max() <= pixels + 0.3 and np.abs(shifts).min(axis=0).max() < 1
    assert (np.abs(shifts).max(axis=0) > pixels / 2).all()
    assert masses.min() >= scale[0] - 1e-5 and masses.max() <= scale[1] + 1e-5
    assert masses.max() - masses.min() > (scale[1] - scale[0]) / 2


@pytest.mark.parametrize("steps, compiles", [(1, False), (3, False), (4, True)])
def test_runs_compile_from_four_steps(be, steps, compiles):
    # A compiled run calls the model twice, while it traces its forward pass and its
    # step; an eager one calls it for the start logits, at every step and for the
    # returned image's scores.
    model = TracingModel(be.linear_model())
    run(be, config=be.config(max_steps=steps), model=model,
        objectives=[be.objectives.default_objective])
    assert (model.traces, model.calls) == ((2, 2) if compiles else (0, 1 + steps + 1))


@pytest.mark.parametrize("own", ["objective", "transform", "optimiser"])
def test_a_run_with_callables_of_the_callers_calls_them_at_every_step(be, own):
    calls = []

    def objective(**kwargs):
        calls.append("objective")
        return be.objectives.default_objective(**kwargs)

    def transform(x):
        calls.append("transform")
        return x

    def optimiser(learning_rate):
        adam = tf.optimizers.Adam(learning_rate=learning_rate)

        class Counting:
            def apply_gradients(self, pairs):
                calls.append("update")
                return adam.apply_gradients(pairs)
        return Counting()

    kwargs = {"objectives": [objective if own == "objective" else be.objectives.default_objective],
              "transforms": [transform] if own == "transform" else [tf.identity]}
    if own == "optimiser":
        kwargs["optim"] = optimiser
    model = TracingModel(be.linear_model())
    run(be, config=be.config(max_steps=30), model=model, **kwargs)
    assert len(calls) == 30 and model.traces == 0


def keras_optimiser(name, settings):
    """`optim` for the loop: makes tf.keras.optimizers' NAME with SETTINGS at the given
    learning rate, which a "rate" setting turns into a schedule or another callable."""
    optimizers = tf.keras.optimizers

    def optim(learning_rate):
        options = dict(settings)
        rate = options.pop("rate", None)
        if rate == "schedule":
            learning_rate = optimizers.schedules.ExponentialDecay(learning_rate, 5, 0.5)
        elif rate == "callable":  # not a schedule: smaller at every read
            reads, first = itertools.count(), learning_rate
            learning_rate = lambda: first / (1 + next(reads))  # noqa: E731
        if name == "LossScaleOptimizer":
            return optimizers.LossScaleOptimizer(optimizers.Adam(learning_rate=learning_rate))
        return getattr(optimizers, name)(learning_rate=learning_rate, **options)
    return optim


# Every optimiser class Keras ships, and whether its run compiles: only where its update
# inside the compiled step is what its own apply does.
KERAS_OPTIMISERS = [
    ("Adadelta", {}, True), ("Adafactor", {}, True), ("Adagrad", {}, True),
    ("Adam", {}, True), ("Adamax", {}, True), ("Ftrl", {}, True), ("Lamb", {}, True),
    ("Lion", {}, True), ("RMSprop", {}, True), ("SGD", {"momentum": 0.9, "nesterov": True}, True),
    ("ScheduleFreeAdamW", {"weight_decay": None}, True),
    ("AdamW", {}, False),  # decays weights
    ("Muon", {"weight_decay": None}, False),  # decays weights in its own way all the same
    ("Nadam", {}, False),  # keeps a running product in its own apply
    ("LossScaleOptimizer", {}, False),  # applies through another
    ("Adam", {"clipnorm": 1.0}, False),
    ("Adam", {"rate": "schedule"}, True),
    ("Adam", {"rate": "callable"}, False),  # a trace would read it once
]


def test_the_table_holds_every_optimiser_class_keras_ships():
    optimizers = tf.keras.optimizers
    shipped = {name for name in dir(optimizers)
               if isinstance(getattr(optimizers, name), type)
               and issubclass(getattr(optimizers, name), optimizers.Optimizer)}
    # MultiOptimizer finds a variable's optimiser by the Keras path that a run's
    # tf.Variable lacks: no run can take it.
    assert shipped - {"Optimizer", "MultiOptimizer"} <= {name for name, _, _ in KERAS_OPTIMISERS}


@pytest.mark.slow
@pytest.mark.parametrize("name, settings, compiles", KERAS_OPTIMISERS,
                         ids=[name + "".join(f"-{k}={v}" for k, v in settings.items())
                              for name, settings, _ in KERAS_OPTIMISERS])
def test_keras_optimisers_compile_only_where_the_compiled_step_agrees(be, name, settings,
                                                                     compiles):
    results = []
    for objective in (be.objectives.default_objective,
                      of_our_own(be.objectives.default_objective)):
        model = TracingModel(be.cnn(size=8))
        images, logits, _ = run(be, config=be.config(max_steps=30, lr=0.05), model=model,
                                objectives=[objective], optim=keras_optimiser(name, settings))
        results.append((model.traces, images, logits))
    (traces, images, logits), (eager_traces, eager_images, eager_logits) = results
    assert (traces, eager_traces) == (2 * compiles, 0)  # the forward pass, the step
    assert np.isfinite(images).all()
    np.testing.assert_allclose(images, eager_images, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(logits, eager_logits, rtol=1e-5, atol=1e-6)
    assert not np.allclose(images, be.layout(start_batch()), atol=1e-3)  # the runs moved


# --- the compiled step in generate calls ----------------------------------------------------


def generate_tf(model, seed=0, targets=([0], [2]), **options):
    config = {"quenth_api_key": "tf-steps", "quenth_logging": False, "input_dim": [8, 8, 3],
              "max_steps": 25, "log_freq": 10, "transform": "xl", "seed": seed,
              "max_isolate_classes": 2, "baseline_init": "r", **options}
    return engine.generate("steps", model, list(CLASSES), config, list(targets), mode="tf")


def stepping_eagerly(be, monkeypatch):
    monkeypatch.setattr(be.module, "_compiled_from_steps", math.inf)


@pytest.mark.slow
def test_a_call_repeated_with_its_seed_repeats_its_results(be):
    model = be.cnn(size=8)
    results = [generate_tf(model, seed)[1] for seed in (4, 4, 5)]
    first, again, other = ([r["prototypes"]] + list(r["isolations"]) for r in results)
    for a, b in zip(first, again):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(first[0], other[0])


@pytest.mark.parametrize("steps", [25, 60])
@pytest.mark.parametrize("isolated", [2, 3])
def test_the_runs_of_a_call_trace_the_model_once_and_each_step_once(be, steps, isolated):
    # The prototype run traces the model's forward pass for any number of images like
    # its two start images, then its step; the isolation runs, one per prototype, take
    # that forward pass for as many images or another number, and share one step. No run
    # calls the model eagerly, for its start logits either, nor traces again however
    # many steps it takes; the call reads the start image's logits once, before the runs,
    # and, as it saves its results, the probe image's.
    model = TracingModel(be.cnn(size=8))
    df, results = generate_tf(model, max_steps=steps, max_isolate_classes=isolated)
    assert len(results["isolations"]) == 2
    assert (model.traces, model.calls) == (3, 3 + 2)


class FixedBatchModel(TracingModel):
    """A model whose Python code needs the number of images known."""

    def __call__(self, x):
        self.calls += 1
        self.traces += not tf.executing_eagerly()
        return self.model(tf.reshape(x, [x.shape[0], 8, 8, 3]))


def test_a_model_that_needs_the_number_of_images_is_traced_for_each(be, capsys):
    model = FixedBatchModel(be.cnn(size=8))
    df, results = generate_tf(model, max_isolate_classes=3)
    assert "could not be compiled" not in capsys.readouterr().out
    # The forward pass: one failed trace for any number of images, then one for two
    # and one for three; and the two steps; and the call's own reads of the start image
    # and the probe image.
    assert (model.traces, model.calls) == (5, 5 + 2)
    assert [np.shape(batch) for batch in results["isolations"]] == [(3, 8, 8, 4)] * 2


def test_runs_that_share_a_traced_step_give_what_eager_runs_give(be, monkeypatch):
    # The isolation runs take over one traced step in turn: each puts its own start
    # image, target mask, start logits and weights into the step's variables, and a fresh
    # optimiser state into the step's optimiser. The whole call gives what it gives
    # stepping eagerly; without jitter, which the two loops draw apart. Ten steps: on some
    # processors a traced step rounds apart from the eager one in the last bits, which a
    # long run magnifies, while a run that took over another's state differs from its
    # first step.
    results = []
    for eager in (False, True):
        if eager:
            stepping_eagerly(be, monkeypatch)
        model = TracingModel(be.cnn(size=8))
        _, result = generate_tf(model, targets=([0], [2], [1]), transform="none",
                                max_steps=10, max_isolate_classes=3)
        assert (model.traces > 0) != eager
        results.append([result["prototypes"], *result["isolations"]])
    compiled, eager = results
    assert len(compiled) == 1 + 3
    for images, eager_images in zip(compiled, eager):
        np.testing.assert_allclose(images, eager_images, rtol=1e-5, atol=1e-5)


@pytest.mark.slow
def test_a_call_leaves_no_traced_step_behind(be):
    # Each traced step, its graph with it, goes when its call ends; a graph that stayed
    # would cost megabytes a call for the life of the process. The baseline's step, which
    # updates only while the loss is high enough, too.
    from tensorflow.python.framework.func_graph import FuncGraph

    def graphs():
        gc.collect()
        return sum(issubclass(type(o), FuncGraph) for o in gc.get_objects())

    model = be.cnn(size=8)
    generate_tf(model, use_baseline=True)
    before = graphs()
    for _ in range(2):
        generate_tf(model, use_baseline=True)
    assert graphs() == before


class EagerOnlyModel:
    """A Keras model behind a call that reads its input on the host: it cannot trace."""

    trainable = True

    def __init__(self, model):
        self.model, self.calls = model, 0

    def __call__(self, x):
        self.calls += 1
        return self.model(tf.constant(x.numpy()))


class BoldlyUntraceable(EagerOnlyModel):
    """A model that cannot trace and says so as Keras does, a name set in bold."""

    def __call__(self, x):
        self.calls += 1
        if not tf.executing_eagerly():
            raise ValueError("Layer \x1b[1m'dense'\x1b[0m cannot be traced")
        return self.model(x)


@pytest.mark.parametrize("untraceable, reason", [
    (EagerOnlyModel, "AttributeError: 'SymbolicTensor' object has no attribute 'numpy'"),
    (BoldlyUntraceable, "ValueError: Layer 'dense' cannot be traced"),  # no terminal codes
], ids=["host-read", "keras-message"])
def test_a_model_that_cannot_trace_runs_eagerly_after_one_line(be, capsys, untraceable, reason):
    model = untraceable(be.cnn(size=8))
    df, results = generate_tf(model)
    lines = capsys.readouterr().out.splitlines()
    failed = [line for line in lines if "could not be compiled" in line]
    assert failed == ["The optimisation step could not be compiled, so it runs eagerly: " + reason]
    # Two runs of 25 eager steps and their start logits (the prototypes, then the isolations
    # of both in one batch), and the returned prototypes' scores; the start image's and the
    # probe image's logits read before the first; the failed traces, for any number of
    # images and for two.
    assert model.calls == 2 * 26 + 1 + 2 + 2
    assert np.asarray(results["prototypes"]).shape == (2, 8, 8, 3)
    assert len(df) == 2 * len(CLASSES)


class HostGradientModel(TracingModel):
    """A model whose forward pass traces but whose gradient reads a tensor on the host:
    its steps cannot trace."""

    def __call__(self, x):
        @tf.custom_gradient
        def passed_on(images):
            def gradient(upstream):
                return tf.constant(upstream.numpy())
            return tf.identity(images), gradient

        return super().__call__(passed_on(x))


@pytest.mark.slow
def test_a_step_that_cannot_trace_leaves_the_models_trace_to_later_runs(be, capsys,
                                                                        monkeypatch):
    # The failure is the step's, not the model's: each form of step says so once and
    # steps eagerly; the isolation runs still take their start logits from the model's
    # trace. The call gives what an eager call gives.
    results = []
    for eager in (False, True):
        if eager:
            stepping_eagerly(be, monkeypatch)
        model = HostGradientModel(be.cnn(size=8))
        _, result = generate_tf(model, transform="none")
        results.append([result["prototypes"], *result["isolations"]])
        if not eager:
            # The model's forward pass and the two forms of step were traced; two runs of
            # 25 eager steps (the prototypes, then both isolations in one batch) and the
            # call's own reads of the start image and the probe image.
            assert (model.traces, model.calls - model.traces) == (3, 2 * 25 + 2)
    failed = [line for line in capsys.readouterr().out.splitlines()
              if "could not be compiled" in line]
    assert failed == ["The optimisation step could not be compiled, so it runs eagerly: "
                      "AttributeError: 'SymbolicTensor' object has no attribute 'numpy'"] * 2
    for images, eager_images in zip(*results):
        np.testing.assert_allclose(images, eager_images, rtol=1e-5, atol=1e-5)


# --- mixed precision ----------------------------------------------------------------------


MIXED_PRECISION_CNN = """
def mixed_precision_cnn(float32_logits):
    # Under the mixed_float16 policy, the last layer computing in float16 or float32.
    keras = tf.keras
    keras.mixed_precision.set_global_policy("mixed_float16")
    try:
        keras.utils.set_random_seed(0)
        return keras.Sequential([
            keras.Input((8, 8, 3)),
            keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
            keras.layers.GlobalAveragePooling2D(),
            keras.layers.Dense(4, dtype="float32" if float32_logits else None)])
    finally:
        keras.mixed_precision.set_global_policy("float32")
"""
exec(MIXED_PRECISION_CNN)


@pytest.mark.parametrize("eager", [False, True], ids=["compiled", "eager"])
def test_a_model_with_float16_logits_runs_in_both_loops(be, capsys, monkeypatch, eager):
    if eager:
        stepping_eagerly(be, monkeypatch)
    model = mixed_precision_cnn(float32_logits=False)
    assert model(np.zeros((1, 8, 8, 3), np.float32)).dtype == tf.float16
    df, results = generate_tf(model, max_steps=6)
    assert "could not be compiled" not in capsys.readouterr().out
    images = [np.asarray(results["prototypes"]), *map(np.asarray, results["isolations"])]
    assert all(batch.dtype == np.float32 and np.isfinite(batch).all() for batch in images)
    assert len(df) == 2 * len(CLASSES)


@pytest.mark.slow
def test_calls_of_a_mixed_precision_model_do_not_retrace_it(tmp_path):
    # Keras averages float16 values in a function it traces anew at every eager call of
    # the model; TensorFlow warns once such traces pile up. In a process of its own, as
    # TensorFlow warns twice a process at most.
    done = run_python("""
import numpy as np
from quenthor import engine
import tensorflow as tf
""" + MIXED_PRECISION_CNN + """
model = mixed_precision_cnn(float32_logits=True)
config = {"quenth_api_key": "tf-steps", "quenth_logging": False, "input_dim": [8, 8, 3],
          "max_steps": 25, "log_freq": 10, "max_isolate_classes": 2}
for _ in range(3):
    df, results = engine.generate("steps", model, ["cat", "dog", "fox", "owl"], config,
                                  [[0], [2]], mode="tf")
    assert np.isfinite(results["prototypes"]).all()
print("done")
""", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.endswith("done\n"), done.stderr
    assert "retracing" not in done.stderr
