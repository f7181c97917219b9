"""PyTorch-only behaviour of quenthor.saliency; what it shares with quenthor.tf_saliency
is tested once for both backends in test_saliency_backends.py."""

import numpy as np
import pytest
import torch
from torchvision.transforms.functional import gaussian_blur

from saliency_backends import Recorder, backend, image, mask_for, run, same_bits


@pytest.fixture
def be():
    return backend("pt")


def test_blur_substrate_is_torchvisions_gaussian_blur(be):
    img = image(32, 32)
    expected = gaussian_blur(torch.from_numpy(img), [5, 5])  # int(sqrt(32)) = 5
    model = be.region_model([(slice(0, 16), slice(0, 16))])
    (input_c, _, _), recorder = run(be, model, mask_for([0]), img, substrate="blur")
    n_input = torch.from_numpy(recorder.logs[-1]["n_input"])
    n_saliency = torch.from_numpy(recorder.logs[-1]["input_a"][:, -1:])
    assert same_bits(input_c, n_input * n_saliency + expected * (1 - n_saliency))


def test_class_that_nothing_lowers_composites_to_the_substrate(be):
    model = be.region_model([(slice(0, 8), slice(0, 8))])
    (input_c, _, _), recorder = run(be, model, mask_for([0, 1]), image(32, 32),
                                    substrate="fade")
    assert recorder.logs[-1]["input_a"][1, -1].max() == 0
    assert torch.count_nonzero(input_c[1]) == 0


@pytest.mark.filterwarnings("ignore:var\\(\\). degrees of freedom:UserWarning")
def test_var_threshold_of_a_single_class_is_a_value_error(be):
    # torch.var of one value is NaN, so no window ever passes.
    recorder = Recorder()
    with pytest.raises(ValueError, match="single class has no variance"):
        be.module.hierarchical_perturbation(be.plain_config(), be.region_model([]),
                                            mask_for([0]), image(16, 16), logger=recorder,
                                            threshold_mode="var")
    assert len(recorder.updates) == 1 and recorder.logs == []


def test_mask_of_list_rows_is_a_type_error(be):
    # A list has no entry-by-entry comparison with 1 of its own.
    recorder = Recorder()
    with pytest.raises(TypeError, match=r"^hierarchical_perturbation: target_mask row 0 is a "
                                        r"list, which does not compare with 1 entry by entry"):
        be.module.hierarchical_perturbation(be.plain_config(), be.region_model([]),
                                            mask_for([0]).tolist(), image(16, 16),
                                            logger=recorder)
    assert len(recorder.updates) == 1 and recorder.logs == []
