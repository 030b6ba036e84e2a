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

using kolt::gateway::CallError;
using kolt::gateway::readText;

namespace {

// The stack of counts: `ab` the [a b] given, NaN for estimated.
std::vector<double> poissonFrames(std::span<const double> pixels, int rows, int cols, int channels,
                                  std::int64_t count, const kolt::PoissonRequest& request,
                                  const kolt::FrameSettings& stack, const mxArray* ab,
                                  std::vector<kolt::PoissonGaussian>& models) {
  if (!mxIsDouble(ab) || mxIsComplex(ab) || mxGetNumberOfElements(ab) != 2) {
    throw kolt::DenoiseError("the noise model must be [gain readNoiseVariance], NaN for estimated");
  }
  const double* given = static_cast<const double*>(mxGetData(ab));
  models.assign(channels, kolt::PoissonGaussian{given[0], given[1], 0.0});
  if (std::isnan(given[0]) || std::isnan(given[1])) {
    const std::vector<kolt::PoissonGaussian> found =
        kolt::estimateFramesPoissonGaussian(pixels, rows, cols, channels, count);
    for (int c = 0; c < channels; ++c) {
      if (std::isnan(given[0])) models[c].gain = found[c].gain;
      if (std::isnan(given[1])) models[c].readNoiseVariance = found[c].readNoiseVariance;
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
    const std::size_t sigmaCount = mxIsDouble(prhs[1]) ? mxGetNumberOfElements(prhs[1]) : 0;
    const bool estimate = mxIsDouble(prhs[1]) && sigmaCount == 0;
    if (!estimate && (!mxIsDouble(prhs[1]) || mxIsComplex(prhs[1]) ||
                      (sigmaCount != 1 && !(colour && sigmaCount == 3)))) {
      throw kolt::DenoiseError("SIGMA must be a real double scalar (or 3-vector for RGB), or [] to estimate it");
    }
    std::string profile;
    if (!readText(prhs[2], profile)) throw kolt::DenoiseError("PROFILE must be a character vector");
    const mxArray* names = prhs[3];
    const mxArray* values = prhs[4];
    if (!mxIsCell(names) || !mxIsCell(values) || mxGetNumberOfElements(names) != mxGetNumberOfElements(values)) {
      throw kolt::DenoiseError("parameter names and values must be cell arrays of the same length");
    }
    const bool poisson = nrhs == 6;
    std::vector<double> sigmas;
    if (poisson) {
      sigmas.assign(1, 0.1);  // the settings' level until each pass sets its own
    } else if (estimate) {
      if (rows < 2 || cols < 2) throw kolt::DenoiseError("Z is too small to estimate its noise; give SIGMA");
      sigmas = kolt::estimateFramesSigma(pixels, static_cast<int>(rows), static_cast<int>(cols), channels,
                                         static_cast<std::int64_t>(count));
      for (double s : sigmas) {
        if (!(s > 0)) throw CallError("kolt_denoise:noNoise", "Z shows no measurable noise (estimated sigma 0); give SIGMA");
      }
    } else {
      const double* given = static_cast<const double*>(mxGetData(prhs[1]));
      sigmas.assign(given, given + sigmaCount);
    }
    double squares = 0;
    for (double s : sigmas) squares += s * s;
    kolt::DenoiseSettings settings =
        kolt::profileSettings(profile, std::sqrt(squares / static_cast<double>(sigmas.size())));
    kolt::FrameSettings stack;
    std::vector<std::string> known = kolt::settingNames();
    const std::vector<std::string> frameNames = kolt::frameSettingNames();
    known.insert(known.end(), frameNames.begin(), frameNames.end());
    kolt::PoissonRequest request;
    request.profile = profile;
    for (std::size_t i = 0; i < mxGetNumberOfElements(names); ++i) {
      std::string name, value;
      if (!readText(mxGetCell(names, i), name) || !readText(mxGetCell(values, i), value)) {
        throw kolt::DenoiseError("parameter names and values must be character vectors");
      }
      name = kolt::gateway::canonicalName(name, known);
      if (!kolt::applyFrameSetting(stack, name, value)) {
        kolt::applySetting(settings, name, value);
        request.settings.emplace_back(name, value);
      }
    }
    if (stack.temporalRadius < 0) stack.temporalRadius = kolt::defaultTemporalRadius(profile);
    if (poisson) {
      std::vector<kolt::PoissonGaussian> models;
      const std::vector<double> out =
          poissonFrames(pixels, static_cast<int>(rows), static_cast<int>(cols), channels,
                        static_cast<std::int64_t>(count), request, stack, prhs[5], models);
      outputs[0] = mxCreateNumericArray(dimensions, size, mxDOUBLE_CLASS, mxREAL);
      std::memcpy(mxGetData(outputs[0]), out.data(), out.size() * sizeof(double));
      if (nlhs > 1) {
        outputs[1] = mxCreateDoubleMatrix(channels, 2, mxREAL);
        double* m = static_cast<double*>(mxGetData(outputs[1]));
        for (int c = 0; c < channels; ++c) {
          m[c] = models[c].gain;
          m[c + channels] = models[c].readNoiseVariance;
        }
      }
      return;
    }
    const std::vector<double> out =
        kolt::denoiseFrames(pixels, static_cast<int>(rows), static_cast<int>(cols), channels,
                            static_cast<std::int64_t>(count), sigmas, settings, stack,
                            kolt::gateway::hostCancellation());
    outputs[0] = mxCreateNumericArray(dimensions, size, mxDOUBLE_CLASS, mxREAL);
    std::memcpy(mxGetData(outputs[0]), out.data(), out.size() * sizeof(double));
    if (nlhs > 1) {
      outputs[1] = mxCreateDoubleMatrix(1, sigmas.size(), mxREAL);
      std::memcpy(mxGetData(outputs[1]), sigmas.data(), sigmas.size() * sizeof(double));
    }
  });
}
