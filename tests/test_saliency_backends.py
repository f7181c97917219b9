"""Tests of `hierarchical_perturbation` in quenthor.saliency (PyTorch) and
quenthor.tf_saliency (TensorFlow): what both share, written once and run on each
backend. The yardstick is `plain_hipe` of saliency_backends.py, the algorithm written
directly in each library's eager calls, without the module's shortcuts; the module must
give the same model calls, in the same order, and the same bits.
Backend-only behaviour is in test_saliency.py and test_tf_saliency.py."""

import inspect

import numpy as np
import pytest

from quenthor import runlog
from quenthor.settings import Config
from processes import run_python
from saliency_backends import (BACKENDS, CLASSES, Recorder, as_numpy, backend, image,
                               mask_for, run, same_bits)

BACKEND_NAMES = list(BACKENDS)


@pytest.fixture(params=BACKEND_NAMES)
def be(request):
    return backend(request.param)


def on(names, *rows):
    """Table rows for the named backends: each row gets the backend name in front, for
    a test that parametrises `be` itself."""
    return [(name, *row) for name in names for row in rows]


# --- the direct rendering (plain_hipe), bit for bit --------------------------------------

@pytest.mark.slow
@pytest.mark.parametrize("be, size, classes, threshold_mode, substrate, interp_mode", [
    *on(BACKEND_NAMES,
        ((32, 32), [0, 2, 4], "mid-range", "noise", "bilinear"),
        ((32, 32), [1, 3], "mean", "fade", "bilinear"),
        ((28, 28), [0, 4], "mid-range", "noise", "bicubic")),
    # The PyTorch rendering has torchvision's blur to compare with.
    *on(["pt"],
        ((32, 32), [0, 1, 2], "var", "blur", "bilinear"),
        ((40, 56), [3, 0], "mid-range", "blur", "bilinear"),
        ((64, 64), [2], "mean", "noise", "bilinear"),
        ((24, 36), [1, 2, 3], "var", "fade", "bicubic")),
    *on(["tf"],
        ((32, 32), [0, 1, 2], "var", "noise", "bilinear"),
        ((32, 32), [2], "var", "fade", "bilinear"),     # one class: population variance 0
        ((40, 56), [3, 0], "mid-range", "noise", "bilinear"),
        ((24, 36), [1, 2, 3], "mean", "fade", "nearest")),
], indirect=["be"])
def test_matches_plain_rendering(be, size, classes, threshold_mode, substrate, interp_mode):
    img, mask = image(*size), mask_for(classes)
    counted = be.conv_model()
    (input_c, logits, _), recorder = run(be, counted, mask, img, substrate=substrate,
                                         threshold_mode=threshold_mode, interp_mode=interp_mode)
    plain = be.conv_model()
    be.seed(5)
    want_c, want_logits, want_logs = be.plain_hipe(be.plain_config(), plain, mask, img,
                                                   substrate, threshold_mode, interp_mode)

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


def test_later_depths_narrow_onto_the_region(be):
    # The saliency a model's region leaves must steer the window choice of later depths:
    # fewer windows than the full grids, and still the direct rendering's calls.
    img, mask = image(64, 64), mask_for([0, 1])
    regions = [(slice(8, 20), slice(40, 52)), (slice(30, 34), slice(2, 10))]
    counted = be.region_model(regions)
    run(be, counted, mask, img, substrate="fade")
    plain = be.region_model(regions)
    be.plain_hipe(be.plain_config(), plain, mask, img, "fade")
    full_grids = 1 + (13 ** 2 + 1) + (25 ** 2 + 1) + (49 ** 2 + 1)
    assert len(counted.batches) == len(plain.batches) < full_grids
    assert all(same_bits(a, b) for a, b in zip(counted.batches, plain.batches))


# --- window schedule, model calls, step numbers -------------------------------------------

