"""Step time of the optimisation loops, interleaved in one process, for a ResNet-18-sized
model at 224 px (torchvision's architecture, random weights) and a small CNN at 32 px;
then a whole `generate` call in both modes, and the resident-set growth of a 1,000-step
prototype run.

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_generation.py

1. PyTorch: the loop against the same loop written directly in Python (same transforms,
   objectives and optimiser). Step times come from the moments the model is called: one
   call per step, so the time between two calls is one whole step. Target: generator /
   direct <= 1.05.
2. TensorFlow: the loop, which compiles its step, against the bare step under
   tf.function (same model, objectives and optimiser; the same jitter ranges, its rotation
   bound fixed at the strength's largest). A compiled step calls the model only while it
   is traced, so a step's time is the marginal cost of extra steps: the slope between a
   short and a long run, tracing and set-up cancelled out. Target: generator /
   tf.function <= 1.15. Reference rows: the same loop stepping eagerly (objectives of the
   caller's own), and the trace: the fixed cost of a compiled run beyond an eager one's.
3. When a TensorFlow run compiles: one prototype run of each length from 1 to 8 steps,
   stepping eagerly and compiled (its traces included), for the small CNN, MobileNetV2
   at 96 px and the ResNet-18 at 224 px. The loop compiles from the length at which it
   prints "compiled": no shorter run, stepping eagerly, may take longer than it would
   compiled.
4. A `generate` call with isolation (4 targets, 300 steps, the small CNN, verbose 0) in
   both modes, whole.
5. Memory: the resident-set growth of a 1,000-step prototype run between step 100 and the
   end, and the target logit before and after.

Both libraries run on BENCH_THREADS threads (default 2): on a shared machine, a library
that spreads a small step over every core spends its time waiting for busy ones.
"""
import contextlib
import functools
import gc
import io
import math
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The package's TensorFlow modules load first: they load Triton before TensorFlow.
import quenthor.tf_generation as tf_generation  # noqa: E402
import quenthor.tf_objectives as tf_objectives  # noqa: E402
import quenthor.tf_transforms as tf_transforms  # noqa: E402
import quenthor.generation as generation  # noqa: E402
import quenthor.objectives as objectives  # noqa: E402
import quenthor.transforms as transforms  # noqa: E402
from quenthor.engine import generate  # noqa: E402
from quenthor.settings import Config  # noqa: E402

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402
import torchvision  # noqa: E402

THREADS = int(os.environ.get("BENCH_THREADS", "2"))
ROUNDS = 8
STEPS = {"resnet18@224": 4, "cnn@32": 60}  # PyTorch: steps per timed run
# TensorFlow: the short and the long run of a slope, compiled and stepping eagerly.
COMPILED_STEPS = {"resnet18@224": (20, 40), "cnn@32": (20, 320)}
EAGER_STEPS = {"resnet18@224": (2, 6), "cnn@32": (5, 25)}
EAGER_ROUNDS = 3
# When a TensorFlow run compiles: the models and the run lengths timed both ways.
WHEN_MODELS, WHEN_STEPS, WHEN_ROUNDS = ("cnn@32", "mobilenetv2@96", "resnet18@224"), range(1, 9), 3
CALL_TARGETS, CALL_STEPS, CALL_ROUNDS = [0, 1, 2, 3], 300, 3
MEMORY_STEPS = 1000


class StepClock:
    """Keeps the moment of every call of the model it is given to."""

    def __init__(self):
        self.stamps = []

    def tick(self):
        self.stamps.append(time.perf_counter())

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
    elif name == "mobilenetv2@96":
        size, classes = 96, 10
        model = tf.keras.applications.MobileNetV2(input_shape=(size, size, 3), weights=None,
                                                  classes=classes, classifier_activation=None)
    else:
        model, size, classes = tf_small_cnn(), 32, 10
    start = np.random.default_rng(0).random((1, size, size, 3)).astype(np.float32)
    return model, start, classes


