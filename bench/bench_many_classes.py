"""Every class of a model: memory and time of `generate` over many targets, "pt" on the CPU,
torchvision's ResNet-18 (random weights, frozen) at 224 px, verbose 0, no isolation unless
said, sinks off. Each call runs in a fresh process, so that its peak resident memory is its
own; the compared calls alternate, round by round.

1. Peak RSS against the number of targets (8, 32, 128, 512; 2 steps, the default
   batch_size), for this build and, with --base, an earlier one without batches.
   Target: the 512-target call at most 1.3x the 32-target call plus the returned arrays.
2. Throughput (targets x steps per second) of 64 targets: one process with all the cores
   (batch_size 4, 8 and 16), against a local Ray cluster on the same cores, of 4 workers x
   2 threads and of a worker per core; the cluster's start-up on a line of its own.
   Target: the cluster's cost per target-step at most 0.8x that of one process.
3. Scaling with workers (1, 2, 4, 8, the cores shared among them), and the per-batch
   overhead of a worker: the slope of one-step calls in the number of batches, on one
   worker, less that in one process. Target: under 5% of the batch's compute (at the
   default max_steps).
4. A paper estimate of a 1,000-class ImageNet call (1,000 steps, 3 isolated classes each)
   on 8 machines like this one, from the measured per-batch time and transfer sizes.
5. All classes with logging: 32, 128 and 1,000 targets (5 steps, batch_size 8, no
   isolation) with every sink on (the stand-in dashboard, run by this process as a
   service would be, and Weights & Biases offline) at verbose 1, against the same calls
   at verbose 0: peak RSS, the bytes sent to each sink, and the time spent outside the
   model (forward and backward passes timed inside it) per target-step. Targets: the
   1,000-target call at most the 32-target call plus the returned arrays plus 0.5 MB per
   target above 32; the logged 1,000-target call at most 1.10x the time of verbose 0.

Times per target-step are slopes between calls of 2 and 10 steps (20 for throughput), so
that start-ups (of the call, of Ray, of the workers) cancel out; they are reported on lines
of their own.

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_many_classes.py \\
        [--rounds 2] [--base build/dev-base/stage] [--only logging]
"""
import argparse
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SERVICE_SCRIPT = Path(__file__).resolve().parents[1] / "tools" / "dashboard_service.py"
SERVICE_KEY = "bench-many-classes-key"
CORES = len(os.sched_getaffinity(0))  # the cores this process may run on
SIZE = 224
IMAGE_BYTES = 3 * SIZE * SIZE * 4
DEFAULT_STEPS = 1000  # max_steps when the configuration leaves it out

# One call, in the process that runs this file with --call: prints its figures as JSON.
CALL = """
import json, os, resource, sys, time
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
import torch, torchvision
plan = json.loads(sys.argv[1])
torch.set_num_threads(plan["threads"])
from quenthor.engine import generate
torch.manual_seed(0)


class Timed(torch.nn.Module):
    # The model's own time: its forward passes, and its backward passes from the gradient
    # reaching its output to the gradient of its input.
    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.seconds = 0.0

    def forward(self, x):
        # A view of its own: hooks on the input itself, a leaf, would stay for every step.
        x = x.view_as(x)
        began = time.perf_counter()
        out = self.inner(x)
        self.seconds += time.perf_counter() - began
        if out.requires_grad and x.requires_grad:
            reached = []
            out.register_hook(lambda grad: reached.append(time.perf_counter()))
            x.register_hook(lambda grad: self.add(time.perf_counter() - reached[0]))
        return out

    def add(self, seconds):
        self.seconds += seconds


model = torchvision.models.resnet18(weights=None).eval()
for parameter in model.parameters():
    parameter.requires_grad_(False)
timed = Timed(model)
ray_start = 0.0
if plan.get("workers"):
    import ray
    began = time.perf_counter()
    ray.init(num_cpus=plan["cores"], include_dashboard=False, log_to_driver=False,
             logging_level="ERROR")
    ray_start = time.perf_counter() - began
config = {"quenth_api_key": plan.get("key", "bench"), "quenth_logging": False,
          "verbose": plan.get("verbose", 0), "max_steps": plan["steps"], "transform": "none",
          "isolation": plan["isolation"], "max_isolate_classes": 3}
if plan.get("sinks"):
    config.update(quenth_logging=True, wandb_api_key="bench", wandb_entity="bench")
for key in ("batch_size", "workers"):
    if plan.get(key) is not None:
        config[key] = plan[key]
targets = [t % 1000 for t in range(plan["targets"])]
began = time.perf_counter()
df, results = generate("bench", timed, [str(c) for c in range(1000)], config, targets,
                       mode="pt")
seconds = time.perf_counter() - began
wandb_bytes = sum(path.stat().st_size for path in __import__("pathlib").Path(
    "wandb-home").rglob("*") if path.is_file())
# The table's arrays, and each object that their cells refer to counted once.
table_objects = {id(cell): sys.getsizeof(cell) for name in df.columns
                 if df[name].dtype.kind == "O" for cell in df[name].to_numpy()}
table_bytes = int(df.memory_usage(deep=False).sum()) + sum(table_objects.values())
print(json.dumps({"seconds": seconds, "ray_start": ray_start, "model_seconds": timed.seconds,
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                  "returned_mb": sum(a.nbytes for a in [results["prototypes"]]) / 2**20,
                  "table_mb": table_bytes / 2**20,
                  "wandb_mb": wandb_bytes / 2**20}))
"""


