// The processing paths against each other: repeated calls, the specialised
// routines against the runtime-size ones, the fixed pairs against their
// matrices, supplied Haar matrices against the built-in Haar pair; and what
// every path must do with constant images, NaN pixels and multipliers of zero.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "estimate_fixture.h"
#include "kolt/engine/denoiser.h"
#include "kolt/engine/path_routines.h"
#include "kolt/frontend/matrices.h"
#include "reference_estimate.h"

namespace kolt::test {
namespace {

template <int N, Matching Match>
using Division = PathConfig<N, SpatialTransform::matrix, Match, GroupTransform::haar, false>;

// A problem on one of the production routines, set up to reach everything:
// partial groups, both steps, predictive searches.
struct PathCase {
  std::string name;
  ProcessingPath path;
  int blockSize;
  std::function<Estimate(const Problem&)> run;  // the routine itself
};

void configure(Problem& problem, const PathCase& c, std::uint64_t seed) {
  const int n = c.blockSize, area = n * n;
  problem.image = texturedImage(problem.rows, problem.cols, seed);
  problem.scalars.searchRadius = 3;
  problem.scalars.predictiveRadius = 1;
  problem.scalars.fullSearchPeriod = 3;
  problem.scalars.maxGroupSize = 16;
  problem.scalars.refStep = 3;
  problem.scalars.noiseSigma = 0.05;
  problem.scalars.matchThreshold = 0.04 * area;
  problem.scalars.stepSwitchCount = area;
  if (c.path == ProcessingPath::prefilteredMatching || c.path == ProcessingPath::suppliedGroupTransform) {
    problem.scalars.prefilterFactor = 1.0;
  }
  if (c.path == ProcessingPath::firstFixedPair) problem.forward = twoLevelPairMatrix();
  if (c.path == ProcessingPath::secondFixedPair) problem.forward = threeLevelUnitRowMatrix();
  if (c.path == ProcessingPath::suppliedGroupTransform) {
    problem.groupForward = groupMatrixCells(GroupMatrixKind::haar, problem.scalars.maxGroupSize);
    problem.groupInverse = problem.groupForward;
  }
}

template <class Config>
std::function<Estimate(const Problem&)> routine(ProcessingPath path) {
  return [path](const Problem& p) { return runEstimate<Config>(p, path); };
}

std::vector<PathCase> productionRoutines() {
  return {
      {"general, runtime size", ProcessingPath::general, 5,
       routine<GeneralRoutine<kRuntimeSize>>(ProcessingPath::general)},
      {"general 7 x 7", ProcessingPath::general, 7, routine<GeneralRoutine<7>>(ProcessingPath::general)},
      {"general 8 x 8", ProcessingPath::general, 8, routine<GeneralRoutine<8>>(ProcessingPath::general)},
      {"first fixed pair", ProcessingPath::firstFixedPair, 8,
       routine<FirstFixedPairRoutine>(ProcessingPath::firstFixedPair)},
      {"second fixed pair", ProcessingPath::secondFixedPair, 8,
       routine<SecondFixedPairRoutine>(ProcessingPath::secondFixedPair)},
      {"prefiltered, runtime size", ProcessingPath::prefilteredMatching, 6,
       routine<PrefilteredRoutine<kRuntimeSize>>(ProcessingPath::prefilteredMatching)},
      {"prefiltered 11 x 11", ProcessingPath::prefilteredMatching, 11,
       routine<PrefilteredRoutine<11>>(ProcessingPath::prefilteredMatching)},
      {"supplied group transform", ProcessingPath::suppliedGroupTransform, 8,
       routine<SuppliedGroupRoutine>(ProcessingPath::suppliedGroupTransform)},
  };
}

// runDenoiser picks the routine; its result is that routine's, and the same
// bits come back on every call whatever the output held before.
TEST(Paths, RepeatedCallsGiveTheSameBitsOnEveryRoutine) {
  std::uint64_t seed = 200;
  for (const PathCase& c : productionRoutines()) {
    SCOPED_TRACE(c.name);
    Problem problem(30, 33, c.blockSize);
    configure(problem, c, seed++);
    const Estimate first = c.run(problem);
    const Estimate second = c.run(problem);
    EXPECT_EQ(firstBitDifference(first.output, second.output), -1);
    EXPECT_EQ(first.visits, second.visits);
    std::vector<double> viaDispatch(first.output.size(), 1e300);
    const DenoiseParams params = problem.params();
    ASSERT_EQ(runDenoiser(params, c.path, viaDispatch.data(), standardAllocator(), problem.groupLookup()),
              DenoiseStatus::done);
    EXPECT_EQ(firstBitDifference(first.output, viaDispatch), -1);
    for (double v : first.output) ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
  }
}

// The fixed-size routines with the mean threshold formed by division are the
// runtime-size routine to the bit.
TEST(Paths, SpecialisedRoutinesAreBitIdenticalToTheRuntimeRoutine) {
  for (std::uint64_t seed = 300; seed < 303; ++seed) {
    {
      Problem problem(31, 29, 7);
      configure(problem, {"", ProcessingPath::general, 7, {}}, seed);
      const Estimate fixed = runEstimate<Division<7, Matching::fullSpectra>>(problem, ProcessingPath::general);
      const Estimate runtime = runEstimate<GeneralRoutine<kRuntimeSize>>(problem, ProcessingPath::general);
      EXPECT_EQ(firstBitDifference(fixed.output, runtime.output), -1) << "7 x 7, seed " << seed;
      EXPECT_EQ(fixed.visits, runtime.visits);
    }
    {
      Problem problem(30, 32, 8);
      configure(problem, {"", ProcessingPath::general, 8, {}}, seed);
      const Estimate fixed = runEstimate<GeneralRoutine<8>>(problem, ProcessingPath::general);
      const Estimate runtime = runEstimate<GeneralRoutine<kRuntimeSize>>(problem, ProcessingPath::general);
      EXPECT_EQ(firstBitDifference(fixed.output, runtime.output), -1) << "8 x 8, seed " << seed;
      EXPECT_EQ(fixed.visits, runtime.visits);
    }
    {
      Problem problem(33, 34, 11);
      configure(problem, {"", ProcessingPath::prefilteredMatching, 11, {}}, seed);
      const Estimate fixed =
          runEstimate<Division<11, Matching::prefilteredSpectra>>(problem, ProcessingPath::prefilteredMatching);
      const Estimate runtime =
          runEstimate<PrefilteredRoutine<kRuntimeSize>>(problem, ProcessingPath::prefilteredMatching);
      EXPECT_EQ(firstBitDifference(fixed.output, runtime.output), -1) << "11 x 11, seed " << seed;
      EXPECT_EQ(fixed.visits, runtime.visits);
    }
  }
}

// The production 7 x 7 and 11 x 11 routines multiply by the nearest double to
// 1/7 or 1/11.  Where no transformed mean comes near the mean threshold (the
// plain version of the estimate measures how near they come) that cannot
// matter, and the routines give the runtime routine's bits.
template <class Production, class Runtime>
void expectSameWhereMeanThresholdIsIrrelevant(int n, ProcessingPath path, ReferenceOptions options) {
  int compared = 0;
  for (std::uint64_t seed = 400; seed < 410 && compared < 3; ++seed) {
    Problem problem(3 * n + 5, 3 * n + 7, n);
    configure(problem, {"", path, n, {}}, seed);
    const ReferenceEstimate plain = referenceEstimate(problem, options);
    if (!(plain.closestMeanGap > 1e-9)) continue;  // a mean within 1e-9 of the threshold: try another image
    const Estimate production = runEstimate<Production>(problem, path);
    const Estimate runtime = runEstimate<Runtime>(problem, path);
    EXPECT_EQ(firstBitDifference(production.output, runtime.output), -1) << n << " x " << n << ", seed " << seed;
    EXPECT_EQ(production.visits, runtime.visits);
    EXPECT_EQ(firstBitDifference(production.output, plain.output), -1);
    ++compared;
  }
  EXPECT_EQ(compared, 3);
}

TEST(Paths, ProductionSevenAndElevenDifferOnlyThroughTheMeanThreshold) {
  ReferenceOptions general;
  general.reciprocalMeanThreshold = true;
  expectSameWhereMeanThresholdIsIrrelevant<GeneralRoutine<7>, GeneralRoutine<kRuntimeSize>>(7, ProcessingPath::general,
                                                                                            general);
  ReferenceOptions prefiltered = general;
  prefiltered.prefiltered = true;
  expectSameWhereMeanThresholdIsIrrelevant<PrefilteredRoutine<11>, PrefilteredRoutine<kRuntimeSize>>(
      11, ProcessingPath::prefilteredMatching, prefiltered);
}

// The fixed pairs compute what the general 8 x 8 routine computes with their
// matrix A as forwardMatrix and (A^-1)^T as inverseMatrix, to rounding; the
// inverseMatrix handed to a fixed-pair path plays no part.
TEST(Paths, FixedPairsMatchTheirMatricesOnTheGeneralRoutine) {
  struct Case {
    const char* what;
    ProcessingPath path;
    std::vector<double> selectingMatrix, pairMatrix;
  };
  const Case cases[] = {
      {"first pair", ProcessingPath::firstFixedPair, twoLevelPairMatrix(), twoLevelPairMatrix()},
      {"second pair", ProcessingPath::secondFixedPair, threeLevelUnitRowMatrix(), threeLevelPairMatrix()},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed = 500; seed < 503; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.what << ", seed " << seed);
      Problem fixed(30, 31, 8);
      configure(fixed, {"", ProcessingPath::general, 8, {}}, seed);
      fixed.forward = c.selectingMatrix;
      Uniform u(seed);
      for (double& t : fixed.inverse) t = u.next();  // unused on the fixed-pair paths
      const Estimate viaPair = c.path == ProcessingPath::firstFixedPair
                                   ? runEstimate<FirstFixedPairRoutine>(fixed, c.path)
                                   : runEstimate<SecondFixedPairRoutine>(fixed, c.path);
      Problem general(30, 31, 8);
      configure(general, {"", ProcessingPath::general, 8, {}}, seed);
      general.forward = c.pairMatrix;
      general.inverse = inverseTranspose(c.pairMatrix, 8);
      const Estimate viaMatrices = runEstimate<GeneralRoutine<8>>(general, ProcessingPath::general);
      EXPECT_EQ(viaPair.visits, viaMatrices.visits);
      EXPECT_LT(maxAbsDifference(viaPair.output, viaMatrices.output), 1e-12);
    }
  }
}