def tf_lists():
    objective_list = [tf_objectives.default_objective, tf_objectives.minimise_hf]
    transform_list = tf_transforms.get_transforms("m", None, False)
    return objective_list, [1.0, 0.5], transform_list


def tf_generator(model, start, mask, config, own_objectives=False):
    objective_list, weights, transform_list = tf_lists()
    if own_objectives:  # functions of the caller's: the run steps eagerly
        objective_list = [lambda f=f, **kwargs: f(**kwargs) for f in objective_list]
    tf_generation.generator(config, model, mask, start, objective_list, weights, transform_list,
                            type="prototype")


def graph_jitter():
    """The "m" jitter of tf_transforms with its layers built once, as tf.function needs:
    a random rescale, translation and rotation, the rotation bound at its largest."""
    layers = tf.keras.layers
    translation = layers.RandomTranslation(0.05, 0.05)
    rotation = layers.RandomRotation(10 / 360)

    def jitter(x):
        return rotation(translation(x * tf.random.uniform([], 0.9, 1.1)))
    return jitter


def tf_bare(model, start, mask, config):
    """The bare step compiled with tf.function, set up and traced, then run."""
    objective_list, weights, _ = tf_lists()
    weight_column = tf.reshape(tf.constant(weights, tf.float32), [-1, 1])
    x = tf.convert_to_tensor(start, tf.float32)
    target_mask = tf.convert_to_tensor(mask, tf.float32)
    model.trainable = False
    orig_logits = tf.identity(model(x))
    variable = tf.Variable(x, trainable=True)
    optimiser = tf.optimizers.Adam(learning_rate=config.lr)
    optimiser.build([variable])
    jitter = graph_jitter()

    @tf.function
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

    for _ in range(config.max_steps):
        step()


# --- the tables -----------------------------------------------------------------------------


def quietly(run, *args, **kwargs):
    """Seconds that `run` takes, its progress bars and messages left out."""
    with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
        started = time.perf_counter()
        run(*args, **kwargs)
        return time.perf_counter() - started


def torch_rows(name):
    """Medians of the PyTorch steps, timed by the model's calls."""
    model, start, classes = torch_case(name)
    mask = np.zeros((1, classes), np.float32)
    mask[0, 1] = 1
    config = config_for("pt", STEPS[name], classes)
    variants = [("generator", torch_generator), ("direct", torch_direct)]
    times = {variant: [] for variant, _ in variants}
    for variant, run in variants:
        quietly(run, TorchTimed(model, StepClock()), start, mask, config_for("pt", 3, classes))
    for round_ in range(ROUNDS):
        # Alternate which variant goes first, so neither always meets a warm cache.
        for variant, run in (variants if round_ % 2 == 0 else variants[::-1]):
            clock = StepClock()
            quietly(run, TorchTimed(model, clock), start, mask, config)
            times[variant].extend(clock.step_times())
    return {variant: statistics.median(values) for variant, values in times.items()}


def slope(run, model, start, mask, classes, steps):
    """Seconds per extra step between a run of steps[0] and one of steps[1], and the
    fixed cost of a run (what it takes beyond its steps)."""
    short, long = (quietly(run, model, start, mask, config_for("tf", n, classes)) for n in steps)
    per_step = (long - short) / (steps[1] - steps[0])
    return per_step, short - steps[0] * per_step


