#include "kolt/frontend/clipping.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kolt {

namespace {

double normalCdf(double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }
double normalPdf(double t) { return std::exp(-0.5 * t * t) / std::sqrt(2.0 * 3.14159265358979323846); }

// Points of the mean's table: fine enough that linear interpolation between
// them is far below a grey level of a 16-bit image.
constexpr int kTablePoints = 8192;

}  // namespace

double clippedNoiseMean(double x, double sigma) {
  if (!(sigma > 0)) return std::clamp(x, 0.0, 1.0);
  const double a = -x / sigma, b = (1.0 - x) / sigma;
  // The part that stays inside, the part below 0 (worth 0) and the part above 1 (worth 1).
  return x * (normalCdf(b) - normalCdf(a)) + sigma * (normalPdf(a) - normalPdf(b)) + (1.0 - normalCdf(b));
}

bool looksClipped(std::span<const std::span<const double>> parts) {
  std::size_t atBounds = 0, count = 0;
  for (std::span<const double> values : parts) {
    for (double v : values) {
      if (!(v >= 0.0 && v <= 1.0)) return false;
      atBounds += v == 0.0 || v == 1.0;
    }
    count += values.size();
  }
  return count > 0 && atBounds * kClippedShare >= count;
}

bool looksClipped(std::span<const double> values) {
  return looksClipped(std::span<const std::span<const double>>(&values, 1));
}

void undoClippingBias(std::span<double> estimate, double sigma) {
  if (!(sigma > 0)) {
    for (double& v : estimate) v = v > 0.0 ? std::min(v, 1.0) : 0.0;
    return;
  }
  // The mean on a grid of clean values over 0..1: increasing, so each value
  // is found between two points and interpolated linearly.
  std::vector<double> xs(kTablePoints + 1), means(kTablePoints + 1);
  for (int k = 0; k <= kTablePoints; ++k) {
    xs[k] = static_cast<double>(k) / kTablePoints;
    means[k] = clippedNoiseMean(xs[k], sigma);
  }
  // Where to start looking, by equal steps of the mean: its slope, the
  // chance that x + sigma Z lands inside 0..1, is about 1/2 at the bounds
  // for the noise levels met in practice, so a step spans a point or two and
  // the search is a short walk rather than a bisection per value.
  const double low = means.front(), step = (means.back() - low) / kTablePoints;
  std::vector<int> start(kTablePoints + 1);
  for (int b = 0, k = 1; b <= kTablePoints; ++b) {
    while (k < kTablePoints && means[k] <= low + b * step) ++k;
    start[b] = k;
  }
  for (double& v : estimate) {
    if (!(v > means.front())) {
      v = 0.0;
    } else if (!(v < means.back())) {
      v = 1.0;
    } else {
      // The first point whose mean is above v (as std::upper_bound finds it).
      const int bucket = std::min(static_cast<int>((v - low) / step), kTablePoints);
      std::size_t k = static_cast<std::size_t>(start[bucket]);
      while (k > 1 && means[k - 1] > v) --k;
      while (means[k] <= v) ++k;
      const double t = (v - means[k - 1]) / (means[k] - means[k - 1]);
      v = xs[k - 1] + t * (xs[k] - xs[k - 1]);
    }
  }
}

}  // namespace kolt
