"""kolt.dask on a LocalCluster of worker processes: stacks equal local calls, tiles stay within the bound."""

import os

import numpy as np
import pytest

import kolt

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
import kolt.dask  # noqa: E402

from conftest import add_noise, photograph  # noqa: E402

# The bound docs/python.md states for denoise_large's tiles against the
# whole-image call, in grey levels of 255 and dB of PSNR against the clean image.
SEAM_RMS = 2.0
SEAM_PSNR = 0.05


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


def test_workers_are_other_processes_with_kolt(client):
    pids = client.run(os.getpid)
    assert len(pids) == 2 and os.getpid() not in pids.values()
    assert set(client.run(lambda: kolt.__version__).values()) == {kolt.__version__}
    assert set(client.run(kolt.dask.threads_per_task).values()) == {max(1, kolt.usable_cpus() // 2)}


@pytest.mark.parametrize("sigma, frames_per_task", [(25, 1), (None, 2)])
def test_a_stack_equals_local_calls(client, noisy, sigma, frames_per_task):
    frames = np.stack([noisy, noisy[::-1], 0.5 * noisy, np.fliplr(noisy)])
    frames = np.floor(np.clip(frames, 0, 1) * 255 + 0.5).astype(np.uint8)
    result = kolt.dask.denoise_stack(frames, sigma, frames_per_task=frames_per_task, profile="fast")
    assert result.numblocks[0] == 4 // frames_per_task
    out = result.compute()
    assert out.dtype == np.uint8 and out.shape == frames.shape
    for frame, estimate in zip(frames, out):
        np.testing.assert_array_equal(estimate, kolt.denoise(frame, sigma, profile="fast"))


def psnr(a, b):
    return 10 * np.log10(1.0 / np.mean((a - b) ** 2))


@pytest.fixture(scope="module")
def scene():
    clean = photograph("brick")[:300, :330]
    return clean, add_noise(clean, 25, seed=5)


def test_every_tile_takes_the_central_tiles_threshold(client, scene):
    _, noisy = scene
    centre = noisy[100:200, 115:215]  # tile=100 on 300 x 330: the tile at the centre
    scale = kolt._threshold_scale(centre, 25, profile="quality")
    tiled = kolt.dask.denoise_large(da.from_array(noisy, chunks=50), 25, tile=100, profile="quality")
    given = kolt.dask.denoise_large(da.from_array(noisy, chunks=50), 25, tile=100, profile="quality",
                                    thresholdScale=scale)
    np.testing.assert_array_equal(tiled.compute(), given.compute())


def test_tiles_stay_within_the_stated_bound(client, scene):
    clean, noisy = scene
    whole = kolt.denoise(noisy, 25)
    tiled = kolt.dask.denoise_large(noisy, 25, tile=96)
    assert tiled.numblocks == (3, 3)  # the last 12 and 42 pixels are thinner than the overlap
    out = tiled.compute()
    assert out.shape == noisy.shape
    rms = np.sqrt(np.mean((out - whole) ** 2)) * 255
    assert rms < SEAM_RMS
    assert abs(psnr(out, clean) - psnr(whole, clean)) < SEAM_PSNR


@pytest.mark.parametrize("exact, stages, tolerance", [(True, 1, 0.0), (True, 2, 1e-11), (False, 2, 1e-11)])
def test_tiles_on_a_regular_grid_are_the_whole_image(client, scene, exact, stages, tolerance):
    # With a fixed reference step nothing chains across a tile's edge, so an
    # overlap of depth_for's reach gives every pixel: the exact engine's first
    # stage bit for bit; otherwise a tile sums a pixel's contributions in
    # another grouping, which can change the last bits.  The threshold is
    # given: tiles take the central tile's measured one, the whole image
    # measures its own.
    _, noisy = scene
    options = {"profile": "quality", "stages": stages, "exact": exact, "thresholdScale": 1.0}
    whole = kolt.denoise(noisy, 25, **options)
    tiled = kolt.dask.denoise_large(da.from_array(noisy, chunks=50), 25, tile=100, **options)
    np.testing.assert_allclose(tiled.compute(), whole, rtol=0, atol=tolerance)


@pytest.mark.parametrize(
    "call, rule",
    [
        (lambda a: kolt.dask.denoise_stack(a, 25, searchRadus=3), r"unknown parameter 'searchRadus'"),
        (lambda a: kolt.dask.denoise_stack(a, -1), r"sigma must be a finite number"),
        (lambda a: kolt.dask.denoise_stack(a[0], 25), r"three-dimensional \(frames x H x W\), was 2"),
        (lambda a: kolt.dask.denoise_stack(a, 25, frames_per_task=0), r"frames_per_task must be"),
        (lambda a: kolt.dask.denoise_large(a, 25), r"two-dimensional \(H x W\), was 3"),
        (lambda a: kolt.dask.denoise_large(a[0], 25, tile=16), r"tile must be at least the overlap depth"),
    ],
)
def test_bad_options_raise_before_any_task(call, rule):
    with pytest.raises(ValueError, match=rule):
        call(da.zeros((2, 64, 64), chunks=(1, 64, 64)))


@pytest.mark.parametrize(
    "call, error, rule",
    [
        # The caller's numbers: the tile as given, then what it was rounded to.
        (lambda a: kolt.dask.denoise_large(a[0], 25, tile=16), ValueError,
         r"tile must be at least the overlap depth \d+, was 16 \(rounded up to 18, a multiple of the reference step 3\)"),
        (lambda a: kolt.dask.denoise_stack(a, np.array(0.0)), ValueError, r"not 0 \(0..255 scale\), was 0.0"),
        (lambda a: kolt.dask.denoise_stack(list(a.compute()), 25), TypeError, r"was list; np.stack\(frames\) makes one"),
        (lambda a: kolt.dask.denoise_large([[0.5] * 64] * 64, 25), TypeError, r"Dask or NumPy array, was list"),
        (lambda a: kolt.dask.denoise_stack(a.astype(np.int32), 25), TypeError, r"uint8, uint16, float32 or float64, was int32"),
        (lambda a: kolt.dask.denoise_large(a[0].astype(np.complex64), 25), TypeError, r"was complex64"),
    ],
)
def test_bad_arrays_raise_when_the_graph_is_built(call, error, rule):
    with pytest.raises(error, match=rule):
        call(da.zeros((2, 64, 64), chunks=(1, 64, 64)))


# count, radius, options; levels: 1, or 1 + the coarse levels (the
# profile's coarse pass at strong noise, or flat content), each cut into the
# same parts, a frame then put together from its levels.  Every case is cut
# into parts: each stage once per reference frame, the sums near a cut put
# together from both parts.
@pytest.mark.parametrize("sigma, colour, frames_per_task, side, count, radius, options, levels", [
    (25, False, 4, 32, 13, 1, {}, 1),
    (None, True, 5, 32, 13, 1, {}, 1),
    (25, False, 4, 64, 13, 1, {}, 1),
    # Five parts; a frame's reference frames span two or three blocks of sums.
    (25, False, 8, 32, 40, 3, {}, 1),
    (25, True, 8, 32, 30, 4, {"stages": 1}, 1),
    (20, False, 8, 32, 26, 2, {"dtype": np.float32}, 1),
    # Clipped noise in the later frames only: every part takes the stack's clip correction.
    (25, False, 8, 32, 26, 2, {"dtype": np.float64, "dark": True}, 1),
    (25, False, 8, 32, 20, 0, {}, 1),  # every frame alone: no sums to put together
    (40, False, 8, 64, 20, 1, {}, 2),
    (50, True, 8, 64, 26, 2, {"stages": 1}, 2),
    (25, False, 8, 64, 20, 1, {"flat": True}, 2),
])
def test_frames_on_the_cluster_have_the_local_bits(client, sigma, colour, frames_per_task, side, count, radius,
                                                   options, levels):
    options = dict(options)
    dtype = options.pop("dtype", np.uint8)
    flat = options.pop("flat", False)
    dark = options.pop("dark", False)
    clean = photograph("camera")
    y, x = (30, 40) if side == 32 else (150, 150)
    frames = np.stack([clean[y + t % 13:y + side + t % 13, x + 2 * (t % 13):x + side + 2 * (t % 13)]
                       for t in range(count)])
    if side == 64:
        # Flat frames, then textured ones: a task's own flat share is not the stack's.
        frames[:count if flat else 7] = np.linspace(0.3, 0.6, side)[None, None, :]
    if dark:
        frames[count // 2:] *= 0.15
    if colour:
        frames = np.stack([frames, 1 - frames, 0.5 * frames + 0.2], axis=-1)
    frames = np.clip(add_noise(frames, sigma or 20), 0, 1)
    frames = np.floor(frames * 255 + 0.5).astype(np.uint8) if dtype == np.uint8 else frames.astype(dtype)
    result = kolt.dask.denoise_frames(frames, sigma, temporal_radius=radius, frames_per_task=frames_per_task,
                                      **options)
    assert len(result.chunks[0]) > 1
    keys = [str(key) for key in dict(result.__dask_graph__())]
    assert any("_part_stage" in key for key in keys)
    assert (levels > 1) == any("_part_fuse" in key for key in keys)
    local = kolt.denoise_frames(frames, sigma, temporal_radius=radius, **options)
    computed = result.compute()
    assert computed.dtype == local.dtype and computed.shape == local.shape
    np.testing.assert_array_equal(computed, local)
    if dark:
        # The stack shows its clipping, and the parts were given it.
        unclipped = kolt.denoise_frames(frames, sigma, temporal_radius=radius, clipCorrection=0, **options)
        assert not np.array_equal(local, unclipped)


def test_frames_bad_arguments_are_named_before_any_task():
    frames = np.zeros((4, 16, 16), np.uint8)
    for kwargs, message in [({"frames_per_task": 0}, "frames_per_task"), ({"searchRadius": -1}, "searchRadius")]:
        with pytest.raises(ValueError, match=message):
            kolt.dask.denoise_frames(frames, 25, **kwargs)
    with pytest.raises(ValueError, match="T x H x W"):
        kolt.dask.denoise_frames(frames[0], 25)