def tensorflow_rows(name):
    """Medians of the TensorFlow step times and fixed costs, by slopes."""
    model, start, classes = tf_case(name)
    mask = np.zeros((1, classes), np.float32)
    mask[0, 1] = 1
    eager = functools.partial(tf_generator, own_objectives=True)
    variants = [("generator", tf_generator, COMPILED_STEPS[name]),
                ("tf.function", tf_bare, COMPILED_STEPS[name])]
    for _, run, _ in variants:
        quietly(run, model, start, mask, config_for("tf", 20, classes))
    figures = {variant: [] for variant in ("generator", "tf.function", "eager")}
    for round_ in range(ROUNDS):
        for variant, run, steps in (variants if round_ % 2 == 0 else variants[::-1]):
            figures[variant].append(slope(run, model, start, mask, classes, steps))
        if round_ < EAGER_ROUNDS:
            figures["eager"].append(slope(eager, model, start, mask, classes, EAGER_STEPS[name]))
    return {variant: [statistics.median(values) for values in zip(*pairs)]
            for variant, pairs in figures.items()}


def when_to_compile(name):
    """Median seconds of one prototype run of each length in WHEN_STEPS, stepping eagerly
    and compiled, interleaved, each compiled run tracing anew."""
    model, start, classes = tf_case(name)
    mask = np.zeros((1, classes), np.float32)
    mask[0, 1] = 1
    compiled_from = tf_generation._compiled_from_steps
    times = {(steps, compiled): [] for steps in WHEN_STEPS for compiled in (False, True)}
    try:
        for round_ in range(WHEN_ROUNDS + 1):  # the first round warms up
            for steps in (WHEN_STEPS if round_ % 2 == 0 else WHEN_STEPS[::-1]):
                for compiled in ((False, True) if (round_ + steps) % 2 == 0 else (True, False)):
                    tf_generation._compiled_from_steps = 1 if compiled else math.inf
                    seconds = quietly(tf_generator, model, start, mask,
                                      config_for("tf", steps, classes))
                    if round_ > 0:
                        times[steps, compiled].append(seconds)
    finally:
        tf_generation._compiled_from_steps = compiled_from
    return {key: statistics.median(values) for key, values in times.items()}


def when_rows():
    compiled_from = tf_generation._compiled_from_steps
    print(f"tf: seconds of one prototype run by its length (median of {WHEN_ROUNDS} interleaved "
          f"rounds); the loop compiles from {compiled_from} steps")
    print(f"{'model':16} {'steps':>5} {'eager s':>8} {'compiled s':>11}   the loop")
    for name in WHEN_MODELS:
        medians = when_to_compile(name)
        for steps in WHEN_STEPS:
            eager, compiled = medians[steps, False], medians[steps, True]
            taken = "compiled" if steps >= compiled_from else "eager"
            slower = " (slower than compiled)" if taken == "eager" and eager > compiled else ""
            print(f"{name:16} {steps:5d} {eager:8.3f} {compiled:11.3f}   {taken}{slower}",
                  flush=True)


def whole_calls():
    """Seconds of a `generate` call with isolation in each mode, medians of interleaved
    calls: the small CNN at 32 px, four targets, CALL_STEPS steps per run, verbose 0; and
    the resident-set growth from the first "tf" call to the last."""
    models = {"pt": (torch_case("cnn@32")[0], [3, 32, 32], "cpu"),
              "tf": (tf_case("cnn@32")[0], [32, 32, 3], "/CPU:0")}
    seconds = {mode: [] for mode in models}
    resident = []  # after each "tf" call
    with tempfile.TemporaryDirectory() as workdir:
        here = os.getcwd()
        os.chdir(workdir)
        try:
            for round_ in range(CALL_ROUNDS):
                for mode in (models if round_ % 2 == 0 else list(models)[::-1]):
                    model, input_dim, device = models[mode]
                    config = {"quenth_api_key": "bench", "quenth_logging": False, "verbose": 0,
                              "max_steps": CALL_STEPS, "input_dim": input_dim}
                    seconds[mode].append(quietly(generate, "bench", model, list(range(10)),
                                                 config, CALL_TARGETS, device=device,
                                                 mode=mode))
                    if mode == "tf":
                        gc.collect()
                        resident.append(resident_bytes())
        finally:
            os.chdir(here)
    return ({mode: statistics.median(values) for mode, values in seconds.items()},
            resident[-1] - resident[0])


