// The two fixed eight-point pairs: the stated values, strides, round trips,
// and agreement with the matrix transform of their forward matrices.

#include "kolt/transforms/fixed_pairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "kolt/transforms/block_transform.h"

namespace kolt {
namespace {

using fixed_pair::kA;
using fixed_pair::kB;
using fixed_pair::kS;

using Routine = void (*)(const double*, double*);

// One pair's four routines behind a common signature, so the tests can loop over both pairs. Row
// members use stride 1, column members stride 8.
struct Routines {
  const char* name;
  Routine forwardRow, forwardColumn, inverseRow, inverseColumn;
};

// The four routines share one type, so an initialiser in the wrong slot would still compile; keep
// the order forward row, forward column, inverse row, inverse column.
const Routines kPairs[] = {
    {"two-level", forward8TwoLevel<1>, forward8TwoLevel<8>, inverse8TwoLevel<1>, inverse8TwoLevel<8>},
    {"three-level", forward8ThreeLevel<1>, forward8ThreeLevel<8>, inverse8ThreeLevel<1>, inverse8ThreeLevel<8>},
};

// For stride-1 routines only: both buffers hold 8 values, while stride 8 would reach index 56. The
// NaN fill makes an output that the routine leaves unwritten fail every comparison.
std::vector<double> applyRoutine(Routine routine, const std::vector<double>& x) {
  std::vector<double> y(8, std::numeric_limits<double>::quiet_NaN());
  routine(x.data(), y.data());
  return y;
}

// A constant input leaves nothing in the detail coefficients, and the zeros must be exact, not
// merely small.
TEST(FixedPairs, EightOnes) {
  const std::vector<double> ones(8, 1.0);
  EXPECT_EQ(applyRoutine(forward8TwoLevel<1>, ones), (std::vector<double>{4 * kB, 4 * kB, 0, 0, 0, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(4 * kB, 1.94341341301024);
  const auto y = applyRoutine(forward8ThreeLevel<1>, ones);
  // The third level combines the two sums of 4 * kB: kS * (4 * kB + 4 * kB) is about 2.7484, and
  // their difference gives the exact zero in y[1].
  EXPECT_DOUBLE_EQ(y[0], 2.7484016059768765);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(y[i], 0.0) << i;
}

TEST(FixedPairs, UnitVectorGivesColumnZero) {
  const std::vector<double> e0 = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(applyRoutine(forward8TwoLevel<1>, e0), (std::vector<double>{kB - kA, kA, kB + kA, -kA, kS, 0, 0, 0}));
  // Only entries 0 and 1 differ from the two-level result: kS * ((kB - kA) + kA) = kS * kB, about
  // 0.34355, and kS * (kA - (kB - kA)), about -0.22545. Entries 2 to 4 skip the extra level, hence
  // the exact checks on them below.
  const auto y = applyRoutine(forward8ThreeLevel<1>, e0);
  const double expected[8] = {0.3435502007471, -0.2254548192403, 0.56935939834284, -0.08350604509028,
                              0.70710678118655, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(y[i], expected[i], 1e-13) << i;
  EXPECT_EQ(y[2], kB + kA);
  EXPECT_EQ(y[3], -kA);
  EXPECT_EQ(y[4], kS);
}

// Stride 8 reads and writes a column of an 8 x 8 block and nothing else, with
// the bits that stride 1 gives on the same eight values.
TEST(FixedPairs, ColumnStrideMatchesRowStride) {
  const auto block = fixtures::randomValues(64, 7);
  for (const Routines& p : kPairs) {
    for (const auto& [row, column, what] : {std::tuple{p.forwardRow, p.forwardColumn, "forward"},
                                           std::tuple{p.inverseRow, p.inverseColumn, "inverse"}}) {
      for (int k = 0; k < 8; ++k) {
        // The inputs lie within -1 to 1, so -7.0 marks the elements that the routine must leave
        // alone.
        std::vector<double> out(64, -7.0), values(8);
        column(block.data() + k, out.data() + k);
        for (int i = 0; i < 8; ++i) values[std::size_t(i)] = block[std::size_t(k + 8 * i)];
        const auto expected = applyRoutine(row, values);
        for (int i = 0; i < 64; ++i) {
          // For k = 2, element 10 is in the column (10 % 8 = 2) and must equal expected[1];
          // element 11 must still be -7.0.
          const double want = i % 8 == k ? expected[std::size_t(i / 8)] : -7.0;
          ASSERT_EQ(out[std::size_t(i)], want) << p.name << " " << what << ", column " << k << ", element " << i;
        }
      }
    }
  }
}

// Largest magnitude, 0 for an empty vector; it turns a relative error bound into an absolute one.
double maxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

TEST(FixedPairs, RoundTripsReturnTheInput) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    const auto x = fixtures::randomValues(64, seed, -1.0, 1.0);
    // The 14-digit constants put a round trip off by up to about 4e-14 relative.
    const double tolerance = 6e-14 * maxAbs(x);
    for (const Routines& p : kPairs) {
      const std::vector<double> row(x.begin(), x.begin() + 8);
      const auto back = applyRoutine(p.inverseRow, applyRoutine(p.forwardRow, row));
      for (int i = 0; i < 8; ++i) EXPECT_NEAR(back[std::size_t(i)], row[std::size_t(i)], tolerance) << p.name << ", seed " << seed;
    }
    // The same check in two dimensions; the template argument is false for the two-level pair and
    // true for the three-level one.
    std::vector<double> scratch(64), spectrum(64), block(64);
    forwardFixedPairTransform<false>(x.data(), scratch.data(), spectrum.data());
    inverseFixedPairTransform<false>(spectrum.data(), scratch.data(), block.data());
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(block[std::size_t(i)], x[std::size_t(i)], tolerance) << "two-level 2-D, seed " << seed;
    forwardFixedPairTransform<true>(x.data(), scratch.data(), spectrum.data());
    inverseFixedPairTransform<true>(spectrum.data(), scratch.data(), block.data());
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(block[std::size_t(i)], x[std::size_t(i)], tolerance) << "three-level 2-D, seed " << seed;
  }
}

struct PairCase {
  const char* name;
  bool threeLevel;
  std::vector<double> forwardMatrix;  // A2 or A3, column-major
};

// The fast routines compute A X A^T and A^-1 F A^-T, the general transforms
// with forwardMatrix A and inverseMatrix (A^-1)^T, to within rounding (and the
// 14-digit constants of the synthesis).
TEST(FixedPairs, AgreeWithTheMatrixTransform) {
  // The second case needs A3 itself. The unit-row matrix that selects this pair scales row 0 and
  // also negates row 1, so its coefficients would differ.
  const PairCase cases[] = {{"first pair, A2", false, fixtures::firstPairMatrix()},
                            {"second pair, A3", true, fixtures::secondPairMatrix()}};
  for (const PairCase& c : cases) {
    // A2 is not orthogonal (its rows 0 and 1 have the dot product -8 * kA * kA), so the forward
    // matrix cannot double as the inverse one.
    const auto inverseMatrix = fixtures::inverseTranspose(c.forwardMatrix, 8);
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
      const auto x = fixtures::randomValues(64, 50 + seed, -0.5, 0.5);
      std::vector<double> scratch(64), fast(64), general(64);
      if (c.threeLevel) {
        forwardFixedPairTransform<true>(x.data(), scratch.data(), fast.data());
      } else {
        forwardFixedPairTransform<false>(x.data(), scratch.data(), fast.data());
      }
      forwardBlockTransform<8>(x.data(), c.forwardMatrix.data(), BlockSide<8>(8), scratch.data(), general.data());
      for (int i = 0; i < 64; ++i) EXPECT_NEAR(fast[std::size_t(i)], general[std::size_t(i)], 1e-14) << c.name << " forward, seed " << seed << ", coefficient " << i;

      // The inverse takes x itself as the spectrum, not the forward result, so a forward error
      // cannot hide or cause a mismatch here.
      if (c.threeLevel) {
        inverseFixedPairTransform<true>(x.data(), scratch.data(), fast.data());
      } else {
        inverseFixedPairTransform<false>(x.data(), scratch.data(), fast.data());
      }
      inverseBlockTransform<8>(x.data(), inverseMatrix.data(), BlockSide<8>(8), scratch.data(), general.data());
      for (int i = 0; i < 64; ++i) EXPECT_NEAR(fast[std::size_t(i)], general[std::size_t(i)], 1e-13) << c.name << " inverse, seed " << seed << ", pixel " << i;
    }
  }
}

}  // namespace
}  // namespace kolt
