"""What the hierarchical perturbation tests need of a backend: the module, models that
keep every batch they are called on, tensors of the library, and the plain eager
rendering of the algorithm written in the library's own calls. Images are channels
first for both backends, as the modules take them."""

import importlib
import types

import numpy as np
import pytest

CLASSES = 5


class Torch:
    name = "pt"

    def __init__(self):
        self.torch = pytest.importorskip("torch")
        self.F = self.torch.nn.functional
        self.module = importlib.import_module("quenthor.saliency")
        self.normalise_each = importlib.import_module("quenthor.transforms").normalise_each
        self.result_type = self.torch.Tensor
        self.module_names = ["np", "torch", "F", "gaussian_blur", "tqdm", "Logger",
                             "normalise_each", "normalise", "hierarchical_perturbation"]

    def plain_config(self, max_steps=1000):
        return types.SimpleNamespace(device="cpu", max_steps=max_steps)

    def seed(self, seed):
        self.torch.manual_seed(seed)

    def tensor(self, array):
        return self.torch.as_tensor(array)

    def noise_like(self, img):
        return self.torch.rand_like(self.torch.from_numpy(img)).numpy()

    def counting(self, inner):
        torch = self.torch

        class Counting(torch.nn.Module):
            """Wraps a model and keeps a copy of every batch it is called on."""

            def __init__(self):
                super().__init__()
                self.inner = inner
                self.batches = []

            def forward(self, x):
                self.batches.append(x.detach().clone())
                return self.inner(x)
        return Counting()

    def region_model(self, regions, classes=CLASSES):
        """Class k's logit is the sum of channel 0 over region k (rows, cols); the other
        classes read nothing."""
        torch = self.torch

        class RegionModel(torch.nn.Module):
            def forward(self, x):
                out = torch.zeros(x.shape[0], classes)
                for k, (rows, cols) in enumerate(regions):
                    out[:, k] = x[:, 0, rows, cols].sum(dim=(-1, -2))
                return out
        return self.counting(RegionModel())

    def conv_model(self, seed=0, classes=CLASSES):
        nn = self.torch.nn
        self.torch.manual_seed(seed)
        return self.counting(nn.Sequential(
            nn.Conv2d(3, 4, 3), nn.ReLU(), nn.AdaptiveAvgPool2d(3), nn.Flatten(),
            nn.Linear(36, classes)))

    def unfreeze(self, model):
        model.train()

    def is_frozen(self, model):
        return not model.training

    def is_detached(self, value):
        return not value.requires_grad

    def is_identity_list(self, post_processing):
        return (len(post_processing) == 1
                and isinstance(post_processing[0], self.torch.nn.Identity))

    def halving_interpolation(self):
        """(module name, stand-in) for the module's interpolation, made to answer with
        half the size asked for."""
        interpolate = self.F.interpolate

        def halving(x, size, **kwargs):
            return interpolate(x, tuple(max(n // 2, 1) for n in size), **kwargs)
        return "F", types.SimpleNamespace(interpolate=halving)

    def normalise_cases(self, values):
        """(input, type of the result) pairs: a tensor stays a tensor, an array an array."""
        return [(self.torch.tensor(values, dtype=self.torch.float64), self.torch.Tensor),
                (np.array(values), np.ndarray)]

    def plain_hipe(self, config, model, target_mask, input, substrate="noise",
                   threshold_mode="mid-range", interp_mode="bilinear", max_depth=-1):
        """The straightforward form: every window's mask interpolated per class, every
        selected window's substituted image built during the enumeration. Returns the
        composites, their logits and the log calls (step, logits, probs, input_c, input_a,
        n_input, final)."""
        torch, F = self.torch, self.F
        from torchvision.transforms.functional import gaussian_blur
        normalise_each = self.normalise_each
        logs = []
        device = config.device
        input = torch.Tensor(input).to(device)
        model.to(device)
        model.eval()
        class_ix = [(row == 1).nonzero()[0].tolist() for row in target_mask]
        with torch.no_grad():
            _, _, height, width = input.shape
            dim = min(height, width)
            num_cells = int(max(np.ceil(np.log2(dim)), 1) / 2)
            base_max_depth = int(np.log2(dim / num_cells)) - 1
            if max_depth == -1 or max_depth > base_max_depth:
                max_depth = base_max_depth
            n = len(class_ix)
            output = model(input)[:, class_ix]
            sal_all = torch.zeros((n, 1, height, width), device=device)
            depth_saliency = torch.zeros((max_depth + 1, n, 1, height, width), device=device)
            k_size = int(np.sqrt(max(input.shape)))
            if k_size % 2 == 0:
                k_size += 1
            if substrate == "blur":
                substrate = gaussian_blur(input.clone(), [k_size, k_size]).to(device)
            if isinstance(substrate, str) and substrate == "noise":
                substrate = torch.rand_like(input).to(device)
            if isinstance(substrate, str) and substrate == "fade":
                substrate = torch.zeros_like(input).to(device)
            depth = 0
            while depth < max_depth:
                masks_list, class_masks, subs_list = [], [], []
                num_cells *= 2
                depth += 1
                if threshold_mode == "mean":
                    threshold = torch.mean(sal_all, dim=(-1, -2))
                else:
                    threshold = torch.amin(sal_all, dim=(-1, -2)) + (
                        torch.amax(sal_all, dim=(-1, -2)) - torch.amin(sal_all, dim=(-1, -2))) / 2
                if threshold_mode == "var":
                    threshold = -torch.var(threshold, dim=(-1, -2))
                x_cell, y_cell = width // num_cells, height // num_cells
                for x in range(-1, num_cells):
                    for y in range(-1, num_cells):
                        x1, y1 = max(0, x), max(0, y)
                        x2, y2 = min(x + 2, num_cells), min(y + 2, num_cells)
                        mask = torch.zeros((n, 1, num_cells, num_cells), device=device)
                        mask[:, :, y1:y2, x1:x2] = 1.0
                        local = F.interpolate(mask, (height, width), mode=interp_mode,
                                              align_corners=True) * sal_all
                        if threshold_mode == "var":
                            local = -torch.var(torch.amax(local, dim=(-1, -2)))
                        else:
                            local = torch.amax(torch.relu(local), dim=(-1, -2))
                        passed = (local.flatten() >= threshold.flatten()).int()
                        if passed.sum() >= 1:
                            class_masks.append(passed)
                            masks_list.append(torch.abs(mask - 1))
                            subs = input.clone()
                            block = (slice(None), slice(None), slice(y1 * y_cell, y2 * y_cell),
                                     slice(x1 * x_cell, x2 * x_cell))
                            subs[block] = substrate[block]
                            subs_list.append(subs)
                if not masks_list:
                    break
                for _ in range(len(masks_list)):
                    subs_in, class_mask, masks = (subs_list.pop(), class_masks.pop(),
                                                  masks_list.pop())
                    masks = F.interpolate(masks, (height, width), mode=interp_mode,
                                          align_corners=True)
                    drop = torch.relu(output - model(subs_in)[:, class_ix])
                    sal = (drop.reshape(-1, 1, 1, 1) * torch.abs(masks - 1)
                           * class_mask.reshape(-1, 1, 1, 1))
                    sal_all += sal
                    depth_saliency[depth] += sal
                n_saliency = normalise_each(torch.prod(depth_saliency.clone() + 1, dim=0))
                n_input = normalise_each(input).repeat(n, 1, 1, 1)
                input_a = torch.cat([n_input, n_saliency], dim=1)
                input_c = n_input * n_saliency + substrate * (1 - n_saliency)
                logits = model(input_c)
                probs = torch.softmax(logits, dim=-1)
                step = int(depth / max_depth * config.max_steps)
                if depth != max_depth:
                    logs.append((step, logits, probs, input_c, input_a, n_input, False))
            logs.append((step, logits, probs, input_c, input_a, n_input, True))
        return input_c, logits, logs


class TensorFlow:
    name = "tf"

    def __init__(self):
        self.tf = pytest.importorskip("tensorflow")
        self.module = importlib.import_module("quenthor.tf_saliency")
        self.normalise_each = importlib.import_module("quenthor.tf_transforms").normalise_each
        self.result_type = np.ndarray
        self.module_names = ["tf", "np", "tqdm", "Logger", "normalise_each", "normalise",
                             "hierarchical_perturbation"]

    def plain_config(self, max_steps=1000):
        # "pt" keeps the images handed to the Logger channels first, as they are made.
        return types.SimpleNamespace(device="cpu", max_steps=max_steps, mode="pt")

    def seed(self, seed):
        self.tf.random.set_seed(seed)

    def tensor(self, array):
        return self.tf.constant(array)

    def noise_like(self, img):
        return self.tf.random.uniform(img.shape, dtype=self.tf.float32).numpy()

    def counting(self, forward):
        class Counting:
            """A model that keeps a copy of every batch it is called on."""

            def __init__(self):
                self.batches, self.trainable = [], True

            def __call__(self, x):
                self.batches.append(np.array(x))
                return forward(x)
        return Counting()

    def region_model(self, regions, classes=CLASSES):
        """Class k's logit is the sum of channel 0 over region k (rows, cols); the other
        classes read nothing."""
        tf = self.tf

        def forward(x):
            columns = [tf.reduce_sum(x[:, 0, rows, cols], axis=(-1, -2)) for rows, cols in regions]
            columns += [tf.zeros(tf.shape(x)[:1])] * (classes - len(regions))
            return tf.stack(columns, axis=1)
        return self.counting(forward)

    def conv_model(self, seed=0, classes=CLASSES):
        """A small random Keras CNN that takes channels-first images."""
        keras = self.tf.keras
        keras.utils.set_random_seed(seed)
        net = keras.Sequential([
            keras.layers.Permute((2, 3, 1)), keras.layers.Conv2D(4, 3, activation="relu"),
            keras.layers.AveragePooling2D(4), keras.layers.Flatten(),
            keras.layers.Dense(classes)])
        return self.counting(lambda x: net(x))

    def unfreeze(self, model):
        model.trainable = True

    def is_frozen(self, model):
        return model.trainable is False

    def is_detached(self, value):
        return True   # arrays carry no gradient tape

    def halving_interpolation(self):
        """(module name, stand-in) for the module's `tf`, whose image resize answers with
        half the size asked for."""
        tf = self.tf

        class Halving:
            image = types.SimpleNamespace(resize=lambda images, size, **kwargs: tf.image.resize(
                images, tuple(max(n // 2, 1) for n in size), **kwargs))

            def __getattr__(self, name):
                return getattr(tf, name)
        return "tf", Halving()

    def is_identity_list(self, post_processing):
        return post_processing == [self.tf.identity] and post_processing[0] is self.tf.identity

    def normalise_cases(self, values):
        """(input, type of the result) pairs: both come back as TensorFlow tensors."""
        tf = self.tf
        return [(tf.constant(values, dtype=tf.float64), tf.Tensor),
                (np.array(values), tf.Tensor)]

    def resize(self, masks, height, width, method):
        tf = self.tf
        nhwc = tf.transpose(masks, (0, 2, 3, 1))
        return tf.transpose(tf.image.resize(nhwc, (height, width), method=method), (0, 3, 1, 2))

    def plain_hipe(self, config, model, target_mask, input, substrate="noise",
                   threshold_mode="mid-range", interp_mode="bilinear", max_depth=-1):
        """The straightforward form: every window's mask resized per class, every selected
        window's substituted image built during the enumeration. Returns the composites,
        their logits and the log calls (step, logits, probs, input_c, input_a, n_input,
        final)."""
        tf, resize, normalise_each = self.tf, self.resize, self.normalise_each
        logs = []
        input = tf.convert_to_tensor(input, dtype=tf.float32)
        model.trainable = False
        class_ix = [tf.where(tf.equal(t, 1))[:, 0] for t in target_mask]
        _, channels, height, width = input.shape
        dim = min(height, width)
        num_cells = int(max(np.ceil(np.log2(dim)), 1) / 2)
        base_max_depth = int(np.log2(dim / num_cells)) - 1
        if max_depth == -1 or max_depth > base_max_depth:
            max_depth = base_max_depth
        n = len(class_ix)
        output = tf.gather(model(input), tf.stack(class_ix), axis=1)
        saliency = tf.zeros((n, 1, height, width), dtype=tf.float32)
        depth_saliency = [tf.zeros((n, 1, height, width), dtype=tf.float32)
                          for _ in range(max_depth + 1)]
        if isinstance(substrate, str):
            substrate = {"noise": lambda: tf.random.uniform(tf.shape(input), dtype=tf.float32),
                         "fade": lambda: tf.zeros_like(input)}[substrate]()
        depth = 0
        while depth < max_depth:
            masks_list, class_masks, subs_list = [], [], []
            num_cells *= 2
            depth += 1
            if threshold_mode == "mean":
                threshold = tf.reduce_mean(saliency, axis=(-1, -2))
            else:
                threshold = tf.reduce_min(saliency, axis=(-1, -2)) + (
                    tf.reduce_max(saliency, axis=(-1, -2))
                    - tf.reduce_min(saliency, axis=(-1, -2))) / 2
            if threshold_mode == "var":
                threshold = -tf.math.reduce_variance(threshold, axis=(-1, -2))
            x_cell, y_cell = width // num_cells, height // num_cells
            for x in range(-1, num_cells):
                for y in range(-1, num_cells):
                    x1, y1 = max(0, x), max(0, y)
                    x2, y2 = min(x + 2, num_cells), min(y + 2, num_cells)
                    mask = np.zeros((n, 1, num_cells, num_cells), np.float32)
                    mask[:, :, y1:y2, x1:x2] = 1.0
                    mask = tf.constant(mask)
                    local = resize(mask, height, width, interp_mode) * saliency
                    if threshold_mode == "var":
                        local = -tf.math.reduce_variance(tf.reduce_max(local, axis=(-1, -2)),
                                                         axis=(-1, -2))
                    else:
                        local = tf.reduce_max(tf.nn.relu(local), axis=(-1, -2))
                    passed = tf.cast(tf.reshape(local, [-1]) >= tf.reshape(threshold, [-1]),
                                     tf.int32)
                    if tf.reduce_sum(passed) >= 1:
                        class_masks.append(passed)
                        masks_list.append(tf.math.abs(mask - 1))
                        subs = tf.identity(input).numpy()
                        block = (slice(None), slice(None), slice(y1 * y_cell, y2 * y_cell),
                                 slice(x1 * x_cell, x2 * x_cell))
                        subs[block] = np.asarray(substrate)[block]
                        subs_list.append(tf.constant(subs))
            if not masks_list:
                break
            for _ in range(len(masks_list)):
                subs_in, class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
                masks = resize(masks, height, width, interp_mode)
                drop = tf.nn.relu(output - tf.gather(model(subs_in), tf.stack(class_ix), axis=1))
                sal = tf.reshape(drop, (-1, 1, 1, 1)) * tf.math.abs(masks - 1) * tf.reshape(
                    tf.cast(class_mask, tf.float32), (-1, 1, 1, 1))
                saliency += sal
                depth_saliency[depth] += sal
            n_saliency = normalise_each(tf.math.reduce_prod(tf.stack(depth_saliency) + 1, axis=0))
            n_input = tf.tile(normalise_each(input), (n, 1, 1, 1))
            input_a = tf.concat([n_input, n_saliency], axis=1)
            input_c = n_input * n_saliency + substrate * (1 - n_saliency)
            logits = model(input_c)
            probs = tf.nn.softmax(logits, axis=-1)
            step = int(depth / max_depth * config.max_steps)
            if depth != max_depth:
                logs.append((step, logits, probs, input_c, input_a, n_input, False))
        logs.append((step, logits, probs, input_c, input_a, n_input, True))
        return input_c.numpy(), logits.numpy(), logs


BACKENDS = {"pt": Torch, "tf": TensorFlow}


def backend(name):
    return BACKENDS[name]()


class Recorder:
    """Stands in for the run's Logger and keeps every call."""

    def __init__(self):
        self.updates, self.logs = [], []

    def update(self, *args):
        self.updates.append(args)

    def verbose_log(self, step, logits, probs, losses, transformed_input, post_proc,
                    post_proc_alpha_collapsed, orig_logits, final=False):
        self.logs.append(dict(step=step, logits=logits, probs=probs, losses=losses,
                              input_c=transformed_input, input_a=post_proc,
                              n_input=post_proc_alpha_collapsed, orig_logits=orig_logits,
                              final=final))


def mask_for(classes, total=CLASSES):
    mask = np.zeros((len(classes), total))
    for row, k in enumerate(classes):
        mask[row, k] = 1
    return mask


def image(height, width, seed=1):
    return np.random.default_rng(seed).uniform(size=(1, 3, height, width)).astype(np.float32)


def run(be, model, mask, img, seed=5, **options):
    """The module's run with a Recorder for its Logger, the random source seeded first."""
    recorder = Recorder()
    be.seed(seed)
    result = be.module.hierarchical_perturbation(be.plain_config(options.pop("max_steps", 1000)),
                                                 model, mask, img, logger=recorder, **options)
    return result, recorder


def as_numpy(value):
    return value.numpy() if hasattr(value, "numpy") else np.asarray(value)


def same_bits(a, b):
    """Same shape, same dtype and the same bytes: +0.0 and -0.0 differ, NaNs must match."""
    a, b = np.ascontiguousarray(as_numpy(a)), np.ascontiguousarray(as_numpy(b))
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(
        a.view(np.uint8), b.view(np.uint8))
