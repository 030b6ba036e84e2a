// The fast engine's vector kernels of the first stage against plain scalar
// references, and their AVX2 clones against the same source built for the
// baseline alone (kolt::baseline): the same bits everywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "kolt/filtering/collaborative_threshold.h"
#include "kolt/filtering/block_columns.h"
#include "kolt/filtering/fast_group_kernels.h"
#include "kolt/filtering/weight_spread.h"
#include "kolt/matching/candidate_row.h"
#include "kolt/matching/dense_distance.h"
#include "kolt/transforms/block_lanes.h"
#include "kolt/transforms/block_transform.h"
#include "kolt/transforms/fast_block_rows.h"
#include "kolt/transforms/fixed_pairs.h"
#include "kolt/transforms/group_transform.h"

namespace kolt::baseline {
CandidateRowRoutine fastCandidateRowFor(int area);
int fusedHaarThreshold(const double* const* memberSpectrum, int g, int area, double base, const double* scale,
                       double* batch, double* filtered, std::uint8_t* keptFlags, double& keptCount);
int fusedHaarThreshold(const float* const* memberSpectrum, int g, int area, double base, const double* scale,
                       double* batch, double* filtered, std::uint8_t* keptFlags, double& keptCount);
DenseDistanceRoutine fastDenseDistanceFor(int area);
void aggregateBlockColumns(const double* block, double mean, const double* weights, int n, int aFirst, int aLast,
                     double* accumulation, double* weightImage, std::int64_t M);
void forwardBlockRow(RowTransform kind, int n, const double* matrix, const double* image, std::int64_t M,
                     std::int32_t r, std::int32_t firstCol, std::int32_t endCol, float* spectra, double* means);
void inverseBlockGroup(RowTransform kind, int n, const double* matrix, const double* spectra, int g,
                       unsigned zeroColumns, double* blocks);
}  // namespace kolt::baseline

