/*
 * Checks the 8 x 8 transform pairs, the DCT and Haar group matrices, their inverse transposes and
 * the Kaiser window against literal values, definitions and algebraic identities. The matrices are
 * flat column-major vectors, so element (r, c) with n rows sits at r + c * n, and the helpers
 * below index the same way. Orthonormality and inversion are tested by multiplying a matrix with a
 * transposed partner and measuring the distance from the identity. The last test feeds bad
 * arguments to the same functions and compares the exact message text.
 */
#include "kolt/frontend/matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "bad_argument_cases.h"

namespace kolt {
namespace {

// The three elements the gateway sums to recognise the fixed 8 x 8 pairs.
double fingerprint(const std::vector<double>& m) { return (m[49] + m[11]) + m[2]; }

// Column-major product of two n x n matrices in long double.
std::vector<double> multiply(const std::vector<double>& a, const std::vector<double>& b, int n) {
  std::vector<double> c(static_cast<std::size_t>(n) * n);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      long double s = 0.0L;
      // Row i of a times column j of b. Summing in long double keeps the rounding of the check
      // itself small against the 1e-13 bounds it feeds, where that type is wider than double.
      for (int k = 0; k < n; ++k) s += static_cast<long double>(a[i + k * n]) * b[k + j * n];
      c[i + j * n] = static_cast<double>(s);
    }
  }
  return c;
}

// Largest absolute deviation of one element, not a norm, so a bound on it holds for each entry
// separately.
double maxDistanceFromIdentity(const std::vector<double>& m, int n) {
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) worst = std::max(worst, std::fabs(m[i + j * n] - (i == j ? 1.0 : 0.0)));
  }
  return worst;
}

// Matrix times vector, with the size taken from x: m must hold x.size() squared elements, since
// nothing here compares the two.
std::vector<double> applyTo(const std::vector<double>& m, const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> y(x.size(), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < n; ++k) y[i] += m[i + k * n] * x[k];
  }
  return y;
}

// Centres and half-width of the two selection bands. The centres lie about 1.02 apart and the
// bands reach only 0.001 to either side, so no fingerprint can fall into both.
constexpr double kSelectTwoLevel = 1.2222249507904053;
constexpr double kSelectThreeLevel = 0.20358169078826904;
constexpr double kSelectTolerance = 0.0010000000474974513;

struct FingerprintCase {
  const char* name;
  // A std::function rather than a plain pointer type, so that functions without parameters and the
  // lambda binding dctMatrix to size 8 fit in one table.
  std::function<std::vector<double>()> make;
  double expected;
  // Rounding slack on the fingerprint value alone; the much wider kSelectTolerance decides the
  // path.
  double tolerance;
  const char* selects;  // "two", "three" or "general"
};

TEST(Matrices, FingerprintsSelectTheIntendedPath) {
  const FingerprintCase cases[] = {
            // 2b + 3a from the 14-digit constants.
      {"two-level pair A2", twoLevelPairMatrix, 1.22222484177596, 1e-15, "two"},
      {"two-level unit rows", twoLevelUnitRowMatrix, 1.2222248417759765, 1e-15, "two"},
      {"three-level unit rows N3", threeLevelUnitRowMatrix, 0.2035816854399145, 1e-15, "three"},
      {"three-level pair A3", threeLevelPairMatrix, 1.1145110256870432, 1e-15, "general"},
      {"DCT-II 8", [] { return dctMatrix(8); }, -0.0513402009036934, 1e-15, "general"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double fp = fingerprint(c.make());
    EXPECT_NEAR(fp, c.expected, c.tolerance);
    // For the A2 pair the distance is |1.22222484 - 1.22222495|, about 1.1e-7, so it selects
    // "two". The A3 pair gives 1.1145, which is 0.108 away from the nearer centre and therefore
    // falls through to "general".
    const bool two = std::fabs(fp - kSelectTwoLevel) < kSelectTolerance;
    const bool three = !two && std::fabs(fp - kSelectThreeLevel) < kSelectTolerance;
    // The std::string on one side makes this compare text; two const char* operands would compare
    // addresses.
    EXPECT_EQ(two ? "two" : three ? "three" : "general", std::string(c.selects));
  }
}

TEST(Matrices, PairMatricesMatchTheWaveletFilters) {
  // The table of the two-level pair is its filter matrix to 14 digits.
  const auto a2 = twoLevelPairMatrix();
  const auto n2 = twoLevelUnitRowMatrix();
  // Constants cut to 14 digits can be off by about 5e-15 each, hence 1e-14 here rather than a
  // bound near double precision.
  for (int k = 0; k < 64; ++k) EXPECT_NEAR(a2[k], n2[k], 1e-14) << "element " << k;

  // The three-level pair's matrix is the unit-row matrix with rows 0 and 1
  // rescaled, row 1 with a change of sign.
  const auto a3 = threeLevelPairMatrix();
  const auto n3 = threeLevelUnitRowMatrix();
  // Row scales, applied from the left: d[r] multiplies the whole of row r. The six ones state that
  // rows 2 to 7 are the same in both matrices.
  const double d[8] = {0.97170670650512, -1.0275145140254445, 1, 1, 1, 1, 1, 1};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_NEAR(a3[r + 8 * c], d[r] * n3[r + 8 * c], 1e-13) << r << "," << c;
  }

  // Column 0: the fast forward routines' response to (1, 0, ..., 0).
  const double a = 0.08350604509028, b = 0.48585335325256, s = 0.70710678118655;
  // With these constants rows 0 to 3 are b - a = 0.40234730816228, a, b + a = 0.56935939834284 and
  // -a. Rows 2 to 7 reappear unchanged in the three-level column, as only rows 0 and 1 differ
  // between the levels.
  const double twoLevelColumn0[8] = {b - a, a, b + a, -a, s, 0, 0, 0};
  const double threeLevelColumn0[8] = {0.3435502007471, -0.2254548192403, 0.56935939834284, -0.08350604509028,
                                       0.70710678118655, 0, 0, 0};
  for (int r = 0; r < 8; ++r) {
    // Exact on purpose: the two-level column must hold the very doubles these expressions give,
    // while the three-level one is allowed rounding.
    EXPECT_EQ(a2[r], twoLevelColumn0[r]) << "row " << r;
    EXPECT_NEAR(a3[r], threeLevelColumn0[r], 1e-13) << "row " << r;
  }
}

