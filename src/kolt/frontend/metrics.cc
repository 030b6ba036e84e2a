/*
 * Scores how close two images are, either from their mean squared error or from local means,
 * variances and covariance. For the second, ssim forms the pixelwise products, sends both images
 * and the three products through the same filterValid with the taps of gaussianTaps, and combines
 * the five resulting maps position by position. Both entry points check sizes before they index a
 * pixel, and no state is kept between calls.
 */
#include "kolt/frontend/metrics.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {
namespace {

constexpr int kWindow = 11;
constexpr int kRadius = kWindow / 2;
constexpr double kWindowSigma = 1.5;
constexpr double kC1 = (0.01 * 1.0) * (0.01 * 1.0);
constexpr double kC2 = (0.03 * 1.0) * (0.03 * 1.0);

std::string show(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

std::vector<double> gaussianTaps() {
  std::vector<double> taps(kWindow);
  double sum = 0.0;
  for (int k = 0; k < kWindow; ++k) {
    const double d = k - kRadius;
    taps[k] = std::exp(-(d * d) / (2.0 * kWindowSigma * kWindowSigma));
    sum += taps[k];
  }
  // Weights that sum to 1 let a flat image pass the filter unchanged, which the variances in ssim,
  // taken as mean of squares minus squared mean, rely on.
  for (double& t : taps) t /= sum;
  return taps;
}

// The window-weighted means of `image` at every position where the window
// fits: out((rows - 10) x (cols - 10)), column-major, by two 1-D passes.
std::vector<double> filterValid(const std::vector<double>& image, int rows, int cols,
                                const std::vector<double>& taps) {
  // Both sides must be at least kWindow, which ssim checks beforehand: 11 rows give one output
  // row, 20 give 10.
  const int outRows = rows - kWindow + 1;
  const int outCols = cols - kWindow + 1;
  const auto ur = static_cast<std::size_t>(rows);
  const auto uo = static_cast<std::size_t>(outRows);
  // Down the columns first (contiguous in column-major), then across.
  std::vector<double> down(uo * static_cast<std::size_t>(cols));
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < outRows; ++i) {
      long double s = 0.0L;
      // Output row i weighs input rows i to i + 10, so it is centred on input row i + kRadius.
      for (int k = 0; k < kWindow; ++k) s += static_cast<long double>(taps[k]) * image[(i + k) + j * ur];
      down[i + j * uo] = static_cast<double>(s);
    }
  }
  std::vector<double> out(uo * static_cast<std::size_t>(outCols));
  for (int j = 0; j < outCols; ++j) {
    for (int i = 0; i < outRows; ++i) {
      long double s = 0.0L;
      // Neighbouring taps lie a whole column of the shortened intermediate apart, hence the stride
      // uo and not ur.
      for (int k = 0; k < kWindow; ++k) s += static_cast<long double>(taps[k]) * down[i + (j + k) * uo];
      out[i + j * uo] = static_cast<double>(s);
    }
  }
  return out;
}

}  // namespace

double psnr(std::span<const double> a, std::span<const double> b, double peak) {
  if (a.size() != b.size()) {
    throw std::invalid_argument("psnr needs images of the same size, got " + std::to_string(a.size()) + " and " +
                                std::to_string(b.size()) + " pixels");
  }
  if (a.empty()) throw std::invalid_argument("psnr needs at least one pixel");
  // Written as a negation so that a NaN peak is rejected as well.
  if (!(peak > 0.0) || !std::isfinite(peak)) {
    throw std::invalid_argument("psnr peak must be finite and > 0, was " + show(peak));
  }
  long double sum = 0.0L;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const long double d = static_cast<long double>(a[i]) - b[i];
    sum += d * d;
  }
  const long double mse = sum / static_cast<long double>(a.size());
  // Identical images would otherwise divide by zero below. As a worked case, a difference of 0.1
  // at every pixel with peak 1 gives an error of 0.01 and so 20 dB.
  if (mse == 0.0L) return std::numeric_limits<double>::infinity();
  return static_cast<double>(10.0L * std::log10(static_cast<long double>(peak) * peak / mse));
}

double ssim(std::span<const double> a, std::span<const double> b, int rows, int cols) {
  if (rows < kWindow || cols < kWindow) {
    throw std::invalid_argument("ssim needs images of at least 11 x 11 pixels, got " + std::to_string(rows) +
                                " x " + std::to_string(cols));
  }
  // Widened before multiplying, so that a large image does not overflow int.
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (a.size() != n || b.size() != n) {
    throw std::invalid_argument("ssim needs two images of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " = " + std::to_string(n) + " pixels, got " + std::to_string(a.size()) + " and " +
                                std::to_string(b.size()));
  }
  std::vector<double> aa(n), bb(n), ab(n);
  for (std::size_t i = 0; i < n; ++i) {
    aa[i] = a[i] * a[i];
    bb[i] = b[i] * b[i];
    ab[i] = a[i] * b[i];
  }
  const std::vector<double> taps = gaussianTaps();
  const std::vector<double> muA = filterValid({a.begin(), a.end()}, rows, cols, taps);
  const std::vector<double> muB = filterValid({b.begin(), b.end()}, rows, cols, taps);
  const std::vector<double> eAA = filterValid(aa, rows, cols, taps);
  const std::vector<double> eBB = filterValid(bb, rows, cols, taps);
  const std::vector<double> eAB = filterValid(ab, rows, cols, taps);
  long double total = 0.0L;
  for (std::size_t k = 0; k < muA.size(); ++k) {
    const double ma = muA[k], mb = muB[k];
    const double varA = eAA[k] - ma * ma;
    const double varB = eBB[k] - mb * mb;
    const double cov = eAB[k] - ma * mb;
    // kC1 and kC2 keep the quotient defined where a window is black or flat. For flat windows of
    // 0.5 and 0.6 the variances and covariance vanish, the second factors cancel, and the score is
    // 0.6001 / 0.6101, about 0.984.
    total += ((2.0 * ma * mb + kC1) * (2.0 * cov + kC2)) / ((ma * ma + mb * mb + kC1) * (varA + varB + kC2));
  }
  return static_cast<double>(total / static_cast<long double>(muA.size()));
}

}  // namespace kolt