namespace kolt {
namespace {

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// A match list's three arrays, filled `filled` slots deep from slot
// slots - 2 down with increasing distances (the rest empty).
struct List {
  std::vector<double> distances;
  std::vector<std::int32_t> indices;
  std::vector<std::int64_t> sources;
  List(int slots, int filled, double step) : distances(slots, kEmptyDistance), indices(slots, -7), sources(slots, kEmptySlot) {
    for (int f = 0; f < filled && slots - 2 - f >= 0; ++f) {
      distances[slots - 2 - f] = step * (f + 1);
      indices[slots - 2 - f] = 1000 + f;
      sources[slots - 2 - f] = kExactEntry;
    }
  }
  MatchListSlots view(double threshold) {
    return {distances.data(), indices.data(), sources.data(), static_cast<int>(distances.size()), threshold};
  }
  bool operator==(const List& o) const {
    return sameBits(distances, o.distances) && indices == o.indices && sources == o.sources;
  }
};

// The insertion step by step: into slot 0, moved towards the reference's
// slot past every larger distance, stopping in front of equal ones.
void plainInsert(const MatchListSlots& list, std::int64_t cand, double stored) {
  if (list.slots == 1) return;
  int i = 0;
  for (; i < list.slots - 2 && list.distances[i + 1] > stored; ++i) {
    list.distances[i] = list.distances[i + 1];
    list.indices[i] = list.indices[i + 1];
    list.sources[i] = list.sources[i + 1];
  }
  list.distances[i] = stored;
  list.indices[i] = static_cast<std::int32_t>(cand);
  list.sources[i] = kExactEntry;
}

// One candidate at a time, as evaluateCandidate takes them.
void plainRow(const float* A, double refMean, const float* B, const double* means, int count,
              std::int64_t firstIndex, std::int64_t refIndex, int area, const MatchListSlots& list) {
  for (int i = 0; i < count; ++i) {
    if (firstIndex + i == refIndex) continue;
    const double meanDiff = refMean - means[i];
    double D;
    if (denseDistance<double, 8, 0>(A, B + std::int64_t{i} * area, area, meanDiff * meanDiff * area, list.bound(),
                                    D)) {
      plainInsert(list, firstIndex + i, D);
    }
  }
}

// Rows with repeated candidates (ties that the search order decides), lists
// empty, part full and full, one slot (nothing kept), thresholds that bind.
TEST(FastKernels, CandidateRowKeepsTheListOfOneCandidateAtATime) {
  std::mt19937_64 random(3);
  std::normal_distribution<double> normal(0.0, 1.0);
  struct Setting {
    int area, slots, filled;
    double threshold, listStep;
  };
  const Setting settings[] = {{64, 16, 0, 1e9, 1.0},  {64, 16, 7, 40.0, 3.0}, {64, 16, 15, 1e9, 4.0},
                              {49, 8, 3, 30.0, 5.0},  {121, 33, 0, 90.0, 1.0}, {25, 2, 0, 1e9, 1.0},
                              {36, 1, 0, 1e9, 1.0},   {64, 65, 20, 1e9, 2.0}};
  for (const Setting& s : settings) {
    for (int trial = 0; trial < 40; ++trial) {
      const int count = 1 + trial % 23;
      std::vector<float> A(s.area), B(std::size_t(count) * s.area);
      std::vector<double> means(count);
      for (float& v : A) v = static_cast<float>(normal(random));
      for (int i = 0; i < count; ++i) {
        const int copyOf = i > 0 && i % 4 == 3 ? i - 2 : -1;  // a tie with an earlier candidate
        for (int k = 0; k < s.area; ++k) {
          B[std::size_t(i) * s.area + k] =
              copyOf >= 0 ? B[std::size_t(copyOf) * s.area + k]
                          : static_cast<float>(A[k] + normal(random) * (0.3 + 0.2 * (i % 3)));
        }
        means[i] = copyOf >= 0 ? means[copyOf] : normal(random) * 0.1;
      }
      const std::int64_t first = 500 + trial, ref = first + trial % 5;  // the reference inside the row or beyond it
      List plain(s.slots, s.filled, s.listStep), fast = plain, base = plain;
      plainRow(A.data(), 0.05, B.data(), means.data(), count, first, ref, s.area, plain.view(s.threshold));
      fastCandidateRowFor(s.area)(A.data(), 0.05, B.data(), means.data(), count, first, ref, s.area,
                                  fast.view(s.threshold));
      baseline::fastCandidateRowFor(s.area)(A.data(), 0.05, B.data(), means.data(), count, first, ref, s.area,
                                            base.view(s.threshold));
      ASSERT_TRUE(fast == plain) << "area " << s.area << " trial " << trial;
      ASSERT_TRUE(base == plain) << "area " << s.area << " trial " << trial;
    }
  }
}

// Position by position in the members' format: the Haar transform of the
// group, the zeroing strictly inside the double threshold (compared
// exactly), the survivors, the transform back.
template <class Stored>
void plainThreshold(const std::vector<const Stored*>& members, int g, int area, int positions, double base,
                    const double* scale, std::vector<double>& filtered, std::vector<std::uint8_t>& flags,
                    double& kept) {
  std::vector<Stored> in(g), coefficients(g), out(g);
  for (int k = 0; k < positions; ++k) {
    for (int j = 0; j < g; ++j) in[j] = members[j][k];
    haarForwardBatch<1, Stored>(in.data(), coefficients.data(), g);
    const double t = base * scale[k];
    int survivors = 0;
    for (Stored& c : coefficients) {
      if (std::fabs(static_cast<double>(c)) < t) {
        c = 0;
      } else {
        ++survivors;
      }
    }
    kept += survivors;
    flags[k] = survivors > 0;
    haarInverseBatch<1, Stored>(coefficients.data(), out.data(), g);
    for (int j = 0; j < g; ++j) filtered[std::size_t(j) * area + k] = survivors > 0 ? static_cast<double>(out[j]) : 0.0;
  }
}

// Members in double (the exact engine's cache off x87; 4 positions at a
// time) and in float (the fast engine's; 8 at a time): the positions the
// kernel takes, a multiple of its lanes, are the plain passes' bits; it
// leaves the others alone.
template <class Stored>
void checkFusedThreshold() {
  std::mt19937_64 random(8);
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr int kLanes = sizeof(Stored) == sizeof(float) ? 8 : 4;
  for (int area : {64, 48, 20, 16}) {
    for (int g : {1, 2, 4, 8, 16, 32}) {
      for (double base : {0.0, 0.4, 1.5, 50.0}) {  // keeps all, some, few, nothing
        std::vector<Stored> spectra(std::size_t(g) * area);
        std::vector<double> scale(area);
        for (Stored& v : spectra) v = static_cast<Stored>(normal(random));
        for (double& v : scale) v = 0.5 + std::abs(normal(random));
        if (g > 1) spectra[3] = NAN;  // NaN survives and spreads through its group
        std::vector<const Stored*> members(g);
        for (int j = 0; j < g; ++j) members[j] = spectra.data() + std::size_t(j) * area;
        std::vector<double> plain(spectra.size(), -1.0), fast = plain, base0 = plain, batch(8 * g);
        std::vector<std::uint8_t> plainFlags(area, 9), fastFlags = plainFlags, baseFlags = plainFlags;
        double plainKept = 1, fastKept = 1, baseKept = 1;
        const int done = area / kLanes * kLanes;
        plainThreshold(members, g, area, done, base, scale.data(), plain, plainFlags, plainKept);
        ASSERT_EQ(fusedHaarThreshold(members.data(), g, area, base, scale.data(), batch.data(), fast.data(),
                                     fastFlags.data(), fastKept),
                  done);
        baseline::fusedHaarThreshold(members.data(), g, area, base, scale.data(), batch.data(), base0.data(),
                                     baseFlags.data(), baseKept);
        const auto bits = [](const std::vector<double>& v) {
          std::vector<std::uint64_t> b(v.size());
          std::memcpy(b.data(), v.data(), v.size() * sizeof(double));
          return b;
        };
        ASSERT_EQ(bits(fast), bits(plain)) << area << " " << g << " " << base;
        ASSERT_EQ(bits(base0), bits(plain));
        ASSERT_EQ(fastFlags, plainFlags);
        ASSERT_EQ(baseFlags, plainFlags);
        ASSERT_EQ(fastKept, plainKept);
        ASSERT_EQ(baseKept, plainKept);
      }
    }
  }
}

TEST(FastKernels, FusedHaarThresholdIsThePlainPassesPositionByPosition) {
  checkFusedThreshold<double>();
  checkFusedThreshold<float>();
}

// The distance of both numeric policies against a plain sum in the wide
// format of the same values: the exact policy's serial double sum within
// area * 2^-52 of it, the fast policy's float sums within
// (area / 32 + 12) * 2^-24 (each float difference and square rounds once,
// each term passes through at most area / 32 + 1 additions of its
// accumulator or 7 of the tail, then 6 of the totals; all terms are
// non-negative), the vector clone and the baseline with the same bits.
TEST(FastKernels, DistancesOfBothPoliciesAgreeWithAPlainSum) {
  std::mt19937_64 random(4);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int area : {64, 49, 121, 25, 36, 9}) {
    std::vector<float> A(area), B(area);
    std::vector<double> Ad(area), Bd(area);
    for (int trial = 0; trial < 300; ++trial) {
      const double spread = trial % 2 == 0 ? 0.3 : 1e-3;  // near blocks: differences far below the values
      for (int k = 0; k < area; ++k) {
        A[k] = static_cast<float>(normal(random) * (k == 0 ? 3.0 : 1.0));
        B[k] = static_cast<float>(A[k] + normal(random) * spread);
        Ad[k] = A[k];
        Bd[k] = B[k];
      }
      const double start = std::abs(normal(random)) * 0.1;
      long double plain = start;
      for (int k = 0; k < area; ++k) plain += (static_cast<long double>(A[k]) - B[k]) * (static_cast<long double>(A[k]) - B[k]);
      double exact = -1, fast = -1, base = -1;
      ASSERT_TRUE((denseDistance<double, 1, 0>(Ad.data(), Bd.data(), area, start, INFINITY, exact)));
      ASSERT_TRUE(fastDenseDistanceFor(area)(A.data(), B.data(), area, start, INFINITY, fast));
      ASSERT_TRUE(baseline::fastDenseDistanceFor(area)(A.data(), B.data(), area, start, INFINITY, base));
      const double p = static_cast<double>(plain);
      EXPECT_LE(std::abs(exact - p), area * 0x1p-52 * p) << area;
      EXPECT_LE(std::abs(fast - p), (area / 32 + 12) * 0x1p-24 * p) << area;
      ASSERT_EQ(std::memcmp(&fast, &base, sizeof fast), 0) << area;
      // A bound just above or just below the distance decides as the distance does.
      double d = -1;
      EXPECT_TRUE(fastDenseDistanceFor(area)(A.data(), B.data(), area, start, std::nextafter(fast, INFINITY), d));
      EXPECT_FALSE(fastDenseDistanceFor(area)(A.data(), B.data(), area, start, fast, d));
      EXPECT_FALSE(baseline::fastDenseDistanceFor(area)(A.data(), B.data(), area, start, fast, d));
    }
  }
}

// Both stages' aggregation kernel against the plain loop.
TEST(FastKernels, BlockColumnsAddAsThePlainLoop) {
  std::mt19937_64 random(2);
  std::uniform_real_distribution<double> u(-0.3, 1.3);  // clamped at both ends
  for (int n : {8, 7, 5, 12}) {
    const std::int64_t M = n + 9;
    for (const auto& [aFirst, aLast] : {std::pair{0, n - 1}, std::pair{2, n - 1}, std::pair{0, n - 3}, std::pair{3, 3}}) {
      std::vector<double> block(n * n), weights(n * n);
      for (double& v : block) v = u(random);
      for (double& w : weights) w = u(random) + 0.5;
      block[n + 1] = NAN;
      const double mean = 0.05;
      std::vector<double> sums(M * n), weightSums(M * n);
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = weightSums[i] = u(random);
      std::vector<double> plain = sums, plainW = weightSums, fast = sums, fastW = weightSums, base = sums,
                          baseW = weightSums;
      for (int b = 0; b < n; ++b) {
        for (int a = aFirst; a <= aLast; ++a) {
          double v = block[b * n + a] + mean;  // column by column, as the weights
          v = v > 1.0 ? 1.0 : v;
          v = v < 0.0 ? 0.0 : v;
          plain[a + b * M] += weights[b * n + a] * v;
          plainW[a + b * M] += weights[b * n + a];
        }
      }
      aggregateBlockColumns(block.data(), mean, weights.data(), n, aFirst, aLast, fast.data(), fastW.data(), M);
      baseline::aggregateBlockColumns(block.data(), mean, weights.data(), n, aFirst, aLast, base.data(), baseW.data(), M);
      EXPECT_TRUE(sameBits(fast, plain) && sameBits(fastW, plainW)) << n;
      EXPECT_TRUE(sameBits(base, plain) && sameBits(baseW, plainW)) << n;
      // The second stage's use of the same kernel: float blocks as they
      // are, no weight image.
      std::vector<float> floats(block.begin(), block.end());
      std::vector<double> plainF = sums, fastF = sums;
      for (int b = 0; b < n; ++b) {
        for (int a = aFirst; a <= aLast; ++a) plainF[a + b * M] += weights[b * n + a] * double{floats[b * n + a]};
      }
      addBlockColumns<false>(floats.data(), mean, weights.data(), n, aFirst, aLast, fastF.data(), nullptr, M);
      EXPECT_TRUE(sameBits(fastF, plainF)) << n;
    }
  }
}

// The group Haar pair on interleaved vectors: a width known only at run
// time (the second stage's other block sizes) and one known at compile time
// give each vector the bits of the single-vector transform, both ways.
template <class T, int L>
void checkHaarWidths(int lanes) {
  std::mt19937_64 random(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int n = 1; n <= 64; n *= 2) {
    std::vector<T> x(std::size_t(n) * lanes);
    for (T& v : x) v = static_cast<T>(normal(random));
    for (const bool inverse : {false, true}) {
      std::vector<T> single(x.size()), in(n), out(n);
      for (int l = 0; l < lanes; ++l) {
        for (int i = 0; i < n; ++i) in[i] = x[std::size_t(i) * lanes + l];
        if (inverse) {
          haarInverseBatch<1, T>(in.data(), out.data(), n);
        } else {
          haarForwardBatch<1, T>(in.data(), out.data(), n);
        }
        for (int i = 0; i < n; ++i) single[std::size_t(i) * lanes + l] = out[i];
      }
      std::vector<T> a = x, b = x, ya(x.size()), yb(x.size());
      if (inverse) {
        haarInverseBatch<0, T>(a.data(), ya.data(), n, lanes);
      } else {
        haarForwardBatch<0, T>(a.data(), ya.data(), n, lanes);
      }
      EXPECT_TRUE(sameBits(ya, single)) << "run-time width " << lanes << ", n " << n << ", inverse " << inverse;
      if (!inverse) {
        // From the vectors where they lie (each its own allocation, in
        // reverse order in memory), the scratch holding half of them.
        std::vector<std::vector<T>> apart(n);
        std::vector<const T*> members(n);
        for (int i = n - 1; i >= 0; --i) {
          apart[i].assign(x.begin() + std::ptrdiff_t(i) * lanes, x.begin() + std::ptrdiff_t(i + 1) * lanes);
          members[i] = apart[i].data();
        }
        std::vector<T> scratch(std::size_t(std::max(1, n / 2)) * lanes), yc(x.size());
        haarForwardBatch<0, T>(members.data(), scratch.data(), yc.data(), n, lanes);
        EXPECT_TRUE(sameBits(yc, single)) << "from members, run-time width " << lanes << ", n " << n;
        if (L == lanes) {
          haarForwardBatch<L, T>(members.data(), scratch.data(), yc.data(), n);
          EXPECT_TRUE(sameBits(yc, single)) << "from members, width " << L << ", n " << n;
        }
        for (int i = 0; i < n; ++i) {
          EXPECT_TRUE(std::equal(apart[i].begin(), apart[i].end(), x.begin() + std::ptrdiff_t(i) * lanes))
              << "members are left as they were, n " << n;
        }
      }
      if (L != lanes) continue;
      if (inverse) {
        haarInverseBatch<L, T>(b.data(), yb.data(), n);
      } else {
        haarForwardBatch<L, T>(b.data(), yb.data(), n);
      }
      EXPECT_TRUE(sameBits(yb, single)) << "width " << L << ", n " << n << ", inverse " << inverse;
    }
  }
}

TEST(FastKernels, GroupHaarOfAnyWidthIsEachVectorsTransform) {
  checkHaarWidths<float, 64>(64);
  checkHaarWidths<double, 64>(64);
  checkHaarWidths<float, 64>(25);
  checkHaarWidths<double, 64>(1);
}

// The orthonormal DCT-II matrix of side n, column-major (entry (r, c) at r + c n).
std::vector<double> orthonormalDct(int n) {
  std::vector<double> d(n * n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      const double scale = r == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n);
      d[r + c * n] = scale * std::cos(M_PI * (2 * c + 1) * r / (2.0 * n));
    }
  }
  return d;
}