TEST(Matrices, DctMatchesItsDefinition) {
  // Correctly rounded where long double is wider than double.
  const double tolerance = std::numeric_limits<long double>::digits > 53 ? 1e-16 : 1e-15;
  for (int n : {1, 2, 3, 7, 8, 11, 16, 64}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const auto m = dctMatrix(n);
    // ASSERT rather than EXPECT, because the loops below index up to n * n - 1 and must not run on
    // a shorter vector.
    ASSERT_EQ(m.size(), static_cast<std::size_t>(n * n));
    for (int u = 0; u < n; ++u) {
      // Row 0 is constant and needs the smaller factor to have unit length. For n = 2, row 0 is
      // (0.7071, 0.7071), and row 1 is 1 * cos(pi / 4) and 1 * cos(3 pi / 4), that is (0.7071,
      // -0.7071).
      const long double c = u == 0 ? std::sqrt(1.0L / n) : std::sqrt(2.0L / n);
      for (int x = 0; x < n; ++x) {
        const long double ref = c * std::cos((2 * x + 1) * u * std::numbers::pi_v<long double> / (2 * n));
        EXPECT_NEAR(m[u + x * n], static_cast<double>(ref), tolerance) << "(" << u << ", " << x << ")";
      }
    }
  }
}

TEST(Matrices, DctAndGroupMatricesAreOrthonormal) {
  for (int n : {1, 2, 3, 4, 7, 8, 11, 16, 32, 64}) {
    SCOPED_TRACE("DCT n = " + std::to_string(n));
    const auto m = dctMatrix(n);
    EXPECT_LT(maxDistanceFromIdentity(multiply(m, transpose(m, n, n), n), n), 1e-13);
  }
  // Doubling visits 1, 2, 4 up to 64, because haarGroupMatrix refuses sizes that are not powers of
  // two.
  for (int n = 1; n <= 64; n *= 2) {
    SCOPED_TRACE("group n = " + std::to_string(n));
    const auto h = haarGroupMatrix(n);
    const auto d = dctGroupMatrix(n);
    EXPECT_LT(maxDistanceFromIdentity(multiply(h, transpose(h, n, n), n), n), 1e-13);
    EXPECT_LT(maxDistanceFromIdentity(multiply(d, transpose(d, n, n), n), n), 1e-13);
  }
}

