#!/usr/bin/python3
"""The cost of a frame in a stack against the same frame denoised alone, and two builds' stack calls side by side.

    /usr/bin/python3 bench/frames_cost.py --after build/release/python [--before OLD_PYTHON_DIR] \\
        [--sizes 256 512 1024] [--sigmas 10 25 50] [--threads 1 4] [--frames 12] [--out report.md]

A sequence is frames_quality.py's cost sequence: the camera photograph, enlarged twice, seen through a
crop window moving by sub-pixel steps ("moving"), by whole pixels ("panned") or standing still ("still"), Gaussian noise of the
given sigma.  Each figure is the fastest of --rounds child processes, the commands taking turns (lone
frames, the stack with the --after build, the stack with the --before build, ...), so that load
changes on a shared machine fall on all alike.  A child times its call alone: kolt.denoise on each
frame, or kolt.denoise_frames on the sequence (default profile and temporal radius), per frame, wall
seconds and the child's processor seconds.  On one thread on a loaded machine the processor seconds
are the better measure of the work.  The lone frames take the --after build.

--smoke: 48 x 48 frames, sigma 25, one thread, one round (CI checks that the script still runs).
"""

import argparse
import datetime
import json
import os
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SKIP_STATUS = 77


def child(args):
    """Times one call in this process and prints {"wall": s, "cpu": s} per frame."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import frames_quality as fq  # noqa: E402  (exits 77 when a package is missing)
    import numpy as np
    import kolt

    image = fq.grey_photo(REPO / "data" / "images" / "camera.png")
    big = fq.cv2.resize(image, (2 * args.size, 2 * args.size), interpolation=fq.cv2.INTER_CUBIC)
    path = {"moving": "subpixel", "panned": "whole", "still": "static"}[args.kind]
    clean = fq.sequence(big, path, args.frames, args.size)
    noisy = clean + args.sigma / 255 * np.random.default_rng(7).standard_normal(clean.shape)
    wall, cpu = time.perf_counter(), time.process_time()
    if args.what == "stack":
        kolt.denoise_frames(noisy, args.sigma, threads=args.threads)
    else:
        for frame in noisy:
            kolt.denoise(frame, args.sigma, threads=args.threads)
    print(json.dumps({"wall": (time.perf_counter() - wall) / args.frames,
                      "cpu": (time.process_time() - cpu) / args.frames}))


def run_child(python_path, what, size, kind, sigma, threads, frames):
    env = dict(os.environ, PYTHONPATH=str(python_path))
    out = subprocess.run([sys.executable, __file__, "--child", what, "--size", str(size), "--kind", kind,
                          "--sigma", str(sigma), "--threads", str(threads), "--frames", str(frames)],
                         env=env, capture_output=True, text=True)
    if out.returncode == SKIP_STATUS:
        sys.exit(SKIP_STATUS)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--after", type=Path, default=REPO / "build" / "release" / "python")
    parser.add_argument("--before", type=Path, help="another build's python folder, for the before / after columns")
    parser.add_argument("--sizes", type=int, nargs="+", default=[256, 512, 1024])
    parser.add_argument("--sigmas", type=float, nargs="+", default=[10, 25, 50])
    parser.add_argument("--kinds", nargs="+", default=["moving", "still"])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--frames", type=int, default=12, help="more than 2 r + 1, so that inner frames dominate")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--out", type=Path)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--child", choices=["stack", "frame"])
    parser.add_argument("--size", type=int)
    parser.add_argument("--kind")
    parser.add_argument("--sigma", type=float)
    args = parser.parse_args()
    if args.child:
        args.what, args.threads = args.child, args.threads[0]
        child(args)
        return
    if args.smoke:
        args.sizes, args.sigmas, args.kinds, args.threads, args.frames, args.rounds = [48], [25], ["moving"], [1], 4, 1
    rows = []
    for size in args.sizes:
        for sigma in args.sigmas:
            for kind in args.kinds:
                for threads in args.threads:
                    best = {}
                    commands = [("frame", args.after), ("stack", args.after)]
                    if args.before:
                        commands.append(("before", args.before))
                    for _ in range(args.rounds):
                        for name, path in commands:
                            got = run_child(path, "frame" if name == "frame" else "stack", size, kind, sigma, threads,
                                            args.frames)
                            for key in ("wall", "cpu"):
                                best[(name, key)] = min(best.get((name, key), float("inf")), got[key])
                    row = {"size": size, "sigma": sigma, "kind": kind, "threads": threads,
                           **{f"{n}_{k}": v for (n, k), v in best.items()}}
                    for key in ("wall", "cpu"):
                        row[f"ratio_{key}"] = best[("stack", key)] / best[("frame", key)]
                        if args.before:
                            row[f"before_ratio_{key}"] = best[("before", key)] / best[("frame", key)]
                            row[f"after_over_before_{key}"] = best[("stack", key)] / best[("before", key)]
                    rows.append(row)
                    print(json.dumps(row), file=sys.stderr, flush=True)
    head = ["size", "σ", "sequence", "threads", "lone frame s", "stack frame s", "stack ÷ lone"]
    if args.before:
        head += ["before: stack ÷ lone", "after ÷ before"]
    lines = [f"# Cost of a frame in a stack ({args.frames} frames, default profile and temporal radius)", "",
             f"Generated by `bench/frames_cost.py` on {datetime.date.today()}, {os.cpu_count()} cores; "
             f"fastest of {args.rounds} rounds, commands taking turns.  Ratios: processor seconds on one thread, "
             "wall seconds on more (wall in brackets on one thread).", "",
             "| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        key = "cpu" if r["threads"] == 1 else "wall"
        cells = [r["size"], f"{r['sigma']:g}", r["kind"], r["threads"], f"{r['frame_' + key]:.3f}",
                 f"{r['stack_' + key]:.3f}"]
        ratio = f"{r['ratio_' + key]:.2f}" + (f" ({r['ratio_wall']:.2f})" if key == "cpu" else "")
        cells.append(f"**{ratio}**")
        if args.before:
            cells += [f"{r['before_ratio_' + key]:.2f}", f"{r['after_over_before_' + key]:.2f}"]
        lines.append("| " + " | ".join(str(c) for c in cells) + " |")
    text = "\n".join(lines) + "\n"
    if args.out:
        args.out.parent.mkdir(parents=True, exist_ok=True)
        args.out.write_text(text)
        args.out.with_suffix(".json").write_text(json.dumps(rows, indent=1))
    print(text)


if __name__ == "__main__":
    main()
