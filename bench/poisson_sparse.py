#!/usr/bin/python3
"""Sparse bright scenes below one mean count: does the dispersion rule pick the better passes?

    PYTHONPATH=build/release/python /usr/bin/python3 bench/poisson_sparse.py [--out docs/benchmarks]

Below one mean count the automatic passes are short ones on the fast profile,
unless E[y^2] / E[y]^2 of the counts is above 2 (a sparse, bright scene) and
the mean count at least 0.06, where the long passes with the mix of two bin
sizes run. The dispersion threshold was set between the photographs (1.0 to
1.5) and one deep-sky photograph (2.7); the count floor on the stars, stars
with galaxies and the CCD frame below, and checked on the spots and the wide
stars. The scenes: synthetic star fields (point
sources of a power-law brightness on a faint sky, with and without a few
extended galaxies), the CCD frame simple.fits from Debian's python3-skimage
(its sky level taken off) and two photographs with dark backgrounds that
are not sparse (Debian python3-skimage's microaneurysms and the
immunohistochemistry slide's darkest channel, both inverted where needed so
that the background is dark). Each is scaled so that its maximum is `peak`;
pure Poisson and Poisson plus read noise of sigma peak / 10, the protocol's
noise seeds. Per scene and peak where the mean count is below one: its
dispersion, and PSNR (10 log10(peak^2 / MSE)) of one pass, of the short
passes on the fast profile, of the long mixed passes (passes="mixed"), and
which the rule takes. One thread per call, --jobs at once.
"""

import argparse
import concurrent.futures
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import poisson_noisy, write_report_with_data  # noqa: E402
from poisson_quality import SKIMAGE_DATA, read_fits  # noqa: E402

import kolt  # noqa: E402

SPARSE_DISPERSION = 2.0
SPARSE_FROM = 0.06


def star_field(size, stars, galaxies, seed, psf=(0.8, 1.6)):
    """Point sources (Gaussian spots of sigma psf pixels, brightness a power law of index -1.5) on a
    sky of 1 % of the brightest, with `galaxies` elliptical extended sources; maximum 1."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:size, 0:size].astype(float)
    img = np.zeros((size, size))
    for _ in range(stars):
        y, x = rng.uniform(0, size, 2)
        s = rng.uniform(*psf)
        flux = rng.pareto(1.5) + 1.0
        r = int(4 * s) + 1
        y0, y1, x0, x1 = max(int(y) - r, 0), min(int(y) + r + 1, size), max(int(x) - r, 0), min(int(x) + r + 1, size)
        img[y0:y1, x0:x1] += flux * np.exp(-((yy[y0:y1, x0:x1] - y) ** 2 + (xx[y0:y1, x0:x1] - x) ** 2) / (2 * s * s))
    for _ in range(galaxies):
        y, x = rng.uniform(0.15 * size, 0.85 * size, 2)
        sa, sb, angle = rng.uniform(6, 20), rng.uniform(3, 8), rng.uniform(0, np.pi)
        u = (xx - x) * np.cos(angle) + (yy - y) * np.sin(angle)
        v = -(xx - x) * np.sin(angle) + (yy - y) * np.cos(angle)
        img += rng.uniform(2, 6) * np.exp(-np.sqrt((u / sa) ** 2 + (v / sb) ** 2) * 2.5)
    img = np.minimum(img, np.percentile(img, 99.95))
    img = img / img.max()
    return 0.01 + 0.99 * img


def spots(size, count, seed):
    """Fluorescence-like spots (discs of radius 2 to 6 pixels with soft edges, brightness uniform in 0.2..1) on a
    dark background of 2 %; maximum 1."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:size, 0:size].astype(float)
    img = np.zeros((size, size))
    for _ in range(count):
        y, x = rng.uniform(0, size, 2)
        radius = rng.uniform(2, 6)
        d = np.sqrt((yy - y) ** 2 + (xx - x) ** 2)
        img = np.maximum(img, rng.uniform(0.2, 1.0) / (1 + np.exp(np.minimum((d - radius) / 0.7, 50.0))))
    return 0.02 + 0.98 * img / img.max()


