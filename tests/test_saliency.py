"""Tests of quenthor.saliency: hierarchical perturbation of a PyTorch image. The
reference is a plain eager rendering of the algorithm, written out below; the module
must give the same model calls, in the same order, and the same bits."""

import inspect
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torchvision.transforms.functional import gaussian_blur

from quenthor import runlog, saliency
from quenthor.settings import Config
from quenthor.transforms import normalise_each

CLASSES = ["a", "b", "c", "d", "e"]


def plain_hipe(config, model, target_mask, input, substrate="noise", threshold_mode="mid-range",
               interp_mode="bilinear", max_depth=-1):
    """The straightforward form: every window's mask interpolated per class, every selected
    window's substituted image built during the enumeration. Returns the composites, their
    logits and the log calls (step, logits, probs, input_c, input_a, n_input, final)."""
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
                subs_in, class_mask, masks = subs_list.pop(), class_masks.pop(), masks_list.pop()
                masks = F.interpolate(masks, (height, width), mode=interp_mode, align_corners=True)
                drop = torch.relu(output - model(subs_in)[:, class_ix])
                sal = drop.reshape(-1, 1, 1, 1) * torch.abs(masks - 1) * class_mask.reshape(-1, 1, 1, 1)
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


class Counting(torch.nn.Module):
    """Wraps a model and keeps a copy of every batch it is called on."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.batches = []

    def forward(self, x):
        self.batches.append(x.detach().clone())
        return self.inner(x)


class RegionModel(torch.nn.Module):
    """Class k's logit is the sum of channel 0 over region k (rows, cols); the other
    classes read nothing."""

    def __init__(self, regions, classes=len(CLASSES)):
        super().__init__()
        self.regions, self.classes = regions, classes

    def forward(self, x):
        out = torch.zeros(x.shape[0], self.classes)
        for k, (rows, cols) in enumerate(self.regions):
            out[:, k] = x[:, 0, rows, cols].sum(dim=(-1, -2))
        return out


def conv_model(seed=0, classes=len(CLASSES)):
    torch.manual_seed(seed)
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(3),
        torch.nn.Flatten(), torch.nn.Linear(36, classes))


def plain_config(max_steps=1000):
    return types.SimpleNamespace(device="cpu", max_steps=max_steps)


def mask_for(classes, total=len(CLASSES)):
    mask = np.zeros((len(classes), total))
    for row, k in enumerate(classes):
        mask[row, k] = 1
    return mask


def image(height, width, seed=1):
    return np.random.default_rng(seed).uniform(size=(1, 3, height, width)).astype(np.float32)


def run(model, mask, img, seed=5, **options):
    recorder = Recorder()
    torch.manual_seed(seed)
    result = saliency.hierarchical_perturbation(plain_config(options.pop("max_steps", 1000)),
                                                model, mask, img, logger=recorder, **options)
    return result, recorder


def same_bits(a, b):
    a, b = torch.as_tensor(a), torch.as_tensor(b)
    return a.shape == b.shape and a.dtype == b.dtype and torch.equal(
        a.contiguous().view(torch.int32), b.contiguous().view(torch.int32))


# --- the plain form, bit for bit ---------------------------------------------------------

@pytest.mark.parametrize("size, classes, threshold_mode, substrate, interp_mode", [
    ((32, 32), [0, 2, 4], "mid-range", "noise", "bilinear"),
    ((32, 32), [1, 3], "mean", "fade", "bilinear"),
    ((32, 32), [0, 1, 2], "var", "blur", "bilinear"),
    ((40, 56), [3, 0], "mid-range", "blur", "bilinear"),
    ((64, 64), [2], "mean", "noise", "bilinear"),
    ((28, 28), [0, 4], "mid-range", "noise", "bicubic"),
    ((24, 36), [1, 2, 3], "var", "fade", "bicubic"),
])
def test_matches_plain_rendering(size, classes, threshold_mode, substrate, interp_mode):
    img, mask = image(*size), mask_for(classes)
    counted = Counting(conv_model())
    (input_c, logits, _), recorder = run(counted, mask, img, substrate=substrate,
                                         threshold_mode=threshold_mode, interp_mode=interp_mode)
    plain = Counting(conv_model())
    torch.manual_seed(5)
    want_c, want_logits, want_logs = plain_hipe(plain_config(), plain, mask, img, substrate,
                                                threshold_mode, interp_mode)

    assert len(counted.batches) == len(plain.batches)
    assert all(same_bits(a, b) for a, b in zip(counted.batches, plain.batches))
    assert same_bits(input_c, want_c) and same_bits(logits, want_logits)
    assert [(log["step"], log["final"]) for log in recorder.logs] == \
        [(w[0], w[6]) for w in want_logs]
    for log, want in zip(recorder.logs, want_logs):
        for key, expected in zip(["logits", "probs", "input_c", "input_a", "n_input"], want[1:6]):
            assert isinstance(log[key], np.ndarray)
            assert same_bits(log[key], expected.numpy()), key
        assert log["losses"] is None and log["orig_logits"] is None


def test_later_depths_narrow_onto_the_region():
    # The saliency a model's region leaves must steer the window choice of later depths:
    # fewer windows than the full grids, and still the plain form's calls.
    img, mask = image(64, 64), mask_for([0, 1])
    model = RegionModel([(slice(8, 20), slice(40, 52)), (slice(30, 34), slice(2, 10))])
    counted = Counting(model)
    run(counted, mask, img, substrate="fade")
    plain = Counting(model)
    plain_hipe(plain_config(), plain, mask, img, "fade")
    full_grids = 1 + (13 ** 2 + 1) + (25 ** 2 + 1) + (49 ** 2 + 1)
    assert len(counted.batches) == len(plain.batches) < full_grids
    assert all(same_bits(a, b) for a, b in zip(counted.batches, plain.batches))


# --- window schedule, model calls, step numbers -------------------------------------------

def constant_model(classes=len(CLASSES)):
    return Counting(RegionModel([], classes))


@pytest.mark.parametrize("size, grids", [
    ((16, 16), [4, 8]),        # 2 starting cells, 2 depths
    ((32, 32), [4, 8, 16]),
    ((28, 28), [4, 8]),
    ((20, 48), [4, 8]),        # the shorter side sets the grid
])
def test_every_window_scored_when_nothing_drops(size, grids):
    # No logit ever drops, so saliency stays 0 and every window passes (0 >= 0).
    counted = constant_model()
    (input_c, logits, _), recorder = run(counted, mask_for([0, 1, 2]), image(*size))
    sizes = [len(b) for b in counted.batches]
    expected = [1]
    for cells in grids:
        expected += [1] * (cells + 1) ** 2 + [3]
    assert sizes == expected
    assert tuple(input_c.shape) == (3, 3) + size and tuple(logits.shape) == (3, len(CLASSES))


def test_windows_scored_last_selected_first():
    img = image(16, 16)
    counted = constant_model()
    run(counted, mask_for([0]), img, substrate="fade", max_depth=1)
    # Depth 1: 4 cells of 4 pixels; enumeration x outer, y inner, from -1.
    windows = [(x, y) for x in range(-1, 4) for y in range(-1, 4)]
    scored = counted.batches[1:-1]
    assert len(scored) == len(windows)
    for batch, (x, y) in zip(scored, reversed(windows)):
        rows = slice(max(0, y) * 4, min(y + 2, 4) * 4)
        cols = slice(max(0, x) * 4, min(x + 2, 4) * 4)
        expected = torch.from_numpy(img).clone()
        expected[:, :, rows, cols] = 0
        assert torch.equal(batch, expected)


def test_rounded_cells_leave_the_last_pixels_unreplaced():
    # 28 pixels, 8 cells of 3 at depth 2: pixels 24 to 27 are never replaced there.
    counted = constant_model()
    img = image(28, 28)
    run(counted, mask_for([0]), img, substrate="fade")
    depth_2 = counted.batches[1 + 25 + 1:-1]
    assert len(depth_2) == 81
    changed = torch.zeros(28, 28, dtype=torch.bool)
    for batch in depth_2:
        changed |= (batch != torch.from_numpy(img)).any(dim=1)[0]
    assert changed[:24, :24].all() and not changed[24:].any() and not changed[:, 24:].any()


@pytest.mark.parametrize("size, max_depth, max_steps, steps", [
    ((32, 32), -1, 1000, [333, 666, 1000]),
    ((32, 32), 2, 1000, [500, 1000]),
    ((32, 32), 9, 1000, [333, 666, 1000]),
    ((32, 32), 1, 1000, [1000]),
    ((16, 16), -1, 10, [5, 10]),
])
def test_step_numbers(size, max_depth, max_steps, steps):
    _, recorder = run(constant_model(), mask_for([0, 1]), image(*size), max_depth=max_depth,
                      max_steps=max_steps)
    assert [log["step"] for log in recorder.logs] == steps
    assert [log["final"] for log in recorder.logs] == [False] * (len(steps) - 1) + [True]


# --- substrates and thresholds ------------------------------------------------------------

def test_substrates():
    img = image(32, 32)
    mask = mask_for([0])
    model = RegionModel([(slice(0, 16), slice(0, 16))])
    expected_blur = gaussian_blur(torch.from_numpy(img), [5, 5])  # int(sqrt(32)) = 5
    torch.manual_seed(5)
    expected_noise = torch.rand_like(torch.from_numpy(img))
    given = torch.full((1, 3, 32, 32), 0.25)
    for substrate, expected in [("fade", torch.zeros(1, 3, 32, 32)), ("blur", expected_blur),
                                ("noise", expected_noise), (given, given)]:
        (input_c, _, _), recorder = run(model, mask, img, substrate=substrate)
        n_input = torch.from_numpy(recorder.logs[-1]["n_input"])
        n_saliency = torch.from_numpy(recorder.logs[-1]["input_a"][:, -1:])
        assert same_bits(input_c, n_input * n_saliency + expected * (1 - n_saliency))


def test_unknown_substrate_name_is_a_type_error():
    with pytest.raises(TypeError, match="'smudge' is none of"):
        run(constant_model(), mask_for([0]), image(16, 16), substrate="smudge")


def test_other_threshold_names_give_the_mid_range():
    img, mask = image(32, 32), mask_for([0, 3])
    (a, _, _), _ = run(conv_model(), mask, img, threshold_mode="mid-range")
    (b, _, _), _ = run(conv_model(), mask, img, threshold_mode="max")
    (c, _, _), _ = run(conv_model(), mask, img, threshold_mode="mean")
    assert same_bits(a, b) and not torch.equal(a, c)


def test_saliency_lands_on_the_region_the_model_reads():
    # 32 pixels: the cells of every depth divide the image evenly.
    img = image(32, 32) + 0.5
    model = RegionModel([(slice(20, 28), slice(4, 12))])
    (input_c, _, _), recorder = run(model, mask_for([0]), img, substrate="fade")
    n_saliency = recorder.logs[-1]["input_a"][0, -1]
    peak = np.unravel_index(n_saliency.argmax(), n_saliency.shape)
    assert 20 <= peak[0] < 28 and 4 <= peak[1] < 12
    assert n_saliency[18:30, 2:14].sum() > 0.9 * n_saliency.sum()
    # Interpolated footprints spill a little past the windows.
    assert n_saliency[:14].max() < 1e-3 and n_saliency[:, 18:].max() < 1e-2
    # With "fade" the composite keeps the image only where it is salient.
    assert input_c[0, :, :14].abs().max() < 1e-3


def test_class_that_nothing_lowers_composites_to_the_substrate():
    model = RegionModel([(slice(0, 8), slice(0, 8))])
    (input_c, _, _), recorder = run(model, mask_for([0, 1]), image(32, 32), substrate="fade")
    assert recorder.logs[-1]["input_a"][1, -1].max() == 0
    assert torch.count_nonzero(input_c[1]) == 0


def test_passing_class_gets_nothing_from_a_window_another_class_selected():
    # Class 1 reads a region far from class 0's; after depth 1, windows near class 0's
    # region pass for class 0 only, and class 1's map stays 0 there.
    model = RegionModel([(slice(0, 8), slice(0, 8)), (slice(24, 32), slice(24, 32))])
    _, recorder = run(model, mask_for([0, 1]), image(32, 32) + 0.5, substrate="fade")
    maps = recorder.logs[-1]["input_a"][:, -1]
    assert maps[1, :8, :8].max() < 1e-6 and maps[0, 24:, 24:].max() < 1e-6


# --- the result, the Logger and the model -------------------------------------------------

def test_result_types_and_model_state():
    model = conv_model()
    model.train()
    recorder = Recorder()
    input_c, logits, logger = saliency.hierarchical_perturbation(
        plain_config(), model, mask_for([1, 2]), image(16, 16), logger=recorder)
    assert logger is recorder
    assert isinstance(input_c, torch.Tensor) and isinstance(logits, torch.Tensor)
    assert not input_c.requires_grad and not logits.requires_grad
    assert input_c.shape == (2, 3, 16, 16) and logits.shape == (2, len(CLASSES))
    assert not model.training
    update = recorder.updates[0]
    assert update[2] == [] and len(update[3]) == 1 and isinstance(update[3][0], torch.nn.Identity)
    assert update[4:] == (None, "feature_isolation")
    assert recorder.logs[-1]["input_a"].shape == (2, 4, 16, 16)


def test_tensor_mask_takes_the_first_index_of_each_row():
    img = image(16, 16)
    (a, _, _), _ = run(conv_model(), mask_for([2, 0]), img)
    (b, _, _), _ = run(conv_model(), torch.from_numpy(mask_for([2, 0])), img)
    assert same_bits(a, b)


def test_with_the_real_logger(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    classes = ["cat", "dog", "fox"]
    config = Config("saliency-test", None, classes, [[0]], None,
                    {"quenth_api_key": "k", "quenth_logging": False, "verbose": 1}, "cpu", "pt")
    model = RegionModel([(slice(0, 8), slice(0, 8)), (slice(8, 16), slice(8, 16))], classes=3)
    input_c, logits, logger = saliency.hierarchical_perturbation(
        config, model, mask_for([0, 1], total=3), image(16, 16), type="saliency")
    assert isinstance(logger, runlog.Logger)
    columns, rows = logger.get_table()
    assert [row[0] for row in rows] == ["cat", "dog"]
    assert len(list((tmp_path / "quenth_files").glob("*.png"))) >= 2
    # Handed back in, the same Logger is re-targeted, not replaced.
    again = saliency.hierarchical_perturbation(config, model, mask_for([1], total=3),
                                               image(16, 16), type="saliency", logger=logger)
    assert again[2] is logger and [row[0] for row in logger.get_table()[1]] == ["dog"]


# --- calls that cannot complete a depth ---------------------------------------------------

@pytest.mark.parametrize("mask, size, options, message", [
    (mask_for([0]), (16, 16), {"max_depth": 0}, "max_depth is 0, so no depth runs"),
    (mask_for([0]), (16, 16), {"max_depth": -3}, "max_depth is -3"),
    (np.zeros((0, 5)), (16, 16), {}, "target_mask has no rows"),
    (mask_for([0]), (16, 16), {"threshold_mode": "var"}, "single class has no variance"),
    (mask_for([0]), (3, 3), {}, "3 x 3 pixels is too small"),
    (mask_for([0]), (2, 40), {}, "2 x 40 pixels is too small"),
])
@pytest.mark.filterwarnings("ignore:var\\(\\). degrees of freedom:UserWarning")
def test_no_completed_depth_is_a_value_error(mask, size, options, message):
    recorder = Recorder()
    with pytest.raises(ValueError, match=message):
        saliency.hierarchical_perturbation(plain_config(), constant_model(), mask, image(*size),
                                           logger=recorder, **options)
    assert len(recorder.updates) == 1 and recorder.logs == []


def test_input_without_four_axes():
    with pytest.raises(ValueError, match="not enough values to unpack"):
        saliency.hierarchical_perturbation(plain_config(), constant_model(), mask_for([0]),
                                           image(16, 16)[0], logger=Recorder())


# --- the module ---------------------------------------------------------------------------

def test_module_surface():
    names = [n for n in vars(saliency) if not n.startswith("__")]
    assert names == ["np", "torch", "F", "gaussian_blur", "tqdm", "Logger", "normalise_each",
                     "normalise", "hierarchical_perturbation"]
    params = inspect.signature(saliency.hierarchical_perturbation).parameters
    assert list(params) == ["config", "model", "target_mask", "input", "post_processing", "type",
                            "base_classes", "substrate", "threshold_mode", "interp_mode",
                            "max_depth", "logger"]
    defaults = saliency.hierarchical_perturbation.__defaults__
    assert defaults[1:] == ("feature_isolation", None, "noise", "mid-range", "bilinear", -1, None)
    assert len(defaults[0]) == 1 and isinstance(defaults[0][0], torch.nn.Identity)
    import importlib
    assert importlib.import_module("quenthor.saliency").hierarchical_perturbation.__defaults__[0] \
        is defaults[0]


@pytest.mark.parametrize("values, expected", [
    ([0.0, 1.0, 2.0], [0.0, 0.5, 1.0]),
    ([5.0, 6.0, 7.0], [0.0, 0.5, 1.0]),
    ([3.0, 3.0], [0.0, 0.0]),
    ([0.0, 0.00005], [0.0, 0.5]),
])
def test_normalise(values, expected):
    tensor = saliency.normalise(torch.tensor(values, dtype=torch.float64))
    array = saliency.normalise(np.array(values))
    assert isinstance(tensor, torch.Tensor) and isinstance(array, np.ndarray)
    np.testing.assert_allclose(tensor.numpy(), expected, atol=1e-12)
    np.testing.assert_allclose(array, expected, atol=1e-12)


def test_normalise_over_the_whole_batch():
    x = torch.tensor([[0.0, 1.0], [0.0, 10.0]])
    assert torch.equal(saliency.normalise(x), x / 10)
    with pytest.raises(TypeError, match="normalise"):
        saliency.normalise()
