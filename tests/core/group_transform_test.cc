// Transforms along the group: the Haar pair with its decimal level constants
// and coefficient order, and the caller's group matrices.

#include "kolt/transforms/group_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"
#include "kolt/core/precision.h"

namespace kolt {
namespace {

constexpr double s1 = 0.70710678118655, s2 = 0.5, s3 = 0.35355339059327, s4 = 0.25, s5 = 0.17677669529664;
constexpr int kLengths[] = {1, 2, 4, 8, 16, 32, 64};

std::vector<double> forward(std::vector<double> x) {
  std::vector<double> y(x.size(), std::nan(""));
  haarForward(x.data(), y.data(), static_cast<int>(x.size()));
  return y;
}

std::vector<double> inverse(std::vector<double> c) {
  std::vector<double> y(c.size(), std::nan(""));
  haarInverse(c.data(), y.data(), static_cast<int>(c.size()));
  return y;
}

std::vector<double> impulse(int n, int at) {
  std::vector<double> v(std::size_t(n), 0.0);
  v[std::size_t(at)] = 1.0;
  return v;
}

TEST(Haar, OneTwoThreeFour) {
  const auto y = forward({1, 2, 3, 4});
  EXPECT_EQ(y, (std::vector<double>{10 * 0.5, (3 - 7) * 0.5, (1 - 2) * s1, (3 - 4) * s1}));
  EXPECT_EQ(y[2], -0.70710678118655);
}

TEST(Haar, LengthOneCopies) {
  EXPECT_EQ(forward({0.3}), std::vector<double>{0.3});
  EXPECT_EQ(inverse({-0.3}), std::vector<double>{-0.3});
}

// Level l of a length-n transform (n = 2^L) is scaled by s_l once, the top
// level by s_L; length 64 halves once with s1 and then runs the 32-point form.
TEST(Haar, LevelConstantsAreTheDecimalsAsWritten) {
  const double scale[] = {1, s1, s2, s3, s4, s5};
  for (int n : kLengths) {
    const int levels = static_cast<int>(std::log2(n));
    const bool halved = n == 64;
    const int directLevels = halved ? 5 : levels;
    const double first = halved ? s1 : 1.0;  // the approximation of the first pass
    std::vector<double> expectedForward(std::size_t(n), 0.0);
    if (halved) expectedForward[32] = s1;
    for (int l = 1; l < directLevels; ++l) expectedForward[std::size_t(n >> (l + halved))] = first * scale[l];
    expectedForward[0] = first * scale[directLevels];
    if (n > 1) expectedForward[1] = first * scale[directLevels];
    EXPECT_EQ(forward(impulse(n, 0)), expectedForward) << "n = " << n;

    // Coefficient 0 alone: every output is s_L, or s1 applied six times for 64.
    double all = n == 64 ? 1.0 : scale[levels];
    if (n == 64)
      for (int l = 0; l < 6; ++l) all *= s1;
    EXPECT_EQ(inverse(impulse(n, 0)), std::vector<double>(std::size_t(n), all)) << "n = " << n;
  }
}

// The orthonormal Haar basis in the stated order: coefficient 0 is the sum
// over sqrt(n); n / 2^l + i is block i of level l, first half minus second
// half, over sqrt(2^l).
double haarBasis(int n, int coefficient, int j) {
  if (coefficient == 0) return 1.0 / std::sqrt(double(n));
  int l = 1;
  while ((n >> l) > coefficient) ++l;  // n / 2^l <= coefficient < n / 2^(l-1)
  const int block = coefficient - (n >> l), width = 1 << l;
  if (j / width != block) return 0.0;
  return (j % width < width / 2 ? 1.0 : -1.0) / std::sqrt(double(width));
}

TEST(Haar, ImpulsesGiveTheBasisInCoefficientOrder) {
  for (int n : kLengths) {
    for (int j = 0; j < n; ++j) {
      const auto y = forward(impulse(n, j));
      const auto x = inverse(impulse(n, j));
      for (int c = 0; c < n; ++c) {
        ASSERT_NEAR(y[std::size_t(c)], haarBasis(n, c, j), 1e-14) << "forward, n = " << n << ", impulse " << j << ", coefficient " << c;
        ASSERT_NEAR(x[std::size_t(c)], haarBasis(n, j, c), 1e-14) << "inverse, n = " << n << ", coefficient " << j << ", sample " << c;
      }
    }
  }
}

TEST(Haar, ConstantVectorsHaveExactlyZeroDetails) {
  for (int n : kLengths) {
    for (double value : {0.3, -1e-7, 1.0 / 3.0}) {
      const auto y = forward(std::vector<double>(std::size_t(n), value));
      for (int c = 1; c < n; ++c) EXPECT_EQ(y[std::size_t(c)], 0.0) << "n = " << n << ", value " << value << ", detail " << c;
    }
  }
}

TEST(Haar, Length64IsTheThirtyTwoPointFormOnTheFirstLevel) {
  const auto x = fixtures::randomValues(64, 3);
  std::vector<double> approximations(32), details(32);
  for (int i = 0; i < 32; ++i) {
    approximations[std::size_t(i)] = (x[std::size_t(2 * i)] + x[std::size_t(2 * i + 1)]) * s1;
    details[std::size_t(i)] = (x[std::size_t(2 * i)] - x[std::size_t(2 * i + 1)]) * s1;
  }
  const auto y = forward(x);
  const auto coarse = forward(approximations);
  EXPECT_EQ(std::vector<double>(y.begin(), y.begin() + 32), coarse);
  EXPECT_EQ(std::vector<double>(y.begin() + 32, y.end()), details);
}

TEST(Haar, RoundTripsForEveryLength) {
  for (int n : kLengths) {
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
      const auto x = fixtures::randomValues(std::size_t(n), seed * 100 + n);
      const auto back = inverse(forward(x));
      // s5 squared misses 1/32 by 3.5e-14 relative; inputs lie in [-1, 1].
      for (int i = 0; i < n; ++i) ASSERT_NEAR(back[std::size_t(i)], x[std::size_t(i)], 6e-14) << "n = " << n << ", seed " << seed << ", element " << i;
    }
  }
}

TEST(GroupMatrix, ForwardUsesTheMatrixInverseItsTranspose) {
  const std::vector<double> m = {1, 2, 3, 4};  // column-major: rows (1, 3) and (2, 4)
  const std::vector<double> v = {1, 10};
  std::vector<double> y(2);
  groupMatrixForward(m.data(), v.data(), y.data(), 2);
  EXPECT_EQ(y, (std::vector<double>{31, 42}));
  groupMatrixInverse(m.data(), v.data(), y.data(), 2);
  EXPECT_EQ(y, (std::vector<double>{21, 43}));
  EXPECT_EQ(v, (std::vector<double>{1, 10}));

  const double one[] = {-2.5}, value[] = {3.0};
  double out[1];
  groupMatrixForward(one, value, out, 1);
  EXPECT_EQ(out[0], -7.5);
  groupMatrixInverse(one, value, out, 1);
  EXPECT_EQ(out[0], -7.5);
}

TEST(GroupMatrix, SumsRunOverIncreasingColumnInExtendedPrecision) {
  const double t60 = std::ldexp(1.0, -60), t70 = std::ldexp(1.0, -70);
  struct Case {
    const char* what;
    double weights[4];
    double expected;
  };
  const Case cases[] = {
      {"ascending order", {1.0, -1.0, t70, 0.0}, t70},
      {"extended accumulator", {1.0, t60, -1.0, 0.0}, kHasWideExtended ? t60 : 0.0},
  };
  const std::vector<double> ones(4, 1.0);
  for (const Case& c : cases) {
    // Row 0 of F and column 0 of B carry the weights; the rest is zero.
    std::vector<double> f(16, 0.0), b(16, 0.0), y(4);
    for (int k = 0; k < 4; ++k) {
      f[std::size_t(0 + k * 4)] = c.weights[k];
      b[std::size_t(k + 0 * 4)] = c.weights[k];
    }
    groupMatrixForward(f.data(), ones.data(), y.data(), 4);
    EXPECT_EQ(y, (std::vector<double>{c.expected, 0, 0, 0})) << "forward, " << c.what;
    groupMatrixInverse(b.data(), ones.data(), y.data(), 4);
    EXPECT_EQ(y, (std::vector<double>{c.expected, 0, 0, 0})) << "inverse, " << c.what;
  }
}

}  // namespace
}  // namespace kolt
