#pragma once
// Image quality measures for images on the 0..1 scale.

#include <span>

namespace kolt {

/// Peak signal-to-noise ratio in dB, 10 log10(peak^2 / MSE) over all pixels;
/// +infinity for identical images. a and b must have the same, non-zero
/// number of elements and peak must be finite and > 0 (std::invalid_argument).
double psnr(std::span<const double> a, std::span<const double> b, double peak = 1.0);

/// Structural similarity of two rows x cols column-major images, the mean of
/// the SSIM map over every position where the whole window fits (no padding):
/// 11 x 11 Gaussian window with sigma 1.5 normalised to sum 1, weighted
/// (population) variances and covariance, C1 = (0.01 L)^2, C2 = (0.03 L)^2
/// with data range L = 1. Both sides must be at least 11 pixels
/// (std::invalid_argument otherwise).
double ssim(std::span<const double> a, std::span<const double> b, int rows, int cols);

}  // namespace kolt
