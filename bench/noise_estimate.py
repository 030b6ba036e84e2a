#!/usr/bin/python3
"""Accuracy and speed of kolt's blind noise estimate on the project's photographs.

One command measures everything and writes the report:

    cmake --preset release && cmake --build --preset release
    /usr/bin/python3 bench/noise_estimate.py --out docs/noise-estimate.md

Run it with Debian's /usr/bin/python3 (python3-numpy, python3-opencv). It
drives two tools of the release build: kolt_noise_estimate_tool (the estimate
that `kolt denoise` uses when --sigma is left out) and kolt_bench_tool (the
denoiser, for the time ratio).

What is measured:
- Accuracy: every grey-scale PNG of --images at every sigma of --sigmas (0..255
  scale), Gaussian noise from numpy.random.default_rng(crc32("<file>/<sigma>"))
  as in bench/quality_speed.py, in two forms: unclipped doubles, and clipped to
  0..1 and rounded to 8 bits as a saved PNG would be. The clean photograph is
  measured too (its own noise; it has no synthetic noise). The error is
  estimate / sigma - 1. The previous estimate (median of all the finest
  diagonal Haar details over 0.6745, computed here in numpy) is shown beside it.
- A flat grey image at 0.5 with the same noise: the bias under pure noise.
- Speed: the estimate and the default profile's denoising on square mosaics
  of the 512 x 512 photographs (--sizes), sigma 25, in the same run: the
  fastest of --repeat estimates against one denoising call with all cores.

--smoke runs one 64 x 64 crop at two sigmas and one small size (CI checks with
it that the script still works).
"""

import argparse
import datetime
import os
import platform
import re
import subprocess
import sys
import tempfile
from pathlib import Path

SKIP_STATUS = 77

try:
    import cv2
    import numpy as np
except ImportError as error:
    print(f"noise_estimate.py: {error}; install python3-numpy and python3-opencv and run with /usr/bin/python3",
          file=sys.stderr)
    sys.exit(SKIP_STATUS)

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import make_noisy, tile_image, write_report  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
DEFAULT_BUILD = REPO / "build" / "release" / "bench"
SIGMAS = [2, 5, 10, 15, 25, 35, 50]
BOUND = 0.10  # the error the estimate is meant to stay within at sigma >= 5


def load_grey(path):
    data = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if data is None or data.ndim != 2:
        return None
    return data.astype(np.float64) / (65535.0 if data.dtype == np.uint16 else 255.0)


def as_png(image):
    """Clipped to 0..1 and rounded to 8 bits, as a saved PNG holds it."""
    return np.round(np.clip(image, 0.0, 1.0) * 255.0) / 255.0


def whole_image_median(image):
    """The previous estimate: median |finest diagonal Haar detail| / 0.6745."""
    rows, cols = image.shape[0] // 2 * 2, image.shape[1] // 2 * 2
    x = image[:rows, :cols]
    d = (x[0::2, 0::2] - x[0::2, 1::2] - x[1::2, 0::2] + x[1::2, 1::2]) / 2
    return float(np.median(np.abs(d))) / 0.6745


def run_estimates(tool, images, work, repeat=1):
    """kolt's estimates (pixel scale) and times of same-sized images."""
    rows, cols = images[0].shape
    files = []
    for k, image in enumerate(images):
        path = Path(work) / f"estimate-{k}.f64"
        np.ascontiguousarray(image, dtype="<f8").tofile(path)
        files.append(str(path))
    out = subprocess.run([str(tool), "--rows", str(rows), "--cols", str(cols), "--repeat", str(repeat), *files],
                         check=True, capture_output=True, text=True).stdout
    found = re.findall(r"sigma=(\S+) seconds=(\S+)", out)
    for f in files:
        os.remove(f)
    return [float(s) for s, _ in found], [float(t) for _, t in found]


def denoise_seconds(tool, image, sigma, work):
    path = Path(work) / "denoise.f64"
    np.ascontiguousarray(image, dtype="<f8").tofile(path)
    out = subprocess.run([str(tool), "--input", str(path), "--rows", str(image.shape[0]), "--cols",
                          str(image.shape[1]), "--sigma", str(sigma)], check=True, capture_output=True,
                         text=True).stdout
    os.remove(path)
    return float(re.search(r"denoise_seconds=(\S+)", out).group(1))