@pytest.mark.parametrize("size, grids", [
    ((16, 16), [4, 8]),        # 2 starting cells, 2 depths
    ((32, 32), [4, 8, 16]),
    ((28, 28), [4, 8]),
    ((20, 48), [4, 8]),        # the shorter side sets the grid
])
def test_every_window_scored_when_nothing_drops(be, size, grids):
    # No logit ever drops, so saliency stays 0 and every window passes (0 >= 0).
    counted = be.region_model([])
    (input_c, logits, _), _ = run(be, counted, mask_for([0, 1, 2]), image(*size))
    expected = [1]
    for cells in grids:
        expected += [1] * (cells + 1) ** 2 + [3]
    assert [len(b) for b in counted.batches] == expected
    assert tuple(input_c.shape) == (3, 3) + size and tuple(logits.shape) == (3, CLASSES)


def test_windows_scored_last_selected_first(be):
    img = image(16, 16)
    counted = be.region_model([])
    run(be, counted, mask_for([0]), img, substrate="fade", max_depth=1)
    # Depth 1: 4 cells of 4 pixels; enumeration x outer, y inner, from -1.
    windows = [(x, y) for x in range(-1, 4) for y in range(-1, 4)]
    scored = counted.batches[1:-1]
    assert len(scored) == len(windows)
    for batch, (x, y) in zip(scored, reversed(windows)):
        expected = img.copy()
        expected[:, :, max(0, y) * 4:min(y + 2, 4) * 4, max(0, x) * 4:min(x + 2, 4) * 4] = 0
        assert np.array_equal(as_numpy(batch), expected)


def test_rounded_cells_leave_the_last_pixels_unreplaced(be):
    # 28 pixels, 8 cells of 3 at depth 2: pixels 24 to 27 are never replaced there.
    counted = be.region_model([])
    img = image(28, 28)
    run(be, counted, mask_for([0]), img, substrate="fade")
    depth_2 = counted.batches[1 + 25 + 1:-1]
    assert len(depth_2) == 81
    changed = np.zeros((28, 28), dtype=bool)
    for batch in depth_2:
        changed |= (as_numpy(batch) != img).any(axis=1)[0]
    assert changed[:24, :24].all() and not changed[24:].any() and not changed[:, 24:].any()


@pytest.mark.parametrize("size, max_depth, max_steps, steps", [
    ((32, 32), -1, 1000, [333, 666, 1000]),
    ((32, 32), 2, 1000, [500, 1000]),
    ((32, 32), 9, 1000, [333, 666, 1000]),
    ((32, 32), 1, 1000, [1000]),
    ((16, 16), -1, 10, [5, 10]),
])
def test_step_numbers(be, size, max_depth, max_steps, steps):
    _, recorder = run(be, be.region_model([]), mask_for([0, 1]), image(*size),
                      max_depth=max_depth, max_steps=max_steps)
    assert [log["step"] for log in recorder.logs] == steps
    assert [log["final"] for log in recorder.logs] == [False] * (len(steps) - 1) + [True]


# Whatever operator.index takes is an integer max_depth, as in Python code that compares
# and counts with it; what it refuses (a float, a NumPy bool, a one-element array) is not.
@pytest.mark.parametrize("max_depth, depths", [
    (np.int8(1), 1), (np.int16(2), 2), (np.int32(1), 1), (np.int64(2), 2), (np.uint8(1), 1),
    (np.array(1), 1), (True, 1),
    (np.int64(-1), 2), (np.uint64(2 ** 64 - 1), 2), (10 ** 30, 2),   # the deepest there is
])
def test_max_depth_takes_any_integer(be, max_depth, depths):
    _, recorder = run(be, be.region_model([]), mask_for([0]), image(16, 16),
                      max_depth=max_depth, max_steps=10)
    steps = [int(depth / depths * 10) for depth in range(1, depths + 1)]
    assert [log["step"] for log in recorder.logs] == steps


