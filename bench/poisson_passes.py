#!/usr/bin/python3
"""What each pass of kolt.denoise_poisson buys at low counts, and what it costs.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/poisson_passes.py [--out docs/benchmarks]
        [--peers-from docs/benchmarks/poisson.json ...]

The photographs, noise and PSNR of bench/poisson_quality.py (256 x 256 centre
crops, true a and b). Per peak, the mean PSNR and the mean time (one thread
per call, --jobs calls at once, so the times are ratios within one run) of:
one pass; the passes kolt chooses for the image's mean count (its
poissonPassesFor) cut to fewer (final mix kept, the first bin cut to end on
whole pixels); all of them on fine and on coarser bins; kolt's automatic
passes (fine and coarse bins mixed at the least estimated risk below about 1.3
counts, fine bins alone above); passes="mixed" (mixed at every level: the
automatic passes up to 0.3.0). Times are relative to the one-pass call of the
same image, itself about the Gaussian call's. With --peers-from (a
poisson.json of the same images and protocol) also each variant's mean and
worst margin over the best tuned peer.
Writes poisson_passes.md (and .json) into --out, or prints the table.
"""

import concurrent.futures
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_common import poisson_arguments, poisson_noisy, write_report_with_data  # noqa: E402
from poisson_quality import HELD_OUT, TUNED, load  # noqa: E402

import kolt  # noqa: E402


def variants(plan):
    """Name and passes of each variant for kolt's plan at the image's count; None is the automatic choice."""
    n, mix, first = plan
    out = [("one pass", (1, 1.0, 1))]
    for k in sorted({2, (n + 1) // 2, n - 1} - {1, n}):
        # The first bin cut so that the last pass is still on whole pixels.
        out.append((f"{k} of the {n} passes", (k, mix, min(first, k))))
    if n > 1:
        out += [(f"all {n} passes, fine bins", plan), (f"all {n}, coarse bins", (n, mix, min(first + 2, 16)))]
    out += [("automatic", None), ('passes="mixed"', "mixed")]
    return out


def run_case(args):
    name, family, peak, crop = args
    clean = load(name, crop) * peak
    z, b = poisson_noisy(clean, name, family, peak)
    plan = tuple(int(p) if k != 1 else p for k, p in enumerate(kolt._kolt.poisson_passes_for(float(np.mean(z)))[:3]))
    rows = []
    for label, passes in variants(plan):
        t = time.perf_counter()
        est = kolt.denoise_poisson(z, 1.0, b, passes=passes, threads=1)
        seconds = time.perf_counter() - t
        rows.append({"image": name, "family": family, "peak": peak, "variant": label, "plan": list(plan),
                     "psnr": 10 * np.log10(peak ** 2 / np.mean((est - clean) ** 2)), "seconds": seconds})
    return rows


def main():
    ap = poisson_arguments("1,2,4,8,16", TUNED + HELD_OUT)
    ap.add_argument("--peers-from", action="append", default=[],
                    help="a poisson.json of the same protocol (repeatable): margins over its peers")
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    peers = {}
    for path in args.peers_from:
        with open(path) as f:
            peers.update({(r["image"], r["family"], r["peak"]): r["best_peer"] for r in json.load(f)["results"]})
    peaks, images, crop = [float(p) for p in args.peaks.split(",")], args.images.split(","), args.crop
    if args.smoke:
        peaks, images, crop = [2.0], ["camera"], 64
    cases = [(n, f, p, crop) for f in ("poisson", "poisson-gaussian") for p in peaks for n in images]
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        for rows in pool.map(run_case, cases):
            results += rows
            print(" ".join(f"{r['variant']}: {r['psnr']:.2f} ({r['seconds']:.2f}s)" for r in rows),
                  rows[0]["image"], rows[0]["family"], rows[0]["peak"], flush=True)
    lines = ["# What the Poisson passes buy", "",
             "Made by `bench/poisson_passes.py` (see its docstring): "
             f"{len(images)} photographs, {crop} x {crop} centre crops, true a and b. Mean PSNR (dB) against the "
             "one-pass call, and the mean time against the one-pass call of the same image (one thread each, "
             f"{args.jobs} at once on a machine shared with other jobs)."
             + (" The margins are over the best tuned peer of `--peers-from`." if peers else ""), "",
             "| family | peak | kolt's passes (n, final mix, first bin) | images | variant | PSNR | gain over one pass | "
             "time × one pass |" + (" margin over best peer | worst image margin |" if peers else ""),
             "|---|---:|---|---:|---|---:|---:|---:|" + ("---:|---:|" if peers else "")]
    # One block of rows per family, peak and plan: the images whose mean count gives that plan.
    for family in ("poisson", "poisson-gaussian"):
        for peak in peaks:
            at = [r for r in results if r["family"] == family and r["peak"] == peak]
            for plan in sorted({tuple(r["plan"]) for r in at}):
                q = [r for r in at if tuple(r["plan"]) == plan]
                one = {r["image"]: r for r in q if r["variant"] == "one pass"}
                for label in dict.fromkeys(r["variant"] for r in q):
                    s = [r for r in q if r["variant"] == label]
                    gain = np.mean([r["psnr"] - one[r["image"]]["psnr"] for r in s])
                    ratio = np.mean([r["seconds"] / one[r["image"]]["seconds"] for r in s])
                    row = (f"| {family} | {peak:g} | {plan} | {len(s)} | {label} | "
                           f"{np.mean([r['psnr'] for r in s]):.2f} | {gain:+.2f} | {ratio:.2f} |")
                    margins = [r["psnr"] - peers[(r["image"], family, peak)] for r in s
                               if (r["image"], family, peak) in peers]
                    if peers:
                        row += f" {np.mean(margins):+.2f} | {min(margins):+.2f} |" if margins else " – | – |"
                    lines.append(row)
    text = "\n".join(lines) + "\n"
    write_report_with_data(text, results, args.out, "poisson_passes")


if __name__ == "__main__":
    main()
