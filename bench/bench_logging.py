"""Dashboard logging of a 1,000-step run at verbosity 3 and 4, against the local stand-in
service: records sent and stored, peak threads, peak memory, loop time, finish time and
exit time. Each case runs in a process of its own, so that its exit is measured too.

    PYTHONPATH=build/dev-me/stage .venv/bin/python bench/bench_logging.py
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1] / "tools"
KEY = "bench-key-3c9a51e0"

# One run as the optimisation loop drives its Logger: a verbose log every log_freq-th
# step (with its images), a step log on every other step, then the final verbose log,
# get_table and finish.
RUN = """
import json, os, resource, sys, threading, time
import numpy as np
from quenthor import runlog
from quenthor.settings import Config

steps, verbose = {steps}, {verbose}
classes = [f"class {{k}}" for k in range(10)]
user = {{"quenth_api_key": {key!r}, "quenth_logging": True, "verbose": verbose,
        "max_steps": steps}}
config = Config("bench", None, classes, [[0], [3]], None, user, None, "pt")
mask = np.zeros((2, 10)); mask[0, 0] = mask[1, 3] = 1

peak_threads = threading.active_count()
sampling = True
def sample():
    global peak_threads
    while sampling:
        peak_threads = max(peak_threads, threading.active_count())
        time.sleep(0.002)
threading.Thread(target=sample, daemon=True).start()

rng = np.random.default_rng(0)
logger = runlog.Logger(config, mask, [], [], None, "prototype")
logits = rng.standard_normal((2, 10))
probs = np.exp(logits) / np.exp(logits).sum(1, keepdims=True)
orig = logits.copy()
begun = time.monotonic()
for step in range(steps):
    if step % config.log_freq == 0 and step != steps - 1:
        batch = rng.random((2, 3, 32, 32))
        logger.verbose_log(step, logits, probs, None, batch, batch, batch, orig)
    else:
        logger.step_log(step, logits, probs, None)
batch = rng.random((2, 3, 32, 32))
logger.verbose_log(steps - 1, logits, probs, None, batch, batch, batch, orig, final=True)
loop = time.monotonic() - begun
logger.get_table()
begun = time.monotonic()
logger.finish()
finish = time.monotonic() - begun
sampling = False
peak_memory = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps({{"loop": loop, "finish": finish, "peak_threads": peak_threads,
                  "peak_memory": peak_memory, "job_id": logger.quenth_run.job_id,
                  "last_line": time.monotonic()}}), flush=True)
"""


def run_case(service, steps, verbose, workdir):
    script = textwrap.dedent(RUN.format(steps=steps, verbose=verbose, key=KEY))
    env = {**os.environ, "QUENTHOR_DASHBOARD_URL": service.base_url,
           "TF_CPP_MIN_LOG_LEVEL": "2"}
    done = subprocess.run([sys.executable, "-c", script], env=env, cwd=workdir,
                          capture_output=True, text=True, timeout=900)
    ended = time.monotonic()
    if done.returncode != 0:
        raise RuntimeError(f"case failed ({done.returncode}):\n{done.stderr[-3000:]}")
    # The figures line; the exit-time finish prints after it.
    line = next(line for line in done.stdout.splitlines() if line.startswith("{"))
    figures = json.loads(line)
    figures["exit"] = ended - figures.pop("last_line")
    job_id = figures.pop("job_id")
    figures["sent"] = sum(1 for r in service.requests("record")
                          if json.loads(r["body"])["job_id"] == job_id)
    figures["stored"] = len(service.records(job_id))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1000)
    args = parser.parse_args()

    sys.path.insert(0, str(TOOLS))
    from dashboard_service import DashboardService

    with tempfile.TemporaryDirectory() as workdir, \
            DashboardService(data_dir=Path(workdir) / "dashboard", api_keys={KEY}) as service:
        print(f"{args.steps} steps per run, dashboard logging to the stand-in service")
        print(f"{'verbose':>7} {'sent':>6} {'stored':>6} {'threads':>7} {'memory MiB':>10} "
              f"{'loop s':>7} {'finish s':>8} {'exit s':>7}")
        for verbose in (3, 4):
            f = run_case(service, args.steps, verbose, workdir)
            print(f"{verbose:>7} {f['sent']:>6} {f['stored']:>6} {f['peak_threads']:>7} "
                  f"{f['peak_memory']:>10.0f} {f['loop']:>7.2f} {f['finish']:>8.2f} "
                  f"{f['exit']:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
