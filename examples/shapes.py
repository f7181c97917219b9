"""quenthor end to end on a classifier it trains itself, in well under two minutes on two
cores:

1. draws a data set of coloured shapes on noisy backgrounds (red squares, green discs,
   blue triangles, yellow crosses) and trains a small CNN on it for a few seconds;
2. starts the local stand-in dashboard service (tools/dashboard_service.py);
3. runs `generate` in "pt" mode twice: class prototypes with their isolated features,
   then hierarchical perturbation saliency for a few held-out images;
4. prints both sorted result tables, where the images were written and the pages about
   the two calls (open them in a browser), and stops the service.

Run from the repository root after ./setup.sh:
    .venv/bin/python examples/shapes.py
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import torch
from torch import nn

from quenthor.engine import generate

ROOT = Path(__file__).resolve().parents[1]
CLASSES = ["red square", "green disc", "blue triangle", "yellow cross"]
COLOURS = np.array([[0.9, 0.15, 0.1], [0.1, 0.8, 0.2], [0.15, 0.3, 0.95], [0.95, 0.85, 0.1]])
SIZE = 32
DASHBOARD_KEY = "shapes-example-key"

# A 32-pixel CNN gains nothing from more threads, and on a busy machine many threads
# fight each other for the cores.
torch.set_num_threads(min(2, os.cpu_count() or 1))


# ---------------------------------------------------------------------------
# Data and classifier


def shape_mask(kind, rng):
    """A boolean SIZE x SIZE mask of one shape of random size and place."""
    r = rng.integers(5, 9)  # half the shape's extent
    cy, cx = rng.integers(r + 1, SIZE - r - 1, size=2)
    y, x = np.mgrid[:SIZE, :SIZE]
    dy, dx = y - cy, x - cx
    if kind == 0:  # square
        return (np.abs(dy) <= r) & (np.abs(dx) <= r)
    if kind == 1:  # disc
        return dy**2 + dx**2 <= r**2
    if kind == 2:  # triangle, apex up
        return (dy <= r) & (dy >= -r) & (np.abs(dx) <= (dy + r) / 2)
    return ((np.abs(dy) <= r) & (np.abs(dx) <= r // 3)) | (  # cross
        (np.abs(dx) <= r) & (np.abs(dy) <= r // 3))


def make_images(count, rng):
    """Images channels first in [0, 1], and their class labels."""
    labels = rng.integers(0, len(CLASSES), size=count)
    images = rng.uniform(0.0, 0.35, size=(count, 3, SIZE, SIZE))
    for image, label in zip(images, labels):
        colour = np.clip(COLOURS[label] + rng.normal(0, 0.05, size=3), 0, 1)
        image[:, shape_mask(label, rng)] = colour[:, None]
    return torch.tensor(images, dtype=torch.float32), torch.tensor(labels)


def make_classifier():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, len(CLASSES)),
    )


def train(model, images, labels, epochs=4):
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    loss_of = nn.CrossEntropyLoss()
    for _ in range(epochs):
        order = torch.randperm(len(images))
        for start in range(0, len(images), 64):
            batch = order[start:start + 64]
            optimiser.zero_grad()
            loss_of(model(images[batch]), labels[batch]).backward()
            optimiser.step()
    model.eval()
    return model


# ---------------------------------------------------------------------------
# The stand-in dashboard service


def start_dashboard():
    """Starts the service on a free loopback port, points the client at it, and has it
    stopped when the example exits."""
    data_dir = tempfile.mkdtemp(prefix="quenthor-dashboard-")
    service = subprocess.Popen(
        [sys.executable, str(ROOT / "tools" / "dashboard_service.py"), "--api-key",
         DASHBOARD_KEY, "--port", "0", "--data-dir", data_dir],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    # Registered before any run: exit hooks run newest first, so the dashboard client's
    # own hooks, which end each job once more at exit, still find the service.
    atexit.register(stop_dashboard, service, data_dir)
    base_url = service.stdout.readline().strip()  # the service prints it once listening
    if not base_url:
        raise RuntimeError("the stand-in dashboard service did not start")
    os.environ["QUENTHOR_DASHBOARD_URL"] = base_url
    return base_url


def stop_dashboard(service, data_dir):
    service.terminate()
    service.wait(timeout=30)
    shutil.rmtree(data_dir, ignore_errors=True)


# ---------------------------------------------------------------------------


def main():
    started = time.perf_counter()
    rng = np.random.default_rng(0)
    torch.manual_seed(0)

    images, labels = make_images(2400, rng)
    model = train(make_classifier(), images[:2000], labels[:2000])
    with torch.no_grad():
        accuracy = (model(images[2000:]).argmax(1) == labels[2000:]).float().mean().item()
    print(f"Trained a small CNN on {len(CLASSES)} shapes: held-out accuracy {accuracy:.1%} "
          f"({time.perf_counter() - started:.0f} s)")

    pd.set_option("display.width", 200)
    pd.set_option("display.max_colwidth", 60)
    config = {
        "quenth_api_key": DASHBOARD_KEY,
        "input_dim": [3, SIZE, SIZE],
        "max_steps": 300,
        "log_freq": 100,
        "lr": 0.05,
        "isolation_lr": 0.1,
        "transform": "s",
        "hf_weight": 10,  # smooth prototypes: shapes and colours, not pixel noise
        "max_isolate_classes": 2,
    }

    base_url = start_dashboard()
    print(f"Stand-in dashboard service at {base_url}")

    # One prototype per class, each with its two strongest classes isolated.
    prototypes, _ = generate("shapes-example", model, CLASSES, config,
                             target_classes=list(range(len(CLASSES))), device="cpu", mode="pt")
    print("\nPrototypes, by entanglement:")
    print(prototypes.to_string(index=False))
    # Each call writes quenth_files/report.html, which the next call replaces: this one's
    # page is kept beside it, where its relative links to the images still hold.
    shutil.copy("quenth_files/report.html", "quenth_files/prototypes.html")

    # Saliency of held-out images by hierarchical perturbation.
    saliency, _ = generate("shapes-example", model, CLASSES,
                           {**config, "use_hipe": True, "max_isolate_classes": 1},
                           samples=images[2000:2004], device="cpu", mode="pt")
    print("\nSaliency of the last held-out image, by probability:")
    print(saliency.to_string(index=False))

    print(f"\nImages written to {Path('quenth_files').resolve()}"
          f" (done in {time.perf_counter() - started:.0f} s)")
    print(f"Pages about the calls: {Path('quenth_files/prototypes.html').resolve().as_uri()}"
          f" and {Path('quenth_files/report.html').resolve().as_uri()}")


if __name__ == "__main__":
    main()