def long_run(mode):
    """A 1,000-step prototype run of the small CNN: the resident-set growth between step
    100 and the end, and the target logit of the start image and of the prototype. The
    loop's progress bar, which it looks up when the run starts, takes the readings."""
    model, start, classes = (torch_case if mode == "pt" else tf_case)("cnn@32")
    target = 1
    mask = np.zeros((1, classes), np.float32)
    mask[0, target] = 1
    module = generation if mode == "pt" else tf_generation
    readings = {}

    def reading_bar(steps):
        for index in steps:
            if index == 101:
                readings["step 100"] = resident_bytes()
            yield index
        readings["end"] = resident_bytes()

    objective_list, _, transform_list = torch_lists() if mode == "pt" else tf_lists()
    bar, module.tqdm = module.tqdm, reading_bar
    try:
        # The engine's default weights: the high-frequency penalty at hf_weight 0.
        images, _, _ = module.generator(config_for(mode, MEMORY_STEPS, classes), model, mask,
                                        start, objective_list, [1.0, 0.0], transform_list,
                                        type="prototype")
    finally:
        module.tqdm = bar
    before = np.asarray(model(torch.as_tensor(start)).detach() if mode == "pt" else model(start))
    after = np.asarray(model(torch.as_tensor(images)).detach() if mode == "pt"
                       else model(images))
    return readings["end"] - readings["step 100"], before[0, target], after[0, target]


def main():
    torch.set_num_threads(THREADS)
    tf.config.threading.set_intra_op_parallelism_threads(THREADS)
    tf.config.threading.set_inter_op_parallelism_threads(THREADS)
    print(f"{THREADS} threads per library; medians of {ROUNDS} interleaved rounds")
    print(f"{'backend':8} {'model':14} {'generator ms':>13} {'reference ms':>13} {'ratio':>6}")
    for name in STEPS:
        medians = torch_rows(name)
        gen, direct = medians["generator"], medians["direct"]
        print(f"{'pt':8} {name:14} {gen * 1e3:13.3f} {direct * 1e3:13.3f} {gen / direct:6.3f}"
              "   reference: the loop written directly (target <= 1.05)", flush=True)
    for name in STEPS:
        medians = tensorflow_rows(name)
        (gen, gen_fixed), (bare, _), (eager, eager_fixed) = (
            medians[k] for k in ("generator", "tf.function", "eager"))
        print(f"{'tf':8} {name:14} {gen * 1e3:13.3f} {bare * 1e3:13.3f} {gen / bare:6.3f}"
              "   reference: the bare step under tf.function (target <= 1.15)", flush=True)
        print(f"{'tf':8} {name:14} {'eager':>13} {eager * 1e3:13.3f} {gen / eager:6.3f}"
              "   the loop stepping eagerly (objectives of the caller's own)")
        print(f"{'tf':8} {name:14} {'trace':>13} {(gen_fixed - eager_fixed) * 1e3:13.1f}"
              "   ms: a compiled run's fixed cost beyond an eager run's")
    print()
    when_rows()
    print()
    calls, growth = whole_calls()
    print(f"generate with isolation, {len(CALL_TARGETS)} targets, {CALL_STEPS} steps, small CNN "
          f"@ 32 (median of {CALL_ROUNDS}): " +
          ", ".join(f"{mode} {seconds:.2f} s" for mode, seconds in calls.items()) +
          f"; resident-set growth from the first tf call to the last {growth / 2**20:+.2f} MiB",
          flush=True)
    print()
    for mode in ("pt", "tf"):
        with contextlib.redirect_stderr(io.StringIO()):
            growth, before, after = long_run(mode)
        print(f"{mode}: {MEMORY_STEPS}-step prototype run (cnn@32): resident-set growth "
              f"between step 100 and step {MEMORY_STEPS} {growth / 2**20:+.2f} MiB; "
              f"target logit {before:.3f} -> {after:.3f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
