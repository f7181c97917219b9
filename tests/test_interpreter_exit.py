"""Threads inside quenthor functions while the interpreter exits, and interpreters that
quenthor does not support. Each case runs in a process of its own: the faults are
crashes and hangs of the whole process."""

import pytest
from processes import run_python, under_asan

# A daemon thread held in a quenthor function, woken while the interpreter finalises:
# CPython 3.11 then ends it by a forced unwind through the function's C++ frames. The
# object in sys.modules wakes it from its finaliser and gives it a moment to run, so the
# wake-up falls inside finalisation. `hold` (defined outside __main__, whose globals
# would otherwise outlive finalisation) says when the thread is inside and waits.
DAEMON_WOKEN_AT_FINALISATION = """
import sys, threading, time

entered, wake = threading.Event(), threading.Event()
hold = eval("lambda *args, **kwargs: entered.set() or wake.wait()",
            {{"entered": entered, "wake": wake}})

class WakesTheThread:
    def __init__(self):
        self.wake, self.sleep = wake, time.sleep

    def __del__(self):
        self.wake.set()
        self.sleep(1.0)

sys.modules["_wakes_the_thread"] = WakesTheThread()
{setup}
threading.Thread(target=target, args=args, daemon=True).start()
entered.wait()
"""

# transforms.compose calls the list's callables from its C++ body.
IN_A_CLOSURE = """
from quenthor import transforms
target, args = transforms.compose([hold]), (None,)
"""

# upload_file holds the file open (a C++ `with`) while the upload runs.
IN_A_WITH_BLOCK = """
import os
from types import SimpleNamespace
from quenthor import eventlink

answer = SimpleNamespace(ok=True, status_code=200, json=lambda: {
    "job_id": "j1", "upload_url": "http://127.0.0.1:9/u", "key": "k1"})
# The upload, a PUT, is held; every other request is answered at once.
eventlink._send = eval("lambda method, url, **options: method == 'PUT' and hold() or answer",
                       {"hold": hold, "answer": answer})
eventlink.atexit = SimpleNamespace(register=lambda f: None)
client = eventlink.QuenthLogger("key", {})
path = os.path.join(os.environ["QUENTHOR_TEST_DIR"], "upload.bin")
open(path, "wb").close()
target, args = client.upload_file, (1, path, "IMAGE")
"""


@pytest.mark.slow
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
