import copy
import json
import pathlib
import types

import pytest

from quenthor.settings import Config

CLASSES10 = [f"c{i}" for i in range(10)]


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
        "target_class_ix", "transform", "use_hipe", "use_alpha", "verbose"]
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
    ([], {"isolate_classes": [1, 2, 3, 4]}, 4),
])
def test_max_isolate_classes(class_list, user, expected):
    config = make(class_list, user={"quenth_api_key": "k", **user})
    assert config.max_isolate_classes == expected


def test_max_isolate_classes_tie_keeps_configured_object():
    configured = 10.0
    config = make(CLASSES10, user={"quenth_api_key": "k", "max_isolate_classes": configured})
    assert config.max_isolate_classes is configured


@pytest.mark.parametrize("targets, normalised, first", [
    ([1, 5, 7], [[1], [5], [7]], [1, 5, 7]),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]], [1, 3]),
    ((2, 3), [[2], [3]], [2, 3]),
    ([], [], []),
    ([[1], [2, 3]], [[1], [2, 3]], [1, 2]),   # unequal lengths: already targets
])
def test_target_normalisation(targets, normalised, first):
    config = make(CLASSES10, target_classes=targets)
    assert config.target_classes == normalised and config.target_class_ix == first


def test_tuple_argument_is_kept_when_already_two_dimensional():
    targets = [[1, 2]]
    assert make(CLASSES10, target_classes=targets).target_classes is targets


@pytest.mark.parametrize("user, targets, error", [
    (None, None, TypeError),                                          # no configuration
    ({}, None, KeyError),                                              # no dashboard key
    ({"quenth_api_key": "k", "max_isolate_classes": None}, None, TypeError),
    ({"quenth_api_key": "k", "max_isolate_classes": 0}, None, TypeError),  # isolate_classes None
    ({"quenth_api_key": "k", "max_steps": "many"}, None, TypeError),
    ({"quenth_api_key": "k"}, [[]], IndexError),
    ({"quenth_api_key": "k"}, 3, TypeError),
])
def test_errors_pass_through(user, targets, error):
    with pytest.raises(error):
        Config("p", None, CLASSES10, targets, None, user)


@pytest.mark.parametrize("key, value", [
    ("baseline_init", "r"), ("baseline_init", 0.5), ("baseline_init", None),
    ("isolation", 0), ("isolation", "no"), ("isolation", None),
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


def test_json_file_configuration(tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"quenth_api_key": "k", "max_steps": 10.0, "lr": 0.1}))
    config = Config("p", None, ["a"], None, None, str(path))
    assert (config.lr, config.max_steps, config.steps_per_it) == (0.1, 10.0, 3.0)
    # Only an exact str names a file: a path object is taken as the configuration.
    with pytest.raises(TypeError):
        Config("p", None, ["a"], None, None, pathlib.Path(path))
    with pytest.raises(FileNotFoundError):
        Config("p", None, ["a"], None, None, str(tmp_path / "missing.json"))
    path.write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        Config("p", None, ["a"], None, None, str(path))


def test_class_list_without_length():
    with pytest.raises(TypeError):
        Config("p", None, 5, None, None, {"quenth_api_key": "k"})
