// MEX entry behind kolt_denoise.m: the high-level denoise call for MATLAB and
// Octave users.  kolt_denoise.m checks and normalises the arguments; this
// entry turns them into settings and runs the same call as the command-line
// tool, so both give the same bits.
//
//   out = kolt_denoise_mex(z, sigma, profile, names, values)
//     z       real double matrix, 0..1 scale
//     sigma   noise standard deviation, 0..1 scale
//     profile char row vector
//     names   cell row of char parameter names
//     values  cell row of char values (the text the command line would take)

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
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
  (void)nlhs;
  Failure failure;
  mxArray* result = nullptr;
  // Every C++ object lives in this scope: mexErrMsgIdAndTxt below does not
  // return and would skip their destructors.
  {
    try {
      if (nrhs != 5) throw kolt::DenoiseError("kolt_denoise_mex takes 5 inputs; call kolt_denoise instead");
      const mxArray* z = prhs[0];
      if (!mxIsDouble(z) || mxIsComplex(z) || mxIsSparse(z) || mxGetNumberOfDimensions(z) != 2) {
        throw kolt::DenoiseError("Z must be a real, non-sparse, two-dimensional double matrix");
      }
      if (!mxIsDouble(prhs[1]) || mxIsComplex(prhs[1]) || mxGetNumberOfElements(prhs[1]) != 1) {
        throw kolt::DenoiseError("SIGMA must be a real double scalar");
      }
      std::string profile;
      if (!readText(prhs[2], profile)) throw kolt::DenoiseError("PROFILE must be a character vector");
      const mxArray* names = prhs[3];
      const mxArray* values = prhs[4];
      if (!mxIsCell(names) || !mxIsCell(values) || mxGetNumberOfElements(names) != mxGetNumberOfElements(values)) {
        throw kolt::DenoiseError("parameter names and values must be cell arrays of the same length");
      }
      const double sigma = *static_cast<const double*>(mxGetData(prhs[1]));
      kolt::DenoiseSettings settings = kolt::profileSettings(profile, sigma);
      for (std::size_t i = 0; i < mxGetNumberOfElements(names); ++i) {
        std::string name, value;
        if (!readText(mxGetCell(names, i), name) || !readText(mxGetCell(values, i), value)) {
          throw kolt::DenoiseError("parameter names and values must be character vectors");
        }
        kolt::applySetting(settings, name, value);
      }
      const std::size_t rows = mxGetM(z), cols = mxGetN(z);
      if (rows > 2147483647u || cols > 2147483647u) throw kolt::DenoiseError("Z is too large");
      const double* data = static_cast<const double*>(mxGetData(z));
      std::vector<double> out = kolt::denoise(std::span<const double>(data, rows * cols), static_cast<int>(rows),
                                              static_cast<int>(cols), sigma, settings);
      result = mxCreateDoubleMatrix(rows, cols, mxREAL);
      std::memcpy(mxGetData(result), out.data(), out.size() * sizeof(double));
    } catch (const kolt::DenoiseError& e) {
      failure.set("kolt_denoise:badArgument", e.what());
    } catch (const std::bad_alloc&) {
      failure.set("kolt_denoise:outOfMemory", "not enough memory to denoise this image");
    } catch (const std::exception& e) {
      failure.set("kolt_denoise:failed", e.what());
    }
  }
  if (failure.identifier[0] != '\0') {
    if (result != nullptr) mxDestroyArray(result);
    mexErrMsgIdAndTxt(failure.identifier, "%s", failure.message);
  }
  plhs[0] = result;
}