def scenes():
    out = {"stars": star_field(512, 600, 0, 1), "stars+galaxies": star_field(512, 400, 4, 2),
           "spots": spots(512, 150, 3), "wide stars": star_field(512, 1000, 1, 4, (1.5, 3.0))}
    fits = os.path.join(SKIMAGE_DATA, "simple.fits")
    if os.path.exists(fits):
        z, _ = read_fits(fits)
        sky = np.percentile(z, 5)
        z = np.maximum(z - sky, 0.0)
        out["m51 frame"] = z / z.max()
    try:
        from skimage import io
        for name, pick in (("microaneurysms.png", lambda g: 1 - g), ("ihc.png", None)):
            path = os.path.join(SKIMAGE_DATA, name)
            if not os.path.exists(path):
                continue
            g = io.imread(path).astype(float)
            if g.ndim == 3:
                g = 255 - g[..., :3].min(axis=2)  # dark background: the stain's absorbance-like inverse
                g = g / 255.0
                out[name.split(".")[0]] = g / g.max()
            else:
                g = pick(g / g.max())
                out[name.split(".")[0]] = g / g.max()
    except ImportError:
        pass
    return out


def dispersion(clean):
    return float(np.mean(clean ** 2) / np.mean(clean) ** 2)


def run_case(args):
    name, clean, family, peak = args
    y = clean * peak
    z, b = poisson_noisy(y, f"sparse/{name}", family, peak)
    n, mix, first = kolt._kolt.poisson_passes_for(float(np.mean(z)))[:3]
    n, first = int(n), int(first)
    short_n = max(2, (n + 1) // 2)
    score = lambda e: 10 * np.log10(peak ** 2 / np.mean((e - y) ** 2))  # noqa: E731
    r = {"scene": name, "family": family, "peak": peak, "counts": float(np.mean(y)), "dispersion": dispersion(clean)}
    r["one"] = score(kolt.denoise_poisson(z, 1.0, b, passes=(1, 1.0, 1), threads=1))
    r["short_fast"] = score(kolt.denoise_poisson(z, 1.0, b, passes=(short_n, mix, min(first, short_n)),
                                                 profile="fast", threads=1))
    r["mixed"] = score(kolt.denoise_poisson(z, 1.0, b, passes="mixed", threads=1))
    r["automatic"] = score(kolt.denoise_poisson(z, 1.0, b, threads=1))
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=None)
    ap.add_argument("--peaks", default="1,2,4,8,16,32")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--crop", type=int, default=256, help="centre crop of each scene (the passes' time)")
    ap.add_argument("--scenes", default=None, help="comma-separated scene names (default: all)")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    peaks = [float(p) for p in args.peaks.split(",")]
    crop = 64 if args.smoke else args.crop
    all_scenes = scenes()
    if args.scenes:
        all_scenes = {k: v for k, v in all_scenes.items() if k in args.scenes.split(",")}
    if args.smoke:
        all_scenes, peaks = {"stars": all_scenes["stars"]}, [4.0]
    cases = []
    for name, clean in all_scenes.items():
        h, w = clean.shape
        top, left = max((h - crop) // 2, 0), max((w - crop) // 2, 0)
        part = clean[top:top + crop, left:left + crop]
        part = part / part.max()
        for family in ("poisson", "poisson-gaussian"):
            for peak in peaks:
                if np.mean(part) * peak < 1.0:
                    cases.append((name, part, family, peak))
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for r in pool.map(run_case, cases):
            results.append(r)
            print(r, flush=True)
    lines = ["# The sparse-scene rule below one count", "",
             "Made by `bench/poisson_sparse.py` (see its docstring): scenes the rule was not set on, "
             f"{crop} x {crop} centre crops, true a and b, every peak where the mean count is below one. "
             "PSNR (dB) of one pass, of the short passes on the fast profile, of the long mixed passes, and of the "
             f"automatic passes, which take the mixed ones where E[y²]/E[y]² > {SPARSE_DISPERSION:g} and the mean "
             f"count is at least {SPARSE_FROM:g}. "
             "\"rule right\" says whether the automatic choice is the better of the two (within 0.05 dB).", "",
             "| scene | family | peak | mean count | E[y²]/E[y]² | one pass | short, fast | mixed | automatic | rule right |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    right = 0
    for r in results:
        best = max(r["short_fast"], r["mixed"])
        ok = r["automatic"] >= best - 0.05
        right += ok
        lines.append(f"| {r['scene']} | {r['family']} | {r['peak']:g} | {r['counts']:.3f} | {r['dispersion']:.2f} | "
                     f"{r['one']:.2f} | {r['short_fast']:.2f} | {r['mixed']:.2f} | {r['automatic']:.2f} | "
                     f"{'yes' if ok else 'no'} |")
    lines += ["", f"The rule takes the better of the two in {right} of {len(results)} cases."]
    write_report_with_data("\n".join(lines) + "\n", results, args.out, "poisson_sparse")


if __name__ == "__main__":
    main()
