"""Hierarchical perturbation against Captum's Occlusion on ResNet-18 (random weights) at
224 and 512 pixels: wall time, model calls (and images evaluated) and peak resident
memory. Every (size, method) runs in a fresh process of its own, so each peak is that
run's; the runs of one size follow each other, interleaved by size, on the same image,
model, class and thread count. Captum is a benchmark-only dependency:
    .venv/bin/pip install -r bench/requirements.txt
    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_saliency.py [--sizes 224 512]
Targets: peak memory under 1 GB at 224 px and under 2 GB at 512 px for the perturbation.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

METHODS = ["hipe", "occlusion-1", "occlusion-32"]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def one_run(method, size, threads):
    """Runs one method on one size in this process and returns its figures."""
    import numpy as np
    import torch
    import torchvision

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval()
    calls = {"calls": 0, "images": 0}

    def count(_module, args):
        calls["calls"] += 1
        calls["images"] += len(args[0])
    model.register_forward_pre_hook(count)

    # A smooth background with one bright square: the class is the one whose logit the
    # image raises most, so it reacts to the image.
    rng = np.random.default_rng(0)
    coarse = torch.from_numpy(rng.uniform(size=(1, 3, 8, 8)).astype(np.float32))
    img = torch.nn.functional.interpolate(coarse, (size, size), mode="bilinear")
    img[:, :, size // 4:size // 2, size // 2:3 * size // 4] = 1.0
    with torch.no_grad():
        target = int(model(img).argmax())
    calls.update(calls=0, images=0)
    base_mb = peak_rss_mb()

    start = time.perf_counter()
    if method == "hipe":
        from quenthor import saliency
        from quenthor.settings import Config
        mask = np.zeros((1, 1000))
        mask[0, target] = 1
        config = Config("bench", None, [str(k) for k in range(1000)], [[target]], None,
                        {"quenth_api_key": "k", "quenth_logging": False, "verbose": 0}, "cpu", "pt")
        saliency.hierarchical_perturbation(config, model, mask, img.numpy(), type="saliency")
    else:
        from captum.attr import Occlusion
        per_eval = int(method.split("-")[1])
        Occlusion(model).attribute(img, target=target, sliding_window_shapes=(3, 15, 15),
                                   strides=(3, 8, 8), baselines=0,
                                   perturbations_per_eval=per_eval)
    seconds = time.perf_counter() - start
    return dict(method=method, size=size, seconds=seconds, calls=calls["calls"],
                images=calls["images"], peak_mb=peak_rss_mb(), base_mb=base_mb)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", type=int, nargs="+", default=[224, 512])
    parser.add_argument("--methods", nargs="+", default=METHODS)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--one", nargs=2, metavar=("METHOD", "SIZE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(one_run(args.one[0], int(args.one[1]), args.threads)))
        return

    print(f"ResNet-18, random weights, {args.threads} threads; one fresh process per row")
    print(f"{'size':>5} {'method':<13} {'wall s':>9} {'calls':>7} {'images':>7} "
          f"{'peak MB':>8} {'after load MB':>14}")
    results = {}
    # The package writes quenth_files/ into the working directory.
    with tempfile.TemporaryDirectory() as workdir:
        for size in args.sizes:
            for method in args.methods:
                out = subprocess.run(
                    [sys.executable, os.path.abspath(__file__), "--one", method, str(size),
                     "--threads", str(args.threads)],
                    cwd=workdir, capture_output=True, text=True, check=True)
                row = json.loads(out.stdout.strip().splitlines()[-1])
                results[size, method] = row
                print(f"{size:>5} {method:<13} {row['seconds']:>9.1f} {row['calls']:>7} "
                      f"{row['images']:>7} {row['peak_mb']:>8.0f} {row['base_mb']:>14.0f}",
                      flush=True)
            hipe = results.get((size, "hipe"))
            for method in args.methods:
                if method == "hipe" or hipe is None:
                    continue
                other = results[size, method]
                print(f"{size:>5} hipe / {method}: time {hipe['seconds'] / other['seconds']:.2f}, "
                      f"images {hipe['images'] / other['images']:.2f}, "
                      f"peak memory {hipe['peak_mb'] / other['peak_mb']:.2f}")
            if hipe is not None:
                limit = 1024 if size <= 224 else 2048
                print(f"{size:>5} hipe peak {hipe['peak_mb']:.0f} MB, target under {limit} MB: "
                      f"{'met' if hipe['peak_mb'] < limit else 'missed'}", flush=True)


if __name__ == "__main__":
    main()
