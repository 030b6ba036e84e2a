#!/usr/bin/python3
"""The whole kolt call (both stages, grey and colour) against OpenCV, by image size and thread count,
with peak memory, parallel efficiency and a per-step profile beside each step's arithmetic minimum.

    cmake --build --preset release --target kolt_bench_tool
    /usr/bin/python3 bench/whole_call_speed.py --out docs/benchmarks/whole_call.md
    # two builds side by side in one run (before / after):
    /usr/bin/python3 bench/whole_call_speed.py --tool main=build-a/bench/kolt_bench_tool \\
        --tool new=build-b/bench/kolt_bench_tool --out docs/benchmarks/whole_call.md

Run it with /usr/bin/python3 (python3-opencv, -numpy, -skimage, -matplotlib: it takes its images,
noise and OpenCV grid from quality_speed.py); a missing package exits with status 77.

What one run measures, side by side:
- Speed: square mosaics of the 512 x 512 photographs of data/images (grey: astronaut, brick, camera;
  colour: the colour folder's), unclipped Gaussian noise of each sigma (seed as quality_speed.py gives
  "mosaic<size>"). Every method runs in a child process of its own, once per round, the methods in
  turn (rotated each round), so that load changes on the shared machine fall on all alike; a figure
  is the fastest of --repeat rounds. kolt: the default profile, both stages, through kolt_bench_tool
  (the call alone is timed), at each thread count of the plan (0: all the CPUs the process may use),
  and the fast profile on one thread. OpenCV: fastNlMeansDenoising (template 7, search 21,
  h = 0.9 sigma on the 8-bit image; colour: fastNlMeansDenoisingColored with hColor = h) on one
  thread (cv2.setNumThreads(1)) and on its own threads. Peak memory is each child's resident
  high-water mark (VmHWM); for OpenCV also the interpreter's own before the call.
- Quality of the fast profile: mean PSNR (peak 1, outputs clipped to 0..1) over the grey photographs
  against OpenCV's best h of quality_speed.py's grid per sigma (tuned on the same photographs: the
  peer's best case), and the default profile beside them.
- Per-step profile: `perf record` of one-thread calls on a 512 x 512 mosaic, the first stage alone
  (stages=1) and both stages; the second stage is the difference. Functions are put into steps by
  name (the table lists which); beside each step, the operations it needs per megapixel at this
  machine's peak (see arithmetic_minimum()).

--smoke: a 96 x 96 mosaic, one sigma, 1 and 2 threads, one round, one photograph crop (CI).
"""

import argparse
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import quality_speed as qs  # noqa: E402  (exits 77 when a package is missing)
from bench_common import denoise_seconds, fmt, run_command, write_report  # noqa: E402

cv2 = qs.cv2
np = qs.np

OPENCV_H = 0.9  # where the quality report's tuning lands at sigma 10-50; the time hardly depends on it
GREY_BASES = ["astronaut.png", "brick.png", "camera.png"]

# (size, kind, sigmas, kolt thread counts): what a full run measures. The costly corners are thinned:
# one thread at 4096² only where a target needs it, colour on one thread and all at 2048² and on all
# threads alone at 4096².
FULL_PLAN = [
    (512, "grey", [10, 25, 50], [1, 2, 4, 8, 0]),
    (512, "colour", [10, 25, 50], [1, 2, 4, 8, 0]),
    (2048, "grey", [10, 25, 50], [1, 2, 4, 8, 0]),
    (2048, "colour", [10, 25, 50], [1, 0]),
    (4096, "grey", [10, 25], [1, 8, 0]),
    (4096, "colour", [25], [0]),
]
# What the targets need and little more: for runs that time two builds side by side.
TARGETS_PLAN = [
    (512, "grey", [10, 25, 50], [1, 2, 4, 8, 0]),
    (512, "colour", [10, 25, 50], [1, 0]),
    (2048, "grey", [10, 25], [1, 2, 4, 8, 0]),
    (2048, "grey", [50], [1, 0]),
    (2048, "colour", [10, 25], [1, 0]),
    (2048, "colour", [50], [0]),
    (4096, "grey", [10, 25], [1, 8, 0]),
    (4096, "colour", [25], [0]),
]
# Colour against grey of the same size, before and after a colour change: both kinds at 1 and 4 threads.
COLOUR_PLAN = [(size, kind, [10, 25, 50], [1, 4]) for size in (512, 2048) for kind in ("grey", "colour")]
SMOKE_PLAN = [(96, "grey", [25], [1, 2]), (96, "colour", [25], [1, 2])]
FAST_SIZES = (512, 2048)  # the fast profile's one-thread time, grey
PSNR_SIGMAS = [10, 25, 50]
PROFILE_SIZE, PROFILE_SIGMAS = 512, [25, 50]

