#include "kolt/frontend/matrices.h"

#include "kolt/transforms/fixed_pairs.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace kolt {
namespace {

constexpr int kMaxMatrixSize = 4096;
constexpr int kMaxGroupMatrixSize = 1024;
constexpr double kMaxKaiserBeta = 700.0;

// The fast routines' own 14-digit constants: the pair matrices are built from
// them so that they describe the routines exactly, not the ideal filters.
constexpr double kPairA = fixed_pair::kA;
constexpr double kPairB = fixed_pair::kB;
constexpr double kPairS = fixed_pair::kS;

// Column-major accessor for an n-row matrix.
inline std::size_t at(int row, int col, int n) {
  return static_cast<std::size_t>(row) + static_cast<std::size_t>(col) * static_cast<std::size_t>(n);
}

void requireRange(const char* name, int value, int lo, int hi) {
  if (value < lo || value > hi) {
    throw std::invalid_argument(std::string(name) + " must be an integer in " + std::to_string(lo) +
                                ".." + std::to_string(hi) + ", was " + std::to_string(value));
  }
}

void requireElements(std::span<const double> matrix, std::size_t expected, const char* what) {
  if (matrix.size() != expected) {
    throw std::invalid_argument(std::string(what) + " must have " + std::to_string(expected) +
                                " elements, has " + std::to_string(matrix.size()));
  }
}

std::string show(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The 8 x 8 matrix given row by row, stored column-major.
std::vector<double> fromRows(const double (&rows)[8][8]) {
  std::vector<double> m(64);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) m[at(r, c, 8)] = rows[r][c];
  }
  return m;
}

// Rows of linear functionals on the eight input samples; a transform stage
// maps a list of such rows (the current signal) to new rows.
using Functional = std::array<long double, 8>;
using Signal = std::vector<Functional>;

// One analysis level of the periodic biorthogonal spline wavelet (decomposition
// order 5, reconstruction order 1): low-pass output k reads samples 2k - 4 ..
// 2k + 5, so that its centre taps sit on the pair (2k, 2k + 1); the detail of
// pair k is first sample minus second.
std::pair<Signal, Signal> analysisLevel(const Signal& v) {
  static constexpr long double kLowTaps[10] = {3, -3, -22, 22, 128, 128, 22, -22, -3, 3};
  const long double lowScale = std::numbers::sqrt2_v<long double> / 256.0L;
  const long double highScale = 1.0L / std::numbers::sqrt2_v<long double>;
  const int m = static_cast<int>(v.size());
  Signal low(m / 2), high(m / 2);
  for (int k = 0; k < m / 2; ++k) {
    Functional lo{}, hi{};
    for (int j = 0; j < 10; ++j) {
      const int idx = ((2 * k - 4 + j) % m + m) % m;
      for (int i = 0; i < 8; ++i) lo[i] += kLowTaps[j] * lowScale * v[idx][i];
    }
    for (int i = 0; i < 8; ++i) hi[i] = (v[2 * k][i] - v[2 * k + 1][i]) * highScale;
    low[k] = lo;
    high[k] = hi;
  }
  return {low, high};
}

// Rows: the coarsest low-pass outputs, then the details from the coarsest
// level to the finest, each row scaled to unit length.
std::vector<double> unitRowWaveletMatrix(int levels) {
  Signal v(8);
  for (int i = 0; i < 8; ++i) {
    v[i].fill(0.0L);
    v[i][i] = 1.0L;
  }
  std::vector<Signal> details;
  for (int l = 0; l < levels; ++l) {
    auto [low, high] = analysisLevel(v);
    details.push_back(std::move(high));
    v = std::move(low);
  }
  Signal rows = v;
  for (auto it = details.rbegin(); it != details.rend(); ++it) rows.insert(rows.end(), it->begin(), it->end());
  std::vector<double> m(64);
  for (int r = 0; r < 8; ++r) {
    long double norm2 = 0.0L;
    for (int c = 0; c < 8; ++c) norm2 += rows[r][c] * rows[r][c];
    const long double norm = std::sqrt(norm2);
    for (int c = 0; c < 8; ++c) m[at(r, c, 8)] = static_cast<double>(rows[r][c] / norm);
  }
  return m;
}

}  // namespace