def call(plan, pythonpath=None, extra_env=None):
    env = dict(os.environ, **(extra_env or {}))
    # The call runs in a folder of its own: a relative PYTHONPATH (build/dev-NAME/stage)
    # would find nothing there, and the installed build instead.
    paths = pythonpath or env.get("PYTHONPATH")
    if paths:
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in paths.split(os.pathsep))
    env.pop("RAY_ADDRESS", None)
    with tempfile.TemporaryDirectory() as folder:
        # Weights & Biases offline, its every file in the call's folder.
        env["WANDB_MODE"] = "offline"
        for variable in ("WANDB_DIR", "WANDB_CONFIG_DIR", "WANDB_CACHE_DIR", "WANDB_DATA_DIR"):
            env[variable] = os.path.join(folder, "wandb-home")
        os.makedirs(env["WANDB_DIR"])
        done = subprocess.run([sys.executable, "-c", CALL, json.dumps(plan)], cwd=folder,
                              env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"call {plan} failed:\n{done.stderr[-3000:]}")
    # The dashboard client's end at exit prints after the figures.
    return json.loads(next(line for line in done.stdout.splitlines() if line.startswith("{")))


def median(runs, key):
    return statistics.median(run[key] for run in runs)


def memory(rounds, base):
    print("1. Peak RSS against the number of targets (ResNet-18, 224 px, 2 steps)")
    counts = [8, 32, 128, 512]
    builds = [("this build", None)] + ([("base", base)] if base else [])
    peaks = {}
    for _ in range(rounds):
        for count in counts:
            for name, path in builds:
                if name == "base" and count > 128:
                    continue  # one batch of everything: tens of GB
                plan = {"targets": count, "steps": 2, "threads": CORES, "isolation": False}
                peaks.setdefault((name, count), []).append(call(plan, path))
    for (name, count), runs in sorted(peaks.items(), key=lambda item: (item[0][0], item[0][1])):
        print(f"   {name:10s} {count:4d} targets: peak {median(runs, 'peak_mb'):7.0f} MB, "
              f"returned arrays {median(runs, 'returned_mb'):5.0f} MB")
    small, large = peaks[("this build", 32)], peaks[("this build", 512)]
    allowed = 1.3 * median(small, "peak_mb") + median(large, "returned_mb")
    print(f"   512 targets: {median(large, 'peak_mb'):.0f} MB against the allowed "
          f"{allowed:.0f} MB (1.3 x 32 targets + returned arrays): "
          f"{'met' if median(large, 'peak_mb') <= allowed else 'NOT met'}")
    grown = (median(large, "peak_mb") - median(small, "peak_mb") -
             (median(large, "returned_mb") - median(small, "returned_mb"))) / (512 - 32)
    print(f"   growth past the returned arrays: {grown:.2f} MB per target")


def slopes(variants, targets, rounds, short=2, long=10):
    """Per variant: seconds per target-step, as the slope between a short and a long call
    (start-ups cancel out), and the long call's seconds and Ray start-up."""
    runs = {}
    for _ in range(rounds):
        for name, extra in variants:
            for steps in (short, long):
                plan = {"targets": targets, "steps": steps, "threads": CORES,
                        "isolation": False, "cores": CORES, **extra}
                runs.setdefault((name, steps), []).append(call(plan))
    out = {}
    for name, _ in variants:
        t_short, t_long = median(runs[(name, short)], "seconds"), median(runs[(name, long)],
                                                                        "seconds")
        per_step = (t_long - t_short) / (targets * (long - short))
        fixed = t_short - per_step * targets * short
        out[name] = (per_step, fixed, median(runs[(name, long)], "ray_start"))
    return out


