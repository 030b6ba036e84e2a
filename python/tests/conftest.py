"""Shared fixtures: a noisy photograph and the command-line tool.

Run from a checkout against the installed package (``pytest python/tests``)
or against the build tree (``PYTHONPATH=build/release/python``).
"""

import os
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
IMAGES = ROOT / "data" / "images"


def photograph(name="camera"):
    """A grey test photograph as float64 on 0..1."""
    import cv2

    pixels = cv2.imread(str(IMAGES / f"{name}.png"), cv2.IMREAD_UNCHANGED)
    assert pixels is not None, f"cannot read {name}.png from {IMAGES}"
    return pixels.astype(np.float64) / 255.0


def add_noise(clean, sigma255, seed=1):
    return clean + np.random.default_rng(seed).normal(0.0, sigma255 / 255.0, clean.shape)


@pytest.fixture(scope="session")
def clean():
    return photograph()[128:256, 160:320]


@pytest.fixture(scope="session")
def noisy(clean):
    return add_noise(clean, 25)


@pytest.fixture(scope="session")
def cli():
    """The `kolt` command-line tool of the build (KOLT_CLI overrides)."""
    path = Path(os.environ.get("KOLT_CLI", ROOT / "build" / "release" / "tools" / "kolt"))
    if not os.access(path, os.X_OK):
        pytest.skip(f"no kolt command-line tool at {path}; build it or set KOLT_CLI")
    return path
