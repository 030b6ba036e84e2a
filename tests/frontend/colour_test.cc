#include "kolt/frontend/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kolt {
namespace {

class ColourSpaces : public ::testing::TestWithParam<ColourSpace> {};

TEST_P(ColourSpaces, BasisIsOrthonormal) {
  const auto t = ColourTransform::of(GetParam());
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      double d = 0;
      for (int j = 0; j < 3; ++j) d += t.basis[i][j] * t.basis[k][j];
      EXPECT_NEAR(d, i == k ? 1.0 : 0.0, 1e-15) << "rows " << i << ", " << k;
    }
  }
}

// The unit cube's corners land inside 0..1 in every channel, its extremes on
// 0 and 1, and the inverse brings every colour back.
TEST_P(ColourSpaces, CubeMapsOntoUnitRangeAndBack) {
  const auto t = ColourTransform::of(GetParam());
  std::vector<double> rgb;
  for (int corner = 0; corner < 8; ++corner) {
    for (int j = 0; j < 3; ++j) rgb.push_back((corner >> j) & 1);
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int k = 0; k < 30; ++k) rgb.push_back(unit(random));
  const std::int64_t n = static_cast<std::int64_t>(rgb.size()) / 3;
  std::vector<double> planar(rgb.size()), channels(rgb.size()), back(rgb.size());
  for (std::int64_t k = 0; k < n; ++k) {
    for (int j = 0; j < 3; ++j) planar[j * n + k] = rgb[3 * k + j];
  }
  t.forward(planar, n, channels);
  for (int i = 0; i < 3; ++i) {
    double lo = 1, hi = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      lo = std::min(lo, channels[i * n + k]);
      hi = std::max(hi, channels[i * n + k]);
    }
    EXPECT_NEAR(lo, 0.0, 1e-15) << "channel " << i;
    EXPECT_NEAR(hi, 1.0, 1e-15) << "channel " << i;
  }
  t.inverse(channels, n, back);
  for (std::size_t k = 0; k < back.size(); ++k) EXPECT_NEAR(back[k], planar[k], 1e-14) << k;
}

// Equal noise in R, G and B stays white: every channel's sigma is that sigma
// over the channel's scale.  Unequal noise mixes.
TEST_P(ColourSpaces, ChannelSigmasFollowTheBasis) {
  const auto t = ColourTransform::of(GetParam());
  const auto equal = t.channelSigmas({0.1, 0.1, 0.1});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(equal[i], 0.1 / (t.high[i] - t.low[i]), 1e-15);

  // Monte Carlo: noise only in green.
  std::mt19937 random(3);
  std::normal_distribution<double> normal(0, 1);
  const int n = 200000;
  std::vector<double> planar(3 * n, 0.5), channels(3 * n);
  for (int k = 0; k < n; ++k) planar[n + k] += 0.2 * normal(random);
  t.forward(planar, n, channels);
  const auto expected = t.channelSigmas({0, 0.2, 0});
  for (int i = 0; i < 3; ++i) {
    double mean = 0, square = 0;
    for (int k = 0; k < n; ++k) mean += channels[i * n + k];
    mean /= n;
    for (int k = 0; k < n; ++k) square += (channels[i * n + k] - mean) * (channels[i * n + k] - mean);
    EXPECT_NEAR(std::sqrt(square / n), expected[i], 0.01 * expected[i] + 1e-12) << "channel " << i;
  }
}

// A grey pixel (R = G = B) has chrominance at the middle of its range only in
// the opponent space, where both chrominance rows sum to zero.
TEST(Colour, GreyHasNoOpponentChrominance) {
  const auto t = ColourTransform::of(ColourSpace::opponent);
  std::vector<double> grey{0.3, 0.3, 0.3}, out(3);
  t.forward(grey, 1, out);
  EXPECT_NEAR(out[0], 0.3, 1e-15);
  EXPECT_NEAR(out[1], 0.5, 1e-15);
  EXPECT_NEAR(out[2], 0.5, 1e-15);
}

TEST(Colour, Names) {
  ColourSpace s;
  EXPECT_TRUE(parseColourSpace("luma", s));
  EXPECT_EQ(s, ColourSpace::luma);
  EXPECT_TRUE(parseColourSpace("opponent", s));
  EXPECT_EQ(s, ColourSpace::opponent);
  EXPECT_FALSE(parseColourSpace("lab", s));
}

INSTANTIATE_TEST_SUITE_P(Colour, ColourSpaces, ::testing::Values(ColourSpace::opponent, ColourSpace::luma),
                         [](const ::testing::TestParamInfo<ColourSpace>& p) { return std::string(colourSpaceName(p.param)); });

}  // namespace
}  // namespace kolt