def throughput(rounds):
    print(f"2. Throughput of 64 targets on {CORES} cores (slope between 2 and 20 steps)")
    sizes = sorted({min(4, CORES), CORES})
    clusters = [f"Ray, {workers} workers x {CORES // workers} thread(s), batch_size 4"
                for workers in sizes]
    variants = [(f"one process, batch_size {size}", {"batch_size": size}) for size in (4, 8, 16)]
    variants += [(name, {"batch_size": 4, "workers": workers})
                 for name, workers in zip(clusters, sizes)]
    figures = slopes(variants, 64, rounds, long=20)
    for name, (per_step, fixed, _) in figures.items():
        print(f"   {name:42s} {1 / per_step:6.1f} target-steps/s "
              f"({1000 * per_step:5.1f} ms per target-step; {fixed:4.1f} s besides the steps)")
    print(f"   the cluster's start-up: ray.init {figures[clusters[-1]][2]:.1f} s before the call; "
          f"the workers' start (processes, libraries, the model) is in the "
          f"{figures[clusters[-1]][1]:.1f} s besides the steps")
    best = min(per_step for name, (per_step, _, _) in figures.items() if name not in clusters)
    for name in clusters:
        ratio = figures[name][0] / best
        print(f"   {name}: cost per target-step against the best single process: "
              f"{ratio:.2f}x (target <= 0.8): {'met' if ratio <= 0.8 else 'NOT met'}")


def scaling(rounds):
    print(f"3. Scaling with workers (32 targets, batch_size 4, the {CORES} cores shared)")
    counts = [count for count in (1, 2, 4, 8) if count <= CORES]
    variants = [("one process", {"batch_size": 4, "workers": 0})] + [
        (f"{count} worker(s)", {"batch_size": 4, "workers": count}) for count in counts]
    figures = slopes(variants, 32, rounds)
    for name, (per_step, fixed, _) in figures.items():
        print(f"   {name:12s} {1 / per_step:6.1f} target-steps/s ({fixed:4.1f} s besides the "
              f"steps)")
    here, one = figures["one process"][0], figures["1 worker(s)"][0]
    print(f"   a step on one worker with all the cores against one in this process: "
          f"{100 * (one - here) / here:+.1f}% (Ray's own processes share the cores)")
    return figures[f"{counts[-1]} worker(s)"][0], one


def batch_overhead(rounds, step_seconds):
    """A worker's cost per batch besides its steps (sending the batch, returning its images
    and logs, the bookkeeping on both sides): the slope of one-step calls in the number of
    batches, on one worker with all the cores, less that of the same calls in one process.
    `step_seconds` is a target-step on that worker."""
    small, large = 32, 256
    print(f"   per-batch overhead of a worker (one-step calls of {small} and {large} targets, "
          "batch_size 4)")
    variants = [("one process", 0), ("1 worker", 1)]
    runs = {}
    for _ in range(rounds):
        for name, workers in variants:
            for targets in (small, large):
                plan = {"targets": targets, "steps": 1, "threads": CORES, "isolation": False,
                        "cores": CORES, "batch_size": 4, "workers": workers}
                runs.setdefault((name, targets), []).append(call(plan))
    per_batch = {name: (median(runs[(name, large)], "seconds") -
                        median(runs[(name, small)], "seconds")) / ((large - small) / 4)
                 for name, _ in variants}
    overhead = per_batch["1 worker"] - per_batch["one process"]
    # A batch runs max_steps steps: the default is the target's measure; shorter runs
    # are told for what they are.
    compute = 4 * DEFAULT_STEPS * step_seconds
    share = overhead / compute
    print(f"   {1000 * overhead:+.0f} ms per batch: {100 * share:.2f}% of a batch's compute on "
          f"that worker at the default {DEFAULT_STEPS} steps ({compute:.0f} s; target < 5%): "
          f"{'met' if share < 0.05 else 'NOT met'}")
    print(f"   {100 * overhead / (4 * 10 * step_seconds):.1f}% of a 10-step batch; under 5% "
          f"from {max(1, overhead / (0.05 * 4 * step_seconds)):.0f} steps a run on")
    return overhead


def estimate(step_seconds, overhead):
    print("4. Paper estimate: 1,000 ImageNet classes, 1,000 steps, 3 isolated classes each,"
          f" on 8 machines like this one, each running {CORES} workers")
    steps = 1000
    # 1,000 prototypes, then 3 isolation images per prototype, in batches of 4 images,
    # each image-step as measured on this machine's cluster.
    images = 1000 + 3000
    one_machine = images * steps * step_seconds + images / 4 * overhead
    transfer = images * IMAGE_BYTES * 2  # inputs out, images back, verbose 0
    print(f"   one machine: {one_machine / 3600:.1f} h; 8 machines: "
          f"{one_machine / 8 / 3600:.2f} h, plus {transfer / 2**30:.1f} GiB moved in all "
          f"({transfer / 8 / 2**20 / 117:.0f} s per machine at 1 Gbit/s), and each worker's "
          f"start (a model of 45 MB, once per worker)")


