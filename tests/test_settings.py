import copy
import json
import math
import os
import pathlib
import re
import types

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import torch

from quenthor.settings import Config

CLASSES10 = [f"c{i}" for i in range(10)]
SECRET = "dashboard-secret"

NO_CLASSES = ("class_list holds no classes: pass the class names in the order of the model's "
              "outputs")
NO_TARGETS = ("target_classes holds no targets: pass at least one target (a class index or a "
              "list of them), or None for the default [0]")
LOG_FREQ = "log_freq must be a positive integer (the steps between image logs), got {}"
MAX_ISOLATE = ("max_isolate_classes must be at least 1, unless isolate_classes names the "
               "classes to isolate; got {}")


def make(class_list=("a", "b"), target_classes=None, samples=None, user=None, **kw):
    user = {"quenth_api_key": "key"} if user is None else user
    return Config("proj", object(), list(class_list), target_classes, samples, user, **kw)


def test_defaults_and_derived_values():
    user = {"quenth_api_key": "key"}
    config = Config("proj", None, ["a", "b"], None, None, user)
    assert list(vars(config)) == [
        "quenth_api_key", "wandb_api_key", "wandb_entity", "alpha_mask", "alpha_only",
        "baseline_init", "class_list", "device", "diversity_weight", "isolate_classes",
        "hf_weight", "isolation_hf_weight", "input_dim", "isolation", "quenth_logging",
        "log_freq", "lr", "logit_clamp", "isolation_lr", "max_isolate_classes", "max_steps",
        "mode", "steps_per_it", "project_name", "seed", "use_baseline", "target_classes",
        "target_class_ix", "transform", "parameterization", "use_hipe", "use_alpha",
        "verbose", "batch_size", "workers", "resume"]
    expected = dict(quenth_api_key="key", wandb_api_key=None, wandb_entity=None,
                    input_dim=[3, 224, 224], max_isolate_classes=2, target_classes=[[0]],
                    target_class_ix=[0], isolation=True, baseline_init=0, steps_per_it=333,
                    mode="pt", lr=0.005, isolation_lr=0.05, log_freq=100, transform="xl",
                    device=None, project_name="proj", verbose=1, quenth_logging=True)
    assert {k: getattr(config, k) for k in expected} == expected
    assert type(config.lr) is float and type(config.max_steps) is int
    # The key is taken out; the call's identity goes in, in this order.
    assert list(user.items()) == [("class_list", ["a", "b"]), ("project_name", "proj"),
                                  ("device", None)]


def test_plain_object_semantics():
    config = make()
    assert type(config).__bases__ == (object,) and type(type(config)) is type
    assert vars(copy.copy(config)) == vars(config)
    assert vars(copy.deepcopy(config)) == vars(config)
    assert json.dumps({k: v for k, v in vars(config).items()})  # every value is JSON
    # Fresh lists per construction.
    assert make().input_dim is not make().input_dim


@pytest.mark.parametrize("mode, input_dim", [("tf", [224, 224, 3]), ("pt", [3, 224, 224]),
                                             ("TF", [3, 224, 224]), (None, [3, 224, 224])])
def test_input_dim_follows_mode(mode, input_dim):
    config = make(mode=mode)
    assert config.input_dim == input_dim and config.mode == mode


@pytest.mark.parametrize("class_list, user, expected", [
    (CLASSES10, {}, 3),
    (CLASSES10, {"max_isolate_classes": 7}, 7),
    (CLASSES10, {"max_isolate_classes": 12}, 10),
    (CLASSES10, {"max_isolate_classes": 0, "isolate_classes": [4, 9]}, 2),
    (["a"], {"max_isolate_classes": 0, "isolate_classes": [0, 0, 0]}, 3),
    # However large: every class.
    (CLASSES10, {"max_isolate_classes": 2**64}, 10),
    (CLASSES10, {"max_isolate_classes": 1e30}, 10),
])
def test_max_isolate_classes(class_list, user, expected):
    config = make(class_list, user={"quenth_api_key": "k", **user})
    assert config.max_isolate_classes == expected


