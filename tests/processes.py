"""Scripts run in an interpreter of their own, for faults that end the whole process."""

import os
import subprocess
import sys
import textwrap


def run_python(script, timeout=300, cwd=None, **env):
    """Runs `script` in a fresh interpreter that imports this quenthor build and the test
    helpers (the tests folder is on sys.path), with `env` added to the environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env},
                          capture_output=True, text=True, timeout=timeout)
