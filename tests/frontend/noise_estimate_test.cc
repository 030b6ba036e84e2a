#include "kolt/frontend/noise_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise.h"
#include "bad_argument_cases.h"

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

// A scene on 0..1, column-major.
struct Scene {
  std::string name;
  int rows = 0, cols = 0;
  std::vector<double> pixels;
};

Scene photographCrop(const std::string& file, int row, int col, int rows, int cols) {
  const Image image = readImage(std::string(KOLT_IMAGES_DIR) + "/" + file);
  Scene s{file + " at (" + std::to_string(row) + ", " + std::to_string(col) + ")", rows, cols, {}};
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      s.pixels.push_back(image.pixels[static_cast<std::size_t>(row + i) + static_cast<std::size_t>(col + j) * image.rows]);
    }
  }
  return s;
}

Scene flatScene(int rows, int cols) {
  return {"flat " + std::to_string(rows) + " x " + std::to_string(cols), rows, cols,
          std::vector<double>(static_cast<std::size_t>(rows) * cols, 0.5)};
}

// Left half a gentle ramp, right half fine texture and a few edges: the
// texture holds far more fine detail than weak noise does.
Scene halfTexturedScene() {
  const int n = 128;
  Scene s{"half ramp, half texture", n, n, std::vector<double>(n * n)};
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      double v = 0.3 + 0.002 * i + 0.001 * j;
      if (j >= n / 2) v = 0.5 + 0.12 * std::sin(1.9 * i) * std::sin(2.3 * j) + ((i / 16 + j / 16) % 2 ? 0.15 : 0.0);
      s.pixels[i + j * n] = v;
    }
  }
  return s;
}

// Clipped to 0..1 and rounded to 8 bits, as in a saved PNG.
std::vector<double> asPng(std::vector<double> v) {
  for (double& x : v) x = std::round(std::clamp(x, 0.0, 1.0) * 255.0) / 255.0;
  return v;
}

// The stated bound: within 10 % at sigma >= 5 (0..255) on photographs with
// some smooth area, clipped or not; pure noise within 5 %. The crops hold
// texture next to smooth parts (coins on a plate, the photographer against the
// sky, handwriting on paper, a brick wall). A photograph has noise of its own,
// s0 (its estimate without added noise), which adds in quadrature.
TEST(NoiseEstimate, WithinItsBoundOnPhotographCropsAndScenes) {
  const struct {
    Scene scene;
    double bound;
  } cases[] = {
      {flatScene(128, 128), 0.05},
      {flatScene(6, 2000), 0.05},  // blocks cut short at the edge
      {halfTexturedScene(), 0.10},
      {photographCrop("coins.png", 40, 100, 256, 256), 0.10},
      {photographCrop("camera.png", 128, 128, 256, 256), 0.10},
      {photographCrop("text.png", 0, 0, 172, 256), 0.10},
      {photographCrop("brick.png", 128, 128, 256, 256), 0.10},
      {photographCrop("clock.png", 40, 100, 256, 256), 0.10},
  };
  for (const auto& c : cases) {
    const double own = estimateNoiseSigma(c.scene.pixels, c.scene.rows, c.scene.cols);
    for (double sigma255 : {5.0, 10.0, 25.0, 50.0}) {
      const double sigma = sigma255 / 255.0;
      const double total = std::hypot(sigma, own);
      const auto noisy = addGaussianNoise(c.scene.pixels, sigma, 1000 + static_cast<std::uint64_t>(sigma255));
      for (bool png : {false, true}) {
        SCOPED_TRACE(c.scene.name + ", sigma " + std::to_string(sigma255) + (png ? ", 8-bit" : ", unclipped"));
        const double estimate = estimateNoiseSigma(png ? asPng(noisy) : noisy, c.scene.rows, c.scene.cols);
        EXPECT_NEAR(estimate / total, 1.0, c.bound) << "estimate " << estimate * 255.0 << ", own noise " << own * 255.0;
      }
    }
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
}

TEST(NoiseEstimate, TinyAndConstantImages) {
  const double unit = std::sqrt(std::numbers::pi / 2);  // the estimate of one detail of 1
  const struct {
    const char* name;
    int rows, cols;
    std::vector<double> pixels;
    double expected;
  } cases[] = {
      {"2 x 2", 2, 2, {1, 0, 0, 1}, unit},
      {"3 x 3, last row and column left out", 3, 3, {1, 0, 9, 0, 1, -9, 9, 9, 9}, unit},
      // Two tiles, details 1 and 0: the mean, not the median, of |d|.
      {"2 x 4", 2, 4, {1, 0, 0, 1, 0, 0, 0, 0}, 0.5 * unit},
      {"2 x 2 constant", 2, 2, {0.7, 0.7, 0.7, 0.7}, 0.0},
      {"64 x 64 constant", 64, 64, std::vector<double>(64 * 64, 1.0), 0.0},
      {"64 x 64 zero", 64, 64, std::vector<double>(64 * 64, 0.0), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(estimateNoiseSigma(c.pixels, c.rows, c.cols), c.expected, 1e-15);
  }
}

// Sums of squares of huge pixels must not overflow into a different choice
// of blocks; tiny ones must not vanish.
TEST(NoiseEstimate, ScalesWithTheImage) {
  const Scene scene = photographCrop("coins.png", 100, 140, 64, 64);
  const auto noisy = addGaussianNoise(scene.pixels, 10.0 / 255.0, 5);
  const double base = estimateNoiseSigma(noisy, scene.rows, scene.cols);
  for (double factor : {1e-300, 1e-5, 1e300, -1.0, -1e300}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    std::vector<double> scaled = noisy;
    for (double& x : scaled) x *= factor;
    EXPECT_NEAR(estimateNoiseSigma(scaled, scene.rows, scene.cols) / (std::fabs(factor) * base), 1.0, 1e-12);
  }
}

TEST(NoiseEstimate, BadArgumentsAreRejected) {
  std::vector<double> huge(8 * 8);
  for (int k = 0; k < 64; ++k) huge[k] = (k % 8 + k / 8) % 2 ? 1e308 : -1e308;
  const test_support::BadArgumentCase cases[] = {
      {"one row", [] { estimateNoiseSigma(std::vector<double>(5), 1, 5); },
       "noise estimation needs an image of at least 2 x 2 pixels, got 1 x 5"},
      {"count", [] { estimateNoiseSigma(std::vector<double>(5), 2, 3); },
       "noise estimation needs 2 x 3 = 6 pixels, got 5"},
      {"NaN", [] { estimateNoiseSigma(std::vector<double>{0, 0, std::nan(""), 0}, 2, 2); },
       "noise estimation needs finite pixels; pixel (0, 1) is not"},
      {"infinity", [] { estimateNoiseSigma(std::vector<double>{0, 0, 0, 0, 0, 0, 0, -INFINITY, 0}, 3, 3); },
       "noise estimation needs finite pixels; pixel (1, 2) is not"},
      {"noise beyond the largest double", [&] { estimateNoiseSigma(huge, 8, 8); },
       "noise estimation: the pixel values (up to 1e+308 in magnitude) are too large for the estimate to be "
       "represented"},
  };
  test_support::expectRefused(cases);
}

}  // namespace
}  // namespace kolt
