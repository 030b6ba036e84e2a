#include "kolt/frontend/poisson_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

// A 256 x 256 scene spanning low * peak..peak: smooth ramps, flat patches,
// a disc and fine stripes (texture the estimator must not take for noise).
std::vector<double> scene(double peak, double low = 0) {
  const int n = 256;
  std::vector<double> y(n * n);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      double v = (i + j) / (2.0 * n);
      if (i < 64) v = 0.05 + 0.9 * (j / 32) / 7.0;                      // flat steps
      if ((i - 160) * (i - 160) + (j - 160) * (j - 160) < 40 * 40) v = 0.8;  // a disc
      if (j > 200 && i > 80) v = 0.5 + 0.3 * ((i + j) % 3 == 0);         // stripes
      y[i + j * n] = peak * (low + (1 - low) * v);
    }
  }
  return y;
}

TEST(PoissonGaussianEstimate, FindsKnownParameters) {
  const struct {
    const char* name;
    double peak, low;
    PoissonGaussian model;
  } cases[] = {
      {"pure Poisson, peak 8", 8, 0, {1.0, 0.0, 0.0}},
      {"Poisson-Gaussian, peak 30", 30, 0, {1.0, 9.0, 0.0}},
      {"gain 20, 16-bit-like", 40000, 0, {20.0, 40000.0, 0.0}},
      {"small gain, 0..1 scale", 1.0, 0, {1.0 / 200, 1e-4, 0.0}},
      {"read noise dominates", 100, 0, {0.5, 100.0, 0.0}},
      // Levels over 40 % of the range alone: the slope needs many blocks.
      {"narrow levels, pure Poisson", 64, 0.6, {1.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    const std::vector<double> z = addPoissonGaussianNoise(scene(c.peak, c.low), c.model, 3);
    const PoissonGaussianEstimate e = estimatePoissonGaussian(z, 256, 256);
    EXPECT_NEAR(e.model.gain, c.model.gain, 0.1 * c.model.gain) << c.name;
    // sqrt(b) within 20 %, or within a tenth of a count when b is near 0.
    EXPECT_NEAR(std::sqrt(e.model.readNoiseVariance), std::sqrt(c.model.readNoiseVariance),
                0.2 * std::sqrt(c.model.readNoiseVariance) + 0.3 * c.model.gain)
        << c.name;
    EXPECT_GE(e.levels, 8) << c.name;
    EXPECT_FALSE(e.clippedHigh) << c.name;
  }
}

TEST(PoissonGaussianEstimate, MeasuresMostBlocksOfAFlatScene) {
  // Gentle shading alone: nearly every block is as flat as its noise, and
  // each one measured narrows the fit (a fixed share would take 30 %).
  std::vector<double> y(256 * 256);
  for (std::size_t k = 0; k < y.size(); ++k) y[k] = 10.0 + 30.0 * static_cast<double>(k / 256) / 256.0;
  const PoissonGaussianEstimate e = estimatePoissonGaussian(addPoissonGaussianNoise(y, {1.0, 4.0, 0.0}, 5), 256, 256);
  EXPECT_GT(e.blocks, 0.6 * 32 * 32);
  EXPECT_NEAR(e.model.gain, 1.0, 0.05);
  EXPECT_NEAR(std::sqrt(e.model.readNoiseVariance), 2.0, 0.3);
}

TEST(PoissonGaussianEstimate, LeavesClippedPartsOut) {
  // The bright part saturates, as a sensor's full well does, and the dark
  // steps are cut under read noise.
  const PoissonGaussian model{2.0, 400.0, 0.0};
  std::vector<double> z = addPoissonGaussianNoise(scene(1000), model, 8);
  for (double& v : z) v = std::clamp(v, 30.0, 700.0);
  const PoissonGaussianEstimate e = estimatePoissonGaussian(z, 256, 256);
  EXPECT_TRUE(e.clippedHigh);
  EXPECT_TRUE(e.clippedLow);
  // Under half the blocks are left to measure (about 2 300 details), so
  // the bounds are wider than on the whole scene.
  EXPECT_NEAR(e.model.gain, 2.0, 0.5);
  EXPECT_NEAR(std::sqrt(e.model.readNoiseVariance), 20.0, 5.0);
}

TEST(PoissonGaussianEstimate, ZerosOfCountsAreNotAClip) {
  // A scene of 3 to 8 counts with a fine checkerboard (which the fit takes
  // for read noise): a zero in one pixel of twenty, as Poisson counts have
  // them; taking them for a clip left no level far enough from it to fit.
  std::vector<double> y(256 * 256);
  for (std::size_t k = 0; k < y.size(); ++k) {
    const std::size_t i = k % 256, j = k / 256;
    y[k] = 3.0 + 5.0 * static_cast<double>(i) / 256.0 + ((i + j) % 2 ? 0.7 : -0.7);
  }
  const PoissonGaussianEstimate e = estimatePoissonGaussian(addPoissonGaussianNoise(y, {1.0, 0.0, 0.0}, 2), 256, 256);
  EXPECT_FALSE(e.clippedLow);
  EXPECT_NEAR(e.model.gain, 1.0, 0.15);
}

TEST(PoissonGaussianEstimate, RefusesWhatItCannotMeasure) {
  const struct {
    std::vector<double> pixels;
    int rows, cols;
    const char* message;
  } cases[] = {
      {std::vector<double>(100, 1.0), 10, 10, "at least 16 x 16"},
      {std::vector<double>(256, 1.0), 16, 16, "not constant"},
      {std::vector<double>(255, 1.0), 16, 16, "rows x cols"},
      {[] { std::vector<double> v(256, 1.0); v[17] = std::nan(""); return v; }(), 16, 16, "pixel (1, 1)"},
  };
  for (const auto& c : cases) {
    try {
      estimatePoissonGaussian(c.pixels, c.rows, c.cols);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kolt
