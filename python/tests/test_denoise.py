"""kolt.denoise and friends: dtypes and layouts, the command line's bits, bad input, Ctrl-C."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import kolt

from conftest import IMAGES

IMAGES_COLOUR = IMAGES / "colour"


def quantize(pixels, peak):
    """As the image writer rounds: clipped, nearest sample, halves up."""
    return np.floor(np.clip(pixels, 0.0, 1.0) * peak + 0.5)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32, np.float64])
def test_each_dtype_is_the_float64_call_on_its_own_scale(noisy, dtype):
    if np.issubdtype(dtype, np.integer):
        peak = np.iinfo(dtype).max
        image = quantize(noisy, peak).astype(dtype)
        # Integer samples hold their noise clipped to the range, which the call undoes.
        expected = quantize(kolt.denoise(image / peak, 25, clipCorrection=1), peak).astype(dtype)
        assert not np.array_equal(expected, quantize(kolt.denoise(image / peak, 25, clipCorrection=0), peak))
        np.testing.assert_array_equal(kolt.denoise(image, 25, clipCorrection=0),
                                      quantize(kolt.denoise(image / peak, 25, clipCorrection=0), peak))
        # The same samples as floats show their clipping (values at 0 and 1, none beyond).
        np.testing.assert_array_equal(quantize(kolt.denoise(image / peak, 25), peak), expected)
    else:
        image = noisy.astype(dtype)
        expected = kolt.denoise(image.astype(np.float64), 25).astype(dtype)
    out = kolt.denoise(image, 25)
    assert out.dtype == dtype and out.shape == image.shape
    np.testing.assert_array_equal(out, expected)


def test_every_layout_gives_the_same_bits(noisy):
    image = quantize(noisy, 65535).astype(np.uint16)
    expected = kolt.denoise(image, 25)
    wide = np.zeros((image.shape[0] * 2, image.shape[1] * 3), np.uint16)
    wide[::2, ::3] = image
    layouts = {
        "Fortran order": np.asfortranarray(image),
        "strided view": wide[::2, ::3],
        "reversed view": image[::-1, ::-1].copy()[::-1, ::-1],
        "transposed view": np.ascontiguousarray(image.T).T,
        "big-endian": image.astype(">u2"),
    }
    for name, layout in layouts.items():
        np.testing.assert_array_equal(kolt.denoise(layout, 25), expected, err_msg=name)
    # The orientation matters: the method is not transpose-invariant bit for bit.
    assert not np.array_equal(kolt.denoise(image.T, 25).T, expected)


def run_cli(cli, *args):
    done = subprocess.run([str(cli), "denoise", *map(str, args)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.parametrize(
    "sigma, options, flags",
    [
        (25, {}, []),
        (None, {}, []),
        (10, {"profile": "fast", "searchRadius": 6, "threads": 2},
         ["--profile", "fast", "--set", "searchRadius=6", "--threads", "2"]),
        (25, {"exact": True, "stages": 1}, ["--set", "exact=true", "--set", "stages=1"]),
    ],
)
def test_same_bits_as_the_command_line(tmp_path, cli, noisy, sigma, options, flags):
    import cv2

    image = quantize(noisy, 65535).astype(np.uint16)
    assert cv2.imwrite(str(tmp_path / "in.png"), image)
    sigma_flags = [] if sigma is None else ["--sigma", sigma]
    run_cli(cli, tmp_path / "in.png", tmp_path / "out.png", *sigma_flags, *flags)
    written = cv2.imread(str(tmp_path / "out.png"), cv2.IMREAD_UNCHANGED)
    assert written.dtype == np.uint16
    # The tool reads integer samples, so it undoes the clipping's bias.
    np.testing.assert_array_equal(kolt.denoise(image, sigma, clipCorrection=1, **options), written)


def test_estimated_sigma_is_the_one_the_call_uses(clean):
    noisy = quantize(clean + np.random.default_rng(3).normal(0, 15 / 255, clean.shape), 255).astype(np.uint8)
    estimate = kolt.estimate_sigma(noisy)
    assert 12 < estimate < 18
    np.testing.assert_array_equal(kolt.denoise(noisy), kolt.denoise(noisy, estimate))


def test_a_profile_dict_given_back_as_settings_is_the_profile(noisy):
    settings = kolt.profile("fast", 25)
    assert settings["refStep"] == 5 and settings["transform"] == "firstFixedPair"
    np.testing.assert_array_equal(kolt.denoise(noisy, 25, **settings), kolt.denoise(noisy, 25, profile="fast"))
    assert set(kolt.profiles()) >= {"default", "quality", "fast"}


finite = np.full((16, 16), 0.5)
nan = finite.copy()
nan[3, 4] = np.nan


@pytest.mark.parametrize(
    "call, error, rule",
    [
        (lambda: kolt.denoise(finite[None], 25), ValueError, r"H x W \(grey\) or H x W x 3 \(RGB\), was 1 x 16 x 16"),
        (lambda: kolt.denoise(np.zeros(16), 25), ValueError, r"H x W \(grey\) or H x W x 3 \(RGB\), was 16$"),
        (lambda: kolt.denoise(np.zeros((16, 16, 2)), 25), ValueError, r"was 16 x 16 x 2: an alpha channel is not denoised"),
        (lambda: kolt.denoise(np.zeros((16, 16, 4)), 25), ValueError, r"was 16 x 16 x 4: an alpha channel is not denoised"),
        (lambda: kolt.denoise(np.full((16, 16, 3), 0.5), (10, 20)), ValueError, r"a number or 3 numbers \(R, G, B\)"),
        (lambda: kolt.denoise(finite, (10, 20, 30)), ValueError, r"one number for a grey image, was 3"),
        (lambda: kolt.denoise(np.full((16, 16, 3), 0.5), (10, -1, 30)), ValueError, r"sigma must be a finite number"),
        (lambda: kolt.denoise(np.full((16, 16, 3), 0.5), 10, exact=True), ValueError, r"exact must be false for colour"),
        (lambda: kolt.denoise(np.zeros((0, 16)), 25), ValueError, r"must not be empty"),
        (lambda: kolt.denoise(finite[:1, :], 25), ValueError, r"1 x 16 pixels; denoising needs at least 2 pixels"),
        (lambda: kolt.denoise(nan, 25), ValueError, r"finite values; the pixel at row 4, column 5 \(counting from 1\) is NaN"),
        (lambda: kolt.denoise(finite, -1), ValueError, r"sigma must be a finite number of at least 0"),
        (lambda: kolt.denoise(finite, float("inf")), ValueError, r"sigma must be a finite number"),
        (lambda: kolt.denoise(finite, "25"), TypeError, r"sigma must be a number"),
        (lambda: kolt.denoise(finite, 25, searchRadus=4), ValueError, r"unknown parameter 'searchRadus'; the parameters are"),
        (lambda: kolt.denoise(finite, 25, searchRadius=2.5), ValueError, r"searchRadius must be an integer, was '2.5'"),
        (lambda: kolt.denoise(finite, 25, transform="haar"), ValueError, r"transform must be firstFixedPair"),
        (lambda: kolt.denoise(finite, 25, transform=[1]), TypeError, r"transform must be a number or a name"),
        (lambda: kolt.denoise(finite, 25, threads=-2), ValueError, r"threads must be 0 .* or more, was -2"),
        (lambda: kolt.denoise(finite, 25, profile="best"), ValueError, r"unknown profile 'best'; the profiles are"),
        (lambda: kolt.denoise(finite.astype(np.int32), 25), TypeError, r"uint8, uint16, float32 or float64, was int32"),
        (lambda: kolt.denoise(finite > 0, 25), TypeError, r"was bool"),
        (lambda: kolt.denoise(finite.tolist(), 25), TypeError, r"must be a NumPy array"),
        (lambda: kolt.denoise(finite), ValueError, r"no measurable noise .* give sigma"),
        (lambda: kolt.estimate_sigma(finite[:1]), ValueError, r"too small to estimate"),
        (lambda: kolt.profile("default", -3), ValueError, r"sigma must be a finite number"),
        # As on the command line: 0 is no noise level, and 1e300 overflows what follows sigma.
        (lambda: kolt.denoise(finite, 0), ValueError, r"at least 0 and not 0 \(0..255 scale\), was 0$"),
        (lambda: kolt.denoise(finite, np.array(0.0)), ValueError, r"not 0 \(0..255 scale\), was 0.0$"),
        (lambda: kolt.denoise(np.full((16, 16, 3), 0.5), (10, 0, 30)), ValueError, r"each of R, G, B\), was \(10, 0, 30\)"),
        (lambda: kolt.denoise(finite, 1e300), ValueError, r"sigma too large: at most 25500 on the 0..255 scale, was 1e\+300"),
        (lambda: kolt.profile("default", 1e300), ValueError, r"sigma too large"),
    ],
)
def test_bad_input_raises_with_the_rule(call, error, rule):
    with pytest.raises(error, match=rule):
        call()


def test_every_zero_one_setting_takes_a_bool(noisy):
    image = (noisy[:32, :32] * 255).round().astype(np.uint8)
    for flag in (False, True):
        np.testing.assert_array_equal(kolt.denoise(image, 20, clipCorrection=flag),
                                      kolt.denoise(image, 20, clipCorrection=int(flag)))
        np.testing.assert_array_equal(kolt.denoise(image, 20, exact=np.bool_(flag)), kolt.denoise(image, 20, exact=flag))


def test_a_zero_dimensional_array_is_the_number_it_holds(noisy):
    image = (noisy[:32, :32] * 255).round().astype(np.uint8)
    expected = kolt.denoise(image, 20.0)
    for sigma in (np.array(20.0), np.float64(20.0), np.array([20.0]), np.array(20)):
        np.testing.assert_array_equal(kolt.denoise(image, sigma), expected)
    assert kolt.profile("default", np.array(20.0)) == kolt.profile("default", 20)


def test_the_call_releases_the_gil(noisy):
    big = np.tile(noisy, (2, 2))
    ticks = 0
    worker = threading.Thread(target=kolt.denoise, args=(big, 25), kwargs={"threads": 1, "stages": 1})
    worker.start()
    while worker.is_alive():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert ticks > 20


def test_ctrl_c_interrupts_a_long_call():
    # The child starts with SIGINT ignored, as under nohup or a runner that
    # ignores it, and installs the handler this test is about.
    script = textwrap.dedent(
        """
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import numpy as np, kolt
        image = np.random.default_rng(1).random((3000, 3000))
        print("ready", flush=True)
        try:
            kolt.denoise(image, 25, profile="quality", threads=1)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        start = time.monotonic()
        out, _ = proc.communicate(timeout=30)
        assert "interrupted" in out
        assert time.monotonic() - start < 5
    finally:
        if proc.poll() is None:
            proc.kill()


