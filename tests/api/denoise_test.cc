// The high-level call: settings by name, the fitted search period, small
// images, and the same bits on every thread count.

#include "kolt/api/denoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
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
  // A profile's second-stage block shrinks to a small image; one the caller
  // chose must fit.
  const std::vector<double> small = scene(6, 30);
  settings = profileSettings("default", 50.0 / 255.0);
  ASSERT_EQ(settings.wienerBlockSize, 8);
  for (double v : denoise(small, 6, 30, 50.0 / 255.0, settings)) ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
  applySetting(settings, "wienerBlockSize", "8");
  try {
    denoise(small, 6, 30, 0.1, settings);
    ADD_FAILURE() << "an 8 x 8 block on 6 rows was accepted";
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
  std::vector<double> unclipped(clean.size());
  for (int k = 0; k < rows * cols; ++k) unclipped[k] = clean[k] + gauss(rng);
  for (int stages : {1, 2}) {
    DenoiseSettings declared = settings;
    declared.stages = stages;
    declared.chosen.emplace_back("clipCorrection");
    declared.clipCorrection = 0;
    const std::vector<double> kept = denoise(noisy, rows, cols, sigma, declared);
    const std::vector<double> keptUnclipped = denoise(unclipped, rows, cols, sigma, declared);
    declared.clipCorrection = 1;
    const std::vector<double> corrected = denoise(noisy, rows, cols, sigma, declared);
    EXPECT_LT(meanError(corrected), 0.5 * meanError(kept)) << stages << " stages";
    // Not declared either way, the clipping is seen in the noisy image, and
    // noise that was never clipped is left as it is.
    DenoiseSettings undeclared = settings;
    undeclared.stages = stages;
    EXPECT_EQ(denoise(noisy, rows, cols, sigma, undeclared), corrected) << stages << " stages";
    EXPECT_EQ(denoise(unclipped, rows, cols, sigma, undeclared), keptUnclipped) << stages << " stages";
  }
  // The exact engine keeps the noise model it is given: clipping is undone
  // only when chosen.
  DenoiseSettings exact = settings;
  applySetting(exact, "exact", "true");
  DenoiseSettings exactDeclared = exact;
  applySetting(exactDeclared, "clipCorrection", "0");
  EXPECT_EQ(denoise(noisy, rows, cols, sigma, exact), denoise(noisy, rows, cols, sigma, exactDeclared));
  applySetting(exactDeclared, "clipCorrection", "1");
  EXPECT_LT(meanError(denoise(noisy, rows, cols, sigma, exactDeclared)),
            0.5 * meanError(denoise(noisy, rows, cols, sigma, exact)));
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
      {"coarsePasses", "9", "coarsePasses must be from 0 to 8, was 9"},
      {"coarsePasses", "-1", "coarsePasses must be from 0 to 8, was -1"},
      {"adaptToContent", "2", "adaptToContent must be 0 or 1, was 2"},
      {"thresholdRisk", "-1", "thresholdRisk must be 0 or 1, was -1"},
      {"wienerBlockSize", "40", "wienerBlockSize must be from 1 to 32, was 40"},
      {"wienerBlockSize", "33", "wienerBlockSize must be from 1 to 32"},
      {"wienerMaxGroupSize", "128", "wienerMaxGroupSize must be from 1 to 64, was 128"},
      {"wienerSearchRadius", "-1", "wienerSearchRadius must be at least 0"},
      {"wienerRefStep", "0", "wienerRefStep must be at least 1, was 0"},
      {"wienerMatchThreshold", "-0.1", "wienerMatchThreshold must be a finite number of at least 0"},
      {"wienerKaiserBeta", "800", "wienerKaiserBeta must be a number from 0 to 700"},
      // NaN or a negative value would switch thresholding or matching off.
      {"thresholdScale", "nan", "thresholdScale must be a finite number of at least 0, was nan"},
      {"thresholdScale", "-1", "thresholdScale must be a finite number of at least 0, was -1"},
      {"thresholdFactor", "nan", "thresholdFactor must be a finite number of at least 0, was nan"},
      {"thresholdFactor", "-0.5", "thresholdFactor must be a finite number of at least 0, was -0.5"},
      {"matchThreshold", "-nan", "matchThreshold must be a finite number of at least 0"},
      {"matchThreshold", "-1", "matchThreshold must be a finite number of at least 0, was -1"},
      {"prefilterFactor", "-2", "prefilterFactor must be a finite number of at least 0, was -2"},
      {"searchRadius", "-1", "searchRadius must be at least 0, was -1"},
      {"refStep", "0", "refStep must be at least 1, was 0"},
      {"stepSwitchCount", "-1", "stepSwitchCount must be at least 0, was -1"},
      {"predictiveRadius", "-1", "predictiveRadius must be at least 0, was -1"},
      // The caller's radius is not cut to the image as a profile's is.
      {"searchRadius", "26", "searchRadius must be at most the image's block rows, rows - blockSize + 1 = 25"},
      // Beyond any machine's memory: the setting, not "out of memory".
      {"predictiveRadius", "1048576", "predictiveRadius is too large"},
      {"maxGroupSize", "2147483647", "maxGroupSize is too large"},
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

TEST(Denoise, RefusesTheFirstNonFinitePixel) {
  struct Case {
    std::size_t index;
    double value;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {2 + 4 * 20, std::nan(""), "the pixel at row 3, column 5 (counting from 1) is NaN"},
      {0, inf, "the pixel at row 1, column 1 (counting from 1) is Inf"},
      {20 * 24 - 1, -inf, "the pixel at row 20, column 24 (counting from 1) is -Inf"},
  };
  for (const Case& c : cases) {
    std::vector<double> image = scene(20, 24);
    image[c.index] = c.value;
    image.back() = std::isinf(c.value) && c.value < 0 ? c.value : std::nan("");  // a later one is not named
    std::string message;
    try {
      denoise(image, 20, 24, 0.1, profileSettings("default", 0.1));
    } catch (const DenoiseError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

bool allFinite(const std::vector<double>& pixels) {
  return std::all_of(pixels.begin(), pixels.end(), [](double v) { return std::isfinite(v); });
}

TEST(Denoise, RefusesAGridThatLeavesPixelsUncovered) {
  // The grid steps by refStep, or by blockSize - 1 after a group that keeps
  // fewer than stepSwitchCount coefficients; the last block row and column
  // always hold reference blocks.  A 16-block group keeps at most 16 * 65.
  struct Case {
    int rows, cols, refStep, stepSwitchCount;
    bool refused;
  };
  const Case cases[] = {
      {48, 40, 9, 2, true},      // 292 pixels came back NaN
      {48, 40, 8, 2, false},     // a step of the block's side leaves no gap
      {16, 16, 9, 2, false},     // 9 block rows: the first and the last are 8 apart
      {17, 16, 9, 2, true},      // 10 block rows: 9 apart
      {16, 17, 9, 2, true},      // and the same across
      {48, 40, 9, 1041, false},  // no group reaches 1041: the step is always 7
      {48, 40, 9, 1040, true},   // a full group of 16 keeps 1040
  };
  for (const Case& c : cases) {
    DenoiseSettings settings = profileSettings("default", 0.1);
    applySetting(settings, "refStep", std::to_string(c.refStep));
    applySetting(settings, "stepSwitchCount", std::to_string(c.stepSwitchCount));
    const std::string label = std::to_string(c.rows) + " x " + std::to_string(c.cols) + ", refStep " +
                              std::to_string(c.refStep) + ", stepSwitchCount " + std::to_string(c.stepSwitchCount);
    if (c.refused) {
      try {
        denoise(scene(c.rows, c.cols), c.rows, c.cols, 0.1, settings);
        ADD_FAILURE() << label << ": accepted";
      } catch (const DenoiseError& e) {
        EXPECT_NE(std::string(e.what()).find("refStep must be at most blockSize = 8"), std::string::npos)
            << label << ": " << e.what();
      }
    } else {
      EXPECT_TRUE(allFinite(denoise(scene(c.rows, c.cols), c.rows, c.cols, 0.1, settings))) << label;
    }
  }
}

TEST(Denoise, FitsAProfilesBlockToSmallImages) {
  // Every profile on images below its block: a fitted block, never a word
  // about a setting the caller did not give, and a finite estimate that
  // removes noise.
  const std::pair<int, int> sizes[] = {{2, 2}, {3, 9}, {5, 5}, {7, 40}, {10, 10}};
  for (const std::string& profile : profileNames()) {
    for (const auto& [rows, cols] : sizes) {
      const std::vector<double> clean(static_cast<std::size_t>(rows) * cols, 0.5);
      std::vector<double> noisy = clean;
      for (std::size_t k = 0; k < noisy.size(); ++k) noisy[k] += 0.1 * std::sin(12.9898 * double(k) + 1.0);
      const std::string label = profile + " on " + std::to_string(rows) + " x " + std::to_string(cols);
      const DenoiseSettings settings = profileSettings(profile, 0.1);
      const FittedSettings fitted = settingsForImage(settings, rows, cols, 0.1);
      EXPECT_EQ(fitted.settings.blockSize, std::min({settings.blockSize, rows, cols})) << label;
      EXPECT_EQ(fitted.notes.empty(), settings.blockSize <= std::min(rows, cols)) << label;
      std::vector<double> out;
      ASSERT_NO_THROW(out = denoise(noisy, rows, cols, 0.1, settings)) << label;
      ASSERT_TRUE(allFinite(out)) << label;
      double before = 0, after = 0;
      for (std::size_t k = 0; k < out.size(); ++k) {
        before += (noisy[k] - clean[k]) * (noisy[k] - clean[k]);
        after += (out[k] - clean[k]) * (out[k] - clean[k]);
      }
      EXPECT_LT(after, before) << label;
    }
  }
  const FittedSettings five = settingsForImage(profileSettings("default", 0.1), 5, 5, 0.1);
  // The first stage's blocks, then the second stage's.
  ASSERT_EQ(five.notes.size(), 2u);
  EXPECT_NE(five.notes[0].find("using 5 x 5 blocks on the DCT"), std::string::npos) << five.notes[0];
  EXPECT_NE(five.notes[1].find("second stage's 8 x 8 blocks: using 5 x 5"), std::string::npos) << five.notes[1];
}

TEST(Denoise, RefusesSmallImagesNamingTheImageOrTheCallersSetting) {
  struct Case {
    int rows, cols;
    const char* name;  // a setting the caller gives, or nullptr
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {1, 40, nullptr, nullptr, "the 1 x 40 image (rows x columns) is too small: denoising needs at least 2 rows"},
      {40, 1, nullptr, nullptr, "the 40 x 1 image (rows x columns) is too small"},
      {5, 5, "blockSize", "8", "blockSize must be at most the image's smaller side, 5, for the 5 x 5 image"},
      {5, 5, "transform", "firstFixedPair", "the 5 x 5 image (rows x columns) is smaller than the 8 x 8 blocks of "
                                            "transform=firstFixedPair"},
      {5, 9, "groupTransform", "dctMatrices", "smaller than the 8 x 8 blocks of groupTransform=dctMatrices"},
  };
  for (const Case& c : cases) {
    DenoiseSettings settings = profileSettings("default", 0.1);
    if (c.name != nullptr) applySetting(settings, c.name, c.value);
    std::string message;
    try {
      denoise(scene(c.rows, c.cols), c.rows, c.cols, 0.1, settings);
    } catch (const DenoiseError& e) {
      message = e.what();
    }
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (c.name == nullptr) {
      EXPECT_EQ(message.find("blockSize"), std::string::npos) << message;
    }
  }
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
