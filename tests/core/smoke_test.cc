/*
 * Runs the denoiser end to end on the general path over a small synthetic sine image. It requires
 * the call to report done and the largest pixel change it finds to stay below 0.3, a loose bound
 * that does not pin exact values.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <vector>
#include "kolt/core/arguments.h"
#include "kolt/engine/denoiser.h"

TEST(Smoke, RunsGeneralPath) {
  const int M = 20, N = 24, n = 5;
  std::vector<double> img(M * N);
  for (int i = 0; i < M * N; ++i) img[i] = 0.5 + 0.3 * std::sin(i * 0.37);
  std::vector<double> T(n * n, 0.0);
  // Orthonormal DCT-II stored column-major, frequency u as the row; with n = 5, row 0 is sqrt(0.2)
  // throughout.
  for (int u = 0; u < n; ++u)
    for (int x = 0; x < n; ++x)
      T[u + x * n] = (u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n)) * std::cos((2 * x + 1) * u * M_PI / (2 * n));
  std::vector<double> ones(n * n, 1.0);
  kolt::DenoiseParams p;
  p.image = img.data(); p.rows = M; p.cols = N; p.refStep = 3; p.blockSize = n; p.maxGroupSize = 16;
  p.thresholdFactor = 1; p.matchThreshold = 100; p.searchRadius = 4; p.noiseSigma = 0.1; p.stepSwitchCount = 4;
  p.forwardMatrix = T.data(); p.inverseMatrix = T.data(); p.thresholdScale = ones.data(); p.aggregationWindow = ones.data();
  p.predictiveRadius = 2; p.fullSearchPeriod = 3;
  std::vector<double> out(M * N, -1);
  ASSERT_EQ(kolt::runDenoiser(p, kolt::ProcessingPath::general, out.data(), kolt::standardAllocator(), {}), kolt::DenoiseStatus::done);
  double err = 0;
  for (int i = 0; i < M * N; ++i) err = std::max(err, std::fabs(out[i] - img[i]));
  EXPECT_LT(err, 0.3);
}