std::vector<double> dctMatrix(int n) {
  requireRange("DCT size n", n, 1, kMaxMatrixSize);
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  // In long double, so that every element is the double nearest to its exact
  // value (the angle's rounding error would otherwise reach a few 1e-16).
  const long double c0 = std::sqrt(1.0L / n);
  const long double cu = std::sqrt(2.0L / n);
  for (int u = 0; u < n; ++u) {
    for (int x = 0; x < n; ++x) {
      // Reduce the angle's integer numerator modulo 4n first: the cosine then
      // sees arguments below 2 pi.
      const long long num = (static_cast<long long>(2 * x + 1) * u) % (4LL * n);
      const long double angle = static_cast<long double>(num) * std::numbers::pi_v<long double> / (2.0L * n);
      m[at(u, x, n)] = static_cast<double>((u == 0 ? c0 : cu) * std::cos(angle));
    }
  }
  return m;
}

std::vector<double> twoLevelPairMatrix() {
  const double a = kPairA, b = kPairB, s = kPairS;
  const double rows[8][8] = {
      {b - a, b + a, b + a, b - a, a, -a, -a, a},
      {a, -a, -a, a, b - a, b + a, b + a, b - a},
      {b + a, b - a, a - b, -(b + a), -a, a, -a, a},
      {-a, a, -a, a, b + a, b - a, a - b, -(b + a)},
      {s, -s, 0, 0, 0, 0, 0, 0},
      {0, 0, s, -s, 0, 0, 0, 0},
      {0, 0, 0, 0, s, -s, 0, 0},
      {0, 0, 0, 0, 0, 0, s, -s},
  };
  return fromRows(rows);
}

std::vector<double> twoLevelPairInverseTranspose() { return inverseTranspose(twoLevelPairMatrix(), 8); }

std::vector<double> twoLevelUnitRowMatrix() { return unitRowWaveletMatrix(2); }

std::vector<double> threeLevelUnitRowMatrix() { return unitRowWaveletMatrix(3); }

std::vector<double> threeLevelPairMatrix() {
  std::vector<double> m = twoLevelPairMatrix();
  for (int c = 0; c < 8; ++c) {
    const double r0 = m[at(0, c, 8)];
    const double r1 = m[at(1, c, 8)];
    m[at(0, c, 8)] = kPairS * (r0 + r1);
    m[at(1, c, 8)] = kPairS * (r1 - r0);
  }
  return m;
}

std::vector<double> threeLevelPairInverseTranspose() { return inverseTranspose(threeLevelPairMatrix(), 8); }

std::vector<double> transpose(std::span<const double> matrix, int rows, int cols) {
  if (rows < 0 || cols < 0) {
    throw std::invalid_argument("matrix rows and cols must not be negative, were " + std::to_string(rows) +
                                " and " + std::to_string(cols));
  }
  requireElements(matrix, static_cast<std::size_t>(rows) * cols, "matrix to transpose");
  std::vector<double> t(matrix.size());
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) t[at(j, i, cols)] = matrix[at(i, j, rows)];
  }
  return t;
}

std::vector<double> inverseTranspose(std::span<const double> matrix, int n) {
  requireRange("matrix size n", n, 1, kMaxMatrixSize);
  requireElements(matrix, static_cast<std::size_t>(n) * n, "matrix to invert");
  const std::size_t un = static_cast<std::size_t>(n);
  // Augmented [M | I], row-major with 2n columns, reduced to [I | M^-1].
  const std::size_t width = 2 * un;
  std::vector<long double> aug(un * width, 0.0L);
  long double maxAbs = 0.0L;
  for (std::size_t i = 0; i < un; ++i) {
    for (std::size_t j = 0; j < un; ++j) {
      const double v = matrix[i + j * un];
      if (!std::isfinite(v)) throw std::invalid_argument("matrix to invert has a non-finite element");
      aug[i * width + j] = v;
      maxAbs = std::max(maxAbs, std::fabs(static_cast<long double>(v)));
    }
    aug[i * width + un + i] = 1.0L;
  }
  const long double tiny = maxAbs * static_cast<long double>(n) * std::numeric_limits<long double>::epsilon();
  for (std::size_t col = 0; col < un; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < un; ++r) {
      if (std::fabs(aug[r * width + col]) > std::fabs(aug[pivot * width + col])) pivot = r;
    }
    const long double p = aug[pivot * width + col];
    if (!(std::fabs(p) > tiny)) throw std::invalid_argument("matrix to invert is singular");
    if (pivot != col) {
      for (std::size_t j = 0; j < width; ++j) std::swap(aug[pivot * width + j], aug[col * width + j]);
    }
    for (std::size_t j = 0; j < width; ++j) aug[col * width + j] /= p;
    for (std::size_t r = 0; r < un; ++r) {
      if (r == col) continue;
      const long double f = aug[r * width + col];
      if (f == 0.0L) continue;
      for (std::size_t j = 0; j < width; ++j) aug[r * width + j] -= f * aug[col * width + j];
    }
  }
  // Element (i, j) of the result is (M^-1)(j, i).
  std::vector<double> result(un * un);
  for (std::size_t i = 0; i < un; ++i) {
    for (std::size_t j = 0; j < un; ++j) result[i + j * un] = static_cast<double>(aug[j * width + un + i]);
  }
  return result;
}

