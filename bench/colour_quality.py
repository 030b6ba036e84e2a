#!/usr/bin/python3
"""Colour denoising: kolt against the colour denoisers of OpenCV and scikit-image.

One command writes the report (Markdown and the raw results as JSON):

    cmake --preset release && cmake --build build/release --target kolt_bench_tool
    /usr/bin/python3 bench/colour_quality.py --out docs/benchmarks

Run it with the Debian interpreter /usr/bin/python3 (python3-opencv,
python3-skimage, python3-numpy); a missing package is named and the run exits
with status 77.

What is measured:
- Quality: every RGB PNG of --images (default data/images/colour) at every
  sigma of --sigmas (0..255 scale, the same in R, G and B). Gaussian noise from
  numpy.random.default_rng(crc32("<file name>/<sigma>")), unclipped doubles;
  the same array goes to every method (OpenCV gets it clipped and rounded to
  8 bits, as its users must). PSNR (peak 1) over all values of the three
  channels and SSIM (Gaussian 11 x 11 window, sigma 1.5, data range 1,
  channel_axis) after clipping every output to 0..1. Each tuned peer gets its
  best PSNR over its grid per image and sigma (the grids reach past the best
  values found); "best peer" is the best tuned peer per image and sigma.
- Speed: on one image at sigma 25, each method with its best setting there,
  one thread, the fastest of --repeat calls, in seconds per megapixel.
- Colour against grey: kolt's colour call against a grey call on an image of
  the same size (the luma of the same picture, noise of the same sigma), one
  thread and all cores, one and two stages, on the 512 x 512 photographs and a
  2048 x 2048 mosaic of them; calls alternate colour, grey, colour, ... and
  the fastest of each is kept.

--smoke runs everything on one 64 x 64 crop at sigma 25 with small grids (CI).
"""

import argparse
import concurrent.futures
import datetime
import importlib
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP_STATUS = 77
REPO = Path(__file__).resolve().parents[1]
DEFAULT_IMAGES = REPO / "data" / "images" / "colour"
TOOL_CANDIDATES = [REPO / "build" / "release" / "bench" / "kolt_bench_tool",
                   REPO / "build" / "bench" / "bench" / "kolt_bench_tool"]
REQUIRED = [("numpy", "python3-numpy"), ("cv2", "python3-opencv"), ("skimage", "python3-skimage")]


def require_packages():
    missing = []
    for module, package in REQUIRED:
        try:
            importlib.import_module(module)
        except ImportError:
            missing.append(package)
    if missing:
        print("colour_quality.py: missing Debian packages: " + " ".join(missing), file=sys.stderr)
        sys.exit(SKIP_STATUS)


require_packages()
import cv2  # noqa: E402
import numpy as np  # noqa: E402
from skimage.restoration import denoise_nl_means, denoise_tv_chambolle, denoise_wavelet  # noqa: E402

from bench_common import denoise_seconds, make_noisy, psnr, run_command, table  # noqa: E402
from bench_common import ssim as common_ssim  # noqa: E402

# Tuned peers: label and grid of values (factors of sigma, or named variants).
PEERS = {
    "opencv-colored": ("OpenCV fastNlMeansDenoisingColored (h, hColor tuned)",
                       [(h, c) for h in (0.3, 0.45, 0.6, 0.8, 1.0) for c in (0.3, 0.45, 0.6, 0.8, 1.0, 1.4)]),
    "opencv-nlm3": ("OpenCV fastNlMeansDenoising on the 3 channels (h tuned)", [0.5, 0.6, 0.7, 0.8, 1.0, 1.2, 1.4]),
    "skimage-nlm": ("scikit-image denoise_nl_means, channel_axis (h tuned)", [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.85, 1.0]),
    "skimage-tv": ("scikit-image denoise_tv_chambolle, converged, channel_axis (weight tuned)",
                   [0.3, 0.42, 0.6, 0.85, 1.2, 1.7, 2.4]),
    "skimage-wavelet": ("scikit-image denoise_wavelet, channel_axis (variant tuned)",
                        [(y, m) for y in (True, False) for m in ("BayesShrink", "VisuShrink")]),
}
SMOKE_GRIDS = {"opencv-colored": [(1.0, 1.0)], "opencv-nlm3": [1.0], "skimage-nlm": [1.0], "skimage-tv": [1.5],
               "skimage-wavelet": [(True, "BayesShrink")]}
