#!/usr/bin/python3
"""Strong noise and smooth content: kolt's profiles against the best tuned peer, both stages.

    /usr/bin/python3 bench/strong_noise.py --images data/images data/images/heldout \\
        --tuned clock.png,camera.png,brick.png,text.png \\
        --peers docs/benchmarks/quality/results.json docs/benchmarks/strong-noise/heldout.json \\
        --clipped-peers docs/benchmarks/clipped/results.json docs/benchmarks/strong-noise/heldout-clipped.json \\
        --out docs/benchmarks/strong-noise.md

The peers' scores come from results.json files of bench/quality_speed.py on the
same photographs (the noise is the same: bench_common.make_noisy); kolt runs
here through kolt_bench_tool ($KOLT_BENCH_TOOL, else build/release's) on one thread, every profile with both stages and
with the first stage alone (stages=1), the default also without its coarse
passes or the adaptation to the image (coarsePasses=0, adaptToContent=0) and
as it was before that adaptation (adaptToContent=0: coarse passes from sigma
30 on every image, one threshold).  Clipped inputs are clipped to 0..1;
there the default also runs with clipCorrection=1 and with clipCorrection=0
(clipping declared absent: not undone, though the image shows it).  Photographs not in
--tuned are marked as held out: no setting was chosen on them.

Speed: the default on one thread on every photograph and on a 256 x 256 crop
of each 512 x 512 one, at sigma 25 and 50 in turn, the fastest of --repeat
calls each; printed as the ratio of sigma 50 to sigma 25 measured side by
side, and what the adaptation costs at sigma 25 (flat images only).
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import make_noisy, psnr  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
TOOL = Path(os.environ.get("KOLT_BENCH_TOOL", REPO / "build" / "release" / "bench" / "kolt_bench_tool"))
SIGMAS = [5, 10, 15, 25, 35, 50]
PROFILES = ["default", "quality", "dct", "fast", "large"]
# The default as it was before it adapted to the image: coarse passes from sigma 30 everywhere.
BEFORE = {"adaptToContent": "0"}
NO_COARSE = {"coarsePasses": "0", "adaptToContent": "0"}
# The default before it measured its threshold's risk below sigma 30: a chosen
# thresholdScale is not measured; from sigma 30 the default itself.
BEFORE_RISK = {"thresholdScale": "1"}
RISK_FROM_BELOW = 30


def read_grey(path):
    import cv2
    data = cv2.imread(str(path), cv2.IMREAD_GRAYSCALE)
    return data.astype(np.float64) / 255.0


def methods(clipped):
    """name -> (profile, settings, sigma from which it differs from the default, or None)."""
    out = {}
    for p in PROFILES:
        out[p] = (p, {})
        out[p + "/1"] = (p, {"stages": "1"})
    out["default, no coarse passes"] = ("default", NO_COARSE)
    out["default/1, no coarse passes"] = ("default", dict(NO_COARSE, stages="1"))
    out["default before"] = ("default", BEFORE)
    out["default before risk"] = ("default", BEFORE_RISK)
    out["default/1 before risk"] = ("default", dict(BEFORE_RISK, stages="1"))
    if clipped:
        out["default/c"] = ("default", {"clipCorrection": "1"})
        out["default/1/c"] = ("default", {"stages": "1", "clipCorrection": "1"})
        out["default before/c"] = ("default", dict(BEFORE, clipCorrection="1"))
        out["default before risk/c"] = ("default", dict(BEFORE_RISK, clipCorrection="1"))
        # Clipped noise declared unclipped: the clipping the image shows is not undone.
        out["default/0"] = ("default", {"clipCorrection": "0"})
        out["default/1/0"] = ("default", {"stages": "1", "clipCorrection": "0"})
    return out


def run_tool(raw, shape, sigma, profile, sets, output=None, repeat=1):
    cmd = [str(TOOL), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]), "--sigma",
           f"{sigma:g}", "--profile", profile, "--set", "threads=1", "--repeat", str(repeat)]
    for name, value in sets.items():
        cmd += ["--set", f"{name}={value}"]
    if output is not None:
        cmd += ["--output", str(output)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(" ".join(cmd) + ": " + done.stderr.strip())
    return [float(t) for t in re.findall(r"^denoise_seconds=([0-9.eE+-]+)$", done.stdout, re.M)]


def quality_job(job):
    work, name, shape, sigma, method, profile, sets, clipped = job
    if "before risk" in method and sigma >= RISK_FROM_BELOW:
        sets = {k: v for k, v in sets.items() if k != "thresholdScale"}
    raw = Path(work) / f"{name}_{sigma:g}_{int(clipped)}.f64"
    out = Path(work) / f"{name}_{sigma:g}_{int(clipped)}_{zlib.crc32(method.encode())}.out"
    run_tool(raw, shape, sigma, profile, sets, out)
    result = np.fromfile(out, dtype="<f8").reshape(shape)
    out.unlink()
    clean = np.load(Path(work) / f"{name}.npy")
    return name, sigma, method, clipped, psnr(clean, np.clip(result, 0.0, 1.0))


def best_peers(paths):
    """(image, sigma) -> (psnr, method) of the best peer in quality_speed.py results."""
    best = {}
    for path in paths:
        for r in json.load(open(path)):
            if r["method"].startswith("kolt"):
                continue
            key = (r["image"], float(r["sigma"]))
            if key not in best or r["psnr"] > best[key][0]:
                best[key] = (r["psnr"], r["method"])
    return best


PEER_NAMES = {"opencv-nlm": "OpenCV NL-means", "skimage-nlm": "NL-means", "skimage-wavelet": "wavelet",
              "skimage-tv": "TV", "skimage-tv-conv": "TV, converged"}


def report(scores, peers, images, tuned, sigmas, clipped):
    """Markdown for one noise kind (unclipped or clipped)."""
    kind = "clipped" if clipped else "unclipped"
    ours = "default/c" if clipped else "default"
    lines = []
    held = [n for n in images if n not in tuned]
    groups = [("tuned on", [n for n in images if n in tuned]), ("held out", held), ("all", list(images))]
    lines.append(f"### Mean PSNR (dB), {kind} inputs\n")
    lines.append("| method | photographs | " + " | ".join(f"σ {s:g}" for s in sigmas) + " |")
    lines.append("|---|---|" + "---:|" * len(sigmas))
    before_risk = "default before risk/c" if clipped else "default before risk"
    rows = [ours, before_risk, "default before/c" if clipped else "default before", "default, no coarse passes",
            "default/1"]
    for m in rows:
        for g, names in groups:
            vals = [np.mean([scores[(n, s, m)] for n in names]) for s in sigmas]
            lines.append(f"| {m} | {g} | " + " | ".join(f"{v:.2f}" for v in vals) + " |")
    for g, names in groups:
        vals = [np.mean([peers[(n, s)][0] for n in names]) for s in sigmas]
        lines.append(f"| best tuned peer | {g} | " + " | ".join(f"{v:.2f}" for v in vals) + " |")
    for g, names in groups:
        vals = [np.mean([scores[(n, s, ours)] - peers[(n, s)][0] for n in names]) for s in sigmas]
        lines.append(f"| **margin of {ours} over it** | {g} | " + " | ".join(f"{v:+.2f}" for v in vals) + " |")
    for g, names in groups:
        vals = [np.mean([scores[(n, s, before_risk)] - peers[(n, s)][0] for n in names]) for s in sigmas]
        lines.append(f"| margin of {before_risk} | {g} | " + " | ".join(f"{v:+.2f}" for v in vals) + " |")
    lines.append("")
    lines.append(f"### Margin of `{ours}` over each photograph's best tuned peer (dB), {kind} inputs\n")
    lines.append("Held-out photographs (no setting was chosen on them) are marked *.\n")
    lines.append("| photograph | " + " | ".join(f"σ {s:g}" for s in sigmas) + " |")
    lines.append("|---|" + "---:|" * len(sigmas))
    for n in images:
        mark = "" if n in tuned else " *"
        cells = [f"{scores[(n, s, ours)] - peers[(n, s)][0]:+.2f} ({PEER_NAMES.get(peers[(n, s)][1], peers[(n, s)][1])})"
                 for s in sigmas]
        lines.append(f"| {n}{mark} | " + " | ".join(cells) + " |")
    worst = [min(scores[(n, s, ours)] - peers[(n, s)][0] for n in images) for s in sigmas]
    lines.append("| **smallest** | " + " | ".join(f"**{w:+.2f}**" for w in worst) + " |")
    lines.append("")
    lines.append(f"### Second stage over the first, every profile (dB), {kind} inputs\n")
    lines.append("Mean gain of both stages over the first stage alone (both with the profile's coarse passes), "
                 "and in brackets the smallest gain of any photograph and which.\n")
    lines.append("| profile | " + " | ".join(f"σ {s:g}" for s in sigmas) + " |")
    lines.append("|---|" + "---:|" * len(sigmas))
    pairs = [(p, p + "/1") for p in PROFILES]
    if clipped:
        pairs.append(("default/c", "default/1/c"))
        pairs.append(("default/0", "default/1/0"))
    pairs.append(("default before risk", "default/1 before risk"))
    pairs.append(("default", "default/1, no coarse passes"))
    for two, one in pairs:
        cells = []
        for s in sigmas:
            gains = {n: scores[(n, s, two)] - scores[(n, s, one)] for n in images}
            low = min(gains, key=gains.get)
            cells.append(f"{np.mean(list(gains.values())):+.2f} ({gains[low]:+.2f} {Path(low).stem})")
        label = f"{two} over {one}" if "coarse" in one else two
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("")
    return "\n".join(lines)


def speed_part(images, repeat):
    """Lines of the sigma 50 / sigma 25 table, measured side by side."""
    frames = {}
    for path in images:
        clean = read_grey(path)
        frames[f"{path.name}, {clean.shape[0]} × {clean.shape[1]}"] = clean
        if clean.shape == (512, 512):
            frames[f"{path.name}, 256² crop"] = clean[128:384, 128:384].copy()
    cases = [("σ 25 not adapted", 25, BEFORE), ("σ 35", 35, {}), ("σ 50", 50, {}),
             ("σ 50, one coarse level", 50, {"coarsePasses": "1"}), ("σ 50, no coarse passes", 50, NO_COARSE),
             ("σ 50 not adapted", 50, BEFORE)]
    lines = ["| image | σ 25 (s) | " + " | ".join(f"{c[0]} / σ 25" for c in cases) + " |",
             "|---|---:|" + "---:|" * len(cases)]
    ratios = {c[0]: [] for c in cases}
    with tempfile.TemporaryDirectory(prefix="kolt-strong-speed-") as work:
        for label, clean in frames.items():
            times = {}
            for key, sigma, sets in [("σ 25", 25, {})] + cases:
                raw = Path(work) / "noisy.f64"
                make_noisy(clean, label, sigma).astype("<f8").tofile(raw)
                times[key] = min(run_tool(raw, clean.shape, sigma, "default", sets, repeat=repeat))
            for key in ratios:
                ratios[key].append(times[key] / times["σ 25"])
            lines.append(f"| {label} | {times['σ 25']:.3f} | " +
                         " | ".join(f"{times[c[0]] / times['σ 25']:.2f}" for c in cases) + " |")
    lines.append("| **mean** | | " + " | ".join(f"**{np.mean(ratios[c[0]]):.2f}**" for c in cases) + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--images", type=Path, nargs="+", default=[REPO / "data" / "images"])
    parser.add_argument("--tuned", default="", help="comma-separated photographs the settings were chosen on")
    parser.add_argument("--peers", type=Path, nargs="*", default=[], help="quality_speed.py results.json, unclipped")
    parser.add_argument("--clipped-peers", type=Path, nargs="*", default=[], help="the same for clipped inputs")
    parser.add_argument("--sigmas", default=",".join(map(str, SIGMAS)))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--no-speed", action="store_true")
    parser.add_argument("--out", type=Path, default=None, help="Markdown file (default: print)")
    parser.add_argument("--json", type=Path, default=None, help="every kolt score, for later reports")
    args = parser.parse_args()
    if not os.access(TOOL, os.X_OK):
        sys.exit(f"strong_noise.py: build {TOOL} first (cmake --build --preset release --target kolt_bench_tool)")
    sigmas = [float(s) for s in args.sigmas.split(",")]
    tuned = {s.strip() for s in args.tuned.split(",") if s.strip()}
    paths = [p for d in args.images for p in sorted(d.glob("*.png"))]
    images = {p.name: read_grey(p) for p in paths}
    kinds = [(False, best_peers(args.peers))] if args.peers else []
    if args.clipped_peers:
        kinds.append((True, best_peers(args.clipped_peers)))
    sections = []
    with tempfile.TemporaryDirectory(prefix="kolt-strong-") as work:
        jobs = []
        for name, clean in images.items():
            np.save(Path(work) / f"{name}.npy", clean)
            for clipped, _ in kinds:
                for sigma in sigmas:
                    noisy = make_noisy(clean, name, sigma)
                    if clipped:
                        noisy = np.clip(noisy, 0.0, 1.0)
                    noisy.astype("<f8").tofile(Path(work) / f"{name}_{sigma:g}_{int(clipped)}.f64")
                    for method, (profile, sets) in methods(clipped).items():
                        jobs.append((work, name, clean.shape, sigma, method, profile, sets, clipped))
        jobs.sort(key=lambda j: -j[2][0] * j[2][1] * (3 if j[5] in ("quality", "large") else 1))
        scores = {(False,): {}, (True,): {}}
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            for done, (name, sigma, method, clipped, value) in enumerate(pool.map(quality_job, jobs), 1):
                scores[(clipped,)][(name, sigma, method)] = value
                if done % 100 == 0:
                    print(f"{done}/{len(jobs)}", file=sys.stderr, flush=True)
    if args.json:
        args.json.write_text(json.dumps([{"image": n, "sigma": s, "method": m, "clipped": c[0], "psnr": v}
                                         for c, d in scores.items() for (n, s, m), v in d.items()], indent=0))
    for clipped, peers in kinds:
        missing = [(n, s) for n in images for s in sigmas if (n, s) not in peers]
        if missing:
            sys.exit(f"strong_noise.py: no peer scores for {missing[:3]}...: pass their results.json")
        sections.append(report(scores[(clipped,)], peers, list(images), tuned, sigmas, clipped))
    if not args.no_speed:
        sections.append("### Time at strong noise over time at σ 25, default, one thread\n\n" +
                        speed_part(paths, args.repeat))
    text = "\n".join(sections) + "\n"
    if args.out:
        args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
