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

#include <cstddef>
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
/// two or three first stages on it), each of side kRiskCropMinSide to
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

/// What the measurement found: each measured candidate's estimated risk minus
/// the first's, in units of sigma^2 per counted pixel, and the scale chosen.
struct ThresholdRisk {
  std::vector<double> excess;
  double scale = 1.0;
};

/// The scale the first stage's estimated risk on the plane's risk sample
/// chooses: the candidates are tried in order (candidates[0] the one in use),
/// each next one only while the last lowered the risk, and the last that did
/// is taken.  No margin for the sample's noise: on the photographs measured,
/// any margin gave up more gains than it saved losses
/// (docs/benchmarks/strong-noise.md).  With `clipped` noise (clipped to 0..1
/// after it was added) pixels whose first estimate lies within
/// kRiskClipMargin sigma of 0 or 1 are not counted; with fewer than
/// kRiskMinPixels left, or a plane too small for a sample, or sigma not above
/// 0, candidates[0].
inline constexpr double kRiskClipMargin = 2.0;
inline constexpr std::size_t kRiskMinPixels = 512;
ThresholdRisk measureThresholdRisk(std::span<const double> plane, int rows, int cols, double sigma,
                                   std::span<const double> candidates, const FirstStageAt& firstStage,
                                   bool clipped = false);

}  // namespace kolt