KOLT = {"kolt": ("kolt default, two stages", []), "kolt/1": ("kolt default, first stage only", ["stages=1"])}


def load_colour(path):
    data = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if data is None or data.ndim != 3 or data.shape[2] < 3:
        return None
    rgb = cv2.cvtColor(data[:, :, :3], cv2.COLOR_BGR2RGB)
    peak = 65535.0 if rgb.dtype == np.uint16 else 255.0
    return rgb.astype(np.float64) / peak


def ssim(clean, out):
    return common_ssim(clean, out, channel_axis=-1)


def to_uint8(noisy):
    return np.clip(np.rint(noisy * 255.0), 0, 255).astype(np.uint8)


def peer_call(method, noisy, sigma, value):
    s = sigma / 255.0
    if method == "opencv-colored":
        bgr = cv2.cvtColor(to_uint8(noisy), cv2.COLOR_RGB2BGR)
        out = cv2.fastNlMeansDenoisingColored(bgr, None, h=float(value[0] * sigma), hColor=float(value[1] * sigma),
                                              templateWindowSize=7, searchWindowSize=21)
        return cv2.cvtColor(out, cv2.COLOR_BGR2RGB).astype(np.float64) / 255.0
    if method == "opencv-nlm3":
        out = cv2.fastNlMeansDenoising(to_uint8(noisy), None, h=float(value * sigma), templateWindowSize=7,
                                       searchWindowSize=21)
        return out.astype(np.float64) / 255.0
    if method == "skimage-nlm":
        return denoise_nl_means(noisy, h=value * s, sigma=s, fast_mode=True, patch_size=7, patch_distance=11,
                                channel_axis=-1)
    if method == "skimage-tv":
        return denoise_tv_chambolle(noisy, weight=value * s, eps=1e-5, max_num_iter=2000, channel_axis=-1)
    if method == "skimage-wavelet":
        return denoise_wavelet(noisy, sigma=s, method=value[1], mode="soft", rescale_sigma=True,
                               convert2ycbcr=value[0], channel_axis=-1)
    raise ValueError(method)


def run_tool(tool, raw, shape, sigma, sets=(), output=None, threads=1, repeat=1, channels=3):
    cmd = [str(tool), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]), "--order", "row",
           "--channels", str(channels), "--sigma", f"{sigma:g}", "--repeat", str(repeat),
           "--set", f"threads={threads}"]
    for setting in sets:
        cmd += ["--set", setting]
    if output is not None:
        cmd += ["--output", str(output)]
    return denoise_seconds(run_command(cmd))


_worker = {}


def worker_init(workdir, tool, images):
    cv2.setNumThreads(1)
    _worker.update(workdir=Path(workdir), tool=tool, images=images)


def noisy_of(name, sigma):
    clean = _worker["images"][name]
    return clean, make_noisy(clean, name, sigma)


def quality_job(job):
    """(name, sigma, method, value) -> result dict."""
    name, sigma, method, value = job
    clean, noisy = noisy_of(name, sigma)
    if method in KOLT:
        raw = _worker["workdir"] / f"{name}-{sigma:g}.f64"
        if not raw.exists():
            part = raw.with_suffix(f".part{os.getpid()}")
            noisy.astype("<f8").tofile(part)
            os.replace(part, raw)
        out = _worker["workdir"] / f"out-{os.getpid()}.f64"
        run_tool(_worker["tool"], raw, clean.shape, sigma, KOLT[method][1], output=out)
        result = np.fromfile(out, dtype="<f8").reshape(clean.shape)
    else:
        result = peer_call(method, noisy, sigma, value)
    result = np.clip(result, 0.0, 1.0)
    return {"image": name, "sigma": sigma, "method": method, "value": value, "psnr": psnr(clean, result),
            "ssim": ssim(clean, result)}


