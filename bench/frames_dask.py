#!/usr/bin/python3
"""kolt.dask.denoise_frames on a LocalCluster of worker processes against one local call.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/frames_dask.py [--frames 64 --size 1024 --workers 4]

A sequence of --frames frames of --size x --size (a crop window drifting over a photograph, noise
of sigma 25) is denoised by kolt.denoise_frames in this process on --threads threads (one worker's
cores) and by kolt.dask.denoise_frames on --workers worker processes of --threads threads each;
the script checks that both give the same bits and prints the times and their ratio.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kolt  # noqa: E402
import kolt.dask  # noqa: E402
from frames_quality import REPO, grey_photo, sequence  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=1, help="threads of each worker, and of the local call")
    parser.add_argument("--frames-per-task", type=int, default=16)
    parser.add_argument("--temporal-radius", type=int, default=None, help="the profile's when left out")
    args = parser.parse_args()
    import cv2
    from distributed import Client, LocalCluster

    image = grey_photo(REPO / "data" / "images" / "camera.png")
    image = cv2.resize(image, (args.size + 256, args.size + 256), interpolation=cv2.INTER_CUBIC)
    clean = sequence(image, "subpixel", args.frames, args.size)
    noisy = np.clip(np.round((clean + 25 / 255 * np.random.default_rng(1).standard_normal(clean.shape)) * 255),
                    0, 255).astype(np.uint8)
    start = time.perf_counter()
    local = kolt.denoise_frames(noisy, 25, threads=args.threads, temporal_radius=args.temporal_radius)
    local_seconds = time.perf_counter() - start
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster):
        start = time.perf_counter()
        result = kolt.dask.denoise_frames(noisy, 25, threads=args.threads, temporal_radius=args.temporal_radius,
                                          frames_per_task=args.frames_per_task).compute()
        dask_seconds = time.perf_counter() - start
    same = np.array_equal(local, result)
    print(f"{args.frames} frames of {args.size} x {args.size}, temporal radius {args.temporal_radius or 'default'}, "
          f"{args.frames_per_task} frames a task, "
          f"{args.workers} workers x {args.threads} threads")
    print(f"local call on {args.threads} threads: {local_seconds:.1f} s")
    print(f"Dask on {args.workers} workers:      {dask_seconds:.1f} s")
    print(f"speed-up: {local_seconds / dask_seconds:.2f} x; same bits: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
