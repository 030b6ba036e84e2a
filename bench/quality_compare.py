#!/usr/bin/python3
"""Mean PSNR of two builds of kolt_bench_tool on the photographs, side by side.

    /usr/bin/python3 bench/quality_compare.py --before OLD_TOOL --after NEW_TOOL \\
        [--sigmas 5,10,25,50] [--profiles default,fast,quality,dct,large] [--jobs 4]

Every grey photograph of data/images, every held-out one of data/images/heldout
(reported apart) and every colour one of data/images/colour gets the noise the quality reports give it (bench_common.make_noisy, unclipped);
both tools denoise it with each profile (both stages, one thread) and the table
lists each profile's mean PSNR per sigma for both builds, their difference and
the largest difference of any one image.  A check that a speed change holds
quality: the outputs of two builds, not of two methods.
"""

import argparse
import concurrent.futures
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_common as common  # noqa: E402
import colour_quality as cq  # noqa: E402
import quality_speed as qs  # noqa: E402


def denoise(tool, raw, shape, channels, sigma, profile, out):
    cmd = [str(tool), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]), "--order", "row",
           "--channels", str(channels), "--sigma", f"{sigma:g}", "--profile", profile, "--set", "threads=1",
           "--output", str(out)]
    subprocess.run(cmd, check=True, capture_output=True)
    return np.fromfile(out, "<f8").reshape(shape)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", type=Path, required=True)
    parser.add_argument("--after", type=Path, required=True)
    parser.add_argument("--sigmas", default="5,10,25,50")
    parser.add_argument("--profiles", default="default,fast,quality,dct,large")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    sigmas = [float(s) for s in args.sigmas.split(",")]
    profiles = args.profiles.split(",")
    images = [(p.name, qs.load_grey(p), 1) for p in sorted(qs.DEFAULT_IMAGES.glob("*.png"))]
    # Kind 0: the held-out grey photographs, one channel like the others.
    images += [("heldout/" + p.name, qs.load_grey(p), 0) for p in sorted((qs.DEFAULT_IMAGES / "heldout").glob("*.png"))]
    images += [(p.name, cq.load_colour(p), 3) for p in sorted((qs.DEFAULT_IMAGES / "colour").glob("*.png"))]
    images = [(n, im, c) for n, im, c in images if im is not None]
    with tempfile.TemporaryDirectory(prefix="kolt-compare-") as work:
        jobs = []
        for name, clean, channels in images:
            for sigma in sigmas:
                noisy = common.make_noisy(clean, name, sigma)
                raw = Path(work) / f"{channels}_{name.replace('/', '_')}_{sigma:g}.f64"
                noisy.astype("<f8").tofile(raw)
                for profile in profiles:
                    for side, tool in (("before", args.before), ("after", args.after)):
                        out = Path(work) / f"{channels}_{name.replace('/', '_')}_{sigma:g}_{profile}_{side}.out"
                        jobs.append(((name, channels, sigma, profile, side), clean, tool, raw, out))
        scores = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(denoise, tool, raw, clean.shape, max(key[1], 1), key[2], key[3], out): (key, clean)
                       for key, clean, tool, raw, out in jobs}
            for future in concurrent.futures.as_completed(futures):
                key, clean = futures[future]
                scores[key] = common.psnr(clean, np.clip(future.result(), 0.0, 1.0))
    print("| profile | kind | sigma | before (dB) | after (dB) | after - before | worst image |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for profile in profiles:
        for kind, channels in (("grey", 1), ("grey held-out", 0), ("colour", 3)):
            names = [n for n, _, c in images if c == channels]
            for sigma in sigmas:
                before = [scores[(n, channels, sigma, profile, "before")] for n in names]
                after = [scores[(n, channels, sigma, profile, "after")] for n in names]
                diffs = [a - b for a, b in zip(after, before)]
                print(f"| {profile} | {kind} | {sigma:g} | {np.mean(before):.4f} | {np.mean(after):.4f} | "
                      f"{np.mean(after) - np.mean(before):+.4f} | {min(diffs):+.4f} |")


if __name__ == "__main__":
    main()