// The one block transform of both stages, each kernel (pairs, butterflies,
// matrix at a fixed and a run-time side) in each lane arrangement against
// the same kernel one block at a time, bit for bit: lanes of blocks (4
// doubles, 8 floats; counts that leave tails), and one 8 x 8 block's rows in
// float lanes.  The float policy within a stated bound of the transform in
// long double, forward and back.
template <BlockKernel K, int N>
void checkBlockKernel(int n, int count, const char* name) {
  const BlockSide<N> side(n);
  const int area = side.area();
  std::mt19937_64 random(static_cast<std::uint64_t>(area + count));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> blocks(count * area), matrix = orthonormalDct(n);
  for (double& v : blocks) v = u(random);
  const std::vector<float> floatBlocks(blocks.begin(), blocks.end());
  alignas(32) Double4 doubleWork[3 * 144];
  alignas(32) Float8 floatWork[3 * 144];
  // Lanes of blocks against one block at a time, both policies, both ways.
  std::vector<double> doubleLanes(count * area), doubleOne(count * area), doubleBack(count * area),
      doubleBackOne(count * area), scratch(area);
  forwardBlocksInLanes<K, N, double>(blocks.data(), count, matrix.data(), side, doubleLanes.data(), doubleWork);
  inverseBlocksInLanes<K, N, double>(blocks.data(), count, matrix.data(), side, 0u, doubleBack.data(), doubleWork);
  std::vector<float> floatLanes(count * area), floatOne(count * area), floatBack(count * area),
      floatBackOne(count * area), floatScratch(area);
  forwardBlocksInLanes<K, N, float>(floatBlocks.data(), count, matrix.data(), side, floatLanes.data(), floatWork);
  inverseBlocksInLanes<K, N, float>(floatBlocks.data(), count, matrix.data(), side, 0u, floatBack.data(), floatWork);
  for (int j = 0; j < count; ++j) {
    const std::size_t at = static_cast<std::size_t>(j) * area;
    forwardBlock<K, N, double, double>(blocks.data() + at, matrix.data(), side, scratch.data(), doubleOne.data() + at);
    inverseBlock<K, N, double, double, true>(blocks.data() + at, matrix.data(), side, scratch.data(),
                                             doubleBackOne.data() + at);
    forwardBlock<K, N, float, float>(floatBlocks.data() + at, matrix.data(), side, floatScratch.data(),
                                     floatOne.data() + at);
    inverseBlock<K, N, float, float, true>(floatBlocks.data() + at, matrix.data(), side, floatScratch.data(),
                                           floatBackOne.data() + at);
  }
  EXPECT_TRUE(sameBits(doubleLanes, doubleOne) && sameBits(doubleBack, doubleBackOne)) << name << " " << count;
  EXPECT_TRUE(sameBits(floatLanes, floatOne) && sameBits(floatBack, floatBackOne)) << name << " " << count;
  // One block's rows in float lanes (its columns one vector each).
  if constexpr (N == 8) {
    for (int j = 0; j < count; ++j) {
      const float* block = floatBlocks.data() + static_cast<std::size_t>(j) * 64;
      Float8 columns[8], rows[8], back[8];
      for (int b = 0; b < 8; ++b) {
        for (int a = 0; a < 8; ++a) columns[b][a] = block[a * 8 + b];
      }
      forwardBlockInRowLanes<K>(columns, rows, matrix.data());
      // The block read as a spectrum, rows one vector each.
      for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) columns[r][c] = block[r * 8 + c];
      }
      inverseBlockInRowLanes<K>(columns, back, matrix.data());
      bool same = true;
      for (int k = 0; k < 64; ++k) {
        const float forward = rows[k / 8][k % 8], inverse = back[k / 8][k % 8];
        same = same && std::memcmp(&forward, &floatOne[j * 64 + k], sizeof(float)) == 0;
        same = same && std::memcmp(&inverse, &floatBackOne[j * 64 + k], sizeof(float)) == 0;
      }
      EXPECT_TRUE(same) << name << " rows in lanes, block " << j;
    }
  }
  // The float policy against D X D^T (and D^T X D) in long double; the
  // blocks' values lie within 1, so every coefficient within n; a few float
  // roundings of each of the two passes' sums (measured: up to 6 2^-24).
  if constexpr (K == BlockKernel::matrix || K == BlockKernel::dct8) {
    double worst = 0;
    for (int j = 0; j < count; ++j) {
      const double* x = blocks.data() + static_cast<std::size_t>(j) * area;
      const auto D = [&](int r, int c) { return static_cast<long double>(matrix[r + c * n]); };
      for (int p = 0; p < n; ++p) {
        for (int q = 0; q < n; ++q) {
          long double forward = 0, inverse = 0;
          for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
              forward += D(p, a) * x[a * n + b] * D(q, b);
              inverse += D(a, p) * x[a * n + b] * D(b, q);
            }
          }
          // The inverse block is written column by column.
          worst = std::max({worst, std::abs(static_cast<double>(floatOne[j * area + p * n + q] - forward)),
                            std::abs(static_cast<double>(floatBackOne[j * area + q * n + p] - inverse))});
        }
      }
    }
    EXPECT_LE(worst, 2.0 * n * 0x1p-24) << name;
  }
}