def test_max_isolate_classes_tie_keeps_configured_object():
    configured = np.int64(10)
    config = make(CLASSES10, user={"quenth_api_key": "k", "max_isolate_classes": configured})
    assert config.max_isolate_classes is configured


@pytest.mark.parametrize("targets, normalised, first", [
    ([1, 5, 7], [[1], [5], [7]], [1, 5, 7]),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]], [1, 3]),
    ((2, 3), [[2], [3]], [2, 3]),
    ([[1], [2, 3]], [[1], [2, 3]], [1, 2]),   # unequal lengths: already targets
])
def test_target_normalisation(targets, normalised, first):
    config = make(CLASSES10, target_classes=targets)
    assert config.target_classes == normalised and config.target_class_ix == first


def test_tuple_argument_is_kept_when_already_two_dimensional():
    targets = [[1, 2]]
    assert make(CLASSES10, target_classes=targets).target_classes is targets


@pytest.mark.parametrize("user", [{}, {"quenth_logging": False, "wandb_api_key": SECRET}])
def test_missing_dashboard_key_says_how_to_add_it(user):
    with pytest.raises(ValueError) as raised:
        Config("p", None, CLASSES10, None, None, user)
    assert str(raised.value) == (
        'config has no "quenth_api_key": add the dashboard service\'s key, "quenth_api_key": '
        '"..." (with "quenth_logging": False, a placeholder will do)')


@pytest.mark.parametrize("key, value", [
    ("baseline_init", "r"), ("baseline_init", 0.5), ("baseline_init", np.float32(0.25)),
    ("isolation", 0), ("isolation", None), ("use_hipe", np.True_), ("alpha_only", 1),
])
def test_merged_values_are_stored_unconverted(key, value):
    config = make(user={"quenth_api_key": "k", key: value})
    assert getattr(config, key) is value


def test_user_configuration_is_used_through_the_mapping_protocol():
    class GeneratorKeys(dict):
        def keys(self):
            return iter(dict.keys(self))

    user = GeneratorKeys(quenth_api_key="k", wandb_api_key="w", wandb_entity="e")
    config = make(user=user)
    assert (config.wandb_api_key, config.wandb_entity) == ("w", "e")
    assert list(user) == ["class_list", "project_name", "device"]
    # A mapping that cannot delete fails as `del` fails, with TypeError.
    with pytest.raises(TypeError, match="does not support item deletion"):
        make(user=types.MappingProxyType({"quenth_api_key": "k"}))


def test_user_entries_against_arguments():
    user = {"quenth_api_key": "k", "target_classes": [4], "class_list": ["x"], "mode": "tf",
            "project_name": "other", "device": "cuda", "steps_per_it": 99,
            "target_class_ix": [9], "isolation": False, "alpha_only": 1, "baseline_init": "r",
            "unknown_key": 5}
    config = Config("proj", None, CLASSES10, [1], "samples", user, device="cpu", mode="pt")
    assert config.target_classes == [[4]]
    assert (config.class_list, config.project_name, config.device) == (CLASSES10, "proj", "cpu")
    assert (config.mode, config.steps_per_it, config.target_class_ix) == ("pt", 333, [4])
    assert config.isolation is True and config.baseline_init == 0
    assert not hasattr(config, "unknown_key")


@pytest.mark.parametrize("extra, attrs, left", [
    ({"wandb_api_key": "w", "wandb_entity": "e"}, ("w", "e"), []),
    ({"wandb_api_key": "w"}, (None, None), ["wandb_api_key"]),
    ({"wandb_entity": "e"}, (None, None), ["wandb_entity"]),
])
def test_wandb_settings(extra, attrs, left):
    user = {"quenth_api_key": "k", **extra}
    config = Config("p", None, ["a"], None, None, user)
    assert (config.wandb_api_key, config.wandb_entity) == attrs
    assert [k for k in user if k.startswith("wandb")] == left


