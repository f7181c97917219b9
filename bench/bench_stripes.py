"""Fourier prototypes of a model whose classes differ by orientation: small CNNs trained
here for a few seconds each on 32-pixel images of horizontal stripes, vertical stripes
and stripeless noise ("pt", seed 0). The first model's prototypes ("fourier", one per
class and seed) are made under the `"robust"` jitter (the "fourier" default, turns of up
to 45 degrees) and under `"m"`, then each is judged, as its PNG file shows it, by the
model it was made on and by three judges trained alike from other seeds, which never saw
it (in how many of the three the prototype's class comes first).

Per prototype it prints the image's make-up too: its mean, and the share of its values
above 0.42 (an image stretched by one dark dot has nearly all of them above; one that
uses its range about half), so that a pale, empty prototype shows in the figures.

    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_stripes.py \\
        [--steps 256] [--seeds 3] [--out bench/out]

It writes the montage, one row per jitter, every class's prototypes for each seed, to
OUT/stripes_STEPS.png. Torch runs on BENCH_THREADS threads (default 2).
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch
from PIL import Image, ImageDraw, ImageFont
from torch import nn

from quenthor.engine import generate
from quenthor.utils import normalise

THREADS = int(os.environ.get("BENCH_THREADS", "2"))
CLASSES = ["horizontal stripes", "vertical stripes", "no stripes"]
SIZE = 32
JUDGES = 3


def make_images(count, rng):
    """Images channels first in [0, 1]: stripes of random period, phase, colours and
    contrast over noise, or the noise alone; and their labels."""
    labels = rng.integers(0, len(CLASSES), size=count)
    images = rng.uniform(0, 0.3, size=(count, 3, SIZE, SIZE))
    y, x = np.mgrid[:SIZE, :SIZE]
    for image, label in zip(images, labels):
        if label == 2:
            image += rng.uniform(0, 0.6)
            continue
        period = rng.uniform(4, 10)
        along = y if label == 0 else x
        wave = np.sin(2 * np.pi * along / period + rng.uniform(0, 2 * np.pi)) > 0
        light, dark = rng.uniform(0.5, 0.9, size=3), rng.uniform(0, 0.3, size=3)
        image += np.where(wave, light[:, None, None], dark[:, None, None])
    return torch.tensor(np.clip(images, 0, 1), dtype=torch.float32), torch.tensor(labels)


def classifier():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, len(CLASSES)))


def train(seed, steps=300):
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    model = classifier()
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    for _ in range(steps):
        images, labels = make_images(64, rng)
        loss = nn.functional.cross_entropy(model(images), labels)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
    model.eval()
    images, labels = make_images(600, np.random.default_rng(1000 + seed))
    with torch.no_grad():
        accuracy = float((model(images).argmax(1) == labels).float().mean())
    return model, accuracy


def prototypes(model, steps, transform, seed):
    config = {"quenth_api_key": "bench", "quenth_logging": False, "verbose": 0,
              "isolation": False, "max_steps": steps, "seed": seed,
              "parameterization": "fourier", "transform": transform,
              "input_dim": [3, SIZE, SIZE]}
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        _, results = generate("stripes", model, CLASSES, config, list(range(len(CLASSES))),
                              mode="pt")
    # As the PNG file holds each image: min-max scaled, then 8 bits.
    return np.stack([np.round(normalise(image) * 255) / 255
                     for image in np.asarray(results["prototypes"])]).astype(np.float32)


@torch.no_grad()
def verdicts(images, model, judges):
    x = torch.as_tensor(images)
    own = model(x).softmax(-1)[torch.arange(len(CLASSES)), torch.arange(len(CLASSES))]
    firsts = sum((judge(x).argmax(1) == torch.arange(len(CLASSES))).int() for judge in judges)
    return own.numpy(), firsts.numpy()


def montage(rows, path):
    side, label_width = 64, 90
    columns = max(len(images) for images in rows.values())
    sheet = Image.new("RGB", (label_width + columns * side, len(rows) * side), "white")
    draw = ImageDraw.Draw(sheet)
    font = ImageFont.load_default(size=13)  # the default bitmap size runs words together
    for row, (name, images) in enumerate(rows.items()):
        draw.text((6, row * side + side // 2 - 6), name, fill="black", font=font)
        for column, image in enumerate(images):
            tile = Image.fromarray((image.transpose(1, 2, 0) * 255).round().astype(np.uint8))
            sheet.paste(tile.resize((side, side), Image.NEAREST),
                        (label_width + column * side, row * side))
    sheet.save(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=256)
    parser.add_argument("--seeds", type=int, default=3, help="prototype runs per jitter")
    parser.add_argument("--out", default=str(Path(__file__).resolve().parent / "out"))
    args = parser.parse_args()
    torch.set_num_threads(THREADS)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (model, accuracy), *judged = [train(seed) for seed in range(JUDGES + 1)]
    judges = [judge for judge, _ in judged]
    os.chdir(tempfile.mkdtemp())  # any file of a call lands away from the caller's folder
    print(f"{len(CLASSES)} classes, {SIZE} px; accuracy of the model {accuracy:.3f}, of the "
          f"judges {', '.join(f'{a:.3f}' for _, a in judged)}; {args.steps} steps, "
          f"{args.seeds} seeds; {THREADS} threads")
    print(f"{'jitter':8s} {'class':20s} {'own p(class)':>22s} {'judges first':>14s} "
          f"{'mean':>17s} {'above 0.42':>20s}")
    rows = {}
    for transform in ("robust", "m"):
        made = [prototypes(model, args.steps, transform, seed) for seed in range(args.seeds)]
        judged = [verdicts(images, model, judges) for images in made]
        for k, name in enumerate(CLASSES):
            own = " ".join(f"{p[k]:.3f}" for p, _ in judged)
            firsts = " ".join(f"{f[k]}/{JUDGES}" for _, f in judged)
            means = " ".join(f"{images[k].mean():.2f}" for images in made)
            above = " ".join(f"{(images[k] > 0.42).mean():.3f}" for images in made)
            print(f"{transform:8s} {name:20s} {own:>22s} {firsts:>14s} {means:>17s} "
                  f"{above:>20s}", flush=True)
        rows[transform] = [image for images in made for image in images]
    path = out / f"stripes_{args.steps}.png"
    montage(rows, path)
    print(f"montage: {path} (each seed's {len(CLASSES)} classes in turn)")


if __name__ == "__main__":
    sys.exit(main())