def dashboard_service():
    """The stand-in service, in this process: the calls send to it as to a hosted one."""
    found = importlib.util.spec_from_file_location("bench_dashboard_service", SERVICE_SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    folder = tempfile.mkdtemp(prefix="bench-dashboard-")
    return module.DashboardService(data_dir=folder, api_keys={SERVICE_KEY}).start()


def sent_to(service):
    """Bytes the service received for its last job: record events, upload requests and job
    events as JSON bodies, and the uploaded files; whether the job ended as a success."""
    (job,) = service.jobs()[-1:]
    service.wait_for(lambda s: s.job_ends(job["job_id"]), timeout=120)
    bodies = sum(len(r["body"] or "") for r in service.requests()
                 if r["kind"] != "upload_put")
    files = sum(u["size"] or 0 for u in service.uploads(job["job_id"], with_data=False))
    events = len(service.records(job["job_id"]))
    ended = [(e["error"], e["error_message"]) for e in service.job_ends(job["job_id"])]
    return (bodies + files) / 2**20, events, len(service.uploads(job["job_id"])), ended


def logging_at_scale(rounds):
    steps = 5
    print(f"5. All classes with logging (ResNet-18, 224 px, {steps} steps, batch_size 8, no "
          "isolation): every sink on against verbose 0")
    counts = [32, 128, 1000]
    runs = {}
    for _ in range(rounds):
        for count in counts:
            for logged in (True, False):
                plan = {"targets": count, "steps": steps, "threads": CORES, "isolation": False,
                        "verbose": 1 if logged else 0, "sinks": logged, "key": SERVICE_KEY}
                service = dashboard_service() if logged else None
                try:
                    env = {"QUENTHOR_DASHBOARD_URL": service.base_url} if service else None
                    figures = call(plan, extra_env=env)
                    if service:
                        figures["dashboard"] = sent_to(service)
                finally:
                    if service:
                        service.close()
                runs.setdefault((count, logged), []).append(figures)
                print(f"   ({count} targets, {'every sink' if logged else 'verbose 0'}: "
                      f"{figures['seconds']:.0f} s)", flush=True)
    for count in counts:
        logged, quiet = runs[(count, True)], runs[(count, False)]
        target_steps = count * steps
        outside = [(median(r, "seconds") - median(r, "model_seconds")) / target_steps
                   for r in (logged, quiet)]
        mb, events, files, ended = logged[-1]["dashboard"]
        print(f"   {count:5d} targets: peak {median(logged, 'peak_mb'):6.0f} MB (verbose 0: "
              f"{median(quiet, 'peak_mb'):6.0f} MB), table {median(logged, 'table_mb'):5.1f} MB")
        print(f"      sent: dashboard {mb:6.1f} MB in {events} record events and {files} files "
              f"(job ended {'as a success' if ended and not ended[0][0] else ended}), "
              f"W&B {median(logged, 'wandb_mb'):6.1f} MB")
        model = median(logged, "model_seconds") / target_steps
        print(f"      outside the model: {1000 * outside[0]:5.2f} ms per target-step (verbose 0: "
              f"{1000 * outside[1]:5.2f} ms); the model {1000 * model:5.1f} ms; the whole call "
              f"{median(logged, 'seconds') / median(quiet, 'seconds'):.3f}x verbose 0")
    small, large = runs[(32, True)], runs[(1000, True)]
    allowed = (median(small, "peak_mb") + median(large, "returned_mb") -
               median(small, "returned_mb") + 0.5 * (1000 - 32))
    peak = median(large, "peak_mb")
    print(f"   memory: 1,000 targets peak {peak:.0f} MB against the allowed {allowed:.0f} MB "
          f"(32 targets + returned arrays + 0.5 MB per target above 32): "
          f"{'met' if peak <= allowed else 'NOT met'}")
    ratio = median(large, "seconds") / median(runs[(1000, False)], "seconds")
    print(f"   logging overhead at 1,000 targets: {ratio:.3f}x verbose 0 (target <= 1.10): "
          f"{'met' if ratio <= 1.10 else 'NOT met'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--base", help="PYTHONPATH of a build without batches, for memory")
    parser.add_argument("--only", choices=["memory", "throughput", "scaling", "logging"])
    args = parser.parse_args()
    print(f"{CORES} cores, {args.rounds} rounds, medians\n")
    if args.only in (None, "memory"):
        memory(args.rounds, args.base)
    if args.only in (None, "throughput"):
        throughput(args.rounds)
    if args.only in (None, "scaling"):
        cluster_step, worker_step = scaling(args.rounds)
        estimate(cluster_step, batch_overhead(args.rounds, worker_step))
    if args.only in (None, "logging"):
        logging_at_scale(args.rounds)


if __name__ == "__main__":
    main()
