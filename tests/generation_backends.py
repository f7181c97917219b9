"""What the loop tests need of a backend: the loop module, a tiny classifier on 8 x 8
images, batches in the backend's layout, and objectives written in its library. Every
batch is given channels first and put into the backend's layout here."""

import importlib

import numpy as np
import pytest

from quenthor.settings import Config

CLASSES = ["cat", "dog", "fox", "owl"]
SIZE = 8


class RecordingLogger:
    """A duck-typed logger that keeps every call with its arguments."""

    def __init__(self):
        self.calls = []

    def update(self, *values):
        self.calls.append(("update", values))

    def step_log(self, step, logits, probs, losses):
        self.calls.append(("step_log", step, logits, probs, losses))

    def verbose_log(self, step, logits, probs, losses, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        self.calls.append(("verbose_log", step, final, logits, probs, losses, transformed_input,
                           post_proc, post_proc_alpha_collapsed, orig_logits))

    def sequence(self):
        """(method, step[, final]) of every log call in order."""
        out = []
        for call in self.calls:
            if call[0] == "step_log":
                out.append(("step_log", call[1]))
            elif call[0] == "verbose_log":
                out.append(("verbose_log", call[1], call[2]))
        return out

    def logs(self):
        return [call for call in self.calls if call[0] != "update"]


def make_config(mode, device, targets=((1,),), **options):
    user = {"quenth_api_key": "loop-test-key", "quenth_logging": False, "verbose": 1,
            "max_steps": 5, "log_freq": 100, **options}
    return Config("loop-test", None, list(CLASSES), [list(t) for t in targets], None, user,
                  device, mode)


def mask_for(targets, classes=len(CLASSES)):
    mask = np.zeros((len(targets), classes), dtype=np.float32)
    for row, target in enumerate(targets):
        mask[row, list(target)] = 1
    return mask


def start_batch(images=1, channels=3, seed=0):
    return np.random.default_rng(seed).random((images, channels, SIZE, SIZE)).astype(np.float32)


class Torch:
    name = "pt"
    device = "cpu"

    def __init__(self):
        self.torch = pytest.importorskip("torch")
        self.module = importlib.import_module("quenthor.generation")
        self.objectives = importlib.import_module("quenthor.objectives")
        self.transforms = importlib.import_module("quenthor.transforms")
        self.adam = self.torch.optim.Adam

    def config(self, **options):
        return make_config(self.name, self.device, **options)

    def layout(self, nchw):
        return np.asarray(nchw, dtype=np.float32)

    def channels_first(self, batch):
        return np.asarray(batch)

    def linear_model(self, weights=None, channels=3, seed=0):
        """Flatten then one linear layer without bias: logits scale with the image."""
        torch = self.torch
        torch.manual_seed(seed)
        model = torch.nn.Sequential(torch.nn.Flatten(),
                                    torch.nn.Linear(channels * SIZE * SIZE, len(CLASSES),
                                                    bias=False))
        if weights is not None:
            with torch.no_grad():
                model[1].weight.copy_(torch.as_tensor(weights, dtype=torch.float32))
        return model

    def weight_shape(self, channels=3):
        return (len(CLASSES), channels * SIZE * SIZE)

    def cnn(self, size=32, seed=0):
        torch = self.torch
        torch.manual_seed(seed)
        nn = torch.nn
        return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                             nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                             nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, len(CLASSES)))

    def logits_of(self, model, batch):
        with self.torch.no_grad():
            return model(self.torch.as_tensor(batch)).numpy()

    def constant_objective(self, value):
        """One loss per image, `value` each, still differentiable in `input`."""
        torch = self.torch

        def constant(input, **kwargs):
            return input.sum(dim=(1, 2, 3)) * 0 + torch.tensor(value, dtype=torch.float32)
        return constant

    def numpy(self, value):
        return value.detach().cpu().numpy() if hasattr(value, "detach") else np.asarray(value)

    def scale(self, factor):
        return lambda x: x * factor

    def alpha_shape(self, batch):
        return (batch.shape[0], 1, *batch.shape[2:])

    def with_alpha_channel(self, batch):
        """The batch with an opaque alpha channel appended."""
        alpha = np.ones_like(batch[:, :1])
        return np.concatenate([batch, alpha], axis=1)

    def parameter_grads(self, model):
        return [p.grad for p in model.parameters()]

    def mark_grads(self, model):
        for k, p in enumerate(model.parameters()):
            p.grad = self.torch.full_like(p, float(k + 7))

    def weights_of(self, model):
        return [p.detach().clone().numpy() for p in model.parameters()]

    def recording_optimiser(self, record):
        """An Adam that records what the loop hands it: the variables' shapes and lr."""
        torch = self.torch

        def optimiser(params, lr):
            params = list(params)
            record.append({"shapes": [tuple(p.shape) for p in params], "lr": lr})
            return torch.optim.Adam(params, lr=lr)
        return optimiser


