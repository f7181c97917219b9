"""Prints the time per call of the objectives and transforms that loop over images or
pairs of images, in both backends, forward and with the gradient (the way an
optimisation step uses them). Run it against two builds to compare them:
    PYTHONPATH=build/dev-NAME/stage .venv/bin/python bench/bench_objectives.py
"""
import os
import timeit

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

# The package's TensorFlow modules load first: they load Triton before TensorFlow.
import quenthor.tf_objectives as tf_objectives  # noqa: E402
import quenthor.tf_transforms as tf_transforms  # noqa: E402
import quenthor.objectives as objectives  # noqa: E402

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import torch  # noqa: E402

SPREAD = ["minimise_logit_variance", "minimise_prob_variance", "minimise_prob_range",
          "minimise_logit_range"]


def per_call_ms(function, number):
    function()  # warm up
    return min(timeit.repeat(function, number=number, repeat=5)) / number * 1e3


def torch_step(loss_of, x):
    def step():
        v = x.clone().requires_grad_()
        loss_of(v).sum().backward()
    return step


def tf_step(loss_of, x):
    v = tf.Variable(x)

    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_sum(loss_of(v))
        tape.gradient(loss, v)
    return step


def cases():
    rng = np.random.default_rng(0)
    for n in (2, 4, 8, 16):
        nchw = rng.uniform(size=(n, 3, 64, 64)).astype(np.float32)
        nhwc = np.moveaxis(nchw, 1, -1).copy()
        yield f"maximise_diversity       pt N={n:<3}", torch_step(
            objectives.maximise_diversity, torch.from_numpy(nchw))
        yield f"maximise_diversity       tf N={n:<3}", tf_step(tf_objectives.maximise_diversity, nhwc)
    for n in (8, 64):
        images_pt, images_tf = torch.zeros(n, 1, 1, 1), tf.zeros([n, 1, 1, 1])
        logits = rng.normal(size=(n, 1000)).astype(np.float32)
        for name in SPREAD:
            pt_f, tf_f = getattr(objectives, name), getattr(tf_objectives, name)
            yield f"{name:24} pt N={n:<3}", torch_step(
                lambda v, f=pt_f: f(images_pt, v), torch.from_numpy(logits))
            yield f"{name:24} tf N={n:<3}", tf_step(lambda v, f=tf_f: f(images_tf, v), logits)
    for n in (8, 32):
        nhwc = rng.uniform(size=(n, 64, 64, 3)).astype(np.float32)
        yield f"normalise_each           tf N={n:<3}", tf_step(tf_transforms.normalise_each, nhwc)
    for n in (8, 32):
        nhwc = rng.uniform(size=(n, 64, 64, 3)).astype(np.float32)
        yield f"minimise_hf              tf N={n:<3}", tf_step(tf_objectives.minimise_hf, nhwc)
        nchw = np.moveaxis(nhwc, -1, 1).copy()
        yield f"minimise_hf              pt N={n:<3}", torch_step(
            objectives.minimise_hf, torch.from_numpy(nchw))


def main():
    torch.set_num_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    tf.config.threading.set_intra_op_parallelism_threads(1)
    print("time per call with its gradient (best of 5), one thread per library")
    for label, step in cases():
        print(f"  {label}  {per_call_ms(step, 20):8.3f} ms")


if __name__ == "__main__":
    main()
