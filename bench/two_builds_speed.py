#!/usr/bin/python3
"""Two builds of kolt_bench_tool side by side: the first stage alone (stages=1) and the whole call
(both stages), or the second stage alone (s2: kolt_bench_tool --second-stage, guided by the after build's
first-stage output), default profile unless --profile, grey and colour mosaics (--kinds), by size, thread
count and sigma, with peak memory; with both kinds, each build's colour ÷ grey from the same rounds.

    /usr/bin/python3 bench/two_builds_speed.py --before OLD_TOOL --after NEW_TOOL \\
        [--sizes 512 2048] [--threads 1 4] [--sigmas 10 25 50] [--kinds grey colour] [--rounds 3] \\
        [--out report.md]

Each figure is the fastest of --rounds child processes of each build, the two builds taking turns
(before, after, after, before, ...), so that load changes on a shared machine fall on both alike;
inside a child the call is timed alone (kolt_bench_tool, wall seconds). Beside it the child's
processor time (user + system, from the operating system's accounting of the finished process,
which includes reading the input): on a loaded machine it moves much less than the wall time,
and on one thread it is the better measure of the work. The images are whole_call_speed.py's
mosaics and noise (colour: the colour folder's photographs). A ratio is after / before from the same
rounds. Colour ÷ grey is each build's processor time on the colour mosaic over that on the grey one of
the same size, σ, stages and threads: the two mosaics are different pictures, so read it as the cost of
the channels, as whole_call_speed.py's colour rows do.

--smoke: a 96 x 96 mosaic of each kind, σ 25, 1 and 2 threads, one round (CI checks that the script
still runs).
"""

import argparse
import datetime
import os
import re
import resource
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import whole_call_speed as wc  # noqa: E402  (exits 77 when a package is missing)
from bench_common import write_report  # noqa: E402

REPO = Path(__file__).resolve().parent.parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", type=Path, required=True)
    parser.add_argument("--after", type=Path, required=True)
    parser.add_argument("--images", type=Path, default=REPO / "data" / "images")
    parser.add_argument("--sizes", type=int, nargs="+", default=[512, 2048])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--sigmas", type=int, nargs="+", default=[10, 25, 50])
    parser.add_argument("--stages", nargs="+", default=["1", "2"], choices=["1", "2", "s2"],
                        help="1: the first stage alone; 2: both stages; s2: the second stage alone")
    parser.add_argument("--kinds", nargs="+", default=["grey"], choices=["grey", "colour"])
    parser.add_argument("--profile", default="default")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    if args.smoke:
        args.sizes, args.threads, args.sigmas, args.rounds, args.kinds = [96], [1, 2], [25], 1, ["grey", "colour"]

    load = os.getloadavg()[0]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        for size, kind in [(size, kind) for size in args.sizes for kind in args.kinds]:
            clean = wc.mosaic(args.images, size, kind)
            for sigma in args.sigmas:
                noisy = wc.qs.make_noisy(clean, f"mosaic{size}", sigma)
                raw = work / "noisy.f64"
                noisy.astype("<f8").tofile(raw)
                pilot = work / "pilot.f64"
                if "s2" in args.stages:
                    wc.run_command(wc.kolt_cmd(args.after, raw, noisy.shape, sigma, args.profile, 0,
                                               sets=["stages=1"], output=pilot))
                for stages in args.stages:
                    for threads in args.threads:
                        best = {"before": (float("inf"), 0), "after": (float("inf"), 0)}
                        cpu = {"before": float("inf"), "after": float("inf")}
                        for r in range(args.rounds):
                            order = ["before", "after"] if r % 2 == 0 else ["after", "before"]
                            for label in order:
                                tool = args.before if label == "before" else args.after
                                used = resource.getrusage(resource.RUSAGE_CHILDREN)
                                if stages == "s2":
                                    # The stage's own wall and processor time, printed by the tool.
                                    out = wc.run_command(wc.kolt_cmd(tool, raw, noisy.shape, sigma, args.profile,
                                                                     threads) + ["--second-stage", pilot])
                                    timed = re.search(r"second_stage_seconds=(\S+) second_stage_cpu_seconds=(\S+)", out)
                                    sec, stage_cpu = float(timed.group(1)), float(timed.group(2))
                                    peaks = {"peak_rss_kib": int(re.search(r"^peak_rss_kib=([0-9]+)$", out, re.M).group(1))}
                                    cpu[label] = min(cpu[label], stage_cpu)
                                    best[label] = (min(best[label][0], sec), max(best[label][1], peaks["peak_rss_kib"]))
                                    continue
                                sec, peaks = wc.run_child(wc.kolt_cmd(tool, raw, noisy.shape, sigma, args.profile,
                                                                      threads, sets=[f"stages={stages}"]))
                                now = resource.getrusage(resource.RUSAGE_CHILDREN)
                                cpu[label] = min(cpu[label], now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime)
                                best[label] = (min(best[label][0], sec), max(best[label][1],
                                                                             peaks.get("peak_rss_kib", 0)))
                        b, a = best["before"], best["after"]
                        rows.append((size, kind, stages, threads, sigma, b[0], a[0], cpu["before"], cpu["after"], b[1],
                                     a[1]))
                        print(f"{size}² {kind} stages {stages} threads {threads} σ {sigma}: before {b[0]:.3f} s, "
                              f"after {a[0]:.3f} s, ratio {a[0] / b[0]:.2f}; processor "
                              f"{cpu['after'] / cpu['before']:.2f}", file=sys.stderr, flush=True)
    md = [f"Written by `bench/two_builds_speed.py {' '.join(sys.argv[1:])}` on {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, "
          f"load average {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end (a shared machine: "
          "read the ratios, not the seconds). Fastest of "
          f"{args.rounds} rounds, the builds taking turns.", "",
          "| size | kind | stages | threads | σ | before s | after s | after ÷ before | processor s before | "
          "processor s after | after ÷ before | peak MiB before | peak MiB after |",
          "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    what = {"1": "first alone", "2": "both", "s2": "second alone"}
    for size, kind, stages, threads, sigma, b, a, cb, ca, pb, pa in rows:
        md.append(f"| {size}² | {kind} | {what[stages]} | {threads} | {sigma} | {b:.3f} | {a:.3f} | {a / b:.2f} | "
                  f"{cb:.2f} | {ca:.2f} | {ca / cb:.2f} | {pb / 1024:.0f} | {pa / 1024:.0f} |")
    # Each build's colour over its grey, processor time, where both kinds ran.
    byKind = {(size, kind, stages, threads, sigma): (cb, ca) for size, kind, stages, threads, sigma, _, _, cb, ca, _, _
              in rows}
    pairs = [(key[0], key[2], key[3], key[4], cpu, byKind[(key[0], "grey") + key[2:]])
             for key, cpu in byKind.items() if key[1] == "colour" and (key[0], "grey") + key[2:] in byKind]
    if pairs:
        md += ["", "Colour ÷ grey, processor time, each build from the same rounds:", "",
               "| size | stages | threads | σ | before | after |", "|---:|---|---:|---:|---:|---:|"]
        for size, stages, threads, sigma, colour, grey in pairs:
            md.append(f"| {size}² | {what[stages]} | {threads} | {sigma} | {colour[0] / grey[0]:.2f} | "
                      f"{colour[1] / grey[1]:.2f} |")
    write_report("\n".join(md) + "\n", args.out)


if __name__ == "__main__":
    main()
