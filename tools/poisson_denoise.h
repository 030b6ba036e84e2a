#pragma once
// kolt denoise --noise poisson-gaussian: one file of counts (16-bit or float
// TIFF, 16-bit PNG, FITS) denoised under var(z | y) = a y + b.

#include <optional>
#include <string>
#include <vector>

namespace kolt::tools {

struct PoissonFileRequest {
  std::string in, out, profile = "default";
  std::vector<std::string> sets;  // "name=value"
  std::optional<double> gain, readNoiseVariance;
  int threads = -1;  // -1: the profile's (all cores)
  bool verbose = false, force = false;
};

// A finite number >= 0, e.g. "--gain must be a finite number of at least 0, was -1".
double parseNonNegative(const std::string& option, const std::string& text);

int denoisePoissonFile(const PoissonFileRequest& request);

}  // namespace kolt::tools
