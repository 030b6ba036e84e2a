// The second stage gives the same bits on every dispatch target: the vector
// clones the processor picks (kolt::runWienerStage) against the same source
// built for the baseline alone (kolt::baseline::runWienerStage), on both
// sample types (float on unit-scale images, double far beyond).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kolt/frontend/matrices.h"
#include "kolt/wiener/wiener_stage.h"

namespace kolt::baseline {
bool runWienerStage(const WienerParams& params, double* output, int threads, const CancellationCheck& cancellation);
}  // namespace kolt::baseline

namespace kolt {
namespace {

TEST(WienerTargets, VectorClonesAndBaselineGiveTheSameBits) {
#if defined(__x86_64__) && defined(__GNUC__)
  // Without AVX2 both sides run the baseline and the test proves nothing more.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2: only the baseline runs here";
#endif
  struct Case {
    const char* name;
    int rows, cols, channels, blockSize, searchRadius, maxGroupSize;
    double scale;  // 2^60: the double path
    int refStep = 3;  // 3 matches runs of four columns together, 5 (the fast profile's) one at a time
  };
  const Case cases[] = {
      {"8x8, float", 61, 47, 1, 8, 6, 32, 1.0},
      {"8x8, double", 61, 47, 1, 8, 6, 32, 0x1p60},
      {"12x12 by the matrix, float", 58, 50, 1, 12, 5, 64, 1.0},
      {"12x12 by the matrix, double", 58, 50, 1, 12, 5, 64, 0x1p60},
      {"5x5 at run time, float", 40, 37, 1, 5, 4, 16, 1.0},
      {"8x8, three channels, a weight each", 44, 52, 3, 8, 4, 16, 1.0},
      {"8x8, grid step 5, float", 50, 47, 1, 8, 5, 16, 1.0, 5},
      {"12x12, grid step 5, double", 52, 58, 1, 12, 4, 16, 0x1p60, 5},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 0.1);
    const std::size_t count = static_cast<std::size_t>(c.rows) * c.cols * c.channels;
    std::vector<double> noisy(count), pilot(count);
    for (std::size_t k = 0; k < count; ++k) {
      const double clean = 0.5 + 0.3 * std::sin(0.07 * static_cast<double>(k % 613)) + 0.1 * std::cos(0.9 * static_cast<double>(k));
      noisy[k] = c.scale * (clean + gauss(rng));
      pilot[k] = c.scale * (clean + 0.1 * gauss(rng));
    }
    const std::vector<double> window = kaiserWindow(c.blockSize, 3.0);
    const std::vector<double> matrix = c.blockSize == 8 ? std::vector<double>() : dctMatrix(c.blockSize);
    const double sigmas[3] = {0.1 * c.scale, 0.05 * c.scale, 0.08 * c.scale};
    WienerParams p;
    p.noisy = noisy.data();
    p.pilot = pilot.data();
    p.rows = c.rows;
    p.cols = c.cols;
    p.channels = c.channels;
    p.sigma = sigmas[0];
    p.channelSigmas = c.channels > 1 ? sigmas : nullptr;
    p.blockSize = c.blockSize;
    p.searchRadius = c.searchRadius;
    p.maxGroupSize = c.maxGroupSize;
    p.matchThreshold = 0.05 * c.scale * c.scale;
    p.refStep = c.refStep;
    p.window = window.data();
    p.dctMatrix = matrix.empty() ? nullptr : matrix.data();
    std::vector<double> vector(count, -1.0), plain(count, -2.0);
    ASSERT_TRUE(runWienerStage(p, vector.data(), 2, {})) << c.name;
    ASSERT_TRUE(baseline::runWienerStage(p, plain.data(), 2, {})) << c.name;
    EXPECT_EQ(std::memcmp(vector.data(), plain.data(), count * sizeof(double)), 0) << c.name;
  }
}

}  // namespace
}  // namespace kolt
