// The double-precision rejection test may only reject what the exact
// extended-precision rule rejects, so results never change with it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kolt/engine/path_routines.h"
#include "kolt/core/precision.h"
#include "kolt/matching/distance_pretest.h"

namespace kolt {
namespace {

// Computes the reference value that the pre-test is judged against: the sum of squared differences
// plus the squared mean difference counted once per element. The casts come before the first
// multiplication and each subtraction, so no step is rounded to double first. With A = {1, 2}, B =
// {0, 0} and meanDiff 0.5 the result is 0.25 * 2 + 1 + 4 = 5.5.
Extended exactDistance(const std::vector<double>& A, const std::vector<double>& B, double meanDiff) {
  Extended d = static_cast<Extended>(meanDiff) * meanDiff * static_cast<Extended>(A.size());
  for (std::size_t k = 0; k < A.size(); ++k) {
    const Extended diff = static_cast<Extended>(A[k]) - B[k];
    d += diff * diff;
  }
  return d;
}

// Bounds placed just above, at and just below the exact distance are the
// hardest cases: the pre-test must never reject a distance below its bound.
TEST(DistancePretest, NeverRejectsADistanceBelowTheBound) {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int area : {1, 4, 9, 49, 64, 100, 121, 225, 1024}) {
    for (int trial = 0; trial < 400; ++trial) {
      std::vector<double> A(area), B(area);
      // The scale runs from 2^-20 to 2^19, so the rounding margin is tried on small and large
      // magnitudes alike.
      const double scale = std::ldexp(1.0, trial % 40 - 20);
      for (int k = 0; k < area; ++k) {
        A[k] = normal(rng) * scale;
        // Every seventh trial multiplies the noise by zero and makes B equal to A, which leaves
        // the mean term as the whole distance.
        B[k] = A[k] + normal(rng) * scale * 1e-3 * (trial % 7);
      }
      const double meanDiff = normal(rng) * scale * 1e-2;
      const Extended exact = exactDistance(A, B, meanDiff);
      // Rounding to double may land on either side of the exact value, so the verdict for each
      // bound is worked out in Extended below and not assumed from the bound's position in the
      // list.
      const double nearest = static_cast<double>(exact);
      for (double bound : {std::nextafter(nearest, 0.0), nearest, std::nextafter(nearest, INFINITY),
                           nearest * (1 + 1e-12), nearest * 2, nearest * 0.5}) {
        if (!distancePretestApplies(area, bound)) continue;
        // Written as a negated less-than because a distance equal to its bound counts as rejected.
        const bool exactRejects = !(exact < static_cast<Extended>(bound));
        // The check goes one way only: a pre-test that declines to reject is always acceptable
        // here, since the exact rule then decides.
        if (distanceCertainlyNotBelow(A.data(), B.data(), area, meanDiff, bound)) {
          ASSERT_TRUE(exactRejects) << "area " << area << " trial " << trial << " bound " << bound;
        }
      }
    }
  }
}

TEST(DistancePretest, LeavesNonFiniteValuesToTheExactRule) {
  // Each finite pair adds 0.0625, so even the 63 untouched elements sum to 3.9375, well above the
  // bound of 1. Only the special value at index 10 can be the reason for not rejecting.
  std::vector<double> A(64, 0.5), B(64, 0.25);
  A[10] = NAN;
  EXPECT_FALSE(distanceCertainlyNotBelow(A.data(), B.data(), 64, 0.0, 1.0));
  // Infinity minus infinity is NaN, so two infinite inputs reach the same undecidable sum by
  // another way.
  A[10] = INFINITY;
  B[10] = INFINITY;
  EXPECT_FALSE(distanceCertainlyNotBelow(A.data(), B.data(), 64, 0.0, 1.0));
  // These settings must be turned away before any distance is summed: a tiny bound, a NaN bound
  // and an area of 4096. The randomized test above skips such cases by asking the same function.
  EXPECT_FALSE(distancePretestApplies(64, std::ldexp(1.0, -1000)));
  EXPECT_FALSE(distancePretestApplies(64, NAN));
  EXPECT_FALSE(distancePretestApplies(4096, 1.0));
}

// Runs one compile-time configuration and returns its estimate. The two calls of a comparison
// differ only in Config, so a differing bit can come only from the pre-test switch. A failed
// status is reported with EXPECT_EQ because the ASSERT macros cannot be used in a function that
// returns a value.
template <class Config>
std::vector<double> runWith(const DenoiseParams& p, ProcessingPath path) {
  std::vector<double> out(static_cast<std::size_t>(p.rows) * p.cols);
  EXPECT_EQ(runPath<Config>(p, path, out.data(), standardAllocator(), {}), DenoiseStatus::done);
  return out;
}

// Whole estimates with and without the pre-test and the estimated match-list
// distances, bit for bit, on the routines that use them.
TEST(DistancePretest, KeepsEveryOutputBit) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const int M = 37, N = 41;
  std::vector<double> image(M * N);
  // Pixels are stored column by column: row i of column j is at i + j * M.
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < M; ++i) image[i + j * M] = 0.5 + 0.3 * std::sin(0.3 * i + 0.2 * j) + 0.1 * uniform(rng);
  for (int n : {7, 8, 5}) {
    std::vector<double> T(n * n);
    // Builds the orthonormal cosine matrix with frequency u as the row. The inverse of such a
    // matrix is its transpose, which is why the same T serves as both forward and inverse matrix
    // below.
    for (int u = 0; u < n; ++u)
      for (int x = 0; x < n; ++x)
        T[u + x * n] = (u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n)) * std::cos((2 * x + 1) * u * M_PI / (2 * n));
    std::vector<double> ones(n * n, 1.0);
    DenoiseParams p;
    p.image = image.data();
    p.rows = M;
    p.cols = N;
    p.refStep = 2;
    p.blockSize = n;
    p.maxGroupSize = 8;
    p.thresholdFactor = 1.0;
    // The threshold grows with the block area, so it allows the same mean squared difference of
    // 0.05 at each size: 3.2 for n = 8 and 1.25 for n = 5.
    p.matchThreshold = 0.05 * n * n;
    p.searchRadius = 5;
    p.noiseSigma = 0.05;
    p.stepSwitchCount = 6;
    p.forwardMatrix = T.data();
    p.inverseMatrix = T.data();
    p.thresholdScale = ones.data();
    p.aggregationWindow = ones.data();
    p.predictiveRadius = 1;
    p.fullSearchPeriod = 3;
    // The block size picks the routine, and Pretest is the last configuration argument in all
    // three. Size 5 has no branch of its own and takes the runtime-sized routine, so a new size in
    // the loop would land there too.
    const auto with = [&]<bool Pretest>() {
      if (n == 7) return runWith<PathConfig<7, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar, true, Pretest>>(p, ProcessingPath::general);
      if (n == 8) return runWith<PathConfig<8, SpatialTransform::twoLevelPair, Matching::fullSpectra, GroupTransform::haar, false, Pretest>>(p, ProcessingPath::firstFixedPair);
      return runWith<PathConfig<kRuntimeSize, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar, false, Pretest>>(p, ProcessingPath::general);
    };
    // Pretest cannot be deduced from a call without arguments, so the operator is named
    // explicitly.
    const auto fast = with.template operator()<true>();
    const auto exact = with.template operator()<false>();
    // Comparing bytes is stricter than ==: it tells -0.0 from 0.0, and it accepts a NaN only if
    // its bit pattern matches.
    EXPECT_EQ(0, std::memcmp(fast.data(), exact.data(), fast.size() * sizeof(double))) << "block size " << n;
  }
}

