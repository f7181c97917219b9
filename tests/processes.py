"""Scripts run in an interpreter of their own, for faults that end the whole process."""

import os
import subprocess
import sys
import textwrap

import pytest

# A daemon thread still inside a quenthor function when the interpreter finalises is
# ended there by a forced unwind that begins in CPython. AddressSanitizer cannot follow
# it: the stack poisoning of the frames it skips stays behind and ASan trips over it in
# its own bookkeeping (and the debug build's GIL assertion ends the process on the
# references it drops). Processes that end so on purpose run in the normal pass only.
under_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="ASan cannot follow a forced unwind begun in CPython")


def run_python(script, timeout=300, cwd=None, **env):
    """Runs `script` in a fresh interpreter that imports this quenthor build and the test
    helpers (the tests folder is on sys.path), with `env` added to the environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env},
                          capture_output=True, text=True, timeout=timeout)