# Steps of the per-step profile: the first pattern a function name matches decides.
STEPS = [
    ("group transform", r"haar|Haar|groupTransform|GroupTransform"),
    ("distances", r"[Dd]istance"),
    ("aggregation", r"aggregat|Aggregat|[Ss]preadWeights|addBlockColumns"),
    ("inverse block transforms", r"[Ii]nverse"),
    ("forward block transforms", r"fillCache|fillLine|[Ff]orward|[Ss]pectr|[Ss]patialTransform"),
    ("filter (threshold / Wiener weights)", r"threshold|Threshold|filterGroup|[Ww]eight"),
    ("match list", r"[Mm]atch|[Hh]eap|[Cc]andidate|[Ss]elect"),
    ("copies and memory", r"mem(move|cpy|set)"),
]
OTHER_STEP = "other"


# ----------------------------------------------------------------------------
# Child processes: every timed call runs in one, so that its peak memory is its own.


def opencv_child(path, sigma, threads, repeat):
    """Runs in the child: times OpenCV on the 8-bit image at `path` and prints what it measured."""
    import time
    image = np.load(path)
    cv2.setNumThreads(threads)
    print(f"baseline_rss_kib={peak_rss_kib()}")
    h = float(OPENCV_H * sigma)
    for _ in range(repeat):
        start = time.perf_counter()
        if image.ndim == 3:
            cv2.fastNlMeansDenoisingColored(image, None, h=h, hColor=h, templateWindowSize=7, searchWindowSize=21)
        else:
            cv2.fastNlMeansDenoising(image, None, h=h, templateWindowSize=7, searchWindowSize=21)
        print(f"denoise_seconds={time.perf_counter() - start:.6f}", flush=True)
    print(f"peak_rss_kib={peak_rss_kib()}")


def peak_rss_kib():
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return -1


def parse_child(stdout):
    seconds = denoise_seconds(stdout)
    found = dict(re.findall(r"^(peak_rss_kib|baseline_rss_kib|usable_cpus)=([0-9]+)$", stdout, re.M))
    return min(seconds), {k: int(v) for k, v in found.items()}


def run_child(cmd):
    return parse_child(run_command(cmd))


def kolt_cmd(tool, raw, shape, sigma, profile, threads, sets=(), output=None):
    cmd = [str(tool), "--input", str(raw), "--rows", str(shape[0]), "--cols", str(shape[1]), "--order", "row",
           "--channels", str(shape[2] if len(shape) == 3 else 1), "--sigma", f"{sigma:g}", "--profile", profile,
           "--set", f"threads={threads}"]
    for s in sets:
        cmd += ["--set", s]
    if output is not None:
        cmd += ["--output", str(output)]
    return cmd


def opencv_cmd(npy, sigma, threads):
    return [sys.executable, __file__, "--opencv-child", str(npy), str(sigma), str(threads), "1"]


# ----------------------------------------------------------------------------
# Images


def grey_bases(folder):
    return [qs.load_grey(folder / name) for name in GREY_BASES if (folder / name).exists()]


def colour_bases(folder):
    out = []
    for p in sorted((folder / "colour").glob("*.png")):
        data = cv2.imread(str(p), cv2.IMREAD_COLOR)
        if data is not None and data.shape[:2] == (512, 512):
            out.append(cv2.cvtColor(data, cv2.COLOR_BGR2RGB).astype(np.float64) / 255.0)
    return out


def mosaic(folder, size, kind):
    bases = grey_bases(folder) if kind == "grey" else colour_bases(folder)
    if not bases:
        raise SystemExit(f"whole_call_speed.py: no 512 x 512 {kind} photograph in {folder}")
    # Flipped copies, so that no two neighbouring tiles are alike.
    bases = bases + [b[:, ::-1] for b in bases] + [b[::-1, :] for b in bases]
    return qs.tile_image(bases, size)


def opencv_input(noisy):
    u8 = qs.to_uint8(noisy)
    return cv2.cvtColor(u8, cv2.COLOR_RGB2BGR) if u8.ndim == 3 else u8


# ----------------------------------------------------------------------------
# Speed


