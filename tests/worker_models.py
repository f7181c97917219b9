"""Models for calls spread over Ray workers, in a module of their own as a user's would
be: the workers import them from the source the call sends along. Each model knows the
process that built it, so that it can act differently on a worker."""

import os
import signal
import time

import numpy as np
import torch

SIZE = 8
CLASSES = 6


def linear_weights(seed=4):
    return np.random.default_rng(seed).normal(size=(CLASSES, 3 * SIZE * SIZE)).astype(np.float32)


class OnWorker(torch.nn.Module):
    """A linear model without bias that knows the process it was built in."""

    def __init__(self):
        super().__init__()
        self.linear = torch.nn.Linear(3 * SIZE * SIZE, CLASSES, bias=False)
        with torch.no_grad():
            self.linear.weight.copy_(torch.from_numpy(linear_weights()))
        self.home = os.getpid()

    def on_worker(self):
        return os.getpid() != self.home

    def forward(self, x):
        return self.linear(x.flatten(1))


class FailsOnWorker(OnWorker):
    def forward(self, x):
        if self.on_worker():
            raise ValueError("the model failed on a worker")
        return super().forward(x)


def first_claims(folder, kind, times):
    """Whether this is one of the first `times` claims of `kind` in `folder`, across
    processes: each claim creates the next numbered file that does not exist yet."""
    for number in range(times):
        try:
            os.close(os.open(os.path.join(folder, f"{kind}-{number}"),
                             os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            continue
        return True
    return False


class LosesWorkers(OnWorker):
    """Kills the worker process that runs it (by its pid) the first `running` times that a
    worker runs a batch, and the first `taking` times that a worker takes the model
    (unpickles it); with `taking_after_running`, a worker taking the model dies only once
    one died running, as the replacement of a worker lost mid-batch. Each death leaves a
    numbered file in `folder`."""

    def __init__(self, folder, running=0, taking=0, taking_after_running=False):
        super().__init__()
        self.folder, self.running, self.taking = str(folder), running, taking
        self.taking_after_running = taking_after_running

    def __setstate__(self, state):
        super().__setstate__(state)
        waited = self.taking_after_running and not os.path.exists(
            os.path.join(self.folder, "running-0"))
        if self.on_worker() and not waited and first_claims(self.folder, "taking", self.taking):
            os.kill(os.getpid(), signal.SIGKILL)

    def forward(self, x):
        if self.on_worker() and first_claims(self.folder, "running", self.running):
            os.kill(os.getpid(), signal.SIGKILL)
        return super().forward(x)


class CannotBeTaken(OnWorker):
    """A model that a worker cannot rebuild: a module it needs is missing there."""

    def __setstate__(self, state):
        super().__setstate__(state)
        if self.on_worker():
            raise ModuleNotFoundError("No module named 'only_on_the_caller'")


class Slow(OnWorker):
    """Takes `seconds` over each batch on a worker, having left a file "working" in
    `folder`; each worker that takes the model leaves a file "worker-PID" there."""

    def __init__(self, folder, seconds):
        super().__init__()
        self.folder, self.seconds = str(folder), seconds

    def __setstate__(self, state):
        super().__setstate__(state)
        if self.on_worker():
            open(os.path.join(self.folder, f"worker-{os.getpid()}"), "w").close()

    def forward(self, x):
        if self.on_worker():
            open(os.path.join(self.folder, "working"), "w").close()
            time.sleep(self.seconds)
        return super().forward(x)


class FailsOnBatchesOf(OnWorker):
    """Fails on a worker for every batch of `rows` images: a call's batch that fails late."""

    def __init__(self, rows):
        super().__init__()
        self.rows = rows

    def forward(self, x):
        if self.on_worker() and len(x) == self.rows:
            raise ValueError(f"the model failed on a batch of {self.rows}")
        return super().forward(x)
