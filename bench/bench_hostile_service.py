"""How long a generate call and its process's exit wait for a dashboard service that stops
answering, with the client's own deadlines (30 s), and how long one Ctrl-C at such a call's
end or at such an exit takes to end it. Each trial runs in a process of its own against the
local stand-in service, which stores every request and holds its answers; every call is a
small "pt" run at verbosity 3.

    PYTHONPATH=build/dev-me/stage .venv/bin/python bench/bench_hostile_service.py [--trials 5]
        [--cases "call" "exit" "exit backlog" "failed call" "ctrl-c 2" "ctrl-c 4"
                 "ctrl-c at finish" "ctrl-c thread" "ctrl-c cut off"]
        [--stages build/dev-old/stage build/dev-me/stage] [--show-errors]

--stages compares builds: each trial runs once per build, in turn, and each figure is
given per build.

Cases (times in seconds; the client's deadlines are 30 s):
  call         records are held from the start and, once the run is done, the service
               answers nothing: the time generate spends ending the call, and the exit
  exit         three calls end normally, then the service answers nothing: the exit
  exit backlog three clients, the last with log calls still queued (records are held from
               the start), then the service answers nothing: the exit
  failed call  records are held, and the run fails at step 12: the call, and the exit
  ctrl-c N     N calls end normally, then the service answers nothing; one Ctrl-C once
               the exit waits for a job end: from the Ctrl-C to the end of the process
  ctrl-c at finish  records are held, the service falls silent once the call ends, and one
               Ctrl-C comes 3 s after "Finishing...": from the Ctrl-C to the call raising,
               and to the end of the process
  ctrl-c thread the same call on a thread that the exit waits for (the main thread has
               ended): from the Ctrl-C to the end of the process
  ctrl-c cut off a long call (128 px) on a daemon thread when the main thread ends; the service
               falls silent, and one Ctrl-C comes while the exit waits for the job end:
               from the Ctrl-C to the end of the process, and whether it aborted (1) or not
"""

import argparse
import importlib.util
import os
import queue
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

SERVICE = Path(__file__).resolve().parents[1] / "tools" / "dashboard_service.py"
KEY = "bench-key-hostile-7d2e"

CHILD = """
import atexit, importlib, signal, sys, time
import torch
from quenthor import engine, eventlink

signal.signal(signal.SIGINT, signal.default_int_handler)
torch.set_num_threads(1)

def say(*words):
    print(*words, flush=True)

class Model(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(1)
        self.inner = torch.nn.Sequential(
            torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(1),
            torch.nn.Flatten(), torch.nn.Linear(4, 3))

    def forward(self, batch):
        return self.inner(batch)

def call(**options):
    config = {{"quenth_api_key": {key!r}, "verbose": 3, "max_steps": 20, "log_freq": 2,
              "input_dim": [3, 8, 8], "transform": "s", "isolation": False, **options}}
    began = time.monotonic()
    try:
        engine.generate("bench", Model(), ["ant", "bee", "cat"], config, [0], mode="pt")
        say("returned", time.monotonic() - began)
    except Exception as error:
        say("raised", time.monotonic() - began, type(error).__name__)

exit_began = []
atexit.register(lambda: say("exit took", time.monotonic() - exit_began[0]))
{case}
atexit.register(lambda: exit_began.append(time.monotonic()) or say("exiting"))
"""

CASES = {
    "call": """
real_finish = eventlink.QuenthLogger.finish

def finish(self, *args):
    if not getattr(self, "_bench_done", False):
        self._bench_done = True
        say("finishing")
        sys.stdin.readline()
        began = time.monotonic()
        try:
            return real_finish(self, *args)
        finally:
            say("finish took", time.monotonic() - began)
    return real_finish(self, *args)

eventlink.QuenthLogger.finish = finish
call()
""",
    "exit": """
for _ in range(3):
    call()
say("calls done")
sys.stdin.readline()
""",
    "exit backlog": """
clients = [eventlink.QuenthLogger({key!r}, {{}}) for _ in range(3)]
for step in range(8):
    clients[-1].log(step, {{"loss": {{"x": 1.0}}}}, {{}})
say("calls done")
sys.stdin.readline()
""",
    "failed call": """
loop = importlib.import_module("quenthor.generation")
bar = loop.tqdm

def failing_bar(steps):
    for step in bar(steps):
        if step == 12:
            raise RuntimeError("the run failed")
        yield step

loop.tqdm = failing_bar
call()
""",
    "ctrl-c": """
for _ in range({calls}):
    call()
say("calls done")
sys.stdin.readline()
""",
    "ctrl-c at finish": """
try:
    call()
except KeyboardInterrupt:
    say("interrupted")
""",
    "ctrl-c thread": """
import threading
threading.Thread(target=call).start()
""",
    "ctrl-c cut off": """
import threading
threading.Thread(target=call, daemon=True, kwargs={{
    "max_steps": 10**6, "input_dim": [3, 128, 128], "verbose": 1, "log_freq": 50}}).start()
time.sleep(3)
say("main exits")
""",
}


def load_service():
    found = importlib.util.spec_from_file_location("bench_dashboard_service", SERVICE)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)
    return module


