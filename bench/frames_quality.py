#!/usr/bin/python3
"""Stacks of frames: kolt's stack call against its own per-frame result and the peers' stack denoisers.

One command writes the report (Markdown and the raw results as JSON):

    cmake --preset release && cmake --build build/release
    PYTHONPATH=build/release/python /usr/bin/python3 bench/frames_quality.py --out docs/benchmarks

What is measured:
- Sequences: each grey photograph of --images seen through a crop window of
  --size pixels that moves along a smooth path by sub-pixel steps (cubic
  interpolation), by whole pixels, or stays still; --frames frames; and slices
  of a real volume (the MRI template of the Debian package mricron-data, its
  clean reference noisy itself).  Independent Gaussian noise per frame,
  unclipped doubles, numpy.random.default_rng(crc32("<name>/<sigma>")).
- Methods: kolt per frame (kolt.denoise on each frame), kolt stack
  (kolt.denoise_frames, default profile and temporal radius), OpenCV
  fastNlMeansDenoisingMulti (8-bit input, h and the temporal window tuned; a
  window that cannot be centred near the ends is moved inside the sequence),
  scikit-image denoise_nl_means on the 3-D array (patch 5, search distance 3,
  h tuned) and converged 3-D TV (denoise_tv_chambolle, weight tuned).  Each
  peer gets its best mean PSNR over its grid per sequence and sigma (an
  oracle choice that favours the peers).
- Time per frame: on this run's sequences, one thread each; and kolt's stack
  against kolt per frame on 512 x 512 frames side by side, one thread and
  --threads threads.  Memory: the peak resident size of `kolt denoise-frames`
  on multi-page TIFFs of 16 and 64 frames.

--smoke runs everything on tiny sequences (CI).
"""

import argparse
import concurrent.futures
import datetime
import gzip
import json
import os
import platform
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

SKIP_STATUS = 77
REPO = Path(__file__).resolve().parents[1]
VOLUME = Path("/usr/share/mricron/templates/ch2.nii.gz")

try:
    import cv2
    import numpy as np
    from skimage.restoration import denoise_nl_means, denoise_tv_chambolle

    import kolt
except ImportError as error:  # pragma: no cover
    print(f"frames_quality.py: {error}; needs python3-numpy, python3-opencv, python3-skimage and kolt", file=sys.stderr)
    sys.exit(SKIP_STATUS)

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_common import psnr  # noqa: E402

GRIDS = {
    "opencv-multi": [(h, w) for w in (3, 5) for h in (0.6, 0.8, 1.0, 1.2, 1.5)],
    "skimage-nlm3d": [0.4, 0.55, 0.7, 0.85, 1.0],
    "tv3d": [0.3, 0.5, 0.75, 1.1, 1.6, 2.4],
}
NAMES = {
    "kolt-frame": "kolt per frame",
    "kolt-stack": "kolt stack",
    "kolt-stack-moving": "kolt stack without still groups",
    "opencv-multi": "OpenCV fastNlMeansDenoisingMulti (h, window tuned; 8-bit)",
    "skimage-nlm3d": "scikit-image denoise_nl_means 3-D (h tuned)",
    "tv3d": "TV 3-D, converged (weight tuned)",
}


NOTES = "<!-- Notes: bench/frames_quality.py rewrites everything above this line and keeps what follows. -->"

# The sequences the stack's settings were chosen on; the others are held out.
TUNED = {"camera", "coins"}


def seed(name, sigma):
    return zlib.crc32(f"{name}/{sigma:g}".encode())


def grey_photo(path):
    image = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if image.ndim == 3:
        image = cv2.cvtColor(image[..., :3], cv2.COLOR_BGR2GRAY)
    return image.astype(np.float64) / (65535.0 if image.dtype == np.uint16 else 255.0)


def path_offsets(kind, frames):
    t = np.arange(frames, dtype=float)
    if kind == "subpixel":
        return np.stack([0.45 * t + 1.5 * np.sin(0.45 * t), 0.7 * t + 1.0 * np.cos(0.3 * t)], 1)
    if kind == "whole":
        return np.stack([t, np.round(2 * t - 0.1 * t * t)], 1)
    return np.zeros((frames, 2))


