#pragma once
// Blind estimate of the standard deviation of white Gaussian noise.

#include <span>

namespace kolt {

/// sigma = median(|d|) / 0.6745 over the finest diagonal Haar details
/// d = (x(2i, 2j) - x(2i, 2j+1) - x(2i+1, 2j) + x(2i+1, 2j+1)) / 2 of a
/// rows x cols column-major image (an odd last row or column is left out).
/// The diagonal subband holds little of a natural image's structure, and the
/// median ignores the edges that leak into it. Needs rows, cols >= 2 and
/// finite pixels (std::invalid_argument otherwise).
double estimateNoiseSigma(std::span<const double> pixels, int rows, int cols);

}  // namespace kolt