// Orthonormal Haar matrices on the supplied-group-transform path against the
// built-in Haar pair (its decimal constants) with the same parameters.
TEST(Paths, SuppliedHaarMatricesMatchTheBuiltInHaarPair) {
  for (std::uint64_t seed = 600; seed < 603; ++seed) {
    Problem problem(30, 31, 8);
    configure(problem, {"", ProcessingPath::suppliedGroupTransform, 8, {}}, seed);
    const Estimate supplied = runEstimate<SuppliedGroupRoutine>(problem, ProcessingPath::suppliedGroupTransform);
    const Estimate builtIn =
        runEstimate<PrefilteredRoutine<kRuntimeSize>>(problem, ProcessingPath::prefilteredMatching);
    EXPECT_EQ(supplied.visits, builtIn.visits) << "seed " << seed;
    EXPECT_LT(maxAbsDifference(supplied.output, builtIn.output), 1e-12) << "seed " << seed;
  }
}

// A constant image comes back as the constant, to the rounding of the Haar
// pair's decimal constants, on every routine; groups are as large as the
// window and maxGroupSize allow, and never above 64.
TEST(Paths, ConstantImageComesBackOnEveryRoutine) {
  for (const int maxGroupSize : {1, 5, 16, 100}) {
    for (const PathCase& c : productionRoutines()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", maxGroupSize " << maxGroupSize);
      const int n = c.blockSize;
      Problem problem(n + 12, n + 13, n);
      configure(problem, c, 1);
      problem.image.assign(problem.image.size(), 0.37);
      problem.scalars.maxGroupSize = maxGroupSize;
      problem.scalars.searchRadius = 5;
      problem.scalars.stepSwitchCount = 0;  // nothing survives; keep the grid regular
      if (c.path == ProcessingPath::suppliedGroupTransform) {
        problem.groupForward = groupMatrixCells(GroupMatrixKind::haar, maxGroupSize);
        problem.groupInverse = problem.groupForward;
      }
      const Estimate e = c.run(problem);
      // The Haar pair's round trip of a constant scales it by up to
      // 1 + 4.2e-14 (g = 64: 64 s1^7 s5 with the decimal constants).
      for (double v : e.output) ASSERT_NEAR(v, 0.37, 0.37 * 5e-14);
      // Every distance is 0: a full search keeps min(maxGroupSize, window)
      // blocks; the corner's window (radius 5) holds 36, interior ones 121.
      int largest = 0;
      for (const Visit& v : e.visits) {
        ASSERT_LE(v.groupSize, std::min(64, maxGroupSize)) << v;
        largest = std::max(largest, v.groupSize);
      }
      EXPECT_EQ(e.visits.front().groupSize, groupSizeFor(std::min(maxGroupSize, 36)));
      EXPECT_EQ(largest, groupSizeFor(maxGroupSize));
    }
  }
}

