#!/usr/bin/python3
"""kolt from Python: the call's overhead against the C++ call, the peers in the
same process, and denoise_large's tiles against the whole-image call.

    /usr/bin/python3 bench/python_overhead.py --out docs/benchmarks/python.md

Needs the release build (build/release/bench/kolt_bench_tool, and the module
in build/release/python unless kolt is installed), NumPy, OpenCV,
scikit-image and Dask. The machine is shared, so times are compared side by
side: each round times the C++ tool and the Python call (or every method)
one after the other, and the tables give ratios of the medians over rounds.

- Overhead: kolt_bench_tool times kolt::denoise alone on a raw float64 file
  (--repeat calls in one process); the Python side times kolt.denoise on the
  same pixels as a float64 and as a uint8 array. The Python outputs are
  checked to be the tool's bits.
- Peers: kolt and OpenCV's and scikit-image's denoisers on 512 x 512
  photographs at sigma 25, each given the noisy image in the form it takes.
- Tiles: kolt.dask.denoise_large on a 2048 x 2048 mosaic of the photographs
  in 512-pixel tiles against kolt.denoise on the whole image.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
IMAGES = ROOT / "data" / "images"
PHOTOS = ["astronaut", "brick", "camera"]  # the 512 x 512 ones
SIGMA = 25.0

try:
    import kolt
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "release" / "python"))
    import kolt

import cv2  # noqa: E402
import dask  # noqa: E402
import kolt.dask  # noqa: E402
from skimage.restoration import denoise_nl_means, denoise_tv_chambolle, denoise_wavelet  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import cpu_model, psnr, table, tile_image, write_report  # noqa: E402


def photograph(name):
    return cv2.imread(str(IMAGES / f"{name}.png"), cv2.IMREAD_UNCHANGED).astype(np.float64) / 255.0


def mosaic(size):
    """size x size from the 512 x 512 photographs, a different one per tile."""
    return tile_image([photograph(n) for n in PHOTOS], size)


def noisy_of(clean, seed=1):
    return clean + SIGMA / 255.0 * np.random.default_rng(seed).standard_normal(clean.shape)


def median(values):
    return statistics.median(values)


def tool_calls(tool, raw, shape, repeat, threads, output=None):
    cmd = [str(tool), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]),
           "--sigma", str(SIGMA), "--order", "row", "--repeat", str(repeat), "--set", f"threads={threads}"]
    if output:
        cmd += ["--output", str(output)]
    done = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return [float(line.split("=")[1]) for line in done.stdout.splitlines() if line.startswith("denoise_seconds=")]


def timed(call, repeat):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return times, result


def overhead_part(tool, sizes, repeat, threads, work):
    """Per size: the bare C++ call (kolt._kolt._time_core: kolt::denoise on a
    ready column-major float64 buffer, in this process) beside the whole
    Python call on a float64 and on a uint8 array, one after the other in
    every turn, the order reversed every other turn so that load changes fall
    on all three alike. All get the same 8-bit samples (the float64 ones
    divided by 255), so they compute the same bits and differ only in what
    surrounds the core's call. Up to 2048 x 2048 the command-line side's
    kolt_bench_tool is run once as well, and its output checked to be the
    Python call's bits."""
    rows = []
    kolt.denoise(noisy_of(photograph("camera")[:64, :64]), SIGMA)  # the first call's one-time costs
    pairs = kolt._pairs("default", 2, threads, False, {})
    for size in sizes:
        turns = repeat if size <= 512 else max(2, repeat // 2) if size <= 2048 else 2
        clean = mosaic(size) if size >= 512 else photograph("camera")[:size, :size].copy()
        u8 = np.clip(np.floor(noisy_of(clean) * 255.0 + 0.5), 0, 255).astype(np.uint8)
        f64 = u8 / 255.0
        column_major = np.asfortranarray(f64)
        calls = {
            "core": lambda: kolt._kolt._time_core(column_major, SIGMA, "default", pairs),
            "float64": lambda: timed(lambda: kolt.denoise(f64, SIGMA, threads=threads), 1)[0][0],
            # Without the clipping correction integers get by default, so that all do the same work.
            "uint8": lambda: timed(lambda: kolt.denoise(u8, SIGMA, threads=threads, clipCorrection=0), 1)[0][0],
        }
        times = {name: [] for name in calls}
        for turn in range(turns):
            for name in (list(calls) if turn % 2 == 0 else reversed(list(calls))):
                times[name].append(calls[name]())
        result = kolt.denoise(f64, SIGMA, threads=threads)
        assert np.array_equal(kolt.denoise(u8, SIGMA, threads=threads, clipCorrection=0),
                              np.floor(np.clip(result, 0, 1) * 255 + 0.5))
        tool_s = None
        if size <= 2048:
            raw = work / f"noisy{size}.f64"
            f64.astype("<f8").tofile(raw)
            tool_s = tool_calls(tool, raw, f64.shape, 1, threads, work / "tool_out.f64")[0]
            expected = np.fromfile(work / "tool_out.f64", "<f8").reshape(f64.shape)
            assert np.array_equal(result, expected), f"{size}: Python and C++ results differ"
        core, py, py8 = (np.array(times[n]) for n in ("core", "float64", "uint8"))
        # The binding's own work alone, which is quick enough to repeat until it is steady.
        assert np.array_equal(kolt._kolt._round_trip(u8), u8)
        own = [min(timed(lambda: kolt._kolt._round_trip(a), 15)[0]) * 1e3 for a in (f64, u8)]
        rows.append((f"{size} x {size}", turns, median(core), median(py), median(py / core),
                     median(py - core) * 1e3, median(py8 / core), median(py8 - core) * 1e3, tool_s, *own))
        print(f"overhead {size}: core {median(core):.4f} s, Python float64 x{median(py / core):.3f} "
              f"({median(py - core) * 1e3:+.1f} ms), uint8 x{median(py8 / core):.3f}", flush=True)
    return rows


def peer_methods():
    """Each method on the noisy float64 image; the peers' parameters are the
    values the benchmark report's tuning chose for most photographs at sigma 25."""
    s = SIGMA / 255.0

    def to_u8(noisy):
        return np.clip(np.rint(noisy * 255.0), 0, 255).astype(np.uint8)

    return {
        "kolt default, all cores": lambda x: kolt.denoise(x, SIGMA),
        "kolt default, 1 thread": lambda x: kolt.denoise(x, SIGMA, threads=1),
        "kolt default, 1 stage, all cores": lambda x: kolt.denoise(x, SIGMA, stages=1),
        "kolt fast, all cores": lambda x: kolt.denoise(x, SIGMA, profile="fast"),
        "OpenCV fastNlMeansDenoising (h 0.9 sigma, its threads)":
            lambda x: cv2.fastNlMeansDenoising(to_u8(x), None, h=0.9 * SIGMA, templateWindowSize=7,
                                               searchWindowSize=21) / 255.0,
        "scikit-image denoise_nl_means (fast, h 0.5 sigma)":
            lambda x: denoise_nl_means(x, h=0.5 * s, sigma=s, fast_mode=True, patch_size=7, patch_distance=11),
        "scikit-image denoise_wavelet (BayesShrink)":
            lambda x: denoise_wavelet(x, sigma=s, method="BayesShrink", mode="soft", rescale_sigma=True),
        "scikit-image denoise_tv_chambolle (weight 1.2 sigma)": lambda x: denoise_tv_chambolle(x, weight=1.2 * s),
    }


def peers_part(rounds):
    methods = peer_methods()
    cleans = {n: photograph(n) for n in PHOTOS}
    noisies = {n: noisy_of(c, seed=k + 7) for k, (n, c) in enumerate(cleans.items())}
    times = {m: [] for m in methods}
    quality = {m: [] for m in methods}
    for r in range(rounds):
        for name in PHOTOS:
            for method, call in methods.items():
                start = time.perf_counter()
                out = call(noisies[name])
                times[method].append(time.perf_counter() - start)
                if r == 0:
                    quality[method].append(psnr(cleans[name], np.asarray(out, np.float64)))
        print(f"peers: round {r + 1}/{rounds} done", flush=True)
    base = median(times["kolt default, all cores"])
    return [(m, float(np.mean(quality[m])), median(times[m]), median(times[m]) / base) for m in methods]


def tiles_part(size, tile, variants):
    clean = mosaic(size)
    noisy = noisy_of(clean, seed=3)
    rows = []
    for label, options in variants.items():
        start = time.perf_counter()
        whole = kolt.denoise(noisy, SIGMA, **options)
        whole_s = time.perf_counter() - start
        start = time.perf_counter()
        with dask.config.set(scheduler="threads"):
            tiled = kolt.dask.denoise_large(noisy, SIGMA, tile=tile, **options).compute()
        tiled_s = time.perf_counter() - start
        diff = (tiled - whole) * 255.0
        # Grey levels of a uint8 result: what an 8-bit output would show.
        q = lambda a: np.floor(np.clip(a, 0, 1) * 255 + 0.5)  # noqa: E731
        changed_u8 = float(np.mean(q(tiled) != q(whole))) * 100
        rows.append((label, kolt.dask.depth_for(SIGMA, **options), float(np.abs(diff).max()),
                     float(np.sqrt(np.mean(diff ** 2))), float(np.mean(diff != 0)) * 100, changed_u8,
                     psnr(clean, whole), psnr(clean, tiled), tiled_s / whole_s))
        print(f"tiles {label}: max {rows[-1][2]:.3g}, RMS {rows[-1][3]:.3g} grey levels, PSNR whole "
              f"{rows[-1][6]:.3f} tiled {rows[-1][7]:.3f}", flush=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", default=str(ROOT / "build" / "release" / "bench" / "kolt_bench_tool"))
    parser.add_argument("--out", help="write the report (Markdown) here")
    parser.add_argument("--sizes", type=int, nargs="+", default=[64, 512, 2048, 4096])
    parser.add_argument("--threads", type=int, default=8, help="threads of both calls in the overhead part")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=9, help="turns of the overhead part up to 512 x 512")
    parser.add_argument("--tile-size", type=int, default=2048)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and one round: checks the script runs")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.rounds, args.repeat, args.tile_size = [64, 512], 1, 2, 1024
    started = time.time()
    with tempfile.TemporaryDirectory() as tmp:
        overhead = overhead_part(Path(args.tool), args.sizes, args.repeat, args.threads, Path(tmp))
    peers = peers_part(args.rounds)
    tiles = tiles_part(args.tile_size, 512, {
        "default": {}, "fast": {"profile": "fast"}, "quality": {"profile": "quality"},
        "quality, exact engine": {"profile": "quality", "exact": True},
    })

    report = [
        "# kolt from Python",
        "",
        f"Made by `/usr/bin/python3 bench/python_overhead.py` (kolt {kolt.__version__}) in "
        f"{time.time() - started:.0f} s on {os.cpu_count()} cores ({cpu_model()}), a shared machine: every "
        "figure below is a ratio of medians measured side by side in one run, or a time from that run.",
        "Noise sigma 25 (0..255 scale) everywhere; images are the 512 x 512 photographs of data/images "
        f"({', '.join(PHOTOS)}) and mosaics of them.",
        "",
        "## The Python call against the C++ call",
        "",
        "The bare C++ call (`kolt::denoise` on a column-major float64 buffer ready for the core, timed in C++ "
        "in the same process) beside the whole `kolt.denoise` call, which adds checking the array, copying it "
        "into the core's layout (dividing integers by their peak), a worker thread so that Ctrl-C is answered, "
        "and the copy back (rounding integers). One call of each in every turn, the order reversed every other "
        f"turn; ratios and differences are medians over the turns' pairs. Default profile, {args.threads} "
        "threads; the uint8 call without the clipping correction integers get by default. All calls get the "
        "same 8-bit samples and give the same bits; up to 2048 x 2048 the command "
        "line's `kolt_bench_tool` ran once as well and gave them too (its time, one call in a fresh process, "
        "is shown for reference).",
        "",
        table(["image", "turns", "C++ call (s)", "Python float64 (s)", "Python float64 / C++", "difference (ms)",
               "Python uint8 / C++", "difference (ms)", "kolt_bench_tool (s)"],
              [(n, k, f"{c:.4f}", f"{p:.4f}", f"{r:.3f}", f"{d:+.1f}", f"{r8:.3f}", f"{d8:+.1f}",
                "-" if t is None else f"{t:.4f}") for n, k, c, p, r, d, r8, d8, t, *_ in overhead]),
        "",
        "On this shared machine the side-by-side ratios scatter by several per cent either way from one run to "
        "the next, more than the binding adds. What it adds is timed here on its own: `kolt._kolt._round_trip` "
        "runs the same checks and copies in and back without the core (fastest of 15 calls), against the "
        "median C++ call above.",
        "",
        table(["image", "binding's work, float64 (ms)", "share of the C++ call", "binding's work, uint8 (ms)",
               "share of the C++ call"],
              [(row[0], f"{row[9]:.2f}", f"{row[9] / 1e3 / row[2] * 100:.2f} %", f"{row[10]:.2f}",
                f"{row[10] / 1e3 / row[2] * 100:.2f} %") for row in overhead]),
        "",
        "## Against OpenCV and scikit-image, in one process",
        "",
        "Mean PSNR (dB, peak 1) over the three photographs; time is the median of one call per image and "
        f"round over {args.rounds} rounds, every method in turn within a round. The peers' parameters are the "
        "values the benchmark report's tuning (docs/benchmarks/README.md) chose for most photographs at "
        "sigma 25; OpenCV gets the 8-bit image it takes.",
        "",
        table(["method", "PSNR (dB)", "time per image (s)", "time / kolt default"],
              [(m, f"{q:.2f}", f"{t:.3f}", f"{r:.2f}") for m, q, t, r in peers]),
        "",
        "## Tiles of kolt.dask.denoise_large against the whole image",
        "",
        f"A {args.tile_size} x {args.tile_size} mosaic in tiles of 512 with the default overlap "
        "(`kolt.dask.depth_for`: both stages' reach, on both reference grids), Dask's threaded scheduler. "
        "Differences in grey levels of 255 between the tiled and the whole-image float64 result; the pixels "
        "that differ at all, and those whose 8-bit rounding differs; PSNR of both against the clean mosaic.",
        "",
        table(["profile", "overlap", "max", "RMS", "pixels differing", "8-bit pixels differing",
               "PSNR whole (dB)", "PSNR tiled (dB)", "time tiled / whole"],
              [(p, d, f"{mx:.3g}", f"{rms:.3g}", f"{pct:.1f} %", f"{p8:.2f} %", f"{a:.3f}", f"{b:.3f}",
                f"{t:.2f}") for p, d, mx, rms, pct, p8, a, b, t in tiles]),
        "",
        "With the default and fast profiles the tiles differ from the whole image throughout, not only at "
        "their seams, yet by nothing in quality: a different estimate of the same quality. These profiles "
        "thin out their grid of reference blocks where a group keeps almost nothing, and the step a "
        "reference block sets decides where the next one in its row lies, so the grid of a tile, which "
        "starts afresh at the tile's edge, drifts apart from the whole image's. On the regular grid of the "
        "quality profile the tiles are the whole image's result but for the last bits of sums a tile groups "
        "differently; the exact engine's first stage gives its bits exactly (python/tests/test_dask.py).",
        "",
    ]
    write_report("\n".join(report), args.out)
    if args.out:
        print(f"report written to {args.out}")


if __name__ == "__main__":
    main()
