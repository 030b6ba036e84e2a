// MEX entry behind kolt_denoise.m: the high-level denoise call for MATLAB and
// Octave users.  kolt_denoise.m checks and normalises the arguments; this
// entry turns them into settings and runs the same call as the command-line
// tool, so both give the same bits.
//
//   [out, sigma] = kolt_denoise_mex(z, sigma, profile, names, values)
//     z       real double matrix, 0..1 scale
//     sigma   noise standard deviation, 0..1 scale; [] to estimate it
//     profile char row vector
//     names   cell row of char parameter names, any letter case
//     values  cell row of char values (the text the command line would take)
//     out     the estimate; sigma the noise level used (0..1 scale)

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/frontend/noise_estimate.h"
#include "host_interrupt.h"
#include "mex.h"

namespace {

// Text of a char array, or nothing when it is not one.
bool readText(const mxArray* array, std::string& text) {
  if (array == nullptr || !mxIsChar(array)) return false;
  char* chars = mxArrayToString(array);
  if (chars == nullptr) return false;
  text = chars;
  mxFree(chars);
  return true;
}

bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

// MATLAB's name-value pairs ignore letter case; the settings' own spelling
// for the name given in any case (unknown names pass through to be refused).
std::string settingName(const std::string& given) {
  for (const std::string& name : kolt::settingNames()) {
    if (sameLetters(name, given)) return name;
  }
  return given;
}

// A failure with its own identifier.
class CallError : public std::runtime_error {
 public:
  CallError(const char* id, const std::string& message) : std::runtime_error(message), identifier(id) {}
  const char* identifier;
};

struct Failure {
  char identifier[64] = {};
  char message[1024] = {};
  void set(const char* id, const char* text) {
    std::snprintf(identifier, sizeof identifier, "%s", id);
    std::snprintf(message, sizeof message, "%s", text);
  }
};

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  Failure failure;
  bool interrupted = false;
  mxArray* result = nullptr;
  mxArray* usedSigma = nullptr;
  // Every C++ object lives in this scope: mexErrMsgIdAndTxt below does not
  // return and would skip their destructors.
  {
    try {
      if (nrhs != 5) throw kolt::DenoiseError("kolt_denoise_mex takes 5 inputs; call kolt_denoise instead");
      const mxArray* z = prhs[0];
      if (!mxIsDouble(z) || mxIsComplex(z) || mxIsSparse(z) || mxGetNumberOfDimensions(z) != 2) {
        throw kolt::DenoiseError("Z must be a real, non-sparse, two-dimensional double matrix");
      }
      const bool estimate = mxIsDouble(prhs[1]) && mxGetNumberOfElements(prhs[1]) == 0;
      if (!estimate && (!mxIsDouble(prhs[1]) || mxIsComplex(prhs[1]) || mxGetNumberOfElements(prhs[1]) != 1)) {
        throw kolt::DenoiseError("SIGMA must be a real double scalar, or [] to estimate it");
      }
      std::string profile;
      if (!readText(prhs[2], profile)) throw kolt::DenoiseError("PROFILE must be a character vector");
      const mxArray* names = prhs[3];
      const mxArray* values = prhs[4];
      if (!mxIsCell(names) || !mxIsCell(values) || mxGetNumberOfElements(names) != mxGetNumberOfElements(values)) {
        throw kolt::DenoiseError("parameter names and values must be cell arrays of the same length");
      }
      const std::size_t rows = mxGetM(z), cols = mxGetN(z);
      if (rows > 2147483647u || cols > 2147483647u) throw kolt::DenoiseError("Z is too large");
      const std::span<const double> pixels(static_cast<const double*>(mxGetData(z)), rows * cols);
      kolt::checkImage(pixels, static_cast<int>(rows), static_cast<int>(cols));
      double sigma = 0;
      if (estimate) {
        if (rows < 2 || cols < 2) throw kolt::DenoiseError("Z is too small to estimate its noise; give SIGMA");
        sigma = kolt::estimateNoiseSigma(pixels, static_cast<int>(rows), static_cast<int>(cols));
        if (!(sigma > 0)) {
          throw CallError("kolt_denoise:noNoise", "Z shows no measurable noise (estimated sigma 0); give SIGMA");
        }
      } else {
        sigma = *static_cast<const double*>(mxGetData(prhs[1]));
      }
      kolt::DenoiseSettings settings = kolt::profileSettings(profile, sigma);
      for (std::size_t i = 0; i < mxGetNumberOfElements(names); ++i) {
        std::string name, value;
        if (!readText(mxGetCell(names, i), name) || !readText(mxGetCell(values, i), value)) {
          throw kolt::DenoiseError("parameter names and values must be character vectors");
        }
        kolt::applySetting(settings, settingName(name), value);
      }
      std::vector<double> out = kolt::denoise(pixels, static_cast<int>(rows), static_cast<int>(cols), sigma, settings,
                                              kolt::gateway::hostCancellation());
      result = mxCreateDoubleMatrix(rows, cols, mxREAL);
      std::memcpy(mxGetData(result), out.data(), out.size() * sizeof(double));
      if (nlhs > 1) usedSigma = mxCreateDoubleScalar(sigma);
    } catch (const kolt::Cancelled&) {
      interrupted = true;
    } catch (const kolt::DenoiseError& e) {
      failure.set("kolt_denoise:badArgument", e.what());
    } catch (const CallError& e) {
      failure.set(e.identifier, e.what());
    } catch (const std::bad_alloc&) {
      failure.set("kolt_denoise:outOfMemory", "not enough memory to denoise this image");
    } catch (const std::exception& e) {
      failure.set("kolt_denoise:failed", e.what());
    }
  }
  if (interrupted) {
    kolt::gateway::raiseInterrupt("kolt_denoise:interrupted");
    return;
  }
  if (failure.identifier[0] != '\0') {
    if (result != nullptr) mxDestroyArray(result);
    if (usedSigma != nullptr) mxDestroyArray(usedSigma);
    mexErrMsgIdAndTxt(failure.identifier, "%s", failure.message);
  }
  plhs[0] = result;
  if (nlhs > 1) plhs[1] = usedSigma;
}
