"""The DataFrame that `generate` returns at a million rows: every class of a 1,000-class
model as targets ("pt", a linear model of 2 x 2 px images, one step, verbose 0, no
isolation, sinks off), in a fresh process per build, the builds alternating round by round;
medians are printed, with --base beside an earlier build's.

- Memory: the frame's arrays (its index and columns) and each object that their cells
  refer to, counted once; pandas' memory_usage(deep=True), which counts a name again in
  every row that holds it, for reference.
- What a user does with the name columns, ms each: the rows of each target's own class
  (df.output_class == df.target_class), a map over a column, isin, and the sort that
  generate applies (an error's type where the build's columns refuse it).

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_result_table.py \\
        [--base build/dev-base/stage] [--rounds 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

# One measurement, in a fresh process: prints JSON.
MEASURE = """
import json, sys, time
import numpy as np, torch
from quenthor import engine
torch.manual_seed(0)
torch.set_num_threads(2)
size, classes = 2, [f"class {k}" for k in range(1000)]
model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(3 * size * size, 1000))
df, _ = engine.generate(
    "bench", model, classes,
    {"quenth_api_key": "bench", "quenth_logging": False, "input_dim": [3, size, size],
     "max_steps": 1, "verbose": 0, "transform": "none", "isolation": False,
     "batch_size": 100}, list(range(1000)), mode="pt")
arrays = df.memory_usage(deep=False)
objects = {id(cell): sys.getsizeof(cell) for name in df.columns
           if df[name].dtype.kind == "O" for cell in df[name].to_numpy()}

def timed(use):
    try:
        began = time.perf_counter()
        use()
        return round((time.perf_counter() - began) * 1000, 1)
    except Exception as error:
        return type(error).__name__

uses = {
    "own rows": lambda: df[df.output_class == df.target_class],
    "map": lambda: df.output_class.map(len),
    "isin": lambda: df.target_class.isin(classes[:10]),
    "sort": lambda: df.sort_values(["entanglement", "target_class"], ascending=False),
}
print(json.dumps({
    "rows": len(df),
    "mb": (int(arrays.sum()) + sum(objects.values())) / 1e6,
    "deep_mb": int(df.memory_usage(deep=True).sum()) / 1e6,
    "columns": {name: str(df[name].dtype) for name in df.columns},
    "column_mb": {name: int(arrays[name]) / 1e6 for name in arrays.index},
    "ms": {name: timed(use) for name, use in uses.items()},
}))
"""


def measure(pythonpath):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pythonpath))
    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run([sys.executable, "-c", MEASURE], cwd=folder, env=env,
                              capture_output=True, text=True)
    if done.returncode:
        sys.exit(done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def median_ms(runs, name):
    values = [run["ms"][name] for run in runs]
    numbers = [v for v in values if not isinstance(v, str)]
    return f"{statistics.median(numbers):8.1f}" if numbers else f"{values[0]:>8}"


def report(label, runs):
    first = runs[0]
    print(f"{label}: {first['rows']:,} rows, {statistics.median(r['mb'] for r in runs):.1f} MB "
          f"({statistics.median(r['mb'] for r in runs) * 1e6 / first['rows']:.1f} bytes a row; "
          f"memory_usage(deep=True) {statistics.median(r['deep_mb'] for r in runs):.1f} MB)")
    print("  columns: " + ", ".join(f"{name} {dtype} {first['column_mb'][name]:.1f} MB"
                                    for name, dtype in first["columns"].items()) +
          f", index {first['column_mb']['Index']:.1f} MB")
    print("  ms: " + ", ".join(f"{name} {median_ms(runs, name).strip()}"
                               for name in first["ms"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", help="the stage folder of an earlier build")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = {"this build": os.environ.get("PYTHONPATH", "")}
    if args.base:
        builds["base"] = args.base
    runs = {label: [] for label in builds}
    for _ in range(args.rounds):
        for label, path in builds.items():
            runs[label].append(measure(path))
    for label in builds:
        report(label, runs[label])


if __name__ == "__main__":
    main()
