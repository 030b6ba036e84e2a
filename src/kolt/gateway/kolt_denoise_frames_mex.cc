// MEX entry behind kolt_denoise_frames.m: a stack of frames denoised
// together.  kolt_denoise_frames.m checks and normalises the arguments.
//
//   [out, sigma] = kolt_denoise_frames_mex(z, sigma, profile, names, values)
//     z       real double array, 0..1 scale: M x N x T grey or M x N x 3 x T
//             RGB (column-major, so that frame t's planes follow frame t - 1's)
//     sigma   0..1 scale: a scalar, one per channel (RGB), or [] to estimate
//             one for the whole stack (per channel for RGB)
//     profile, names, values as for kolt_denoise_mex; names include
//             temporalRadius, trackedMatches and trackingRadius
//     out     the estimates, z's size; sigma the noise level used
//
//   [out, model] = kolt_denoise_frames_mex(z, [], profile, names, values, ab)
//     Poisson-Gaussian noise, var = a * signal + b, z in its own units; ab
//     = [a b], NaN for estimated from the stack; model the channels x 2 used

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host_interrupt.h"
#include "kolt/api/denoise_frames.h"
#include "kolt/api/poisson_frames.h"
#include "mex.h"
#include "mex_text.h"

using kolt::gateway::CallArguments;
using kolt::gateway::CallError;
using kolt::gateway::readText;

namespace {

// The stack of counts: `ab` the [a b] asked for, NaN for estimated; the
// models used go to `models`.
std::vector<double> poissonFrames(std::span<const double> pixels, int rows, int cols, int channels,
                                  std::int64_t count, const kolt::PoissonRequest& request,
                                  const kolt::FrameSettings& stack, const mxArray* ab,
                                  std::vector<kolt::PoissonGaussian>& models) {
  const kolt::PoissonGaussian asked = kolt::gateway::givenModel(ab);
  models.assign(channels, asked);
  if (std::isnan(asked.gain) || std::isnan(asked.readNoiseVariance)) {
    const std::vector<kolt::PoissonGaussian> found =
        kolt::estimateFramesPoissonGaussian(pixels, rows, cols, channels, count);
    for (int c = 0; c < channels; ++c) {
      if (std::isnan(asked.gain)) models[c].gain = found[c].gain;
      if (std::isnan(asked.readNoiseVariance)) models[c].readNoiseVariance = found[c].readNoiseVariance;
    }
  }
  return kolt::denoiseFramesPoisson(pixels, rows, cols, channels, count, models, request, stack, {},
                                    kolt::gateway::hostCancellation());
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  kolt::gateway::runEntry(nlhs, plhs, "not enough memory to denoise these frames", [&](mxArray* outputs[2]) {
    if (nrhs != 5 && nrhs != 6) {
      throw kolt::DenoiseError("kolt_denoise_frames_mex takes 5 or 6 inputs; call kolt_denoise_frames instead");
    }
    const mxArray* z = prhs[0];
    const mwSize dimensions = mxGetNumberOfDimensions(z);
    const mwSize* size = mxGetDimensions(z);
    const bool colour = dimensions == 4 && size[2] == 3;
    if (!mxIsDouble(z) || mxIsComplex(z) || mxIsSparse(z) || (dimensions > 3 && !colour)) {
      throw kolt::DenoiseError("Z must be a real double array, M x N x T (grey) or M x N x 3 x T (RGB)");
    }
    const int channels = colour ? 3 : 1;
    const std::size_t rows = size[0], cols = size[1];
    const std::size_t count = colour ? size[3] : (dimensions == 3 ? size[2] : 1);
    if (rows > 2147483647u || cols > 2147483647u) throw kolt::DenoiseError("Z is too large");
    const std::size_t total = mxGetNumberOfElements(z);
    const std::span<const double> pixels(static_cast<const double*>(mxGetData(z)), total);
    const CallArguments call = kolt::gateway::readCallArguments(
        prhs, colour, "SIGMA must be a real double scalar (or 3-vector for RGB), or [] to estimate it");
    const bool poisson = nrhs == 6;
    // A Poisson call's settings start at 0.1; each pass sets its own level.
    std::vector<double> sigmas = poisson ? std::vector<double>{0.1} : call.sigmas;
    if (call.estimate && !poisson) {
      if (rows < 2 || cols < 2) throw kolt::DenoiseError("Z is too small to estimate its noise; give SIGMA");
      sigmas = kolt::estimateFramesSigma(pixels, static_cast<int>(rows), static_cast<int>(cols), channels,
                                         static_cast<std::int64_t>(count));
      for (double s : sigmas) kolt::gateway::requireNoise(s);
    }
    kolt::DenoiseSettings settings = kolt::profileSettings(call.profile, kolt::gateway::profileLevel(sigmas));
    kolt::FrameSettings stack;
    std::vector<std::string> known = kolt::settingNames();
    const std::vector<std::string> frameNames = kolt::frameSettingNames();
    known.insert(known.end(), frameNames.begin(), frameNames.end());
    kolt::PoissonRequest request;
    request.profile = call.profile;
    kolt::gateway::forEachSetting(call, known, [&](const std::string& name, const std::string& value) {
      if (kolt::applyFrameSetting(stack, name, value)) return;
      kolt::applySetting(settings, name, value);
      request.settings.emplace_back(name, value);
    });
    if (stack.temporalRadius < 0) stack.temporalRadius = kolt::defaultTemporalRadius(call.profile);
    if (poisson) {
      std::vector<kolt::PoissonGaussian> models;
      outputs[0] = kolt::gateway::resultArray(
          z, poissonFrames(pixels, static_cast<int>(rows), static_cast<int>(cols), channels,
                           static_cast<std::int64_t>(count), request, stack, prhs[5], models));
      if (nlhs > 1) outputs[1] = kolt::gateway::modelArray(models);
      return;
    }
    const std::vector<double> out =
        kolt::denoiseFrames(pixels, static_cast<int>(rows), static_cast<int>(cols), channels,
                            static_cast<std::int64_t>(count), sigmas, settings, stack,
                            kolt::gateway::hostCancellation());
    outputs[0] = kolt::gateway::resultArray(z, out);
    if (nlhs > 1) outputs[1] = kolt::gateway::levelRow(sigmas);
  });
}
