"""Step time of the optimisation loops against the same loop written directly in Python
against each backend (same transforms, objectives and optimiser), interleaved in one
process, for a ResNet-18-sized model at 224 px (torchvision's architecture, random
weights) and a small CNN at 32 px; for TensorFlow also the bare step compiled with
tf.function (a reference row, no target). Then the resident-set growth of a 1,000-step
prototype run between step 100 and step 1,000.

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_generation.py

Step times come from the moments the model is called: one call per step, so the time
between two calls is one whole step (forward, objectives, logging, update). Set-up is
left out. Target: generator / direct <= 1.05 in every row.

Both libraries run on BENCH_THREADS threads (default 2): on a shared machine, a library
that spreads a small step over every core spends its time waiting for busy ones.
"""
import contextlib
import io
import os
import statistics
import sys
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The package's TensorFlow modules load first: they load Triton before TensorFlow.
import quenthor.tf_generation as tf_generation  # noqa: E402
import quenthor.tf_objectives as tf_objectives  # noqa: E402
import quenthor.tf_transforms as tf_transforms  # noqa: E402
import quenthor.generation as generation  # noqa: E402
import quenthor.objectives as objectives  # noqa: E402
import quenthor.transforms as transforms  # noqa: E402
from quenthor.settings import Config  # noqa: E402

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402
import torchvision  # noqa: E402

THREADS = int(os.environ.get("BENCH_THREADS", "2"))
ROUNDS = 8
STEPS = {"resnet18@224": 4, "cnn@32": 60}
MEMORY_STEPS = 1000


class StepClock:
    """Wraps a model; keeps the moment of every call and, at chosen calls, the
    resident set size."""

    def __init__(self, rss_at=()):
        self.stamps = []
        self.rss_at = set(rss_at)
        self.rss = {}

    def tick(self):
        self.stamps.append(time.perf_counter())
        call = len(self.stamps) - 1
        if call in self.rss_at:
            self.rss[call] = resident_bytes()

    def step_times(self):
        # Call 0 is the start logits; the gap to call 1 holds the set-up.
        return np.diff(self.stamps[1:]).tolist()


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def config_for(mode, steps, classes):
    user = {"quenth_api_key": "bench", "quenth_logging": False, "verbose": 0,
            "max_steps": steps, "log_freq": 100, "lr": 0.01}
    device = "cpu" if mode == "pt" else "/CPU:0"
    return Config("bench", None, list(range(classes)), [[1]], None, user, device, mode)


# --- PyTorch --------------------------------------------------------------------------------


class TorchTimed(torch.nn.Module):
    def __init__(self, model, clock):
        super().__init__()
        self.model, self.clock = model, clock

    def forward(self, x):
        self.clock.tick()
        return self.model(x)


def torch_small_cnn():
    nn = torch.nn
    return nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                         nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def torch_case(name):
    torch.manual_seed(0)
    if name == "resnet18@224":
        model, size, classes = torchvision.models.resnet18(weights=None), 224, 1000
    else:
        model, size, classes = torch_small_cnn(), 32, 10
    start = np.random.default_rng(0).random((1, 3, size, size)).astype(np.float32)
    return model, start, classes


def torch_lists():
    objective_list = [objectives.default_objective, objectives.minimise_hf]
    transform_list = transforms.get_transforms("m", None, False)
    return objective_list, [1.0, 0.5], transform_list


def torch_generator(model, start, mask, config):
    objective_list, weights, transform_list = torch_lists()
    generation.generator(config, model, mask, start, objective_list, weights, transform_list,
                         type="prototype")


def torch_direct(model, start, mask, config):
    """The loop's work written out: the same calls, no logging."""
    objective_list, weights, transform_list = torch_lists()
    weight_column = torch.tensor(weights, dtype=torch.float32).reshape(-1, 1)
    x = torch.tensor(start)
    target_mask = torch.tensor(mask)
    model.eval()
    orig_logits = model(x).clone().detach()
    x = torch.nn.Parameter(x)
    optimiser = torch.optim.Adam([x], lr=config.lr)
    jitter = transforms.compose(transform_list)
    for _ in range(config.max_steps):
        logits = model(jitter(x))
        torch.softmax(logits, dim=-1)
        losses = torch.stack([f(input=x, orig_input=None, orig_logits=orig_logits, logits=logits,
                                target_mask=target_mask, alpha_mask=None)
                              for f in objective_list]) * weight_column
        loss = losses.mean()
        optimiser.zero_grad()
        loss.backward(inputs=[x])
        optimiser.step()