TEST(FastKernels, BlockTransformsInLanesAsOneBlockAtATime) {
  for (const int count : {1, 5, 8, 13}) {
    checkBlockKernel<BlockKernel::dct8, 8>(8, count, "dct8");
    checkBlockKernel<BlockKernel::twoLevelPair, 8>(8, count, "two-level pair");
    checkBlockKernel<BlockKernel::threeLevelPair, 8>(8, count, "three-level pair");
    checkBlockKernel<BlockKernel::matrix, 8>(8, count, "matrix 8");
    checkBlockKernel<BlockKernel::matrix, 7>(7, count, "matrix 7");
    checkBlockKernel<BlockKernel::matrix, kRuntimeSize>(12, count, "matrix 12 at run time");
  }
}

// A row of blocks eight at a time in float lanes, against each block alone
// through the one-block template in the float policy (the mean in double in
// row order, the block less its mean rounded to float, transformed in
// float), bit for bit, on the AVX2 clone and the baseline; and within a
// stated bound of the same block in double: whole chunks of 16, short
// chunks, single tail blocks, a first column past 0, and pixels far from the
// mean.
TEST(FastKernels, BlockRowsTransformAsOneBlockAtATime) {
  struct Case {
    RowTransform kind;
    int n, firstCol, endCol;
  };
  const Case cases[] = {
      {RowTransform::twoLevelPair, 8, 0, 37},   {RowTransform::threeLevelPair, 8, 3, 22},
      {RowTransform::matrix, 8, 0, 16},         {RowTransform::matrix, 8, 5, 8},
      {RowTransform::matrix, 7, 1, 40},         {RowTransform::twoLevelPair, 8, 9, 10},
  };
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> u(-0.2, 1.2);
  for (const Case& c : cases) {
    const int n = c.n, area = n * n;
    const std::int64_t M = 3 * n + 5;  // rows of the image; r picks a band inside
    const std::int32_t r = 4;
    const std::int64_t cols = c.endCol + n - 1;
    std::vector<double> image(M * cols), matrix(area);
    for (double& v : image) v = u(random);
    image[r + 2 + (c.firstCol + 1) * M] = 1e6;
    for (double& v : matrix) v = u(random);
    const int count = c.endCol - c.firstCol;
    std::vector<float> plain(count * area), fast(count * area, -1.0f), base(count * area, -2.0f);
    std::vector<double> plainMeans(count), fastMeans(count, -1.0), baseMeans(count, -2.0), wide(count * area);
    std::vector<double> block(area), scratch(area), largest(count);
    std::vector<float> floatBlock(area), floatScratch(area);
    for (int t = 0; t < count; ++t) {
      const std::int32_t col = c.firstCol + t;
      double sum = 0;
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) sum += image[r + a + (col + b) * M];
      }
      const double mean = sum / area;
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          block[a * n + b] = image[r + a + (col + b) * M] - mean;
          floatBlock[a * n + b] = static_cast<float>(block[a * n + b]);
          largest[t] = std::max(largest[t], std::abs(block[a * n + b]));
        }
      }
      float* out = plain.data() + t * area;
      double* exact = wide.data() + t * area;
      if (c.kind == RowTransform::matrix && n == 8) {
        forwardBlock<BlockKernel::matrix, 8, float, float>(floatBlock.data(), matrix.data(), BlockSide<8>(),
                                                           floatScratch.data(), out);
        forwardBlockTransform<8, double>(block.data(), matrix.data(), BlockSide<8>(), scratch.data(), exact);
      } else if (c.kind == RowTransform::matrix) {
        forwardBlock<BlockKernel::matrix, 7, float, float>(floatBlock.data(), matrix.data(), BlockSide<7>(),
                                                           floatScratch.data(), out);
        forwardBlockTransform<7, double>(block.data(), matrix.data(), BlockSide<7>(), scratch.data(), exact);
      } else if (c.kind == RowTransform::twoLevelPair) {
        forwardBlock<BlockKernel::twoLevelPair, 8, float, float>(floatBlock.data(), nullptr, BlockSide<8>(),
                                                                 floatScratch.data(), out);
        forwardFixedPairTransform<false, double>(block.data(), scratch.data(), exact);
      } else {
        forwardBlock<BlockKernel::threeLevelPair, 8, float, float>(floatBlock.data(), nullptr, BlockSide<8>(),
                                                                   floatScratch.data(), out);
        forwardFixedPairTransform<true, double>(block.data(), scratch.data(), exact);
      }
      plainMeans[t] = mean;
    }
    forwardBlockRow(c.kind, n, matrix.data(), image.data(), M, r, c.firstCol, c.endCol, fast.data(), fastMeans.data());
    baseline::forwardBlockRow(c.kind, n, matrix.data(), image.data(), M, r, c.firstCol, c.endCol, base.data(),
                              baseMeans.data());
    EXPECT_TRUE(sameBits(fast, plain) && sameBits(fastMeans, plainMeans)) << n << " " << c.firstCol;
    EXPECT_TRUE(sameBits(base, plain) && sameBits(baseMeans, plainMeans)) << n << " " << c.firstCol;
    // Float against double: a few float roundings of sums of n terms of at
    // most |x| times the entries, which lie within 1.2 (measured: up to 15
    // |x| 2^-24 for the matrices, 5 for the pairs).
    double worst = 0;
    for (int t = 0; t < count; ++t) {
      const double bound = 4.0 * n * largest[t] * 0x1p-24;
      for (int k = 0; k < area; ++k) worst = std::max(worst, std::abs(fast[t * area + k] - wide[t * area + k]) / bound);
    }
    EXPECT_LE(worst, 1.0) << n << " " << c.firstCol;
  }
}

