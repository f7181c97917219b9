"""TensorFlow-only behaviour of `tf_generation.generator`: the model's `trainable`
flag, the device scope, and the float32 conversions of weights, masks and batches. What
both loops share is tested in test_generation.py."""

import numpy as np
import pytest

from generation_backends import RecordingLogger, backend, mask_for, start_batch

tf = pytest.importorskip("tensorflow")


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
    assert model.calls == 1 + 3  # the start logits, then one call per step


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
