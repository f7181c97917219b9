"""What `generate` costs beyond the model's own work, in "pt" mode on the CPU.

1. The prototype step: the time of one optimisation step inside `generate` (verbose 0,
   sinks off, no isolation) against a bare forward + backward + Adam step of the same
   model on the same input, for torchvision's ResNet-18 (random weights) at 224 px and
   a small CNN at 32 px. A step's time is the slope between a short and a long run, so
   set-up and the end of the call cancel out. Jitter off (transform None), so both do
   the same image work; the default "xl" jitter is timed too, for reference.
   Target: ratio <= 1.05.
2. Logging: a 1,000-step `generate` with verbose 1, local files and the stand-in
   dashboard service (its own process, as a hosted service would be) against the same
   call at verbose 0. Target: ratio <= 1.10.

Compared runs are interleaved in this one process; each figure is the median of the
repetitions.
    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_generate.py [--threads 2]
"""
import argparse
import atexit
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
os.environ.setdefault("WANDB_MODE", "offline")

import torch  # noqa: E402
import torchvision  # noqa: E402
from torch import nn  # noqa: E402

from quenthor import objectives  # noqa: E402
from quenthor.engine import generate  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
DASHBOARD_KEY = "bench-generate-key"


def small_cnn(classes=10):
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Flatten(), nn.Linear(32 * 8 * 8, classes))


def frozen(model):
    """The model as a fixed function: only the input gets gradients, in both timings."""
    for parameter in model.parameters():
        parameter.requires_grad_(False)
    return model.eval()


def models():
    torch.manual_seed(0)
    yield "resnet18 224px", frozen(torchvision.models.resnet18(weights=None)), 224, 1000, (4, 24)
    yield "small CNN 32px", frozen(small_cnn()), 32, 10, (100, 600)


def config(size, steps, **extra):
    return {"quenth_api_key": DASHBOARD_KEY, "quenth_logging": False, "verbose": 0,
            "isolation": False, "input_dim": [3, size, size], "max_steps": steps,
            "transform": None, **extra}


def run_generate(model, classes, user_config):
    # The engine prints its progress and the loop draws a progress bar; neither is timed
    # work worth reading here.
    with open(os.devnull, "w") as sink:
        stdout, stderr = sys.stdout, sys.stderr
        sys.stdout = sys.stderr = sink
        try:
            started = time.perf_counter()
            generate("bench", model, list(range(classes)), user_config, [0], device="cpu",
                     mode="pt")
            return time.perf_counter() - started
        finally:
            sys.stdout, sys.stderr = stdout, stderr


def run_bare(model, size, classes, steps, with_objectives=False):
    """Forward, backward and Adam on one image, as the loop's core would be without it;
    `with_objectives` adds the two objectives generate weighs (default_objective and
    minimise_hf), called directly, to tell their work from the loop's own."""
    x = torch.zeros(1, 3, size, size, requires_grad=True)
    mask = torch.zeros(1, classes)
    mask[0, 0] = 1
    optimiser = torch.optim.Adam([x], lr=0.005)
    started = time.perf_counter()
    for _ in range(steps):
        optimiser.zero_grad()
        logits = model(x)
        if with_objectives:
            loss = (objectives.default_objective(logits=logits, target_mask=mask)
                    + 0 * objectives.minimise_hf(input=x)).mean()
        else:
            loss = -(logits * mask).sum(dim=-1).mean()
        loss.backward()
        optimiser.step()
    return time.perf_counter() - started


def per_step(short, long, steps):
    return (long - short) / (steps[1] - steps[0])


def prototype_step(repeats):
    print("1. prototype step: generate (verbose 0, sinks off) vs bare forward+backward+Adam")
    for label, model, size, classes, steps in models():
        run_bare(model, size, classes, 2)  # warm up
        run_generate(model, classes, config(size, 2))
        figures = {"bare": [], "bare + objectives": [], "generate": [], "generate xl": []}
        for _ in range(repeats):
            for name, timed in (
                    ("bare", lambda n: run_bare(model, size, classes, n)),
                    ("bare + objectives", lambda n: run_bare(model, size, classes, n, True)),
                    ("generate", lambda n: run_generate(model, classes, config(size, n))),
                    ("generate xl", lambda n: run_generate(model, classes,
                                                           config(size, n, transform="xl")))):
                figures[name].append(per_step(timed(steps[0]), timed(steps[1]), steps))
        bare, with_objectives, plain, jitter = (
            statistics.median(figures[k])
            for k in ("bare", "bare + objectives", "generate", "generate xl"))
        print(f"  {label}: bare {bare * 1e3:8.3f} ms/step   generate {plain * 1e3:8.3f} ms/step"
              f"   ratio {plain / bare:5.3f} (target <= 1.05)")
        indent = " " * (len(label) + 2)
        print(f"  {indent}bare with generate's two objectives {with_objectives * 1e3:8.3f} ms/step"
              f"   ratio {with_objectives / bare:5.3f}")
        print(f"  {indent}generate with the default xl jitter {jitter * 1e3:8.3f} ms/step"
              f"   ratio {jitter / bare:5.3f}")


def start_dashboard(workdir):
    service = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "dashboard_service.py"), "--api-key",
         DASHBOARD_KEY, "--port", "0", "--data-dir", str(Path(workdir) / "dashboard")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    # Exit hooks run newest first: the dashboard client's own, which end each job once
    # more, run while the service still answers.
    atexit.register(stop_dashboard, service, workdir)
    base_url = service.stdout.readline().strip()
    if not base_url:
        raise RuntimeError("the stand-in dashboard service did not start")
    os.environ["QUENTHOR_DASHBOARD_URL"] = base_url


def stop_dashboard(service, workdir):
    service.terminate()
    service.wait(timeout=30)
    shutil.rmtree(workdir, ignore_errors=True)


def logging_cost(repeats, steps=1000):
    print(f"2. logging: {steps}-step generate, verbose 1 + local files + stand-in dashboard"
          " vs verbose 0")
    for label, model, size, classes, _ in models():
        if size > 32:
            continue  # 1,000 ResNet-18 steps per run would take the bench minutes
        quiet = config(size, steps)
        logged = config(size, steps, verbose=1, quenth_logging=True)
        run_generate(model, classes, config(size, 5, verbose=1, quenth_logging=True))
        times = {"verbose 0": [], "verbose 1": []}
        for _ in range(repeats):
            times["verbose 0"].append(run_generate(model, classes, quiet))
            times["verbose 1"].append(run_generate(model, classes, logged))
        off, on = (statistics.median(times[k]) for k in ("verbose 0", "verbose 1"))
        print(f"  {label}: verbose 0 {off:7.2f} s   verbose 1 {on:7.2f} s"
              f"   ratio {on / off:5.3f} (target <= 1.10)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2, help="PyTorch threads (default 2)")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"PyTorch {torch.__version__}, {args.threads} threads, CPU")
    workdir = tempfile.mkdtemp(prefix="bench-generate-")
    os.chdir(workdir)  # quenth_files/ and the service's data land here
    start_dashboard(workdir)
    prototype_step(args.repeats)
    logging_cost(args.repeats)


if __name__ == "__main__":
    main()