def speed_part(args, tools, work, log):
    """{(size, kind, sigma): {method: (seconds, peaks)}}; a method is ("kolt", tool, profile, threads)
    or ("opencv", threads) with threads 0 for OpenCV's own."""
    results = {}
    for size, kind, sigmas, threads in args.plan:
        clean = mosaic(args.images, size, kind)
        for sigma in sigmas:
            noisy = qs.make_noisy(clean, f"mosaic{size}", sigma)
            raw, npy = work / "noisy.f64", work / "noisy.npy"
            noisy.astype("<f8").tofile(raw)
            np.save(npy, opencv_input(noisy))
            methods = {}
            for label, tool in tools:
                for t in threads:
                    methods[("kolt", label, "default", t)] = kolt_cmd(tool, raw, noisy.shape, sigma, "default", t)
                if kind == "grey" and (size in FAST_SIZES or args.smoke):
                    methods[("kolt", label, "fast", 1)] = kolt_cmd(tool, raw, noisy.shape, sigma, "fast", 1)
            methods[("opencv", 1)] = opencv_cmd(npy, sigma, 1)
            methods[("opencv", 0)] = opencv_cmd(npy, sigma, cv2.getNumThreads())
            best = {}
            names = list(methods)
            repeat = args.repeat if size < 2048 else args.large_repeat
            for r in range(repeat):
                for m in names[r % len(names):] + names[:r % len(names)]:
                    seconds, peaks = run_child(methods[m])
                    if m not in best or seconds < best[m][0]:
                        best[m] = (seconds, peaks)
                    log(f"{size}² {kind} σ {sigma} {describe(m)}: {seconds:.3f} s")
            results[(size, kind, sigma)] = best
    return results


def describe(m):
    if m[0] == "opencv":
        return f"OpenCV {'1 thread' if m[1] == 1 else 'own threads'}"
    return f"kolt[{m[1]}] {m[2]} threads {m[3] or 'all'}"


def speed_tables(results, tools, cores, cv_threads):
    md = []
    labels = [label for label, _ in tools]
    for (size, kind, sigma), best in results.items():
        mp = size * size / 1e6
        cv1, cvn = best[("opencv", 1)], best[("opencv", 0)]
        md += [f"### {size} x {size} {kind}, σ = {sigma}", "",
               f"OpenCV: {cv1[0]:.3f} s on one thread ({cv1[0] / mp:.2f} s/MP), {cvn[0]:.3f} s on its "
               f"{cv_threads} threads; peak {cv1[1]['peak_rss_kib'] / 1024:.0f} MiB "
               f"(interpreter alone {cv1[1]['baseline_rss_kib'] / 1024:.0f} MiB).", ""]
        header = "| kolt | profile | threads | seconds | s/MP | ÷ OpenCV 1 thread | ÷ OpenCV threaded | efficiency |"
        align = "|---|---|---:|---:|---:|---:|---:|---:|"
        if len(labels) > 1:
            header += f" ÷ {labels[0]} |"
            align += "---:|"
        md += [header + " peak MiB |", align + "---:|"]
        for label in labels:
            one = best.get(("kolt", label, "default", 1))
            for m, (sec, peaks) in best.items():
                if m[0] != "kolt" or m[1] != label:
                    continue
                n = m[3] or cores
                eff = one[0] / sec / n * 100 if one and m[2] == "default" else None
                row = (f"| {label} | {m[2]} | {n} | {sec:.3f} | {sec / mp:.2f} | {sec / cv1[0]:.2f} | "
                       f"{sec / cvn[0]:.2f} | {fmt(eff, 0)}{' %' if eff is not None else ''} |")
                if len(labels) > 1:
                    base = best.get(("kolt", labels[0], m[2], m[3]))
                    row += f" {fmt(sec / base[0] if base else None)} |"
                md.append(row + f" {peaks.get('peak_rss_kib', 0) / 1024:.0f} |")
        md.append("")
    return md


