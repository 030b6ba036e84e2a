// The high-level call: settings by name, the fitted search period, small
// images, and the same bits on every thread count.

#include "kolt/api/denoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kolt {
namespace {

std::vector<double> scene(int rows, int cols) {
  std::vector<double> pixels(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      pixels[i + j * rows] = 0.5 + 0.3 * std::sin(0.4 * i + 0.1 * j) + 0.05 * std::cos(2.3 * i * j);
  return pixels;
}

TEST(FittedSearchPeriod, IsTheDivisorOfTheLastColumnNearestToEight) {
  struct Case {
    int blockCols, period;
  };
  const Case cases[] = {
      {505, 8},   // 504 = 8 * 63
      {61, 6},    // 60: 6 and 10 are both 2 away, the smaller wins
      {55, 9},    // 54: 9
      {54, 8},    // 53 is prime: no divisor from 4 to 16
      {1, 8},     // a single block column
      {17, 8},    // 16
      {45, 11},   // 44: 11 (4 is further)
  };
  for (const Case& c : cases) EXPECT_EQ(fittedSearchPeriod(c.blockCols), c.period) << c.blockCols;
}

TEST(Denoise, EveryProfileGivesTheSameBitsOnEveryThreadCount) {
  const int rows = 40, cols = 68;  // 61 block columns of 8: the fast profile's period becomes 6
  const std::vector<double> image = scene(rows, cols);
  for (const std::string& profile : profileNames()) {
    for (bool exact : {false, true}) {
      DenoiseSettings settings = profileSettings(profile, 20.0 / 255.0);
      settings.exact = exact;
      settings.threads = 1;
      const auto one = denoise(image, rows, cols, 20.0 / 255.0, settings);
      for (int threads : {3, 0}) {
        settings.threads = threads;
        const auto many = denoise(image, rows, cols, 20.0 / 255.0, settings);
        EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(double)))
            << profile << (exact ? " exact" : " fast") << " on " << threads << " threads";
      }
    }
  }
}

TEST(Denoise, TwoStagesByDefaultOneOnRequest) {
  const std::vector<double> image = scene(24, 30);
  DenoiseSettings settings = profileSettings("default", 0.1);
  EXPECT_EQ(settings.stages, 2);
  const auto two = denoise(image, 24, 30, 0.1, settings);
  applySetting(settings, "stages", "1");
  const auto one = denoise(image, 24, 30, 0.1, settings);
  EXPECT_NE(0, std::memcmp(one.data(), two.data(), one.size() * sizeof(double)));
  // The second stage's blocks must fit the image, which the first stage's need not.
  settings.stages = 2;
  settings.wienerBlockSize = 12;
  const std::vector<double> small = scene(10, 30);
  try {
    denoise(small, 10, 30, 0.1, settings);
    ADD_FAILURE() << "a 12 x 12 block on 10 rows was accepted";
  } catch (const DenoiseError& e) {
    EXPECT_NE(std::string(e.what()).find("wienerBlockSize must not exceed the image's rows and columns"),
              std::string::npos)
        << e.what();
  }
}

TEST(Denoise, ClipCorrectionUndoesTheBiasOfClippedNoise) {
  // Near black and white, clipped noise averages away from the ends: the
  // estimate is biased unless clipCorrection undoes it.
  const int rows = 48, cols = 48;
  const double sigma = 0.1;
  std::vector<double> clean(rows * cols), noisy(clean.size());
  std::mt19937 rng(9);
  std::normal_distribution<double> gauss(0.0, sigma);
  for (int k = 0; k < rows * cols; ++k) {
    clean[k] = (k / rows) < cols / 2 ? 0.02 : 0.98;
    noisy[k] = std::clamp(clean[k] + gauss(rng), 0.0, 1.0);
  }
  DenoiseSettings settings = profileSettings("default", sigma);
  const auto meanError = [&](const std::vector<double>& out) {
    double sum = 0;
    for (std::size_t k = 0; k < out.size(); ++k) sum += std::abs(out[k] - clean[k]);
    return sum / static_cast<double>(out.size());
  };
  for (int stages : {1, 2}) {
    settings.stages = stages;
    settings.clipCorrection = 0;
    const double biased = meanError(denoise(noisy, rows, cols, sigma, settings));
    settings.clipCorrection = 1;
    const double corrected = meanError(denoise(noisy, rows, cols, sigma, settings));
    EXPECT_LT(corrected, 0.5 * biased) << stages << " stages";
  }
  settings.clipCorrection = 2;
  EXPECT_THROW(denoise(noisy, rows, cols, sigma, settings), DenoiseError);
}

