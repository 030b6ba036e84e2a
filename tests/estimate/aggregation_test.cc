// Aggregation of a filtered group: where each member lands, the clip, the
// weights and the precision of the sums.

#include "kolt/filtering/aggregation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimate_fixture.h"
#include "kolt/engine/path_routines.h"

namespace kolt::test {
namespace {

using General = GeneralRoutine<kRuntimeSize>;

struct Member {
  int row, col;  // block position in the image
  double mean;
};

// Members with zero pixel blocks and the given filtered means, window ones,
// keptCount 1: member j adds its mean over its n x n pixels.  r is the
// reference row; its slot and the members' slots come from the ring.
void expectMembersLand(int r, const std::vector<Member>& members) {
  const int n = 2, H = 12, W = 5, R = 2, S = 2 * R + 1;
  Problem problem(H + n - 1, W + n - 1, n);
  problem.scalars.searchRadius = R;
  problem.scalars.maxGroupSize = 8;
  Workbench<General> bench(problem, ProcessingPath::general);
  auto& ctx = bench.ctx;
  const int g = static_cast<int>(members.size());
  for (int j = 0; j < g; ++j) {
    ctx.memory.matchIndices[7 - j] = (members[j].row % S) * W + members[j].col;
    ctx.memory.groupMeans[j] = members[j].mean;
    for (int k = 0; k < 4; ++k) ctx.memory.groupCoefficients[j * 4 + k] = 0.0;
  }
  aggregateGroup(ctx, g, 1.0, r, r % S);
  std::vector<double> expected(problem.rows * problem.cols, 0.0), weights(expected.size(), 0.0);
  for (const Member& m : members) {
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const int e = (m.row + a) + (m.col + b) * problem.rows;
        expected[e] += m.mean;
        weights[e] += 1.0;
      }
    }
  }
  EXPECT_EQ(bench.output(), expected) << "reference row " << r;
  EXPECT_EQ(std::vector<double>(ctx.memory.weightImage, ctx.memory.weightImage + expected.size()), weights)
      << "reference row " << r;
}

// Members above and below the reference row, with and without the ring
// wrapping between them and the reference (bandRows 5).
TEST(Aggregation, MembersLandOnTheirImageRowsAcrossTheRing) {
  expectMembersLand(0, {{0, 1, 0.5}, {2, 0, 0.25}, {1, 4, 0.125}});
  expectMembersLand(7, {{7, 2, 0.5}, {5, 0, 0.25}, {9, 3, 0.125}, {8, 4, 0.0625}, {6, 1, 0.75}});
  expectMembersLand(9, {{9, 0, 0.5}, {10, 2, 0.25}, {11, 4, 0.125}, {7, 1, 0.0625}, {8, 3, 0.75}});
  expectMembersLand(11, {{11, 3, 0.5}, {9, 3, 0.25}, {10, 0, 0.125}});
  expectMembersLand(5, {{5, 4, 0.5}, {3, 4, 0.25}, {7, 4, 0.125}});
}

// One block of 2 x 2: the estimate is block + mean rounded to double, then
// clipped to [0, 1] (NaN passes); weights window / keptCount.
TEST(Aggregation, ClipNaNAndWeights) {
  Problem problem(2, 2, 2);
  problem.scalars.searchRadius = 0;
  problem.scalars.maxGroupSize = 1;
  problem.window = {1.0, 0.5, 0.0, 2.0};
  Workbench<General> bench(problem, ProcessingPath::general);
  auto& ctx = bench.ctx;
  ctx.memory.matchIndices[0] = 0;
  ctx.memory.groupMeans[0] = 0.25;
  const double block[4] = {0.9, -0.5, 0.5, NAN};  // estimates 1.15, -0.25, 0.75, NaN
  for (int k = 0; k < 4; ++k) ctx.memory.groupCoefficients[k] = block[k];
  aggregateGroup(ctx, 1, 4.0, 0, 0);
  // Column-major image: pixel (a, b) at a + 2 b.
  const std::vector<double>& acc = bench.output();
  EXPECT_EQ(acc[0], 0.25 * 1.0);    // (0, 0): clipped to 1, weight 1/4
  EXPECT_EQ(acc[2], 0.0);           // (0, 1): clipped to 0
  EXPECT_EQ(acc[1], 0.0);           // (1, 0): window 0 adds nothing
  EXPECT_TRUE(std::isnan(acc[3]));  // (1, 1): NaN is not clipped
  const double expectedWeights[4] = {0.25, 0.0, 0.125, 0.5};
  for (int e = 0; e < 4; ++e) EXPECT_EQ(ctx.memory.weightImage[e], expectedWeights[e]) << e;
}

