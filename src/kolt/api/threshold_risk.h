#pragma once
// The first stage's threshold chosen by its measured risk.  A hard threshold
// fitted to the noise level alone removes detail whose amplitude is near the
// noise's (film grain, star fields, grass) along with the noise; on such
// images a lower one is better, on regular texture and smooth areas it is
// worse, and no cheap statistic of the noisy image tells them apart.  So the
// risk is measured: a sample of the image is recorrupted into two images
// with independent noise (y + a z and y - z / a, z of the image's noise
// level), the first stage denoises the first at each candidate threshold,
// and its squared distance to the second estimates each candidate's mean
// squared error up to a constant they share.
//
// Planes are rows x cols, column-major.

#include <functional>
#include <span>
#include <vector>

namespace kolt {

/// The first stage on `sample` (rows x cols) at noise level `noise` with its
/// thresholds multiplied by `scale`.
using FirstStageAt =
    std::function<std::vector<double>(std::span<const double> sample, int rows, int cols, double noise, double scale)>;

/// The risk sample: kRiskCrops square crops spread over the plane, stacked
/// into one column of crops, together about a 16th of the plane (the cost:
/// two first stages on it), each of side kRiskCropMinSide to
/// kRiskCropSide.  Empty when the plane has no room for crops of the
/// smallest side.
inline constexpr int kRiskCrops = 4;
inline constexpr int kRiskCropSide = 64;
inline constexpr int kRiskCropMinSide = 32;
inline constexpr int kRiskPlanePerCropPixel = 64;
struct RiskSample {
  std::vector<double> pixels;
  int rows = 0, cols = 0;
};
RiskSample riskSample(std::span<const double> plane, int rows, int cols);

/// What the measurement found: each candidate's estimated risk minus the
/// first's, in units of sigma^2 per sample pixel, and the scale chosen.
struct ThresholdRisk {
  std::vector<double> excess;
  double scale = 1.0;
};

/// The candidate scale (candidates[0] is the one in use) whose first stage
/// has the least estimated risk on the plane's risk sample; candidates[0]
/// when the plane is too small for a sample or sigma is not above 0.  No
/// margin for the sample's noise: on the photographs measured, any margin
/// gave up more gains than it saved losses (docs/benchmarks/strong-noise.md).
ThresholdRisk measureThresholdRisk(std::span<const double> plane, int rows, int cols, double sigma,
                                   std::span<const double> candidates, const FirstStageAt& firstStage);

}  // namespace kolt
