import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The test modules import tensorflow and torchvision both. torchvision loads Triton,
# which crashes the process when it loads after TensorFlow, so it comes first.
import torchvision  # noqa: E402,F401

import atexit  # noqa: E402
import importlib.util  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
from pathlib import Path  # noqa: E402

import pytest  # noqa: E402
import tensorflow as tf  # noqa: E402  (after torchvision, as above)
import torch  # noqa: E402
from processes import ASAN_PRELOADED  # noqa: E402

# The tests' models are tiny: more threads only oversubscribe a machine that runs
# several suites at once. TensorFlow takes its settings only before its first
# operation, which no test has run yet.
THREADS = min(2, os.cpu_count() or 1)
torch.set_num_threads(THREADS)
torch.set_num_interop_threads(THREADS)
tf.config.threading.set_intra_op_parallelism_threads(THREADS)
tf.config.threading.set_inter_op_parallelism_threads(THREADS)

DASHBOARD_SCRIPT = Path(__file__).resolve().parents[1] / "tools" / "dashboard_service.py"

# The suite's Ray clusters keep to themselves: Ray keeps a cluster's sockets, and the
# address that `ray start` leaves for later calls to join, under RAY_TMPDIR, so a folder
# of the suite's own (short: a unix socket's path has at most 107 characters) keeps its
# tests from joining a cluster of anyone else's on this machine, and theirs from joining
# the suite's. Scripts that tests run inherit it.
RAY_TMPDIR = tempfile.mkdtemp(prefix="qr", dir="/tmp" if os.path.isdir("/tmp") else None)
os.environ["RAY_TMPDIR"] = RAY_TMPDIR
os.environ.pop("RAY_ADDRESS", None)
# Registered before Ray's own exit hooks, so it runs after them, once its clusters stopped;
# at exit, so that a session that never ran a test (a collection error) removes it too.
atexit.register(shutil.rmtree, RAY_TMPDIR, ignore_errors=True)


# A suite started in the background by a shell without job control (`cmd &` in a
# script) inherits SIGINT ignored, and so would every interpreter that its tests start:
# the tests that press Ctrl-C in one would see nothing happen. Their interpreters get
# Python's own handler, as from a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_runtest_setup(item):
    if ASAN_PRELOADED and item.get_closest_marker("no_asan"):
        pytest.skip("ASan cannot follow a forced unwind begun in CPython")


@pytest.fixture(scope="session")
def dashboard_module():
    """The local stand-in service's module, loaded once by path: the repository root
    need not be on sys.path."""
    found = importlib.util.spec_from_file_location("quenthor_dashboard_service", DASHBOARD_SCRIPT)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


@pytest.fixture
def dashboard_keys():
    """The keys that the `dashboard` service accepts; a test module overrides it with
    the keys its tests send."""
    return {"dashboard-test-key"}


@pytest.fixture
def dashboard(dashboard_module, dashboard_keys, tmp_path, monkeypatch):
    """The stand-in service on a free loopback port; QUENTHOR_DASHBOARD_URL points
    clients at it."""
    with dashboard_module.DashboardService(data_dir=tmp_path / "dashboard",
                                           api_keys=dashboard_keys) as service:
        monkeypatch.setenv("QUENTHOR_DASHBOARD_URL", service.base_url)
        yield service


@pytest.fixture(scope="session", autouse=True)
def sender_threads_end_before_exit():
    """Waits at the end of the session for the dashboard clients' sender threads. The
    tests replace or drop the clients' exit-time finish, which would otherwise wait for
    them; a daemon thread still inside a quenthor function when the interpreter
    finalises is ended there by a forced unwind, which AddressSanitizer cannot follow."""
    yield
    for thread in threading.enumerate():
        if thread.name == "quenthor-log-sender":
            thread.join(60)


@pytest.fixture(scope="module")
def ray_cluster():
    """A local Ray cluster for a module's calls, which join it as a caller's would: four
    CPUs, so two workers of two threads each, as many threads as this process uses (float
    rounding moves with the thread count)."""
    ray = pytest.importorskip("ray")
    ray.init(num_cpus=4, include_dashboard=False, log_to_driver=False,
             logging_level="WARNING")
    yield ray
    ray.shutdown()


@pytest.fixture
def ray_folder():
    """A RAY_TMPDIR of the test's own (short, as the suite's), for a cluster or an
    address file that no other test may come across."""
    folder = tempfile.mkdtemp(prefix="qr", dir=os.path.dirname(RAY_TMPDIR))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
