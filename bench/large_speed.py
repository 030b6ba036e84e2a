#!/usr/bin/python3
"""kolt's time against OpenCV's fastNlMeansDenoising on large mosaics, side by side.

    /usr/bin/python3 bench/large_speed.py [--sizes 2048,4096] [--repeat 3]

Square mosaics tiled from the 512 x 512 photographs of data/images (as the
scaling part of quality_speed.py tiles them), noise of sigma 25 with the seed
quality_speed.py uses for "tiled<size>". In one run, one method after the
other: OpenCV on one thread and on its own threads (template 7, search 21,
h = 0.9 sigma, 8-bit input), kolt default and fast with both stages and with
the first stage alone (stages=1), on one thread (the sizes up to --one-thread-max)
and on all cores. Prints the fastest of --repeat calls and every ratio to
OpenCV's time with the same threads, as a Markdown table.
"""

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import quality_speed as qs  # noqa: E402

cv2 = qs.cv2
np = qs.np


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="512,2048,4096")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--one-thread-max", type=int, default=2048, help="largest size timed on one thread")
    parser.add_argument("--tool", type=Path, default=qs.REPO / "build" / "release" / "bench" / "kolt_bench_tool")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    images = {p.name: qs.load_grey(p) for p in sorted(qs.DEFAULT_IMAGES.glob("*.png"))}
    bases = [im for im in images.values() if im is not None and im.shape == (512, 512)]
    sigma = qs.REPORT_SIGMA
    default_threads = cv2.getNumThreads()
    kolt = [("kolt default", "default", []), ("kolt default, first stage", "default", ["stages=1"]),
            ("kolt fast", "fast", []), ("kolt fast, first stage", "fast", ["stages=1"])]
    rows = []
    with tempfile.TemporaryDirectory(prefix="kolt-large-") as work:
        for size in sizes:
            image = qs.tile_image(bases, size)
            noisy = qs.make_noisy(image, f"tiled{size}", sigma)
            raw = Path(work) / f"tiled{size}.f64"
            noisy.astype("<f8").tofile(raw)
            u8 = qs.to_uint8(noisy)
            for mode in ("1", "all"):
                if mode == "1" and size > args.one_thread_max:
                    continue
                cv2.setNumThreads(1 if mode == "1" else default_threads)
                times = []
                for _ in range(args.repeat):
                    t0 = time.perf_counter()
                    cv2.fastNlMeansDenoising(u8, None, h=0.9 * sigma, templateWindowSize=7, searchWindowSize=21)
                    times.append(time.perf_counter() - t0)
                base = min(times)
                rows.append((size, mode, "opencv-nlm", base, 1.0))
                print(f"{size}^2 threads {mode}: opencv {base:.3f} s", flush=True)
                for name, profile, sets in kolt:
                    t, _, _ = qs.run_tool(args.tool, raw, image.shape, sigma, profile,
                                          threads=1 if mode == "1" else 0, repeat=args.repeat, sets=sets)
                    rows.append((size, mode, name, min(t), min(t) / base))
                    print(f"{size}^2 threads {mode}: {name} {min(t):.3f} s ({min(t) / base:.2f} x opencv)", flush=True)
            raw.unlink()
    cv2.setNumThreads(default_threads)
    print()
    print(f"σ = {sigma}; {os.cpu_count()} cores; OpenCV's own threads: {default_threads}; fastest of {args.repeat} calls; "
          f"load average at the end {os.getloadavg()[0]:.1f}.")
    print()
    print(qs.table(["size", "threads", "method", "seconds", "time / OpenCV's (same threads)"],
                   [[f"{s}²", "1" if m == "1" else "all", n, f"{t:.3f}", f"{r:.2f}"] for s, m, n, t, r in rows]))


if __name__ == "__main__":
    main()
