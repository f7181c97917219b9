"""Do the copies of a repeated target differ in what they show? Three copies each of two
ImageNet classes, tiger (292) and golden retriever (207), on the pretrained
EfficientNet-Lite0 ("pt", 224 px, "fourier" with its defaults unless --parameterization
says "pixel", seed 0), made three ways:

- no diversity term (`diversity_weight` 0);
- a brightness term, for comparison: minus the signed mean difference between the
  min-max normalised images of every pair, over the squared pair count, one value for
  every copy (it can only move each copy's mean brightness);
- quenthor's `maximise_diversity`, at each weight of --weights.

Per copy: Lite0's p(target) as its PNG file shows the image, and its mean brightness. Per
class, over the three pairs of copies: the mean correlation of their pixels (each channel
centred and scaled to unit variance over its pixels, so brightness and contrast count for
nothing; 1 for copies that show the same thing, 0 for unrelated ones), and the cosine
distance between the pooled features of EfficientNet-Lite1, a model that made none of
them (0 for copies it sees alike). For scale, the same feature distance between the
tiger's and the retriever's first copies is printed too.

    pip install --target BENCHLIBS --no-deps -r bench/requirements.txt   # once
    PYTHONPATH=build/dev-NAME/stage:BENCHLIBS .venv/bin/python bench/bench_diversity.py \\
        [--steps 256] [--weights 0.1,1] [--montage-weight 0.1] [--parameterization fourier]
        [--out bench/out]

It writes the montage, the three copies of each class side by side, one row per method
(the weights but the montage's left out), to OUT/diversity_PARAMETERIZATION_STEPS.png. Torch runs on BENCH_THREADS threads (default 4).
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
from pathlib import Path
from unittest import mock

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image, ImageDraw, ImageFont

import quenthor.objectives
from quenthor.engine import generate

from bench_readability import LABELS, SIZES, THREADS, Normalised, as_png, load

CLASSES = {292: "tiger", 207: "golden retriever"}
COPIES = 3


def brightness_term(input, **kwargs):
    """Minus the signed mean difference over the pairs i < j of the normalised images, over
    the squared pair count, repeated for every image: the sum over the pairs of
    mean(nt[i] - nt[j]) is the sum over the images of mean(nt[i]) times (n - 1 - 2i)."""
    n = input.shape[0]
    low = input.amin(dim=(1, 2, 3), keepdim=True)
    high = input.amax(dim=(1, 2, 3), keepdim=True)
    means = ((input - low) / (high - low + 1e-9)).mean(dim=(1, 2, 3))
    signs = torch.tensor([n - 1 - 2 * i for i in range(n)], dtype=means.dtype)
    pairs = n * (n - 1) // 2
    return -((means * signs).sum() / pairs ** 2).repeat(n)


def copies(net, target, steps, weight, term=None, parameterization="fourier"):
    config = {"quenth_api_key": "bench", "quenth_logging": False, "verbose": 0,
              "isolation": False, "max_steps": steps, "seed": 0,
              "parameterization": parameterization, "diversity_weight": weight}
    patch = (mock.patch.object(quenthor.objectives, "maximise_diversity", term) if term
             else contextlib.nullcontext())
    with patch, contextlib.redirect_stdout(io.StringIO()), \
            contextlib.redirect_stderr(io.StringIO()):
        _, results = generate("diversity", Normalised(net), LABELS, config,
                              [target] * COPIES, mode="pt")
    return as_png(np.asarray(results["prototypes"]))


def correlation(a, b):
    """The mean over channels of the pixel correlation of two channels-first images."""
    def standard(x):
        centred = x - x.mean(axis=(1, 2), keepdims=True)
        return centred / np.sqrt((centred ** 2).mean(axis=(1, 2), keepdims=True) + 1e-8)
    return float((standard(a) * standard(b)).mean())


@torch.no_grad()
def features(net, images):
    size = SIZES["lite1"]
    x = F.interpolate(torch.as_tensor(images), size=(size, size), mode="bilinear",
                      align_corners=False, antialias=True)
    normalised = Normalised(net)
    x = (x - normalised.mean) / normalised.std
    return net.extract_features(x).mean(dim=(2, 3)).numpy()


def cosine_distance(u, v):
    return float(1 - u @ v / (np.linalg.norm(u) * np.linalg.norm(v)))


@torch.no_grad()
def p_target(net, images, target):
    return Normalised(net)(torch.as_tensor(images)).softmax(-1)[:, target].numpy()


def measure(images, target, lite0, lite1):
    pairs = [(i, j) for i in range(COPIES) for j in range(i + 1, COPIES)]
    feats = features(lite1, images)
    return {"p": p_target(lite0, images, target),
            "brightness": images.mean(axis=(1, 2, 3)),
            "r": float(np.mean([correlation(images[i], images[j]) for i, j in pairs])),
            "feature distance": float(np.mean([cosine_distance(feats[i], feats[j])
                                               for i, j in pairs])),
            "first features": feats[0]}


def montage(rows, path):
    """For each method a row: the three copies of each class side by side."""
    label_width, side, gap = 190, 112, 16
    block = COPIES * side + gap
    sheet = Image.new("RGB", (label_width + len(CLASSES) * block, 20 + len(rows) * side),
                      "white")
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default(size=13)  # the default bitmap size runs words together
    for column, name in enumerate(CLASSES.values()):
        draw.text((label_width + column * block + 4, 4), f"{name}, {COPIES} copies",
                  fill="black", font=font)
    for row, (method, per_class) in enumerate(rows.items()):
        top = 20 + row * side
        draw.text((6, top + side // 2 - 6), method, fill="black", font=font)
        for column, images in enumerate(per_class):
            for k, image in enumerate(images):
                tile = Image.fromarray((image.transpose(1, 2, 0) * 255).round().astype(np.uint8))
                sheet.paste(tile.resize((side, side), Image.LANCZOS),
                            (label_width + column * block + k * side, top))
    sheet.save(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=256)
    parser.add_argument("--weights", default="0.1,1",
                        help="diversity_weight values for maximise_diversity, comma-separated")
    parser.add_argument("--montage-weight", type=float, default=None,
                        help="the weight whose row the montage shows (default: the first)")
    parser.add_argument("--brightness-weight", type=float, default=None,
                        help="weight of the brightness term (default: the montage weight)")
    parser.add_argument("--parameterization", default="fourier", choices=["fourier", "pixel"])
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "out"))
    args = parser.parse_args()
    torch.set_num_threads(THREADS)
    weights = [float(w) for w in args.weights.split(",")]
    shown = weights[0] if args.montage_weight is None else args.montage_weight
    brightness_weight = shown if args.brightness_weight is None else args.brightness_weight
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    lite0, lite1 = load("lite0"), load("lite1")
    os.chdir(tempfile.mkdtemp())  # any file of a call lands away from the caller's folder

    methods = {"no diversity term": (0, None),
               f"brightness term, weight {brightness_weight:g}": (brightness_weight,
                                                                  brightness_term)}
    for weight in weights:
        methods[f"maximise_diversity, weight {weight:g}"] = (weight, None)
    print(f"EfficientNet-Lite0, {COPIES} copies of each class, {args.steps} steps, "
          f'"{args.parameterization}", seed 0, judged as the PNG shows each image; '
          f"{THREADS} threads")
    print(f"{'method':36s} {'class':17s} {'p(target) of each copy':>26s} "
          f"{'brightness':>17s} {'r':>6s} {'Lite1 distance':>15s}")
    rows, firsts = {}, {}
    for method, (weight, term) in methods.items():
        per_class = []
        for target, name in CLASSES.items():
            images = copies(lite0, target, args.steps, weight, term, args.parameterization)
            m = measure(images, target, lite0, lite1)
            firsts.setdefault(target, m["first features"])
            per_class.append(images)
            p = " ".join(f"{v:8.5f}" for v in m["p"])
            b = " ".join(f"{v:5.2f}" for v in m["brightness"])
            print(f"{method:36s} {name:17s} {p:>26s} {b:>17s} {m['r']:6.3f} "
                  f"{m['feature distance']:15.3f}", flush=True)
        if term is not None or weight in (0, shown):
            rows[method] = per_class
    a, b = (firsts[t] for t in CLASSES)
    print(f"Lite1 distance between the first copies of the two classes, no diversity term: "
          f"{cosine_distance(a, b):.3f}")
    path = out / f"diversity_{args.parameterization}_{args.steps}.png"
    montage(rows, path)
    print(f"montage: {path}")


if __name__ == "__main__":
    sys.exit(main())
