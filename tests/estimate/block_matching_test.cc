// Block matching: the two distances, the match list's order and ties, the
// group size, and the windows of the full and the predictive search.

#include "kolt/matching/block_matching.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "estimate_fixture.h"
#include "kolt/engine/path_routines.h"
#include "kolt/matching/spectrum_cache.h"

namespace kolt::test {
namespace {

using General = GeneralRoutine<kRuntimeSize>;
using Prefiltered = PrefilteredRoutine<kRuntimeSize>;

TEST(GroupSize, LargestPowerOfTwoNotAboveTheCountAtMost64) {
  const int expected[][2] = {{1, 1},   {2, 2},   {3, 2},   {4, 4},   {7, 4},   {8, 8},    {15, 8},   {16, 16},
                             {31, 16}, {32, 32}, {63, 32}, {64, 64}, {65, 64}, {100, 64}, {1000, 64}};
  for (const auto& e : expected) EXPECT_EQ(groupSizeFor(e[0]), e[1]) << "matchCount " << e[0];
}

// The distance written out: the mean term, then every coefficient (or the
// listed ones, unlisted counting as zero), summed in extended precision.
template <class Config>
Extended plainDistance(const PathContext<Config>& ctx, int ref, int cand) {
  const int n = ctx.side.area();
  const Extended d = static_cast<Extended>(ctx.cache.blockMeans[ref]) - ctx.cache.blockMeans[cand];
  Extended D = d * d * n;
  const double* A = ctx.cache.spectra + ref * n;
  const double* B = ctx.cache.spectra + cand * n;
  std::vector<bool> inP(n, !Config::kPrefiltered), inQ(n, !Config::kPrefiltered);
  if constexpr (Config::kPrefiltered) {
    const std::uint8_t* P = ctx.cache.significantLists + ref * (n + 1);
    const std::uint8_t* Q = ctx.cache.significantLists + cand * (n + 1);
    for (int i = 0; i < P[0]; ++i) inP[P[1 + i]] = true;
    for (int i = 0; i < Q[0]; ++i) inQ[Q[1 + i]] = true;
  }
  for (int k = 0; k < n; ++k) {
    if (!inP[k] && !inQ[k]) continue;
    const Extended a = inP[k] ? A[k] : 0.0, b = inQ[k] ? B[k] : 0.0;
    D += (a - b) * (a - b);
  }
  return D;
}

// Random blocks against each other with bounds just below, at and above the
// plain distance: the same value, accepted exactly when it is below the bound.
template <class Config>
void checkDistances(ProcessingPath path, double prefilterFactor) {
  Problem problem(9, 10, 3);
  problem.image = texturedImage(9, 10, 21);
  problem.scalars.searchRadius = 3;
  problem.scalars.prefilterFactor = prefilterFactor;
  problem.scalars.noiseSigma = 0.05;
  Workbench<Config> bench(problem, path);
  auto& ctx = bench.ctx;
  for (int row = 0; row < 7; ++row) fillCacheRow(ctx, row, row);
  const int blocks = 7 * 8;
  int rejected = 0;
  for (int ref = 0; ref < blocks; ref += 5) {
    for (int cand = 0; cand < blocks; ++cand) {
      const Extended expected = plainDistance(ctx, ref, cand);
      const double d = static_cast<double>(expected);
      for (const double bound : {std::nextafter(d, 0.0), d, std::nextafter(d, INFINITY), 2 * d + 1e-3}) {
        Extended D = -1;
        const bool accepted = blockDistance(ctx, ref, cand, bound, D);
        ASSERT_EQ(accepted, expected < bound) << ref << " " << cand << " bound " << bound;
        if (accepted) {
          EXPECT_EQ(D, expected);
        } else {
          ++rejected;
        }
      }
    }
  }
  EXPECT_GT(rejected, 0);
}

TEST(BlockDistance, FullSpectraMatchThePlainSum) { checkDistances<General>(ProcessingPath::general, 0.0); }

TEST(BlockDistance, ListedCoefficientsMatchThePlainSum) {
  checkDistances<Prefiltered>(ProcessingPath::prefilteredMatching, 1.0);
}

// Writes means and spectra into a bench's cache by hand.
template <class Config>
void setBlock(PathContext<Config>& ctx, int s, double mean, std::vector<double> spectrum) {
  ctx.cache.blockMeans[s] = mean;
  spectrum.resize(ctx.side.area(), 0.0);
  std::copy(spectrum.begin(), spectrum.end(), ctx.cache.spectra + s * ctx.side.area());
}

// The running sum and the final test are in extended precision: 1 + four
// times 2^-54 is 1 in double but 1 + 2^-52 in extended.
TEST(BlockDistance, SumAndComparisonAreExtended) {
  if (!kHasWideExtended) GTEST_SKIP() << "no type wider than double";
  Problem problem(2, 3, 2);  // two 2 x 2 block positions
  problem.scalars.searchRadius = 0;
  Workbench<General> bench(problem, ProcessingPath::general);
  auto& ctx = bench.ctx;
  const double tiny = 0x1p-27;  // squared: 2^-54
  setBlock(ctx, 0, 0.5, {1.0, tiny, tiny, tiny});
  setBlock(ctx, 1, 0.5, {0.0, 0.0, 0.0, 0.0});
  const double onePlusUlp = 1.0 + 0x1p-52;
  Extended D = 0;
  ASSERT_TRUE(blockDistance(ctx, 0, 1, 2.0, D));
  EXPECT_EQ(D, static_cast<Extended>(1.0) + 3 * static_cast<Extended>(0x1p-54));
  // A mean term of 4 * (2^-28)^2 = 2^-54 makes the sum exactly 1 + 2^-52.
  ctx.cache.blockMeans[1] = 0.5 + 0x1p-28;
  EXPECT_FALSE(blockDistance(ctx, 0, 1, onePlusUlp, D)) << "equal to the bound in extended";
  ASSERT_TRUE(blockDistance(ctx, 0, 1, 2.0, D));
  EXPECT_EQ(D, static_cast<Extended>(onePlusUlp));
}

// The match list of slots 0 ... G - 2 (the reference's slot excluded).
struct ListEntry {
  double distance;
  int index;
  bool operator==(const ListEntry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ListEntry& e) { return os << e.index << "@" << e.distance; }

template <class Config>
std::vector<ListEntry> candidateSlots(PathContext<Config>& ctx, int filled) {
  settleMatchList(ctx);
  std::vector<ListEntry> list;
  const int G = ctx.params.maxGroupSize;
  for (int i = G - 2; i >= G - 1 - filled; --i)
    list.push_back({ctx.memory.matchDistances[i], ctx.memory.matchIndices[i]});
  return list;
}

template <class Config>
void resetList(PathContext<Config>& ctx) {
  resetMatchList(ctx);
}

// One candidate, or one predictive search, with the data where the cache's
// slot map puts it (the identity on one thread).
template <class Config>
void evaluate(PathContext<Config>& ctx, std::int64_t ref, std::int64_t cand) {
  evaluateCandidate(ctx, ref, ctx.storageIndex(ref), cand, ctx.storageIndex(cand));
}

template <class Config>
void searchPredictively(PathContext<Config>& ctx, std::int64_t ref, int previousGroupSize, int step) {
  predictiveSearch(ctx, ref, ctx.storageIndex(ref), previousGroupSize, step);
}

// Equal distances keep the order of evaluation; a closer candidate arriving
// at a full list displaces the equal-distance entry evaluated last; one equal
// to the worst kept distance is rejected.
TEST(MatchList, TiesKeepEvaluationOrderAndTheLastIsDisplaced) {
  Problem problem(1, 8, 1);
  problem.scalars.searchRadius = 0;
  problem.scalars.maxGroupSize = 4;  // three candidate slots
  problem.scalars.matchThreshold = 100.0;
  Workbench<General> bench(problem, ProcessingPath::general);
  auto& ctx = bench.ctx;
  // One-pixel blocks: the distance is the squared difference of the means.
  const double means[] = {0.0, 2.0, 2.0, 1.0, std::sqrt(2.5), 2.0, 3.0, 0.5};
  for (int s = 0; s < 8; ++s) setBlock(ctx, s, means[s], {0.0});
  resetList(ctx);
  evaluate(ctx, 0, 1);
  evaluate(ctx, 0, 2);
  EXPECT_EQ(candidateSlots(ctx, 2), (std::vector<ListEntry>{{4, 1}, {4, 2}}));
  evaluate(ctx, 0, 3);
  EXPECT_EQ(candidateSlots(ctx, 3), (std::vector<ListEntry>{{1, 3}, {4, 1}, {4, 2}}));
  evaluate(ctx, 0, 5);  // equal to the worst kept: rejected
  EXPECT_EQ(candidateSlots(ctx, 3), (std::vector<ListEntry>{{1, 3}, {4, 1}, {4, 2}}));
  const double d4 = static_cast<double>(static_cast<Extended>(means[4]) * means[4]);
  evaluate(ctx, 0, 4);  // closer than both 4s: candidate 2 (the later) leaves
  EXPECT_EQ(candidateSlots(ctx, 3), (std::vector<ListEntry>{{1, 3}, {d4, 4}, {4, 1}}));
  evaluate(ctx, 0, 0);  // the reference itself is skipped
  evaluate(ctx, 0, 7);  // the closest moves all the way, never into the reference's slot
  EXPECT_EQ(candidateSlots(ctx, 3), (std::vector<ListEntry>{{0.25, 7}, {1, 3}, {d4, 4}}));
  EXPECT_EQ(ctx.memory.matchDistances[3], kEmptyDistance);
}

// Full searches on one row of one-pixel blocks with chosen values: which
// candidates are kept (slots from the list's last - 1 down), and the group size.
TEST(MatchBlocks, ThresholdsCountsAndGroupSizes) {
  struct Case {
    const char* what;
    std::vector<double> pixels;  // block 0 is the reference
    double matchThreshold;
    int maxGroupSize;
    std::vector<int> kept;  // closest first
    int groupSize;
  };
  const std::vector<double> wide = {0.0, 1000.0, 1025.0, 3000.0, 0.5};  // distances 1e6, 1050625, 9e6, 0.25
  const std::vector<double> twins(12, 0.25);
  const std::vector<double> many(80, 0.25);
  std::vector<int> all11, all79;
  for (int i = 1; i < 12; ++i) all11.push_back(i);
  for (int i = 1; i < 80; ++i) all79.push_back(i);
  const Case cases[] = {
      {"above 2^20 a distance must still be below 2^20; empty slots never count", wide, 0x1p22, 8, {4, 1}, 2},
      {"below 2^20 the threshold decides, strictly", wide, 1e6, 8, {4}, 2},
      {"zero accepts nothing, not even equal blocks", twins, 0.0, 8, {}, 1},
      {"NaN accepts nothing", twins, NAN, 8, {}, 1},
      {"negative accepts nothing", twins, -1.0, 8, {}, 1},
      {"maxGroupSize 1: no candidate slot", twins, 1.0, 1, {}, 1},
      {"maxGroupSize 5: four candidates in window order, a group of 4", twins, 1.0, 5, {1, 2, 3, 4}, 4},
      {"maxGroupSize 100, 11 candidates", twins, 1.0, 100, all11, 8},
      {"maxGroupSize 100, 79 candidates: never above 64", many, 1.0, 100, all79, 64},
  };
  for (const Case& c : cases) {
    const int N = static_cast<int>(c.pixels.size());
    Problem problem(1, N, 1);
    problem.image = c.pixels;
    problem.forward = {1.0};
    problem.scalars.searchRadius = N;  // the window is the whole row; rows are filled by hand
    problem.scalars.matchThreshold = c.matchThreshold;
    problem.scalars.maxGroupSize = c.maxGroupSize;
    problem.scalars.fullSearchPeriod = 1;
    Workbench<General> bench(problem, ProcessingPath::general);
    auto& ctx = bench.ctx;
    fillCacheRow(ctx, 0, 0);
    const int g = matchBlocks(ctx, 0, 0, 0, 0, 3);
    EXPECT_EQ(g, c.groupSize) << c.what;
    // The list in use has maxGroupSize slots, at most 65: the 64 best
    // candidates are all a group can take.
    const int G = ctx.matchSlots;
    EXPECT_EQ(G, std::min(c.maxGroupSize, 65)) << c.what;
    EXPECT_EQ(ctx.memory.matchIndices[G - 1], 0) << c.what;
    EXPECT_EQ(ctx.memory.matchDistances[G - 1], 0.0) << c.what;
    const int kept = std::min(static_cast<int>(c.kept.size()), G - 1);
    for (int i = 0; i < kept; ++i) {
      EXPECT_EQ(ctx.memory.matchIndices[G - 2 - i], c.kept[i]) << c.what << ", kept " << i;
      EXPECT_LT(ctx.memory.matchDistances[G - 2 - i], kEmptyDistance) << c.what << ", kept " << i;
    }
    if (G - 2 - kept >= 0) {
      EXPECT_EQ(ctx.memory.matchDistances[G - 2 - kept], kEmptyDistance) << c.what;
    }
  }
}

// A distance below matchThreshold that rounds up to it when stored is kept
// but does not count.
TEST(MatchBlocks, StoredDistanceRoundingToTheThresholdDoesNotCount) {
  if (!kHasWideExtended) GTEST_SKIP() << "no type wider than double";
  for (const bool withCloserCandidate : {false, true}) {
    Problem problem(2, 4, 2);  // one block row of three 2 x 2 blocks
    problem.scalars.searchRadius = 2;
    problem.scalars.maxGroupSize = 8;
    problem.scalars.fullSearchPeriod = 1;
    problem.scalars.matchThreshold = 1.0 + 0x1p-52;
    Workbench<General> bench(problem, ProcessingPath::general);
    auto& ctx = bench.ctx;
    const double tiny = 0x1p-27;
    setBlock(ctx, 0, 0.5, {0.0, 0.0, 0.0, 0.0});
    setBlock(ctx, 1, 0.5, {1.0, tiny, tiny, tiny});                           // 1 + 3 * 2^-54
    setBlock(ctx, 2, withCloserCandidate ? 0.5 : 9.0, {0.5, 0.0, 0.0, 0.0});  // 0.25, or far
    const int g = matchBlocks(ctx, 0, 0, 0, 0, 3);
    EXPECT_EQ(ctx.memory.matchIndices[6 - (withCloserCandidate ? 1 : 0)], 1);
    EXPECT_EQ(ctx.memory.matchDistances[6 - (withCloserCandidate ? 1 : 0)], 1.0 + 0x1p-52);
    EXPECT_EQ(g, withCloserCandidate ? 2 : 1);
  }
}

// A kept candidate whose distance, just below 2^20, is stored as 2^20 still
// counts when matchThreshold is above it: it holds a candidate, unlike an
// empty slot at the same distance.
TEST(MatchBlocks, CandidateStoredAtTwoToTheTwentyStillCounts) {
  if (!kHasWideExtended) GTEST_SKIP() << "no type wider than double";
  Problem problem(1, 2, 1);
  problem.image = {1024.0, 0x1p-46};  // distance (1024 - 2^-46)^2, stored as 2^20
  problem.forward = {1.0};
  problem.scalars.searchRadius = 1;
  problem.scalars.maxGroupSize = 2;
  problem.scalars.matchThreshold = 0x1p21;
  problem.scalars.fullSearchPeriod = 1;
  Workbench<General> bench(problem, ProcessingPath::general);
  auto& ctx = bench.ctx;
  fillCacheRow(ctx, 0, 0);
  EXPECT_EQ(matchBlocks(ctx, 0, 0, 0, 0, 3), 2);
  EXPECT_EQ(ctx.memory.matchDistances[0], kEmptyDistance);
  EXPECT_EQ(ctx.memory.matchIndices[0], 1);
}

// The predictive search on every block row of an image taller than the band,
// against its windows written over image rows: rows within predictiveRadius
// of the member, inside the band, and not past either end of the ring (the
// member's slot is its row mod bandRows); columns shifted by the step and cut
// at the grid's edges.  Every candidate is accepted and fits in the list, so
// the list shows exactly which positions were evaluated, closest first, ties
// in queue order.  Slots that hold no row of the band hold finite values, so
// a window that strays into them shows.  A tiled image makes many distances
// tie, so that the queue order shows too.
TEST(PredictiveSearch, WindowsStayInsideTheBandAtEverySeam) {
  const int n = 2, H = 12, W = 8;
  int searches = 0, cutAtSeams = 0, ties = 0;
  for (const bool tiled : {false, true}) {
    for (const int R : {1, 2, 3}) {
      for (const int pr : {0, 1, 2, 4}) {
        Problem problem(H + n - 1, W + n - 1, n);
        problem.image = tiled ? tiledImage(problem.rows, problem.cols, 2, 3 * R + pr)
                              : texturedImage(problem.rows, problem.cols, 7 * R + pr);
        problem.scalars.searchRadius = R;
        problem.scalars.predictiveRadius = pr;
        problem.scalars.maxGroupSize = 64;
        problem.scalars.matchThreshold = 1e9;
        problem.scalars.fullSearchPeriod = 2;
        Workbench<General> bench(problem, ProcessingPath::general);
        auto& ctx = bench.ctx;
        const int S = 2 * R + 1, G = 64;
        Uniform u(1000 + 10 * R + pr);
        primeCache(ctx);
        for (int r = 0; r < H; ++r) {
          advanceCache(ctx, r);
          const int bandTop = std::max(0, r - R), bandBottom = std::min(H - 1, r + R);
          for (const int step : {0, 1, 3, 6}) {
            for (int trial = 0; trial < 3; ++trial) {
              SCOPED_TRACE(::testing::Message()
                           << "R=" << R << " pr=" << pr << " r=" << r << " step=" << step << " trial=" << trial);
              // A previous group of distinct band positions, its reference in row r.
              std::vector<std::pair<int, int>> members = {{r, static_cast<int>(u.next() * W)}};
              const int count = 1 + static_cast<int>(u.next() * 4);
              while (static_cast<int>(members.size()) < count) {
                const std::pair<int, int> m = {bandTop + static_cast<int>(u.next() * (bandBottom - bandTop + 1)),
                                               static_cast<int>(u.next() * W)};
                if (std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
              }
              for (int j = 0; j < count; ++j) {
                ctx.memory.matchIndices[G - 1 - j] = (members[j].first % S) * W + members[j].second;
              }
              const int refCol = std::min(W - 1, members[0].second + step);
              const int ref = (r % S) * W + refCol;

              std::vector<int> queue;
              for (const auto& [x, y] : members) {
                const int slot = x % S;
                const int low = std::max({bandTop, x - pr, x - slot});
                const int high = std::min({bandBottom, x + pr, x + (S - 1 - slot)});
                if (low > std::max(bandTop, x - pr) || high < std::min(bandBottom, x + pr)) ++cutAtSeams;
                for (int col = std::max(0, y + step - pr); col <= std::min(W - 1, y + step + pr); ++col) {
                  for (int row = low; row <= high; ++row) {
                    const int s = (row % S) * W + col;
                    if (std::find(queue.begin(), queue.end(), s) == queue.end()) queue.push_back(s);
                  }
                }
              }
              std::vector<ListEntry> expected;
              for (const int s : queue) {
                if (s != ref) expected.push_back({static_cast<double>(plainDistance(ctx, ref, s)), s});
              }
              ASSERT_LE(expected.size(), 63u);
              std::stable_sort(expected.begin(), expected.end(),
                               [](const ListEntry& a, const ListEntry& b) { return a.distance < b.distance; });
              for (std::size_t i = 1; i < expected.size(); ++i)
                ties += expected[i].distance == expected[i - 1].distance;

              resetList(ctx);
              searchPredictively(ctx, ref, count, step);
              const int filled = static_cast<int>(expected.size());
              ASSERT_EQ(candidateSlots(ctx, filled), expected);
              if (filled < G - 1) {
                ASSERT_EQ(ctx.memory.matchDistances[G - 2 - filled], kEmptyDistance);
              }
              for (int s = 0; s < S * W; ++s) ASSERT_EQ(ctx.memory.visitedFlags[s], 0) << "flag " << s;
              ++searches;
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(searches, 2 * 3 * 4 * H * 4 * 3);
  EXPECT_GT(cutAtSeams, 100);  // the ring's ends and the band's seams did cut windows
  EXPECT_GT(ties, 1000);
}

}  // namespace
}  // namespace kolt::test
