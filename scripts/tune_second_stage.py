#!/usr/bin/env python3
"""Measures variants of the second stage on the test photographs.

Every photograph of data/images gets the noise bench/quality_speed.py gives it
(numpy default_rng(crc32("<file>/<sigma>")), unclipped doubles; --clipped
clips the noisy image to 0..1 as an 8-bit photograph would be), and every
variant denoises it through build/release/bench/kolt_bench_tool on one thread,
the runs spread over the cores.  A variant is a profile and overrides:
"name=profile[:param=value...]", e.g. "r24=default:wienerSearchRadius=24".
Printed: mean PSNR per sigma for each variant, its gain over the first
variant, the smallest per-image gain over stages=1, and processor seconds per
megapixel.

Usage (from the repository root, after building kolt_bench_tool):
  /usr/bin/python3 scripts/tune_second_stage.py --sigmas 10 25 50 \\
      --variant one=default:stages=1 --variant two=default
"""

import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile
import zlib

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))

REPO = pathlib.Path(__file__).resolve().parent.parent
TOOL = REPO / "build" / "release" / "bench" / "kolt_bench_tool"
SIGMAS = [5, 10, 15, 25, 35, 50]


def read_grey(path):
    import cv2
    img = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if img.ndim == 3:
        img = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    return img.astype(np.float64) / (65535.0 if img.dtype == np.uint16 else 255.0)


def noisy_image(clean, name, sigma, clipped):
    rng = np.random.default_rng(zlib.crc32(f"{name}/{sigma:g}".encode()))
    noisy = clean + (sigma / 255.0) * rng.standard_normal(clean.shape)
    return np.clip(noisy, 0.0, 1.0) if clipped else noisy


def psnr(clean, out):
    mse = float(np.mean((clean - out) ** 2))
    return 10.0 * np.log10(1.0 / mse)


def run_one(args):
    tool, noisy_path, shape, sigma, profile, sets, out_path = args
    cmd = [str(tool), "--input", noisy_path, "--rows", str(shape[0]), "--cols", str(shape[1]),
           "--sigma", str(sigma), "--profile", profile, "--set", "threads=1", "--output", out_path]
    for s in sets:
        cmd += ["--set", s]
    start = os.times()
    result = subprocess.run(cmd, capture_output=True, text=True)
    end = os.times()
    if result.returncode != 0:
        raise RuntimeError(" ".join(cmd) + "\n" + result.stderr)
    seconds = [float(line.split("=")[1]) for line in result.stdout.splitlines()
               if line.startswith("denoise_seconds=")]
    out = np.fromfile(out_path, dtype="<f8").reshape(shape)
    return out, min(seconds) if seconds else (end.children_user - start.children_user)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sigmas", type=float, nargs="+", default=SIGMAS)
    parser.add_argument("--variant", action="append", required=True)
    parser.add_argument("--images", nargs="*", default=None)
    parser.add_argument("--clipped", action="store_true")
    parser.add_argument("--jobs", type=int, default=12)
    parser.add_argument("--per-image", action="store_true")
    args = parser.parse_args()

    images = sorted((REPO / "data" / "images").glob("*.png"))
    if args.images:
        images = [p for p in images if p.stem in args.images or p.name in args.images]
    variants = []
    for v in args.variant:
        name, _, rest = v.partition("=")
        parts = rest.split(":")
        variants.append((name, parts[0], parts[1:]))

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="kolt_tune2_"))
    cleans = {}
    jobs = []
    for img in images:
        clean = read_grey(img)
        cleans[img.name] = clean
        for sigma in args.sigmas:
            noisy = noisy_image(clean, img.name, sigma, args.clipped)
            path = tmp / f"{img.stem}_{sigma:g}.f64"
            noisy.astype("<f8").tofile(path)
            for vi, (name, profile, sets) in enumerate(variants):
                out = tmp / f"{img.stem}_{sigma:g}_{vi}.out"
                jobs.append(((img.name, sigma, vi),
                             (TOOL, str(path), clean.shape, sigma, profile, sets, str(out))))
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_one, job): key for key, job in jobs}
        for future in concurrent.futures.as_completed(futures):
            key = futures[future]
            out, seconds = future.result()
            name = key[0]
            results[key] = (psnr(cleans[name], out), seconds, cleans[name].size / 1e6)

    header = "| variant | " + " | ".join(f"σ {s:g}" for s in args.sigmas) + " | worst image gain over first | s/MP |"
    print(header)
    print("|" + "---|" * (len(args.sigmas) + 3))
    for vi, (name, _, _) in enumerate(variants):
        means, worst, secs, mps = [], [], 0.0, 0.0
        for sigma in args.sigmas:
            vals = [results[(img.name, sigma, vi)][0] for img in images]
            base = [results[(img.name, sigma, 0)][0] for img in images]
            means.append(np.mean(vals))
            worst.append(min(v - b for v, b in zip(vals, base)))
            for img in images:
                _, s, mp = results[(img.name, sigma, vi)]
                secs += s
                mps += mp
        print(f"| {name} | " + " | ".join(f"{m:.2f}" for m in means) +
              f" | {min(worst):+.2f} | {secs / mps:.2f} |")
    if args.per_image:
        for sigma in args.sigmas:
            print(f"\nσ {sigma:g}: " + ", ".join(img.stem for img in images))
            for vi, (name, _, _) in enumerate(variants):
                print(f"  {name}: " + " ".join(f"{results[(img.name, sigma, vi)][0]:.2f}" for img in images))
    for f in tmp.iterdir():
        f.unlink()
    tmp.rmdir()


if __name__ == "__main__":
    main()
