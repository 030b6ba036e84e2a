// Hard thresholding of a group: what survives and is counted, the step it
// sets, the precision of the thresholds, and the filtered spectra and means.

#include "kolt/filtering/collaborative_threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "estimate_fixture.h"
#include "kolt/engine/path_routines.h"

namespace kolt::test {
namespace {

using General = GeneralRoutine<kRuntimeSize>;

// A bench of 2 x 2 blocks with `g` members whose spectra and means are set
// by hand; member j is cache index j.
struct GroupBench {
  GroupBench(const std::vector<std::vector<double>>& spectra, const std::vector<double>& means,
             std::vector<double> scale, double sigma, int stepSwitchCount)
      : problem(2, 1 + static_cast<int>(means.size()), 2) {
    problem.scale = std::move(scale);
    problem.scalars.searchRadius = 0;
    problem.scalars.maxGroupSize = 8;
    problem.scalars.noiseSigma = sigma;
    problem.scalars.thresholdFactor = 1.0;
    problem.scalars.refStep = 3;
    problem.scalars.stepSwitchCount = stepSwitchCount;
    bench = std::make_unique<Workbench<General>>(problem, ProcessingPath::general);
    auto& ctx = bench->ctx;
    for (std::size_t j = 0; j < means.size(); ++j) {
      ctx.cache.blockMeans[j] = means[j];
      for (int k = 0; k < 4; ++k) ctx.cache.spectra[j * 4 + k] = spectra[j][k];
      ctx.memory.matchIndices[7 - j] = static_cast<std::int32_t>(j);
    }
  }
  Problem problem;
  std::unique_ptr<Workbench<General>> bench;
};

// sigma such that the base threshold sqrt(2 ln 4) * sigma is 1 to rounding.
const double kUnitSigma = 1.0 / std::sqrt(2.0 * std::log(4.0));

TEST(ThresholdGroup, WhatSurvivesAndIsCounted) {
  const std::vector<double> zero = {0, 0, 0, 0};
  struct Case {
    const char* what;
    std::vector<std::vector<double>> spectra;
    std::vector<double> means;
    std::vector<double> scale;
    double keptCount;
  };
  const Case cases[] = {
      {"all zeroed: the count is 1", {zero, zero}, {0.4, 0.4}, {1, 1, 1, 1}, 1},
      {"a zero multiplier keeps every coefficient, zeros too", {zero, zero}, {0.4, 0.4}, {0, 0, 0, 0}, 9},
      {"so does a negative one", {zero, zero}, {0.4, 0.4}, {-1, -1, -1, -1}, 9},
      {"per position", {zero, zero}, {0.4, 0.4}, {0, -2, 1, 1}, 5},
      {"large coefficients survive, both signs", {{0, 3, -3, 0}, {0, 3, -3, 0}}, {0.4, 0.4}, {1, 1, 1, 1}, 3},
      {"a NaN coefficient survives and is counted", {{0, 0, NAN, 0}, zero}, {0.4, 0.4}, {1, 1, 1, 1}, 3},
      {"a mean detail above the mean threshold counts", {zero, zero}, {0.0, 1.0}, {1, 1, 1, 1}, 2},
      {"one below it does not", {zero, zero}, {0.0, 0.6}, {1, 1, 1, 1}, 1},
      {"a NaN mean survives and is counted", {zero, zero}, {0.0, NAN}, {1, 1, 1, 1}, 2},
      {"position 0 of the means is never tested or counted", {zero, zero}, {5.0, 5.0}, {1, 1, 1, 1}, 1},
      {"a group of one: its mean is never tested", {zero}, {0.9}, {1, 1, 1, 1}, 1},
      {"a group of one keeps its own coefficients", {{0, 2, 0, -2}}, {0.9}, {1, 1, 1, 1}, 3},
      // Haar of (0, 1.5, 0, 0): 0.75, 0.75, -1.06, 0; only -1.06 is beyond 1.
      {"four members", {zero, {1.5, 0, 0, 0}, zero, zero}, {0.1, 0.1, 0.1, 0.1}, {1, 1, 1, 1}, 2},
  };
  for (const Case& c : cases) {
    GroupBench gb(c.spectra, c.means, c.scale, kUnitSigma, 0);
    std::int32_t step = -1;
    const int g = static_cast<int>(c.means.size());
    EXPECT_EQ(thresholdGroup(gb.bench->ctx, g, step), c.keptCount) << c.what;
  }
}

TEST(ThresholdGroup, CountEqualToStepSwitchCountKeepsRefStep) {
  const std::vector<double> zero = {0, 0, 0, 0};
  for (const int switchCount : {0, 1, 8, 9, 10, 1000}) {
    GroupBench gb({zero, zero}, {0.4, 0.4}, {0, 0, 0, 0}, kUnitSigma, switchCount);  // keptCount 9
    std::int32_t step = -1;
    ASSERT_EQ(thresholdGroup(gb.bench->ctx, 2, step), 9);
    EXPECT_EQ(step, switchCount <= 9 ? 3 : 1) << "stepSwitchCount " << switchCount;
  }
}

// Zeroed positions give exact zeros in every member's spectrum, whatever the
// region held before; surviving ones give the members back in order, and
// the means come back filtered (here: unchanged up to the Haar constants).
TEST(ThresholdGroup, FilteredSpectraAndMeansInMemberOrder) {
  // Position 1 differs enough between the members for all four Haar
  // coefficients (2, 2, 8.5, 4.2) to pass the base threshold 1; positions
  // 0, 2 and 3 are equal across members, so only their scaled sums 0.2, 0.4
  // and 0.6 are non-zero, and those are zeroed.  The means' details are
  // 0, -1.27, -0.99 against the mean threshold 0.5: two are counted, and the
  // zero one changes nothing when it is zeroed.
  const std::vector<std::vector<double>> spectra = {
      {0.1, 8, 0.2, 0.3}, {0.1, -4, 0.2, 0.3}, {0.1, 3, 0.2, 0.3}, {0.1, -3, 0.2, 0.3}};
  const std::vector<double> means = {0.1, 1.9, 0.3, 1.7};
  GroupBench gb(spectra, means, {1, 1, 1, 1}, kUnitSigma, 0);
  auto& ctx = gb.bench->ctx;
  for (int i = 0; i < 16; ++i) ctx.memory.memberSpectra[i] = 99.0;
  std::int32_t step = 0;
  EXPECT_EQ(thresholdGroup(ctx, 4, step), 1 + 4 + 2);
  for (int j = 0; j < 4; ++j) {
    for (const int k : {0, 2, 3}) {
      EXPECT_EQ(ctx.memory.memberSpectra[j * 4 + k], 0.0) << j << " " << k;
      EXPECT_FALSE(std::signbit(ctx.memory.memberSpectra[j * 4 + k]));
    }
    EXPECT_NEAR(ctx.memory.memberSpectra[j * 4 + 1], spectra[j][1], 1e-13) << "member " << j;
    EXPECT_NEAR(ctx.memory.groupMeans[j], means[j], 1e-13) << "member " << j;
  }
}

// The base threshold sqrt(2 ln blockArea) * noiseSigma * thresholdFactor and
// what is derived from it stay in extended precision: a coefficient equal to
// a threshold rounded down to double is zeroed, its successor survives; the
// same for a transformed mean against the mean threshold.
TEST(ThresholdGroup, ThresholdsAreNotRoundedToDouble) {
  if (!kHasWideExtended) GTEST_SKIP() << "no type wider than double";
  const auto base = [](double sigma) {
    return std::sqrt(2 * std::log(static_cast<Extended>(4))) * static_cast<Extended>(sigma);
  };
  // A noise level whose base threshold lies above its rounding to double.
  double sigma = 0.1;
  for (int i = 1; i < 1000 && !(static_cast<double>(base(sigma)) < base(sigma)); ++i) sigma = 0.1 + i * 1e-3;
  ASSERT_LT(static_cast<double>(base(sigma)), base(sigma));
  // With multiplier 1 the threshold is the base itself; with another one,
  // a product that also lies above its rounding.
  double scale = 1.0;
  for (int i = 1; i < 1000; ++i) {
    scale = 1.0 + i * 1e-3;
    if (static_cast<double>(base(sigma) * static_cast<Extended>(scale)) < base(sigma) * static_cast<Extended>(scale)) {
      break;
    }
  }
  for (const double multiplier : {1.0, scale}) {
    const double below = static_cast<double>(base(sigma) * static_cast<Extended>(multiplier));
    for (const bool atRoundedThreshold : {true, false}) {
      const double c = atRoundedThreshold ? below : std::nextafter(below, 1.0);
      GroupBench gb({{0, c, -c, 0}}, {0.5}, {1, multiplier, multiplier, 1}, sigma, 0);
      std::int32_t step = 0;
      EXPECT_EQ(baseThreshold(gb.bench->ctx), base(sigma));
      EXPECT_EQ(thresholdGroup(gb.bench->ctx, 1, step), atRoundedThreshold ? 1 : 3) << "multiplier " << multiplier;
    }
  }
  // The mean threshold base / 2 for 2 x 2 blocks.  Means (x, 0) transform to
  // ((x + 0) s1, (x - 0) s1); x is chosen so that x * s1 is the wanted value.
  const double meanBelow = static_cast<double>(base(sigma) / 2);
  ASSERT_LT(meanBelow, base(sigma) / 2);
  for (const bool atRoundedThreshold : {true, false}) {
    const double target = atRoundedThreshold ? meanBelow : std::nextafter(meanBelow, 1.0);
    double x = target / 0.70710678118655;
    for (int i = 0; i < 64 && x * 0.70710678118655 != target; ++i) {
      x = std::nextafter(x, x * 0.70710678118655 < target ? 2.0 : 0.0);
    }
    ASSERT_EQ(x * 0.70710678118655, target);
    GroupBench gb({{0, 0, 0, 0}, {0, 0, 0, 0}}, {x, 0.0}, {1, 1, 1, 1}, sigma, 0);
    std::int32_t step = 0;
    EXPECT_EQ(thresholdGroup(gb.bench->ctx, 2, step), atRoundedThreshold ? 1 : 2);
  }
}

// A value equal to a threshold or to its negative survives and is counted:
// thresholds that happen to be doubles, found by stepping the noise level.
TEST(ThresholdGroup, ValuesEqualToTheThresholdSurvive) {
  const auto base = [](double sigma) {
    return std::sqrt(2 * std::log(static_cast<Extended>(4))) * static_cast<Extended>(sigma);
  };
  double sigma = 0.1;
  while (static_cast<Extended>(static_cast<double>(base(sigma))) != base(sigma)) sigma = std::nextafter(sigma, 1.0);
  const double t = static_cast<double>(base(sigma));
  GroupBench coefficients({{0, t, -t, std::nextafter(t, 0.0)}}, {0.5}, {1, 1, 1, 1}, sigma, 0);
  std::int32_t step = 0;
  EXPECT_EQ(thresholdGroup(coefficients.bench->ctx, 1, step), 3);
  // The mean threshold t / 2 against transformed means (x s1, x s1).
  const double target = t / 2;
  for (const double sign : {1.0, -1.0}) {
    double x = target / 0.70710678118655;
    for (int i = 0; i < 64 && x * 0.70710678118655 != target; ++i) {
      x = std::nextafter(x, x * 0.70710678118655 < target ? 2.0 : 0.0);
    }
    ASSERT_EQ(x * 0.70710678118655, target);
    GroupBench means({{0, 0, 0, 0}, {0, 0, 0, 0}}, {sign > 0 ? x : 0.0, sign > 0 ? 0.0 : x}, {1, 1, 1, 1}, sigma, 0);
    EXPECT_EQ(thresholdGroup(means.bench->ctx, 2, step), 2) << "sign " << sign;
  }
}

// The base threshold of the 7 x 7, 8 x 8 and 11 x 11 routines is the runtime
// routine's to the bit.  The block size reaches the runtime routine through a
// volatile, so that its logarithm is the library's at run time; a compiler
// that folds the logarithm of the fixed routines' constant areas with its own
// arithmetic can differ from that in the last bit.
template <class Fixed, class Runtime>
void expectSameBaseThreshold(int n, ProcessingPath path) {
  volatile int side = n;
  Problem fixedProblem(n, n, n), runtimeProblem(side, side, side);
  for (Problem* p : {&fixedProblem, &runtimeProblem}) {
    p->scalars.searchRadius = 0;
    p->scalars.noiseSigma = 1.0;  // sqrt(2 ln blockArea) itself
    p->scalars.thresholdFactor = 1.0;
    p->scalars.prefilterFactor = path == ProcessingPath::general ? 0.0 : 1.0;
  }
  Workbench<Fixed> fixed(fixedProblem, path);
  Workbench<Runtime> runtime(runtimeProblem, path);
  EXPECT_EQ(baseThreshold(fixed.ctx), baseThreshold(runtime.ctx)) << n << " x " << n;
}

TEST(ThresholdGroup, BaseThresholdIsTheSameOnEveryRoutine) {
  expectSameBaseThreshold<GeneralRoutine<7>, GeneralRoutine<kRuntimeSize>>(7, ProcessingPath::general);
  expectSameBaseThreshold<GeneralRoutine<8>, GeneralRoutine<kRuntimeSize>>(8, ProcessingPath::general);
  expectSameBaseThreshold<FirstFixedPairRoutine, GeneralRoutine<kRuntimeSize>>(8, ProcessingPath::general);
  expectSameBaseThreshold<PrefilteredRoutine<11>, PrefilteredRoutine<kRuntimeSize>>(
      11, ProcessingPath::prefilteredMatching);
  expectSameBaseThreshold<SuppliedGroupRoutine, PrefilteredRoutine<kRuntimeSize>>(
      8, ProcessingPath::prefilteredMatching);
}

// The mean threshold: division by the block size on the runtime routine and
// the 8 x 8 one (by the exact 0.125), multiplication by the double nearest
// 1/7 or 1/11 on the 7 x 7 and 11 x 11 routines; the base threshold is the
// same on all of them.
template <class Config>
void checkMeanThreshold(int n, bool reciprocal) {
  Problem problem(n, n, n);
  problem.scalars.searchRadius = 0;
  problem.scalars.noiseSigma = 0.0731;
  problem.scalars.thresholdFactor = 1.37;
  Workbench<Config> bench(problem, ProcessingPath::general);
  volatile int area = n * n;  // the library's logarithm, at run time
  const Extended base = std::sqrt(2 * std::log(static_cast<Extended>(area))) * static_cast<Extended>(0.0731) *
                        static_cast<Extended>(1.37);
  EXPECT_EQ(baseThreshold(bench.ctx), base) << n;
  const Extended expected = reciprocal ? base * static_cast<Extended>(1.0 / n) : base / n;
  EXPECT_EQ(meanThreshold(bench.ctx, base), expected) << n;
}

TEST(ThresholdGroup, MeanThresholdOfEveryRoutine) {
  checkMeanThreshold<GeneralRoutine<kRuntimeSize>>(7, false);
  checkMeanThreshold<GeneralRoutine<kRuntimeSize>>(11, false);
  checkMeanThreshold<GeneralRoutine<kRuntimeSize>>(8, false);
  checkMeanThreshold<GeneralRoutine<7>>(7, true);
  checkMeanThreshold<GeneralRoutine<8>>(8, false);
  checkMeanThreshold<PrefilteredRoutine<11>>(11, true);
  checkMeanThreshold<PathConfig<7, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar, false>>(
      7, false);
  checkMeanThreshold<FirstFixedPairRoutine>(8, false);
  // The two forms do differ for some thresholds, which is why the routines
  // are compared with it accounted for.
  if (kHasWideExtended) {
    int differing = 0;
    for (int i = 1; i <= 200; ++i) {
      const Extended base = std::sqrt(static_cast<Extended>(i));
      differing += base * static_cast<Extended>(1.0 / 7) != base / 7;
    }
    EXPECT_GT(differing, 0);
  }
}

// The double comparison |c| < u stands for -t < c < t with an extended t: on
// doubles next to t, on thresholds between two doubles and exactly on one, and
// on the values that need care (zeros, infinities, NaN, negative and tiny t).
TEST(ThresholdGroup, DoubleBoundDecidesAsTheExtendedComparisons) {
  std::vector<Extended> thresholds = {0.0L, -1.0L, 1.0L, 0.1L, static_cast<Extended>(0.1), 1e-4000L, 1e400L,
                                      static_cast<Extended>(INFINITY), static_cast<Extended>(NAN)};
  for (int i = 1; i < 200; ++i) thresholds.push_back(static_cast<Extended>(i) / 7 + static_cast<Extended>(i) * 1e-19L);
  for (const Extended t : thresholds) {
    const double u = zeroingBound(t);
    const double near = std::isfinite(static_cast<double>(t)) ? static_cast<double>(t) : 1.0;
    std::vector<double> values = {0.0, -0.0, INFINITY, -INFINITY, NAN, 4.9e-324, -4.9e-324, near, -near};
    for (double v = near, w = near; values.size() < 40; v = std::nextafter(v, 0.0), w = std::nextafter(w, INFINITY)) {
      values.insert(values.end(), {v, -v, w, -w});
    }
    for (const double c : values) {
      const bool extended = -t < c && c < t;
      EXPECT_EQ(std::fabs(c) < u, extended) << "t " << static_cast<double>(t) << ", c " << c;
    }
  }
}

}  // namespace
}  // namespace kolt::test