@pytest.mark.parametrize("max_depth", [2.0, np.float64(2.0), np.bool_(True), np.array([2]), "2",
                                       None])
def test_max_depth_refuses_what_is_no_integer(be, max_depth):
    with pytest.raises(TypeError, match="max_depth must be an integer, not "):
        run(be, be.region_model([]), mask_for([0]), image(16, 16), max_depth=max_depth)


@pytest.mark.parametrize("max_depth, shown", [(np.int64(0), "0"), (np.int32(-3), "-3"),
                                              (-10 ** 30, "-1" + "0" * 30)])
def test_max_depth_below_one_runs_no_depth(be, max_depth, shown):
    with pytest.raises(ValueError, match=f"max_depth is {shown}, so no depth runs"):
        run(be, be.region_model([]), mask_for([0]), image(16, 16), max_depth=max_depth)


# --- substrates, thresholds, saliency -------------------------------------------------------

def test_substrates(be):
    img, mask = image(32, 32), mask_for([0])
    model = be.region_model([(slice(0, 16), slice(0, 16))])
    be.seed(5)
    noise = be.noise_like(img)
    given = np.full((1, 3, 32, 32), 0.25, np.float32)
    for substrate, expected in [("fade", np.zeros_like(img)), ("noise", noise),
                                (be.tensor(given), given)]:
        (input_c, _, _), recorder = run(be, model, mask, img, substrate=substrate)
        n_input = recorder.logs[-1]["n_input"]
        n_saliency = recorder.logs[-1]["input_a"][:, -1:]
        assert same_bits(input_c, n_input * n_saliency + expected * (1 - n_saliency)), substrate


def test_unknown_substrate_name_is_a_type_error(be):
    with pytest.raises(TypeError, match="'smudge' is none of"):
        run(be, be.region_model([]), mask_for([0]), image(16, 16), substrate="smudge")


def test_other_threshold_names_give_the_mid_range(be):
    img, mask = image(32, 32), mask_for([0, 3])
    (a, _, _), _ = run(be, be.conv_model(), mask, img, threshold_mode="mid-range")
    (b, _, _), _ = run(be, be.conv_model(), mask, img, threshold_mode="max")
    (c, _, _), _ = run(be, be.conv_model(), mask, img, threshold_mode="mean")
    assert same_bits(a, b) and not np.array_equal(as_numpy(a), as_numpy(c))


def test_saliency_lands_on_the_region_the_model_reads(be):
    # 32 pixels: the cells of every depth divide the image evenly.
    img = image(32, 32) + 0.5
    model = be.region_model([(slice(20, 28), slice(4, 12))])
    (input_c, _, _), recorder = run(be, model, mask_for([0]), img, substrate="fade")
    n_saliency = recorder.logs[-1]["input_a"][0, -1]
    peak = np.unravel_index(n_saliency.argmax(), n_saliency.shape)
    assert 20 <= peak[0] < 28 and 4 <= peak[1] < 12
    assert n_saliency[18:30, 2:14].sum() > 0.9 * n_saliency.sum()
    # Interpolated footprints spill a little past the windows.
    assert n_saliency[:14].max() < 1e-3 and n_saliency[:, 18:].max() < 1e-2
    # With "fade" the composite keeps the image only where it is salient.
    assert np.abs(as_numpy(input_c)[0, :, :14]).max() < 1e-3


def test_passing_class_gets_nothing_from_a_window_another_class_selected(be):
    # Class 1 reads a region far from class 0's; after depth 1, windows near class 0's
    # region pass for class 0 only, and class 1's map stays 0 there.
    model = be.region_model([(slice(0, 8), slice(0, 8)), (slice(24, 32), slice(24, 32))])
    _, recorder = run(be, model, mask_for([0, 1]), image(32, 32) + 0.5, substrate="fade")
    maps = recorder.logs[-1]["input_a"][:, -1]
    assert maps[1, :8, :8].max() < 1e-6 and maps[0, 24:, 24:].max() < 1e-6


