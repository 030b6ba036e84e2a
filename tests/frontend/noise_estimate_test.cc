#include "kolt/frontend/noise_estimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

std::vector<double> smoothImage(int rows, int cols) {
  std::vector<double> v(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) v[i + j * rows] = 0.5 + 0.3 * std::sin(i / 20.0) * std::cos(j / 30.0) + 0.001 * j;
  }
  return v;
}

TEST(NoiseEstimate, RecoversKnownSigmaOnASmoothImage) {
  const int rows = 256, cols = 320;
  const auto clean = smoothImage(rows, cols);
  for (double sigma255 : {5.0, 10.0, 15.0, 25.0, 35.0, 50.0}) {
    SCOPED_TRACE("sigma " + std::to_string(sigma255) + "/255");
    const double sigma = sigma255 / 255.0;
    const auto noisy = addGaussianNoise(clean, sigma, static_cast<std::uint64_t>(sigma255));
    EXPECT_NEAR(estimateNoiseSigma(noisy, rows, cols) / sigma, 1.0, 0.1);
  }
}

TEST(NoiseEstimate, PlanesHaveNoDiagonalDetailAndOddEdgesAreLeftOut) {
  // 5 x 7: the details use rows 0..3 and columns 0..5 only.
  const int rows = 5, cols = 7;
  std::vector<double> plane(rows * cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) plane[i + j * rows] = 0.25 + 0.125 * i + 0.0625 * j;
  }
  EXPECT_EQ(estimateNoiseSigma(plane, rows, cols), 0.0);
  for (int j = 0; j < cols; ++j) plane[4 + j * rows] = 100.0;  // last row
  for (int i = 0; i < rows; ++i) plane[i + 6 * rows] = -100.0;  // last column
  EXPECT_EQ(estimateNoiseSigma(plane, rows, cols), 0.0);

  // 2 x 4: two details, 0.5 * |1 - 0 - 0 + 1| = 1 and 0; the median of an
  // even count is the mean of the middle pair.
  EXPECT_NEAR(estimateNoiseSigma(std::vector<double>{1, 0, 0, 1, 0, 0, 0, 0}, 2, 4), 0.5 / 0.6745, 1e-15);
}

TEST(NoiseEstimate, BadArgumentsAreRejected) {
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {"one row", [] { estimateNoiseSigma(std::vector<double>(5), 1, 5); },
       "noise estimation needs an image of at least 2 x 2 pixels, got 1 x 5"},
      {"count", [] { estimateNoiseSigma(std::vector<double>(5), 2, 3); },
       "noise estimation needs 2 x 3 = 6 pixels, got 5"},
      {"NaN", [] { estimateNoiseSigma(std::vector<double>{0, 0, std::nan(""), 0}, 2, 2); },
       "noise estimation needs finite pixels; pixel (0, 1) is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kolt