def target_rows(results, label, cores, fast_psnr, reference):
    """(target, measured, limit, met) for one tool: the speed targets of the issue; peak memory at the
    largest size against the reference tool's (the first)."""
    rows = []

    def kolt(size, kind, sigma, threads, profile="default"):
        entry = results.get((size, kind, sigma), {}).get(("kolt", label, profile, threads))
        return entry[0] if entry else None

    def cv(size, kind, sigma, threads):
        entry = results.get((size, kind, sigma), {}).get(("opencv", threads))
        return entry[0] if entry else None

    for (size, kind, sigma) in results:
        if kind != "grey":
            continue
        counted = "" if sigma in (10, 25) else " (shown beside)"
        if size in (512, 2048) and kolt(size, kind, sigma, 1):
            rows.append((f"grey, 1 thread ≤ 1.2 × OpenCV 1 thread, {size}², σ {sigma}{counted}",
                         kolt(size, kind, sigma, 1) / cv(size, kind, sigma, 1), 1.2, "le"))
        if size in (2048, 4096) and kolt(size, kind, sigma, 0):
            rows.append((f"grey, all cores ≤ 0.5 × OpenCV threaded, {size}², σ {sigma}{counted}",
                         kolt(size, kind, sigma, 0) / cv(size, kind, sigma, 0), 0.5, "le"))
        if size == 4096 and kolt(size, kind, sigma, 1) and kolt(size, kind, sigma, 0):
            rows.append((f"efficiency on all {cores} CPUs ≥ 80 %, 4096², σ {sigma}{counted}",
                         kolt(size, kind, sigma, 1) / kolt(size, kind, sigma, 0) / cores, 0.8, "ge"))
        if size in FAST_SIZES and kolt(size, kind, sigma, 1, "fast"):
            rows.append((f"fast, 1 thread ≤ 0.5 × OpenCV 1 thread, {size}², σ {sigma}{counted}",
                         kolt(size, kind, sigma, 1, "fast") / cv(size, kind, sigma, 1), 0.5, "le"))
        for threads in (1, 2, 4, 8, 0):
            grey, colour = kolt(size, "grey", sigma, threads), kolt(size, "colour", sigma, threads)
            if grey and colour:
                count = f"{threads} thread{'s' if threads > 1 else ''}" if threads else "all cores"
                rows.append((f"colour ≤ 1.5 × grey, {size}², {count}, σ {sigma}{counted}", colour / grey, 1.5, "le"))
    largest = max((size for size, _, _ in results), default=None)
    for (size, kind, sigma), best in results.items():
        for threads in (1, 0):
            mine, theirs = best.get(("kolt", label, "default", threads)), best.get(("kolt", reference, "default",
                                                                                     threads))
            if size == largest and sigma == 25 and mine and theirs:
                rows.append((f"peak memory ≤ {reference}'s, {size}² {kind}, {'1 thread' if threads else 'all cores'}",
                             mine[1]["peak_rss_kib"] / theirs[1]["peak_rss_kib"], 1.0, "memory"))
    for sigma, (fast, _, peer) in sorted(fast_psnr.get(label, {}).items()):
        rows.append((f"fast mean PSNR ≥ OpenCV tuned + 1 dB, σ {sigma} (dB above)", fast - peer, 1.0, "ge"))
    # A peak within half a percent of the reference's is the same: the allocator's pages vary that much.
    met = {"le": lambda v, l: v <= l, "ge": lambda v, l: v >= l, "memory": lambda v, l: v <= l * 1.005}
    return [(name, value, limit, met[how](value, limit)) for name, value, limit, how in rows]


def targets_table(results, tools, cores, fast_psnr):
    labels = [label for label, _ in tools]
    per = {label: target_rows(results, label, cores, fast_psnr, labels[0]) for label in labels}
    header = "| target | limit |" + "".join(f" {label} | met |" for label in labels)
    md = [header, "|---|---:|" + "---:|---|" * len(labels)]
    for k, (name, _, limit, _) in enumerate(per[labels[0]]):
        shown = (lambda v: f"{v * 100:.0f} %") if "efficiency" in name else (lambda v: f"{v:.2f}")
        row = f"| {name} | {shown(limit)} |"
        for label in labels:
            _, value, _, met = per[label][k]
            row += f" {shown(value)} | {'yes' if met else '**no**'} |"
        md.append(row)
    return md


def memory_rows(results, tools):
    """Peak MiB of the largest image's calls, per tool and thread count."""
    md = ["| image | threads |" + "".join(f" kolt {label} |" for label, _ in tools) + " OpenCV |",
          "|---|---:|" + "---:|" * (len(tools) + 1)]
    for (size, kind, sigma), best in results.items():
        if sigma != 25 or size != max(s for s, _, _ in results):
            continue
        for threads in (1, 0):
            cells = [best.get(("kolt", label, "default", threads)) for label, _ in tools]
            cv = best.get(("opencv", threads))
            if not any(cells):
                continue
            md.append(f"| {size}² {kind} | {threads or 'all'} |" +
                      "".join(f" {fmt(c[1]['peak_rss_kib'] / 1024 if c else None, 0)} |" for c in cells) +
                      f" {fmt(cv[1]['peak_rss_kib'] / 1024 if cv else None, 0)} |")
    return md


# ----------------------------------------------------------------------------
# Quality of the fast profile


