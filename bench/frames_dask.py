#!/usr/bin/python3
"""kolt.dask.denoise_frames on a LocalCluster of worker processes against one local call.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/frames_dask.py [--frames 64 --size 1024 --workers 4]

For each of --cases (sigmas; "flat" before one: the photograph blurred, content the settings adapt to
with coarse levels), a sequence of --frames frames of --size x --size (a crop window drifting over a
photograph) is denoised by kolt.denoise_frames in this process on --threads threads (one worker's
cores) and by kolt.dask.denoise_frames on --workers worker processes of --threads threads each;
the script checks that both give the same bits and prints the times and their ratio, and from the tasks' own
times how much work the cluster did against the local call (the machine may be loaded: the ideal ratio is
the local call's reference frames per stage over the most a worker runs, from the task counts).
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import kolt  # noqa: E402
import kolt.dask  # noqa: E402
from frames_quality import REPO, grey_photo, sequence  # noqa: E402


def noisy_stack(args, sigma, flat):
    """The sequence at `sigma`; flat: the photograph blurred first (content the stack's settings adapt to with
    coarse levels)."""
    import cv2

    image = grey_photo(REPO / "data" / "images" / "camera.png")
    image = cv2.resize(image, (args.size + 256, args.size + 256), interpolation=cv2.INTER_CUBIC)
    if flat:
        image = cv2.GaussianBlur(image, (0, 0), args.size / 12)
    clean = sequence(image, "subpixel", args.frames, args.size)
    return np.clip(np.round((clean + sigma / 255 * np.random.default_rng(1).standard_normal(clean.shape)) * 255),
                   0, 255).astype(np.uint8)


def run_case(args, client, sigma, flat):
    """One stack: the local call, then the cluster, side by side; a dict of the figures."""
    from distributed import get_task_stream

    noisy = noisy_stack(args, sigma, flat)
    load_before = os.getloadavg()[0]
    start, cpu = time.perf_counter(), time.process_time()
    local = kolt.denoise_frames(noisy, sigma, threads=args.threads, temporal_radius=args.temporal_radius)
    local_seconds = time.perf_counter() - start
    local_cpu = time.process_time() - cpu
    graph = kolt.dask.denoise_frames(noisy, sigma, threads=args.threads, temporal_radius=args.temporal_radius,
                                     frames_per_task=args.frames_per_task)
    # Before the graph is optimised: the fuse tasks are then merged into others.
    coarse = any("_part_fuse" in str(key) for key in dict(graph.__dask_graph__()))
    with get_task_stream() as stream:
        before = client.run(time.process_time)
        start = time.perf_counter()
        result = graph.compute()
        dask_seconds = time.perf_counter() - start
        after = client.run(time.process_time)
    load_after = os.getloadavg()[0]
    # CPU seconds each worker process spent: on a loaded machine the wall
    # times say how the cores were shared, these how the work was.
    worker_cpu = [after[w] - before[w] for w in after]
    same = np.array_equal(local, result)
    busy, stages = {}, {}
    for task in stream.data:
        seconds = sum(s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute")
        busy[task["worker"]] = busy.get(task["worker"], 0.0) + seconds
        name = str(task["key"][0] if isinstance(task["key"], tuple) else task["key"]).split("-")[0]
        stages[name] = stages.get(name, 0.0) + seconds
    work = sum(busy.values())
    # Reference frames per stage and level: the local call runs every frame
    # once, a part its own frames, so the ideal is the frames over the most a
    # worker runs (coarse levels scale every part alike).
    radius = args.temporal_radius if args.temporal_radius is not None else kolt._kolt.default_temporal_radius("default")
    lengths = kolt.dask._chunks(args.frames, 8 * -(-max(args.frames_per_task, 2 * radius, 1) // 8), 2 * radius)
    loads = [0] * args.workers
    for refs in sorted(lengths, reverse=True):
        loads[loads.index(min(loads))] += refs
    label = f"sigma {sigma}" + (", flat" if flat else "")
    print(f"{label}: local {local_seconds:.1f} s, Dask {dask_seconds:.1f} s, speed-up "
          f"{local_seconds / dask_seconds:.2f} x; same bits: {same}; coarse levels: {coarse}")
    print(f"  tasks' compute time {work:.1f} s ({work / local_seconds:.2f} x the local call's), workers busy "
          f"{work / (args.workers * dask_seconds):.0%}; by task: "
          + ", ".join(f"{k} {v:.1f} s" for k, v in sorted(stages.items())))
    print(f"  CPU: local {local_cpu:.1f} s, workers {', '.join(f'{c:.1f}' for c in sorted(worker_cpu))} s "
          f"({sum(worker_cpu) / local_cpu:.2f} x in all); local CPU / busiest worker's "
          f"{local_cpu / max(worker_cpu):.2f} x; ideal {args.frames / max(loads):.2f} x "
          f"({len(lengths)} parts of {list(lengths)} frames); load average {load_before:.1f} -> {load_after:.1f}",
          flush=True)
    return dict(label=label, local=local_seconds, dask=dask_seconds, same=same, local_cpu=local_cpu,
                busiest=max(worker_cpu), ideal=args.frames / max(loads), load=(load_before, load_after),
                coarse=coarse)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=1, help="threads of each worker, and of the local call")
    parser.add_argument("--frames-per-task", type=int, default=16)
    parser.add_argument("--temporal-radius", type=int, default=None, help="the profile's when left out")
    parser.add_argument("--cases", default="25,50,flat25",
                        help="comma-separated sigmas; 'flat' before one: the blurred sequence")
    args = parser.parse_args()
    from distributed import Client, LocalCluster

    cases = [(float(c[4:]) if c.startswith("flat") else float(c), c.startswith("flat")) for c in args.cases.split(",")]
    print(f"{args.frames} frames of {args.size} x {args.size}, temporal radius {args.temporal_radius or 'default'}, "
          f"{args.frames_per_task} frames a task, {args.workers} workers x {args.threads} threads; "
          f"{os.cpu_count()} cores", flush=True)
    rows = []
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        for sigma, flat in cases:
            rows.append(run_case(args, client, sigma if not sigma.is_integer() else int(sigma), flat))
    print("\n| stack | coarse levels | local | Dask | wall ratio | CPU ratio (local / busiest worker) | ideal "
          "| load average | same bits |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['label']} | {'yes' if r['coarse'] else 'no'} | {r['local']:.1f} s | {r['dask']:.1f} s "
              f"| {r['local'] / r['dask']:.2f} x | {r['local_cpu'] / r['busiest']:.2f} x | {r['ideal']:.2f} x "
              f"| {r['load'][0]:.0f} -> {r['load'][1]:.0f} | {r['same']} |")
    return 0 if all(r["same"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