class Child:
    """The child process, its lines read as they come, each with the time it arrived; it
    imports quenthor from `stage` when one is given."""

    def __init__(self, script, url, show_errors, stage=None):
        path = ([stage] if stage else []) + sys.path
        env = {**os.environ, "PYTHONPATH": os.pathsep.join(path),
               "QUENTHOR_DASHBOARD_URL": url, "TF_CPP_MIN_LOG_LEVEL": "2"}
        self.process = subprocess.Popen([sys.executable, "-u", "-c", script], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=None if show_errors else subprocess.DEVNULL,
                                        text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), line.split()))
        self.lines.put((time.monotonic(), None))

    def until(self, *first_words):
        while True:
            at, words = self.lines.get(timeout=600)
            if words is None:
                raise RuntimeError(f"the child ended before {first_words}")
            if tuple(words[:len(first_words)]) == first_words:
                return at, words

    def send_line(self):
        self.process.stdin.write("\n")
        self.process.stdin.flush()

    def ended(self):
        self.process.wait(600)
        return time.monotonic()


def interrupted_at_finish(child, service):
    """Once the call ends (its records held), the service falls silent, and a Ctrl-C comes
    3 s after "Finishing...": returns when it came."""
    finishing, _ = child.until("Finishing...")
    service.slow_down(600)
    time.sleep(max(0.0, finishing + 3 - time.monotonic()))
    child.process.send_signal(signal.SIGINT)
    return time.monotonic()


def trial(service_module, case, calls, show_errors, stage=None):
    with tempfile.TemporaryDirectory() as folder, \
            service_module.DashboardService(data_dir=Path(folder) / "service",
                                            api_keys={KEY}) as service:
        script = textwrap.dedent(CHILD).format(
            key=KEY, case=CASES[case].format(calls=calls, key=KEY))
        os.chdir(folder)
        if case in ("call", "exit backlog", "failed call", "ctrl-c at finish",
                    "ctrl-c thread"):
            service.slow_down(600, kind="record")
        child = Child(script, service.base_url, show_errors, stage)
        figures = {}
        if case == "call":
            child.until("finishing")
            service.slow_down(600)
            child.send_line()
            figures["call end"] = float(child.until("finish", "took")[1][2])
            figures["exit"] = float(child.until("exit", "took")[1][2])
        elif case in ("exit", "exit backlog"):
            child.until("calls", "done")
            service.slow_down(600)
            child.send_line()
            figures["exit"] = float(child.until("exit", "took")[1][2])
        elif case == "failed call":
            figures["call"] = float(child.until("raised")[1][1])
            figures["exit"] = float(child.until("exit", "took")[1][2])
        elif case == "ctrl-c at finish":
            interrupted = interrupted_at_finish(child, service)
            figures["call raised"] = child.until("interrupted")[0] - interrupted
            figures["process ended"] = child.ended() - interrupted
        elif case == "ctrl-c thread":
            interrupted = interrupted_at_finish(child, service)
            figures["process ended"] = child.ended() - interrupted
        elif case == "ctrl-c cut off":
            child.until("main", "exits")
            service.slow_down(600)
            service.wait_for(lambda s: s.held("job_end") == 1, timeout=120)
            interrupted = time.monotonic()
            child.process.send_signal(signal.SIGINT)
            figures["process ended"] = child.ended() - interrupted
            figures["aborted"] = float(child.process.returncode == -signal.SIGABRT)
        else:
            child.until("calls", "done")
            service.slow_down(600)
            child.send_line()
            exiting, _ = child.until("exiting")
            service.wait_for(lambda s: s.held("job_end") == 1, timeout=120)
            interrupted = time.monotonic()
            child.process.send_signal(signal.SIGINT)
            ended = child.ended()
            figures["exit"] = ended - exiting
            figures["after ctrl-c"] = ended - interrupted
        child.ended()
        os.chdir(Path(__file__).resolve().parents[1])
        return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--show-errors", action="store_true",
                        help="pass the children's standard error on")
    parser.add_argument("--cases", nargs="*",
                        default=["call", "exit", "exit backlog", "failed call", "ctrl-c 2",
                                 "ctrl-c 4", "ctrl-c at finish", "ctrl-c thread",
                                 "ctrl-c cut off"])
    parser.add_argument("--stages", nargs="*", default=[None],
                        help="builds to compare (their stage folders), in turn per trial")
    arguments = parser.parse_args()
    service_module = load_service()
    for name in arguments.cases:
        counted = re.fullmatch(r"ctrl-c (\d+)", name)
        case, calls = ("ctrl-c", int(counted.group(1))) if counted else (name, 0)
        runs = {stage: [] for stage in arguments.stages}
        for _ in range(arguments.trials):
            for stage in arguments.stages:
                runs[stage].append(trial(service_module, case, calls, arguments.show_errors,
                                         stage))
        for stage, stage_runs in runs.items():
            label = f"{name} [{stage}]" if stage else name
            for figure in stage_runs[0]:
                values = [run[figure] for run in stage_runs]
                print(f"{label:16} {figure:14} " + " ".join(f"{v:6.1f}" for v in values) +
                      f"   median {statistics.median(values):5.1f}", flush=True)


if __name__ == "__main__":
    main()