def psnr_part(args, tools, work, log):
    """{label: {sigma: (fast, default, opencv tuned)}} mean PSNR over the grey photographs."""
    images = {p.stem: qs.load_grey(p) for p in sorted(args.images.glob("*.png"))}
    images = {k: v for k, v in images.items() if v is not None}
    if args.smoke:
        images = {k: v[:96, :96] for k, v in list(images.items())[:1]}
    sums = {}
    for name, clean in images.items():
        for sigma in args.psnr_sigmas:
            noisy = qs.make_noisy(clean, name, sigma)
            raw, out = work / "photo.f64", work / "out.f64"
            noisy.astype("<f8").tofile(raw)
            u8 = qs.to_uint8(noisy)
            cv2.setNumThreads(cv2.getNumThreads())
            peer = max(qs.psnr(clean, cv2.fastNlMeansDenoising(u8, None, h=float(m * sigma), templateWindowSize=7,
                                                                 searchWindowSize=21).astype(np.float64) / 255.0)
                       for m in qs.OPENCV_H)
            sums.setdefault(("opencv", sigma), []).append(peer)
            for label, tool in tools:
                for profile in ("fast", "default"):
                    run_child(kolt_cmd(tool, raw, noisy.shape, sigma, profile, 0, output=out))
                    result = np.clip(np.fromfile(out, "<f8").reshape(noisy.shape), 0.0, 1.0)
                    sums.setdefault((label, profile, sigma), []).append(qs.psnr(clean, result))
            log(f"PSNR {name} σ {sigma}: OpenCV best {peer:.2f} dB")
    mean = {k: sum(v) / len(v) for k, v in sums.items()}
    return {label: {s: (mean[(label, "fast", s)], mean[(label, "default", s)], mean[("opencv", s)])
                    for s in args.psnr_sigmas} for label, _ in tools}, len(images)


# ----------------------------------------------------------------------------
# Per-step profile against the arithmetic minimum


def clock_ghz():
    try:
        mhz = [float(l.split(":")[1]) for l in Path("/proc/cpuinfo").read_text().splitlines()
               if l.startswith("cpu MHz")]
        return max(mhz) / 1000.0
    except (OSError, ValueError):
        return 2.5


def tool_settings(tool, sigma, profile="default"):
    done = subprocess.run([str(tool), "--input", "/dev/null", "--rows", "1", "--cols", "1", "--sigma", f"{sigma:g}",
                           "--profile", profile, "--print-settings"], capture_output=True, text=True)
    # The tool prints the settings before it reads the (empty) input, then fails on it.
    return dict(l.split("=", 1) for l in done.stdout.splitlines() if "=" in l)


def arithmetic_minimum(settings):
    """{(stage, step): lane operations per megapixel} for the settings' block sizes, windows and groups.

    Counted per reference block (one every refStep pixels in each direction; the thinning of the grid
    lowers this), groups at their largest size (an upper bound of the minimum), one operation per
    add, multiply, compare or fused multiply-add; every block position's 2-D transform is computed
    once per stage (as a separable matrix product: 2 n³ multiply-adds for n x n), a distance is one
    subtraction and one multiply-add per pixel or coefficient. The second stage's distances are
    between pilot pixels, so for each offset running sums over the image can serve every reference
    (about 4 operations a pixel: difference, square, a running column sum in and out, then 2 per
    reference along the row): the smaller of the two counts is taken. The first stage's are between
    spectra and counted per reference.
    """
    px = 1e6
    ops = {}
    for stage, prefix in ((1, ""), (2, "wiener")):
        def value(name):
            return int(settings[prefix + name[0].upper() + name[1:] if prefix else name])

        n, radius, group, step = (value(k) for k in ("blockSize", "searchRadius", "maxGroupSize", "refStep"))
        area, offsets, refs = n * n, (2 * radius + 1) ** 2, px / step ** 2
        transform = 2 * n ** 3
        spectra = 1 if stage == 1 else 2  # the second stage transforms pilot and noisy blocks
        haar = 3 * group  # butterflies and scaling along a group of `group`, per coefficient position
        ops[(stage, "forward block transforms")] = px * spectra * transform
        ops[(stage, "distances")] = refs * offsets * area * 2
        if stage == 2:
            ops[(stage, "distances")] = min(ops[(stage, "distances")], offsets * (px * 4 + refs * 2))
        ops[(stage, "match list")] = refs * offsets
        ops[(stage, "group transform")] = refs * area * haar * (2 if stage == 1 else 3)
        ops[(stage, "filter (threshold / Wiener weights)")] = refs * area * group * (2 if stage == 1 else 5)
        ops[(stage, "inverse block transforms")] = refs * group * transform
        ops[(stage, "aggregation")] = refs * group * area * 3
    return ops