TEST(Matrices, HaarGroupMatrixUsesTheGroupCoefficientOrder) {
  const auto y = applyTo(haarGroupMatrix(4), {1, 2, 3, 4});
  // From 1, 2, 3, 4: the sum 10 / 2 = 5, first half minus second half (3 - 7) / 2 = -2, then the
  // pairs (1 - 2) / sqrt(2) and (3 - 4) / sqrt(2). The sign convention is earlier minus later.
  const double expected[4] = {5, -2, -1 / std::numbers::sqrt2, -1 / std::numbers::sqrt2};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(y[k], expected[k], 1e-15) << "coefficient " << k;

  // Position 1 is the coarsest detail, positions n/2 .. n-1 the finest pairs.
  std::vector<double> ramp(8);
  // Squares make the neighbour differences unequal (-1, -5, -9, -13), so a detail stored at the
  // wrong position shows. A linear ramp would give the same value for each pair.
  for (int k = 0; k < 8; ++k) ramp[k] = k * k;
  const auto z = applyTo(haarGroupMatrix(8), ramp);
  // Each divisor is the square root of the number of samples involved: 8 for the half against
  // half, 4 for position 3, which covers samples 4 to 7, and 2 for position 6, the pair of samples
  // 4 and 5.
  EXPECT_NEAR(z[1], ((0 + 1 + 4 + 9) - (16 + 25 + 36 + 49)) / std::sqrt(8.0), 1e-13);
  EXPECT_NEAR(z[3], ((16 + 25) - (36 + 49)) / 2.0, 1e-13);
  EXPECT_NEAR(z[6], (16 - 25) / std::numbers::sqrt2, 1e-13);

  // A constant vector has only the scaled sum.
  const auto c = applyTo(haarGroupMatrix(64), std::vector<double>(64, 0.25));
  EXPECT_NEAR(c[0], 0.25 * 8.0, 1e-14);
  for (int k = 1; k < 64; ++k) EXPECT_NEAR(c[k], 0.0, 1e-16) << "coefficient " << k;
}

TEST(Matrices, InverseTransposeInvertsThroughTransposedUse) {
  std::vector<double> irregular(25);
  // Element (i, i) of a 5 x 5 matrix is at 6 * i, so k % 6 == 0 adds 3 to the diagonal. Diagonal
  // entries are then at least 2 while the others stay within -1..1.
  for (int k = 0; k < 25; ++k) irregular[k] = std::sin(1.0 + 3.7 * k) + (k % 6 == 0 ? 3.0 : 0.0);
  struct Case {
    const char* name;
    std::vector<double> forward;
    // Holds the inverse transpose, not the inverse, which is why the check transposes it before
    // multiplying.
    std::vector<double> inverse;
    int n;
  };
  const Case cases[] = {
      {"A2", twoLevelPairMatrix(), twoLevelPairInverseTranspose(), 8},
      {"A3", threeLevelPairMatrix(), threeLevelPairInverseTranspose(), 8},
      {"N3", threeLevelUnitRowMatrix(), inverseTranspose(threeLevelUnitRowMatrix(), 8), 8},
      {"irregular 5 x 5", irregular, inverseTranspose(irregular, 5), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The denoiser's inverse computes Ti^T F Ti: Ti^T T must be the identity.
    EXPECT_LT(maxDistanceFromIdentity(multiply(transpose(c.inverse, c.n, c.n), c.forward, c.n), c.n), 1e-13);
  }
  // For orthonormal matrices it is the matrix itself.
  for (const auto& m : {dctMatrix(8), haarGroupMatrix(16)}) {
    // The size is recovered from the element count, 64 giving 8 and 256 giving 16; lround avoids
    // truncating a root that lands just below the integer.
    const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(m.size()))));
    // An orthonormal M has M^-1 = M^T, and transposing that once more leads back to M.
    const auto inv = inverseGroupMatrix(m, n);
    for (std::size_t k = 0; k < m.size(); ++k) EXPECT_NEAR(inv[k], m[k], 1e-15) << "n " << n << " element " << k;
  }
}

TEST(Matrices, TransposeSwapsRowsAndColumns) {
  // 2 x 3, column-major: rows (1, 3, 5) and (2, 4, 6).
  EXPECT_EQ(transpose(std::vector<double>{1, 2, 3, 4, 5, 6}, 2, 3), (std::vector<double>{1, 3, 5, 2, 4, 6}));
}

TEST(Matrices, GroupMatrixCellsFillThePowersOfTwo) {
  for (auto kind : {GroupMatrixKind::haar, GroupMatrixKind::dct}) {
    const auto cells = groupMatrixCells(kind, 20);
    ASSERT_EQ(cells.size(), 20u);
    for (int k = 0; k < 20; ++k) {
      // Index k stands for group size k + 1. p & (p - 1) clears the lowest set bit, so it is zero
      // just for powers of two: of 20 cells, indices 0, 1, 3, 7 and 15 are filled and the others
      // stay empty.
      const int p = k + 1;
      const bool power = (p & (p - 1)) == 0;
      EXPECT_EQ(cells[k].size(), power ? static_cast<std::size_t>(p * p) : 0u) << "element " << k;
      if (power) {
        EXPECT_EQ(cells[k], kind == GroupMatrixKind::haar ? haarGroupMatrix(p) : dctGroupMatrix(p));
      }
    }
  }
  EXPECT_EQ(groupMatrixCells(GroupMatrixKind::haar, 1), (std::vector<std::vector<double>>{{1.0}}));
}

