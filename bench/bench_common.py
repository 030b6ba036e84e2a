"""What the quality reports share: the noise every method gets and the measures they are scored by.

numpy and scikit-image must be importable; each report checks for its packages first.
"""

import zlib

import numpy as np
from skimage.metrics import structural_similarity


def noise_seed(name, sigma):
    """The seed of an image's noise: crc32("<name>/<sigma>"), the same in every report."""
    return zlib.crc32(f"{name}/{sigma:g}".encode())


def make_noisy(clean, name, sigma):
    """clean plus unclipped Gaussian noise of sigma on the 0..255 scale."""
    rng = np.random.default_rng(noise_seed(name, sigma))
    return clean + (sigma / 255.0) * rng.standard_normal(clean.shape)


def psnr(clean, out):
    """PSNR with peak 1 over every value."""
    mse = float(np.mean((clean - out) ** 2))
    return float("inf") if mse == 0 else 10.0 * np.log10(1.0 / mse)


def ssim(clean, out, channel_axis=None):
    """SSIM with an 11 x 11 Gaussian window of sigma 1.5, population covariances, data range 1."""
    return float(structural_similarity(clean, out, data_range=1.0, gaussian_weights=True, sigma=1.5,
                                       use_sample_covariance=False, channel_axis=channel_axis))