// A window that is not symmetric weights pixel (a, b) of a block with its
// element a * n + b, which is row b, column a of the column-major matrix:
// the window acts transposed.
TEST(Aggregation, NonSymmetricWindowActsTransposed) {
  const int n = 3;
  Problem problem(5, 4, n);
  problem.scalars.searchRadius = 0;
  problem.scalars.maxGroupSize = 1;
  for (int k = 0; k < 9; ++k) problem.window[k] = 1.0 + k;
  Workbench<General> bench(problem, ProcessingPath::general);
  auto& ctx = bench.ctx;
  const int W = 2;
  ctx.memory.matchIndices[0] = 0 * W + 1;  // block (0, 1) of row 0, reference row 0
  ctx.memory.groupMeans[0] = 0.5;
  for (int k = 0; k < 9; ++k) ctx.memory.groupCoefficients[k] = 0.0;
  aggregateGroup(ctx, 1, 1.0, 0, 0);
  const double* weights = ctx.memory.weightImage;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double matrixElementRowBColA = problem.window[b + a * n];
      EXPECT_EQ(weights[(0 + a) + (1 + b) * 5], matrixElementRowBColA) << a << " " << b;
    }
  }
  EXPECT_EQ(weights[0], 0.0);  // column 0 is outside the block
}

// Weights are (1 / keptCount) * window with the reciprocal in extended
// precision; the products and sums into the two images are formed in extended
// precision and rounded when stored.  Checked bit for bit on random values,
// and shown to differ from all-double arithmetic on some of them.
TEST(Aggregation, ExtendedReciprocalProductsAndSums) {
  const int n = 3, area = 9;
  Problem problem(3, 3, n);
  problem.scalars.searchRadius = 0;
  problem.scalars.maxGroupSize = 1;
  Uniform u(77);
  int differsFromDouble = 0;
  for (int trial = 0; trial < 50; ++trial) {
    for (double& w : problem.window) w = u.next() * 3;
    Workbench<General> bench(problem, ProcessingPath::general);
    auto& ctx = bench.ctx;
    ctx.memory.matchIndices[0] = 0;
    ctx.memory.groupMeans[0] = u.next() * 0.5;
    std::vector<double> before(area), beforeWeight(area);
    for (int k = 0; k < area; ++k) {
      ctx.memory.groupCoefficients[k] = u.next() * 0.5;
      before[k] = bench.output()[k] = u.next() * 10;
      beforeWeight[k] = ctx.memory.weightImage[k] = u.next() * 10;
    }
    const double kept = 3 + static_cast<int>(u.next() * 200);
    aggregateGroup(ctx, 1, kept, 0, 0);
    const Extended reciprocal = 1 / static_cast<Extended>(kept);
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) {
        const int k = a * n + b, e = a + b * n;
        const double w = static_cast<double>(reciprocal * static_cast<Extended>(problem.window[k]));
        const double v =
            static_cast<double>(static_cast<Extended>(ctx.memory.groupCoefficients[k]) + ctx.memory.groupMeans[0]);
        const double acc = static_cast<double>(before[e] + static_cast<Extended>(w) * v);
        EXPECT_EQ(ctx.memory.aggregationWeights[k], w);
        EXPECT_EQ(bench.output()[e], acc);
        EXPECT_EQ(ctx.memory.weightImage[e], static_cast<double>(beforeWeight[e] + static_cast<Extended>(w)));
        const double plainW = (1.0 / kept) * problem.window[k];
        differsFromDouble += plainW != w || before[e] + plainW * v != acc;
      }
    }
  }
  if (kHasWideExtended) {
    EXPECT_GT(differsFromDouble, 0);
  }
}

}  // namespace
}  // namespace kolt::test
