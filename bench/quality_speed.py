#!/usr/bin/python3
"""Quality and speed of the kolt profiles against the denoisers users pick today.

One command writes the whole report (Markdown, plots, a crop montage):

    cmake --preset release && cmake --build build/release --target kolt_bench_tool
    /usr/bin/python3 bench/quality_speed.py --out docs/benchmarks

Run it with the Debian interpreter /usr/bin/python3: the peers come from the
Debian packages python3-opencv, python3-skimage, python3-numpy and
python3-matplotlib. Nothing is installed here; a missing package is named and
the run exits with status 77.

What is measured:
- Quality: every grey-scale PNG of --images (default data/images in
  the repository) at every sigma of --sigmas (0..255 scale). Gaussian noise
  from numpy.random.default_rng(seed), seed = crc32("<file name>/<sigma>"),
  unclipped doubles; the same array goes to every method (OpenCV gets it
  clipped and rounded to 8 bits, as its users must). kolt reads the array
  as raw float64 through kolt_bench_tool. The tuned peers get their best PSNR
  over a small grid per image and sigma. PSNR (peak 1) and SSIM (Gaussian
  11 x 11 window, sigma 1.5, data range 1) on the whole image, every output
  clipped to 0..1 first. Independent (image, sigma, method) jobs run in
  parallel processes, each limited to one thread.
- Speed: alone and sequentially, on the 512 x 512 images at sigma 10 and 25:
  the fastest of --repeat calls per method, one thread and default threads,
  as seconds per megapixel and as the ratio to OpenCV's one-thread time.
- Threads: the default profile on the same images at 1, 2, 4, 8 ... threads
  (up to the core count), and the speed targets checked against it all.
- Scaling: kolt's time and peak resident memory (the tool's own high-water mark) for
  square images of --sizes pixels a side, tiled from the test images.

--smoke runs everything on one 96 x 96 crop at sigma 25 (CI checks with it
that the benchmark still works).
"""

import argparse
import json
import concurrent.futures
import datetime
import importlib
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP_STATUS = 77  # what CTest's SKIP_RETURN_CODE expects when packages are missing

REPO = Path(__file__).resolve().parents[1]
DEFAULT_IMAGES = REPO / "data" / "images"
# Where the presets and the benchmark's own build put the tool, in that order.
TOOL_CANDIDATES = [REPO / "build" / "release" / "bench" / "kolt_bench_tool",
                   REPO / "build" / "bench" / "bench" / "kolt_bench_tool"]

REQUIRED = [  # (module, Debian package)
    ("numpy", "python3-numpy"),
    ("cv2", "python3-opencv"),
    ("skimage", "python3-skimage"),
    ("matplotlib", "python3-matplotlib"),
]


def require_packages():
    missing = []
    for module, package in REQUIRED:
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append((module, package))
    if missing:
        names = ", ".join(f"{p} (Python module {m})" for m, p in missing)
        print(f"quality_speed.py: missing for {sys.executable}: {names}.", file=sys.stderr)
        print("Install with: apt-get install -y " + " ".join(p for _, p in missing)
              + "  (and run the benchmark with /usr/bin/python3)", file=sys.stderr)
        sys.exit(SKIP_STATUS)


require_packages()

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import matplotlib  # noqa: E402
import matplotlib.ticker  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import skimage  # noqa: E402
from skimage.restoration import denoise_nl_means, denoise_tv_chambolle, denoise_wavelet  # noqa: E402

from bench_common import cpu_model, denoise_seconds, make_noisy, peak_rss_bytes, psnr, run_command, ssim  # noqa: E402
from bench_common import table as common_table, tile_image  # noqa: E402

FULL_SIGMAS = [5, 10, 15, 25, 35, 50]
SPEED_SIGMAS = [10, 25]  # the next issue states its speed targets at these
REPORT_SIGMA = 25        # per-image table and crop

# Tuning grids of the peers, as multiples of sigma (0..255 scale for OpenCV's
# 8-bit h, 0..1 scale for scikit-image). Wide enough that the best value lies
# inside on these photographs; the report says when it falls on an edge.
OPENCV_H = [0.6, 0.7, 0.8, 0.9, 1.0, 1.15, 1.35, 1.6]
SKIMAGE_NLM_H = [0.3, 0.4, 0.5, 0.6, 0.7, 0.85, 1.0, 1.25]
TV_WEIGHT = [0.3, 0.42, 0.6, 0.85, 1.2, 1.7, 2.4, 3.4, 4.8, 6.8]  # cheap, so a wider grid

PEERS = {
    "opencv-nlm": "OpenCV fastNlMeansDenoising (template 7, search 21, 8-bit input, h tuned)",
    "skimage-nlm": "scikit-image denoise_nl_means (fast mode, patch 7, distance 11, sigma given, h tuned)",
    "skimage-wavelet": "scikit-image denoise_wavelet (BayesShrink, soft, sigma given, rescale_sigma, "
                       "its default wavelet and levels)",
    "skimage-tv": "scikit-image denoise_tv_chambolle (weight tuned)",
    "skimage-tv-conv": "scikit-image denoise_tv_chambolle run to convergence (eps 1e-5, max_num_iter 2000, "
                       "weight tuned)",
}
TUNED = {"opencv-nlm": ("h", OPENCV_H), "skimage-nlm": ("h", SKIMAGE_NLM_H), "skimage-tv": ("weight", TV_WEIGHT),
         "skimage-tv-conv": ("weight", TV_WEIGHT)}
# Every profile runs both stages (its default) and, as "<profile>/1", the
# first stage alone: the two side by side show what the second stage adds.
# On clipped inputs the default profile also runs with the clipping's bias
# undone ("/c": clipCorrection=1, what `kolt denoise` does for image files).
ONE_STAGE = "/1"
CLIP_CORRECTED = "/c"


# ----------------------------------------------------------------------------
# Images, noise, metrics


