// The threshold chosen by its measured risk: the estimate tells a better
// candidate from a worse one, the sample comes from where it should, and on
// a scene whose detail is grain at the noise's amplitude the denoiser takes
// a lower threshold and gains, while regular detail keeps the profile's.

#include "kolt/api/threshold_risk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

TEST(ThresholdRisk, TheSampleIsFourCropsSpreadOverThePlane) {
  struct Case {
    int rows, cols, side;
  };
  // About a 16th of the plane in all, from 32 to 64 on a side, at most half
  // of each side of the plane, none below 32.
  for (const Case c : {Case{1200, 1000, 64}, Case{300, 400, 43}, Case{100, 90, 32}, Case{60, 200, 0}}) {
    std::vector<double> plane(std::size_t(c.rows) * c.cols);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = double(i);
    const RiskSample sample = riskSample(plane, c.rows, c.cols);
    EXPECT_EQ(sample.cols, c.side) << c.rows << " x " << c.cols;
    EXPECT_EQ(sample.rows, 4 * c.side) << c.rows << " x " << c.cols;
    if (c.side == 0) continue;
    // Each crop's first pixel (k = top-left, top-right, bottom-left, bottom-right quarter).
    for (int k = 0; k < 4; ++k) {
      const int top = (2 * (k / 2) + 1) * c.rows / 4 - c.side / 2;
      const int left = (2 * (k % 2) + 1) * c.cols / 4 - c.side / 2;
      EXPECT_EQ(sample.pixels[std::size_t(k) * c.side], plane[std::size_t(left) * c.rows + top]) << k;
    }
  }
}

TEST(ThresholdRisk, TheEstimateTellsTheBetterCandidateAndItsRisk) {
  // A flat plane under noise: "denoising" by the identity keeps all the noise
  // of the recorrupted sample, (1 + 0.25) sigma^2 per pixel; the flat level
  // itself has no risk.
  const int rows = 1024, cols = 1024;
  const double sigma = 0.05;
  const std::vector<double> plane = addGaussianNoise(std::vector<double>(rows * cols, 0.5), sigma, 3);
  const FirstStageAt stage = [](std::span<const double> sample, int, int, double, double scale) {
    return scale == 1.0 ? std::vector<double>(sample.begin(), sample.end()) : std::vector<double>(sample.size(), 0.5);
  };
  const double candidates[] = {1.0, 0.9};
  const ThresholdRisk risk = measureThresholdRisk(plane, rows, cols, sigma, candidates, stage);
  EXPECT_EQ(risk.scale, 0.9);
  ASSERT_EQ(risk.excess.size(), 2u);
  EXPECT_EQ(risk.excess[0], 0.0);
  EXPECT_NEAR(risk.excess[1], -1.25, 0.1);
  // The next candidate is measured only while the last lowered the risk.
  const double descending[] = {0.9, 1.0, 0.8};
  const ThresholdRisk stopped = measureThresholdRisk(plane, rows, cols, sigma, descending, stage);
  EXPECT_EQ(stopped.scale, 0.9);
  EXPECT_EQ(stopped.excess.size(), 2u);
  // Too small a plane, or no noise: the first candidate.
  EXPECT_EQ(measureThresholdRisk(std::span(plane).first(60 * 200), 60, 200, sigma, candidates, stage).scale, 1.0);
  EXPECT_EQ(measureThresholdRisk(plane, rows, cols, 0.0, candidates, stage).scale, 1.0);
}

TEST(ThresholdRisk, ClippedNoiseIsNotMeasuredWhereClippingBiasedIt) {
  // Left half black, right half grey, the noise clipped at 0.  Candidate 1
  // gives the clean image, 0.9 the clipped noise's mean on the black half:
  // measured against the clipped target, that mean looks better.
  const int rows = 256, cols = 256;
  const double sigma = 0.05;
  std::vector<double> clean(std::size_t(rows) * cols, 0.5);
  std::fill(clean.begin(), clean.begin() + std::size_t(rows) * (cols / 2), 0.0);
  std::vector<double> plane = addGaussianNoise(clean, sigma, 5);
  for (double& v : plane) v = std::max(v, 0.0);
  const double clippedMean = sigma / std::sqrt(2.0 * 3.141592653589793);
  const FirstStageAt stage = [&](std::span<const double> sample, int, int, double, double scale) {
    std::vector<double> out(sample.size());
    for (std::size_t i = 0; i < sample.size(); ++i) out[i] = sample[i] > 0.25 ? 0.5 : scale == 1.0 ? 0.0 : clippedMean;
    return out;
  };
  const double candidates[] = {1.0, 0.9};
  EXPECT_EQ(measureThresholdRisk(plane, rows, cols, sigma, candidates, stage, false).scale, 0.9);
  EXPECT_EQ(measureThresholdRisk(plane, rows, cols, sigma, candidates, stage, true).scale, 1.0);
}

TEST(ThresholdRisk, GrainAtTheNoisesAmplitudeTakesALowerThresholdAndGains) {
  const int rows = 128, cols = 160;
  const double sigma = 10.0 / 255.0;
  // Grain: a ramp under independent specks of the noise's own amplitude,
  // which the profile's threshold removes with the noise.  Regular detail:
  // stripes, which every group of matched blocks repeats.
  std::vector<double> ramp(std::size_t(rows) * cols), stripes(ramp.size());
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      ramp[std::size_t(j) * rows + i] = 0.3 + 0.4 * j / cols;
      stripes[std::size_t(j) * rows + i] = 0.5 + 0.3 * std::sin(0.9 * i + 0.3 * j);
    }
  }
  const std::vector<double> grain = addGaussianNoise(ramp, sigma, 11);
  const auto run = [&](const std::vector<double>& clean, const char* adapt) {
    DenoiseSettings settings = profileSettings("default", sigma);
    applySetting(settings, "adaptToContent", adapt);
    return psnr(clean, denoise(addGaussianNoise(clean, sigma, 12), rows, cols, sigma, settings));
  };
  const double adapted = run(grain, "1"), plain = run(grain, "0");
  RecordProperty("grain_gain", std::to_string(adapted - plain));
  EXPECT_GE(adapted, plain + 0.2) << "grain: adapted " << adapted << " dB, as the profile " << plain;
  // The threshold the call takes is the one adaptedThresholdScale reports.
  const std::vector<double> noisy = addGaussianNoise(grain, sigma, 12);
  const DenoiseSettings profile = profileSettings("default", sigma);
  const double scale = adaptedThresholdScale(noisy, rows, cols, sigma, profile);
  EXPECT_LT(scale, 1.0);
  DenoiseSettings given = profile;
  applySetting(given, "thresholdScale", std::to_string(scale));
  EXPECT_EQ(denoise(noisy, rows, cols, sigma, given), denoise(noisy, rows, cols, sigma, profile));
  EXPECT_EQ(run(stripes, "1"), run(stripes, "0"));
}

}  // namespace
}  // namespace kolt