def sequence(image, kind, frames, size):
    """Frames of the photograph through a moving crop window (cubic interpolation for sub-pixel steps)."""
    offsets = path_offsets(kind, frames)
    top = (image.shape[0] - size) // 2 - int(np.ceil(offsets[:, 0].max() / 2))
    left = (image.shape[1] - size) // 2 - int(np.ceil(offsets[:, 1].max() / 2))
    out = []
    for dy, dx in offsets:
        y, x = top + dy, left + dx
        if float(dy).is_integer() and float(dx).is_integer():
            out.append(image[int(y):int(y) + size, int(x):int(x) + size])
        else:
            m = np.float32([[1, 0, -x], [0, 1, -y]])
            out.append(cv2.warpAffine(image.astype(np.float32), m, (size, size), flags=cv2.INTER_CUBIC).astype(float))
    return np.clip(np.stack(out), 0, 1)


def mri_slices(frames, size):
    raw = gzip.open(VOLUME).read()
    dims = struct.unpack("<8h", raw[40:56])
    offset = int(struct.unpack("<f", raw[108:112])[0])
    volume = np.frombuffer(raw, np.uint8, offset=offset, count=dims[1] * dims[2] * dims[3]).reshape(dims[3], dims[2],
                                                                                                      dims[1])
    middle = dims[3] // 2
    stack = volume[middle - frames // 2:middle - frames // 2 + frames].astype(float) / 255.0
    r0, c0 = (stack.shape[1] - size) // 2, (stack.shape[2] - size) // 2
    return stack[:, r0:r0 + size, c0:c0 + size]


def mean_psnr(clean, out):
    return float(np.mean([psnr(c, np.clip(o, 0, 1)) for c, o in zip(clean, out)]))


def opencv_multi(noisy, sigma, h, window):
    """Each frame with the temporal window centred on it; near the ends, where OpenCV cannot centre the given
    window, the widest centred one that fits (a single frame at the very ends)."""
    frames = list(np.clip(np.round(noisy * 255), 0, 255).astype(np.uint8))
    out = []
    for t in range(len(frames)):
        half = min(window // 2, t, len(frames) - 1 - t)
        if half == 0:
            out.append(cv2.fastNlMeansDenoising(frames[t], None, h=h * sigma, templateWindowSize=7, searchWindowSize=21))
        else:
            out.append(cv2.fastNlMeansDenoisingMulti(frames, t, 2 * half + 1, None, h=h * sigma, templateWindowSize=7,
                                                     searchWindowSize=21))
    return np.stack(out).astype(float) / 255.0


def run_method(method, noisy, sigma, value, threads=1):
    s = sigma / 255.0
    if method == "kolt-frame":
        return np.stack([kolt.denoise(f, sigma, threads=threads) for f in noisy])
    if method == "kolt-stack":
        return kolt.denoise_frames(noisy, sigma, threads=threads)
    if method == "kolt-stack-moving":
        return kolt.denoise_frames(noisy, sigma, threads=threads, stillFactor=0)
    if method == "opencv-multi":
        return opencv_multi(noisy, sigma, *value)
    if method == "skimage-nlm3d":
        return denoise_nl_means(noisy, h=value * s, sigma=s, fast_mode=True, patch_size=5, patch_distance=3)
    if method == "tv3d":
        return denoise_tv_chambolle(noisy, weight=value * s, eps=1e-5, max_num_iter=1000)
    raise ValueError(method)


def case_job(job):
    name, kind, sigma, clean, peers = job
    cv2.setNumThreads(1)
    noisy = clean + (sigma / 255.0) * np.random.default_rng(seed(f"{name}/{kind}", sigma)).standard_normal(clean.shape)
    result = {"name": name, "kind": kind, "sigma": sigma, "frames": len(clean), "size": clean.shape[1:]}
    result.update(peers or {})
    for method in ["kolt-frame", "kolt-stack", "kolt-stack-moving"] + ([] if peers else list(GRIDS)):
        grid = GRIDS.get(method, [None])
        scores, seconds = [], []
        for value in grid:
            start = time.perf_counter()
            out = run_method(method, noisy, sigma, value)
            seconds.append(time.perf_counter() - start)
            scores.append(mean_psnr(clean, out))
        best = int(np.argmax(scores))
        result[method] = {"psnr": scores[best], "value": grid[best], "seconds_per_frame": seconds[best] / len(clean),
                          "frame_psnr": None}
        if method.startswith("kolt"):
            out = run_method(method, noisy, sigma, None)
            result[method]["frame_psnr"] = [psnr(c, o) for c, o in zip(clean, out)]
    return result


def cost_part(threads, frames, smoke, sizes):
    """kolt stack against kolt per frame on the same frames, side by side, alternating, best of two; the stack
    also without its still-content groups (stillFactor=0).  A moving sequence at every size and a still one at the
    first (the still groups take another path)."""
    image = grey_photo(REPO / "data" / "images" / "camera.png")
    rows = []
    sizes = [96] if smoke else sizes
    for size, kind in [(size, "subpixel") for size in sizes] + [(sizes[0], "static")]:
        big = cv2.resize(image, (2 * size, 2 * size), interpolation=cv2.INTER_CUBIC)
        clean = sequence(big, kind, frames, size)
        noisy = clean + 25 / 255 * np.random.default_rng(7).standard_normal(clean.shape)
        for count in (1, threads):
            best = {"frame": np.inf, "stack": np.inf, "moving": np.inf}
            for _ in range(1 if smoke else 2):
                start = time.perf_counter()
                for f in noisy:
                    kolt.denoise(f, 25, threads=count)
                best["frame"] = min(best["frame"], (time.perf_counter() - start) / frames)
                start = time.perf_counter()
                kolt.denoise_frames(noisy, 25, threads=count)
                best["stack"] = min(best["stack"], (time.perf_counter() - start) / frames)
                start = time.perf_counter()
                kolt.denoise_frames(noisy, 25, threads=count, stillFactor=0)
                best["moving"] = min(best["moving"], (time.perf_counter() - start) / frames)
            rows.append({"size": size, "kind": kind, "threads": count, "frame_seconds": best["frame"],
                         "stack_seconds": best["stack"], "ratio": best["stack"] / best["frame"],
                         "no_still_seconds": best["moving"], "no_still_ratio": best["moving"] / best["frame"]})
            print(f"cost {rows[-1]}", file=sys.stderr, flush=True)
    return {"frames": frames, "rows": rows}


def memory_part(tool, smoke):
    """Peak resident size of the streaming command on TIFFs of 48 and 96 frames."""
    size = 64 if smoke else 512
    image = grey_photo(REPO / "data" / "images" / "camera.png")
    out = []
    with tempfile.TemporaryDirectory() as work:
        # Both longer than the 8 r + 1 frames the stream holds at most at the default radius.
        for count in ((4, 8) if smoke else (48, 96)):
            clean = sequence(cv2.resize(image, (size + 200, size + 200)), "subpixel", count, size)
            noisy = np.clip(np.round((clean + 20 / 255 * np.random.default_rng(3).standard_normal(clean.shape)) * 255),
                            0, 255).astype(np.uint8)
            path = Path(work) / f"in{count}.tif"
            cv2.imwritemulti(str(path), list(noisy))
            run = subprocess.run(["/usr/bin/time", "-f", "%M %e", str(tool), "denoise-frames", str(path),
                                  str(Path(work) / "out.tif"), "--sigma", "20", "--threads", "4"],
                                 capture_output=True, text=True, check=True)
            kib, seconds = run.stderr.strip().splitlines()[-1].split()
            out.append({"frames": count, "peak_mib": int(kib) / 1024, "seconds": float(seconds)})
    return {"size": size, "rows": out}


def fmt(v, digits=2):
    return f"{v:.{digits}f}"


def write_report(out_dir, results, cost, memory, args, elapsed):
    sigmas = sorted({r["sigma"] for r in results})
    peers = list(GRIDS)
    lines = ["# Frames: kolt's stack call against per-frame denoising and the peers", "",
             f"Run of `bench/frames_quality.py` on {datetime.date.today()}, {platform.node()}, "
             f"{os.cpu_count()} cores, {elapsed / 60:.1f} min; the machine was shared with other jobs (times are "
             "noisy; ratios were measured side by side in one run).", "",
             f"Sequences: {args.frames} frames of {args.size} x {args.size} from each photograph ({', '.join(args.images)}) "
             "through a crop window moving by sub-pixel steps (`subpixel`), by whole pixels (`whole`) or still "
             f"(`static`); and {args.frames} central axial slices ({args.size} x {args.size}) of the MRI template "
             "`ch2` of the Debian package mricron-data (`mri`; its clean reference carries noise of its own, so "
             "its PSNR understates every method).  Peers tuned per sequence and sigma (oracle).", ""]
    kolts = ["kolt-frame", "kolt-stack", "kolt-stack-moving"]
    header = "| sequence | sigma | " + " | ".join(NAMES[m] for m in kolts + peers) + \
             " | stack - frame | stack - best peer | still groups' gain |"
    lines += ["## Mean PSNR (dB) per sequence", "", header, "|" + "---|" * (len(peers) + 8)]
    summary = {}
    for r in results:
        stack, frame, moving = r["kolt-stack"]["psnr"], r["kolt-frame"]["psnr"], r["kolt-stack-moving"]["psnr"]
        best_peer = max(r[m]["psnr"] for m in peers)
        lines.append(f"| {r['name']}/{r['kind']} | {r['sigma']} | " +
                     " | ".join(fmt(r[m]["psnr"]) for m in kolts + peers) +
                     f" | {stack - frame:+.2f} | {stack - best_peer:+.2f} | {stack - moving:+.2f} |")
        group = "static" if r["kind"] == "static" else ("mri" if r["kind"] == "mri" else "moving")
        group += "" if r["name"] in TUNED else " (held out)"
        summary.setdefault((group, r["sigma"]), []).append((stack - frame, stack - best_peer,
                                                            min(np.array(r["kolt-stack"]["frame_psnr"]) -
                                                                np.array(r["kolt-frame"]["frame_psnr"])),
                                                            stack - moving))
    lines += ["", "## Gains (dB): mean, and the smallest over sequences", "",
              f"Settings were chosen on the {' and '.join(sorted(TUNED))} sequences; the others are held out.", "",
              "| kind | sigma | stack - frame (mean) | (least) | worst single frame | stack - best peer (mean) | (least) "
              "| still groups' gain (mean) | (least) |",
              "|---|---|---|---|---|---|---|---|---|"]
    for (group, sigma), values in sorted(summary.items()):
        v = np.array(values)
        lines.append(f"| {group} | {sigma} | {v[:, 0].mean():+.2f} | {v[:, 0].min():+.2f} | {v[:, 2].min():+.2f} | "
                     f"{v[:, 1].mean():+.2f} | {v[:, 1].min():+.2f} | {v[:, 3].mean():+.2f} | {v[:, 3].min():+.2f} |")
    lines += ["", "## Time per frame (s, one thread, sequences above at sigma 25)", "",
              "| method | seconds per frame |", "|---|---|"]
    for m in kolts + peers:
        t = [r[m]["seconds_per_frame"] for r in results if r["sigma"] == 25] or [r[m]["seconds_per_frame"] for r in results]
        lines.append(f"| {NAMES[m]} | {np.median(t):.3f} |")
    lines += ["", f"## Cost of a frame in the stack ({cost['frames']} frames, sigma 25, default temporal radius)",
              "", "| size | sequence | threads | per frame alone (s) | per frame in the stack (s) | ratio | "
              "without still groups (s) | ratio |", "|---|---|---|---|---|---|---|---|"]
    for row in cost["rows"]:
        lines.append(f"| {row['size']} | {row.get('kind', 'subpixel')} | {row['threads']} | {row['frame_seconds']:.3f} | "
                     f"{row['stack_seconds']:.3f} | {row['ratio']:.2f} | {row.get('no_still_seconds', np.nan):.3f} | "
                     f"{row.get('no_still_ratio', np.nan):.2f} |")
    lines += ["", f"## Memory of the streaming command ({memory['size']} x {memory['size']} frames, 4 threads)", "",
              "| frames | peak resident (MiB) | seconds |", "|---|---|---|"]
    for row in memory["rows"]:
        lines.append(f"| {row['frames']} | {row['peak_mib']:.1f} | {row['seconds']:.1f} |")
    lines += ["", "Best peer settings (h or weight in units of sigma; OpenCV: h, window):", ""]
    for r in results:
        lines.append(f"- {r['name']}/{r['kind']} sigma {r['sigma']}: " +
                     ", ".join(f"{m} {r[m]['value']}" for m in peers))
    # Notes written by hand below the marker stay.
    report = out_dir / "frames.md"
    old = report.read_text() if report.exists() else ""
    notes = old[old.index(NOTES):] if NOTES in old else NOTES + "\n"
    report.write_text("\n".join(lines) + "\n\n" + notes)
    (out_dir / "frames.json").write_text(json.dumps({"results": results, "cost": cost, "memory": memory},
                                                    indent=1, default=str))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", type=Path, default=REPO / "docs" / "benchmarks")
    parser.add_argument("--images", nargs="+", default=["camera", "brick", "coins", "text", "heldout/cell",
                                                        "heldout/chelsea", "heldout/hubble", "heldout/retina",
                                                        "heldout/rocket"])
    parser.add_argument("--sigmas", nargs="+", type=int, default=[10, 25, 50])
    parser.add_argument("--frames", type=int, default=10)
    parser.add_argument("--size", type=int, default=128)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--threads", type=int, default=4, help="threads for the 'all cores' cost row")
    parser.add_argument("--tool", type=Path, default=REPO / "build" / "release" / "tools" / "kolt")
    parser.add_argument("--cost-sizes", nargs="+", type=int, default=[512, 1024])
    parser.add_argument("--cost-frames", type=int, default=12, help="more than 2 r + 1, so that inner frames dominate")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--skip-cost", action="store_true")
    parser.add_argument("--reuse", action="store_true", help="take the quality results of the last run in --out")
    parser.add_argument("--reuse-peers", action="store_true",
                        help="rerun kolt only, taking the peers' scores from the last run in --out where it has them")
    args = parser.parse_args()
    if args.smoke:
        args.images, args.sigmas, args.frames, args.size = ["camera"], [25], 4, 40
        for key in GRIDS:
            GRIDS[key] = GRIDS[key][:2]
    start = time.perf_counter()
    jobs = []
    for name in args.images:
        image = grey_photo(REPO / "data" / "images" / f"{name}.png")
        for kind in ("subpixel", "whole", "static"):
            clean = sequence(image, kind, args.frames, args.size)
            jobs += [(name, kind, sigma, clean, None) for sigma in args.sigmas]
    if VOLUME.exists():
        clean = mri_slices(args.frames, args.size)
        jobs += [("ch2", "mri", sigma, clean, None) for sigma in args.sigmas]
    else:
        print("frames_quality.py: no MRI volume (install mricron-data); its rows are left out", file=sys.stderr)
    args.out.mkdir(parents=True, exist_ok=True)
    saved = args.out / "frames_quality_results.json"
    if args.reuse and saved.exists():
        results = json.loads(saved.read_text())
    else:
        if args.reuse_peers and saved.exists():
            # The peers' scores depend only on the sequence and sigma: taken from the last run where it has them.
            cached = {(r["name"], r["kind"], r["sigma"]): {m: r[m] for m in GRIDS}
                      for r in json.loads(saved.read_text()) if r["frames"] == args.frames and r["size"][0] == args.size}
            jobs = [(n, k, sg, c, cached.get((n, k, sg))) for n, k, sg, c, _ in jobs]
        with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
            results = list(pool.map(case_job, jobs))
        # Kept before the timing parts, which a busy machine may upset.
        saved.write_text(json.dumps(results, default=str))
    if args.skip_cost:
        cost, memory = {"size": 0, "frames": 0, "rows": []}, {"size": 0, "rows": []}
    else:
        cost = cost_part(args.threads, 4 if args.smoke else args.cost_frames, args.smoke, args.cost_sizes)
        memory = memory_part(args.tool, args.smoke)
    write_report(args.out, results, cost, memory, args, time.perf_counter() - start)
    print((args.out / "frames.md").read_text())


if __name__ == "__main__":
    main()
