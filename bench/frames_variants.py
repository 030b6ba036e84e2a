#!/usr/bin/python3
"""Variants of kolt's stack call side by side on the sequences of bench/frames_quality.py, against the peers'
scores of its last run (docs/benchmarks/frames_quality_results.json): what the levers of the stack measure.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/frames_variants.py \\
        '{"default": {}, "no still groups": {"stillFactor": 0}}' camera/static coins/subpixel --sigmas 10 25 50

A variant is a dict of settings for kolt.denoise_frames; "average then denoise" is the mean of all frames denoised
once at sigma over the root of their number (the best a still scene allows).  Sequences are name/kind as in the
report (kind subpixel, whole, static; ch2/mri the report's volume; inia/mri slices of the Debian package
mricron-data's inia19 template, a second volume for choosing settings that ch2 then checks).  Same noise, frames
and sizes as the report.  Prints PSNR, the difference to the best peer where the report has it and to the first
variant, and seconds (one thread; --jobs sequences at a time, so times are indicative only).
"""

import argparse
import concurrent.futures
import gzip
import json
import struct
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import frames_quality as fq  # noqa: E402

INIA = Path("/usr/share/mricron/templates/inia19-t1-brain.nii.gz")


def inia_slices(frames, size):
    raw = gzip.open(INIA).read()
    dims = struct.unpack("<8h", raw[40:56])
    offset = int(struct.unpack("<f", raw[108:112])[0])
    volume = np.frombuffer(raw, np.float32, offset=offset, count=dims[1] * dims[2] * dims[3]).reshape(
        dims[3], dims[2], dims[1]).astype(float)
    volume /= volume.max()
    middle = dims[3] // 2
    stack = volume[middle - frames // 2:middle - frames // 2 + frames]
    r0, c0 = (stack.shape[1] - size) // 2, (stack.shape[2] - size) // 2
    return stack[:, r0:r0 + size, c0:c0 + size]


def clean_sequence(name, kind, frames, size):
    if name == "inia":
        return inia_slices(frames, size)
    if kind == "mri":
        return fq.mri_slices(frames, size)
    return fq.sequence(fq.grey_photo(fq.REPO / "data" / "images" / f"{name}.png"), kind, frames, size)


def job(args):
    name, kind, sigma, variant, settings, frames, size = args
    clean = clean_sequence(name, kind, frames, size)
    noisy = clean + (sigma / 255.0) * np.random.default_rng(fq.seed(f"{name}/{kind}", sigma)).standard_normal(
        clean.shape)
    start = time.perf_counter()
    if settings == "average then denoise":
        out = np.stack([fq.kolt.denoise(noisy.mean(0), sigma / np.sqrt(len(noisy)), threads=1)] * len(noisy))
    else:
        out = fq.kolt.denoise_frames(noisy, sigma, threads=1, **settings)
    return name, kind, sigma, variant, fq.mean_psnr(clean, out), time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("variants", help='JSON: {"label": {settings} or "average then denoise", ...}')
    parser.add_argument("sequences", nargs="+", help="name/kind, e.g. camera/static, heldout/cell/subpixel, inia/mri")
    parser.add_argument("--sigmas", nargs="+", type=int, default=[10, 25, 50])
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--results", type=Path, default=fq.REPO / "docs" / "benchmarks" / "frames_quality_results.json")
    args = parser.parse_args()
    variants = json.loads(args.variants)
    peers = {}
    if args.results.exists():
        for r in json.loads(args.results.read_text()):
            peers[(r["name"], r["kind"], r["sigma"])] = max(r[m]["psnr"] for m in fq.GRIDS)
    jobs = [(*s.rsplit("/", 1), sigma, label, settings, args.frames, args.size)
            for s in args.sequences for sigma in args.sigmas for label, settings in variants.items()]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        results = list(pool.map(job, jobs))
    first = {(n, k, s): p for n, k, s, v, p, _ in results if v == next(iter(variants))}
    print("| sequence | sigma | variant | PSNR | - best peer | - first variant | s |")
    print("|---|---|---|---|---|---|---|")
    for name, kind, sigma, variant, value, seconds in results:
        peer = peers.get((name, kind, sigma))
        print(f"| {name}/{kind} | {sigma} | {variant} | {value:.2f} | "
              f"{'' if peer is None else f'{value - peer:+.2f}'} | {value - first[(name, kind, sigma)]:+.2f} | "
              f"{seconds:.1f} |")


if __name__ == "__main__":
    main()