// With groups of one block (matchThreshold 0), a multiplier of zero or below
// at every position keeps every coefficient: each block is reconstructed and
// the output is the input.  With multipliers of one and a large noise level
// nothing survives and the output is made of block means.
TEST(Paths, ZeroAndNegativeMultipliersKeepEverything) {
  for (const double multiplier : {0.0, -1.0, 1.0}) {
    for (const PathCase& c : productionRoutines()) {
      SCOPED_TRACE(::testing::Message() << c.name << ", multiplier " << multiplier);
      Problem problem(c.blockSize + 9, c.blockSize + 10, c.blockSize);
      configure(problem, c, 7);
      problem.scale.assign(problem.scale.size(), multiplier);
      problem.scalars.matchThreshold = 0.0;
      problem.scalars.noiseSigma = 10.0;
      const Estimate e = c.run(problem);
      const double difference = maxAbsDifference(e.output, problem.image);
      if (multiplier <= 0.0) {
        EXPECT_LT(difference, 1e-13);
        for (const Visit& v : e.visits) EXPECT_EQ(v.keptCount, 1 + c.blockSize * c.blockSize);
      } else {
        EXPECT_GT(difference, 0.05);
        for (const Visit& v : e.visits) EXPECT_EQ(v.keptCount, 1);
      }
    }
  }
}

