"""Threads inside quenthor functions while the interpreter exits, and interpreters that
quenthor does not support. Each case runs in a process of its own: the faults are
crashes and hangs of the whole process."""

import os

import pytest
from processes import run_python

# A daemon thread asleep in a quenthor function, woken while the interpreter finalises:
# CPython 3.11 then ends it by a forced unwind through the function's C++ frames. The
# object in sys.modules sleeps in its finaliser, so the wake-up falls inside finalisation.
DAEMON_WOKEN_AT_FINALISATION = """
import sys, threading, time

class SlowToDelete:
    def __del__(self):
        time.sleep(1.0)

sys.modules["_slow_to_delete"] = SlowToDelete()
{setup}
threading.Thread(target=target, args=args, daemon=True).start()
time.sleep(0.1)
"""

# transforms.compose calls the list's callables from its C++ body.
IN_A_CLOSURE = """
from quenthor import transforms
target, args = transforms.compose([time.sleep]), (0.4,)
"""

# upload_file holds the file open (a C++ `with`) while the upload runs.
IN_A_WITH_BLOCK = """
import os
from types import SimpleNamespace
from quenthor import eventlink

answer = SimpleNamespace(ok=True, status_code=200, json=lambda: {
    "job_id": "j1", "upload_url": "http://127.0.0.1:9/u", "key": "k1"})
# Defined outside __main__, whose globals would otherwise outlive finalisation.
slow_put = eval("lambda *a, **k: time.sleep(0.4) or answer", {"time": time, "answer": answer})
eventlink.requests = SimpleNamespace(post=lambda *a, **k: answer, put=slow_put)
eventlink.atexit = SimpleNamespace(register=lambda f: None)
client = eventlink.QuenthLogger("key", {})
path = os.path.join(os.environ["QUENTHOR_TEST_DIR"], "upload.bin")
open(path, "wb").close()
target, args = client.upload_file, (1, path, "IMAGE")
"""



# AddressSanitizer cannot follow this unwind: it starts in the uninstrumented interpreter,
# so the stack poisoning of the frames it skips stays behind and ASan trips over it in
# its own bookkeeping. The normal pass covers the case.
under_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="ASan cannot follow a forced unwind begun in CPython")


@under_asan
@pytest.mark.parametrize("setup", [IN_A_CLOSURE, IN_A_WITH_BLOCK], ids=["closure", "with"])
def test_daemon_thread_inside_a_function_at_exit(setup, tmp_path):
    done = run_python(DAEMON_WOKEN_AT_FINALISATION.format(setup=setup),
                      QUENTHOR_TEST_DIR=str(tmp_path))
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Fatal" not in done.stderr and "FATAL" not in done.stderr


def test_import_in_a_sub_interpreter_fails_clearly():
    done = run_python("""
        import _xxsubinterpreters as interpreters
        try:
            interpreters.run_string(interpreters.create(), "import quenthor.utils")
        except interpreters.RunFailedError as error:
            print(error)
    """, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == (
        "<class 'ImportError'>: quenthor.utils cannot be imported in a sub-interpreter; "
        "import it in the main interpreter")