std::vector<double> haarGroupMatrix(int n) {
  requireRange("Haar group size n", n, 1, kMaxGroupMatrixSize);
  if (!isPowerOfTwo(n)) {
    throw std::invalid_argument("Haar group size n must be a power of two, was " + std::to_string(n));
  }
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  const double top = 1.0 / std::sqrt(static_cast<double>(n));
  for (int c = 0; c < n; ++c) m[at(0, c, n)] = top;
  for (int len = 2; len <= n; len *= 2) {
    const int blocks = n / len;
    const double scale = 1.0 / std::sqrt(static_cast<double>(len));
    for (int i = 0; i < blocks; ++i) {
      const int row = blocks + i;
      for (int k = 0; k < len; ++k) m[at(row, i * len + k, n)] = k < len / 2 ? scale : -scale;
    }
  }
  return m;
}

std::vector<double> dctGroupMatrix(int n) {
  requireRange("DCT group size n", n, 1, kMaxGroupMatrixSize);
  return dctMatrix(n);
}

std::vector<double> inverseGroupMatrix(std::span<const double> forward, int n) {
  return inverseTranspose(forward, n);
}

std::vector<std::vector<double>> groupMatrixCells(GroupMatrixKind kind, int maxGroupSize) {
  requireRange("maxGroupSize", maxGroupSize, 1, kMaxGroupMatrixSize);
  std::vector<std::vector<double>> cells(static_cast<std::size_t>(maxGroupSize));
  for (int p = 1; p <= maxGroupSize; p *= 2) {
    cells[static_cast<std::size_t>(p - 1)] = kind == GroupMatrixKind::haar ? haarGroupMatrix(p) : dctGroupMatrix(p);
  }
  return cells;
}

double besselI0(double x) {
  // sum over k of ((x/2)^k / k!)^2; every term is positive, so the series is
  // stable and ends once a term no longer changes the sum.
  const long double q = static_cast<long double>(x) * x / 4.0L;
  long double term = 1.0L;
  long double sum = 1.0L;
  for (int k = 1; k < 100000; ++k) {
    term *= q / (static_cast<long double>(k) * k);
    const long double next = sum + term;
    if (next == sum) break;
    sum = next;
  }
  return static_cast<double>(sum);
}

std::vector<double> kaiserWindow(int blockSize, double beta) {
  requireRange("blockSize", blockSize, 1, kMaxMatrixSize);
  if (!(beta >= 0.0 && beta <= kMaxKaiserBeta)) {
    throw std::invalid_argument("Kaiser beta must be in 0.." + std::to_string(static_cast<int>(kMaxKaiserBeta)) +
                                ", was " + show(beta));
  }
  const int n = blockSize;
  std::vector<double> w(static_cast<std::size_t>(n), 1.0);
  if (n > 1) {
    const double denom = besselI0(beta);
    for (int i = 0; i < n; ++i) {
      // (2i - (n - 1)) / (n - 1): its numerator is an exact integer, so
      // positions i and n - 1 - i give the same value and the window is
      // exactly symmetric.
      const double r = static_cast<double>(2 * i - (n - 1)) / static_cast<double>(n - 1);
      w[i] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / denom;
    }
  }
  std::vector<double> window(static_cast<std::size_t>(n) * n);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) window[static_cast<std::size_t>(a) * n + b] = w[a] * w[b];
  }
  return window;
}

}  // namespace kolt
