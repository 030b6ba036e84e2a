// The coarse passes: halving and taking over the lowest frequencies keep
// levels and mass where they belong at every size and channel count, and on
// a smooth scene under strong noise they keep the second stage from falling
// below the first.  The flat share picks the images that need them below
// sigma 30, and the others run as they did.

#include "kolt/api/multiscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <numeric>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

struct Shape {
  int rows, cols, channels;
};
// Odd sides repeat their last row or column when halved.
constexpr Shape kShapes[] = {{8, 8, 1}, {7, 10, 1}, {9, 5, 3}, {33, 34, 3}};

TEST(CoarsePass, HalvingKeepsPlaneLevelsAndSizes) {
  for (const Shape& s : kShapes) {
    const std::size_t plane = static_cast<std::size_t>(s.rows) * s.cols;
    std::vector<double> image(plane * s.channels);
    for (std::size_t k = 0; k < image.size(); ++k) image[k] = 0.1 + 0.3 * static_cast<double>(k / plane);
    const auto half = halveImage(image, s.rows, s.cols, s.channels);
    const std::size_t halfPlane = static_cast<std::size_t>((s.rows + 1) / 2) * ((s.cols + 1) / 2);
    ASSERT_EQ(half.size(), halfPlane * s.channels) << s.rows << " x " << s.cols;
    for (std::size_t k = 0; k < half.size(); ++k) EXPECT_DOUBLE_EQ(half[k], 0.1 + 0.3 * static_cast<double>(k / halfPlane));
  }
}

TEST(CoarsePass, TakesOverTheCoarseLevelAndKeepsItsMassInPlace) {
  for (const Shape& s : kShapes) {
    const int hr = (s.rows + 1) / 2, hc = (s.cols + 1) / 2;
    const std::size_t plane = static_cast<std::size_t>(s.rows) * s.cols, halfPlane = std::size_t(hr) * hc;
    // A flat fine estimate under a flat coarse one of another level becomes that level.
    std::vector<double> fine(plane * s.channels, 0.25);
    std::vector<double> coarse(halfPlane * s.channels);
    for (std::size_t k = 0; k < coarse.size(); ++k) coarse[k] = 0.5 + 0.1 * static_cast<double>(k / halfPlane);
    takeCoarseFrequencies(fine, s.rows, s.cols, s.channels, coarse);
    for (std::size_t k = 0; k < fine.size(); ++k) {
      ASSERT_NEAR(fine[k], 0.5 + 0.1 * static_cast<double>(k / plane), 1e-12) << s.rows << " x " << s.cols << " at " << k;
    }
    if (hr < 5 || hc < 5) continue;
    // One coarse pixel raised by d, away from the borders, adds 4 d to the
    // last plane only, on the fine rows and columns 2 c - 3 ... 2 c + 4 that
    // its smoothed neighbourhood reaches.
    std::vector<double> structured(plane * s.channels);
    for (std::size_t k = 0; k < structured.size(); ++k) structured[k] = std::sin(0.7 * static_cast<double>(k));
    std::vector<double> lifted = halveImage(structured, s.rows, s.cols, s.channels);
    const int ci = hr / 2, cj = hc / 2, last = s.channels - 1;
    lifted[last * halfPlane + ci + std::size_t(cj) * hr] += 0.2;
    std::vector<double> out = structured;
    takeCoarseFrequencies(out, s.rows, s.cols, s.channels, lifted);
    double added = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      const double change = out[k] - structured[k];
      const int c = static_cast<int>(k / plane), i = static_cast<int>(k % plane) % s.rows,
                j = static_cast<int>(k % plane) / s.rows;
      if (c != last || i < 2 * ci - 3 || i > 2 * ci + 4 || j < 2 * cj - 3 || j > 2 * cj + 4) {
        ASSERT_NEAR(change, 0.0, 1e-12) << "plane " << c << " row " << i << " column " << j;
      }
      added += change;
    }
    EXPECT_NEAR(added, 4 * 0.2, 1e-9) << s.rows << " x " << s.cols;
  }
}

