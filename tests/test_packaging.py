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

# Imports every module of both packages, the TensorFlow ones too when argv[1] is "tf"
# (first, as the package's own TensorFlow modules need), and prints the top-level names
# of what got loaded.
LOAD_MODULES = """
import importlib, json, pkgutil, sys
import quenthor, quenthur
names = [(info.name.startswith("tf_"), f"{package.__name__}.{info.name}")
         for package in (quenthor, quenthur) for info in pkgutil.iter_modules(package.__path__)]
for tf, name in sorted(names, key=lambda entry: not entry[0]):
    if not tf or sys.argv[1] == "tf":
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


def loaded_distributions(extras):
    """Per top-level module that importing the package loads, the distributions that
    provide it (the package itself and the standard library left out)."""
    done = subprocess.run([sys.executable, "-c", LOAD_MODULES, ",".join(extras)],
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    providers = importlib.metadata.packages_distributions()
    own = {"quenthor", "quenthur"}
    return {name: {canonicalize_name(d) for d in providers[name]}
            for name in json.loads(done.stdout.splitlines()[-1])
            if name in providers and name not in own and name not in sys.stdlib_module_names}


@pytest.mark.slow
@pytest.mark.parametrize("extras", [(), ("tf",)], ids=["base", "tf"])
def test_requirements_cover_what_the_modules_load(extras):
    declared, offered = requirement_closure(extras)
    missing = {module: sorted(dists) for module, dists in loaded_distributions(extras).items()
               if not dists & (declared | offered)}
    assert not missing, f"loaded, but not brought in by the requirements: {missing}"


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