def best_of(results):
    """Best PSNR per (image, sigma, method)."""
    best = {}
    for r in results:
        key = (r["image"], r["sigma"], r["method"])
        if key not in best or r["psnr"] > best[key]["psnr"]:
            best[key] = r
    return best


def time_call(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def speed_part(tool, work, images, best, sigma, repeat):
    """Seconds per megapixel, one thread, each method at its best value on the first image."""
    name = next(iter(images))
    clean = images[name]
    noisy = make_noisy(clean, name, sigma)
    megapixels = clean.shape[0] * clean.shape[1] / 1e6
    raw = Path(work) / f"speed-{name}.f64"
    noisy.astype("<f8").tofile(raw)
    cv2.setNumThreads(1)
    speed = {}
    for method in PEERS:
        value = best[(name, sigma, method)]["value"]
        speed[method] = time_call(lambda: peer_call(method, noisy, sigma, value), repeat) / megapixels
    for method, (_, sets) in KOLT.items():
        speed[method] = min(run_tool(tool, raw, clean.shape, sigma, sets, repeat=repeat)) / megapixels
    return {"image": name, "sigma": sigma, "seconds_per_mp": speed}


def luma(rgb):
    return 0.299 * rgb[..., 0] + 0.587 * rgb[..., 1] + 0.114 * rgb[..., 2]


def ratio_part(tool, work, cases, sigma, rounds):
    """Colour time over grey time for images of the same size, alternating calls."""
    rows = []
    for label, clean in cases:
        noisy = make_noisy(clean, label, sigma)
        colour_raw = Path(work) / f"ratio-{label}-c.f64"
        grey_raw = Path(work) / f"ratio-{label}-g.f64"
        noisy.astype("<f8").tofile(colour_raw)
        make_noisy(luma(clean), label, sigma).astype("<f8").tofile(grey_raw)
        for threads in (1, 0):
            for stages, sets in ((2, []), (1, ["stages=1"])):
                colour, grey = [], []
                for _ in range(rounds):
                    colour += run_tool(tool, colour_raw, clean.shape[:2], sigma, sets, threads=threads)
                    grey += run_tool(tool, grey_raw, clean.shape[:2], sigma, sets, threads=threads, channels=1)
                rows.append({"image": label, "size": f"{clean.shape[0]} x {clean.shape[1]}",
                             "threads": "1" if threads == 1 else f"all ({os.cpu_count()})", "stages": stages,
                             "colour": min(colour), "grey": min(grey), "ratio": min(colour) / min(grey)})
    return rows


def fmt(v, digits=2):
    return f"{v:.{digits}f}"


def git(*args):
    try:
        return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "?"


def write_report(out_dir, args, images, sigmas, best, speed, ratios, elapsed):
    methods = list(PEERS) + list(KOLT)
    names = list(images)

    def value(image, sigma, method, metric="psnr"):
        return best[(image, sigma, method)][metric]

    def best_peer(image, sigma):
        return max(value(image, sigma, m) for m in PEERS)

    lines = [f"# Colour denoising: kolt against OpenCV and scikit-image",
             "",
             f"Written by `bench/colour_quality.py` on {datetime.date.today().isoformat()}, commit "
             f"{git('describe', '--always', '--dirty')}, {platform.processor() or platform.machine()}, "
             f"{os.cpu_count()} cores, in {elapsed / 60:.1f} minutes. Images: {', '.join(names)} "
             f"({args.images}); sigma the same in R, G and B; noise unclipped (see the script's header for "
             "the protocol).",
             "",
             "kolt works in an orthonormal opponent colour space, (R+G+B)/sqrt3, (R-B)/sqrt2, (R-2G+B)/sqrt6, "
             "each mapped onto 0..1, with each channel's noise level from the transform; groups are matched on "
             "the first (luminance) channel and filter all three, each channel thresholded with its own noise "
             "level and weighted by its own kept count; the second stage's Wiener weights come from each "
             "channel's own pilot.",
             ""]
    # Targets.
    lines += ["## Targets", ""]
    rows, all_margins_ok, none_below = [], True, True
    for sigma in sigmas:
        margins = [value(n, sigma, "kolt") - best_peer(n, sigma) for n in names]
        mean_margin = statistics.mean(margins)
        all_margins_ok &= mean_margin >= 2.0
        none_below &= min(margins) >= 0
        rows.append([f"{sigma:g}", fmt(statistics.mean(value(n, sigma, "kolt") for n in names)),
                     fmt(statistics.mean(best_peer(n, sigma) for n in names)), f"{mean_margin:+.2f}",
                     f"{min(margins):+.2f} ({names[margins.index(min(margins))]})",
                     "met" if mean_margin >= 2.0 and min(margins) >= 0 else "not met"])
    lines += [table(["sigma", "kolt two stages (mean dB)", "best tuned peer per image (mean dB)", "mean margin",
                     "smallest margin (image)", ">= +2.0 dB and no image below"], rows), ""]
    lines += [f"Quality target (two-stage default >= +2.0 dB mean over the best tuned peer at every sigma, no "
              f"image below its best peer): **{'met' if all_margins_ok and none_below else 'not met'}**.", ""]
    if ratios:
        worst = max(r["ratio"] for r in ratios if r["stages"] == 2)
        lines += [f"Speed target (a colour image at most 1.6 x a grey image of the same size, two stages, one "
                  f"thread and all cores): **{'met' if worst <= 1.6 else 'not met'}** (largest ratio "
                  f"{worst:.2f}).", ""]
    # Per-sigma mean table.
    lines += ["Grids of the tuned peers (factors of sigma on the scale each takes): " + "; ".join(
        f"{m} {PEERS[m][1]}" for m in PEERS), ""]
    lines += ["## PSNR (dB), mean over the images", ""]
    lines += [table(["method"] + [f"sigma {s:g}" for s in sigmas],
                    [[PEERS[m][0] if m in PEERS else KOLT[m][0]] +
                     [fmt(statistics.mean(value(n, s, m) for n in names)) for s in sigmas] for m in methods]), ""]
    lines += ["## SSIM, mean over the images", ""]
    lines += [table(["method"] + [f"sigma {s:g}" for s in sigmas],
                    [[PEERS[m][0] if m in PEERS else KOLT[m][0]] +
                     [fmt(statistics.mean(value(n, s, m, "ssim") for n in names), 4) for s in sigmas]
                     for m in methods]), ""]
    lines += ["## PSNR (dB) per image", ""]
    for n in names:
        lines += [f"### {n}", ""]
        lines += [table(["method"] + [f"sigma {s:g}" for s in sigmas],
                        [[PEERS[m][0] if m in PEERS else KOLT[m][0]] + [fmt(value(n, s, m)) for s in sigmas]
                         for m in methods]), ""]
        lines += ["Best settings of the tuned peers (factors of sigma): " + "; ".join(
            f"{m} " + ", ".join(f"{s:g}: {best[(n, s, m)]['value']}" for s in sigmas) for m in PEERS), ""]
    if speed:
        lines += ["## Speed", "",
                  f"{speed['image']} at sigma {speed['sigma']:g}, one thread, fastest of {args.repeat} calls, each "
                  "peer at its best setting there.", ""]
        lines += [table(["method", "seconds per megapixel"],
                        [[PEERS[m][0] if m in PEERS else KOLT[m][0], fmt(v, 3)]
                         for m, v in speed["seconds_per_mp"].items()]), ""]
    if ratios:
        lines += ["## Colour against grey on the fast engine", "",
                  f"kolt's colour call against a grey call on an image of the same size (its luma), sigma "
                  f"{args.ratio_sigma:g}, fastest of {args.rounds} alternating calls each.", ""]
        lines += [table(["image", "size", "threads", "stages", "colour (s)", "grey (s)", "colour / grey"],
                        [[r["image"], r["size"], r["threads"], r["stages"], fmt(r["colour"], 3), fmt(r["grey"], 3),
                          fmt(r["ratio"])] for r in ratios]), ""]
        # The second stage alone: the two-stage time less the first stage's.
        split = []
        for two in (r for r in ratios if r["stages"] == 2):
            one = next(r for r in ratios if r["stages"] == 1 and r["image"] == two["image"]
                       and r["threads"] == two["threads"])
            split.append([two["image"], two["threads"], fmt(one["ratio"]),
                          fmt((two["colour"] - one["colour"]) / (two["grey"] - one["grey"]))])
        lines += ["Each stage's colour / grey ratio (the second stage as the two-stage time less the first "
                  "stage's):", "", table(["image", "threads", "first stage", "second stage"], split), ""]
        lines += ["Matching runs once per image, but the spatial transforms of every block (the cache fill), "
                  "the filtering of every group and the aggregation run once per channel, in both stages. "
                  "On the grey default profile these per-channel parts take most of the time (matching is "
                  "about a sixth of the first stage and under half of the second), so three channels cost "
                  "about 1 + 2 x (their share) of a grey image: the 1.6 x target would need them to be at "
                  "most 30 % of the grey time.", ""]
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    (out / args.name).write_text("\n".join(lines) + "\n")
    (out / (Path(args.name).stem + ".json")).write_text(json.dumps(
        {"quality": [best[k] for k in sorted(best)], "speed": speed, "ratios": ratios}, indent=1))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", default=str(DEFAULT_IMAGES))
    parser.add_argument("--sigmas", default="5,10,15,25,35,50")
    parser.add_argument("--out", default=str(REPO / "docs" / "benchmarks"))
    parser.add_argument("--name", default="colour.md")
    parser.add_argument("--tool", default=None)
    parser.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) - 2)))
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ratio-sigma", type=float, default=25)
    parser.add_argument("--no-ratio", action="store_true", help="skip the colour-against-grey timings")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    tool = Path(args.tool) if args.tool else next((t for t in TOOL_CANDIDATES if t.exists()), None)
    if tool is None or not tool.exists():
        sys.exit("colour_quality.py: kolt_bench_tool not found; build it first (see the header)")
    images = {}
    for path in sorted(Path(args.images).glob("*.png")):
        image = load_colour(path)
        if image is not None:
            images[path.stem] = image
    if not images:
        sys.exit(f"colour_quality.py: no RGB PNG in {args.images}")
    sigmas = [float(s) for s in args.sigmas.split(",")]
    if args.smoke:
        first = next(iter(images))
        images = {first: images[first][:64, :64]}
        sigmas = [25.0]
        for m in PEERS:
            PEERS[m] = (PEERS[m][0], SMOKE_GRIDS[m])
        args.repeat = args.rounds = 1
    start = time.time()
    jobs = [(n, s, m, v) for n in images for s in sigmas for m in PEERS for v in PEERS[m][1]]
    jobs += [(n, s, m, None) for n in images for s in sigmas for m in KOLT]
    # The slow ones first, so that the pool ends together.
    jobs.sort(key=lambda j: j[2] not in ("skimage-tv", "skimage-nlm"))
    with tempfile.TemporaryDirectory() as work:
        with concurrent.futures.ProcessPoolExecutor(args.jobs, initializer=worker_init,
                                                    initargs=(work, tool, images)) as pool:
            results = list(pool.map(quality_job, jobs, chunksize=1))
        best = best_of(results)
        speed = speed_part(tool, work, images, best, 25.0 if 25.0 in sigmas else sigmas[0], args.repeat)
        ratios = []
        if not args.no_ratio:
            cases = [(n, im) for n, im in images.items() if im.shape[:2] == (512, 512)] or list(images.items())
            if not args.smoke:
                tiles = [im[:512, :512] for im in images.values() if im.shape[0] >= 512 and im.shape[1] >= 512]
                tiles = tiles or [np.pad(im, ((0, 512 - im.shape[0]), (0, 512 - im.shape[1]), (0, 0)), "reflect")
                                  for im in images.values()]
                mosaic = np.vstack([np.hstack([tiles[(i + j) % len(tiles)] for j in range(4)]) for i in range(4)])
                cases.append(("mosaic", mosaic))
            ratios = ratio_part(tool, work, cases, args.ratio_sigma, args.rounds)
    write_report(args.out, args, images, sigmas, best, speed, ratios, time.time() - start)
    print(f"wrote {Path(args.out) / args.name}")


if __name__ == "__main__":
    main()