def load_grey(path):
    """The image on 0..1 as float64, or None when it is not grey-scale."""
    data = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if data is None:
        return None
    if data.ndim == 3:
        channels = data[:, :, :3]
        # A colour file whose channels agree is grey; anything else is skipped.
        if not (np.array_equal(channels[:, :, 0], channels[:, :, 1])
                and np.array_equal(channels[:, :, 0], channels[:, :, 2])):
            return None
        data = channels[:, :, 0]
    peak = 65535.0 if data.dtype == np.uint16 else 255.0
    return data.astype(np.float64) / peak


def synthetic_scene(size):
    """A small scene with edges, ramps and texture, for smoke runs without photographs."""
    i, j = np.mgrid[0:size, 0:size].astype(np.float64)
    scene = 0.3 + 0.2 * np.sin(i / 7.0) * np.cos(j / 11.0)
    scene += 0.35 * (((i // 24) + (j // 24)) % 2)
    scene[(i - size / 2) ** 2 + (j - size / 2) ** 2 < (size / 5) ** 2] = 0.9
    return np.clip(scene, 0.0, 1.0)


def to_uint8(noisy):
    return np.clip(np.rint(noisy * 255.0), 0, 255).astype(np.uint8)


# ----------------------------------------------------------------------------
# kolt through its bench tool


def tool_profiles(tool):
    run = subprocess.run([str(tool), "--list-profiles"], capture_output=True, text=True)
    names = [line.strip() for line in run.stdout.splitlines() if line.strip()]
    if run.returncode != 0 or not names:
        sys.exit(f"quality_speed.py: `{tool} --list-profiles` gave no profiles (status {run.returncode}): "
                 f"{run.stderr.strip()}")
    return names


def run_tool(tool, raw, shape, sigma, profile, output=None, threads=None, repeat=1, print_settings=False, sets=()):
    """Runs kolt_bench_tool; returns (call times, peak RSS in bytes or None, settings dict).

    The peak is the tool's own high-water mark: the rusage of a child forked
    from this (large) interpreter would count the interpreter's pages too.
    """
    cmd = [str(tool), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]),
           "--order", "row", "--sigma", f"{sigma:g}", "--profile", profile, "--repeat", str(repeat)]
    if threads is not None:
        cmd += ["--set", f"threads={threads}"]
    for setting in sets:
        cmd += ["--set", setting]
    if output is not None:
        cmd += ["--output", str(output)]
    if print_settings:
        cmd.append("--print-settings")
    stdout = run_command(cmd)
    settings = dict(line.split("=", 1) for line in stdout.splitlines()
                    if "=" in line and not line.startswith(("denoise_seconds=", "peak_rss_kib=")))
    return denoise_seconds(stdout), peak_rss_bytes(stdout), settings


# ----------------------------------------------------------------------------
# The methods as their users call them. Each takes the noisy doubles and sigma
# (0..255) and returns the output on 0..1 (before the common clip).


def peer_call(method, noisy, sigma, value, u8=None):
    s = sigma / 255.0
    if method == "opencv-nlm":
        u8 = to_uint8(noisy) if u8 is None else u8
        return cv2.fastNlMeansDenoising(u8, None, h=float(value * sigma), templateWindowSize=7,
                                        searchWindowSize=21).astype(np.float64) / 255.0
    if method == "skimage-nlm":
        return denoise_nl_means(noisy, h=value * s, sigma=s, fast_mode=True, patch_size=7, patch_distance=11)
    if method == "skimage-wavelet":
        return denoise_wavelet(noisy, sigma=s, method="BayesShrink", mode="soft", rescale_sigma=True)
    if method == "skimage-tv":
        return denoise_tv_chambolle(noisy, weight=value * s)
    if method == "skimage-tv-conv":
        return denoise_tv_chambolle(noisy, weight=value * s, eps=1e-5, max_num_iter=2000)
    raise ValueError(method)


def kolt_call(method):
    """(profile, extra settings) of a kolt method name "kolt:<profile>[/1]"."""
    profile, sets = method[5:], []
    if profile.endswith(CLIP_CORRECTED):
        profile, sets = profile[:-len(CLIP_CORRECTED)], ["clipCorrection=1"]
    if profile.endswith(ONE_STAGE):
        profile, sets = profile[:-len(ONE_STAGE)], sets + ["stages=1"]
    return profile, sets


def grid_of(method):
    return TUNED[method][1] if method in TUNED else [None]


# Per-worker state: the work folder and the loaded images.
_worker = {}


def worker_init(workdir, tool):
    cv2.setNumThreads(1)
    _worker.update(workdir=Path(workdir), tool=tool, clean={})


def worker_clean(name):
    if name not in _worker["clean"]:
        _worker["clean"][name] = np.load(_worker["workdir"] / f"{name}.clean.npy")
    return _worker["clean"][name]


def raw_path(workdir, name, sigma):
    return Path(workdir) / f"{name}.s{sigma:g}.f64"


def quality_job(job):
    """One (image, sigma, method): the best output over the method's grid."""
    name, sigma, method, keep = job
    clean = worker_clean(name)
    raw = raw_path(_worker["workdir"], name, sigma)
    noisy = np.fromfile(raw, dtype="<f8").reshape(clean.shape)
    grid = []
    if method.startswith("kolt:"):
        profile, sets = kolt_call(method)
        out_path = Path(_worker["workdir"]) / f"{name}.s{sigma:g}.{profile}.{len(sets)}.out.f64"
        run_tool(_worker["tool"], raw, clean.shape, sigma, profile, output=out_path, threads=1, sets=sets)
        out = np.clip(np.fromfile(out_path, dtype="<f8").reshape(clean.shape), 0.0, 1.0)
        out_path.unlink()
        value, best_psnr = None, psnr(clean, out)
    else:
        u8 = to_uint8(noisy)
        value, best_psnr, out = None, -np.inf, None
        for v in grid_of(method):
            candidate = np.clip(peer_call(method, noisy, sigma, v, u8), 0.0, 1.0)
            score = psnr(clean, candidate)
            grid.append((v, score))
            if score > best_psnr:
                value, best_psnr, out = v, score, candidate
    return {
        "image": name, "sigma": sigma, "method": method, "value": value, "psnr": best_psnr,
        "ssim": ssim(clean, out), "grid": grid,
        "output": out if keep else None,
    }


# ----------------------------------------------------------------------------
# Report helpers


def git(*args):
    try:
        return subprocess.run(["git", "-C", str(REPO), *args], check=True, capture_output=True,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return ""


def label(method):
    return f"kolt {method[5:]}" if method.startswith("kolt:") else method


def fmt(value, digits=2):
    return "–" if value is None else f"{value:.{digits}f}"


def table(header, rows):
    return common_table(header, rows, numeric=True)


def band_bytes_per_column(settings):
    """Bytes per block column of the work memory's band of cached block rows, as it is laid out."""
    area = int(settings["blockSize"]) ** 2
    rows_held = 2 * int(settings["searchRadius"]) + 1
    size = (8 * area + 9) * rows_held
    if float(settings["prefilterFactor"]) > 0 or settings["groupTransform"] != "haar":
        size += rows_held * (area + 1)  # significance lists of prefiltered matching
    return size


def memory_fit(scaling, profile):
    """(fixed, bytes per pixel, bytes per column, largest misfit) of peak RSS over the square sizes."""
    sizes = scaling["sizes"]
    design = np.array([[1.0, s * s / 1e6, s / 1e3] for s in sizes])
    peaks = np.array([float(scaling["runs"][(profile, s)][1]) for s in sizes])
    coef, *_ = np.linalg.lstsq(design, peaks, rcond=None)
    misfit = float(np.abs(design @ coef - peaks).max())
    return coef[0], coef[1] / 1e6, coef[2] / 1e3, misfit


# ----------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", type=Path, default=DEFAULT_IMAGES, help="folder of grey-scale PNGs")
    parser.add_argument("--out", type=Path, default=REPO / "docs" / "benchmarks", help="report folder")
    parser.add_argument("--tool", type=Path, default=None,
                        help="kolt_bench_tool (default $KOLT_BENCH_TOOL, else the first of "
                             "build/release/bench/ and build/bench/bench/ that has it)")
    parser.add_argument("--sigmas", default=",".join(map(str, FULL_SIGMAS)), help="noise levels, 0..255 scale")
    parser.add_argument("--only", default="", help="comma-separated image file names to use (partial runs)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1, help="parallel quality jobs")
    parser.add_argument("--repeat", type=int, default=5, help="timed calls per method in the speed part")
    parser.add_argument("--sizes", default="256,512,1024,2048,4096", help="square sizes of the scaling part")
    parser.add_argument("--crop", default="camera.png:100:160:160",
                        help="image:row:col:size of the crop montage at sigma 25")
    parser.add_argument("--no-speed", action="store_true", help="quality only (partial runs)")
    parser.add_argument("--smoke", action="store_true", help="one 96 x 96 crop at sigma 25, everything small")
    parser.add_argument("--clipped", action="store_true",
                        help="clip every noisy input to 0..1, as an 8-bit photograph is (a separate report)")
    args = parser.parse_args()

    if args.tool is None:
        found = [Path(os.environ["KOLT_BENCH_TOOL"])] if os.environ.get("KOLT_BENCH_TOOL") else \
            [c for c in TOOL_CANDIDATES if c.is_file()]
        args.tool = found[0] if found else TOOL_CANDIDATES[0]
    tool = args.tool.resolve()
    if not os.access(tool, os.X_OK):
        sys.exit(f"quality_speed.py: --tool {tool} is not an executable; build it with "
                 f"`cmake --build build/release --target kolt_bench_tool` or pass --tool")
    sigmas = [float(s) for s in args.sigmas.split(",") if s.strip()]
    sizes = [int(s) for s in args.sizes.split(",") if s.strip()]
    if args.smoke:
        sigmas, sizes = [REPORT_SIGMA], [96, 192]
    if not sigmas or any(not 0 < s <= 255 for s in sigmas):
        sys.exit("quality_speed.py: --sigmas must be numbers in (0, 255]")
    if any(s < 16 for s in sizes):
        sys.exit("quality_speed.py: --sizes must be at least 16")
    sigmas = [int(s) if s == int(s) else s for s in sigmas]

    # ---- images
    images, skipped = {}, []
    if args.images.is_dir():
        only = {s.strip() for s in args.only.split(",") if s.strip()}
        for path in sorted(args.images.glob("*.png")):
            if only and path.name not in only:
                continue
            clean = load_grey(path)
            if clean is None:
                skipped.append(path.name)
            elif min(clean.shape) < 16:
                skipped.append(path.name + " (smaller than 16 pixels)")
            else:
                images[path.name] = clean
    elif not args.smoke:
        sys.exit(f"quality_speed.py: --images {args.images} is not a folder")
    if args.smoke:
        if images:
            name, full = next(iter(images.items()))
            r0, c0 = (full.shape[0] - 96) // 2, (full.shape[1] - 96) // 2
            images = {f"{Path(name).stem}-crop96.png": full[r0:r0 + 96, c0:c0 + 96].copy()}
        else:
            images = {"synthetic96.png": synthetic_scene(96)}
    if not images:
        sys.exit(f"quality_speed.py: no grey-scale PNG in {args.images}")

    profiles = tool_profiles(tool)
    methods = [f"kolt:{p}{v}" for p in profiles for v in ("", ONE_STAGE)]
    if args.clipped and "default" in profiles:
        methods += [f"kolt:default{CLIP_CORRECTED}", f"kolt:default{ONE_STAGE}{CLIP_CORRECTED}"]
    methods += list(PEERS)
    crop_name, crop_r, crop_c, crop_size = args.crop.split(":")
    crop_r, crop_c, crop_size = int(crop_r), int(crop_c), int(crop_size)
    if crop_name not in images:
        crop_name = next(iter(images))
        shape = images[crop_name].shape
        crop_size = min(crop_size, *shape)
        crop_r, crop_c = (shape[0] - crop_size) // 2, (shape[1] - crop_size) // 2
    crop_sigma = REPORT_SIGMA if REPORT_SIGMA in sigmas else sigmas[len(sigmas) // 2]

    out_dir = args.out.resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    started = time.time()
    print(f"{len(images)} images, sigmas {sigmas}, methods {', '.join(map(label, methods))}", flush=True)

    with tempfile.TemporaryDirectory(prefix="kolt-bench-") as workdir:
        work = Path(workdir)
        for name, clean in images.items():
            np.save(work / f"{name}.clean.npy", clean)
            for sigma in sigmas:
                noisy = make_noisy(clean, name, sigma)
                if args.clipped:
                    noisy = np.clip(noisy, 0.0, 1.0)
                noisy.astype("<f8").tofile(raw_path(work, name, sigma))

        # ---- quality, in parallel
        jobs = [(name, sigma, method, name == crop_name and sigma == crop_sigma)
                for name in images for sigma in sigmas for method in methods]
        # Long jobs first so that the pool does not end on one straggler.
        cost = {"kolt:quality": 3, "kolt:large": 3, "skimage-nlm": 4, "skimage-tv-conv": 6}
        jobs.sort(key=lambda j: -images[j[0]].size * cost.get(j[2], 1))
        results = {}
        with concurrent.futures.ProcessPoolExecutor(max_workers=max(1, args.jobs), initializer=worker_init,
                                                    initargs=(workdir, tool)) as pool:
            for done, res in enumerate(pool.map(quality_job, jobs, chunksize=1), 1):
                results[(res["image"], res["sigma"], res["method"])] = res
                if done % 25 == 0 or done == len(jobs):
                    print(f"quality: {done}/{len(jobs)} jobs, {time.time() - started:.0f} s", flush=True)
        quality_seconds = time.time() - started

        # ---- settings of every profile as the tool reports them
        first = next(iter(images))
        settings = {}
        for p in profiles:
            _, _, settings[p] = run_tool(tool, raw_path(work, first, crop_sigma), images[first].shape, crop_sigma, p,
                                         print_settings=True)

        speed, scaling = None, None
        if not args.no_speed:
            speed = speed_part(tool, work, images, sigmas, methods, results, args.repeat)
            speed["threads"] = threads_part(tool, work, images, speed, args.repeat)
            scaling = scaling_part(tool, work, images, [m for m in methods if m.startswith("kolt:")], sizes)

    total_seconds = time.time() - started
    with open(out_dir / "results.json", "w") as f:
        json.dump([{k: v for k, v in r.items() if k != "output"} for r in results.values()], f)
    write_report(out_dir, args, images, skipped, sigmas, methods, results, settings, speed, scaling,
                 (crop_name, crop_r, crop_c, crop_size, crop_sigma), quality_seconds, total_seconds, tool)
    print(f"report written to {out_dir / 'README.md'} in {total_seconds:.0f} s", flush=True)


def speed_part(tool, work, images, sigmas, methods, results, repeat):
    """Sequential timings on the 512 x 512 images at sigma 10 and 25."""
    # Without 512 x 512 images (other folders, smoke runs) every image is timed.
    names = [n for n, im in images.items() if im.shape == (512, 512)] or list(images)
    speed_sigmas = [s for s in SPEED_SIGMAS if s in sigmas] or sigmas[:1]
    default_threads = cv2.getNumThreads()
    load_before = os.getloadavg()
    rows = {}  # (method, threads mode, sigma) -> list of (seconds, megapixels, image)
    for sigma in speed_sigmas:
        for name in names:
            clean = images[name]
            noisy = np.fromfile(raw_path(work, name, sigma), dtype="<f8").reshape(clean.shape)
            mp = clean.size / 1e6
            for mode in ("1", "default"):
                for method in methods:
                    if method.startswith("kolt:"):
                        profile, sets = kolt_call(method)
                        times, _, _ = run_tool(tool, raw_path(work, name, sigma), clean.shape, sigma, profile,
                                               threads=1 if mode == "1" else 0, repeat=repeat, sets=sets)
                    else:
                        cv2.setNumThreads(1 if mode == "1" else default_threads)
                        value = results[(name, sigma, method)]["value"]
                        u8 = to_uint8(noisy)
                        times = []
                        for _ in range(repeat):
                            t0 = time.perf_counter()
                            peer_call(method, noisy, sigma, value, u8)
                            times.append(time.perf_counter() - t0)
                    # The fastest call: on a shared machine the others only add interference.
                    rows.setdefault((method, mode, sigma), []).append((min(times), mp, name))
                    print(f"speed: {name} sigma {sigma:g} {label(method)} threads {mode}: "
                          f"{min(times):.3f} s", flush=True)
    cv2.setNumThreads(default_threads)
    return {"names": names, "sigmas": speed_sigmas, "rows": rows, "repeat": repeat,
            "opencv_default_threads": default_threads, "load": (load_before, os.getloadavg())}


def threads_part(tool, work, images, speed, repeat):
    """The default profile's time against its thread count, on the images and noise levels of the speed part."""
    cores = os.cpu_count() or 1
    counts = [1]
    while counts[-1] * 2 <= cores:
        counts.append(counts[-1] * 2)
    if cores not in counts:
        counts.append(cores)
    out = {"counts": counts, "seconds": {}}
    for sigma in speed["sigmas"]:
        for k in counts:
            total = 0.0
            for name in speed["names"]:
                times, _, _ = run_tool(tool, raw_path(work, name, sigma), images[name].shape, sigma, "default",
                                       threads=k, repeat=repeat)
                total += min(times)
            out["seconds"][(sigma, k)] = total
            print(f"threads: sigma {sigma:g} kolt default {k} threads: {total:.3f} s", flush=True)
    return out


def scaling_part(tool, work, images, kolt_methods, sizes):
    """kolt's time and peak RSS against the image area, square images tiled from the test images."""
    side = 512 if any(im.shape == (512, 512) for im in images.values()) else min(min(im.shape) for im in images.values())
    bases = [im[:side, :side] for im in images.values() if min(im.shape) >= side]
    sigma = REPORT_SIGMA
    out = {"sizes": sizes, "sigma": sigma, "runs": {}, "settings": {}}
    for size in sizes:
        image = tile_image(bases, size)
        raw = work / f"tiled{size}.f64"
        make_noisy(image, f"tiled{size}", sigma).astype("<f8").tofile(raw)
        for m in kolt_methods:
            p = m[5:]
            profile, sets = kolt_call(m)
            times, rss, out["settings"][p] = run_tool(tool, raw, image.shape, sigma, profile, threads=1, repeat=1,
                                                      print_settings=True, sets=sets)
            out["runs"][(p, size)] = (times[0], rss)
            print(f"scaling: {size}^2 kolt {p}: {times[0]:.2f} s, peak RSS "
                  f"{'unknown' if rss is None else f'{rss / 2**20:.0f} MiB'}", flush=True)
        raw.unlink()
    return out


# ----------------------------------------------------------------------------


def write_report(out_dir, args, images, skipped, sigmas, methods, results, settings, speed, scaling, crop,
                 quality_seconds, total_seconds, tool):
    kolt_methods = [m for m in methods if m.startswith("kolt:")]
    peers = [m for m in methods if not m.startswith("kolt:")]
    names = list(images)

    def mean(metric, method, sigma):
        return statistics.fmean(results[(n, sigma, method)][metric] for n in names)

    # ---- plots
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 4.5))
    best_peer = {s: max(mean("psnr", p, s) for p in peers) for s in sigmas}
    for m in methods:
        style = "-o" if m.startswith("kolt:") else "--s"
        ax1.plot(sigmas, [mean("psnr", m, s) for s in sigmas], style, label=label(m), ms=4)
        ax2.plot(sigmas, [mean("psnr", m, s) - best_peer[s] for s in sigmas], style, label=label(m), ms=4)
    ax1.set(xlabel="σ (0..255 scale)", ylabel="mean PSNR (dB)", title=f"Mean PSNR over {len(names)} images")
    ax2.axhline(0, color="grey", lw=0.8)
    ax2.set(xlabel="σ (0..255 scale)", ylabel="dB", title="Mean PSNR minus the best tuned peer at that σ")
    for ax in (ax1, ax2):
        ax.grid(alpha=0.3)
    ax2.legend(fontsize=8, loc="lower left")
    fig.tight_layout()
    fig.savefig(out_dir / "psnr_vs_sigma.png", dpi=110)
    plt.close(fig)

    if scaling:
        fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(12, 4.5))
        for m in kolt_methods:
            p = m[5:]
            xs = [s * s / 1e6 for s in scaling["sizes"]]
            ax1.plot(xs, [scaling["runs"][(p, s)][0] / (s * s / 1e6) for s in scaling["sizes"]], "-o", label=label(m))
            ax2.plot(xs, [(scaling["runs"][(p, s)][1] or np.nan) / 2**20 for s in scaling["sizes"]], "-o",
                     label=label(m))
        ax1.set(xscale="log", xlabel="image area (megapixels)", ylabel="seconds per megapixel",
                title=f"kolt, one thread, σ = {scaling['sigma']}", ylim=(0, None))
        ax2.plot(xs, [32 * s * s / 2**20 for s in scaling["sizes"]], ":", color="grey",
                 label="32 bytes per pixel")
        ax2.set(xscale="log", yscale="log", xlabel="image area (megapixels)", ylabel="peak resident memory (MiB)",
                title="Peak resident memory of the run")
        ax2.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        for ax in (ax1, ax2):
            ax.grid(alpha=0.3, which="both")
            ax.legend(fontsize=8)
        fig.tight_layout()
        fig.savefig(out_dir / "time_vs_size.png", dpi=110)
        plt.close(fig)

    crop_name, r0, c0, size, crop_sigma = crop
    clean = images[crop_name]
    noisy = make_noisy(clean, crop_name, crop_sigma)
    panels = [("clean", clean, None), (f"noisy σ={crop_sigma:g}", np.clip(noisy, 0, 1), psnr(clean, np.clip(noisy, 0, 1)))]
    panels += [(label(m), results[(crop_name, crop_sigma, m)]["output"], results[(crop_name, crop_sigma, m)]["psnr"])
               for m in methods]
    cols = 4 if len(panels) <= 8 else 6
    rows = -(-len(panels) // cols)
    fig, axes = plt.subplots(rows, cols, figsize=(2.6 * cols, 3.1 * rows), squeeze=False)
    for ax in axes.ravel():
        ax.axis("off")
    for ax, (title, img, score) in zip(axes.ravel(), panels):
        ax.imshow(img[r0:r0 + size, c0:c0 + size], cmap="gray", vmin=0, vmax=1, interpolation="nearest")
        ax.set_title(title + ("" if score is None else f"\n{score:.2f} dB"), fontsize=9)
    fig.tight_layout(h_pad=1.5)
    fig.savefig(out_dir / "crop_sigma25.png", dpi=110)
    plt.close(fig)

    # ---- text
    commit = git("rev-parse", "--short", "HEAD").strip() or "unknown"
    changed = [line[3:] for line in git("status", "--porcelain", "--", "src", "bench").splitlines()]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    command = "/usr/bin/python3 bench/quality_speed.py" + (" --smoke" if args.smoke else "") + \
        (" --clipped" if args.clipped else "") + (" --no-speed" if args.no_speed else "") + \
        f" --out {os.path.relpath(out_dir, REPO) if out_dir.is_relative_to(REPO) else out_dir}"

    md = ["# Quality and speed of kolt against the denoisers users pick today", ""]
    md += [f"Written by `{command}` from the repository root, with `kolt_bench_tool` built beside the library "
           f"(`cmake --build <build folder> --target kolt_bench_tool`; `--tool` names it when it is not in "
           f"`build/release/bench/`).", ""]
    md += [f"- Date: {now}; commit `{commit}`" +
           (f" with uncommitted changes in {', '.join(f'`{c}`' for c in changed)}" if changed else "") + ".",
           f"- Machine: {cpu_model()}, {cores} logical cores available ({os.cpu_count()} in total); "
           f"{platform.system()} {platform.release()}.",
           f"- Peers: OpenCV {cv2.__version__}, scikit-image {skimage.__version__}, numpy {np.__version__}; "
           f"kolt through `{os.path.relpath(tool, REPO) if tool.is_relative_to(REPO) else tool}`.",
           f"- Images ({len(names)}): " + ", ".join(f"{n} ({images[n].shape[0]} × {images[n].shape[1]})" for n in names)
           + (f"; skipped as not grey-scale: {', '.join(skipped)}" if skipped else "") + ".",
           f"- Run time: {quality_seconds:.0f} s for the quality part ({args.jobs} processes), "
           f"{total_seconds:.0f} s in all.", ""]

    md += ["## How it is measured", "",
           "- Noise: for each image and σ (0..255 scale), `numpy.random.default_rng(crc32(\"<file>/<σ>\"))`, "
           + ("added, then the noisy image clipped to 0..1 as an 8-bit photograph is (`--clipped`). "
              if args.clipped else "added as unclipped doubles. ") +
           "Every method gets this same array; OpenCV gets it clipped to 0..1 and "
           "rounded to 8 bits, as its users must; kolt reads it as raw float64 through `kolt_bench_tool`.",
           "- Methods: every kolt profile (its settings follow σ; listed at the end) and " +
           "; ".join(f"**{k}**: {v}" for k, v in PEERS.items()) + ".",
           f"- Tuning, which flatters the peers: per image and σ the best PSNR over the grid — OpenCV h = m·σ "
           f"(0..255), m ∈ {OPENCV_H}; scikit-image NL-means h = m·σ (0..1), m ∈ {SKIMAGE_NLM_H}; TV weight = "
           f"m·σ (0..1), m ∈ {TV_WEIGHT}.",
           "- Scores: every output clipped to 0..1, then PSNR = 10 log10(1 / MSE) and SSIM (scikit-image "
           "`structural_similarity`, 11 × 11 Gaussian window σ 1.5, population covariances, data range 1: the "
           "measure of kolt's own `ssim`) "
           "on the whole image; means are plain means over the images.", ""]

    # Summary
    default = "kolt:default" if "kolt:default" in methods else kolt_methods[0]
    md += ["## Summary", ""]
    rows_ = []
    for s in sigmas:
        bp = max(peers, key=lambda p: mean("psnr", p, s))
        margin = mean("psnr", default, s) - mean("psnr", bp, s)
        wins = sum(results[(n, s, default)]["psnr"] > max(results[(n, s, p)]["psnr"] for p in peers) for n in names)
        rows_.append([f"{s:g}", fmt(mean("psnr", default, s)), f"{label(bp)} {fmt(mean('psnr', bp, s))}",
                      f"{margin:+.2f}",
                      f"{min(results[(n, s, default)]['psnr'] - max(results[(n, s, p)]['psnr'] for p in peers) for n in names):+.2f}",
                      f"{wins}/{len(names)}",
                      f"{fmt(mean('ssim', default, s), 4)} / {fmt(max(mean('ssim', p, s) for p in peers), 4)}"])
    md += [f"PSNR margin of {label(default)} over the best tuned peer (by mean PSNR at that σ); the smallest "
           "margin over any single image against that image's best peer; the images on which "
           f"{label(default)} beats every peer; its mean SSIM beside the best mean SSIM of any peer:", ""]
    md += [table(["σ", f"{label(default)} (dB)", "best tuned peer (dB)", "margin (dB)", "smallest per-image margin",
                  "images won", "SSIM / best peer SSIM"], rows_), ""]
    if speed and speed["rows"]:
        md += speed_summary(speed, default, methods)
    md += ["Expected: a clear PSNR margin of the default profile over the best tuned peer at every σ ≥ 10, "
           "about 0.45 to 0.8 dB at σ = 10 to 25 (what a straightforward implementation of the same estimate with "
           "σ-aware parameters measures on these images).", ""]
    verdicts = []
    for s in sigmas:
        margin = mean("psnr", default, s) - best_peer[s]
        if s < 10:
            continue
        if margin <= 0:
            verdicts.append(f"σ = {s:g}: **short**, no margin ({margin:+.2f} dB)")
        elif 10 <= s <= 25 and margin < 0.45:
            verdicts.append(f"σ = {s:g}: **short** of about 0.45 dB ({margin:+.2f} dB)")
        elif 10 <= s <= 25:
            verdicts.append(f"σ = {s:g}: met ({margin:+.2f} dB)")
        else:
            verdicts.append(f"σ = {s:g}: positive ({margin:+.2f} dB; no reference figure above σ = 25)")
    if verdicts:
        md += ["- " + v for v in verdicts] + [""]
    losses = [f"{n} at σ {s:g} ({results[(n, s, default)]['psnr'] - max(results[(n, s, p)]['psnr'] for p in peers):+.2f} dB)"
              for s in sigmas for n in names
              if results[(n, s, default)]["psnr"] <= max(results[(n, s, p)]["psnr"] for p in peers)]
    if losses:
        md += [f"Images where a tuned peer is not beaten by {label(default)}: " + ", ".join(losses) + ".", ""]

    # Quality tables
    md += ["## Mean PSNR (dB) per σ", "", "![PSNR against σ](psnr_vs_sigma.png)", ""]
    md += [table(["method"] + [f"σ {s:g}" for s in sigmas],
                 [[label(m)] + [fmt(mean("psnr", m, s)) for s in sigmas] for m in methods]
                 + [["best tuned peer"] + [fmt(best_peer[s]) for s in sigmas]]), ""]
    md += ["## Mean SSIM per σ", ""]
    md += [table(["method"] + [f"σ {s:g}" for s in sigmas],
                 [[label(m)] + [fmt(mean("ssim", m, s), 4) for s in sigmas] for m in methods]), ""]
    rs = REPORT_SIGMA if REPORT_SIGMA in sigmas else crop_sigma
    md += second_stage_targets(results, names, sigmas, methods, peers)
    for s_ in [rs] + [s for s in sigmas if s != rs]:
        md += [f"## Per image at σ = {s_:g}: PSNR (dB) / SSIM", ""]
        md += [table(["method"] + names,
                     [[label(m)] + [f"{fmt(results[(n, s_, m)]['psnr'])} / {fmt(results[(n, s_, m)]['ssim'], 4)}"
                                    for n in names] for m in methods]), ""]
    md += [f"## Tuned values chosen at σ = {rs:g}", ""]
    md += [table(["peer"] + names,
                 [[f"{label(m)} ({TUNED[m][0]}/σ)"] + [fmt(results[(n, rs, m)]["value"]) for n in names]
                  for m in peers if m in TUNED]), ""]
    edges = []
    for m in peers:
        if m not in TUNED:
            continue
        grid = TUNED[m][1]
        hits = [(n, s, results[(n, s, m)]["value"]) for n in names for s in sigmas
                if results[(n, s, m)]["value"] in (grid[0], grid[-1])]
        if hits:
            edges.append(f"{label(m)}: " + ", ".join(f"{n} σ {s:g} at {v}" for n, s, v in hits))
    md += (["Best value on an edge of its grid (the peer might do a little better beyond it): "
            + "; ".join(edges) + ".", ""] if edges else ["No best value lies on an edge of its grid.", ""])

    if speed:
        md += speed_tables(speed, methods)
        if speed.get("threads"):
            md += threads_tables(speed)
    if scaling:
        md += scaling_tables(scaling, kolt_methods)

    md += [f"## Crop of {crop_name} at σ = {crop_sigma:g}", "",
           f"Rows {r0}–{r0 + size - 1}, columns {c0}–{c0 + size - 1}; PSNR of the whole image under each title.", "",
           "![crop](crop_sigma25.png)", ""]
    md += [f"## kolt profile settings at σ = {crop_sigma:g}", "",
           "As `kolt_bench_tool --print-settings` reports them (threshold and match settings follow σ):", ""]
    keys = [k for k in next(iter(settings.values())) if k != "profile"]
    md += [table(["setting"] + list(settings), [[k] + [settings[p].get(k, "") for p in settings] for k in keys]), ""]
    (out_dir / "README.md").write_text("\n".join(md))


def second_stage_targets(results, names, sigmas, methods, peers):
    """The second stage's quality targets: the default profile's margin over the best peer, image by image, and
    every profile's two stages against its first stage alone."""
    def best_peer(n, s):
        return max(results[(n, s, p)]["psnr"] for p in peers)
    md = ["## The second stage against the targets", ""]
    rows = []
    for s in sigmas:
        mean_margin = statistics.fmean(results[(n, s, "kolt:default")]["psnr"] for n in names) - max(
            statistics.fmean(results[(n, s, p)]["psnr"] for n in names) for p in peers)
        worst = min((results[(n, s, "kolt:default")]["psnr"] - best_peer(n, s), n) for n in names)
        rows.append([f"{s:g}", f"{mean_margin:+.2f}", "met" if mean_margin >= 1.2 else "**not met**",
                     f"{worst[0]:+.2f} ({worst[1]})", "met" if worst[0] >= 0 else "**not met**"])
    md += ["kolt default (both stages): mean PSNR margin over the best tuned peer (target ≥ +1.2 dB) and the "
           "smallest margin of any image over that image's best peer (target ≥ 0):", "",
           table(["σ", "mean margin (dB)", "≥ +1.2 dB", "smallest image margin (dB)", "no image below"], rows), ""]
    rows = []
    for m in methods:
        if not m.startswith("kolt:") or ONE_STAGE in m[5:]:
            continue
        one = m.replace(CLIP_CORRECTED, ONE_STAGE + CLIP_CORRECTED) if m.endswith(CLIP_CORRECTED) else m + ONE_STAGE
        if one not in methods:
            continue
        gains = [(results[(n, s, m)]["psnr"] - results[(n, s, one)]["psnr"], n, s) for n in names for s in sigmas]
        mean_gain = [statistics.fmean(results[(n, s, m)]["psnr"] - results[(n, s, one)]["psnr"] for n in names)
                     for s in sigmas]
        losses = [f"{n} σ {s:g} ({g:+.2f})" for g, n, s in gains if g < 0]
        rows.append([label(m)] + [f"{g:+.2f}" for g in mean_gain] +
                    [f"{min(gains)[0]:+.2f}", ", ".join(losses) if losses else "none"])
    md += ["Mean PSNR gain of the second stage over the first stage alone (the same profile with stages = 1), its "
           "smallest gain on any image and σ, and where it loses (target: never):", "",
           table(["profile"] + [f"σ {s:g}" for s in sigmas] + ["smallest", "losses"], rows), ""]
    return md


def speed_totals(speed, method, mode, sigma):
    rows = speed["rows"][(method, mode, sigma)]
    return sum(t for t, _, _ in rows), sum(mp for _, mp, _ in rows)


def speed_summary(speed, default, methods):
    lines = []
    for s in speed["sigmas"]:
        ref, _ = speed_totals(speed, "opencv-nlm", "1", s)
        for mode, what in (("1", "one thread each"), ("default", "each with its default threads")):
            parts = [f"{label(m)} {speed_totals(speed, m, mode, s)[0] / ref:.2f}×" for m in methods]
            lines.append(f"- σ = {s:g}, {what}, time over OpenCV's one-thread time: " + ", ".join(parts) + ".")
    return ["Speed on " + ", ".join(speed["names"]) + ":", ""] + lines + [""]


def speed_tables(speed, methods):
    md = [f"## Speed on {', '.join(speed['names'])}", "",
          f"Wall time of the call alone (kolt: the denoise call timed inside `kolt_bench_tool`; peers: the Python "
          f"call on a prepared input), the fastest of {speed['repeat']} calls (kolt's in one process: on this "
          f"machine the first calls of a freshly started process run up to 1.5 times slower), one method after "
          f"the other once the parallel quality jobs are done (1-minute load average {speed['load'][0][0]:.1f} at the start, which "
          f"still counts those jobs, and {speed['load'][1][0]:.1f} at the end). One thread: "
          f"`cv2.setNumThreads(1)`, kolt asked for `threads=1`; default: OpenCV's own "
          f"{speed['opencv_default_threads']} threads, kolt asked for `threads=0` (all {os.cpu_count()} cores). "
          f"scikit-image's three denoisers run on one thread either way. Ratio: time over OpenCV's one-thread "
          f"time on the same images and σ.", ""]
    for s in speed["sigmas"]:
        ref, _ = speed_totals(speed, "opencv-nlm", "1", s)
        rows = []
        for m in methods:
            t1, mp = speed_totals(speed, m, "1", s)
            td, _ = speed_totals(speed, m, "default", s)
            rows.append([label(m), fmt(t1 / mp, 3), f"{t1 / ref:.2f}", fmt(td / mp, 3), f"{td / ref:.2f}"])
        md += [f"σ = {s:g}:", "",
               table(["method", "s/MP, 1 thread", "ratio", "s/MP, default threads", "ratio"], rows), ""]
    return md


def threads_tables(speed):
    th = speed["threads"]
    counts = th["counts"]
    md = ["## Threads and the speed targets", "",
          f"The default profile on {', '.join(speed['names'])}, the fastest of {speed['repeat']} calls per image, "
          f"total seconds; speed-up and efficiency (speed-up over the thread count) against one thread.", ""]
    rows = []
    for s in speed["sigmas"]:
        t1 = th["seconds"][(s, 1)]
        rows.append([f"{s:g}"] + [f"{th['seconds'][(s, k)]:.3f} ({t1 / th['seconds'][(s, k)]:.2f}×, "
                                  f"{100 * t1 / (k * th['seconds'][(s, k)]):.0f} %)" for k in counts])
    md += [table(["σ"] + [f"{k} thread{'s' if k > 1 else ''}" for k in counts], rows), ""]

    def verdict(ok):
        return "met" if ok else "**not met**"

    lines = []
    for s in speed["sigmas"]:
        cv1, _ = speed_totals(speed, "opencv-nlm", "1", s)
        cvd, _ = speed_totals(speed, "opencv-nlm", "default", s)
        k1, _ = speed_totals(speed, "kolt:default", "1", s)
        kd, _ = speed_totals(speed, "kolt:default", "default", s)
        one, alls = k1 / cv1, kd / cvd
        lines.append(f"- σ = {s:g}, one thread: kolt default takes {one:.2f}× OpenCV's one-thread time; target at "
                     f"most 1.0×: {verdict(one <= 1.0)}.")
        lines.append(f"- σ = {s:g}, all cores: kolt default takes {alls:.2f}× the time of OpenCV with its default "
                     f"threads; target at most 0.5×: {verdict(alls <= 0.5)}" +
                     ("" if alls <= 0.5 else f" (it takes {alls / 0.5:.2f}× the target time)") + ".")
        upto = [k for k in counts if k <= 8]
        worst = min(th["seconds"][(s, 1)] / (k * th["seconds"][(s, k)]) for k in upto)
        lines.append(f"- σ = {s:g}, parallel efficiency from 1 to {upto[-1]} threads: lowest {100 * worst:.0f} %; "
                     f"target at least 75 %: {verdict(worst >= 0.75)}.")
    md += [f"Targets (default profile, σ = {' and '.join(f'{s:g}' for s in speed['sigmas'])}, these images):", ""] + \
        lines + [""]
    md += ["What limits it. Every output bit is fixed, and with it the arithmetic: after the double-precision "
           "pre-test that decides most candidates, what is left is x87 extended-precision work in the order the "
           "estimate prescribes: the block sums and butterflies of the spectrum cache, the Haar transforms and "
           "thresholding of each group, the inverse transforms and the extended sums of aggregation. The x87 unit "
           "has no vector form; emulating its roundings exactly in SIMD is the lever left. In the parallel mode each pixel must receive its sums in the "
           "single-threaded order, so a stripe of image rows takes the reference rows strictly one after the "
           "other, and the workers share one cache ring whose rows are written by one core and read by the "
           "others; the cores then do more work per call than one thread does.", ""]
    return md


def scaling_tables(scaling, kolt_methods):
    md = ["## kolt's cost and memory against image size", "",
          f"Square images tiled from the test images, σ = {scaling['sigma']}, one call each on one thread. Peak "
          f"resident memory is the tool's own high-water mark (`VmHWM`) over the whole run: reading the input and the "
          f"call (these runs write no output).", "", "![time per megapixel against image size](time_vs_size.png)", ""]
    sizes = scaling["sizes"]
    md += [table(["profile"] + [f"{s}²" for s in sizes],
                 [[label(m)] + [fmt(scaling["runs"][(m[5:], s)][0] / (s * s / 1e6), 2) for s in sizes]
                  for m in kolt_methods]), "", "Seconds per megapixel above; total seconds:", ""]
    md += [table(["profile"] + [f"{s}²" for s in sizes],
                 [[label(m)] + [fmt(scaling["runs"][(m[5:], s)][0], 2) for s in sizes] for m in kolt_methods]), ""]
    if any(rss is None for _, rss in scaling["runs"].values()):
        return md + ["The tool could not report its peak resident memory on this system (no /proc/self/status).", ""]
    md += ["Peak resident memory in MiB:", ""]
    md += [table(["profile"] + [f"{s}²" for s in sizes],
                 [[label(m)] + [f"{scaling['runs'][(m[5:], s)][1] / 2**20:.1f}" for s in sizes] for m in kolt_methods]),
           ""]
    if len(sizes) < 3:
        return md + ["(At least three sizes are needed to separate what grows with the area from what grows with "
                     "the width.)", ""]
    rows = []
    for m in kolt_methods:
        p = m[5:]
        fixed, per_pixel, per_column, misfit = memory_fit(scaling, p)
        rows.append([label(m), f"{per_pixel:.1f}", f"{per_column:,.0f}", f"{band_bytes_per_column(scaling['settings'][p]):,}",
                     f"{fixed / 2**20:.1f}", f"{misfit / 2**20:.2f}"])
    md += ["Least-squares fit of the peak to fixed + a · area + b · width over the sizes above. The area term "
           "should be 24 bytes per pixel: the tool's input image, the output and the weight image, 8 bytes each. The width term is the work memory's band of cached block rows; "
           "as the work memory is laid out it takes (8 B + 9) S bytes per column, S = 2 · searchRadius + 1 block "
           "rows of B = blockSize² coefficients, plus S (B + 1) for the lists of prefiltered matching. A fitted "
           "width term above that is some further buffer the size of the band.", "",
           table(["profile", "bytes per pixel", "bytes per column", "band as laid out, per column", "fixed (MiB)",
                  "largest misfit (MiB)"], rows), ""]
    return md


if __name__ == "__main__":
    main()
