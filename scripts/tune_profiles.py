#!/usr/bin/env python3
"""Measures the profiles on the test photographs and writes docs/profiles.md.

For every profile (or variant given with --variant), every photograph and
every noise level it runs `kolt_tune`, which adds white Gaussian noise with a
seed fixed per photograph and noise level, denoises, and reports PSNR, SSIM
and the time. The runs go to all cores in parallel. The time per megapixel
comes from a separate pass over the same runs on a quarter of the cores, each
denoising on one thread and timed in processor seconds, so that the figures
depend little on what else the machine is doing.

Usage (from the repository root, after building kolt_tune):
  python3 scripts/tune_profiles.py --write docs/profiles.md
  python3 scripts/tune_profiles.py --sigmas 25 50 \\
      --variant base=default --variant r10=default:searchRadius=10
"""

import argparse
import concurrent.futures
import json
import math
import os
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent
PROFILES = ["default", "quality", "dct", "fast", "large"]
SIGMAS = [5, 10, 15, 25, 35, 50]
BEGIN_MARK = "<!-- measured: begin (written by scripts/tune_profiles.py) -->"
END_MARK = "<!-- measured: end -->"


def find_tool(given):
    if given:
        return pathlib.Path(given)
    for build in ["build/release", "build/cli"]:
        candidate = REPO / build / "tools" / "kolt_tune"
        if candidate.exists():
            return candidate
    sys.exit("kolt_tune not found; build it (cmake --build --preset release --target kolt_tune) or pass --tool")


def parse_variant(text):
    """LABEL=PROFILE[:name=value;name=value...]"""
    label, _, rest = text.partition("=")
    profile, _, sets = rest.partition(":")
    if not label or not profile:
        sys.exit(f"--variant must be LABEL=PROFILE[:name=value;...], was '{text}'")
    return label, profile, [s for s in sets.split(";") if s]


def seed_for(image_index, sigma):
    # Fixed per photograph and noise level, the same for every profile.
    return 1000 * (image_index + 1) + int(round(sigma))


def expand(setting, sigma):
    """name=value, where {expression} in the value is evaluated with S the noise
    level on the 0..255 scale and s = S / 255, e.g. matchThreshold={6*s*s*64}."""
    name, _, value = setting.partition("=")
    if value.startswith("{") and value.endswith("}"):
        value = repr(float(eval(value[1:-1], {"math": math, "min": min, "max": max}, {"S": sigma, "s": sigma / 255})))
    return f"{name}={value}"


def run_one(tool, image, sigma, seed, profile, sets, repeat=1):
    cmd = [str(tool), str(image), "--sigma", str(sigma), "--seed", str(seed), "--profile", profile,
           "--repeat", str(repeat)]
    for s in sets:
        cmd += ["--set", expand(s, sigma)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {done.stderr.strip()}")
    return json.loads(done.stdout)


def run_all(tool, jobs, tasks, repeat=1):
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(run_one, tool, *t[1:], repeat): t[0] for t in tasks}
        for future in concurrent.futures.as_completed(futures):
            record = future.result()
            record["variant"] = futures[future]
            results.append(record)
    return results


def mean(values):
    return sum(values) / len(values)


def per_megapixel(runs):
    return sum(r["processorSeconds"] for r in runs) / sum(r["megapixels"] for r in runs) if runs else None


def summarise(variants, sigmas, results, timing):
    """Per variant: mean PSNR and SSIM per sigma, and seconds per megapixel."""
    table = {}
    for label, _, _ in variants:
        row = {"psnr": {}, "ssim": {}}
        for sigma in sigmas:
            runs = [r for r in results if r["variant"] == label and r["sigma"] == sigma]
            row["psnr"][sigma] = mean([r["psnr"] for r in runs])
            row["ssim"][sigma] = mean([r["ssim"] for r in runs])
        timed = [r for r in timing if r["variant"] == label]
        row["sPerMp"] = per_megapixel(timed)
        row["sPerMpAt"] = {sigma: per_megapixel([r for r in timed if r["sigma"] == sigma]) for sigma in sigmas}
        table[label] = row
    return table


