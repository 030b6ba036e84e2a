"""kolt.denoise_frames: shapes and dtypes, one frame as the single-image call, thread counts, gain over
frame-by-frame denoising, the stack noise estimate and bad input."""

import numpy as np
import pytest

import kolt

from conftest import photograph


def moving(count=5, size=48, step=(1, 2), seed=3, sigma255=25, colour=False):
    """A crop window moving over a photograph, with independent noise per frame."""
    clean_image = photograph("camera")
    frames = np.stack([clean_image[40 + step[0] * t:40 + step[0] * t + size, 60 + step[1] * t:60 + step[1] * t + size]
                       for t in range(count)])
    if colour:
        frames = np.stack([frames, 0.8 * frames + 0.1, 1 - frames], axis=-1)
    noisy = frames + np.random.default_rng(seed).normal(0, sigma255 / 255, frames.shape)
    return frames, noisy


def psnr(a, b):
    return 10 * np.log10(1 / np.mean((np.asarray(a, float) - b) ** 2))


@pytest.mark.parametrize("colour", [False, True])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_shapes_and_dtypes_come_back_and_one_frame_is_denoise(colour, dtype):
    _, noisy = moving(count=3, size=32, colour=colour)
    if np.issubdtype(dtype, np.integer):
        peak = np.iinfo(dtype).max
        frames = np.floor(np.clip(noisy, 0, 1) * peak + 0.5).astype(dtype)
    else:
        frames = noisy.astype(dtype)
    out = kolt.denoise_frames(frames, 25, temporal_radius=1)
    assert out.shape == frames.shape and out.dtype == dtype
    np.testing.assert_array_equal(kolt.denoise_frames(frames[:1], 25)[0], kolt.denoise(frames[0], 25))


def test_threads_give_the_same_bits_and_radius_zero_is_frame_by_frame():
    _, noisy = moving(count=4)
    one = kolt.denoise_frames(noisy, 25, threads=1)
    np.testing.assert_array_equal(one, kolt.denoise_frames(noisy, 25, threads=3))
    alone = kolt.denoise_frames(noisy, 25, temporal_radius=0)
    assert not np.array_equal(one, alone)


def test_the_stack_beats_frame_by_frame_on_a_moving_scene():
    clean, noisy = moving(count=6, size=64)
    # Both adapt to the flat share, the stack to its frames' mean.
    alone = np.mean([psnr(kolt.denoise(f, 25), c) for f, c in zip(noisy, clean)])
    stacked = np.mean([psnr(f, c) for f, c in zip(kolt.denoise_frames(noisy, 25), clean)])
    assert stacked > alone + 0.5


def test_the_stack_noise_estimate_is_one_level_per_channel():
    _, grey = moving(count=8, size=64, sigma255=12)
    assert kolt.estimate_frames_sigma(grey) == pytest.approx(12, rel=0.15)
    _, rgb = moving(count=8, size=64, sigma255=12, colour=True)
    assert len(kolt.estimate_frames_sigma(rgb)) == 3
    # An estimated sigma gives the call with that sigma.
    np.testing.assert_array_equal(kolt.denoise_frames(grey), kolt.denoise_frames(grey, kolt.estimate_frames_sigma(grey)))


def test_bad_input_is_named():
    _, noisy = moving(count=3, size=32)
    with_nan = noisy.copy()
    with_nan[2, 5, 5] = np.nan
    cases = [
        (noisy[0], ValueError, "T x H x W"),
        (noisy[..., None].repeat(2, -1), ValueError, "T x H x W x 3"),
        (noisy[:0], ValueError, "at least one frame"),
        (with_nan, ValueError, "frame 2"),
        (noisy.astype(np.int32), TypeError, "dtype"),
    ]
    for frames, error, message in cases:
        with pytest.raises(error, match=message):
            kolt.denoise_frames(frames, 25)
    for kwargs, message in [({"temporal_radius": 17}, "temporalRadius"), ({"trackedMatches": 0}, "trackedMatches"),
                            ({"searchRadius": -1}, "searchRadius"), ({"exact": True}, "exact"),
                            ({"stillFactor": 17}, "stillFactor must be from 0 to 16")]:
        with pytest.raises((ValueError, TypeError), match=message):
            kolt.denoise_frames(noisy, 25, **kwargs)
    with pytest.raises(TypeError, match="temporal_radius"):
        kolt.denoise_frames(noisy, 25, temporal_radius=1.5)
