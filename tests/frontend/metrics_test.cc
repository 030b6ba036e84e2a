/*
 * Checks psnr and ssim against closed-form values and, for ssim, against a slow direct evaluation
 * of the definition. Images are column-major vectors with the row and column counts passed
 * separately. A synthetic pattern at two phases supplies the image pair, which is compared both as
 * it is and transposed with the counts swapped.
 */
#include "kolt/frontend/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bad_argument_cases.h"

namespace kolt {
namespace {

// SSIM straight from its definition: every 11 x 11 window weighted by the
// normalised 2-D Gaussian, summed directly.
double referenceSsim(const std::vector<double>& a, const std::vector<double>& b, int rows, int cols) {
  double w1[11], total = 0.0;
  // Gaussian with a standard deviation of 1.5, as 2 * 1.5 * 1.5 = 4.5. total sums one axis only,
  // so the 2-D weight below is divided by total squared to make the 121 weights add up to 1.
  for (int k = 0; k < 11; ++k) total += (w1[k] = std::exp(-(k - 5) * (k - 5) / 4.5));
  long double sum = 0.0L;
  int windows = 0;
  // Only windows lying wholly inside the image count: 19 x 14 pixels give 9 * 4 = 36. Both sides
  // must be at least 11, or windows stays 0 and the final division has no meaning.
  for (int j0 = 0; j0 + 11 <= cols; ++j0) {
    for (int i0 = 0; i0 + 11 <= rows; ++i0) {
      long double ma = 0, mb = 0, saa = 0, sbb = 0, sab = 0;
      for (int i = 0; i < 11; ++i) {
        for (int j = 0; j < 11; ++j) {
          const long double w = w1[i] * w1[j] / (total * total);
          const double x = a[(i0 + i) + (j0 + j) * rows], y = b[(i0 + i) + (j0 + j) * rows];
          ma += w * x;
          mb += w * y;
          saa += w * x * x;
          sbb += w * y * y;
          sab += w * x * y;
        }
      }
      // Variance as the mean of squares minus the squared mean. The two terms nearly cancel in
      // flat areas, which is why the sums are kept in long double.
      const long double va = saa - ma * ma, vb = sbb - mb * mb, cov = sab - ma * mb;
      // The usual stabilising constants 0.01 squared and 0.03 squared, for a pixel range of 1.
      const long double c1 = 1e-4L, c2 = 9e-4L;
      sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  }
  return static_cast<double>(sum / windows);
}

std::vector<double> pattern(int rows, int cols, double phase) {
  std::vector<double> v(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      // Rows and columns vary differently, so mixing up the axes changes the result. Values stay
      // within 0.1..0.9, and phase shifts only the first sine.
      v[i + j * rows] = 0.5 + 0.3 * std::sin(0.7 * i + phase) * std::cos(0.23 * j * j) + 0.1 * std::sin(13.1 * (i + 2 * j));
    }
  }
  return v;
}

TEST(Psnr, IdenticalAndKnownCases) {
  const std::vector<double> a = {0.1, 0.2, 0.9};
  EXPECT_EQ(psnr(a, a), std::numeric_limits<double>::infinity());
  EXPECT_NEAR(psnr(std::vector<double>(10, 0.0), std::vector<double>(10, 0.1)), 20.0, 1e-12);
  // MSE (0.01 + 0.04) / 2 = 0.025.
  EXPECT_NEAR(psnr(std::vector<double>{0.0, 0.0}, std::vector<double>{0.1, -0.2}), 10 * std::log10(40.0), 1e-12);
  // The peak enters squared: (255 / 25.5)^2 = 100, hence 20 dB, the same as an error of 0.1 at the
  // default peak.
  EXPECT_NEAR(psnr(std::vector<double>(4, 0.0), std::vector<double>(4, 25.5), 255.0), 20.0, 1e-12);
}

// In the flat case the variances vanish and the second factor is c2 / c2 = 1, leaving (2 * 0.5 *
// 0.6 + 0.0001) / (0.25 + 0.36 + 0.0001).
TEST(Ssim, IdenticalConstantAndReferenceCases) {
  const int rows = 19, cols = 14;  // not square, so a transposed window shows
  const auto x = pattern(rows, cols, 0.0);
  const auto y = pattern(rows, cols, 0.4);
  EXPECT_NEAR(ssim(x, x, rows, cols), 1.0, 1e-12);
  // Flat images: only the luminance term is left.
  EXPECT_NEAR(ssim(std::vector<double>(121, 0.5), std::vector<double>(121, 0.6), 11, 11), 0.6001 / 0.6101, 1e-12);
  EXPECT_NEAR(ssim(x, y, rows, cols), referenceSsim(x, y, rows, cols), 1e-12);
  // A column-major image is not its transpose.
  std::vector<double> xt(x.size());
  for (int j = 0; j < cols; ++j) {
    // The transposed image has cols rows, so its stride is cols and the later calls pass the
    // counts in swapped order.
    for (int i = 0; i < rows; ++i) xt[j + i * cols] = x[i + j * rows];
  }
  const auto yt = [&] {
    std::vector<double> t(y.size());
    for (int j = 0; j < cols; ++j) {
      for (int i = 0; i < rows; ++i) t[j + i * cols] = y[i + j * rows];
    }
    return t;
  }();
  EXPECT_NEAR(ssim(xt, yt, cols, rows), referenceSsim(xt, yt, cols, rows), 1e-12);
}

TEST(Metrics, BadArgumentsAreRejected) {
  const std::vector<double> img(121, 0.5);
  // In the "ssim small" case 10 x 12 = 120 does not match the 121 pixels either; the expected text
  // fixes that the minimum size is reported first.
  const test_support::BadArgumentCase cases[] = {
      {"psnr sizes", [] { psnr(std::vector<double>(3), std::vector<double>(4)); },
       "psnr needs images of the same size, got 3 and 4 pixels"},
      {"psnr empty", [] { psnr({}, {}); }, "psnr needs at least one pixel"},
      {"psnr peak", [] { psnr(std::vector<double>(3), std::vector<double>(3), 0.0); },
       "psnr peak must be finite and > 0, was 0"},
      {"ssim small", [&] { ssim(img, img, 10, 12); }, "ssim needs images of at least 11 x 11 pixels, got 10 x 12"},
      {"ssim count", [&] { ssim(img, std::vector<double>(120), 11, 11); },
       "ssim needs two images of 11 x 11 = 121 pixels, got 121 and 120"},
  };
  test_support::expectRefused(cases);
}

}  // namespace
}  // namespace kolt