// A NaN pixel: nothing crashes; a block holding it has a NaN mean and
// spectrum, joins no other group and forms a group of its own as reference,
// so exactly the pixels of the processed reference blocks that hold it
// become NaN.
TEST(Paths, NaNPixelSpoilsExactlyTheReferenceBlocksHoldingIt) {
  for (const PathCase& c : productionRoutines()) {
    SCOPED_TRACE(c.name);
    const int n = c.blockSize;
    Problem problem(n + 14, n + 15, n);
    configure(problem, c, 9);
    const int nanRow = 9, nanCol = 11;
    problem.image[nanRow + nanCol * problem.rows] = NAN;
    const Estimate e = c.run(problem);
    std::vector<bool> spoilt(e.output.size(), false);
    int holding = 0;
    for (const Visit& v : e.visits) {
      const bool holds = v.row <= nanRow && nanRow < v.row + n && v.col <= nanCol && nanCol < v.col + n;
      if (!holds) continue;
      ++holding;
      EXPECT_EQ(v.groupSize, 1) << v;
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) spoilt[(v.row + a) + (v.col + b) * problem.rows] = true;
      }
    }
    EXPECT_GT(holding, 0);
    for (std::size_t i = 0; i < e.output.size(); ++i) {
      ASSERT_EQ(std::isnan(e.output[i]), spoilt[i]) << "pixel " << i;
    }
  }
}

}  // namespace
}  // namespace kolt::test