# ----------------------------------------------------------------------------
# Measurements


def accuracy(tool, photos, sigmas, work):
    """{(name, form, sigma): (kolt, previous)} in 0..255 units; sigma 0 is the clean photograph."""
    result = {}
    for name, clean in photos.items():
        variants = [("clean", 0, clean)]
        for sigma in sigmas:
            noisy = make_noisy(clean, name, sigma)
            variants += [("unclipped", sigma, noisy), ("8-bit", sigma, as_png(noisy))]
        estimates, _ = run_estimates(tool, [v[2] for v in variants], work)
        for (form, sigma, image), estimate in zip(variants, estimates):
            result[name, form, sigma] = (estimate * 255.0, whole_image_median(image) * 255.0)
    return result


# Crops that are texture throughout (grass, grained wood): no flat part to measure.
TEXTURED_CROPS = [("camera", 384, 384, 128), ("coffee", 272, 472, 128)]


def textured(tool, photos, sigmas, work):
    result = {}
    for name, row, col, size in TEXTURED_CROPS:
        if name not in photos or photos[name].shape[0] < row + size or photos[name].shape[1] < col + size:
            continue
        crop = photos[name][row:row + size, col:col + size]
        label = f"{name} ({row}, {col}), {size} × {size}"
        noisy = [make_noisy(crop, name, s) for s in sigmas]
        estimates, _ = run_estimates(tool, [crop] + noisy, work)
        result[label] = {0: (estimates[0] * 255.0, whole_image_median(crop) * 255.0)}
        for s, e, image in zip(sigmas, estimates[1:], noisy):
            result[label][s] = (e * 255.0, whole_image_median(image) * 255.0)
    return result


def speed(estimate_tool, denoise_tool, bases, sizes, repeat, work):
    rows = []
    for size in sizes:
        noisy = make_noisy(tile_image(bases, size), f"mosaic{size}", 25)
        _, times = run_estimates(estimate_tool, [noisy], work, repeat)
        denoise = denoise_seconds(denoise_tool, noisy, 25, work)
        rows.append((size, times[0], denoise))
    return rows


# ----------------------------------------------------------------------------
# Report


def pct(estimate, sigma):
    return f"{100.0 * (estimate / sigma - 1.0):+.1f}"


def error_table(acc, names, sigmas, form, which):
    head = "| image | clean | " + " | ".join(f"σ {s}" for s in sigmas) + " |"
    lines = [head, "|---|" + "---:|" * (len(sigmas) + 1)]
    for name in names:
        cells = [f"{acc[name, 'clean', 0][which]:.2f}"]
        cells += [pct(acc[name, form, s][which], s) for s in sigmas]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def worst(acc, names, sigmas, form, which, low):
    chosen = [s for s in sigmas if (s < 5) == low]
    errors = [abs(acc[n, form, s][which] / s - 1.0) for n in names for s in chosen]
    return 100.0 * max(errors) if errors else float("nan")