TEST(CoarsePass, AProfilesSettingsChosenByNameGiveTheProfilesResult) {
  // Chosen thresholds are refitted at the coarse levels in proportion to the
  // profile's, so handing a profile's values back changes nothing.
  const int rows = 72, cols = 80;
  std::vector<double> image(static_cast<std::size_t>(rows) * cols);
  for (std::size_t k = 0; k < image.size(); ++k) image[k] = 0.5 + 0.3 * std::sin(0.05 * static_cast<double>(k));
  const double sigma = 40.0 / 255.0;
  const std::vector<double> noisy = addGaussianNoise(image, sigma, 7);
  DenoiseSettings profile = profileSettings("default", sigma);
  ASSERT_GT(profile.coarsePasses, 0);
  DenoiseSettings chosen = profile;
  for (const char* name : {"thresholdFactor", "matchThreshold", "searchRadius"}) chosen.chosen.emplace_back(name);
  EXPECT_EQ(denoise(noisy, rows, cols, sigma, profile), denoise(noisy, rows, cols, sigma, chosen));
}

// A smooth scene: a slow ramp, a soft bright disc and a faint wave.
std::vector<double> smoothScene(int rows, int cols) {
  std::vector<double> pixels(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i) {
      const double r = std::hypot(i - 0.45 * rows, j - 0.55 * cols) / (0.25 * rows);
      pixels[i + std::size_t(j) * rows] = 0.3 + 0.2 * j / cols + 0.3 / (1 + std::pow(r, 6)) +
                                          0.03 * std::sin(0.08 * i + 0.05 * j);
    }
  return pixels;
}

// A grey scene and the same scene in three shades, the cases the smooth-scene
// tests run on; `clipped`: the noisy image clipped to 0..1 and the clipping
// not declared.
struct SceneCase {
  const char* what;
  const std::vector<double>* clean;
  int channels;
  double sigma = 50.0 / 255.0;
  bool clipped = false;
};

std::vector<double> inThreeShades(const std::vector<double>& grey) {
  std::vector<double> rgb;
  for (double shade : {1.0, 0.8, 0.6})
    for (double v : grey) rgb.push_back(shade * v);
  return rgb;
}

TEST(CoarsePass, TheSecondStageStaysAboveTheFirstOnASmoothSceneAtStrongNoise) {
  const int rows = 128, cols = 160;
  const std::vector<double> grey = smoothScene(rows, cols);
  const std::vector<double> rgb = inThreeShades(grey);
  // Near black, where clipping biased the noisy mean that both stages
  // estimate, the second better: left biased it came out below the first.
  std::vector<double> dark = grey;
  for (double& v : dark) v *= 0.1;
  const SceneCase cases[] = {{"grey", &grey, 1},
                             {"colour", &rgb, 3},
                             {"dark grey, clipped", &dark, 1, 25.0 / 255.0, true}};
  for (const SceneCase& c : cases) {
    std::vector<double> noisy = addGaussianNoise(*c.clean, c.sigma, 20261225);
    if (c.clipped) {
      for (double& v : noisy) v = std::clamp(v, 0.0, 1.0);
    }
    const auto score = [&](const char* profile, std::vector<std::pair<const char*, const char*>> sets) {
      DenoiseSettings settings = profileSettings(profile, c.sigma);
      for (const auto& [name, value] : sets) applySetting(settings, name, value);
      return psnr(*c.clean, denoise(noisy, rows, cols, c.channels, std::vector<double>{c.sigma}, settings));
    };
    for (const std::string& profile : profileNames()) {
      const double first = score(profile.c_str(), {{"stages", "1"}, {"coarsePasses", "0"}});
      // The grey scene shows the fault: without the coarse passes the second stage loses.
      if (profile == "default" && c.channels == 1 && !c.clipped) {
        EXPECT_LT(score("default", {{"coarsePasses", "0"}}), first) << c.what;
      }
      const double both = score(profile.c_str(), {});
      RecordProperty(std::string(c.what) + "_" + profile, std::to_string(both - first));
      EXPECT_GE(both, first + 0.5) << c.what << " " << profile << ": first stage " << first << " dB, both " << both;
      if (c.clipped) {
        // Seen as clipped, the bias is undone: far above the result that
        // keeps it, and the second stage above the first with its coarse passes.
        EXPECT_GT(both, score(profile.c_str(), {{"clipCorrection", "0"}}) + 3.0) << c.what << " " << profile;
        EXPECT_GE(both, score(profile.c_str(), {{"stages", "1"}})) << c.what << " " << profile;
      }
    }
  }
}

// Detail everywhere: a random field of strong contrast.
std::vector<double> texturedScene(int rows, int cols) {
  std::vector<double> pixels = addGaussianNoise(std::vector<double>(std::size_t(rows) * cols, 0.5), 0.2, 99);
  for (double& v : pixels) v = std::clamp(v, 0.0, 1.0);
  return pixels;
}