// Exact ties (a periodic scene repeats blocks to the bit), a flat scene, and
// thresholds at the edges: the estimates must settle every tie and every
// straddled bound exactly as the exact rule decides it.
TEST(DistancePretest, KeepsEveryOutputBitOnTiesAndEdgeThresholds) {
  const int M = 30, N = 33, n = 8;
  std::vector<double> periodic(M * N), flat(M * N, 0.37), noisy(M * N);
  std::mt19937_64 rng(21);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int j = 0; j < N; ++j)
    for (int i = 0; i < M; ++i) {
      // The value depends only on i % 4 and j % 3, so blocks shifted by 4 rows or 3 columns are
      // computed from the same integers and tie exactly.
      periodic[i + j * M] = ((i % 4) * 0.2 + (j % 3) * 0.1);
      noisy[i + j * M] = uniform(rng);
    }
  std::vector<double> T(n * n);
  for (int u = 0; u < n; ++u)
    for (int x = 0; x < n; ++x)
      T[u + x * n] = (u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n)) * std::cos((2 * x + 1) * u * M_PI / (2 * n));
  std::vector<double> ones(n * n, 1.0);
  struct Images {
    const char* name;
    const std::vector<double>* pixels;
  };
  for (const Images& images : {Images{"periodic", &periodic}, Images{"flat", &flat}, Images{"noisy", &noisy}}) {
    // No distance is strictly below 0 or NaN, while 2^21 lies far above the 64 that squared
    // differences of 64 pixels in 0..1 can sum to. The value 3 cuts through the noisy scene, where
    // two unrelated blocks average about 64 / 6, or 10.7.
    for (double threshold : {1e-300, 0.0, double(NAN), 3.0, 0x1p21}) {
      // Sizes run from the smallest group to 100, with 5 and 100 not powers of two, so the cut-off
      // among tied candidates falls at different places.
      for (int groups : {1, 2, 5, 16, 100}) {
        for (int period : {1, 3}) {
          DenoiseParams p;
          p.image = images.pixels->data();
          p.rows = M;
          p.cols = N;
          p.refStep = 3;
          p.blockSize = n;
          p.maxGroupSize = groups;
          p.thresholdFactor = 0.9;
          p.matchThreshold = threshold;
          p.searchRadius = 6;
          p.noiseSigma = 0.05;
          p.stepSwitchCount = 8;
          p.forwardMatrix = T.data();
          p.inverseMatrix = T.data();
          p.thresholdScale = ones.data();
          p.aggregationWindow = ones.data();
          p.predictiveRadius = 2;
          p.fullSearchPeriod = period;
          using Fast = PathConfig<8, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar, false, true>;
          using Exact = PathConfig<8, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar, false, false>;
          // Each of the 150 combinations of scene, threshold, group size and period costs eight
          // runs: this pair and three more pairs on prefiltered spectra. Adding a value to one of
          // the loops multiplies the test time accordingly.
          const auto fast = runWith<Fast>(p, ProcessingPath::general);
          const auto exact = runWith<Exact>(p, ProcessingPath::general);
          EXPECT_EQ(0, std::memcmp(fast.data(), exact.data(), fast.size() * sizeof(double)))
              << images.name << " matchThreshold " << threshold << " maxGroupSize " << groups << " period " << period;
          // Matching on prefiltered spectra: the estimate works on their dense
          // copies, the exact rule merges the lists.
          using FastLists =
              PathConfig<8, SpatialTransform::matrix, Matching::prefilteredSpectra, GroupTransform::haar, false, true>;
          using ExactLists =
              PathConfig<8, SpatialTransform::matrix, Matching::prefilteredSpectra, GroupTransform::haar, false, false>;
          // The same p is reused with only the prefilter factor changed, so both list routines see
          // the settings of the runs above. The NaN factor checks that they also agree where every
          // comparison with it is false.
          for (double factor : {0.0, 1.5, double(NAN)}) {
            p.prefilterFactor = factor;
            const auto fastLists = runWith<FastLists>(p, ProcessingPath::prefilteredMatching);
            const auto exactLists = runWith<ExactLists>(p, ProcessingPath::prefilteredMatching);
            EXPECT_EQ(0, std::memcmp(fastLists.data(), exactLists.data(), fastLists.size() * sizeof(double)))
                << images.name << " prefilterFactor " << factor << " matchThreshold " << threshold << " maxGroupSize "
                << groups << " period " << period;
          }
          p.prefilterFactor = 0.0;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kolt
