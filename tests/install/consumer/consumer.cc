// Calls the installed library as a user's program does: a noisy image in, its
// estimate out, a bad setting caught as DenoiseError naming it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kolt/kolt.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

double meanSquaredError(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

}  // namespace

int main() {
  check(std::strcmp(KOLT_VERSION, EXPECTED_VERSION) == 0, "kolt/version.h agrees with the CMake package");

  // A step edge with noise of sigma 25/255 from a fixed linear congruential
  // generator (sums of uniforms, near enough to Gaussian here).
  const int rows = 48, cols = 40;
  const double sigma = 25.0 / 255.0;
  std::vector<double> clean(rows * cols), noisy(rows * cols);
  std::uint64_t state = 12345;
  auto uniform = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      double u = 0;
      for (int k = 0; k < 12; ++k) u += uniform();
      clean[c * rows + r] = c < cols / 2 ? 0.25 : 0.75;
      noisy[c * rows + r] = clean[c * rows + r] + sigma * (u - 6.0);
    }
  }

  const kolt::DenoiseSettings settings = kolt::profileSettings("default", sigma);
  const std::vector<double> out = kolt::denoise(noisy, rows, cols, sigma, settings);
  check(out.size() == clean.size(), "the estimate has the image's size");
  const double before = meanSquaredError(noisy, clean), after = meanSquaredError(out, clean);
  std::printf("mean squared error: noisy %.6f, denoised %.6f\n", before, after);
  check(after < before / 4, "the estimate is much closer to the clean image than the noisy one");

  kolt::DenoiseSettings bad = settings;
  try {
    kolt::applySetting(bad, "searchRadius", "-1");
    kolt::denoise(noisy, rows, cols, sigma, bad);
    check(false, "a negative searchRadius is refused");
  } catch (const kolt::DenoiseError& e) {
    check(std::strstr(e.what(), "searchRadius") != nullptr, "the error names the setting");
  }
  return failures == 0 ? 0 : 1;
}