class TensorFlow:
    name = "tf"
    device = "/CPU:0"

    def __init__(self):
        self.tf = pytest.importorskip("tensorflow")
        self.module = importlib.import_module("quenthor.tf_generation")
        self.objectives = importlib.import_module("quenthor.tf_objectives")
        self.transforms = importlib.import_module("quenthor.tf_transforms")
        self.adam = self.tf.optimizers.Adam

    def config(self, **options):
        return make_config(self.name, self.device, **options)

    def layout(self, nchw):
        return np.ascontiguousarray(np.moveaxis(np.asarray(nchw, dtype=np.float32), 1, -1))

    def channels_first(self, batch):
        return np.moveaxis(np.asarray(batch), -1, 1)

    def linear_model(self, weights=None, channels=3, seed=0):
        """Flatten then one dense layer without bias: logits scale with the image."""
        keras = self.tf.keras
        keras.utils.set_random_seed(seed)
        model = keras.Sequential([keras.Input((SIZE, SIZE, channels)), keras.layers.Flatten(),
                                  keras.layers.Dense(len(CLASSES), use_bias=False)])
        if weights is not None:
            model.layers[-1].set_weights([np.asarray(weights, np.float32).T])
        return model

    def weight_shape(self, channels=3):
        return (len(CLASSES), channels * SIZE * SIZE)

    def cnn(self, size=32, seed=0):
        keras = self.tf.keras
        layers = keras.layers
        keras.utils.set_random_seed(seed)
        return keras.Sequential([
            keras.Input((size, size, 3)),
            layers.Conv2D(8, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
            layers.Conv2D(16, 3, padding="same", activation="relu"),
            layers.GlobalAveragePooling2D(), layers.Dense(len(CLASSES))])

    def logits_of(self, model, batch):
        return np.asarray(model(self.tf.constant(batch)))

    def constant_objective(self, value):
        """One loss per image, `value` each, still differentiable in `input`."""
        tf = self.tf

        def constant(input, **kwargs):
            return tf.reduce_sum(input, axis=[1, 2, 3]) * 0 + tf.constant(value, tf.float32)
        return constant

    def numpy(self, value):
        return value.numpy() if hasattr(value, "numpy") else np.asarray(value)

    def scale(self, factor):
        return lambda x: x * factor

    def recording_optimiser(self, record):
        """An Adam that records its learning rate and the variables it is handed."""
        adam = self.tf.optimizers.Adam

        class Recording:
            def __init__(self, learning_rate):
                self.entry = {"lr": learning_rate}
                record.append(self.entry)
                self.inner = adam(learning_rate=learning_rate)

            def apply_gradients(self, pairs):
                pairs = list(pairs)
                self.entry.setdefault("shapes", [tuple(v.shape) for _, v in pairs])
                return self.inner.apply_gradients(pairs)
        return Recording

    def alpha_shape(self, batch):
        return (*batch.shape[:3], 1)

    def with_alpha_channel(self, batch):
        """The batch with an opaque alpha channel appended."""
        return np.concatenate([batch, np.ones_like(batch[..., :1])], axis=-1)


BACKENDS = {"pt": Torch, "tf": TensorFlow}


def backend(name):
    return BACKENDS[name]()
