#pragma once
// The denoiser for signal-dependent noise, var(z | y) = a y + b: the data is
// stabilised to unit-variance noise, denoised by both stages and brought
// back by the exact unbiased inverse.  At low counts, where one pass loses
// most, the pass is repeated: each one stabilises a mix of the data and the
// previous estimate (whose noise is the data's scaled down), the first ones
// on binned data.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/core/host.h"
#include "kolt/frontend/variance_stabilisation.h"

namespace kolt {

/// How the passes go.  Pass i of n stabilises lambda_i z + (1 - lambda_i)
/// previous, lambda falling linearly from 1 to finalMix, summed over bins of
/// bin_i x bin_i pixels, bin_i = max(1, firstBin - i).
struct PoissonPasses {
  int passes = 1;
  double finalMix = 1.0;
  int firstBin = 1;
  // The noise level the stages are told, against the transform's unit.
  double noiseScale = 1.0;
};

/// The passes chosen for data whose mean is `meanCounts` photon counts
/// (mean of (z - offset) / a): one pass from about 12 counts on.
PoissonPasses poissonPassesFor(double meanCounts);

/// A profile and settings by name (as applySetting takes them); the profile's
/// values follow the noise of each pass after its transform.
struct PoissonRequest {
  std::string profile = "default";
  std::vector<std::pair<std::string, std::string>> settings;
  // passes = 0: poissonPassesFor the data's mean count.
  PoissonPasses passes{0, 1.0, 1};
  // With mixBins, wherever the passes are several: the same passes on bins
  // two pixels coarser are run too and the two mixed at the share of least
  // estimated risk (Stein's unbiased risk, its divergence from one random
  // perturbation) measured on the image's centre (512 x 512 at most).
  // Smooth images gain from coarse bins, detailed ones lose; it costs four
  // runs of the passes. The automatic passes (passes = 0) of the default and
  // fast profiles mix them only on sparse, bright scenes (a dark sky with
  // small bright objects) below 1.3 mean counts, the other profiles' below
  // 1.3 counts on every scene. Otherwise below 1.3 counts they are about
  // half the passes (below 1.0 on the fast profile), and the default
  // profile's several passes from 1 to 5 counts run on a sparser grid: about
  // one pass's cost in all.
  bool mixBins = false;
};

/// The estimate of E[z] for a grey (channels = 1) or colour (3 planes, as
/// kolt::denoise takes them) image of rows x cols, column-major, in the
/// data's own units; `models` holds one model or one per channel.  Throws
/// DenoiseError for a bad model (naming gain, readNoiseVariance or offset),
/// setting or image, before any work; Cancelled as kolt::denoise.
std::vector<double> denoisePoisson(std::span<const double> image, int rows, int cols, int channels,
                                   std::span<const PoissonGaussian> models, const PoissonRequest& request = {},
                                   const CancellationCheck& cancellation = {});

}  // namespace kolt
