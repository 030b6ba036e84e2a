#!/usr/bin/python3
"""Variants of kolt's stack call side by side on the sequences of bench/frames_quality.py, against the peers'
scores of its last run (docs/benchmarks/frames_quality_results.json): what the levers of the stack measure.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/frames_variants.py \\
        '{"default": {}, "no still groups": {"stillFactor": 0}}' camera/static coins/subpixel --sigmas 10 25 50

A variant is a dict of settings for kolt.denoise_frames; "average then denoise" is the mean of all frames denoised
once at sigma over the root of their number (the best a still scene allows).  Sequences are name/kind as in the
report (kind subpixel, whole, static; ch2/mri the report's volume; inia/mri slices of the Debian package
mricron-data's inia19 template, a second volume for choosing settings that ch2 then checks).  Same noise, frames
and sizes as the report.  Prints PSNR, the difference to the best peer and to the first variant, and seconds (one
thread; --jobs sequences at a time, so times are indicative only).  The best peer is the report's where it has the
sequence; for the others (the tuning photographs outside the report, inia) the peers are run over the report's
grids once and kept in --peer-cache.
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
# More photographs to choose settings on, from the Debian package python3-skimage (moon: smooth and low-contrast).
SKIMAGE_DATA = Path("/usr/lib/python3/dist-packages/skimage/data")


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
    if name.startswith("skimage/"):
        return fq.sequence(fq.grey_photo(SKIMAGE_DATA / f"{name[len('skimage/'):]}.png"), kind, frames, size)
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


def peer_job(args):
    name, kind, sigma, frames, size = args
    fq.cv2.setNumThreads(1)
    clean = clean_sequence(name, kind, frames, size)
    noisy = clean + (sigma / 255.0) * np.random.default_rng(fq.seed(f"{name}/{kind}", sigma)).standard_normal(
        clean.shape)
    best = max(fq.mean_psnr(clean, fq.run_method(m, noisy, sigma, v)) for m in fq.GRIDS for v in fq.GRIDS[m])
    return f"{name}/{kind}/{sigma}/{frames}/{size}", best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("variants", help='JSON: {"label": {settings} or "average then denoise", ...}')
    parser.add_argument("sequences", nargs="+", help="name/kind, e.g. camera/static, heldout/cell/subpixel, inia/mri")
    parser.add_argument("--sigmas", nargs="+", type=int, default=[10, 25, 50])
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--results", type=Path, default=fq.REPO / "docs" / "benchmarks" / "frames_quality_results.json")
    parser.add_argument("--peer-cache", type=Path,
                        default=fq.REPO / "docs" / "benchmarks" / "frames_variants_peers.json")
    args = parser.parse_args()
    variants = json.loads(args.variants)
    peers = {}
    if args.results.exists():
        for r in json.loads(args.results.read_text()):
            if r["frames"] == args.frames and r["size"][0] == args.size:
                peers[(r["name"], r["kind"], r["sigma"])] = max(r[m]["psnr"] for m in fq.GRIDS)
    cache = json.loads(args.peer_cache.read_text()) if args.peer_cache.exists() else {}
    missing = [(*s.rsplit("/", 1), sigma, args.frames, args.size) for s in args.sequences for sigma in args.sigmas
               if (*s.rsplit("/", 1), sigma) not in peers and f"{s}/{sigma}/{args.frames}/{args.size}" not in cache]
    if missing:
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            cache.update(pool.map(peer_job, missing))
        args.peer_cache.parent.mkdir(parents=True, exist_ok=True)
        args.peer_cache.write_text(json.dumps(cache, indent=1, sort_keys=True) + "\n")
    for s in args.sequences:
        for sigma in args.sigmas:
            key = f"{s}/{sigma}/{args.frames}/{args.size}"
            if key in cache:
                peers.setdefault((*s.rsplit("/", 1), sigma), cache[key])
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
