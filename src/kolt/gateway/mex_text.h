#pragma once
// What the high-level MEX entries share: char arrays as text, MATLAB's
// letter-case-blind option names, the SIGMA, PROFILE and name-value
// arguments, and the answer to each kind of failure, carried out of the C++
// scope to be raised with its identifier.

#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_interrupt.h"
#include "kolt/api/denoise.h"
#include "kolt/frontend/variance_stabilisation.h"
#include "mex.h"

namespace kolt::gateway {

// Text of a char array, or nothing when it is not one.
inline bool readText(const mxArray* array, std::string& text) {
  if (array == nullptr || !mxIsChar(array)) return false;
  char* chars = mxArrayToString(array);
  if (chars == nullptr) return false;
  text = chars;
  mxFree(chars);
  return true;
}

inline bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

// The spelling among `names` of the name given in any case (an unknown
// name passes through to be refused).
inline std::string canonicalName(const std::string& given, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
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

// SIGMA, PROFILE and the name-value cells: inputs 2 to 5 of both entries.
struct CallArguments {
  bool estimate = false;       // SIGMA was []: the levels are estimated
  std::vector<double> sigmas;  // the levels given (1, or 3 for colour)
  std::string profile;
  const mxArray* names = nullptr;
  const mxArray* values = nullptr;
};

// Reads prhs[1] to prhs[4]; `sigmaRule` is the message for a SIGMA that is
// neither [] nor one level (or three when `colour`).
inline CallArguments readCallArguments(const mxArray* const prhs[], bool colour, const char* sigmaRule) {
  CallArguments call;
  const mxArray* sigma = prhs[1];
  const std::size_t sigmaCount = mxIsDouble(sigma) ? mxGetNumberOfElements(sigma) : 0;
  call.estimate = mxIsDouble(sigma) && sigmaCount == 0;
  if (!call.estimate && (!mxIsDouble(sigma) || mxIsComplex(sigma) || (sigmaCount != 1 && !(colour && sigmaCount == 3)))) {
    throw kolt::DenoiseError(sigmaRule);
  }
  if (!call.estimate) {
    const double* given = static_cast<const double*>(mxGetData(sigma));
    call.sigmas.assign(given, given + sigmaCount);
  }
  if (!readText(prhs[2], call.profile)) throw kolt::DenoiseError("PROFILE must be a character vector");
  call.names = prhs[3];
  call.values = prhs[4];
  if (!mxIsCell(call.names) || !mxIsCell(call.values) ||
      mxGetNumberOfElements(call.names) != mxGetNumberOfElements(call.values)) {
    throw kolt::DenoiseError("parameter names and values must be cell arrays of the same length");
  }
  return call;
}

// Calls apply(name, value) for each name-value pair, the name spelled as in
// `known` whatever its letter case.
template <class Apply>
void forEachSetting(const CallArguments& call, const std::vector<std::string>& known, Apply&& apply) {
  for (std::size_t i = 0; i < mxGetNumberOfElements(call.names); ++i) {
    std::string name, value;
    if (!readText(mxGetCell(call.names, i), name) || !readText(mxGetCell(call.values, i), value)) {
      throw kolt::DenoiseError("parameter names and values must be character vectors");
    }
    apply(canonicalName(name, known), value);
  }
}

// An estimated level of 0 means no noise to remove: refused, not divided by.
inline void requireNoise(double sigma) {
  if (!(sigma > 0)) throw CallError("kolt_denoise:noNoise", "Z shows no measurable noise (estimated sigma 0); give SIGMA");
}

// The level the profile follows: the root mean square of the levels, as the
// command line's does.
inline double profileLevel(const std::vector<double>& sigmas) {
  double squares = 0;
  for (double s : sigmas) squares += s * s;
  return std::sqrt(squares / static_cast<double>(sigmas.size()));
}

// The denoised array, z's size, and the levels used as a row.
inline mxArray* resultArray(const mxArray* z, const std::vector<double>& out) {
  mxArray* result = mxCreateNumericArray(mxGetNumberOfDimensions(z), mxGetDimensions(z), mxDOUBLE_CLASS, mxREAL);
  std::memcpy(mxGetData(result), out.data(), out.size() * sizeof(double));
  return result;
}

inline mxArray* levelRow(const std::vector<double>& sigmas) {
  mxArray* row = mxCreateDoubleMatrix(1, sigmas.size(), mxREAL);
  std::memcpy(mxGetData(row), sigmas.data(), sigmas.size() * sizeof(double));
  return row;
}

// The Poisson-Gaussian model asked for: [gain readNoiseVariance], NaN for
// estimated; and the models used, channels x 2.
inline kolt::PoissonGaussian givenModel(const mxArray* ab) {
  if (!mxIsDouble(ab) || mxIsComplex(ab) || mxGetNumberOfElements(ab) != 2) {
    throw kolt::DenoiseError("the noise model must be [gain readNoiseVariance], NaN for estimated");
  }
  const double* given = static_cast<const double*>(mxGetData(ab));
  return {given[0], given[1], 0.0};
}

inline mxArray* modelArray(const std::vector<kolt::PoissonGaussian>& models) {
  const auto channels = static_cast<mwSize>(models.size());
  mxArray* out = mxCreateDoubleMatrix(channels, 2, mxREAL);
  double* m = static_cast<double*>(mxGetData(out));
  for (mwSize c = 0; c < channels; ++c) {
    m[c] = models[c].gain;
    m[c + channels] = models[c].readNoiseVariance;
  }
  return out;
}

// Runs body(outputs), which sets outputs[0] (and outputs[1] when nlhs > 1),
// and answers as the entries do: an interrupt as the host's Ctrl-C, a bad
// argument as kolt_denoise:badArgument, no memory as kolt_denoise:outOfMemory
// with `memoryMessage`.  Every C++ object of the body is gone before the host
// raises: mexErrMsgIdAndTxt does not return and would skip their destructors.
template <class Body>
void runEntry(int nlhs, mxArray* plhs[], const char* memoryMessage, Body&& body) {
  Failure failure;
  bool interrupted = false;
  mxArray* outputs[2] = {nullptr, nullptr};
  try {
    body(outputs);
  } catch (const kolt::Cancelled&) {
    interrupted = true;
  } catch (const kolt::DenoiseError& e) {
    failure.set("kolt_denoise:badArgument", e.what());
  } catch (const CallError& e) {
    failure.set(e.identifier, e.what());
  } catch (const std::bad_alloc&) {
    failure.set("kolt_denoise:outOfMemory", memoryMessage);
  } catch (const std::exception& e) {
    failure.set("kolt_denoise:failed", e.what());
  }
  if (interrupted || failure.identifier[0] != '\0') {
    for (mxArray* output : outputs) {
      if (output != nullptr) mxDestroyArray(output);
    }
  }
  if (interrupted) {
    raiseInterrupt("kolt_denoise:interrupted");
    return;
  }
  if (failure.identifier[0] != '\0') mexErrMsgIdAndTxt(failure.identifier, "%s", failure.message);
  plhs[0] = outputs[0];
  if (nlhs > 1) plhs[1] = outputs[1];
}

}  // namespace kolt::gateway
