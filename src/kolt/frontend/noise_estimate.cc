#include "kolt/frontend/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {

double estimateNoiseSigma(std::span<const double> pixels, int rows, int cols) {
  if (rows < 2 || cols < 2) {
    throw std::invalid_argument("noise estimation needs an image of at least 2 x 2 pixels, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  }
  const auto ur = static_cast<std::size_t>(rows);
  const std::size_t n = ur * static_cast<std::size_t>(cols);
  if (pixels.size() != n) {
    throw std::invalid_argument("noise estimation needs " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " = " + std::to_string(n) + " pixels, got " + std::to_string(pixels.size()));
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(pixels[k])) {
      throw std::invalid_argument("noise estimation needs finite pixels; pixel (" + std::to_string(k % ur) + ", " +
                                  std::to_string(k / ur) + ") is not");
    }
  }
  auto px = [&](int i, int j) { return pixels[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ur]; };
  std::vector<double> details;
  details.reserve(static_cast<std::size_t>(rows / 2) * static_cast<std::size_t>(cols / 2));
  for (int j = 0; j + 1 < cols; j += 2) {
    for (int i = 0; i + 1 < rows; i += 2) {
      details.push_back(std::fabs((px(i, j) - px(i, j + 1) - px(i + 1, j) + px(i + 1, j + 1)) * 0.5));
    }
  }
  // The median; for an even count the mean of the two middle values.
  const std::size_t mid = details.size() / 2;
  std::nth_element(details.begin(), details.begin() + static_cast<std::ptrdiff_t>(mid), details.end());
  double median = details[mid];
  if (details.size() % 2 == 0) {
    const double below = *std::max_element(details.begin(), details.begin() + static_cast<std::ptrdiff_t>(mid));
    median = 0.5 * (below + median);
  }
  return median / 0.6745;
}

}  // namespace kolt
