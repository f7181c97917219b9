"""What a call that saves its results (verbose 1 and up, or "resume") pays to tell its model
apart in them: the digest of its weights and the probe image's forward pass. A 1,000-class
ResNet-50 at 224 px with random weights: torchvision's in "pt", Keras' in "tf", each mode in
a process of its own on BENCH_THREADS threads (default 4).

1. The digest alone: SHA-256 over the weights' bytes, each tensor after its type and shape,
   as a saving call takes it; and the probe alone, the model's forward pass on one image
   without gradients; medians of ROUNDS.
2. The whole cost in a call: a one-step call of one target at verbose 0 that saves (resume
   on, in an empty folder, so that nothing is taken back) against the same call that
   saves nothing; the two alternate, ROUNDS each, and the medians' difference is printed.
   The calls share one model object, whose probe logits the process keeps from the first
   call that saves: the difference holds the digest and the writing of one saved result.
   A process's first saving call of a model pays the probe's forward pass besides.

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_resume_fingerprint.py \\
        [--rounds 7]
"""
import argparse
import json
import os
import subprocess
import sys

THREADS = int(os.environ.get("BENCH_THREADS", "4"))

# One mode's figures, in the process that runs this file with --measure: prints JSON.
MEASURE = """
import hashlib, json, os, statistics, sys, tempfile, time
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
import numpy as np
mode, rounds, threads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if mode == "pt":
    import torch, torchvision
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = torchvision.models.resnet50(weights=None)

    model.eval()

    def forward(image):
        with torch.no_grad():
            return model(torch.from_numpy(image))

    def weights():
        for value in model.state_dict().values():
            flat = value.detach().cpu().contiguous().reshape(-1)
            yield value.dtype, tuple(value.shape), flat.view(torch.uint8).numpy()
else:
    import tensorflow as tf
    tf.config.threading.set_intra_op_parallelism_threads(threads)
    tf.keras.utils.set_random_seed(0)
    model = tf.keras.applications.ResNet50(weights=None, classifier_activation=None)

    def forward(image):
        return model(tf.convert_to_tensor(np.moveaxis(image, 1, -1)))

    def weights():
        for variable in model.weights:
            array = np.ascontiguousarray(np.asarray(variable))
            yield array.dtype, array.shape, array.reshape(-1).view(np.uint8)

from quenthor.engine import generate


def digest():
    sha = hashlib.sha256()
    for dtype, shape, data in weights():
        sha.update(f"{dtype}{shape};".encode())
        sha.update(data)
    return sha.hexdigest()


out = {"MB": sum(data.nbytes for _, _, data in weights()) / 1e6}
times = []
for _ in range(rounds):
    began = time.perf_counter()
    digest()
    times.append(time.perf_counter() - began)
out["digest ms"] = statistics.median(times) * 1e3
image = np.random.default_rng(0).random((1, 3, 224, 224), dtype=np.float32)
forward(image)
times = []
for _ in range(rounds):
    began = time.perf_counter()
    forward(image)
    times.append(time.perf_counter() - began)
out["probe ms"] = statistics.median(times) * 1e3

classes = [str(c) for c in range(1000)]
dims = [3, 224, 224] if mode == "pt" else [224, 224, 3]


def call(saving):
    config = {"quenth_api_key": "bench", "quenth_logging": False, "verbose": 0,
              "max_steps": 1, "isolation": False, "input_dim": dims, "resume": saving}
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        began = time.perf_counter()
        generate("bench", model, classes, config, [0], mode=mode)
        return time.perf_counter() - began


call(True)  # the first call loads and traces what later calls reuse
saving, quiet = [], []
for _ in range(rounds):
    saving.append(call(True))
    quiet.append(call(False))
out["call saving s"] = statistics.median(saving)
out["call not saving s"] = statistics.median(quiet)
out["added ms"] = (out["call saving s"] - out["call not saving s"]) * 1e3
print(json.dumps(out))
"""


def measure(mode, rounds):
    done = subprocess.run([sys.executable, "-c", MEASURE, mode, str(rounds), str(THREADS)],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"the {mode} measurement failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print(f"ResNet-50, 1,000 classes, 224 px, {THREADS} threads, medians of {args.rounds}")
    for mode in ("pt", "tf"):
        figures = measure(mode, args.rounds)
        print(f"{mode}: {figures['MB']:.1f} MB of weights, digest {figures['digest ms']:.1f} ms, "
              f"probe {figures['probe ms']:.1f} ms; a one-step call "
              f"{figures['call not saving s']:.3f} s, saving {figures['call saving s']:.3f} s: "
              f"{figures['added ms']:+.0f} ms; a first call adds the probe")


if __name__ == "__main__":
    main()
