// kolt::denoisePoisson: the model's checks, an unbiased mean at low counts,
// the mix of fine and coarse bins, colour, and the same bits on any thread count.

#include "kolt/api/poisson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

constexpr int kSide = 96;

double meanSquare(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return s / static_cast<double>(a.size());
}

// A smooth scene of `peak` counts at most (gentle shading and a soft disc),
// and a detailed one (stripes two pixels wide and a checkerboard).
std::vector<double> smooth(double peak) {
  std::vector<double> y(kSide * kSide);
  for (int j = 0; j < kSide; ++j) {
    for (int i = 0; i < kSide; ++i) {
      const double r = std::hypot(i - 48.0, j - 40.0);
      y[i + j * kSide] = peak * (0.3 + 0.3 * j / kSide + 0.4 / (1 + std::exp((r - 25) / 4)));
    }
  }
  return y;
}

std::vector<double> detailed(double peak) {
  std::vector<double> y(kSide * kSide);
  for (int j = 0; j < kSide; ++j) {
    for (int i = 0; i < kSide; ++i) {
      y[i + j * kSide] = peak * (j < 48 ? ((i / 2) % 2 ? 0.9 : 0.2) : (((i / 3) + (j / 3)) % 2 ? 0.8 : 0.3));
    }
  }
  return y;
}

TEST(DenoisePoisson, TheMeanSurvivesAtOneCount) {
  // The algebraic inverse would lose about a fifth of it.
  const std::vector<double> y(kSide * kSide, 1.0);
  const PoissonGaussian model{1.0, 0.0, 0.0};
  const std::vector<double> out = denoisePoisson(addPoissonGaussianNoise(y, model, 1), kSide, kSide, 1, {&model, 1});
  double sum = 0;
  for (double v : out) sum += v;
  EXPECT_NEAR(sum / static_cast<double>(out.size()), 1.0, 0.03);
}

TEST(DenoisePoisson, ChoosesCoarseBinsForSmoothScenesAndFineOnesForDetail) {
  // At one count the passes with the mix of bins do at least as well as the
  // fine passes alone on both scenes, and clearly better on the smooth one.
  const PoissonGaussian model{1.0, 0.0, 0.0};
  for (bool isSmooth : {true, false}) {
    const std::vector<double> y = isSmooth ? smooth(2.0) : detailed(2.0);
    const std::vector<double> z = addPoissonGaussianNoise(y, model, 4);
    PoissonRequest fixed;
    fixed.passes = {6, 0.3, 4};  // what the mix runs on its fine bins at one count
    PoissonRequest mixed;
    mixed.mixBins = true;
    const double automatic = meanSquare(denoisePoisson(z, kSide, kSide, 1, {&model, 1}, mixed), y);
    const double fine = meanSquare(denoisePoisson(z, kSide, kSide, 1, {&model, 1}, fixed), y);
    EXPECT_LE(automatic, fine * (isSmooth ? 0.9 : 1.0)) << (isSmooth ? "smooth" : "detailed");
  }
}

TEST(DenoisePoisson, BelowOneCountShortPassesUnlessTheSceneIsSparseAndBright) {
  // A scene under one count takes half its passes on the fast profile; a
  // dark field with a few bright spots (deep sky) keeps the long mix, unless
  // it is darker still (under 0.06 counts).
  std::vector<double> sparse(kSide * kSide, 0.05);
  for (int j = 0; j < kSide; ++j) {
    for (int i = 0; i < kSide; ++i) {
      if (std::hypot((i % 32) - 16.0, (j % 32) - 16.0) < 4) sparse[i + j * kSide] = 12.0;
    }
  }
  std::vector<double> darker = sparse;
  for (double& v : darker) v *= 0.08;  // 0.05 counts on average
  const PoissonGaussian model{1.0, 0.04, 0.0};
  PoissonRequest shortFast;
  shortFast.profile = "fast";
  shortFast.passes = {3, 0.3, 3};  // half of (6, 0.3, 4), ending on whole pixels
  PoissonRequest darkShortFast = shortFast;
  darkShortFast.passes = {4, 0.2, 4};  // half of (8, 0.2, 5)
  PoissonRequest mixed;
  mixed.mixBins = true;
  const struct {
    const char* name;
    std::vector<double> scene;
    const PoissonRequest& expected;
  } cases[] = {{"smooth", smooth(1.5), shortFast}, {"sparse", sparse, mixed}, {"sparse and darker", darker, darkShortFast}};
  for (const auto& c : cases) {
    const std::vector<double> z = addPoissonGaussianNoise(c.scene, model, 9);
    EXPECT_EQ(denoisePoisson(z, kSide, kSide, 1, {&model, 1}), denoisePoisson(z, kSide, kSide, 1, {&model, 1}, c.expected))
        << c.name;
  }
}

