"""Models for calls spread over Ray workers, in a module of their own as a user's would
be: the workers import them from the source the call sends along. Each model knows the
process that built it, so that it can act differently on a worker."""

import os
import signal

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


class DiesOnce(OnWorker):
    """Kills the first worker process that runs it (by its pid), once per marker file:
    a worker lost in the middle of a batch."""

    def __init__(self, marker):
        super().__init__()
        self.marker = str(marker)

    def forward(self, x):
        if self.on_worker():
            try:
                os.close(os.open(self.marker, os.O_CREAT | os.O_EXCL))
            except FileExistsError:
                pass
            else:
                os.kill(os.getpid(), signal.SIGKILL)
        return super().forward(x)


class FailsOnWorker(OnWorker):
    def forward(self, x):
        if self.on_worker():
            raise ValueError("the model failed on a worker")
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
