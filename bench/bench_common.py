"""What the reports share: the noise every method gets, the measures they are scored by, the mosaics
they time, how they run kolt_bench_tool and how they hand over the report.

numpy must be importable, and scikit-image for ssim(); each report checks for its packages first.
"""

import argparse
import json
import math
import platform
import re
import subprocess
import zlib
from pathlib import Path

import numpy as np


def noise_seed(name, sigma):
    """The seed of an image's noise: crc32("<name>/<sigma>"), the same in every report."""
    return zlib.crc32(f"{name}/{sigma:g}".encode())


def make_noisy(clean, name, sigma):
    """clean plus unclipped Gaussian noise of sigma on the 0..255 scale."""
    rng = np.random.default_rng(noise_seed(name, sigma))
    return clean + (sigma / 255.0) * rng.standard_normal(clean.shape)


def poisson_arguments(peaks, images):
    """The arguments the Poisson reports share: --out, --peaks (default `peaks`), --crop, --jobs, --images."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=None)
    ap.add_argument("--peaks", default=peaks)
    ap.add_argument("--crop", type=int, default=256)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--images", default=",".join(images))
    return ap


def poisson_noisy(clean, name, family, peak):
    """Counts of the image `clean` (already scaled to its peak): Poisson, plus Gaussian read noise of sigma
    peak / 10 (unclipped floats) for the family "poisson-gaussian"; from
    numpy.random.default_rng(crc32("<name>/<family>/<peak>")), the same in every Poisson report.
    Returns (z, b), b the read-noise variance."""
    rng = np.random.default_rng(zlib.crc32(f"{name}/{family}/{peak:g}".encode()))
    z = rng.poisson(clean).astype(float)
    b = 0.0
    if family == "poisson-gaussian":
        b = (peak / 10) ** 2
        z = z + rng.normal(0.0, np.sqrt(b), z.shape)
    return z, b


def psnr(clean, out):
    """PSNR with peak 1 over every value."""
    mse = float(np.mean((clean - out) ** 2))
    return float("inf") if mse == 0 else 10.0 * np.log10(1.0 / mse)


def ssim(clean, out, channel_axis=None):
    """SSIM with an 11 x 11 Gaussian window of sigma 1.5, population covariances, data range 1."""
    # Imported here so that the speed reports, which score no SSIM, need no scikit-image.
    from skimage.metrics import structural_similarity
    return float(structural_similarity(clean, out, data_range=1.0, gaussian_weights=True, sigma=1.5,
                                       use_sample_covariance=False, channel_axis=channel_axis))


def tile_image(bases, size):
    """A size x size image tiled from the square base images, a different one per tile."""
    side = bases[0].shape[0]
    n = -(-size // side)
    rows = [np.hstack([bases[(ti + tj) % len(bases)] for tj in range(n)]) for ti in range(n)]
    return np.vstack(rows)[:size, :size].copy()


def run_command(cmd):
    """Runs a bench tool and returns its standard output; a failure raises RuntimeError with its stderr."""
    done = subprocess.run([str(c) for c in cmd], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed with status {done.returncode}: {done.stderr.strip()}")
    return done.stdout


def denoise_seconds(stdout):
    """The times kolt_bench_tool printed, one per call, in order."""
    return [float(m) for m in re.findall(r"^denoise_seconds=([0-9.eE+-]+)$", stdout, re.M)]


def peak_rss_bytes(stdout):
    """kolt_bench_tool's resident high-water mark in bytes, or None when it printed none."""
    peak = re.search(r"^peak_rss_kib=([0-9]+)$", stdout, re.M)
    return int(peak.group(1)) * 1024 if peak else None


def fmt(x, digits=2):
    """A table cell: x with `digits` decimals, or a dash for nothing (None, or not finite)."""
    return "–" if x is None or (isinstance(x, float) and not math.isfinite(x)) else f"{x:.{digits}f}"


def table(header, rows, numeric=False):
    """A Markdown table; numeric=True aligns every column but the first to the right."""
    rule = "|" + "|".join(["---"] + ["---:" if numeric else "---"] * (len(header) - 1)) + "|"
    lines = ["| " + " | ".join(header) + " |", rule]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def cpu_model():
    """The processor's model name as /proc/cpuinfo gives it."""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.lower().startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def write_report_with_data(text, data, out, stem):
    """`stem`.md (the text) and `stem`.json (the data) written into the folder `out` (made as needed) when it is
    given; the text printed in either case."""
    if out:
        Path(out).mkdir(parents=True, exist_ok=True)
        (Path(out) / f"{stem}.md").write_text(text)
        with open(Path(out) / f"{stem}.json", "w") as f:
            json.dump(data, f, indent=1)
    print(text)


def write_report(text, out):
    """The Markdown report written to `out` (its folder made as needed), or printed when there is none."""
    if out:
        out = Path(out)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
    else:
        print(text)
