"""kolt.denoise_frames_poisson and its Dask form: dtypes and shapes, one frame
is the single-image call, a moving sequence gains over frame by frame, the
model comes from the whole stack, bad calls are named."""

import numpy as np
import pytest

import kolt


def moving(peak, count=6, shape=(40, 48), colour=False):
    """A drifting scene of `peak` counts at most, T x H x W (x 3)."""
    i, j = np.mgrid[0:shape[0], 0:shape[1]]
    frames = []
    for t in range(count):
        x = j + 1.5 * t
        y = 0.2 + 0.3 * (np.sin(0.3 * x + 0.1 * i) > 0) + 0.3 * ((x - 24) ** 2 + (i - 20) ** 2 < 100)
        frames.append(np.stack([y, 0.8 * y, 0.6 * y + 0.1], axis=-1) if colour else y)
    return peak * np.stack(frames)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("colour", [False, True])
def test_stacks_of_every_dtype_and_shape_come_back_as_estimates_of_the_mean(dtype, colour):
    y = moving(25, colour=colour)
    z = np.random.default_rng(3).poisson(y).astype(dtype)
    out = kolt.denoise_frames_poisson(z, 1.0, 0.0, temporal_radius=2)
    assert out.shape == z.shape
    assert out.dtype == (np.float32 if dtype == np.float32 else np.float64)
    assert np.mean((out - y) ** 2) < np.mean((z - y) ** 2) / 3
    assert abs(out.mean() - y.mean()) < 0.02 * y.mean()


def test_one_frame_is_the_single_image_call():
    z = np.random.default_rng(4).poisson(moving(5, count=1)).astype(np.float64)
    assert np.array_equal(kolt.denoise_frames_poisson(z, 1.0, 0.5)[0], kolt.denoise_poisson(z[0], 1.0, 0.5))


def test_the_stack_gains_over_frame_by_frame_and_estimates_from_all_frames():
    y = moving(12, count=8)
    rng = np.random.default_rng(5)
    z = 2.0 * rng.poisson(y / 2.0) + rng.normal(0, 1.0, y.shape)
    out, models = kolt.denoise_frames_poisson(z, return_parameters=True)
    assert models == [kolt.estimate_frames_poisson_gaussian(z)]
    alone = np.mean([np.mean((kolt.denoise_poisson(f, *models[0]) - m) ** 2) for f, m in zip(z, y)])
    assert np.mean((out - y) ** 2) < 0.8 * alone


@pytest.mark.parametrize("call, message", [
    (lambda z: kolt.denoise_frames_poisson(z, -1.0, 0.0), "a must be a finite number of at least 0"),
    (lambda z: kolt.denoise_frames_poisson(z, 1.0, (1.0, 2.0)), "b must be one number, was 2"),
    (lambda z: kolt.denoise_frames_poisson(z[0], 1.0, 0.0), "T x H x W"),
    (lambda z: kolt.denoise_frames_poisson(z[:0], 1.0, 0.0), "at least one frame"),
    (lambda z: kolt.denoise_frames_poisson(z, 1.0, 0.0, temporal_radius=40), "temporalRadius must be from 0 to 16"),
    (lambda z: kolt.denoise_frames_poisson(z, 1.0, 0.0, passes=(2, 0.5)), "passes must be"),
    (lambda z: kolt.denoise_frames_poisson(z, 1.0, 0.0, passes="mixed"), "passes must be None or a tuple"),
    (lambda z: kolt.denoise_frames_poisson(np.where(np.arange(z.size).reshape(z.shape) == 5000, np.nan, z), 1.0, 0.0),
     "frame 2:"),
])
def test_bad_calls_are_named(call, message):
    z = np.random.default_rng(6).poisson(moving(10)).astype(np.float64)
    with pytest.raises(ValueError, match=message):
        call(z)


def test_dask_gets_the_local_calls_bits():
    da = pytest.importorskip("dask.array")
    import kolt.dask
    rng = np.random.default_rng(7)
    # About 5 counts: three passes, so each task reaches 4 r n = 12 frames each side.
    z = rng.poisson(moving(12, count=30)).astype(np.uint16)
    local = kolt.denoise_frames_poisson(z, temporal_radius=1)
    result = kolt.dask.denoise_frames_poisson(da.from_array(z, chunks=(3, -1, -1)), temporal_radius=1,
                                              frames_per_task=8)
    assert result.numblocks[0] == 2
    assert np.array_equal(result.compute(scheduler="synchronous"), local)
