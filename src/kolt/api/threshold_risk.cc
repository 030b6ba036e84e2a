#include "kolt/api/threshold_risk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kolt/frontend/noise.h"

namespace kolt {

namespace {

// The recorrupting noise's share: y + a z has a little more noise than y
// (sqrt(1 + a^2) = 1.12 times), so its best threshold is near y's, while
// y - z / a stays independent of it.
constexpr double kRecorruption = 0.5;

// The recorrupting noise's seed: fixed, so every call on the same image
// measures the same (NormalSource gives the same draws everywhere).
constexpr std::uint64_t kRecorruptionSeed = 0x6B6F6C74ull;

}  // namespace

RiskSample riskSample(std::span<const double> plane, int rows, int cols) {
  RiskSample sample;
  const int wanted = static_cast<int>(std::sqrt(double(rows) * double(cols) / kRiskPlanePerCropPixel));
  const int side = std::min({std::clamp(wanted, kRiskCropMinSide, kRiskCropSide), rows / 2, cols / 2});
  if (side < kRiskCropMinSide) return sample;
  sample.rows = kRiskCrops * side;
  sample.cols = side;
  sample.pixels.resize(static_cast<std::size_t>(sample.rows) * static_cast<std::size_t>(side));
  // Centred on a 2 x 2 grid of the image's quarters.
  for (int k = 0; k < kRiskCrops; ++k) {
    const int top = std::clamp((2 * (k / 2) + 1) * rows / 4 - side / 2, 0, rows - side);
    const int left = std::clamp((2 * (k % 2) + 1) * cols / 4 - side / 2, 0, cols - side);
    for (int j = 0; j < side; ++j) {
      const double* in = plane.data() + static_cast<std::size_t>(left + j) * static_cast<std::size_t>(rows) + top;
      double* out = sample.pixels.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(sample.rows) +
                    static_cast<std::size_t>(k) * static_cast<std::size_t>(side);
      std::copy(in, in + side, out);
    }
  }
  return sample;
}

ThresholdRisk measureThresholdRisk(std::span<const double> plane, int rows, int cols, double sigma,
                                   std::span<const double> candidates, const FirstStageAt& firstStage, bool clipped) {
  ThresholdRisk risk;
  risk.scale = candidates.empty() ? 1.0 : candidates[0];
  if (candidates.size() < 2 || !(sigma > 0)) return risk;
  const RiskSample sample = riskSample(plane, rows, cols);
  if (sample.pixels.empty()) return risk;
  const std::size_t n = sample.pixels.size();
  std::vector<double> noisier(n), target(n);
  NormalSource normals(kRecorruptionSeed);
  for (std::size_t i = 0; i < n; ++i) {
    const double z = sigma * normals.next();
    noisier[i] = sample.pixels[i] + kRecorruption * z;
    target[i] = sample.pixels[i] - z / kRecorruption;
  }
  const double noise = sigma * std::sqrt(1.0 + kRecorruption * kRecorruption);
  std::vector<char> counted(n, 1);
  std::size_t count = n;
  double first = 0.0;
  double best = 0.0;
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::vector<double> estimate = firstStage(noisier, sample.rows, sample.cols, noise, candidates[c]);
    if (c == 0 && clipped) {
      // Clipping moved the noisy mean near 0 and 1, so there the target is
      // biased: pixels the first estimate puts that near are left out.
      const double margin = kRiskClipMargin * sigma;
      for (std::size_t i = 0; i < n; ++i) counted[i] = estimate[i] > margin && estimate[i] < 1.0 - margin;
      count = static_cast<std::size_t>(std::count(counted.begin(), counted.end(), 1));
      if (count < kRiskMinPixels) return risk;
    }
    double distance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (counted[i]) distance += (estimate[i] - target[i]) * (estimate[i] - target[i]);
    }
    if (c == 0) first = distance;
    risk.excess.push_back((distance - first) / (sigma * sigma * double(count)));
    if (c > 0 && !(distance - first < best)) break;
    best = distance - first;
    risk.scale = candidates[c];
  }
  return risk;
}

}  // namespace kolt