// A group's members through the inverse transforms, against each member
// alone through the one-block template, its block then read column by
// column, bit for bit on the AVX2 clone and the baseline: 8 x 8 in the float
// policy (each member's rows in float lanes; also within a stated bound of
// the double transform), 7 x 7 in double lanes, four members at a time;
// groups of 1 to 16 (tails of 1 to 3), and fixed-pair columns marked +0.
TEST(FastKernels, GroupBlocksInvertAsOneBlockAtATime) {
  struct Case {
    RowTransform kind;
    int n, g;
    unsigned zeroColumns;
  };
  const Case cases[] = {
      {RowTransform::twoLevelPair, 8, 16, 0u},  {RowTransform::threeLevelPair, 8, 7, 0u},
      {RowTransform::twoLevelPair, 8, 5, 0x29u}, {RowTransform::threeLevelPair, 8, 4, 0xf0u},
      {RowTransform::matrix, 8, 9, 0u},          {RowTransform::matrix, 7, 3, 0u},
      {RowTransform::matrix, 8, 1, 0u},
  };
  std::mt19937_64 random(8);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (const Case& c : cases) {
    const int n = c.n, area = n * n;
    std::vector<double> spectra(c.g * area), matrix(area);
    for (double& v : spectra) v = u(random);
    for (int j = 0; j < c.g; ++j) {
      for (int k = 0; k < area; ++k) {
        if ((c.zeroColumns >> (k % n)) & 1u) spectra[j * area + k] = 0.0;
      }
    }
    for (double& v : matrix) v = u(random);
    std::vector<double> plain(c.g * area), fast(c.g * area, -1.0), base(c.g * area, -2.0);
    std::vector<double> block(area), scratch(area);
    for (int j = 0; j < c.g; ++j) {
      const double* in = spectra.data() + j * area;
      if (c.kind == RowTransform::matrix && n == 7) {
        inverseBlockTransform<7, double>(in, matrix.data(), BlockSide<7>(), scratch.data(), block.data());
      } else {
        std::vector<float> floatIn(in, in + area), floatScratch(area), floatBlock(area);
        if (c.kind == RowTransform::matrix) {
          inverseBlockTransform<8, double>(in, matrix.data(), BlockSide<8>(), scratch.data(), block.data());
          inverseBlock<BlockKernel::matrix, 8, float, float>(floatIn.data(), matrix.data(), BlockSide<8>(),
                                                             floatScratch.data(), floatBlock.data());
        } else if (c.kind == RowTransform::twoLevelPair) {
          inverseFixedPairTransform<false, double>(in, scratch.data(), block.data());
          inverseBlock<BlockKernel::twoLevelPair, 8, float, float>(floatIn.data(), nullptr, BlockSide<8>(),
                                                                   floatScratch.data(), floatBlock.data());
        } else {
          inverseFixedPairTransform<true, double>(in, scratch.data(), block.data());
          inverseBlock<BlockKernel::threeLevelPair, 8, float, float>(floatIn.data(), nullptr, BlockSide<8>(),
                                                                     floatScratch.data(), floatBlock.data());
        }
        // The float block within a few float roundings of the double one
        // (inputs within 2; measured: up to 7 2^-24 for the pairs); the
        // random matrix's gain is at most its largest column sum squared.
        double gain = 1;
        if (c.kind == RowTransform::matrix) {
          double columnSum = 0;
          for (int b = 0; b < 8; ++b) {
            double sum = 0;
            for (int k = 0; k < 8; ++k) sum += std::abs(matrix[k + 8 * b]);
            columnSum = std::max(columnSum, sum);
          }
          gain = columnSum * columnSum / 4;
        }
        for (int k = 0; k < area; ++k) EXPECT_LE(std::abs(floatBlock[k] - block[k]), 16 * gain * 0x1p-24) << c.g;
        std::copy(floatBlock.begin(), floatBlock.end(), block.begin());
      }
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) plain[j * area + b * n + a] = block[a * n + b];
      }
    }
    inverseBlockGroup(c.kind, n, matrix.data(), spectra.data(), c.g, c.zeroColumns, fast.data());
    baseline::inverseBlockGroup(c.kind, n, matrix.data(), spectra.data(), c.g, c.zeroColumns, base.data());
    EXPECT_TRUE(sameBits(fast, plain)) << n << " " << c.g;
    EXPECT_TRUE(sameBits(base, plain)) << n << " " << c.g;
  }
}

