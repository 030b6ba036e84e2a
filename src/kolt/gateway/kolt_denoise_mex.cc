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

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/frontend/noise_estimate.h"
#include "host_interrupt.h"
#include "mex_text.h"
#include "mex.h"

namespace {

using kolt::gateway::CallError;
using kolt::gateway::readText;

// MATLAB's name-value pairs ignore letter case.
std::string settingName(const std::string& given) { return kolt::gateway::canonicalName(given, kolt::settingNames()); }

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  kolt::gateway::runEntry(nlhs, plhs, "not enough memory to denoise this image", [&](mxArray* outputs[2]) {
    if (nrhs != 5) throw kolt::DenoiseError("kolt_denoise_mex takes 5 inputs; call kolt_denoise instead");
    const mxArray* z = prhs[0];
    const mwSize dimensions = mxGetNumberOfDimensions(z);
    const mwSize* size = mxGetDimensions(z);
    const bool colour = dimensions == 3 && size[2] == 3;
    if (!mxIsDouble(z) || mxIsComplex(z) || mxIsSparse(z) || (dimensions != 2 && !colour)) {
      throw kolt::DenoiseError("Z must be a real, non-sparse double matrix, M x N (grey) or M x N x 3 (RGB)");
    }
    const int channels = colour ? 3 : 1;
    const std::size_t sigmaCount = mxIsDouble(prhs[1]) ? mxGetNumberOfElements(prhs[1]) : 0;
    const bool estimate = mxIsDouble(prhs[1]) && sigmaCount == 0;
    if (!estimate && (!mxIsDouble(prhs[1]) || mxIsComplex(prhs[1]) ||
                      (sigmaCount != 1 && !(colour && sigmaCount == 3)))) {
      throw kolt::DenoiseError(colour ? "SIGMA must be a real double scalar or 3-vector (R, G, B), or [] to estimate it"
                                      : "SIGMA must be a real double scalar, or [] to estimate it");
    }
    std::string profile;
    if (!readText(prhs[2], profile)) throw kolt::DenoiseError("PROFILE must be a character vector");
    const mxArray* names = prhs[3];
    const mxArray* values = prhs[4];
    if (!mxIsCell(names) || !mxIsCell(values) || mxGetNumberOfElements(names) != mxGetNumberOfElements(values)) {
      throw kolt::DenoiseError("parameter names and values must be cell arrays of the same length");
    }
    const std::size_t rows = size[0], cols = size[1];
    if (rows > 2147483647u || cols > 2147483647u) throw kolt::DenoiseError("Z is too large");
    const std::size_t plane = rows * cols;
    const std::span<const double> pixels(static_cast<const double*>(mxGetData(z)), plane * channels);
    for (int c = 0; c < channels; ++c) {
      kolt::checkImage(pixels.subspan(c * plane, plane), static_cast<int>(rows), static_cast<int>(cols));
    }
    // One level, or R, G and B's.
    std::vector<double> sigmas;
    if (estimate) {
      if (rows < 2 || cols < 2) throw kolt::DenoiseError("Z is too small to estimate its noise; give SIGMA");
      for (int c = 0; c < channels; ++c) {
        sigmas.push_back(kolt::estimateNoiseSigma(pixels.subspan(c * plane, plane), static_cast<int>(rows),
                                                  static_cast<int>(cols)));
        if (!(sigmas.back() > 0)) {
          throw CallError("kolt_denoise:noNoise", "Z shows no measurable noise (estimated sigma 0); give SIGMA");
        }
      }
    } else {
      const double* given = static_cast<const double*>(mxGetData(prhs[1]));
      sigmas.assign(given, given + sigmaCount);
    }
    // The profile follows the root mean square of the levels, as the command line's does.
    double squares = 0;
    for (double s : sigmas) squares += s * s;
    const double sigma = std::sqrt(squares / static_cast<double>(sigmas.size()));
    kolt::DenoiseSettings settings = kolt::profileSettings(profile, sigma);
    for (std::size_t i = 0; i < mxGetNumberOfElements(names); ++i) {
      std::string name, value;
      if (!readText(mxGetCell(names, i), name) || !readText(mxGetCell(values, i), value)) {
        throw kolt::DenoiseError("parameter names and values must be character vectors");
      }
      kolt::applySetting(settings, settingName(name), value);
    }
    std::vector<double> out =
        colour ? kolt::denoise(pixels, static_cast<int>(rows), static_cast<int>(cols), 3, sigmas, settings,
                               kolt::gateway::hostCancellation())
               : kolt::denoise(pixels, static_cast<int>(rows), static_cast<int>(cols), sigma, settings,
                               kolt::gateway::hostCancellation());
    outputs[0] = mxCreateNumericArray(dimensions, size, mxDOUBLE_CLASS, mxREAL);
    std::memcpy(mxGetData(outputs[0]), out.data(), out.size() * sizeof(double));
    if (nlhs > 1) {
      outputs[1] = mxCreateDoubleMatrix(1, sigmas.size(), mxREAL);
      std::memcpy(mxGetData(outputs[1]), sigmas.data(), sigmas.size() * sizeof(double));
    }
  });
}