class PathObject:
    """A path-like object of no standard type."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class PathText(str):
    pass


@pytest.mark.parametrize("as_path", [str, PathText, pathlib.Path, os.fsencode, PathObject],
                         ids=["str", "str subclass", "pathlib.Path", "bytes", "os.PathLike"])
def test_json_file_configuration(tmp_path, as_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"quenth_api_key": "k", "max_steps": 10, "lr": 0.1}))
    config = Config("p", None, ["a"], None, None, as_path(str(path)))
    assert (config.lr, config.max_steps, config.steps_per_it) == (0.1, 10, 3)
    assert config.quenth_api_key == "k"
    with pytest.raises(FileNotFoundError):
        Config("p", None, ["a"], None, None, as_path(str(tmp_path / "missing.json")))
    path.write_text("{not json")
    with pytest.raises(json.JSONDecodeError) as raised:
        Config("p", None, ["a"], None, None, as_path(str(path)))
    assert str(raised.value) == (
        f"config file {str(path)!r} is not valid JSON: Expecting property name enclosed in "
        "double quotes: line 1 column 2 (char 1)")
    assert isinstance(raised.value.__cause__, json.JSONDecodeError)
    assert (raised.value.lineno, raised.value.colno) == (1, 2)
    path.write_text("[1, 2]")
    with pytest.raises(TypeError) as raised:
        Config("p", None, ["a"], None, None, as_path(str(path)))
    assert str(raised.value) == (f"config file {str(path)!r} holds a list, not a JSON object "
                                 "of settings")
    # A file's values are checked as a dictionary's are.
    path.write_text(json.dumps({"quenth_api_key": "k", "log_freq": 0}))
    with pytest.raises(ValueError, match="^log_freq must be"):
        Config("p", None, ["a"], None, None, as_path(str(path)))


def case_id(value):
    if isinstance(value, str):
        return value
    if value is CLASSES10:
        return "10 classes"
    if isinstance(value, np.ndarray) and value.ndim:
        return f"array{value.shape}"
    return repr(value)


# The parameter each message names; the message states the bad value where it is one.
MESSAGES = {"class_list": lambda user: NO_CLASSES,
            "target_classes": lambda user: NO_TARGETS,
            "log_freq": lambda user: LOG_FREQ.format(repr(user["log_freq"])),
            "max_isolate_classes":
                lambda user: MAX_ISOLATE.format(repr(user["max_isolate_classes"]))}


@pytest.mark.parametrize("named, error, class_list, targets, user", [
    # The class list is checked before anything takes its length, and before the
    # configuration is read at all.
    ("class_list", ValueError, [], None, {}),
    ("class_list", ValueError, [], [0], {"isolate_classes": [0, 1]}),
    ("class_list", ValueError, [], None, {"max_isolate_classes": 0, "log_freq": 0}),
    ("class_list", ValueError, [], None, None),
    ("class_list", ValueError, np.array([]), None, {}),
    # Empty targets, from the argument or from the configuration's entry.
    ("target_classes", ValueError, CLASSES10, [], {}),
    ("target_classes", ValueError, CLASSES10, (), {}),
    ("target_classes", ValueError, CLASSES10, np.zeros((0, 2), dtype=int), {}),
    ("target_classes", ValueError, CLASSES10, None, {"target_classes": []}),
    ("target_classes", ValueError, CLASSES10, [1], {"target_classes": []}),
    ("target_classes", ValueError, CLASSES10, [], {"target_classes": [1]}),
    # Zero classes to isolate, with no isolate_classes to count instead.
    ("max_isolate_classes", ValueError, CLASSES10, None, {"max_isolate_classes": 0}),
    ("max_isolate_classes", ValueError, ["a"], None, {"max_isolate_classes": np.int64(0)}),
    # log_freq: every value but a whole number of steps from 1 up; what is no number at
    # all is of the wrong type.
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": 0}),
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": 0.0}),
    ("log_freq", TypeError, CLASSES10, None, {"log_freq": False}),
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": -5}),
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": np.int64(0)}),
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": 2.5}),
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": math.inf}),
    ("log_freq", ValueError, CLASSES10, None, {"log_freq": math.nan}),
    ("log_freq", TypeError, CLASSES10, None, {"log_freq": "100"}),
    ("log_freq", TypeError, CLASSES10, None, {"log_freq": None}),
    ("log_freq", TypeError, CLASSES10, None, {"log_freq": [100]}),
], ids=case_id)
def test_bad_values_are_named(named, error, class_list, targets, user):
    user = None if user is None else {"quenth_api_key": SECRET, **user}
    expected = MESSAGES[named](user)
    with pytest.raises(error) as raised:
        Config("p", None, class_list, targets, None, user)
    assert type(raised.value) is error
    assert str(raised.value) == expected and expected.startswith(named + " ")
    assert SECRET not in str(raised.value)


# What users hand over today and runs: NumPy's scalars and arrays, tuples, whole floats
# where a count may be one, a mapping of indices to names for a class list.
@pytest.mark.parametrize("class_list, targets, user", [
    (CLASSES10, (np.int64(1), np.int64(3)), {}),
    (CLASSES10, np.array([0, 2]), {}),
    (CLASSES10, [(1, 2), (3,)], {}),
    (CLASSES10, None, {"target_classes": (np.int32(9),)}),
    (CLASSES10, None, {"isolate_classes": (np.int64(4),), "max_isolate_classes": np.int64(1)}),
    (CLASSES10, None, {"isolate_classes": np.array([1, 2]), "max_isolate_classes": 0}),
    (CLASSES10, None, {"input_dim": (3, 8, 8)}),
    (CLASSES10, None, {"input_dim": np.array([1, 28, 28])}),
    (CLASSES10, None, {"input_dim": [4, 4, 4]}),
    (CLASSES10, None, {"max_steps": np.int64(5), "lr": np.float32(0.1), "isolation_lr": 1}),
    (CLASSES10, None, {"verbose": 2.0, "seed": np.int64(7), "hf_weight": np.float64(0.5)}),
    (CLASSES10, None, {"verbose": 0, "seed": 2**32 - 1, "diversity_weight": -1}),
    (CLASSES10, None, {"verbose": np.int8(4), "hf_weight": -0.5, "isolation_hf_weight": 0}),
    (CLASSES10, None, {"quenth_logging": np.False_, "use_baseline": 0, "logit_clamp": None}),
    (CLASSES10, None, {"baseline_init": [0.1, 0.2, 0.3]}),
    (("a", "b"), None, {}),
    (np.array(["a", "b"]), None, {}),
    (pd.Index(["a", "b"]), [1], {}),
], ids=case_id)
def test_sound_values_are_taken(class_list, targets, user):
    config = Config("p", None, class_list, targets, None, {"quenth_api_key": "k", **user})
    for key, value in user.items():
        assert getattr(config, key) is value or key in ("target_classes", "max_isolate_classes")


@pytest.mark.parametrize("log_freq", [1, 7, 10**30, np.int64(3), 2.0, np.float32(5.0), 1e300],
                         ids=case_id)
def test_log_freq_whole_step_counts_are_kept(log_freq):
    config = make(user={"quenth_api_key": "k", "log_freq": log_freq})
    assert config.log_freq is log_freq


def test_class_list_without_length():
    with pytest.raises(TypeError):
        Config("p", None, 5, None, None, {"quenth_api_key": "k"})


def test_a_long_value_is_shown_cut_between_characters():
    # A cut by bytes would fall inside a two-byte character here.
    value = "a" + "é" * 100
    with pytest.raises(ValueError) as raised:
        Config("p", None, ["a", "b"], None, None, {"quenth_api_key": "k", "baseline_init": value})
    assert str(raised.value).endswith(", got 'a" + "é" * 75 + "...")


# Mistakes that Config once took, to fail or run wrongly much later: each is refused with
# the key and what it takes.
@pytest.mark.parametrize("named, error, says, class_list, user", [
    ("verbose", ValueError, "from 0 .* to 4", CLASSES10, {"verbose": 7}),
    ("verbose", ValueError, "from 0 .* to 4", CLASSES10, {"verbose": -1}),
    ("verbose", ValueError, "a whole number", CLASSES10, {"verbose": 2.5}),
    ("verbose", ValueError, "got 5$", CLASSES10, {"verbose": tf.constant(5)}),
    ("hf_weight", ValueError, "a finite number .*got nan$", CLASSES10, {"hf_weight": math.nan}),
    ("hf_weight", ValueError, "a finite number", CLASSES10, {"hf_weight": 10**400}),
    ("isolation_hf_weight", ValueError, "a finite number", CLASSES10,
     {"isolation_hf_weight": -math.inf}),
    ("diversity_weight", ValueError, "a finite number", CLASSES10,
     {"diversity_weight": np.float32("nan")}),
    ("hf_weight", TypeError, "a finite number", CLASSES10, {"hf_weight": np.array([0.5])}),
    ("lr", ValueError, "a positive number", CLASSES10, {"lr": tf.constant(-0.01)}),
    ("lr", TypeError, "a positive number", CLASSES10, {"lr": tf.constant([0.01])}),
    ("isolation_lr", TypeError, "a positive number", CLASSES10,
     {"isolation_lr": torch.tensor(1 + 2j)}),
    ("baseline_init", ValueError, "finite", CLASSES10, {"baseline_init": math.nan}),
    ("baseline_init", ValueError, "finite", CLASSES10, {"baseline_init": [0.1, math.inf, 0.3]}),
    ("quenth_logging", TypeError, "True or False, got 'false'$", CLASSES10,
     {"quenth_logging": "false"}),
    ("quenth_logging", TypeError, "True or False", CLASSES10, {"quenth_logging": b"False"}),
    ("isolation", TypeError, "True or False", CLASSES10, {"isolation": "no"}),
    ("use_baseline", TypeError, "True or False", CLASSES10, {"use_baseline": [False]}),
    ("alpha_mask", TypeError, "True or False", CLASSES10, {"alpha_mask": 2}),
    ("max_steps", TypeError, "an integer", CLASSES10, {"max_steps": 2.5}),
    # A bool is no count and no amount, though Python takes it for 1 or 0.
    ("verbose", TypeError, "a whole number, .*got True$", CLASSES10, {"verbose": True}),
    ("verbose", TypeError, "a whole number", CLASSES10, {"verbose": torch.tensor(True)}),
    ("log_freq", TypeError, "a positive integer", CLASSES10, {"log_freq": True}),
    ("max_steps", TypeError, "an integer", CLASSES10, {"max_steps": True}),
    ("seed", TypeError, "an integer", CLASSES10, {"seed": False}),
    ("max_isolate_classes", TypeError, "an integer", CLASSES10, {"max_isolate_classes": True}),
    ("batch_size", TypeError, "a positive integer", CLASSES10, {"batch_size": True}),
    ("lr", TypeError, "a positive number", CLASSES10, {"lr": True}),
    ("hf_weight", TypeError, "a finite number", CLASSES10, {"hf_weight": False}),
    ("seed", TypeError, "an integer", CLASSES10, {"seed": 2.5}),
    ("max_isolate_classes", TypeError, "an integer", CLASSES10, {"max_isolate_classes": 1.5}),
    ("input_dim", TypeError, "3 positive integers", CLASSES10, {"input_dim": [3.5, 8, 8]}),
    ("target_classes", TypeError, "class indices", CLASSES10,
     {"target_classes": [tf.constant(1.0)]}),
    ("class_list", TypeError, r"not a dictionary .*sorted\(class_indices, "
     r"key=class_indices\.get\)", {"a": 0, "b": 1}, {}),
    ("class_list", TypeError, "not a dictionary", {0: "a", 1: "b"}, {}),
    ("class_list", TypeError, "not a set", {"a", "b"}, {}),
    ("class_list", TypeError, "one axis", np.array([["a", "b"]]), {}),
    # Counts beyond what the runs can count (a C++ ssize_t), as ints or whole floats,
    # shown as given.
    ("batch_size", ValueError, r"a positive integer .*, at most 2\*\*63 - 1, got 1e\+30$",
     CLASSES10, {"batch_size": 1e30}),
    ("batch_size", ValueError, r"at most 2\*\*63 - 1, got 18446744073709551616$", CLASSES10,
     {"batch_size": 2**64}),
    ("batch_size", ValueError, r"a positive integer .*got -1e\+30$", CLASSES10,
     {"batch_size": -1e30}),
    ("max_steps", ValueError, r"an integer .*, at most 2\*\*63 - 1, got 9223372036854775808$",
     CLASSES10, {"max_steps": 2**63}),
    ("max_steps", ValueError, r"at most 2\*\*63 - 1, got 1e\+19$", CLASSES10, {"max_steps": 1e19}),
    ("workers", ValueError, r"at most 2\*\*63 - 1, got 18446744073709551616$", CLASSES10,
     {"workers": 2**64}),
    ("seed", ValueError, r"from 0 to 2\*\*32 - 1, got 1e\+30$", CLASSES10, {"seed": 1e30}),
    ("input_dim", ValueError, r"makes images larger than any array can hold", CLASSES10,
     {"input_dim": [3, 2**40, 2**40]}),
], ids=case_id)
def test_mistakes_once_taken_are_refused(named, error, says, class_list, user):
    with pytest.raises(error) as raised:
        Config("p", None, class_list, None, None, {"quenth_api_key": SECRET, **user})
    message = str(raised.value)
    assert type(raised.value) is error
    assert message.startswith(named + " ") and re.search(says, message), message
    assert SECRET not in message


@pytest.mark.parametrize("key, value", [("max_steps", 2**63 - 1), ("batch_size", 2**63 - 1),
                                        ("workers", 2**63 - 1), ("batch_size", 2.0**62)],
                         ids=case_id)
def test_the_largest_counts_are_taken(key, value):
    assert getattr(make(user={"quenth_api_key": "k", key: value}), key) == value


# The Weights & Biases key is a secret: a mistake names the key and the value's type only.
@pytest.mark.parametrize("key, value, type_name", [
    ("wandb_api_key", 12345, "int"),
    ("wandb_api_key", b"a-bytes-key", "bytes"),
    ("wandb_entity", ["team"], "list"),
], ids=case_id)
def test_wandb_settings_of_another_type_are_refused_without_their_value(key, value, type_name):
    user = {"quenth_api_key": SECRET, "wandb_api_key": "w", "wandb_entity": "e", key: value}
    with pytest.raises(TypeError) as raised:
        Config("p", None, CLASSES10, None, None, user)
    assert str(raised.value) == f"{key} must be a string or None, got a value of type {type_name}"


UNKNOWN = "Warning: config keys that quenthor does not know are ignored: "


# Unknown keys stay allowed; one line names them all, with the nearest known key.
@pytest.mark.parametrize("user, line", [
    ({"max_step": 2, "parametrization": "fourier"},
     "'max_step' (did you mean 'max_steps'?), 'parametrization' (did you mean "
     "'parameterization'?)."),
    ({"device": "cuda", "mode": "tf", "colour": 1, 7: 1},
     "'device' (an argument of generate, not a key), 'mode' (an argument of generate, not a "
     "key), 'colour', 7."),
    ({"wandb_api_kye": "w", "wandb_entity": "e"},
     "'wandb_api_kye' (did you mean 'wandb_api_key'?)."),
    # Every key that a setting reads, in the table of defaults or not, is known.
    ({"wandb_api_key": "w", "wandb_entity": "e", "max_steps": 3, "workers": 0, "resume": False},
     None),
    ({}, None),
], ids=["misspelt", "arguments and others", "a W&B key", "known", "none"])
def test_unknown_keys_are_named_in_one_line(user, line, capsys):
    config = make(CLASSES10, user={"quenth_api_key": "k", **user})
    assert capsys.readouterr().out == ("" if line is None else UNKNOWN + line + "\n")
    assert config.max_steps == user.get("max_steps", 1000)


def test_a_misspelt_dashboard_key_is_named_before_the_refusal(capsys):
    with pytest.raises(ValueError, match='^config has no "quenth_api_key"'):
        Config("p", None, CLASSES10, None, None, {"quenth_api_kye": SECRET})
    out = capsys.readouterr().out
    assert out == UNKNOWN + "'quenth_api_kye' (did you mean 'quenth_api_key'?).\n"


# Every whole-number setting takes a whole float (1e3, a JSON file's 100.0); those that
# the runs take as ints only store the int.
@pytest.mark.parametrize("key, given, stored", [
    ("max_steps", 1e3, 1000),
    ("max_steps", np.float64(5.0), 5),
    ("seed", 3.0, 3),
    ("max_isolate_classes", 2.0, 2),
    ("batch_size", 16.0, 16),
    ("workers", 0.0, 0),
    ("input_dim", [3.0, 8.0, 8], [3, 8, 8]),
    ("input_dim", (np.float32(1), 28, 28), [1, 28, 28]),
    ("log_freq", 100.0, 100.0),
    ("verbose", 3.0, 3.0),
], ids=case_id)
def test_whole_floats_count_as_whole_numbers(key, given, stored):
    config = make(CLASSES10, user={"quenth_api_key": "k", key: given})
    value = getattr(config, key)
    assert value == stored and type(value) is type(stored)
    if isinstance(value, list):
        assert [type(entry) for entry in value] == [int] * 3
    assert type(config.steps_per_it) is int


# A number given as a 0-d array or tensor is stored as the number it holds: a tensor of
# one library cannot go into the other's optimiser, nor any of them into a JSON record.
@pytest.mark.parametrize("key, given, stored", [
    ("lr", tf.constant(0.01), float(np.float32(0.01))),
    ("isolation_lr", torch.tensor(0.05, requires_grad=True), float(np.float32(0.05))),
    ("hf_weight", np.array(0.5), 0.5),
    ("diversity_weight", tf.Variable(2.0), 2.0),
    ("log_freq", np.array(4), 4),
    ("max_steps", torch.tensor(5), 5),
    ("max_steps", tf.constant(5.0), 5),
    ("verbose", tf.constant(2), 2),
    ("batch_size", torch.tensor(4), 4),
    ("seed", np.array(7, dtype=np.uint32), 7),
], ids=lambda value: repr(value).splitlines()[0])
def test_numbers_held_in_0d_arrays_and_tensors_are_stored_as_numbers(key, given, stored):
    config = make(CLASSES10, user={"quenth_api_key": "k", key: given})
    value = getattr(config, key)
    assert value == stored and type(value) is type(stored)
    json.dumps(vars(config))


@pytest.mark.parametrize("class_list", [np.array(["a", "b"]), pd.Index(["a", "b"]),
                                        pd.Series(["a", "b"])], ids=case_id)
def test_arrays_of_class_names_become_lists_of_names(class_list):
    user = {"quenth_api_key": "k"}
    config = Config("p", None, class_list, None, None, user)
    assert config.class_list == ["a", "b"] and user["class_list"] is config.class_list
    assert [type(name) for name in config.class_list] == [str, str]
    assert config.max_isolate_classes == 2
