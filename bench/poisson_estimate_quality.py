#!/usr/bin/python3
"""How well kolt.estimate_poisson_gaussian finds a and b on photographs, against what any estimator could.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/poisson_estimate_quality.py [--out docs/benchmarks]

Each photograph (grey; a 256 x 256 centre crop as bench/poisson_quality.py
takes, and whole) scaled to each peak of --peaks, pure Poisson and Poisson
plus read noise of sigma = peak / 10, --seeds noise draws
(numpy.random.default_rng(1000 + seed)); a true 1. Counted: cases with a off
by more than 10 %, and with sqrt(b) off by more than 20 % (Poisson-Gaussian),
the targets' bounds. Beside them, what an oracle that knew every pixel's mean
would expect to miss: the Cramer-Rao bound of (a, b) from Gaussian residuals of
variance a y + b on 3/4 of the pixels' degrees of freedom (those a 2 x 2 Haar
transform leaves after the local means), the chance of a miss under it summed
over the cases. Images whose levels span little leave a and b apart badly
even for the oracle.
Writes poisson_estimate.md (and .json) into --out, or prints the table.
"""

import argparse
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import write_report_with_data  # noqa: E402
from poisson_quality import HELD_OUT, TUNED, load  # noqa: E402

import kolt  # noqa: E402

OTHERS = ["heldout/cell", "heldout/hubble", "heldout/retina", "heldout/rocket"]


def oracle_sd(clean, b):
    """Standard deviations of a and b at their Cramer-Rao bound (see the docstring)."""
    y = clean.ravel()
    w = 0.75 * 0.5 / (y + b) ** 2
    info = np.array([[np.sum(w * y * y), np.sum(w * y)], [np.sum(w * y), np.sum(w)]])
    cov = np.linalg.inv(info)
    return math.sqrt(cov[0, 0]), math.sqrt(cov[1, 1])


def miss(tolerance, sd):
    """The chance that a Gaussian error of `sd` exceeds `tolerance`."""
    return 1 - math.erf(tolerance / sd / math.sqrt(2))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=None)
    ap.add_argument("--peaks", default="4,8,16,32,64")
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--images", default=",".join(TUNED + HELD_OUT + OTHERS))
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    peaks, images, seeds = [float(p) for p in args.peaks.split(",")], args.images.split(","), args.seeds
    sizes = (("256 x 256 crops", 256), ("whole photographs", None))
    if args.smoke:
        peaks, images, seeds, sizes = [8.0], ["camera"], 1, (("64 x 64 crops", 64),)
    rows = []
    for label, crop in sizes:
        for name in images:
            base = load(name, crop)
            for family in ("poisson", "poisson-gaussian"):
                for peak in peaks:
                    clean = base * peak
                    b = (peak / 10) ** 2 if family == "poisson-gaussian" else 0.0
                    sd_a, sd_b = oracle_sd(clean, max(b, 1e-6))
                    for seed in range(seeds):
                        rng = np.random.default_rng(1000 + seed)
                        z = rng.poisson(clean).astype(float)
                        if b:
                            z = z + rng.normal(0.0, math.sqrt(b), z.shape)
                        a_hat, b_hat = kolt.estimate_poisson_gaussian(z)
                        r = {"size": label, "image": name, "family": family, "peak": peak, "seed": seed,
                             "a_hat": a_hat, "b_hat": b_hat, "oracle_miss_a": miss(0.1, sd_a)}
                        if b:
                            r["oracle_miss_b"] = miss(0.2 * math.sqrt(b), sd_b / (2 * math.sqrt(b)))
                        rows.append(r)
    lines = ["# Estimating a and b from one image", "",
             "Made by `bench/poisson_estimate_quality.py` (see its docstring): "
             f"{len(images)} photographs ({', '.join(i.split('/')[-1] for i in images)}), peaks "
             f"{', '.join(f'{p:g}' for p in peaks)}, {seeds} noise draws each. Misses: a off by more than 10 %, "
             "sqrt(b) off by more than 20 % (Poisson-Gaussian, read-noise sigma peak / 10). The oracle column is "
             "what an estimator knowing every pixel's mean would expect to miss (its Cramer-Rao bound).", "",
             "| images | family | cases | a missed | a missed, oracle | rms error of a | sqrt(b) missed | "
             "sqrt(b) missed, oracle | rms relative error of sqrt(b) |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for label, _ in sizes:
        for family in ("poisson", "poisson-gaussian"):
            q = [r for r in rows if r["size"] == label and r["family"] == family]
            a_err = np.array([r["a_hat"] - 1 for r in q])
            cells = [label, family, str(len(q)), str(int(np.sum(np.abs(a_err) > 0.1))),
                     f"{sum(r['oracle_miss_a'] for r in q):.1f}", f"{np.sqrt(np.mean(a_err ** 2)):.3f}"]
            if family == "poisson-gaussian":
                b_err = np.array([math.sqrt(r["b_hat"]) / (r["peak"] / 10) - 1 for r in q])
                cells += [str(int(np.sum(np.abs(b_err) > 0.2))), f"{sum(r['oracle_miss_b'] for r in q):.1f}",
                          f"{np.sqrt(np.mean(b_err ** 2)):.3f}"]
            else:
                cells += ["–", "–", "–"]
            lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Misses per image (a / sqrt(b), all peaks and draws):", ""]
    for label, _ in sizes:
        per = []
        for name in images:
            q = [r for r in rows if r["size"] == label and r["image"] == name]
            na = sum(abs(r["a_hat"] - 1) > 0.1 for r in q)
            nb = sum(abs(math.sqrt(r["b_hat"]) / (r["peak"] / 10) - 1) > 0.2 for r in q if r["family"] != "poisson")
            per.append(f"{name.split('/')[-1]} {na}/{nb}")
        lines.append(f"- {label}: " + ", ".join(per))
    text = "\n".join(lines) + "\n"
    write_report_with_data(text, rows, args.out, "poisson_estimate")


if __name__ == "__main__":
    main()