# A call-chain frame of the second stage, or of the first; samples in neither are outside the stages.
SECOND_STAGE_FRAME = r"WienerParams|runStage|[Ww]iener"
# The first stage's row and group transforms keep big blocks of lanes on their stack, past what
# perf copies to unwind: their own names place them.
FIRST_STAGE_FRAME = r"PathConfig|runPath|forwardBlockRow|inverseBlockGroup"


def short_name(name):
    name = name.replace("(anonymous namespace)::", "").replace("kolt::", "")
    return re.sub(r"\(.*", "", re.sub(r"<.*>", "<…>", name)).strip()


def perf_profile(tool, raw, shape, sigma, work):
    """{(stage, step): (cpu seconds, {function: seconds})} of one one-thread call of both stages under perf,
    each sample put into its stage by its call chain and into a step by the function it was in; the stage
    is 0 for samples outside both (start-up, reading the input, the call's own set-up)."""
    data = work / "perf.data"
    cmd = ["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf", "-o", str(data), "--"] + \
        kolt_cmd(tool, raw, shape, sigma, "default", 1)
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.strip()[-500:])
    script = subprocess.run(["perf", "script", "-i", str(data), "-F", "period,ip,sym"], capture_output=True,
                            text=True, check=True).stdout
    steps = {}
    for block in script.split("\n\n"):
        lines = [l for l in block.strip("\n").split("\n") if l.strip()]
        if len(lines) < 2 or not lines[0].strip().isdigit():
            continue
        seconds = int(lines[0].strip()) / 1e9  # cpu-clock periods are nanoseconds
        frames = [l.strip().split(None, 1) for l in lines[1:]]
        names = [f[1] if len(f) > 1 else "" for f in frames]
        chain = "\n".join(names)
        stage = 2 if re.search(SECOND_STAGE_FRAME, chain) else 1 if re.search(FIRST_STAGE_FRAME, chain) else 0
        kernel = frames[0][0].startswith("ffffffff")
        leaf = "kernel" if kernel else short_name(names[0])
        step = "copies and memory" if kernel else next((s for s, pattern in STEPS if re.search(pattern, leaf)),
                                                       OTHER_STEP)
        total, funcs = steps.get((stage, step), (0.0, {}))
        funcs[leaf] = funcs.get(leaf, 0.0) + seconds
        steps[(stage, step)] = (total + seconds, funcs)
    return steps


def profile_part(args, tools, work, log):
    """{label: {sigma: (settings, steps)}}, or None and the reason without perf."""
    if shutil.which("perf") is None:
        return None, "perf is not installed"
    size = 96 if args.smoke else PROFILE_SIZE
    clean = mosaic(args.images, max(size, 512), "grey")[:size, :size].copy()
    out = {}
    try:
        for sigma in ([25] if args.smoke else PROFILE_SIGMAS):
            noisy = qs.make_noisy(clean, f"mosaic{size}", sigma)
            raw = work / "profile.f64"
            noisy.astype("<f8").tofile(raw)
            for label, tool in tools:
                steps = perf_profile(tool, raw, noisy.shape, sigma, work)
                out.setdefault(label, {})[sigma] = (tool_settings(tool, sigma), steps)
                log(f"profile {label} σ {sigma}: {sum(v[0] for v in steps.values()):.2f} s")
    except (RuntimeError, subprocess.CalledProcessError) as e:
        return None, f"perf failed: {str(e)[:300]}"
    return out, size


