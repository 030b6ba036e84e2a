#!/usr/bin/python3
"""kolt.dask.denoise_frames on a LocalCluster of worker processes against one local call.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/frames_dask.py [--frames 64 --size 1024 --workers 4]

A sequence of --frames frames of --size x --size (a crop window drifting over a photograph, noise
of sigma 25) is denoised by kolt.denoise_frames in this process on --threads threads (one worker's
cores) and by kolt.dask.denoise_frames on --workers worker processes of --threads threads each;
the script checks that both give the same bits and prints the times and their ratio, and from the tasks' own
times how much work the cluster did against the local call (the machine may be loaded: the ideal ratio is
the local call's reference frames per stage over the most a worker runs, from the task counts).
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
    from distributed import Client, LocalCluster, get_task_stream

    image = grey_photo(REPO / "data" / "images" / "camera.png")
    image = cv2.resize(image, (args.size + 256, args.size + 256), interpolation=cv2.INTER_CUBIC)
    clean = sequence(image, "subpixel", args.frames, args.size)
    noisy = np.clip(np.round((clean + 25 / 255 * np.random.default_rng(1).standard_normal(clean.shape)) * 255),
                    0, 255).astype(np.uint8)
    start, cpu = time.perf_counter(), time.process_time()
    local = kolt.denoise_frames(noisy, 25, threads=args.threads, temporal_radius=args.temporal_radius)
    local_seconds = time.perf_counter() - start
    local_cpu = time.process_time() - cpu
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        graph = kolt.dask.denoise_frames(noisy, 25, threads=args.threads, temporal_radius=args.temporal_radius,
                                         frames_per_task=args.frames_per_task)
        with get_task_stream() as stream:
            before = client.run(time.process_time)
            start = time.perf_counter()
            result = graph.compute()
            dask_seconds = time.perf_counter() - start
            after = client.run(time.process_time)
    # CPU seconds each worker process spent: on a loaded machine the wall
    # times say how the cores were shared, these how the work was.
    worker_cpu = [after[w] - before[w] for w in after]
    same = np.array_equal(local, result)
    busy = {}
    stages = {}
    for task in stream.data:
        seconds = sum(s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute")
        busy[task["worker"]] = busy.get(task["worker"], 0.0) + seconds
        name = str(task["key"][0] if isinstance(task["key"], tuple) else task["key"]).split("-")[0]
        stages[name] = stages.get(name, 0.0) + seconds
    work = sum(busy.values())
    # Reference frames per stage: the local call runs every frame once; a
    # part runs its own frames (kept-frame tasks run theirs and 3 r / r more).
    radius = args.temporal_radius if args.temporal_radius is not None else kolt._kolt.default_temporal_radius("default")
    split = any(name.startswith("_part_stage") for name in stages)
    if split:
        lengths = kolt.dask._chunks(args.frames, 8 * -(-max(args.frames_per_task, 2 * radius, 1) // 8), 2 * radius)
        per_task = list(lengths)
    else:
        lengths = kolt.dask._chunks(args.frames, max(args.frames_per_task, 4 * radius), 4 * radius)
        per_task = [(f + 4 * radius) for f in lengths]
    loads = [0] * args.workers
    for refs in sorted(per_task, reverse=True):
        loads[loads.index(min(loads))] += refs
    ideal = args.frames / max(loads)
    print(f"{args.frames} frames of {args.size} x {args.size}, temporal radius {args.temporal_radius or 'default'}, "
          f"{args.frames_per_task} frames a task, "
          f"{args.workers} workers x {args.threads} threads")
    print(f"local call on {args.threads} threads: {local_seconds:.1f} s")
    print(f"Dask on {args.workers} workers:      {dask_seconds:.1f} s")
    print(f"speed-up: {local_seconds / dask_seconds:.2f} x; same bits: {same}")
    print(f"tasks' compute time: {work:.1f} s in all ({work / local_seconds:.2f} x the local call's), "
          f"workers busy {work / (args.workers * dask_seconds):.0%} of the run; by task: "
          + ", ".join(f"{k} {v:.1f} s" for k, v in sorted(stages.items())))
    print(f"ideal speed-up from the reference frames a worker runs ({'parts' if split else 'kept-frame tasks'}, "
          f"{len(per_task)} tasks of {list(lengths)} frames): {ideal:.2f} x; "
          f"local time / (tasks' time / {args.workers}): {args.workers * local_seconds / work:.2f} x")
    print(f"CPU time: local call {local_cpu:.1f} s, workers {', '.join(f'{c:.1f}' for c in sorted(worker_cpu))} s "
          f"({sum(worker_cpu) / local_cpu:.2f} x the local call's in all); "
          f"local CPU / the busiest worker's: {local_cpu / max(worker_cpu):.2f} x")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
