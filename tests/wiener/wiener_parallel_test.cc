// The second stage gives the same bits on every thread count: bands of
// reference rows, odd ones summed apart and added after their neighbours.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kolt/frontend/matrices.h"
#include "kolt/wiener/wiener_stage.h"

namespace kolt {
namespace {

TEST(WienerParallel, EveryThreadCountGivesTheSameBits) {
  struct Case {
    const char* name;
    int rows, cols, channels, blockSize, searchRadius;
    int refStep = 3;  // 3 matches runs of four columns together, 5 (the fast profile's) one at a time
  };
  // Bands are 2 * searchRadius + blockSize - 1 block rows tall: these images
  // have 3 to 12 of them, so threads meet at odd and even bands alike.
  const Case cases[] = {
      {"8x8, twelve bands", 170, 40, 1, 8, 3},
      {"8x8, three channels", 90, 30, 3, 8, 2},
      {"12x12, five bands", 120, 36, 1, 12, 5},
      {"8x8, three bands", 60, 50, 1, 8, 6},
      {"8x8, grid step 5, four bands", 100, 45, 1, 8, 4, 5},
  };
  for (const Case& c : cases) {
    std::mt19937 rng(11);
    std::normal_distribution<double> gauss(0.0, 0.1);
    const std::size_t count = static_cast<std::size_t>(c.rows) * c.cols * c.channels;
    std::vector<double> noisy(count), pilot(count);
    for (std::size_t k = 0; k < count; ++k) {
      const double clean = 0.5 + 0.3 * std::sin(0.05 * static_cast<double>(k % 977));
      noisy[k] = clean + gauss(rng);
      pilot[k] = clean + 0.1 * gauss(rng);
    }
    const std::vector<double> window = kaiserWindow(c.blockSize, 3.0);
    const std::vector<double> matrix = dctMatrix(c.blockSize);
    WienerParams p;
    p.noisy = noisy.data();
    p.pilot = pilot.data();
    p.rows = c.rows;
    p.cols = c.cols;
    p.channels = c.channels;
    p.sigma = 0.1;
    p.blockSize = c.blockSize;
    p.searchRadius = c.searchRadius;
    p.maxGroupSize = 16;
    p.matchThreshold = 0.05;
    p.refStep = c.refStep;
    p.window = window.data();
    p.dctMatrix = matrix.data();
    std::vector<double> one(count);
    runWienerStage(p, one.data(), 1);
    for (int threads : {2, 3, 8}) {
      std::vector<double> many(count);
      runWienerStage(p, many.data(), threads);
      EXPECT_EQ(0, std::memcmp(one.data(), many.data(), count * sizeof(double))) << c.name << ", " << threads;
    }
  }
}

}  // namespace
}  // namespace kolt