// Both stages' last step: weights gathered at the blocks' first pixels,
// spread by the window and divided into the sums, against the window laid
// block by block in long double (within a few ulps), the same bits on 1, 3
// and 7 threads and in place; one weight plane or one per plane; a pixel no
// block covers is divided by 0.
TEST(FastKernels, SpreadWeightsDivideAsTheWindowBlockByBlock) {
  struct Case {
    int rows, cols, n, planes, weightPlanes;
  };
  const Case cases[] = {{23, 19, 8, 1, 1}, {17, 30, 7, 3, 3}, {12, 9, 5, 3, 1}, {8, 8, 8, 1, 1}};
  std::mt19937_64 random(13);
  std::uniform_real_distribution<double> u(0.1, 2.0);
  for (const Case& c : cases) {
    const std::int64_t plane = std::int64_t{c.rows} * c.cols;
    std::vector<double> window(c.n * c.n), at(plane * c.weightPlanes, 0.0), sums(plane * c.planes);
    for (double& w : window) w = u(random);
    for (double& v : sums) v = u(random);
    // Block positions only, one in three left empty; pixel (rows - 1, 0)
    // is covered by no block when position (rows - n, 0) is empty.
    for (int w = 0; w < c.weightPlanes; ++w) {
      for (int j = 0; j + c.n <= c.cols; ++j) {
        for (int i = 0; i + c.n <= c.rows; ++i) {
          if ((i + 2 * j) % 3 != 0 && !(i == c.rows - c.n && j == 0)) at[w * plane + i + j * c.rows] = u(random);
        }
      }
    }
    std::vector<double> first(plane * c.planes);
    divideBySpreadWeights(sums.data(), at.data(), first.data(), c.rows, c.cols, c.planes, c.weightPlanes, c.n,
                          window.data(), 1);
    for (int ch = 0; ch < c.planes; ++ch) {
      const double* corners = at.data() + (c.weightPlanes > 1 ? ch : 0) * plane;
      for (int j = 0; j < c.cols; ++j) {
        for (int i = 0; i < c.rows; ++i) {
          long double weight = 0;
          for (int a = 0; a < c.n && a <= i; ++a) {
            for (int b = 0; b < c.n && b <= j; ++b) {
              weight += static_cast<long double>(window[a * c.n + b]) * corners[(i - a) + (j - b) * c.rows];
            }
          }
          const double got = first[ch * plane + i + j * c.rows];
          if (weight == 0) {
            EXPECT_TRUE(std::isinf(got)) << i << " " << j;  // no guard against a weight of 0
            continue;
          }
          const double expected = static_cast<double>(sums[ch * plane + i + j * c.rows] / weight);
          EXPECT_NEAR(got, expected, 1e-14 * std::abs(expected)) << c.n << " " << i << " " << j;
        }
      }
    }
    for (int threads : {3, 7}) {
      std::vector<double> again = sums;  // in place
      divideBySpreadWeights(again.data(), at.data(), again.data(), c.rows, c.cols, c.planes, c.weightPlanes, c.n,
                            window.data(), threads);
      EXPECT_TRUE(sameBits(again, first)) << threads;
    }
  }
}

}  // namespace
}  // namespace kolt