# --- TensorFlow -----------------------------------------------------------------------------


class TfTimed:
    """A duck-typed TensorFlow model: callable, with a `trainable` flag."""

    def __init__(self, model, clock):
        self.model, self.clock = model, clock

    @property
    def trainable(self):
        return self.model.trainable

    @trainable.setter
    def trainable(self, value):
        self.model.trainable = value

    def __call__(self, x):
        self.clock.tick()
        return self.model(x)


def tf_small_cnn():
    layers = tf.keras.layers
    return tf.keras.Sequential([
        tf.keras.Input((32, 32, 3)),
        layers.Conv2D(16, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(32, 3, padding="same", activation="relu"), layers.MaxPooling2D(2),
        layers.Conv2D(64, 3, padding="same", activation="relu"),
        layers.GlobalAveragePooling2D(), layers.Dense(10)])


def tf_resnet18():
    """torchvision's ResNet-18 in Keras: 7x7 stem, four stages of two basic blocks."""
    layers = tf.keras.layers

    def conv_bn(x, filters, kernel, stride):
        if stride > 1:
            x = layers.ZeroPadding2D(kernel // 2)(x)
        x = layers.Conv2D(filters, kernel, stride, padding="valid" if stride > 1 else "same",
                          use_bias=False)(x)
        return layers.BatchNormalization(epsilon=1e-5)(x)

    def block(x, filters, stride):
        shortcut = x
        y = layers.ReLU()(conv_bn(x, filters, 3, stride))
        y = conv_bn(y, filters, 3, 1)
        if stride > 1 or x.shape[-1] != filters:
            shortcut = layers.BatchNormalization(epsilon=1e-5)(
                layers.Conv2D(filters, 1, stride, use_bias=False)(x))
        return layers.ReLU()(y + shortcut)

    inputs = tf.keras.Input((224, 224, 3))
    x = layers.ReLU()(conv_bn(inputs, 64, 7, 2))
    x = layers.MaxPooling2D(3, 2)(layers.ZeroPadding2D(1)(x))
    for filters, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
        x = block(block(x, filters, stride), filters, 1)
    outputs = layers.Dense(1000)(layers.GlobalAveragePooling2D()(x))
    return tf.keras.Model(inputs, outputs)


def tf_case(name):
    tf.keras.utils.set_random_seed(0)
    if name == "resnet18@224":
        model, size, classes = tf_resnet18(), 224, 1000
    else:
        model, size, classes = tf_small_cnn(), 32, 10
    start = np.random.default_rng(0).random((1, size, size, 3)).astype(np.float32)
    return model, start, classes


def tf_lists():
    objective_list = [tf_objectives.default_objective, tf_objectives.minimise_hf]
    transform_list = tf_transforms.get_transforms("m", None, False)
    return objective_list, [1.0, 0.5], transform_list


def tf_generator(model, start, mask, config):
    objective_list, weights, transform_list = tf_lists()
    tf_generation.generator(config, model, mask, start, objective_list, weights, transform_list,
                            type="prototype")


def graph_jitter():
    """The "m" jitter of tf_transforms with its layers built once, as tf.function needs
    (the module's transform builds new Keras layers at every call): a random rescale,
    translation and rotation."""
    layers = tf.keras.layers
    translation = layers.RandomTranslation(0.05, 0.05)
    rotation = layers.RandomRotation(10 / 360)

    def jitter(x):
        return rotation(translation(x * tf.random.uniform([], 0.9, 1.1)))
    return jitter


def tf_set_up(model, start, mask, config, jitter=None):
    objective_list, weights, transform_list = tf_lists()
    weight_column = tf.reshape(tf.constant(weights, tf.float32), [-1, 1])
    x = tf.convert_to_tensor(start, tf.float32)
    target_mask = tf.convert_to_tensor(mask, tf.float32)
    model.trainable = False
    orig_logits = tf.identity(model(x))
    variable = tf.Variable(x, trainable=True)
    optimiser = tf.optimizers.Adam(learning_rate=config.lr)
    jitter = jitter or tf_transforms.compose(transform_list)

    def step():
        with tf.GradientTape() as tape:
            tape.watch(variable)
            logits = model(jitter(variable))
            tf.nn.softmax(logits, axis=-1)
            losses = tf.stack([f(input=variable, orig_input=None, orig_logits=orig_logits,
                                 logits=logits, target_mask=target_mask, alpha_mask=None)
                               for f in objective_list]) * weight_column
            loss = tf.reduce_mean(losses)
        grads = tape.gradient(loss, [variable])
        optimiser.apply_gradients(zip(grads, [variable]))
    return step


def tf_direct(model, start, mask, config):
    """The loop's work written out, eager: the same calls, no logging."""
    step = tf_set_up(model, start, mask, config)
    for _ in range(config.max_steps):
        step()


def tf_compiled(model, start, mask, config):
    """The bare step compiled with tf.function (traced once, before the clock runs)."""
    step = tf.function(tf_set_up(model, start, mask, config, graph_jitter()))
    step()
    model.clock.stamps.clear()
    for _ in range(config.max_steps):
        model.clock.tick()
        step()
    model.clock.tick()


# --- the table ------------------------------------------------------------------------------


BACKENDS = {
    "pt": {"case": torch_case, "timed": TorchTimed,
           "variants": {"generator": torch_generator, "direct": torch_direct}},
    "tf": {"case": tf_case, "timed": TfTimed,
           "variants": {"generator": tf_generator, "direct": tf_direct,
                        "tf.function": tf_compiled}},
}


def timed_rows(mode, name):
    backend = BACKENDS[mode]
    model, start, classes = backend["case"](name)
    mask = np.zeros((1, classes), np.float32)
    mask[0, 1] = 1
    config = config_for(mode, STEPS[name], classes)
    times = {variant: [] for variant in backend["variants"]}
    order = list(backend["variants"].items())
    warm_up = config_for(mode, 3, classes)
    for variant, run in order:
        run(backend["timed"](model, StepClock()), start, mask, warm_up)
    for round_ in range(ROUNDS):
        # Alternate which variant goes first, so neither always meets a warm cache.
        for variant, run in (order if round_ % 2 == 0 else order[::-1]):
            clock = StepClock()
            run(backend["timed"](model, clock), start, mask, config)
            times[variant].extend(clock.step_times())
    return {variant: statistics.median(values) for variant, values in times.items()}


def long_run(mode):
    """A 1,000-step prototype run of the small CNN: the resident-set growth between step
    100 and step 1,000, and the target logit of the start image and of the prototype."""
    backend = BACKENDS[mode]
    model, start, classes = backend["case"]("cnn@32")
    target = 1
    mask = np.zeros((1, classes), np.float32)
    mask[0, target] = 1
    clock = StepClock(rss_at=(101, MEMORY_STEPS))  # call k + 1 is step k
    config = config_for(mode, MEMORY_STEPS, classes)
    timed = backend["timed"](model, clock)
    generator = generation.generator if mode == "pt" else tf_generation.generator
    objective_list, weights, transform_list = torch_lists() if mode == "pt" else tf_lists()
    # The engine's default weights: the high-frequency penalty at hf_weight 0.
    images, logits, _ = generator(config, timed, mask, start, objective_list, [1.0, 0.0],
                                  transform_list, type="prototype")
    before = np.asarray(model(torch.as_tensor(start)).detach() if mode == "pt" else model(start))
    after = np.asarray(model(torch.as_tensor(images)).detach() if mode == "pt"
                       else model(images))
    return clock.rss[MEMORY_STEPS] - clock.rss[101], before[0, target], after[0, target]


def main():
    torch.set_num_threads(THREADS)
    tf.config.threading.set_intra_op_parallelism_threads(THREADS)
    tf.config.threading.set_inter_op_parallelism_threads(THREADS)
    print(f"{THREADS} threads per library; medians of {ROUNDS} interleaved rounds")
    print(f"{'backend':8} {'model':14} {'generator ms':>13} {'direct ms':>10} {'ratio':>6}")
    for mode in BACKENDS:
        for name in STEPS:
            with contextlib.redirect_stderr(io.StringIO()):  # the progress bars
                medians = timed_rows(mode, name)
            gen, direct = medians["generator"], medians["direct"]
            print(f"{mode:8} {name:14} {gen * 1e3:13.3f} {direct * 1e3:10.3f} "
                  f"{gen / direct:6.3f}", flush=True)
            for variant, value in medians.items():
                if variant not in ("generator", "direct"):
                    print(f"{mode:8} {name:14} {variant + ' ms':>13} {value * 1e3:10.3f}")
    print()
    for mode in BACKENDS:
        with contextlib.redirect_stderr(io.StringIO()):
            growth, before, after = long_run(mode)
        print(f"{mode}: {MEMORY_STEPS}-step prototype run (cnn@32): resident-set growth "
              f"between step 100 and step {MEMORY_STEPS} {growth / 2**20:+.2f} MiB; "
              f"target logit {before:.3f} -> {after:.3f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
