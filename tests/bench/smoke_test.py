"""Runs the benchmark in smoke mode and checks the report it writes.

Exit status 77 (skip) when the benchmark says a package is missing.
"""

import argparse
import math
import re
import shutil
import subprocess
import sys
from pathlib import Path

SKIP = 77
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PEERS = ["opencv-nlm", "skimage-nlm", "skimage-wavelet", "skimage-tv"]
SECTIONS = ["## Summary", "## Mean PSNR (dB) per σ", "## Mean SSIM per σ", "## Per image at σ = 25",
            "## Speed on", "## kolt's cost and memory against image size", "## Crop of"]
PLOTS = ["psnr_vs_sigma.png", "time_vs_size.png", "crop_sigma25.png"]


def table_after(text, heading):
    """Rows of the first Markdown table after the heading, as lists of cells."""
    rest = text.split(heading, 1)[1]
    rows, started = [], False
    for line in rest.splitlines():
        if line.startswith("|"):
            started = True
            rows.append([c.strip() for c in line.strip("|").split("|")])
        elif started:
            break
    return rows[2:]  # after the header and the alignment row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--out", required=True, type=Path)
    args = parser.parse_args()

    shutil.rmtree(args.out, ignore_errors=True)  # a stale report must not pass
    run = subprocess.run([sys.executable, args.script, "--smoke", "--tool", args.tool, "--out", str(args.out)],
                         capture_output=True, text=True)
    sys.stdout.write(run.stdout[-3000:])
    sys.stderr.write(run.stderr[-3000:])
    if run.returncode == SKIP:
        return SKIP
    failures = []
    if run.returncode != 0:
        failures.append(f"the benchmark exited with status {run.returncode}")
    report = args.out / "README.md"
    if not report.is_file():
        failures.append(f"{report} was not written")
    else:
        text = report.read_text()
        failures += [f"section '{s}' missing" for s in SECTIONS if s not in text]
        profiles = subprocess.run([args.tool, "--list-profiles"], capture_output=True, text=True,
                                  check=True).stdout.split()
        methods = [f"kolt {p}" for p in profiles] + PEERS
        if "## Mean PSNR (dB) per σ" in text:
            rows = {r[0]: r[1:] for r in table_after(text, "## Mean PSNR (dB) per σ")}
            for m in methods:
                if m not in rows:
                    failures.append(f"no PSNR row for {m}")
                    continue
                value = float(rows[m][0])
                # The noisy input scores about 20 dB at sigma 25: a working denoiser is well above it.
                if not (math.isfinite(value) and 22.0 < value < 60.0):
                    failures.append(f"PSNR of {m} is {value} dB, outside 22..60")
        if "## Speed on" in text:
            speed_rows = {r[0]: r for r in table_after(text, "## Speed on")}
            for m in methods:
                row = speed_rows.get(m)
                if row is None or not all(re.fullmatch(r"[0-9.]+", c) and float(c) > 0 for c in row[1:]):
                    failures.append(f"speed row of {m} is missing or not all positive: {row}")
    for plot in PLOTS:
        path = args.out / plot
        if not path.is_file() or path.read_bytes()[:8] != PNG_SIGNATURE:
            failures.append(f"{path} is missing or not a PNG")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
