"""The cost of drawing every image's jitter and alpha background from a stream of its own,
against an earlier build that drew them once per batch. Each figure comes from a fresh
process per build, the builds alternating round by round; medians are printed with the
ratio this build / the earlier one.

1. The transforms alone: one call of the "xl" jitter and of the alpha compositing on a
   batch of 8 images at 224 px, in both modes (TensorFlow eagerly), ms per call.
2. A prototype step at 224 px, 8 targets, "xl" jitter, random weights: torchvision's
   ResNet-18 in "pt", Keras' MobileNetV2 in "tf" (whose runs compile): ms per step, the
   slope between runs of 4 and 12 steps.
   Target: this build's step at most 1.02x the earlier one's.

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_streams.py \\
        --base build/dev-base/stage [--rounds 3]

Both libraries run on BENCH_THREADS threads (default 4).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

THREADS = int(os.environ.get("BENCH_THREADS", "4"))

# One measurement, in the process that runs this file with --measure: prints JSON.
MEASURE = """
import json, os, sys, time
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
import torchvision, torch
import tensorflow as tf
import numpy as np
threads = int(sys.argv[2])
torch.set_num_threads(threads)
tf.config.threading.set_intra_op_parallelism_threads(threads)
tf.config.threading.set_inter_op_parallelism_threads(threads)
what = sys.argv[1]
out = {}


def per_call(f, x, calls=30):
    f(x)
    began = time.perf_counter()
    for _ in range(calls):
        f(x)
    return (time.perf_counter() - began) / calls * 1e3


if what == "transforms":
    import quenthor.transforms as T
    import quenthor.tf_transforms as TT
    x = torch.rand(8, 3, 224, 224)
    xa = torch.rand(8, 4, 224, 224)
    out["pt jitter"] = per_call(T.get_transforms("xl", None, False)[0], x)
    out["pt alpha"] = per_call(T.add_alpha(), xa)
    y = tf.random.uniform([8, 224, 224, 3])
    ya = tf.random.uniform([8, 224, 224, 4])
    out["tf jitter"] = per_call(TT.get_transforms("xl", None, False)[0], y)
    out["tf alpha"] = per_call(TT.add_alpha(), ya)
else:
    from quenthor.engine import generate
    mode = what
    if mode == "pt":
        torch.manual_seed(0)
        model = torchvision.models.resnet18(weights=None).eval()
    else:
        tf.keras.utils.set_random_seed(0)
        model = tf.keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3),
                                                  classifier_activation=None)
    classes = [str(c) for c in range(1000)]
    dims = [3, 224, 224] if mode == "pt" else [224, 224, 3]

    def run(steps):
        config = {"quenth_api_key": "bench", "quenth_logging": False, "verbose": 0,
                  "max_steps": steps, "isolation": False, "input_dim": dims,
                  "batch_size": 8}
        began = time.perf_counter()
        generate("bench", model, classes, config, list(range(8)), mode=mode)
        return time.perf_counter() - began

    run(4)
    short, long = run(4), run(12)
    out[mode + " step"] = (long - short) / 8 * 1e3
print(json.dumps(out))
"""


def measure(what, pythonpath):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run([sys.executable, "-c", MEASURE, what, str(THREADS)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", required=True, help="PYTHONPATH of the earlier build")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    here = os.environ.get("PYTHONPATH", "")
    figures = {"this": {}, "base": {}}
    for round_ in range(args.rounds):
        for what in ("transforms", "pt", "tf"):
            for name, path in (("this", here), ("base", args.base)):
                for key, value in measure(what, path).items():
                    figures[name].setdefault(key, []).append(value)
        print(f"round {round_ + 1} of {args.rounds} done", file=sys.stderr)
    print(f"{'ms (median of ' + str(args.rounds) + ')':<24}{'this':>10}{'earlier':>10}"
          f"{'ratio':>8}")
    for key in figures["this"]:
        this = statistics.median(figures["this"][key])
        base = statistics.median(figures["base"][key])
        print(f"{key:<24}{this:>10.2f}{base:>10.2f}{this / base:>8.2f}")


if __name__ == "__main__":
    main()
