"""What the package declares against what it needs: its requirements must cover every
distribution its modules load, and its Python range must be the one the README states."""

import importlib.metadata
import json
import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]

# Imports every module of both packages but the TensorFlow ones and prints the top-level
# names of what got loaded; then imports the TensorFlow modules too and prints them again.
LOAD_MODULES = """
import importlib, json, pkgutil, sys
import quenthor, quenthur
names = [(info.name.startswith("tf_"), f"{package.__name__}.{info.name}")
         for package in (quenthor, quenthur) for info in pkgutil.iter_modules(package.__path__)]
for tf in (False, True):
    for name in sorted(name for is_tf, name in names if is_tf == tf):
        importlib.import_module(name)
    print(json.dumps(sorted({name.split(".")[0] for name in sys.modules})))
"""


def requirement_closure(extras):
    """The distributions that installing the project with `extras` brings in (its own
    requirements and, transitively, theirs, with markers evaluated here), and those that
    they only offer as extras: a library may load these when they happen to be there."""
    found, offered = set(), set()
    pending = [(Requirement(text), extras) for text in PROJECT["dependencies"]]
    for extra in extras:
        pending += [(Requirement(text), ()) for text in PROJECT["optional-dependencies"][extra]]
    while pending:
        requirement, active = pending.pop()
        name = canonicalize_name(requirement.name)
        if requirement.marker and not any(requirement.marker.evaluate({"extra": e})
                                          for e in (*active, "")):
            offered.add(name)
            continue
        if name in found:
            continue
        found.add(name)
        try:
            requires = importlib.metadata.requires(name) or []
        except importlib.metadata.PackageNotFoundError:
            continue
        pending += [(Requirement(text), tuple(requirement.extras)) for text in requires]
    return found, offered - found


def loaded_distributions():
    """Per top-level module that importing the package loads, the distributions that
    provide it (the package itself and the standard library left out): without the
    TensorFlow modules, and with them."""
    done = subprocess.run([sys.executable, "-c", LOAD_MODULES],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    providers = importlib.metadata.packages_distributions()
    own = {"quenthor", "quenthur"}
    return [{name: {canonicalize_name(d) for d in providers[name]}
             for name in json.loads(line)
             if name in providers and name not in own and name not in sys.stdlib_module_names}
            for line in done.stdout.splitlines()[-2:]]


@pytest.mark.slow
def test_requirements_cover_what_the_modules_load():
    for extras, loaded in zip([(), ("tf",)], loaded_distributions(), strict=True):
        declared, offered = requirement_closure(extras)
        missing = {module: sorted(dists) for module, dists in loaded.items()
                   if not dists & (declared | offered)}
        assert not missing, f"loaded, but not brought in by {extras}: {missing}"


def test_setup_pins_every_declared_requirement():
    # setup.sh installs the project with --no-deps over requirements.txt.
    pinned = {canonicalize_name(Requirement(line).name)
              for line in (ROOT / "requirements.txt").read_text().splitlines()
              if line.strip() and not line.startswith("#") and "==" in line}
    declared = [*PROJECT["dependencies"], *PROJECT["optional-dependencies"]["tf"]]
    assert {canonicalize_name(Requirement(text).name) for text in declared} <= pinned


def test_python_range_is_the_one_the_readme_states():
    stated = re.search(r"CPython (\d+)\.(\d+) only", (ROOT / "README.md").read_text())
    assert stated, "the README names no supported Python version"
    major, minor = map(int, stated.groups())
    allowed = SpecifierSet(PROJECT["requires-python"])
    assert f"{major}.{minor}.0" in allowed and f"{major}.{minor}.99" in allowed
    assert f"{major}.{minor - 1}.99" not in allowed and f"{major}.{minor + 1}.0" not in allowed
    assert sys.version_info[:2] == (major, minor)