def test_version():
    assert kolt.__version__.count(".") == 2


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity call here")
def test_usable_cpus_follow_the_affinity_mask():
    """threads=0 takes what usable_cpus() gives; a `taskset` of two CPUs gives two."""
    if kolt.usable_cpus() < 2:
        pytest.skip("fewer than two usable CPUs")
    saved = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, sorted(saved)[:2])
        assert kolt.usable_cpus() == 2
    finally:
        os.sched_setaffinity(0, saved)
    assert kolt.usable_cpus() <= len(saved)


def test_colour_is_the_planar_call_of_the_command_line(tmp_path, cli):
    """H x W x 3 gives the bits of `kolt denoise` on the same RGB samples, channels in order."""
    import cv2

    rgb = cv2.cvtColor(cv2.imread(str(IMAGES_COLOUR / "astronaut.png")), cv2.COLOR_BGR2RGB)[100:180, 200:296]
    noisy = np.clip(np.rint(rgb + np.random.default_rng(3).normal(0, 20, rgb.shape)), 0, 255).astype(np.uint8)
    cv2.imwrite(str(tmp_path / "noisy.png"), cv2.cvtColor(noisy, cv2.COLOR_RGB2BGR))
    for sigma, text in ((20, "20"), ((15, 20, 25), "15,20,25")):
        subprocess.run([cli, "denoise", str(tmp_path / "noisy.png"), str(tmp_path / "out.png"), "--sigma", text],
                       check=True, capture_output=True)
        expected = cv2.cvtColor(cv2.imread(str(tmp_path / "out.png")), cv2.COLOR_BGR2RGB)
        out = kolt.denoise(noisy, sigma, clipCorrection=1)
        assert out.dtype == np.uint8 and out.shape == noisy.shape
        np.testing.assert_array_equal(out, expected)
    # Each channel stays with its own: far nearer its input than another channel's.
    out = kolt.denoise(noisy, 20).astype(float)
    for c in range(3):
        own = np.abs(out[..., c] - noisy[..., c]).mean()
        assert all(own < np.abs(out[..., c] - noisy[..., k]).mean() for k in range(3) if k != c)


def test_colour_layouts_and_estimated_levels():
    rng = np.random.default_rng(5)
    clean = np.stack([np.linspace(0.2, 0.8, 48 * 40).reshape(48, 40), np.full((48, 40), 0.4),
                      np.tile(np.linspace(0.1, 0.6, 40), (48, 1))], axis=-1)
    noisy = clean + rng.normal(0, 20 / 255, clean.shape)
    expected = kolt.denoise(noisy, 20)
    np.testing.assert_array_equal(kolt.denoise(np.asfortranarray(noisy), 20), expected)
    np.testing.assert_array_equal(kolt.denoise(np.moveaxis(np.moveaxis(noisy, -1, 0).copy(), 0, -1), 20), expected)
    np.testing.assert_array_equal(kolt.denoise(noisy, (20, 20, 20)), expected)
    levels = kolt.estimate_sigma(noisy)
    assert isinstance(levels, tuple) and len(levels) == 3
    assert all(abs(level - 20) < 5 for level in levels)