def own_noise_table(acc, names, low_sigmas):
    """At weak noise the photographs' own noise s0 adds in quadrature."""
    lines = ["| image | clean s0 | " + " | ".join(
        f"σ {s}: vs σ | vs √(σ²+s0²)" for s in low_sigmas) + " |",
             "|---|---:|" + "---:|---:|" * len(low_sigmas)]
    for name in names:
        s0 = acc[name, "clean", 0][0]
        cells = [f"{s0:.2f}"]
        for s in low_sigmas:
            e = acc[name, "unclipped", s][0]
            cells += [pct(e, s), pct(e, (s * s + s0 * s0) ** 0.5)]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def textured_table(tex, sigmas):
    lines = ["| crop | | clean | " + " | ".join(f"σ {s}" for s in sigmas) + " |",
             "|---|---|---:|" + "---:|" * len(sigmas)]
    for label, values in tex.items():
        for which, method in ((0, "kolt"), (1, "previous")):
            cells = [f"{values[0][which]:.2f}"] + [pct(values[s][which], s) for s in sigmas]
            lines.append(f"| {label} | {method} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def report(acc, names, sigmas, flat, tex, timing, args):
    high = [s for s in sigmas if s >= 5]
    low = [s for s in sigmas if s < 5]
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = [
        "# The blind noise estimate",
        "",
        "`kolt denoise` without `--sigma` measures the noise of the image and prints the value it uses",
        "(`estimated noise sigma: ...`). This page shows how close that value comes to the truth on the",
        "project's photographs and how it works. It is written by `bench/noise_estimate.py`",
        f"(run of {now}, {platform.machine()}, {os.cpu_count()} cores); run the script again to redo it.",
        "",
        "## How it works",
        "",
        "The image is cut into 2 × 2 tiles and each tile's three Haar details are taken: the diagonal",
        "one, which natural images put little into, and the horizontal and vertical ones, which carry",
        "most of their edges and texture. The tiles are grouped into 8 × 8 pixel blocks and, like the",
        "squares of a chessboard, into two sets that share no pixel. For each set, the diagonal details",
        "are measured in the fifth of the blocks (at least 128 tiles) that look flattest by every other",
        "detail: the horizontal and vertical details of all their tiles and the diagonal ones of the",
        "other set. σ = √(π/2) · mean |d| over the tiles chosen in both sets. Texture in any band keeps",
        "a block out, while under white Gaussian noise the details that choose are independent of those",
        "measured, so the choice biases nothing and needs no correction factor. The mean of |d| rather",
        "than its median avoids the steps that 8-bit pixels put into a median.",
        "",
        "When at least 16 pixels, and 0.1 % of them, sit at the image's lowest (or highest) value, the",
        "image is taken as clipped: near the clip part of the noise is cut away, so blocks whose mean",
        "lies within 2 σ of it are left out (σ from the pass before, twice; at least the tenth of the",
        "blocks farthest from the clips stays in).",
        "",
        "The estimate is single-threaded and deterministic, linear in the pixels; a constant or planar",
        "image gives 0 (and `kolt denoise` then asks for `--sigma`).",
        "",
        "## Accuracy",
        "",
        "Error of the estimate in per cent, estimate / σ − 1, σ on the 0..255 scale; the column *clean*",
        "is the estimate on the photograph itself, in 0..255 units. Noise is as in the quality",
        "benchmark (numpy, seed from the file name and σ).",
        "",
        "### kolt, unclipped noise",
        "",
        error_table(acc, names, sigmas, "unclipped", 0),
        "",
        "### kolt, clipped to 0..1 and rounded to 8 bits",
        "",
        error_table(acc, names, sigmas, "8-bit", 0),
        "",
        "### Previous estimate (median over the whole image), for comparison",
        "",
        "Unclipped:",
        "",
        error_table(acc, names, sigmas, "unclipped", 1),
        "",
        "8-bit:",
        "",
        error_table(acc, names, sigmas, "8-bit", 1),
        "",
        "### Summary",
        "",
        "| | σ ≥ 5, unclipped | σ ≥ 5, 8-bit | σ < 5, unclipped | σ < 5, 8-bit |",
        "|---|---:|---:|---:|---:|",
    ]
    for label, which in (("kolt, worst \\|error\\| %", 0), ("previous, worst \\|error\\| %", 1)):
        cells = [f"{worst(acc, names, high, f, which, False):.1f}" for f in ("unclipped", "8-bit")]
        cells += [f"{worst(acc, names, low, f, which, True):.1f}" for f in ("unclipped", "8-bit")]
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    out += [
        "",
        f"The target is {100 * BOUND:.0f} % at σ ≥ 5.",
    ]
    if low:
        out += [
            "",
            "### Weak noise and the photographs' own noise",
            "",
            "The photographs are not free of noise themselves (the *clean* column: grain, scanning and",
            "8-bit rounding). At weak synthetic noise that noise s0 adds in quadrature, and the estimate",
            "follows √(σ² + s0²) rather than σ:",
            "",
            own_noise_table(acc, names, low),
        ]
    out += [
        "",
        "### Pure noise",
        "",
        f"A flat {flat['size']} × {flat['size']} image at 0.5 with the same noise: the bias of the method itself.",
        "",
        "| | " + " | ".join(f"σ {s}" for s in sigmas) + " |",
        "|---|" + "---:|" * len(sigmas),
        "| unclipped | " + " | ".join(pct(flat["unclipped", s], s) for s in sigmas) + " |",
        "| 8-bit | " + " | ".join(pct(flat["8-bit", s], s) for s in sigmas) + " |",
        "",
        "## Limits",
        "",
        "The estimate needs some smooth part in the image. Where texture fills the whole frame (grass,",
        "grained wood), fine detail cannot be told from weak noise and is read as noise (unclipped",
        "noise; error in %):",
        "",
        textured_table(tex, sigmas),
        "",
        "The previous estimate errs about as much there; the error falls as the noise grows over the",
        "texture. On clipped images at strong noise, when nearly the whole image lies within 2 σ of a",
        "clip, the tenth of the blocks farthest from the clips is measured, and the noise the clipping",
        "removed there is missing from the estimate.",
        "",
        "## Speed",
        "",
        "Mosaics of the 512 × 512 photographs with noise σ 25, measured side by side in one run: the",
        f"fastest of {args.repeat} estimates (one thread) against one call of the default profile's",
        "denoising (all cores). The machine is shared, so the denoising time, which uses every core,",
        "varies with the load from run to run.",
        "",
        "| size | estimate (ms) | estimate (ms per megapixel) | denoising (s) | estimate / denoising |",
        "|---|---:|---:|---:|---:|",
    ]
    for size, est, den in timing:
        out.append(f"| {size} × {size} | {1e3 * est:.1f} | {1e3 * est / (size * size / 1e6):.1f} | {den:.2f} | "
                   f"{est / den:.4f} |")
    out.append("")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", type=Path, default=REPO / "data" / "images", help="folder of grey PNGs")
    parser.add_argument("--out", type=Path, default=None, help="report file (default: standard output)")
    parser.add_argument("--build", type=Path, default=DEFAULT_BUILD,
                        help="folder with kolt_noise_estimate_tool and kolt_bench_tool")
    parser.add_argument("--sigmas", default=",".join(map(str, SIGMAS)), help="noise levels, 0..255 scale")
    parser.add_argument("--sizes", default="512,2048,4096", help="square mosaic sizes of the speed part")
    parser.add_argument("--repeat", type=int, default=5, help="timed estimates per size")
    parser.add_argument("--smoke", action="store_true", help="one 64 x 64 crop, two sigmas, one size")
    args = parser.parse_args()

    estimate_tool = args.build / "kolt_noise_estimate_tool"
    denoise_tool = args.build / "kolt_bench_tool"
    for tool in (estimate_tool, denoise_tool):
        if not tool.exists():
            sys.exit(f"noise_estimate.py: {tool} not found; build the release preset first (or give --build)")
    sigmas = [int(s) for s in args.sigmas.split(",")]
    sizes = [int(s) for s in args.sizes.split(",")]
    photos = {}
    for path in sorted(args.images.glob("*.png")):
        image = load_grey(path)
        if image is not None:
            photos[path.stem] = image
    if not photos:
        sys.exit(f"noise_estimate.py: no grey-scale PNG in {args.images}")
    if args.smoke:
        name = next(iter(photos))
        photos = {name: photos[name][:64, :64].copy()}
        sigmas, sizes, args.repeat = sigmas[:2], [128], 1
    bases = [p for p in photos.values() if p.shape == (512, 512)] or [tile_image([p], 64) for p in photos.values()]

    with tempfile.TemporaryDirectory(prefix="kolt-noise-estimate-") as work:
        acc = accuracy(estimate_tool, photos, sigmas, work)
        flat = {"size": 64 if args.smoke else 512}
        grey = np.full((flat["size"], flat["size"]), 0.5)
        variants = []
        for s in sigmas:
            noisy = make_noisy(grey, "flat", s)
            variants += [("unclipped", s, noisy), ("8-bit", s, as_png(noisy))]
        estimates, _ = run_estimates(estimate_tool, [v[2] for v in variants], work)
        for (form, s, _), e in zip(variants, estimates):
            flat[form, s] = e * 255.0
        tex = textured(estimate_tool, photos, sigmas, work)
        timing = speed(estimate_tool, denoise_tool, bases, sizes, args.repeat, work)

    write_report(report(acc, list(photos), sigmas, flat, tex, timing, args), args.out)
    if args.out:
        print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