TEST(DenoisePoisson, FromOneToFiveCountsThePassesRunOnASparserGrid) {
  // From 1.0 to 1.3 counts the short passes on the default profile, above
  // them all the passes; up to 5 counts on every fifth block of the first
  // stage and every seventh of the second, unless the caller chose the step.
  struct Case {
    const char* name;
    double peak;  // smooth()'s mean is about 0.54 of it
    PoissonPasses passes;
    std::vector<std::pair<std::string, std::string>> chosen, expected;
  };
  const std::vector<Case> cases = {
      {"1.1 counts", 2.1, {3, 0.3, 3}, {}, {{"refStep", "5"}, {"wienerRefStep", "7"}}},
      {"3 counts", 5.6, {3, 0.5, 2}, {}, {{"refStep", "5"}, {"wienerRefStep", "7"}}},
      {"3 counts, the caller's step", 5.6, {3, 0.5, 2}, {{"refStep", "3"}}, {{"refStep", "3"}, {"wienerRefStep", "7"}}},
      {"7 counts: the profile's grid", 13.0, {2, 0.7, 1}, {}, {}},
  };
  const PoissonGaussian model{1.0, 0.04, 0.0};
  for (const Case& c : cases) {
    const std::vector<double> z = addPoissonGaussianNoise(smooth(c.peak), model, 5);
    PoissonRequest automatic;
    automatic.settings = c.chosen;
    PoissonRequest expected;
    expected.passes = c.passes;
    expected.settings = c.expected;
    EXPECT_EQ(denoisePoisson(z, kSide, kSide, 1, {&model, 1}, automatic),
              denoisePoisson(z, kSide, kSide, 1, {&model, 1}, expected))
        << c.name;
  }
}

TEST(DenoisePoisson, ColourTakesAModelPerChannel) {
  std::vector<double> y = smooth(30.0);
  const std::vector<double> g = detailed(15.0), b = smooth(60.0);
  y.insert(y.end(), g.begin(), g.end());
  y.insert(y.end(), b.begin(), b.end());
  const PoissonGaussian models[] = {{1.0, 1.0, 0.0}, {2.0, 0.0, 0.0}, {0.5, 4.0, 10.0}};
  std::vector<double> z(y.size());
  const std::size_t plane = kSide * kSide;
  for (int c = 0; c < 3; ++c) {
    const auto part = addPoissonGaussianNoise(std::vector<double>(y.begin() + c * plane, y.begin() + (c + 1) * plane),
                                              models[c], 7 + c);
    std::copy(part.begin(), part.end(), z.begin() + c * plane);
    for (std::size_t k = c * plane; k < (c + 1) * plane; ++k) y[k] += models[c].offset;
  }
  const std::vector<double> out = denoisePoisson(z, kSide, kSide, 3, models);
  EXPECT_LT(meanSquare(out, y), meanSquare(z, y) / 4);
}

TEST(DenoisePoisson, TheBitsDoNotDependOnTheThreadCount) {
  // Large enough for the per-pixel work to be split over the threads.
  const int side = 288;
  std::vector<double> y(static_cast<std::size_t>(side) * side);
  for (std::size_t k = 0; k < y.size(); ++k) y[k] = 20 + 15 * std::sin(0.07 * static_cast<double>(k % side)) * std::cos(0.05 * static_cast<double>(k / side));
  const PoissonGaussian model{1.0, 2.0, 0.0};
  const std::vector<double> z = addPoissonGaussianNoise(y, model, 12);
  std::vector<double> first;
  for (const char* threads : {"1", "3"}) {
    PoissonRequest request;
    request.settings = {{"threads", threads}};
    const std::vector<double> out = denoisePoisson(z, side, side, 1, {&model, 1}, request);
    if (first.empty()) {
      first = out;
    } else {
      EXPECT_EQ(out, first) << threads << " threads";
    }
  }
}

TEST(DenoisePoisson, BadModelsAndImagesAreRefusedByName) {
  const std::vector<double> z(64 * 64, 3.0);
  const PoissonGaussian good{1.0, 0.0, 0.0};
  const struct {
    std::vector<PoissonGaussian> models;
    int channels;
    std::size_t pixels;
    const char* message;
  } cases[] = {
      {{{-1.0, 0.0, 0.0}}, 1, z.size(), "gain must be a finite number of at least 0, was -1"},
      {{good, good, {1.0, NAN, 0.0}}, 3, 3 * z.size(), "channel 2: readNoiseVariance must be"},
      {{good, good}, 3, 3 * z.size(), "once or once per channel (3)"},
      {{good}, 2, z.size(), "channels must be 1"},
      {{good}, 1, z.size() - 1, "rows * cols * channels"},
  };
  for (const auto& c : cases) {
    const std::vector<double> image(c.pixels, 3.0);
    try {
      denoisePoisson(image, 64, 64, c.channels, c.models);
      ADD_FAILURE() << c.message;
    } catch (const DenoiseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kolt
