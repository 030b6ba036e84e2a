// Colour through the high-level call: equal channels give the grey result,
// channels keep their order, one noise level or one per channel, the same
// bits on every thread count, and bad colour arguments named.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"

namespace kolt {
namespace {

constexpr int kRows = 56, kCols = 60;
constexpr std::size_t kPlane = static_cast<std::size_t>(kRows) * kCols;

// Clean R, G, B planes that differ: R a gradient, G texture, B dark with an edge.
std::vector<double> cleanColour() {
  std::vector<double> rgb(3 * kPlane);
  for (int j = 0; j < kCols; ++j)
    for (int i = 0; i < kRows; ++i) {
      const std::size_t k = i + static_cast<std::size_t>(j) * kRows;
      rgb[k] = 0.2 + 0.6 * j / kCols;
      rgb[kPlane + k] = 0.5 + 0.3 * std::sin(0.5 * i) * std::cos(0.3 * j);
      rgb[2 * kPlane + k] = i + j > 50 ? 0.35 : 0.1;
    }
  return rgb;
}

std::vector<double> withNoise(std::vector<double> pixels, std::array<double, 3> sigmas, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] += sigmas[k / kPlane] * gauss(rng);
  return pixels;
}

double planeError(const std::vector<double>& a, std::size_t pa, const std::vector<double>& b, std::size_t pb) {
  double sum = 0;
  for (std::size_t k = 0; k < kPlane; ++k) sum += std::pow(a[pa * kPlane + k] - b[pb * kPlane + k], 2);
  return std::sqrt(sum / kPlane);
}

DenoiseSettings settingsFor(double sigma, int stages) {
  DenoiseSettings s = profileSettings("default", sigma);
  s.stages = stages;
  s.threads = 1;
  return s;
}

// R = G = B in the opponent space is a luminance of the grey values (with
// its noise level sigma / sqrt 3: the three copies carry one noise, not
// three) and chrominance 0.5 everywhere, which the first stage keeps: every
// channel comes out as the grey estimate of the grey image at that noise
// level, up to rounding.  The second stage scales each group's mean
// coefficient by P^2 / (P^2 + sigma^2), which leaves the constant
// chrominance a relative 1e-4 or so below 0.5.
TEST(ColourDenoise, EqualChannelsGiveTheGreyResult) {
  const double sigma = 0.1;
  const auto clean = cleanColour();
  const std::vector<double> grey =
      withNoise(std::vector<double>(clean.begin() + kPlane, clean.begin() + 2 * kPlane), {sigma, 0, 0}, 3);
  std::vector<double> rgb(3 * kPlane);
  for (int c = 0; c < 3; ++c) std::copy(grey.begin(), grey.end(), rgb.begin() + c * kPlane);
  for (int stages : {1, 2}) {
    DenoiseSettings s = settingsFor(sigma, stages);
    // Colour's own threshold curve stays out of it: both calls take this one.
    s.chosen.push_back("thresholdFactor");
    const double sigmas[] = {sigma};
    const auto colour = denoise(rgb, kRows, kCols, 3, sigmas, s);
    auto expected = denoise(grey, kRows, kCols, sigma / std::sqrt(3.0), s);
    for (double& v : expected) v = std::clamp(v, 0.0, 1.0);
    for (int c = 0; c < 3; ++c) {
      double worst = 0;
      for (std::size_t k = 0; k < kPlane; ++k) worst = std::max(worst, std::abs(colour[c * kPlane + k] - expected[k]));
      EXPECT_LT(worst, stages == 1 ? 1e-9 : 1e-3) << "channel " << c << ", stages " << stages;
    }
  }
}

TEST(ColourDenoise, ChannelsKeepTheirOrderAndLoseTheirNoise) {
  const double sigma = 0.08;
  const auto clean = cleanColour();
  const auto noisy = withNoise(clean, {sigma, sigma, sigma}, 5);
  const double sigmas[] = {sigma};
  const auto out = denoise(noisy, kRows, kCols, 3, sigmas, settingsFor(sigma, 2));
  for (int c = 0; c < 3; ++c) {
    const double error = planeError(out, c, clean, c);
    EXPECT_LT(error, 0.5 * planeError(noisy, c, clean, c)) << "channel " << c;
    for (int other = 0; other < 3; ++other) {
      if (other != c) {
        EXPECT_LT(3 * error, planeError(out, c, clean, other)) << c << " against " << other;
      }
    }
  }
  for (double v : out) ASSERT_TRUE(v >= 0.0 && v <= 1.0);
}

TEST(ColourDenoise, OneNoiseLevelPerChannel) {
  const auto clean = cleanColour();
  const double sigma = 0.06;
  const auto noisy = withNoise(clean, {sigma, sigma, sigma}, 7);
  const DenoiseSettings s = settingsFor(sigma, 2);
  const double one[] = {sigma};
  const double three[] = {sigma, sigma, sigma};
  const auto a = denoise(noisy, kRows, kCols, 3, one, s);
  const auto b = denoise(noisy, kRows, kCols, 3, three, s);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);

