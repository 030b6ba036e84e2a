"""kolt.denoise_poisson and kolt.estimate_poisson_gaussian."""

import numpy as np
import pytest

import kolt


def scene(peak, shape=(64, 64)):
    i, j = np.mgrid[0:shape[0], 0:shape[1]]
    y = 0.2 + 0.6 * (i + j) / (shape[0] + shape[1])
    y[16:32, 16:40] = 0.9
    return peak * y


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
def test_counts_of_every_dtype_come_back_as_estimates_of_the_mean(dtype):
    y = scene(30)
    z = np.random.default_rng(1).poisson(y).astype(dtype)
    out = kolt.denoise_poisson(z, 1.0, 0.0)
    assert out.dtype == (np.float32 if dtype == np.float32 else np.float64)
    assert out.shape == z.shape
    assert np.mean((out - y) ** 2) < np.mean((z - y) ** 2) / 3
    # Unbiased: the mean count survives the transform and its inverse.
    assert abs(out.mean() - y.mean()) < 0.02 * y.mean()


def test_parameters_are_estimated_when_left_out_and_returned():
    y = scene(200, (512, 512))
    rng = np.random.default_rng(2)
    z = 2.0 * rng.poisson(y / 2.0) + rng.normal(0, 6.0, y.shape)
    a, b = kolt.estimate_poisson_gaussian(z)
    assert a == pytest.approx(2.0, rel=0.1)
    assert np.sqrt(b) == pytest.approx(6.0, rel=0.2)
    out, models = kolt.denoise_poisson(z, return_parameters=True)
    assert models == [(a, b)]
    assert np.mean((out - y) ** 2) < np.mean((z - y) ** 2) / 3


def test_colour_takes_one_model_or_one_per_channel():
    y = np.stack([scene(20, (192, 192)), scene(10, (192, 192)), scene(40, (192, 192))], axis=2)
    z = np.random.default_rng(3).poisson(y).astype(np.float64)
    out = kolt.denoise_poisson(z, (1.0, 1.0, 1.0), 0.0)
    assert out.shape == z.shape
    assert np.mean((out - y) ** 2) < np.mean((z - y) ** 2) / 3
    (ar, ag, ab), _ = kolt.estimate_poisson_gaussian(z)
    assert ar == pytest.approx(1.0, rel=0.2) and ab == pytest.approx(1.0, rel=0.2)


def test_passes_mixed_reaches_the_mix_of_bins_and_other_words_are_refused():
    # Five counts: two passes, by default on fine bins alone; flat, so the coarser bins take a share.
    z = np.random.default_rng(5).poisson(np.full((64, 64), 5.0)).astype(np.float64)
    mixed = kolt.denoise_poisson(z, 1.0, 0.0, passes="mixed")
    assert np.isfinite(mixed).all() and not np.array_equal(mixed, kolt.denoise_poisson(z, 1.0, 0.0))
    with pytest.raises(ValueError, match='passes must be None, "mixed" or a tuple'):
        kolt.denoise_poisson(z, 1.0, 0.0, passes="best")


@pytest.mark.parametrize("a, b, message", [
    (-1.0, 0.0, "a must be a finite number of at least 0, was -1"),
    (float("nan"), 0.0, "a must be"),
    (1.0, -2.0, "b must be a finite number of at least 0, was -2"),
    (0.0, 0.0, "a and b must not both be 0"),
    ((1.0, 2.0), 0.0, "a must be one number, was 2"),
])
def test_bad_parameters_are_refused_by_name(a, b, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        kolt.denoise_poisson(np.ones((32, 32)), a, b)
