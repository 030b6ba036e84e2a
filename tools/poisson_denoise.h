#pragma once
// kolt denoise --noise poisson-gaussian: one file of counts (16-bit or float
// TIFF, 16-bit PNG, FITS) denoised under var(z | y) = a y + b.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kolt/api/poisson.h"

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

// The model per channel: a and b as given, the rest from the NoiseProfile tag
// of `in` (when `readTag`; its (S, O) pairs for data of `unit` times 0..1),
// else from `estimate`; printed (with where it came from) unless all given
// or with `verbose`.
std::vector<PoissonGaussian> chooseModels(const std::string& in, bool readTag, int channels, double unit,
                                          std::optional<double> gain, std::optional<double> readNoiseVariance,
                                          const std::function<std::vector<PoissonGaussian>()>& estimate,
                                          bool verbose);

// The profile, the "name=value" settings and the thread count (-1: the profile's) as a request.
PoissonRequest poissonRequestFor(const std::string& profile, const std::vector<std::string>& sets, int threads);

}  // namespace kolt::tools