  // Noise in blue only: saying so beats one level for all.
  const auto blueNoisy = withNoise(clean, {0.0, 0.0, 0.15}, 9);
  const double told[] = {0.0, 0.0, 0.15};
  const double uniform[] = {0.15};
  const auto byChannel = denoise(blueNoisy, kRows, kCols, 3, told, settingsFor(0.15, 2));
  const auto alike = denoise(blueNoisy, kRows, kCols, 3, uniform, settingsFor(0.15, 2));
  double errorTold = 0, errorAlike = 0;
  for (int c = 0; c < 3; ++c) {
    errorTold += std::pow(planeError(byChannel, c, clean, c), 2);
    errorAlike += std::pow(planeError(alike, c, clean, c), 2);
  }
  EXPECT_LT(errorTold, errorAlike);
}

TEST(ColourDenoiseParallel, EveryThreadCountGivesTheSameBits) {
  const double sigma = 0.1;
  const auto noisy = withNoise(cleanColour(), {sigma, 0.8 * sigma, 1.2 * sigma}, 11);
  const double sigmas[] = {sigma, 0.8 * sigma, 1.2 * sigma};
  DenoiseSettings s = settingsFor(sigma, 2);
  const auto reference = denoise(noisy, kRows, kCols, 3, sigmas, s);
  // One more count than one: the engine's own tests go through many (and this one runs under TSan).
  for (int threads : {4}) {
    s.threads = threads;
    EXPECT_EQ(std::memcmp(denoise(noisy, kRows, kCols, 3, sigmas, s).data(), reference.data(),
                          reference.size() * sizeof(double)),
              0)
        << threads << " threads";
  }
}

TEST(ColourDenoise, BadColourArgumentsAreNamed) {
  const auto image = cleanColour();
  const double one[] = {0.1};
  const double two[] = {0.1, 0.1};
  const double negative[] = {0.1, -0.1, 0.1};
  const double nan[] = {NAN};
  DenoiseSettings exact = settingsFor(0.1, 2);
  exact.exact = true;
  std::vector<double> infinite = image;
  infinite[5] = INFINITY;
  struct Case {
    const char* message;
    std::span<const double> image;
    int channels;
    std::span<const double> sigmas;
    DenoiseSettings settings;
  };
  const Case cases[] = {
      {"channels must be 1 (grey) or 3", image, 2, one, settingsFor(0.1, 2)},
      {"channels must be 1 (grey) or 3", image, 4, one, settingsFor(0.1, 2)},
      {"one per channel (3), was 2 values", image, 3, two, settingsFor(0.1, 2)},
      {"sigma must be finite numbers of at least 0", image, 3, negative, settingsFor(0.1, 2)},
      {"sigma must be finite numbers of at least 0", image, 3, nan, settingsFor(0.1, 2)},
      {"rows * cols * 3 values", std::span<const double>(image).first(2 * kPlane), 3, one, settingsFor(0.1, 2)},
      {"exact must be false for colour images", image, 3, one, exact},
      {"the image must hold finite values", infinite, 3, one, settingsFor(0.1, 2)},
  };
  for (const Case& c : cases) {
    try {
      denoise(c.image, kRows, kCols, c.channels, c.sigmas, c.settings);
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const DenoiseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  DenoiseSettings s;
  EXPECT_THROW(applySetting(s, "colourSpace", "lab"), DenoiseError);
  applySetting(s, "colourSpace", "luma");
  EXPECT_EQ(s.colourSpace, ColourSpace::luma);
}

}  // namespace
}  // namespace kolt