def markdown(variants, sigmas, table, results, images, command):
    header = "| profile | " + " | ".join(f"σ {s}" for s in sigmas) + " | s/MP |"
    rule = "|---|" + "---:|" * (len(sigmas) + 1)
    out = [BEGIN_MARK, "", "Mean PSNR (dB, peak 1) over the photographs, and processor seconds per megapixel on one "
           "thread (s/MP, mean over the noise levels):", "", header, rule]
    for label, _, _ in variants:
        row = table[label]
        time = f"{row['sPerMp']:.2f}" if row["sPerMp"] is not None else "–"
        out.append(f"| {label} | " + " | ".join(f"{row['psnr'][s]:.2f}" for s in sigmas) + f" | {time} |")
    out += ["", "Mean SSIM over the photographs:", "", header.replace(" s/MP |", "").rstrip(),
            rule[: -len("---:|")]]
    for label, _, _ in variants:
        out.append(f"| {label} | " + " | ".join(f"{table[label]['ssim'][s]:.4f}" for s in sigmas) + " |")
    if all(table[label]["sPerMp"] is not None for label, _, _ in variants):
        out += ["", "Processor seconds per megapixel, one thread, at each noise level:", "",
                header.replace(" s/MP |", "").rstrip(), rule[: -len("---:|")]]
        for label, _, _ in variants:
            out.append(f"| {label} | " + " | ".join(f"{table[label]['sPerMpAt'][s]:.2f}" for s in sigmas) + " |")
    first = variants[0][0]
    out += ["", f"PSNR (dB) of the `{first}` profile on each photograph:", "",
            "| photograph | " + " | ".join(f"σ {s}" for s in sigmas) + " |", rule[: -len("---:|")]]
    for image in images:
        cells = []
        for s in sigmas:
            run = [r for r in results if r["variant"] == first and r["sigma"] == s and r["image"] == image.name]
            cells.append(f"{run[0]['psnr']:.2f}")
        out.append(f"| {image.name} | " + " | ".join(cells) + " |")
    out += ["", "Reproduce with:", "", "```sh", command, "```", "", END_MARK]
    return "\n".join(out)


def write_doc(path, block):
    path = pathlib.Path(path)
    text = path.read_text() if path.exists() else ""
    if BEGIN_MARK in text and END_MARK in text:
        before = text[: text.index(BEGIN_MARK)]
        after = text[text.index(END_MARK) + len(END_MARK):]
        text = before + block + after
    else:
        text = (text.rstrip() + "\n\n" if text else "# Profiles\n\n") + block + "\n"
    path.write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", help="path of kolt_tune (default: build/release or build/cli)")
    parser.add_argument("--images", default=str(REPO / "data" / "images"), help="folder of clean PNGs")
    parser.add_argument("--sigmas", type=float, nargs="+", default=SIGMAS, help="noise levels, 0..255 scale")
    parser.add_argument("--variant", action="append", default=[],
                        help="LABEL=PROFILE[:name=value;...] (repeatable; default: every profile as it is)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="runs at a time (default: all cores)")
    parser.add_argument("--timing-jobs", type=int, default=max(1, (os.cpu_count() or 4) // 4),
                        help="runs at a time in the timing pass (default: a quarter of the cores)")
    parser.add_argument("--timing-repeat", type=int, default=1, help="runs per photograph in the timing pass; "
                        "the fastest counts")
    parser.add_argument("--no-timing", action="store_true", help="skip the timing pass")
    parser.add_argument("--json", help="also write every single result to this file")
    parser.add_argument("--write", help="write the tables into this Markdown file between its markers")
    args = parser.parse_args()

    tool = find_tool(args.tool)
    print(f"measuring with {tool}", file=sys.stderr)
    images = sorted(pathlib.Path(args.images).glob("*.png"))
    if not images:
        sys.exit(f"no PNG photographs in {args.images}")
    variants = [parse_variant(v) for v in args.variant] or [(p, p, []) for p in PROFILES]
    sigmas = [int(s) if float(s).is_integer() else s for s in args.sigmas]

    tasks = [(label, image, sigma, seed_for(i, sigma), profile, sets)
             for label, profile, sets in variants for i, image in enumerate(images) for sigma in sigmas]
    # The slow runs first, so that the last ones to finish are short.
    tasks.sort(key=lambda t: (t[4] not in ("quality", "large"), -t[2]))
    results = run_all(tool, args.jobs, tasks)
    timing = []
    if not args.no_timing:
        timing_tasks = [(label, image, sigma, seed_for(i, sigma), profile, sets)
                        for label, profile, sets in variants for i, image in enumerate(images) for sigma in sigmas]
        timing = run_all(tool, args.timing_jobs, timing_tasks, args.timing_repeat)

    table = summarise(variants, sigmas, results, timing)
    width = max(len(label) for label, _, _ in variants)
    print(f"{'mean PSNR':<{width}}  " + "  ".join(f"σ{s:<6}" for s in sigmas) + "   s/MP")
    for label, _, _ in variants:
        row = table[label]
        time = f"{row['sPerMp']:.2f}" if row["sPerMp"] is not None else "-"
        print(f"{label:<{width}}  " + "  ".join(f"{row['psnr'][s]:<7.2f}" for s in sigmas) + f"   {time}")
    print(f"{'mean SSIM':<{width}}")
    for label, _, _ in variants:
        print(f"{label:<{width}}  " + "  ".join(f"{table[label]['ssim'][s]:<7.4f}" for s in sigmas))

    if args.json:
        pathlib.Path(args.json).write_text(json.dumps({"results": results, "timing": timing}, indent=1))
    if args.write:
        command = "python3 scripts/tune_profiles.py " + " ".join(sys.argv[1:])
        write_doc(args.write, markdown(variants, sigmas, table, results, images, command))


if __name__ == "__main__":
    main()
