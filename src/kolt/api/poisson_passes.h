#pragma once
// The passes of the Poisson-Gaussian path, shared by the single-image and the
// stack call: each pass stabilises (a mix of the data and the previous
// estimate, binned or not), hands the result to the stages at the noise
// level the transform leaves, and brings it back by the exact inverse.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kolt/api/poisson.h"

namespace kolt {

/// frames x channels planes of rows x cols, column-major, frame after frame.
struct PassLayout {
  int rows = 0, cols = 0, channels = 1;
  std::int64_t frames = 1;
};

/// The stages on stabilised planes (the layout's, binned to rows x cols) on
/// the 0..1 scale at noise `sigma`; the estimate in the same layout.
using StageRun = std::function<std::vector<double>(const std::vector<double>& stabilised, int rows, int cols,
                                                   double sigma, const DenoiseSettings& settings)>;

/// The models checked (DenoiseError naming the channel and parameter), one
/// per channel.
std::vector<PoissonGaussian> checkedPoissonModels(std::span<const PoissonGaussian> models, int channels);

/// poissonPassesFor the mean count of every plane of `data` (with its offset).
PoissonPasses automaticPasses(std::span<const double> data, const PassLayout& layout,
                              const std::vector<PoissonGaussian>& model);

/// DenoiseError unless every field of `passes` is in range.
void checkPoissonPasses(const PoissonPasses& passes);

/// The request's profile and settings at noise `sigma` (0..1 scale).
DenoiseSettings poissonSettingsAt(const PoissonRequest& request, double sigma);

/// The passes on `data` (without its offset), the estimate of its mean in the
/// same units.  `dataMax` empty: each pass maps its own stabilised range to
/// 0..1; else (one per channel, the data's maxima) the range follows from
/// them alone, so any part of a stack gets the same scale, and the
/// estimates are kept at or below them.
std::vector<double> runPoissonPasses(const std::vector<double>& data, const PassLayout& layout,
                                     const std::vector<PoissonGaussian>& model, const PoissonPasses& passes,
                                     const PoissonRequest& request, const std::vector<double>& dataMax,
                                     const StageRun& stages);

}  // namespace kolt