def profile_tables(profiles, size, peak_ops):
    mp = size * size / 1e6
    md = []
    for label, by_sigma in profiles.items():
        for sigma, (settings, steps) in by_sigma.items():
            minimum = arithmetic_minimum(settings)
            md += [f"### {label}, σ = {sigma} (first stage {settings['blockSize']}², radius "
                   f"{settings['searchRadius']}, groups ≤ {settings['maxGroupSize']}, step {settings['refStep']}; "
                   f"second stage {settings['wienerBlockSize']}², radius {settings['wienerSearchRadius']}, groups ≤ "
                   f"{settings['wienerMaxGroupSize']}, step {settings['wienerRefStep']})", "",
                   "| stage | step | measured s/MP | share of the call | minimum s/MP | measured ÷ minimum | "
                   "functions (s/MP) |", "|---|---|---:|---:|---:|---:|---|"]
            call = sum(v[0] for (stage, _), v in steps.items() if stage) / mp
            totals = {}
            for stage in (1, 2, 0):
                for step in [s for s, _ in STEPS] + [OTHER_STEP]:
                    seconds, funcs = steps.get((stage, step), (0.0, {}))
                    seconds /= mp
                    least = minimum.get((stage, step), 0.0) / peak_ops
                    t = totals.setdefault(stage, [0.0, 0.0])
                    t[0] += seconds
                    t[1] += least
                    if stage == 0 or (seconds < 0.005 and least == 0):
                        continue
                    top = sorted(((v / mp, f) for f, v in funcs.items() if v / mp >= 0.01), reverse=True)[:4]
                    inlined = seconds < 0.005  # its work is counted where the compiler put it
                    md.append(f"| {stage} | {step} | {'inlined' if inlined else f'{seconds:.2f}'} | "
                              f"{seconds / call * 100:.0f} % | {fmt(least if least else None, 3)} | "
                              f"{fmt(seconds / least if least and not inlined else None, 0)} | "
                              f"{', '.join(f'`{f}` {v:.2f}' for v, f in top)} |")
            for stage in (1, 2):
                md.append(f"| {stage} | **stage total** | **{totals[stage][0]:.2f}** | "
                          f"{totals[stage][0] / call * 100:.0f} % | **{totals[stage][1]:.3f}** | "
                          f"**{totals[stage][0] / totals[stage][1]:.0f}** | |")
            md += ["", f"Outside both stages (start-up, reading the input, the call's set-up): "
                   f"{totals[0][0]:.2f} s/MP.", ""]
    return md


# ----------------------------------------------------------------------------


