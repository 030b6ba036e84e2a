#!/usr/bin/python3
"""Stacks of counts: kolt.denoise_frames_poisson against kolt.denoise_poisson frame by frame.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/poisson_frames_quality.py [--out docs/benchmarks]

Protocol: each photograph of --images seen through a 128 x 128 crop window
moving by sub-pixel steps (the path and interpolation of
bench/frames_quality.py), --frames frames, scaled so that the sequence's
maximum is `peak`; pure Poisson counts and Poisson counts plus Gaussian read
noise of sigma = peak / 10, numpy.random.default_rng(crc32("<name>/<family>/<peak>")).
PSNR = 10 log10(peak^2 / MSE) over the whole sequence. kolt per frame: the
single-image call on each frame with the true (a, b); kolt stack: the stack
call with the true (a, b) and with (a, b) it estimates from the stack. Also
the time of the stack call against the per-frame calls, one thread each.
Writes poisson_frames.md (and .json) into --out, or prints the table.
"""

import argparse
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import poisson_noisy, write_report_with_data  # noqa: E402
from frames_quality import grey_photo, sequence  # noqa: E402

import kolt  # noqa: E402

ROOT = os.path.dirname(HERE)


def run(name, family, peak, frames, size):
    image = grey_photo(os.path.join(ROOT, "data", "images", name + ".png"))
    clean = sequence(image, "subpixel", frames, size)
    clean = clean / clean.max() * peak
    z, b = poisson_noisy(clean, name, family, peak)
    score = lambda e: 10 * np.log10(peak ** 2 / np.mean((e - clean) ** 2))
    t = time.perf_counter()
    alone = np.stack([kolt.denoise_poisson(f, 1.0, b, threads=1) for f in z])
    t_alone = time.perf_counter() - t
    t = time.perf_counter()
    stack = kolt.denoise_frames_poisson(z, 1.0, b, threads=1)
    t_stack = time.perf_counter() - t
    est, models = kolt.denoise_frames_poisson(z, threads=1, return_parameters=True)
    return {"image": name, "family": family, "peak": peak, "per_frame": score(alone), "stack": score(stack),
            "stack_estimated": score(est), "a_hat": models[0][0], "b_hat": models[0][1],
            "time_ratio": t_stack / t_alone}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=None)
    ap.add_argument("--images", default="camera,coins,astronaut,clock")
    ap.add_argument("--peaks", default="2,8,32")
    ap.add_argument("--frames", type=int, default=8)
    ap.add_argument("--size", type=int, default=128)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    images, peaks, frames, size = args.images.split(","), [float(p) for p in args.peaks.split(",")], args.frames, args.size
    if args.smoke:
        images, peaks, frames, size = ["camera"], [8.0], 4, 48
    results = []
    for family in ("poisson", "poisson-gaussian"):
        for peak in peaks:
            for name in images:
                r = run(name, family, peak, frames, size)
                results.append(r)
                print(f"{family} peak {peak:g} {name}: per frame {r['per_frame']:.2f} stack {r['stack']:.2f} "
                      f"estimated {r['stack_estimated']:.2f} time x{r['time_ratio']:.2f}", flush=True)
    lines = ["# Stacks of counts", "",
             "Made by `bench/poisson_frames_quality.py` (see its docstring for the protocol): "
             f"{len(images)} photographs ({', '.join(images)}) as {frames} frames of {size} x {size} through a "
             "window moving by sub-pixel steps. Mean PSNR (dB) over the photographs; the time is the stack call's "
             "against the per-frame calls', one thread each. The machine was shared with other jobs.", "",
             "| family | peak | kolt per frame | kolt stack | gain | stack, estimated (a, b) | time ratio |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for family in ("poisson", "poisson-gaussian"):
        for peak in peaks:
            q = [r for r in results if r["family"] == family and r["peak"] == peak]
            m = lambda k: np.mean([r[k] for r in q])
            lines.append(f"| {family} | {peak:g} | {m('per_frame'):.2f} | {m('stack'):.2f} | "
                         f"{m('stack') - m('per_frame'):+.2f} | {m('stack_estimated'):.2f} | {m('time_ratio'):.2f} |")
    text = "\n".join(lines) + "\n"
    write_report_with_data(text, results, args.out, "poisson_frames")


if __name__ == "__main__":
    main()
