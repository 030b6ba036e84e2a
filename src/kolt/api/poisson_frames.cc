/*
 * Denoises a stack of frames with signal-dependent noise by running the Poisson passes over the
 * whole stack at once, and offers the measurements that feed them: noise models, pass schedule and
 * per-channel maxima. Each value lives at plane t * channels + c, and nearly every function checks
 * that layout before it reads a pixel. The main call validates its input, subtracts the offsets,
 * hands the pass loop a callback that denoises all frames together, then adds the offsets back.
 * Schedule and maxima may come from the caller or be measured here from the same frames.
 */
#include "kolt/api/poisson_frames.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "kolt/api/poisson_passes.h"
#include "kolt/frontend/poisson_estimate.h"

namespace kolt {
namespace {

// The frames' size checked, as the stack call would, before anything reads them.
void checkLayout(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count) {
  if (channels != 1 && channels != 3) {
    throw DenoiseError("channels must be 1 (grey) or 3 (R, G, B planes), was " + std::to_string(channels));
  }
  if (count < 1) throw DenoiseError("the stack must hold at least one frame, had " + std::to_string(count));
  if (rows < 2 || cols < 2) {
    throw DenoiseError("frames are " + std::to_string(rows) + " x " + std::to_string(cols) +
                       " pixels; denoising needs at least 2 pixels on each side");
  }
  // The casts come before the products so the arithmetic is not done in int: 50000 x 50000 pixels
  // is 2.5e9, past a 32-bit int. They rely on the checks above, since a negative side or count
  // would wrap to a huge size.
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  if (frames.size() != size * static_cast<std::size_t>(count)) {
    throw DenoiseError("the stack must hold rows * cols * channels * frames = " +
                       std::to_string(size * static_cast<std::size_t>(count)) + " values, had " +
                       std::to_string(frames.size()));
  }
}

}  // namespace

std::vector<double> framesDataMax(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                                  std::span<const PoissonGaussian> models) {
  checkLayout(frames, rows, cols, channels, count);
  const std::vector<PoissonGaussian> model = checkedPoissonModels(models, channels);
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  // Starting from minus infinity keeps a channel whose values all lie below its offset at its true
  // negative maximum instead of 0.
  std::vector<double> top(channels, -std::numeric_limits<double>::infinity());
  for (std::int64_t t = 0; t < count; ++t) {
    for (int c = 0; c < channels; ++c) {
      // With 3 channels, frame 2 and channel 1 give plane 2 * 3 + 1 = 7. The offset is constant
      // within a channel, so taking it off the plane's maximum equals the maximum of z - offset.
      const auto part = frames.subspan((static_cast<std::size_t>(t) * channels + c) * plane, plane);
      top[c] = std::max(top[c], *std::max_element(part.begin(), part.end()) - model[c].offset);
    }
  }
  return top;
}

PoissonPasses framesPoissonPasses(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                                  std::span<const PoissonGaussian> models, const PoissonRequest& request) {
  checkLayout(frames, rows, cols, channels, count);
  // An explicit schedule is returned as given, without looking at the models or the data; zero or
  // a negative number of passes selects the automatic choice.
  if (request.passes.passes > 0) return request.passes;
  return automaticPasses(frames, {rows, cols, channels, count}, checkedPoissonModels(models, channels));
}

std::vector<double> denoiseFramesPoisson(std::span<const double> frames, int rows, int cols, int channels,
                                         std::int64_t count, std::span<const PoissonGaussian> models,
                                         const PoissonRequest& request, const FrameSettings& frameSettings,
                                         std::span<const double> dataMax, const CancellationCheck& cancellation) {
  checkLayout(frames, rows, cols, channels, count);
  const std::vector<PoissonGaussian> model = checkedPoissonModels(models, channels);
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::size_t size = plane * channels;
  for (std::int64_t t = 0; t < count; ++t) {
    for (int c = 0; c < channels; ++c) {
      // Each plane is checked on its own so that the error can name the frame, counted from 0.
      try {
        checkImage(frames.subspan(static_cast<std::size_t>(t) * size + c * plane, plane), rows, cols);
      } catch (const DenoiseError& error) {
        throw DenoiseError("frame " + std::to_string(t) + ": " + error.what());
      }
    }
  }
  if (!dataMax.empty() && dataMax.size() != static_cast<std::size_t>(channels)) {
    throw DenoiseError("dataMax must hold one value per channel (" + std::to_string(channels) + "), had " +
                       std::to_string(dataMax.size()));
  }
  for (double m : dataMax) {
    if (!std::isfinite(m)) throw DenoiseError("dataMax must be finite");
  }
  FrameSettings stack = frameSettings;
  // A negative radius means the profile's default. It is resolved before the settings check and
  // the callback, so both use the same value.
  if (stack.temporalRadius < 0) stack.temporalRadius = defaultTemporalRadius(request.profile);
  // A single frame has no neighbours in time, so the frame settings and dataMax play no part in
  // its result, though dataMax has been checked by now.
  if (count == 1) return denoisePoisson(frames, rows, cols, channels, model, request, cancellation);

  // The settings, checked as the stack call checks them, before any work.
  DenoiseSettings first = poissonSettingsAt(request, 0.1);
  if (!isChosen(first, "clipCorrection")) first.clipCorrection = 0;
  // Built only so that its constructor can reject bad settings early; the object is not used
  // again. The 0.1 noise level serves this check alone, as the passes give the callback its real
  // sigma.
  FrameDenoiser check(rows, cols, channels, std::vector<double>(channels, 0.1), first, stack);
  const PoissonPasses passes = framesPoissonPasses(frames, rows, cols, channels, count, model, request);
  checkPoissonPasses(passes);
  std::vector<double> top(dataMax.begin(), dataMax.end());
  if (top.empty()) top = framesDataMax(frames, rows, cols, channels, count, model);

  std::vector<double> data(frames.size());
  // k / plane is the plane's index and the remainder its channel: with 100 pixels a plane and 3
  // channels, k = 450 lies in plane 4, which is channel 1 of frame 1.
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = frames[k] - model[(k / plane) % channels].offset;
  // Rows and columns come in as r and c because binned passes work on smaller frames, while the
  // channel and frame counts stay those of the stack. One sigma serves every channel, since the
  // transform brings them all to the same noise level.
  const StageRun stages = [&](const std::vector<double>& stabilised, int r, int c, double sigma,
                              const DenoiseSettings& settings) {
    const std::vector<double> sigmas(channels, sigma);
    // Counts' stacks do not adapt to their flat share yet: their Dask tasks
    // would each need the whole stack's share at every pass.
    DenoiseSettings unadapted = settings;
    unadapted.adaptToContent = 0;
    return denoiseFrames(stabilised, r, c, channels, count, sigmas, unadapted, stack, cancellation);
  };
  std::vector<double> out = runPoissonPasses(data, {rows, cols, channels, count}, model, passes, request, top, stages);
  for (std::size_t k = 0; k < out.size(); ++k) out[k] += model[(k / plane) % channels].offset;
  return out;
}

std::vector<std::int64_t> framesMeasured(std::int64_t count) {
  // Clamped to 1..16, so a count of zero or less still yields frame 0.
  const std::int64_t used = std::min<std::int64_t>(std::max<std::int64_t>(count, 1), 16);
  std::vector<std::int64_t> picks;
  // Integer division spreads the picks from 0 to count - 1: 100 frames give 0, 6, 13 and so on up
  // to 99. Up to 16 frames, every frame is picked once; beyond that the step exceeds 1, so no
  // frame repeats. The test for a single pick avoids dividing by zero.
  for (std::int64_t k = 0; k < used; ++k) picks.push_back(used == 1 ? 0 : k * (count - 1) / (used - 1));
  return picks;
}

std::vector<PoissonGaussian> estimateFramesPoissonGaussian(std::span<const double> frames, int rows, int cols,
                                                           int channels, std::int64_t count) {
  checkLayout(frames, rows, cols, channels, count);
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::vector<std::int64_t> picks = framesMeasured(count);
  std::vector<PoissonGaussian> models;
  for (int c = 0; c < channels; ++c) {
    // The chosen planes of one channel are copied together because the estimator takes one
    // contiguous block of planes, whereas in the stack the other channels lie between them.
    std::vector<double> planes;
    planes.reserve(plane * picks.size());
    for (std::int64_t t : picks) {
      const auto part = frames.subspan((static_cast<std::size_t>(t) * channels + c) * plane, plane);
      planes.insert(planes.end(), part.begin(), part.end());
    }
    try {
      models.push_back(estimatePoissonGaussian(planes, rows, cols, static_cast<std::int64_t>(picks.size())).model);
    } catch (const std::invalid_argument& e) {
      // Turns the estimator's exception into the error type used by the rest of the interface,
      // naming the channel only when there are several.
      throw DenoiseError((channels > 1 ? "channel " + std::to_string(c) + ": " : std::string()) + e.what());
    }
  }
  return models;
}

}  // namespace kolt
