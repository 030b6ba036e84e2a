// MEX entry behind kolt_denoise.m: the high-level denoise call for MATLAB and
// Octave users.  kolt_denoise.m checks and normalises the arguments; this
// entry turns them into settings and runs the same call as the command-line
// tool, so both give the same bits.
//
//   [out, sigma] = kolt_denoise_mex(z, sigma, profile, names, values)
//     z       real double matrix, 0..1 scale: M x N grey or M x N x 3 RGB
//             (column-major, so its pages are the planes R, G, B that
//             kolt::denoise takes)
//     sigma   noise standard deviation, 0..1 scale; for RGB a scalar or one
//             per channel (3 elements); [] to estimate it (per channel for RGB)
//     profile char row vector
//     names   cell row of char parameter names, any letter case
//     values  cell row of char values (the text the command line would take)
//     out     the estimate, z's size; sigma the noise level used (0..1
//             scale; 1 x 3 for RGB when estimated or given per channel)
//
//   [out, model] = kolt_denoise_mex(z, [], profile, names, values, [a b])
//     Poisson-Gaussian noise, var = a * signal + b, z in its own units; NaN
//     for a or b estimates it (per channel for RGB); model is channels x 2,
//     the (a, b) used.

#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/api/poisson.h"
#include "kolt/frontend/noise_estimate.h"
#include "kolt/frontend/poisson_estimate.h"
#include "host_interrupt.h"
#include "mex_text.h"
#include "mex.h"

namespace {

using kolt::gateway::CallArguments;

// Poisson-Gaussian noise: z in its own units, `given` the [a b] of the
// model with NaN for what is estimated (per channel); the model used goes to
// *usedModel (channels x 2) when asked for.
mxArray* poissonCall(const mxArray* z, std::span<const double> pixels, int channels, const CallArguments& call,
                     const mxArray* given, mxArray** usedModel) {
  const int rows = static_cast<int>(mxGetDimensions(z)[0]), cols = static_cast<int>(mxGetDimensions(z)[1]);
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  const kolt::PoissonGaussian asked = kolt::gateway::givenModel(given);
  const double ab[2] = {asked.gain, asked.readNoiseVariance};
  std::vector<kolt::PoissonGaussian> models(channels, asked);
  for (int c = 0; c < channels; ++c) {
    if (std::isnan(ab[0]) || std::isnan(ab[1])) {
      kolt::PoissonGaussianEstimate found;
      try {
        found = kolt::estimatePoissonGaussian(pixels.subspan(c * plane, plane), rows, cols);
      } catch (const std::invalid_argument& e) {
        throw kolt::DenoiseError(e.what());
      }
      if (std::isnan(ab[0])) models[c].gain = found.model.gain;
      if (std::isnan(ab[1])) models[c].readNoiseVariance = found.model.readNoiseVariance;
    }
  }
  kolt::PoissonRequest request;
  request.profile = call.profile;
  kolt::gateway::forEachSetting(call, kolt::settingNames(), [&](const std::string& name, const std::string& value) {
    request.settings.emplace_back(name, value);
  });
  const std::vector<double> out =
      kolt::denoisePoisson(pixels, rows, cols, channels, models, request, kolt::gateway::hostCancellation());
  mxArray* result = kolt::gateway::resultArray(z, out);
  if (usedModel) *usedModel = kolt::gateway::modelArray(models);
  return result;
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  kolt::gateway::runEntry(nlhs, plhs, "not enough memory to denoise this image", [&](mxArray* outputs[2]) {
    if (nrhs != 5 && nrhs != 6) {
      throw kolt::DenoiseError("kolt_denoise_mex takes 5 or 6 inputs; call kolt_denoise instead");
    }
    const mxArray* z = prhs[0];
    const mwSize dimensions = mxGetNumberOfDimensions(z);
    const mwSize* size = mxGetDimensions(z);
    const bool colour = dimensions == 3 && size[2] == 3;
    if (!mxIsDouble(z) || mxIsComplex(z) || mxIsSparse(z) || (dimensions != 2 && !colour)) {
      throw kolt::DenoiseError("Z must be a real, non-sparse double matrix, M x N (grey) or M x N x 3 (RGB)");
    }
    const int channels = colour ? 3 : 1;
    const CallArguments call = kolt::gateway::readCallArguments(
        prhs, colour,
        colour ? "SIGMA must be a real double scalar or 3-vector (R, G, B), or [] to estimate it"
               : "SIGMA must be a real double scalar, or [] to estimate it");
    const std::size_t rows = size[0], cols = size[1];
    if (rows > 2147483647u || cols > 2147483647u) throw kolt::DenoiseError("Z is too large");
    const std::size_t plane = rows * cols;
    const std::span<const double> pixels(static_cast<const double*>(mxGetData(z)), plane * channels);
    for (int c = 0; c < channels; ++c) {
      kolt::checkImage(pixels.subspan(c * plane, plane), static_cast<int>(rows), static_cast<int>(cols));
    }
    if (nrhs == 6) {
      outputs[0] = poissonCall(z, pixels, channels, call, prhs[5], nlhs > 1 ? &outputs[1] : nullptr);
      return;
    }
    // One level, or R, G and B's.
    std::vector<double> sigmas = call.sigmas;
    if (call.estimate) {
      if (rows < 2 || cols < 2) throw kolt::DenoiseError("Z is too small to estimate its noise; give SIGMA");
      for (int c = 0; c < channels; ++c) {
        sigmas.push_back(kolt::estimateNoiseSigma(pixels.subspan(c * plane, plane), static_cast<int>(rows),
                                                  static_cast<int>(cols)));
        kolt::gateway::requireNoise(sigmas.back());
      }
    }
    const double sigma = kolt::gateway::profileLevel(sigmas);
    kolt::DenoiseSettings settings = kolt::profileSettings(call.profile, sigma);
    kolt::gateway::forEachSetting(call, kolt::settingNames(), [&](const std::string& name, const std::string& value) {
      kolt::applySetting(settings, name, value);
    });
    std::vector<double> out =
        colour ? kolt::denoise(pixels, static_cast<int>(rows), static_cast<int>(cols), 3, sigmas, settings,
                               kolt::gateway::hostCancellation())
               : kolt::denoise(pixels, static_cast<int>(rows), static_cast<int>(cols), sigma, settings,
                               kolt::gateway::hostCancellation());
    outputs[0] = kolt::gateway::resultArray(z, out);
    if (nlhs > 1) outputs[1] = kolt::gateway::levelRow(sigmas);
  });
}