def usable_cpus(tools):
    """The CPUs `threads = 0` takes, as the first tool reports it (older tools do not: the affinity)."""
    done = subprocess.run([str(tools[0][1]), "--usable-cpus"], capture_output=True, text=True)
    if done.returncode == 0 and done.stdout.strip().isdigit():
        return int(done.stdout.strip())
    return len(os.sched_getaffinity(0))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--opencv-child":
        opencv_child(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", type=Path, default=qs.DEFAULT_IMAGES)
    parser.add_argument("--tool", action="append", default=[],
                        help="label=path of a kolt_bench_tool (repeatable: the first is the reference)")
    parser.add_argument("--plan", choices=["full", "targets", "colour"], default="full",
                        help="full: FULL_PLAN; targets: the cases the targets need (TARGETS_PLAN); "
                             "colour: COLOUR_PLAN")
    parser.add_argument("--sizes", type=int, nargs="+", help="only these sizes of the plan")
    parser.add_argument("--kinds", nargs="+", choices=["grey", "colour"], help="only these kinds of the plan")
    parser.add_argument("--threads", type=int, nargs="+", help="only these thread counts of the plan (0: all)")
    parser.add_argument("--repeat", type=int, default=2, help="rounds below 2048²")
    parser.add_argument("--large-repeat", type=int, default=1, help="rounds at 2048² and above")
    parser.add_argument("--psnr-sigmas", type=int, nargs="+", default=PSNR_SIGMAS)
    parser.add_argument("--skip", nargs="+", default=[], choices=["speed", "psnr", "profile"])
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--out", type=Path, help="Markdown report to write (default: print)")
    args = parser.parse_args()
    tools = []
    for labelled_path in args.tool or [f"kolt={qs.TOOL_CANDIDATES[0]}"]:
        label, _, path = labelled_path.rpartition("=")
        tools.append((label or "kolt", Path(path)))
    for label, path in tools:
        if not path.exists():
            raise SystemExit(f"whole_call_speed.py: --tool {label}: {path} does not exist; build kolt_bench_tool")
    plan = {"full": FULL_PLAN, "targets": TARGETS_PLAN, "colour": COLOUR_PLAN}[args.plan]
    plan = [(size, kind, sigmas, [t for t in threads if not args.threads or t in args.threads])
            for size, kind, sigmas, threads in plan
            if (not args.sizes or size in args.sizes) and (not args.kinds or kind in args.kinds)]
    args.plan = SMOKE_PLAN if args.smoke else [p for p in plan if p[3]]
    if args.smoke:
        args.repeat, args.psnr_sigmas = 1, [25]
    cores = usable_cpus(tools)
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()

    def log(line):
        print(line, flush=True)

    with tempfile.TemporaryDirectory(prefix="kolt-whole-") as tmp:
        work = Path(tmp)
        results = {} if "speed" in args.skip else speed_part(args, tools, work, log)
        fast_psnr, photos = ({}, 0) if "psnr" in args.skip else psnr_part(args, tools, work, log)
        profiles, profile_size = (None, "skipped") if "profile" in args.skip else profile_part(args, tools, work, log)
    load_after = os.getloadavg()

    peak_ops = 8 * 2 * clock_ghz() * 1e9
    revisions = ", ".join(f"`{label}` = {path}" for label, path in tools)
    md = ["# The whole call: both stages, grey and colour, against OpenCV", "",
          f"Written by `bench/whole_call_speed.py {' '.join(sys.argv[1:])}` on {platform.node()} "
          f"({qs.cpu_model()}, {os.cpu_count()} CPUs, {cores} usable: what `threads = 0` takes), "
          f"{started:%Y-%m-%d %H:%M} UTC, OpenCV {cv2.__version__} on {cv2.getNumThreads()} threads; {revisions}. "
          f"The machine was shared with other work (load average {load_before[0]:.1f} before the run, "
          f"{load_after[0]:.1f} after): the seconds move with it, the ratios of one table, measured side by "
          "side with the methods taking turns, much less.", ""]
    if results or fast_psnr:
        md += ["## Targets", "", "Default profile, both stages, unless the row says otherwise; σ 50 is shown beside "
               "the targets (stated at σ 10 and 25). A ratio is kolt's time over the other's, measured in the same "
               "run.", ""] + targets_table(results, tools, cores, fast_psnr) + [""]
    if results:
        md += ["## Peak memory at the largest size (MiB, resident high-water mark of the child process)", "",
               "kolt's includes its double input and output (16 bytes a pixel and channel); OpenCV's the "
               "interpreter (see the tables below for its size alone).", ""] + memory_rows(results, tools) + [""]
        md += ["## Speed", "", "Seconds are the fastest round; efficiency is the one-thread time over n times the "
               "n-thread time, same build; “÷” columns compare with the other method measured in the same rounds.",
               ""] + speed_tables(results, tools, cores, cv2.getNumThreads())
    if fast_psnr:
        md += ["## Quality: the fast profile against OpenCV's tuned result", "",
               f"Mean PSNR (dB) over the {photos} grey photographs of data/images, noise as in quality_speed.py; "
               f"OpenCV at its best h of {qs.OPENCV_H} × σ per σ (chosen on these photographs).", "",
               "| σ | OpenCV tuned |" + "".join(f" {l} fast | {l} default |" for l, _ in tools) +
               "".join(f" {l} fast − OpenCV |" for l, _ in tools),
               "|---:|---:|" + "---:|---:|" * len(tools) + "---:|" * len(tools)]
        for sigma in args.psnr_sigmas:
            peer = fast_psnr[tools[0][0]][sigma][2]
            md.append(f"| {sigma} | {peer:.2f} |" +
                      "".join(f" {fast_psnr[l][sigma][0]:.2f} | {fast_psnr[l][sigma][1]:.2f} |" for l, _ in tools) +
                      "".join(f" {fast_psnr[l][sigma][0] - peer:+.2f} |" for l, _ in tools))
        md.append("")
    if "profile" not in args.skip:
        md += ["## Per-step profile against the arithmetic minimum", ""]
        if profiles is None:
            md += [f"Not measured: {profile_size}.", ""]
        else:
            md += [f"One-thread call of both stages on a {profile_size} x {profile_size} grey mosaic under "
                   "`perf record --call-graph dwarf` (processor time: little moved by other work on the machine, "
                   "unlike the wall times above). A sample goes to the second stage when its call chain passes "
                   "through the second stage's driver, else to the first when it passes through the first's, and "
                   "to a step by the function it was in (first match of `STEPS` in the script; what the compiler "
                   "inlined counts to its caller, which the functions column shows).", "",
                   f"**Minimum** = the step's lane operations per megapixel (`arithmetic_minimum()`: per reference "
                   "block every offset's distance over the whole block, groups at their largest size, each block "
                   "position's 2-D transform once per stage as separable matrix products) over this machine's "
                   f"peak: 8 float lanes × 2 vector FMA pipes × {clock_ghz():.2f} GHz = {peak_ops / 1e9:.1f} G "
                   "operations a second, an FMA, add, multiply or compare counting as one, all operands in the "
                   "first-level cache. It leaves out memory traffic, the early exits of the distance checks and "
                   "the reference grid's thinning (both lower the real need), so it is a floor of the present "
                   "method's arithmetic, not a prediction.", ""] + profile_tables(profiles, profile_size, peak_ops)
    write_report("\n".join(md) + "\n", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
