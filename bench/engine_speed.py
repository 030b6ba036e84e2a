#!/usr/bin/python3
"""Speed of kolt's fast and exact engines against OpenCV at 512², 2048² and 4096², and the
fast engine's quality against the exact one.

    cmake --preset release && cmake --build build/release --target kolt_bench_tool
    /usr/bin/python3 bench/engine_speed.py --out docs/benchmarks/engine_speed.md

Run it with the Debian interpreter /usr/bin/python3 (python3-opencv, python3-numpy); a
missing package is named and the run exits with status 77.

What is measured, all in one run so that the ratios compare like with like:
- Speed: square mosaics of the 512 x 512 photographs of --images (flipped in turn so that
  no two neighbours are alike) at every size of --sizes, with Gaussian noise of every sigma of
  --sigmas (0..255 scale). kolt's default profile's first stage (the engines' work; the second stage has
  its own report) on the fast and the exact engine at every
  thread count of --threads (0: all cores), timed inside kolt_bench_tool (the fastest of
  --repeat calls in one process); OpenCV fastNlMeansDenoising (template 7, search 21, h = 0.9
  sigma, about where the quality report's tuning lands; its time hardly depends on h) on the
  8-bit noisy image, on one thread (cv2.setNumThreads(1)) and on its own threads, the fastest
  of --repeat calls. Rounds go method by method, so that load changes on the shared machine
  fall on every method alike. Peak memory is kolt_bench_tool's resident high-water mark.
- Quality: every grey photograph of --images at every sigma of --psnr-sigmas, fast against
  exact engine (default profile, all cores): PSNR (peak 1, output clipped to 0..1) and the
  difference, which must stay within 0.01 dB.

--smoke runs a 96 x 96 mosaic at sigma 25 on 1 and 2 threads and one photograph crop for the
quality check (CI checks with it that the script still works).
"""

import argparse
import datetime
import importlib
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

SKIP_STATUS = 77
REPO = Path(__file__).resolve().parents[1]
TOOL_CANDIDATES = [REPO / "build" / "release" / "bench" / "kolt_bench_tool"]
for module, package in [("numpy", "python3-numpy"), ("cv2", "python3-opencv")]:
    try:
        importlib.import_module(module)
    except ImportError:
        print(f"engine_speed.py: missing {package} (Python module {module}) for {sys.executable}", file=sys.stderr)
        sys.exit(SKIP_STATUS)

import cv2  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import denoise_seconds, fmt, make_noisy, peak_rss_bytes, psnr, run_command, write_report  # noqa: E402

OPENCV_H = 0.9
PSNR_TOLERANCE = 0.01


def photographs(folder):
    return sorted(p for p in Path(folder).glob("*.png") if cv2.imread(str(p), cv2.IMREAD_UNCHANGED).ndim == 2)


def mosaic(folder, size):
    tiles = [cv2.imread(str(p), cv2.IMREAD_GRAYSCALE) for p in photographs(folder)]
    tiles = [t for t in tiles if t.shape == (512, 512)]
    if not tiles:
        raise SystemExit("engine_speed.py: no 512 x 512 grey photograph in the images folder")
    out = np.zeros((size, size), np.float64)
    k = 0
    for i in range(0, size, 512):
        for j in range(0, size, 512):
            t = tiles[k % len(tiles)]
            t = [t, t[:, ::-1], t[::-1, :], t[::-1, ::-1]][(k // len(tiles)) % 4]
            h, w = min(512, size - i), min(512, size - j)
            out[i:i + h, j:j + w] = t[:h, :w] / 255.0
            k += 1
    return out


def to_uint8(x):
    return np.clip(np.rint(x * 255.0), 0, 255).astype(np.uint8)


def run_tool(tool, raw, shape, sigma, threads, exact, repeat, output=None):
    cmd = [str(tool), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]), "--order", "row",
           "--sigma", f"{sigma:g}", "--profile", "default", "--repeat", str(repeat),
           "--set", f"threads={threads}", "--set", f"exact={'true' if exact else 'false'}", "--set", "stages=1"]
    if output is not None:
        cmd += ["--output", str(output)]
    stdout = run_command(cmd)
    return min(denoise_seconds(stdout)), peak_rss_bytes(stdout)