TEST(CoarsePass, TheFlatShareTellsFlatImagesFromDetailedOnes) {
  const double sigma = 25.0 / 255.0;
  const std::vector<double> smooth = smoothScene(128, 160), textured = texturedScene(128, 160);
  struct Case {
    const char* what;
    std::vector<double> image;
    int rows, cols;
    double sigma, low, high;
  };
  const Case cases[] = {
      {"smooth scene", addGaussianNoise(smooth, sigma, 5), 128, 160, sigma, 0.85, 1.0},
      {"textured scene", addGaussianNoise(textured, sigma, 5), 128, 160, sigma, 0.0, 0.05},
      // Stronger noise hides weaker structure.
      {"textured scene under noise of 0.5", addGaussianNoise(textured, 0.5, 5), 128, 160, 0.5, 0.9, 1.0},
      {"no noise", smooth, 128, 160, 0.0, 0.0, 0.0},
      {"no whole tile", std::vector<double>(14 * 40, 0.5), 14, 40, sigma, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const double share = flatFraction(c.image, c.rows, c.cols, c.sigma);
    RecordProperty(c.what, std::to_string(share));
    EXPECT_GE(share, c.low) << c.what;
    EXPECT_LE(share, c.high) << c.what;
  }
  // Large enough to be shared out: a smooth left half and a textured right
  // half, its tile columns split unevenly among the threads.
  const int rows = 256, cols = 600;
  std::vector<double> mixed = smoothScene(rows, cols);
  const std::vector<double> texture = texturedScene(rows, cols);
  std::copy(texture.begin() + rows * (cols / 2), texture.end(), mixed.begin() + rows * (cols / 2));
  mixed = addGaussianNoise(mixed, sigma, 7);
  const double alone = flatFraction(mixed, rows, cols, sigma, 1);
  EXPECT_GT(alone, 0.3);
  EXPECT_LT(alone, 0.7);
  for (int threads : {2, 3, 7, 16}) EXPECT_EQ(flatFraction(mixed, rows, cols, sigma, threads), alone) << threads;
}

TEST(CoarsePass, BelowSigma30OnlyFlatImagesTakeThemAndTheirSecondStageGains) {
  const int rows = 128, cols = 160;
  const double sigma = 25.0 / 255.0;
  const auto run = [&](const std::vector<double>& clean, int channels, const char* profile,
                       std::vector<std::pair<const char*, const char*>> sets) {
    const std::vector<double> noisy = addGaussianNoise(clean, sigma, 20261226);
    DenoiseSettings settings = profileSettings(profile, sigma);
    for (const auto& [name, value] : sets) applySetting(settings, name, value);
    return denoise(noisy, rows, cols, channels, std::vector<double>{sigma}, settings);
  };
  // A detailed image runs exactly as without the adaptation but for the
  // threshold its measured risk chose: it pays no coarse passes.
  const std::vector<double> textured = texturedScene(rows, cols);
  const std::vector<double> adapted = run(textured, 1, "default", {});
  bool asAThresholdScale = false;
  for (const char* scale : {"1", "0.9", "0.8"}) {
    asAThresholdScale = asAThresholdScale ||
                        adapted == run(textured, 1, "default", {{"adaptToContent", "0"}, {"thresholdScale", scale}});
  }
  EXPECT_TRUE(asAThresholdScale);
  const std::vector<double> grey = smoothScene(rows, cols);
  const std::vector<double> rgb = inThreeShades(grey);
  for (const SceneCase& c : {SceneCase{"grey", &grey, 1}, SceneCase{"colour", &rgb, 3}}) {
    const char* what = c.what;
    for (const std::string& profile : profileNames()) {
      const auto score = [&](std::vector<std::pair<const char*, const char*>> sets) {
        return psnr(*c.clean, run(*c.clean, c.channels, profile.c_str(), std::move(sets)));
      };
      const double both = score({});
      const double first = score({{"stages", "1"}});
      RecordProperty(std::string(what) + "_" + profile + "_sigma25", std::to_string(both - first));
      EXPECT_GE(both, first + 0.2) << what << " " << profile << ": first stage " << first << " dB, both " << both;
      if (profile == "default") {
        const double plain = score({{"adaptToContent", "0"}});
        EXPECT_GE(both, plain + 0.2) << what << ": adapted " << both << " dB, as the profile " << plain;
      }
    }
  }
}

}  // namespace
}  // namespace kolt