# --- the result, the Logger and the model -------------------------------------------------

def test_result_types_and_model_state(be):
    model = be.conv_model()
    be.unfreeze(model)
    recorder = Recorder()
    input_c, logits, logger = be.module.hierarchical_perturbation(
        be.plain_config(), model, mask_for([1, 2]), image(16, 16), logger=recorder)
    assert logger is recorder
    assert isinstance(input_c, be.result_type) and isinstance(logits, be.result_type)
    assert be.is_detached(input_c) and be.is_detached(logits)
    assert tuple(input_c.shape) == (2, 3, 16, 16) and tuple(logits.shape) == (2, CLASSES)
    assert be.is_frozen(model)
    update = recorder.updates[0]
    assert update[2] == [] and be.is_identity_list(update[3])
    assert update[4:] == (None, "feature_isolation")
    assert recorder.logs[-1]["input_a"].shape == (2, 4, 16, 16)


# A row marks its class with an entry equal to 1: 1, 1.0 and True alike, in an array or
# a tensor; TensorFlow also takes plain lists.
@pytest.mark.parametrize("be, form", [
    *on(BACKEND_NAMES, ("int array",), ("bool array",), ("tensor",), ("bool tensor",)),
    *on(["tf"], ("lists",)),
], indirect=["be"])
def test_mask_forms_mark_the_same_classes(be, form):
    img, mask = image(16, 16), mask_for([2, 0])
    given = {"int array": lambda: mask.astype(np.int64),
             "bool array": lambda: mask.astype(bool),
             "tensor": lambda: be.tensor(mask),
             "bool tensor": lambda: be.tensor(mask.astype(bool)),
             "lists": lambda: mask.tolist()}[form]()
    (a, _, _), _ = run(be, be.conv_model(), mask, img)
    (b, _, _), _ = run(be, be.conv_model(), given, img)
    assert same_bits(a, b)


def real_logger_config(be):
    """A Config of three classes for runs that make the package's own Logger."""
    return Config("saliency-test", None, ["cat", "dog", "fox"], [[0]], None,
                  {"quenth_api_key": "k", "quenth_logging": False, "verbose": 1}, "cpu",
                  be.name)