def opencv_time(u8, sigma, threads, repeat):
    cv2.setNumThreads(threads)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        cv2.fastNlMeansDenoising(u8, None, h=float(OPENCV_H * sigma), templateWindowSize=7, searchWindowSize=21)
        best = min(best, time.perf_counter() - start)
    return best


def speed_section(args, tool, workdir, cores, log):
    md = []
    targets = []
    default_threads = cv2.getNumThreads()
    for size in args.sizes:
        clean = mosaic(args.images, size)
        for sigma in args.sigmas:
            noisy = make_noisy(clean, f"mosaic{size}", sigma)
            raw = workdir / f"mosaic{size}_{sigma}.f64"
            noisy.astype("<f8").tofile(raw)
            u8 = to_uint8(noisy)
            repeat = args.repeat if size < 4096 else max(1, args.repeat - 1)
            kolt = {}
            for engine in ("fast", "exact"):
                for t in args.threads:
                    kolt[(engine, t)] = run_tool(tool, raw, noisy.shape, sigma, t, engine == "exact", repeat)
                    log(f"{size}² σ {sigma} kolt {engine} threads {t or cores}: {kolt[(engine, t)][0]:.3f} s")
            cv_one = opencv_time(u8, sigma, 1, repeat)
            cv_all = opencv_time(u8, sigma, default_threads, repeat)
            log(f"{size}² σ {sigma} OpenCV: one thread {cv_one:.3f} s, {default_threads} threads {cv_all:.3f} s")
            raw.unlink()
            mp = size * size / 1e6
            md += [f"### {size} x {size}, σ = {sigma}", "",
                   f"OpenCV: {cv_one:.3f} s on one thread ({cv_one / mp:.2f} s/MP), {cv_all:.3f} s on its "
                   f"{default_threads} threads (speed-up {cv_one / cv_all:.1f}).", "",
                   "| engine | threads | seconds | s/MP | ÷ OpenCV 1 thread | ÷ OpenCV threaded | speed-up | "
                   "efficiency | peak MiB |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
            for engine in ("fast", "exact"):
                one = kolt[(engine, args.threads[0])][0] if args.threads[0] == 1 else None
                for t in args.threads:
                    sec, peak = kolt[(engine, t)]
                    n = t or cores
                    speedup = one / sec if one else None
                    eff = speedup / n * 100 if speedup else None
                    md.append(f"| {engine} | {n} | {sec:.3f} | {sec / mp:.2f} | {sec / cv_one:.2f} | "
                              f"{sec / cv_all:.2f} | {fmt(speedup, 1)} | {fmt(eff, 0)} % | "
                              f"{fmt(peak / 2**20 if peak else None, 0)} |")
            md.append("")
            fast = {t: kolt[("fast", t)][0] for t in args.threads}
            if 1 in fast:
                targets.append((f"one thread ≤ 0.8 × OpenCV one thread, {size}², σ {sigma}", fast[1] / cv_one, 0.8,
                                size in (512, 2048)))
            if 0 in fast:
                targets.append((f"all cores ≤ 0.5 × OpenCV threaded, {size}², σ {sigma}", fast[0] / cv_all, 0.5,
                                size in (2048, 4096)))
            if 1 in fast and 8 in fast:
                targets.append((f"efficiency at 8 threads ≥ 85 %, {size}², σ {sigma}", fast[1] / fast[8] / 8, 0.85,
                                size in (2048, 4096)))
            if 1 in fast and 0 in fast:
                targets.append((f"efficiency on {cores} cores ≥ 75 %, {size}², σ {sigma}",
                                fast[1] / fast[0] / cores, 0.75, size in (2048, 4096)))
    return md, targets


def quality_section(args, tool, workdir, log):
    md = ["| photograph | σ | fast PSNR | exact PSNR | fast − exact (dB) |", "|---|---:|---:|---:|---:|"]
    worst = 0.0
    for path in photographs(args.images):
        clean = cv2.imread(str(path), cv2.IMREAD_GRAYSCALE).astype(np.float64) / 255.0
        if args.smoke:
            clean = clean[:96, :96]
        for sigma in args.psnr_sigmas:
            noisy = make_noisy(clean, path.name, sigma)
            raw = workdir / "photo.f64"
            noisy.astype("<f8").tofile(raw)
            result = {}
            for engine in ("fast", "exact"):
                out = workdir / f"out_{engine}.f64"
                run_tool(tool, raw, noisy.shape, sigma, 0, engine == "exact", 1, output=out)
                result[engine] = psnr(clean, np.clip(np.fromfile(out, "<f8").reshape(noisy.shape), 0.0, 1.0))
            diff = result["fast"] - result["exact"]
            worst = max(worst, abs(diff))
            md.append(f"| {path.stem} | {sigma} | {result['fast']:.3f} | {result['exact']:.3f} | {diff:+.4f} |")
            log(f"{path.stem} σ {sigma}: fast {result['fast']:.3f} dB, exact {result['exact']:.3f} dB")
        if args.smoke:
            break
    return md, worst


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", type=Path, default=REPO / "data" / "images")
    parser.add_argument("--tool", type=Path, default=Path(os.environ["KOLT_BENCH_TOOL"])
                        if "KOLT_BENCH_TOOL" in os.environ else None)
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048, 4096])
    parser.add_argument("--sigmas", type=int, nargs="+", default=[10, 25])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 0],
                        help="kolt thread counts, 0 for all cores; 1 first for the speed-ups")
    parser.add_argument("--psnr-sigmas", type=int, nargs="+", default=[5, 10, 15, 25, 35, 50])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-quality", action="store_true")
    parser.add_argument("--skip-speed", action="store_true")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--out", type=Path, help="Markdown report to write")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.sigmas, args.threads, args.psnr_sigmas, args.repeat = [96], [25], [1, 2], [25], 1
    tool = args.tool or next((p for p in TOOL_CANDIDATES if p.exists()), None)
    if tool is None or not Path(tool).exists():
        raise SystemExit("engine_speed.py: kolt_bench_tool not found; build it or pass --tool")
    cores = os.cpu_count() or 1
    started = datetime.datetime.now(datetime.timezone.utc)

    def log(line):
        print(line, flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        speed, targets = ([], []) if args.skip_speed else speed_section(args, tool, workdir, cores, log)
        quality, worst = ([], None) if args.skip_quality else quality_section(args, tool, workdir, log)

    md = ["# kolt's engines against OpenCV, by image size and thread count", "",
          f"Written by `bench/engine_speed.py {' '.join(sys.argv[1:])}` on {platform.node()} ({cores} cores, "
          f"{platform.processor() or platform.machine()}), {started:%Y-%m-%d %H:%M} UTC, OpenCV {cv2.__version__}. "
          "Every figure of a table comes from the same run, side by side; the machine is shared, so the "
          "ratios matter more than the seconds.", ""]
    if targets:
        md += ["## Targets (default profile)", "", "| target | measured | limit | met |", "|---|---:|---:|---|"]
        for name, value, limit, counted in targets:
            if not counted:
                continue
            met = value <= limit if "efficiency" not in name else value >= limit
            shown = f"{value * 100:.0f} %" if "efficiency" in name else f"{value:.2f}"
            shown_limit = f"{limit * 100:.0f} %" if "efficiency" in name else f"{limit:.2f}"
            md.append(f"| {name} | {shown} | {shown_limit} | {'yes' if met else '**no**'} |")
        md.append("")
    if speed:
        md += ["## Speed", "", "Seconds are the fastest call; speed-up and efficiency against the same engine on "
               "one thread; peak MiB is kolt_bench_tool's resident high-water mark (input, output and work "
               "memory).", ""] + speed
    if quality:
        md += ["## Fast engine against exact engine: PSNR", "",
               f"Largest difference {worst:.4f} dB (limit {PSNR_TOLERANCE} dB): "
               f"{'within' if worst <= PSNR_TOLERANCE else '**outside**'}.", ""] + quality + [""]
    write_report("\n".join(md) + "\n", args.out)
    # A 96 x 96 crop has too few bands for the tolerance to mean anything.
    return 0 if args.smoke or worst is None or worst <= PSNR_TOLERANCE else 1


if __name__ == "__main__":
    sys.exit(main())