TEST(Matrices, BesselI0MatchesTables) {
  const struct {
    double x, value;
  } cases[] = {{0, 1},
               {1, 1.2660658777520083356},
               {2, 2.2795853023360672674},
               {-2, 2.2795853023360672674},
               {5, 27.239871823604446895},
               {10, 2815.7166284662544715},
               {30, 781672297823.97748972}};
  // The tolerance is relative, as the values run from 1 to 7.8e11; at x = 30 it allows about 3e-4,
  // some two to three steps between doubles. The entry for -2 pins that the function is even.
  for (const auto& c : cases) EXPECT_NEAR(besselI0(c.x), c.value, 4e-16 * c.value) << "x = " << c.x;
}

TEST(Matrices, KaiserWindowIsSeparableAndSymmetric) {
  const struct {
    int n;
    double beta;
    // One axis of the window; the test multiplies two of its entries, so the corner for n = 8 is
    // 0.43868 squared, about 0.1924. An odd n has a centre sample of exactly 1, while an even n
    // has none and peaks below 1.
    std::vector<double> oneDimensional;
  } cases[] = {
      {8, 2.0,
       {0.43867627983704877, 0.6813242630163211, 0.8768399053044083, 0.9858225062008235, 0.9858225062008235,
        0.8768399053044083, 0.6813242630163211, 0.43867627983704877}},
      {5, 3.5, {0.13553434913875384, 0.6784085910342919, 1.0, 0.6784085910342919, 0.13553434913875384}},
      {3, 0.0, {1, 1, 1}},
      {1, 2.0, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n = " + std::to_string(c.n) + ", beta = " + std::to_string(c.beta));
    const auto w = kaiserWindow(c.n, c.beta);
    ASSERT_EQ(w.size(), static_cast<std::size_t>(c.n * c.n));
    for (int a = 0; a < c.n; ++a) {
      for (int b = 0; b < c.n; ++b) {
        EXPECT_NEAR(w[a * c.n + b], c.oneDimensional[a] * c.oneDimensional[b], 1e-15) << a << "," << b;
        // Exact symmetry: the window must not act differently transposed.
        EXPECT_EQ(w[a * c.n + b], w[b * c.n + a]);
        // Indices mirrored on both axes: a half turn must leave the window bit for bit the same.
        EXPECT_EQ(w[a * c.n + b], w[(c.n - 1 - a) * c.n + (c.n - 1 - b)]);
      }
    }
  }
}

TEST(Matrices, BadArgumentsAreRejectedByName) {
  // Haar sizes 0 and 6 expect different messages: 0 must be caught by the range check, since the p
  // & (p - 1) test alone would let it pass as a power of two. NaN compares false with both limits
  // of beta, yet has to get the range message as well. The singular case has determinant 1 * 4 - 2
  // * 2 = 0.
  const test_support::BadArgumentCase cases[] = {
      {"DCT size 0", [] { dctMatrix(0); }, "DCT size n must be an integer in 1..4096, was 0"},
      {"Haar size 6", [] { haarGroupMatrix(6); }, "Haar group size n must be a power of two, was 6"},
      {"Haar size 0", [] { haarGroupMatrix(0); }, "Haar group size n must be an integer in 1..1024, was 0"},
      {"cells 0", [] { groupMatrixCells(GroupMatrixKind::dct, 0); },
       "maxGroupSize must be an integer in 1..1024, was 0"},
      {"Kaiser size 0", [] { kaiserWindow(0, 2.0); }, "blockSize must be an integer in 1..4096, was 0"},
      {"Kaiser beta -1", [] { kaiserWindow(8, -1.0); }, "Kaiser beta must be in 0..700, was -1"},
      {"Kaiser beta NaN", [] { kaiserWindow(8, std::nan("")); }, "Kaiser beta must be in 0..700, was nan"},
      {"singular", [] { inverseTranspose(std::vector<double>{1, 2, 2, 4}, 2); }, "matrix to invert is singular"},
      {"non-finite", [] { inverseTranspose(std::vector<double>{1, 0, 0, INFINITY}, 2); },
       "matrix to invert has a non-finite element"},
      {"wrong count", [] { inverseTranspose(std::vector<double>{1, 0, 0}, 2); },
       "matrix to invert must have 4 elements, has 3"},
      {"transpose count", [] { transpose(std::vector<double>{1, 2, 3}, 2, 2); },
       "matrix to transpose must have 4 elements, has 3"},
  };
  test_support::expectRefused(cases);
}

}  // namespace
}  // namespace kolt
