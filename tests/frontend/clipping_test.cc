// The mean of clipped noise and its inverse, which undoes a clipped image's bias.

#include "kolt/frontend/clipping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kolt {
namespace {

TEST(ClippedNoiseMean, IsTheMeanOfClippedSamples) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (double sigma : {0.05, 0.2}) {
    for (double x : {-0.1, 0.0, 0.03, 0.5, 0.97, 1.0}) {
      double sum = 0;
      const int samples = 200000;
      for (int k = 0; k < samples; ++k) sum += std::clamp(x + sigma * gauss(rng), 0.0, 1.0);
      EXPECT_NEAR(clippedNoiseMean(x, sigma), sum / samples, 2e-3) << x << ", " << sigma;
    }
  }
  EXPECT_EQ(clippedNoiseMean(0.3, 0.0), 0.3);
  EXPECT_EQ(clippedNoiseMean(1.3, 0.0), 1.0);
  // Far from both ends the noise is symmetric: no bias.
  EXPECT_NEAR(clippedNoiseMean(0.5, 0.02), 0.5, 1e-12);
}

TEST(UndoClippingBias, InvertsTheMeanAndStaysInRange) {
  for (double sigma : {0.0, 0.04, 0.2}) {
    std::vector<double> xs, ys;
    for (int k = 0; k <= 100; ++k) {
      xs.push_back(k / 100.0);
      ys.push_back(clippedNoiseMean(k / 100.0, sigma));
    }
    // Values no clean value explains, and one that is not a number.
    ys.push_back(-0.5);
    ys.push_back(1.5);
    ys.push_back(NAN);
    undoClippingBias(ys, sigma);
    for (std::size_t k = 0; k < xs.size(); ++k) EXPECT_NEAR(ys[k], xs[k], 1e-6) << xs[k] << ", " << sigma;
    EXPECT_EQ(ys[101], 0.0);
    EXPECT_EQ(ys[102], 1.0);
    EXPECT_TRUE(ys[103] >= 0.0 && ys[103] <= 1.0) << ys[103];
  }
}

TEST(LooksClipped, NeedsEveryValueInRangeAndAShareAtTheBounds) {
  // 1997 values inside 0..1, `atBounds` more at 0 or 1, then `extra`: with
  // two at the bounds, one in a thousand.
  const auto values = [](int atBounds, double extra) {
    std::vector<double> v;
    for (int k = 0; k < 1997; ++k) v.push_back(0.1 + 0.8 * k / 1997.0);
    for (int k = 0; k < atBounds; ++k) v.push_back(k % 2 == 0 ? 0.0 : 1.0);
    v.push_back(extra);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<double> values;
    bool clipped;
  };
  const Case cases[] = {
      {"a share at the bounds", values(2, 0.5), true},
      {"below the share", values(1, 0.5), false},
      {"a value below 0 (noise never clipped)", values(40, -1e-9), false},
      {"a value above 1", values(40, 1.0 + 1e-9), false},
      {"not a number", values(40, NAN), false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksClipped(c.values), c.clipped) << c.what;
  // Several parts (a stack's frames) count together: a share one part shows
  // alone, halved by another part without any, and any part's value beyond.
  const std::vector<double> shown = values(2, 0.5), none = values(0, 0.5), beyond = values(40, -1e-9);
  const std::span<const double> alone[] = {shown}, halved[] = {shown, none}, spoilt[] = {shown, shown, beyond};
  EXPECT_TRUE(looksClipped(alone));
  EXPECT_FALSE(looksClipped(halved));
  EXPECT_FALSE(looksClipped(spoilt));
}

}  // namespace
}  // namespace kolt