TEST(Denoise, CutsTheSearchRadiusToSmallImages) {
  // 10 rows of 8 x 8 blocks: 3 block rows, below the default radius.
  const std::vector<double> image = scene(10, 30);
  DenoiseSettings settings = profileSettings("default", 0.1);
  const auto out = denoise(image, 10, 30, 0.1, settings);
  settings.searchRadius = 3;
  EXPECT_EQ(0, std::memcmp(out.data(), denoise(image, 10, 30, 0.1, settings).data(), out.size() * sizeof(double)));
}

TEST(Denoise, NamesTheSettingAndTheRuleItBreaks) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;  // part of the message
  };
  const Case settingCases[] = {
      {"searchRadius", "wide", "searchRadius must be an integer, was 'wide'"},
      {"kaiserBeta", "1e9", "kaiserBeta must be a number from 0 to 700"},
      {"noSuchThing", "1", "unknown parameter 'noSuchThing'"},
      {"transform", "fourier", "transform must be firstFixedPair, secondFixedPair or dct"},
      {"maxGroupSize", "0", "maxGroupSize must be at least 1, was 0"},
      {"fullSearchPeriod", "-2", "fullSearchPeriod must be at least 1, was -2"},  // as passed, not as read
      {"threads", "-1", "threads must be 0 (one per core) or more"},
      {"blockSize", "7", "blockSize must be 8 with transform=firstFixedPair"},
      {"stages", "3", "stages must be 1 or 2, was 3"},
      {"wienerBlockSize", "40", "wienerBlockSize must be from 1 to 32, was 40"},
      {"wienerBlockSize", "33", "wienerBlockSize must be from 1 to 32"},
      {"wienerMaxGroupSize", "128", "wienerMaxGroupSize must be from 1 to 64, was 128"},
      {"wienerSearchRadius", "-1", "wienerSearchRadius must be at least 0"},
      {"wienerRefStep", "0", "wienerRefStep must be at least 1, was 0"},
      {"wienerMatchThreshold", "-0.1", "wienerMatchThreshold must be a finite number of at least 0"},
      {"wienerKaiserBeta", "800", "wienerKaiserBeta must be a number from 0 to 700"},
      {"exact", "yes", "exact must be true, false, 1 or 0, was 'yes'"},
  };
  const std::vector<double> image = scene(32, 32);
  for (const Case& c : settingCases) {
    std::string message;
    try {
      DenoiseSettings settings = profileSettings("default", 0.1);
      applySetting(settings, c.name, c.value);
      denoise(image, 32, 32, 0.1, settings);
    } catch (const DenoiseError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << c.name << "=" << c.value << ": '" << message << "'";
  }
  DenoiseSettings settings;
  for (const auto& [text, value] : {std::pair{"true", true}, {"0", false}, {"1", true}, {"false", false}}) {
    applySetting(settings, "exact", text);
    EXPECT_EQ(settings.exact, value) << text;
  }
  EXPECT_THROW(profileSettings("nope", 0.1), DenoiseError);
  EXPECT_THROW(denoise(image, 32, 32, -1.0, profileSettings("default", 0.1)), DenoiseError);
  EXPECT_THROW(denoise(image, 31, 32, 0.1, profileSettings("default", 0.1)), DenoiseError);
}

// The check is asked between reference rows on the caller's thread; its
// answer ends the call with Cancelled, on either engine and thread count.
TEST(Denoise, CancellationThrowsCancelled) {
  const std::vector<double> image = scene(64, 48);
  for (bool exact : {false, true}) {
    for (int threads : {1, 4}) {
      DenoiseSettings settings = profileSettings("default", 0.1);
      settings.exact = exact;
      settings.threads = threads;
      int polls = 0;
      const CancellationCheck check{&polls, [](void* context) { return ++*static_cast<int*>(context) > 2; }};
      EXPECT_THROW(denoise(image, 64, 48, 0.1, settings, check), Cancelled);
      EXPECT_EQ(polls, 3);
    }
  }
}

}  // namespace
}  // namespace kolt