def test_with_the_real_logger(be, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    config = real_logger_config(be)
    model = be.region_model([(slice(0, 8), slice(0, 8)), (slice(8, 16), slice(8, 16))],
                            classes=3)
    _, _, logger = be.module.hierarchical_perturbation(
        config, model, mask_for([0, 1], total=3), image(16, 16), type="saliency")
    assert isinstance(logger, runlog.Logger)
    columns, rows = logger.get_table()
    assert [row[0] for row in rows] == ["cat", "dog"]
    assert len(list((tmp_path / "quenth_files").glob("*.png"))) >= 2
    # Handed back in, the same Logger is re-targeted, not replaced.
    again = be.module.hierarchical_perturbation(config, model, mask_for([1], total=3),
                                                image(16, 16), type="saliency", logger=logger)
    assert again[2] is logger and [row[0] for row in logger.get_table()[1]] == ["dog"]


def test_isolation_without_prototypes_has_no_table(be, tmp_path, monkeypatch):
    # An isolation fills a prototype table; called on its own, there is none to fill, and
    # its Logger answers as for the perturbation's own type.
    monkeypatch.chdir(tmp_path)
    config = real_logger_config(be)
    model = be.region_model([(slice(0, 8), slice(0, 8))], classes=3)
    for type in ["isolation", "feature_isolation"]:
        _, _, logger = be.module.hierarchical_perturbation(
            config, model, mask_for([0], total=3), image(16, 16), type=type, base_classes=[0])
        assert logger.get_table() == (None, None)


# --- calls that cannot complete a depth ---------------------------------------------------

@pytest.mark.parametrize("mask, size, options, message", [
    (mask_for([0]), (16, 16), {"max_depth": 0}, "max_depth is 0, so no depth runs"),
    (mask_for([0]), (16, 16), {"max_depth": -3}, "max_depth is -3"),
    (np.zeros((0, 5)), (16, 16), {}, "target_mask has no rows"),
    (mask_for([0]), (3, 3), {}, "3 x 3 pixels is too small"),
    (mask_for([0]), (2, 40), {}, "2 x 40 pixels is too small"),
    # Axis 1 and the last axis both look like channel counts: a channels-first image 3
    # pixels wide, or a channels-last one; the message names both.
    (mask_for([0]), (224, 3), {},
     r"224 x 3 pixels is too small: its shorter side needs at least 4 pixels \(read channels "
     r"first, \(1, C, H, W\), from input of shape \(1, 3, 224, 3\); if that is channels "
     r"last instead, move its channels to axis 1\)"),
])
def test_no_completed_depth_is_a_value_error(be, mask, size, options, message):
    recorder = Recorder()
    with pytest.raises(ValueError, match=message):
        be.module.hierarchical_perturbation(be.plain_config(), be.region_model([]), mask,
                                            image(*size), logger=recorder, **options)
    assert len(recorder.updates) == 1 and recorder.logs == []


# --- arguments refused before the model runs ----------------------------------------------

def refused_before_the_model_runs(be, mask, img, error, message):
    model, recorder = be.region_model([]), Recorder()
    with pytest.raises(error, match=message):
        be.module.hierarchical_perturbation(be.plain_config(), model, mask, img,
                                            logger=recorder)
    assert model.batches == [] and recorder.logs == []


ONE_IMAGE = r"input must be a batch of one image, \(1, C, H, W\) with the channels first; "


@pytest.mark.parametrize("shape, message", [
    ((3, 16, 16), ONE_IMAGE + r"its shape is \(3, 16, 16\) \(a single image takes a batch "
                              r"axis in front: input\[None\]\)"),
    ((2, 3, 16, 16), ONE_IMAGE + r"its shape is \(2, 3, 16, 16\)$"),
    ((0, 3, 16, 16), ONE_IMAGE + r"its shape is \(0, 3, 16, 16\)$"),
    ((1, 1, 3, 16, 16), ONE_IMAGE + r"its shape is \(1, 1, 3, 16, 16\)$"),
    ((16,), ONE_IMAGE + r"its shape is \(16,\)$"),
    ((1, 32, 32, 3), r"input of shape \(1, 32, 32, 3\) looks channels last: its last axis "
                     r"\(3\) looks like a channel count and axis 1 \(32\) does not\. "
                     r"hierarchical_perturbation takes channels first, \(1, C, H, W\)"),
    ((1, 20, 28, 1), r"input of shape \(1, 20, 28, 1\) looks channels last"),
], ids=["one-image", "two-images", "no-image", "five-axes", "one-axis", "rgb-channels-last",
        "grey-channels-last"])
def test_input_that_is_not_one_channels_first_image(be, shape, message):
    img = np.random.default_rng(1).uniform(size=shape).astype(np.float32)
    refused_before_the_model_runs(be, mask_for([0]), img, ValueError,
                                  "^hierarchical_perturbation: " + message)


def test_channels_first_image_four_pixels_wide_runs_whatever_its_channels(be):
    # Its last axis looks like an RGBA channel count, but the image is large enough, so
    # it is taken as it is.
    img = np.random.default_rng(1).uniform(size=(1, 5, 16, 4)).astype(np.float32)
    model = be.region_model([(slice(0, 8), slice(0, 2))])
    (input_c, _, _), _ = run(be, model, mask_for([0]), img)
    assert tuple(input_c.shape) == (1, 5, 16, 4)


def with_row(classes, row, *marked):
    mask = mask_for(classes)
    mask[row, list(marked)] = 1
    return mask


EACH_ROW = r"; each row must mark exactly one class, with a 1 at that class's index$"
TWO_DIMENSIONAL = "target_mask must be two-dimensional, one row per class to isolate, but its "


@pytest.mark.parametrize("mask, message", [
    (np.zeros((1, CLASSES)), "target_mask row 0 has no entry equal to 1" + EACH_ROW),
    (np.array([[0, 1, 0, 0, 0], [0.5, 2, 0, -1, 0]]),
     "target_mask row 1 has no entry equal to 1" + EACH_ROW),
    (with_row([0, 2], 1, 4), r"target_mask row 1 has 2 entries equal to 1 \(at indices 2, 4\)"
                             + EACH_ROW),
    (np.ones((1, 7)), r"target_mask row 0 has 7 entries equal to 1 \(at indices 0, 1, 2, 3, "
                      r"4, \.\.\.\)" + EACH_ROW),
    (np.array([0, 1, 0, 0, 0]), TWO_DIMENSIONAL + r"row 0 is a single value; a mask of one "
                                r"class is one row, of shape \(1, number of classes\)"),
    (mask_for([1])[None], TWO_DIMENSIONAL + "row 0 has 2 axes"),
], ids=["no-one", "no-one-in-a-later-row", "two-ones", "many-ones", "one-dimensional",
        "three-dimensional"])
@pytest.mark.parametrize("as_tensor", [False, True], ids=["array", "tensor"])
def test_mask_row_that_marks_no_single_class(be, mask, message, as_tensor):
    refused_before_the_model_runs(be, be.tensor(mask) if as_tensor else mask, image(16, 16),
                                  ValueError, "^hierarchical_perturbation: " + message)


# --- a progress bar put in the module's place ----------------------------------------------
# Both loops of a depth run over the module's `tqdm`, looked up at call time: each column
# the enumeration bar yields has its windows tested, and each item of the scoring bar
# scores one window. 16 pixels and max_depth 1: 4 cells, columns -1 to 3, and with a
# model that no window moves, all 25 windows are selected.

def replaced_bar(columns=None, passes=None):
    """A `tqdm` stand-in: `columns` makes the enumeration bar's items of range(-1, cells),
    `passes` the scoring bar's of range(selected)."""
    def tqdm(steps):
        change = columns if steps.start == -1 else passes
        return change(list(steps)) if change else steps
    return tqdm


def run_with_bar(be, monkeypatch, model, **bars):
    monkeypatch.setattr(be.module, "tqdm", replaced_bar(**bars))
    return run(be, model, mask_for([0]), image(16, 16), max_depth=1)


@pytest.mark.parametrize("bars, scored", [
    ({"columns": lambda cols: cols + cols[:1]}, 30),      # column -1 twice
    ({"columns": lambda cols: cols[1:]}, 20),
    ({"columns": lambda cols: cols[::-1]}, 25),
    ({"passes": lambda items: items[:-1]}, 24),
], ids=["more-columns", "fewer-columns", "reversed-columns", "fewer-passes"])
def test_replaced_bar_drives_the_loops(be, monkeypatch, bars, scored):
    counted = be.region_model([])
    run_with_bar(be, monkeypatch, counted, **bars)
    assert len(counted.batches) == 1 + scored + 1


@pytest.mark.parametrize("bars, error, message", [
    ({"columns": lambda cols: []}, RuntimeError,
     r"bar \(tqdm\) over the 5 window columns yielded none, so no window was tested"),
    ({"passes": lambda items: []}, RuntimeError,
     r"bar \(tqdm\) over the 25 selected windows yielded none, so no window was scored"),
    ({"columns": lambda cols: [4]}, IndexError,
     r"yielded window column 4, outside the grid's columns -1 to 3"),
    ({"columns": lambda cols: [-2]}, IndexError, "yielded window column -2, outside"),
    ({"columns": lambda cols: [0.5]}, TypeError, "'float' object cannot be interpreted as an"),
], ids=["no-columns", "no-passes", "column-past-the-grid", "column-before-the-grid",
        "float-column"])
def test_replaced_bar_that_cannot_drive_the_loops(be, monkeypatch, bars, error, message):
    with pytest.raises(error, match=message):
        run_with_bar(be, monkeypatch, be.region_model([]), **bars)


# Past the work: a scoring bar with an item more than there are windows, a column far
# off the grid, an interpolation (a module name too) that answers with other sizes than
# asked. Each must end in a Python error, not in memory past a C++ buffer or in
# overflowing window arithmetic; in a process of its own, since the fault is a crash.
PAST_THE_WORK = """
import torchvision   # before TensorFlow, as conftest.py loads them
from saliency_backends import Recorder, backend, image, mask_for
from test_saliency_backends import replaced_bar

be = backend({name!r})
for case, name, value in [
        ("pass", "tqdm", replaced_bar(passes=lambda items: items + [len(items)])),
        ("column", "tqdm", replaced_bar(columns=lambda cols: [2 ** 62])),
        ("interpolation", *be.halving_interpolation())]:
    kept = getattr(be.module, name)
    setattr(be.module, name, value)
    try:
        be.module.hierarchical_perturbation(be.plain_config(), be.region_model([]),
                                            mask_for([0]), image(16, 16), logger=Recorder(),
                                            max_depth=1)
    except IndexError as error:
        print(case, error)
    except Exception as error:
        print(case, type(error).__name__)
    setattr(be.module, name, kept)
"""


@pytest.mark.slow
def test_what_runs_past_the_work_is_a_python_error(be):
    done = run_python(PAST_THE_WORK.format(name=be.name))
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[:2] == [
        "pass hierarchical_perturbation: the progress bar (tqdm) over the 25 selected windows "
        "yielded more items than that",
        f"column hierarchical_perturbation: the progress bar (tqdm) yielded window column "
        f"{2 ** 62}, outside the grid's columns -1 to 3"]
    # The library itself refuses to combine the halved masks with the image.
    assert len(lines) == 3 and lines[2] in {"interpolation RuntimeError",
                                            "interpolation InvalidArgumentError"}


# --- the module ---------------------------------------------------------------------------

def test_module_surface(be):
    names = [n for n in vars(be.module) if not n.startswith("__")]
    assert names == be.module_names
    params = inspect.signature(be.module.hierarchical_perturbation).parameters
    assert list(params) == ["config", "model", "target_mask", "input", "post_processing", "type",
                            "base_classes", "substrate", "threshold_mode", "interp_mode",
                            "max_depth", "logger"]
    defaults = be.module.hierarchical_perturbation.__defaults__
    assert defaults[1:] == ("feature_isolation", None, "noise", "mid-range", "bilinear", -1, None)
    assert be.is_identity_list(defaults[0])
    # One default list shared by every call, not a fresh one per lookup.
    assert be.module.hierarchical_perturbation.__defaults__[0] is defaults[0]


@pytest.mark.parametrize("values, expected", [
    ([0.0, 1.0, 2.0], [0.0, 0.5, 1.0]),
    ([5.0, 6.0, 7.0], [0.0, 0.5, 1.0]),
    ([3.0, 3.0], [0.0, 0.0]),
    ([0.0, 0.00005], [0.0, 0.5]),
])
def test_normalise(be, values, expected):
    for x, result_type in be.normalise_cases(values):
        result = be.module.normalise(x)
        assert isinstance(result, result_type)
        np.testing.assert_allclose(as_numpy(result), expected, atol=1e-12)


def test_normalise_over_the_whole_batch(be):
    x = np.array([[0.0, 1.0], [0.0, 10.0]], np.float32)
    assert same_bits(be.module.normalise(be.tensor(x)), x / 10)
    with pytest.raises(TypeError, match="normalise"):
        be.module.normalise()
