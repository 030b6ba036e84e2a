#pragma once
// The Poisson-Gaussian path on a stack of frames: every frame stabilised with
// the same model, the stack denoised together at the noise the transform
// leaves, each frame brought back by the exact unbiased inverse.

#include <cstdint>
#include <span>
#include <vector>

#include "kolt/api/denoise_frames.h"
#include "kolt/api/poisson.h"

namespace kolt {

/// The estimate of E[z] for `count` frames one after another (each rows x
/// cols, grey or 3 planes R, G, B, column-major, in the data's own units);
/// `models` one or one per channel.  Passes as in denoisePoisson; automatic
/// passes follow the mean count of the whole stack (without the single
/// image's mix of two bin sizes).  `dataMax` (one per channel, the stack's
/// maxima of z - offset) fixes the scale the stages see; left empty it is
/// measured, and a part of a stack given the whole stack's maxima and passes
/// gets the whole stack's result for the frames far enough from its ends.
/// A stack of one frame gets denoisePoisson's result.  Throws DenoiseError
/// naming the bad model, setting or frame before any work.
std::vector<double> denoiseFramesPoisson(std::span<const double> frames, int rows, int cols, int channels,
                                         std::int64_t count, std::span<const PoissonGaussian> models,
                                         const PoissonRequest& request, const FrameSettings& frameSettings,
                                         std::span<const double> dataMax = {},
                                         const CancellationCheck& cancellation = {});

/// The passes denoiseFramesPoisson runs for this request and stack.
PoissonPasses framesPoissonPasses(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                                  std::span<const PoissonGaussian> models, const PoissonRequest& request);

/// The stack's maxima of z - offset, one per channel.
std::vector<double> framesDataMax(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                                  std::span<const PoissonGaussian> models);

/// a and b per channel from up to 16 frames spread evenly over the stack
/// (first and last included), their blocks pooled in one fit.
std::vector<PoissonGaussian> estimateFramesPoissonGaussian(std::span<const double> frames, int rows, int cols,
                                                           int channels, std::int64_t count);

/// The frames estimateFramesPoissonGaussian measures.
std::vector<std::int64_t> framesMeasured(std::int64_t count);

}  // namespace kolt
