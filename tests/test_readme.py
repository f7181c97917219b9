"""The README's table of configuration keys against Config: every key, every default."""

import ast
import re
from pathlib import Path

import pytest

from quenthor.settings import Config

README = Path(__file__).resolve().parents[1] / "README.md"
CLASSES = ["a", "b", "c", "d", "e"]  # more than the default max_isolate_classes
# Config attributes that come from generate's arguments or are computed, not keys.
NOT_KEYS = {"class_list", "device", "mode", "project_name", "steps_per_it", "target_class_ix"}
REQUIRED = object()


def table_rows():
    """(keys, default cell) per row of the table under "## Configuration"."""
    section = README.read_text().split("\n## Configuration\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if line.startswith("|") and cells[0].startswith("`"):
            rows.append((re.findall(r"`([^`]+)`", cells[0]), cells[1]))
    return rows


def default_in(cell, mode):
    """The default a cell states for `mode`: a literal, one per mode marked ("pt") and
    ("tf"), or REQUIRED."""
    per_mode = dict((m, text) for text, m in re.findall(r'`([^`]+)` \("(pt|tf)"\)', cell))
    literals = re.findall(r"`([^`]+)`", cell)
    if per_mode:
        return ast.literal_eval(per_mode[mode])
    if literals:
        return ast.literal_eval(literals[0])
    assert cell == "required", cell
    return REQUIRED


def typed_vars(config):
    return {name: (type(value), value) for name, value in vars(config).items()}


def make(user, mode):
    return Config("proj", None, CLASSES, None, None, user, mode=mode)


def test_table_lists_every_key_once():
    keys = [key for row_keys, _ in table_rows() for key in row_keys]
    assert len(keys) == len(set(keys))
    assert set(keys) == set(vars(make({"quenth_api_key": "k"}, "pt"))) - NOT_KEYS


@pytest.mark.parametrize("mode", ["pt", "tf"])
def test_stated_defaults_are_the_defaults(mode):
    """Giving a row's stated defaults explicitly changes no attribute."""
    unset = typed_vars(make({"quenth_api_key": "k"}, mode))
    for keys, cell in table_rows():
        stated = default_in(cell, mode)
        if stated is REQUIRED:
            for key in keys:  # also with dashboard logging off
                user = {"quenth_api_key": "k", "quenth_logging": False}
                del user[key]
                with pytest.raises(ValueError, match=f'^config has no "{key}"'):
                    make(user, mode)
            continue
        given = make({"quenth_api_key": "k", **{key: stated for key in keys}}, mode)
        assert typed_vars(given) == unset, keys
