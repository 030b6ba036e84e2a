// Every routine against the plain image-position version of the estimate,
// bit for bit, over a table of small problems that reach the ring seams, the
// predictive search in the last rows, clipped windows and both step values.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "estimate_fixture.h"
#include "kolt/engine/path_routines.h"
#include "kolt/frontend/matrices.h"
#include "reference_estimate.h"

namespace kolt::test {
namespace {

struct Case {
  int blockSize, rows, cols;
  int searchRadius, predictiveRadius, fullSearchPeriod, maxGroupSize, refStep;
  double matchPerPixel;       // matchThreshold / blockArea
  double keptPerCoefficient;  // stepSwitchCount / blockArea
  double prefilterFactor = 0.0;
  int tile = 0;  // > 0: a tile of this period repeated, so that distances tie
};

std::string describe(const Case& c) {
  std::ostringstream os;
  os << "n=" << c.blockSize << " M=" << c.rows << " N=" << c.cols << " R=" << c.searchRadius
     << " pr=" << c.predictiveRadius << " period=" << c.fullSearchPeriod << " G=" << c.maxGroupSize
     << " refStep=" << c.refStep << " match/px=" << c.matchPerPixel << " kept/coef=" << c.keptPerCoefficient
     << " prefilter=" << c.prefilterFactor << " tile=" << c.tile;
  return os.str();
}

void setUp(Problem& problem, const Case& c, std::uint64_t seed) {
  problem.image = c.tile > 0 ? tiledImage(c.rows, c.cols, c.tile, seed) : texturedImage(c.rows, c.cols, seed);
  const int area = c.blockSize * c.blockSize;
  DenoiseParams& s = problem.scalars;
  s.searchRadius = c.searchRadius;
  s.predictiveRadius = c.predictiveRadius;
  s.fullSearchPeriod = c.fullSearchPeriod;
  s.maxGroupSize = c.maxGroupSize;
  s.refStep = c.refStep;
  s.matchThreshold = c.matchPerPixel * area;
  s.stepSwitchCount = static_cast<int>(c.keptPerCoefficient * area);
  s.prefilterFactor = c.prefilterFactor;
  s.noiseSigma = 0.05;
  s.thresholdFactor = 1.0;
  // A window and multipliers that are not constant, so that a transposed or
  // shifted index shows.
  Uniform u(seed + 1);
  for (int k = 0; k < area; ++k) {
    problem.window[k] = 0.5 + u.next();
    problem.scale[k] = 0.5 + u.next();
  }
}

// Also reports how much of the problem a case reached, so that a table entry
// that stops exercising the predictive search or the step switch is noticed.
struct Coverage {
  std::set<int> groupSizes;
  std::set<int> steps;
};

template <class Config>
void expectMatchesReference(const Problem& problem, ProcessingPath path, ReferenceOptions options,
                            const std::string& label, Coverage* coverage = nullptr) {
  SCOPED_TRACE(label);
  const Estimate actual = runEstimate<Config>(problem, path);
  const ReferenceEstimate expected = referenceEstimate(problem, options);
  ASSERT_EQ(actual.visits.size(), expected.visits.size());
  for (std::size_t i = 0; i < actual.visits.size(); ++i) {
    ASSERT_EQ(actual.visits[i], expected.visits[i]) << "reference block " << i;
  }
  const std::ptrdiff_t at = firstBitDifference(actual.output, expected.output);
  EXPECT_EQ(at, -1) << "pixel " << at << ": " << (at >= 0 ? actual.output[at] : 0.0) << " vs "
                    << (at >= 0 ? expected.output[at] : 0.0);
  if (coverage != nullptr) {
    for (const Visit& v : actual.visits) {
      coverage->groupSizes.insert(v.groupSize);
      coverage->steps.insert(v.stepAfter);
    }
  }
}

// Small blocks, so that many rows pass through the band: bandRows up to 9,
// the last searchRadius rows with predictive searches, radii 0 to beyond
// the band, and searchRadius equal to blockRows.
const Case kRuntimeCases[] = {
    {4, 24, 26, 3, 2, 3, 16, 2, 0.03, 1.0},
    {4, 24, 26, 3, 1, 2, 16, 1, 0.05, 2.0},
    {3, 20, 17, 2, 2, 4, 9, 2, 0.04, 1.5},
    {3, 20, 17, 4, 0, 2, 5, 2, 0.04, 1.0},
    {2, 15, 18, 1, 1, 2, 12, 1, 0.05, 1.0},
    {2, 15, 18, 2, 3, 3, 100, 2, 0.08, 2.0},
    {5, 16, 22, 12, 2, 3, 16, 3, 0.03, 1.0},  // searchRadius = blockRows
    {5, 16, 22, 0, 1, 2, 16, 3, 0.03, 1.0},   // one slot
    {6, 19, 21, 2, 1, 5, 1, 2, 0.03, 0.5},    // maxGroupSize 1
    {1, 9, 11, 2, 1, 2, 8, 2, 0.5, 0.5},      // one-pixel blocks
    {9, 18, 20, 4, 2, 2, 64, 3, 0.04, 1.0},
    {4, 5, 30, 1, 1, 2, 8, 2, 0.04, 1.0},  // two block rows
    {4, 30, 4, 3, 2, 2, 8, 2, 0.04, 1.0},  // one block column: W = 1
    {4, 4, 30, 1, 2, 2, 8, 2, 0.04, 1.0},  // one block row: H = 1
    {4, 4, 4, 1, 1, 2, 8, 3, 0.04, 1.0},   // one block position
    // Tiled images: equal blocks and equal distances everywhere, lists that
    // fill up with ties.
    {3, 22, 25, 3, 2, 3, 8, 2, 0.5, 1.0, 0.0, 3},
    {2, 20, 21, 4, 1, 2, 5, 1, 0.5, 0.5, 0.0, 2},
    {4, 24, 26, 3, 2, 4, 16, 3, 0.5, 1.0, 0.0, 5},
    // Lists longer than any group over tiles of equal blocks: the 63 best
    // candidates and the count must be those of the whole list.
    {3, 22, 25, 6, 2, 3, 100, 2, 0.5, 1.0, 0.0, 3},
    {2, 20, 21, 5, 1, 2, 1000, 1, 0.5, 0.5, 0.0, 2},
};

TEST(ReferenceComparison, GeneralRuntimeRoutine) {
  Coverage coverage;
  std::uint64_t seed = 11;
  for (const Case& c : kRuntimeCases) {
    Problem problem(c.rows, c.cols, c.blockSize);
    setUp(problem, c, seed++);
    expectMatchesReference<GeneralRoutine<kRuntimeSize>>(problem, ProcessingPath::general, {}, describe(c), &coverage);
  }
  EXPECT_GE(coverage.groupSizes.size(), 4u);
  EXPECT_GE(coverage.steps.size(), 4u);
}

TEST(ReferenceComparison, PrefilteredRuntimeRoutine) {
  std::uint64_t seed = 31;
  for (Case c : kRuntimeCases) {
    c.prefilterFactor = 1.0;
    Problem problem(c.rows, c.cols, c.blockSize);
    setUp(problem, c, seed++);
    ReferenceOptions options;
    options.prefiltered = true;
    expectMatchesReference<PrefilteredRoutine<kRuntimeSize>>(problem, ProcessingPath::prefilteredMatching, options,
                                                             describe(c));
  }
}

const Case kSizedCases[] = {
    {0, 26, 29, 3, 2, 3, 16, 3, 0.03, 1.0},
    {0, 24, 25, 2, 1, 2, 32, 2, 0.05, 2.0},
    {0, 21, 23, 4, 0, 2, 5, 3, 0.04, 0.5},
    {0, 24, 26, 3, 2, 3, 8, 2, 0.5, 1.0, 0.0, 3},
};

Case sized(Case c, int n, int rowsExtra) {
  c.blockSize = n;
  c.rows += n - 8 + rowsExtra;
  c.cols += n - 8;
  return c;
}

TEST(ReferenceComparison, SpecialisedGeneralRoutines) {
  std::uint64_t seed = 51;
  for (const Case& base : kSizedCases) {
    const Case c7 = sized(base, 7, 0);
    Problem p7(c7.rows, c7.cols, 7);
    setUp(p7, c7, seed++);
    ReferenceOptions options;
    options.reciprocalMeanThreshold = true;
    expectMatchesReference<GeneralRoutine<7>>(p7, ProcessingPath::general, options, describe(c7));

    const Case c8 = sized(base, 8, 0);
    Problem p8(c8.rows, c8.cols, 8);
    setUp(p8, c8, seed++);
    expectMatchesReference<GeneralRoutine<8>>(p8, ProcessingPath::general, {}, describe(c8));
  }
}

TEST(ReferenceComparison, FixedPairRoutines) {
  std::uint64_t seed = 71;
  for (const Case& base : kSizedCases) {
    const Case c = sized(base, 8, 0);
    Problem first(c.rows, c.cols, 8);
    setUp(first, c, seed++);
    first.forward = twoLevelPairMatrix();
    ReferenceOptions options;
    options.transform = SpatialTransform::twoLevelPair;
    expectMatchesReference<FirstFixedPairRoutine>(first, ProcessingPath::firstFixedPair, options,
                                                  "first pair " + describe(c));

    Problem second(c.rows, c.cols, 8);
    setUp(second, c, seed++);
    second.forward = threeLevelUnitRowMatrix();
    options.transform = SpatialTransform::threeLevelPair;
    expectMatchesReference<SecondFixedPairRoutine>(second, ProcessingPath::secondFixedPair, options,
                                                   "second pair " + describe(c));
  }
}

TEST(ReferenceComparison, PrefilteredElevenRoutine) {
  std::uint64_t seed = 91;
  for (Case c : kSizedCases) {
    c = sized(c, 11, 2);
    c.prefilterFactor = 1.5;
    Problem problem(c.rows, c.cols, 11);
    setUp(problem, c, seed++);
    ReferenceOptions options;
    options.prefiltered = true;
    options.reciprocalMeanThreshold = true;
    expectMatchesReference<PrefilteredRoutine<11>>(problem, ProcessingPath::prefilteredMatching, options, describe(c));
  }
}

TEST(ReferenceComparison, SuppliedGroupTransformRoutine) {
  std::uint64_t seed = 111;
  for (const double prefilter : {1.0, 0.0}) {
    for (Case c : kSizedCases) {
      c = sized(c, 8, 0);
      c.prefilterFactor = prefilter;
      Problem problem(c.rows, c.cols, 8);
      setUp(problem, c, seed++);
      // DCT matrices along the group: a transform unlike the Haar pair.
      problem.groupForward = groupMatrixCells(GroupMatrixKind::dct, c.maxGroupSize);
      problem.groupInverse = problem.groupForward;
      ReferenceOptions options;
      options.prefiltered = true;
      options.suppliedGroups = true;
      expectMatchesReference<SuppliedGroupRoutine>(problem, ProcessingPath::suppliedGroupTransform, options,
                                                   describe(c));
    }
  }
}

}  // namespace
}  // namespace kolt::test
