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

void undoClippingBias(std::span<double> estimate, double sigma) {
  if (!(sigma > 0)) {
    for (double& v : estimate) v = v > 0.0 ? std::min(v, 1.0) : 0.0;
    return;
  }
  // The mean on a grid of clean values over 0..1: increasing, so each value
  // is found by bisection and linear interpolation.
  std::vector<double> xs(kTablePoints + 1), means(kTablePoints + 1);
  for (int k = 0; k <= kTablePoints; ++k) {
    xs[k] = static_cast<double>(k) / kTablePoints;
    means[k] = clippedNoiseMean(xs[k], sigma);
  }
  for (double& v : estimate) {
    if (!(v > means.front())) {
      v = 0.0;
    } else if (!(v < means.back())) {
      v = 1.0;
    } else {
      const auto upper = std::upper_bound(means.begin(), means.end(), v);
      const std::size_t k = static_cast<std::size_t>(upper - means.begin());
      const double t = (v - means[k - 1]) / (means[k] - means[k - 1]);
      v = xs[k - 1] + t * (xs[k] - xs[k - 1]);
    }
  }
}

}  // namespace kolt
