#include "kolt/transforms/fast_block_rows.h"

#include <algorithm>
#include <cstring>

#include "kolt/core/fixed_size.h"
#include "kolt/core/vector4.h"
#include "kolt/transforms/block_lanes.h"
#include "kolt/transforms/block_transform.h"

namespace kolt {

#ifdef KOLT_BASELINE_ONLY
namespace baseline {
#endif

namespace {

// The forward transforms' numeric policy: float lanes (8 blocks a vector,
// float arithmetic) or double lanes (4 blocks, the bits of the double
// one-block templates).
constexpr bool kFloatRows = true;
// The 8 x 8 inverses in float (a member's rows in lanes), 7 x 7 in double.
template <int N>
constexpr bool kFloatInverse = kFloatRows && N == 8;
constexpr int kLanes = 4;
// Block columns whose pixels are gathered into one tile: the tile's rows
// are the image's rows, so four neighbouring blocks' pixels lie side by side.
constexpr int kChunk = 16;

template <class Value>
[[gnu::always_inline]] inline Value loadAt(const double* p) {
  if constexpr (std::is_same_v<Value, double>) {
    return *p;
  } else {
    return load4(p);
  }
}

template <class Value>
[[gnu::always_inline]] inline double lane(const Value& v, int l) {
  if constexpr (std::is_same_v<Value, double>) {
    return v;
  } else {
    return v[l];
  }
}

// Blocks t ... t + L - 1 of the tile (tile[a * W + j]: image row r + a,
// chunk column j), L = 1 for double, 4 for Double4.
// The pixel sum of blocks t ... t + L - 1 in row order, as the one-block
// cache fill takes it, for B groups of L blocks side by side (independent
// chains of additions, which overlap).
template <int N, class Value, int B>
[[gnu::always_inline]] inline void blockSums(const double* tile, int W, int t, Value* sums) {
  constexpr int L = std::is_same_v<Value, double> ? 1 : kLanes;
  for (int i = 0; i < B; ++i) sums[i] = Value{};
  for (int a = 0; a < N; ++a) {
    for (int b = 0; b < N; ++b) {
      for (int i = 0; i < B; ++i) sums[i] += loadAt<Value>(tile + a * W + t + i * L + b);
    }
  }
}

// Blocks t ... t + L - 1 of the tile (tile[a * W + j]: image row r + a,
// chunk column j), L = 1 for double, 4 for Double4, with their pixel sums.
template <int N, RowTransform Kind, class Value>
[[gnu::always_inline]] inline void transformBlocks(const double* tile, int W, int t, Value sum, const double* matrix,
                                                   float* spectra, double* means) {
  constexpr int L = std::is_same_v<Value, double> ? 1 : kLanes;
  constexpr int kArea = N * N;
  const auto at = [&](int a, int b) { return loadAt<Value>(tile + a * W + t + b); };
  const Value mean = sum / static_cast<double>(kArea);
  Value block[kArea], scratch[kArea], spectrum[kArea];
  for (int a = 0; a < N; ++a) {
    for (int b = 0; b < N; ++b) block[a * N + b] = at(a, b) - mean;
  }
  forwardBlock<Kind, N, double, Value>(block, matrix, BlockSide<N>(), scratch, spectrum);
  for (int l = 0; l < L; ++l) {
    float* out = spectra + std::int64_t{t + l} * kArea;
    for (int k = 0; k < kArea; ++k) out[k] = static_cast<float>(lane(spectrum[k], l));
    means[t + l] = lane(mean, l);
  }
}

// Eight doubles, for the conversions to and from float lanes.
typedef double Double8 __attribute__((vector_size(8 * sizeof(double))));

[[gnu::always_inline]] inline Double8 load8(const double* p) {
  Double8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The float policy: blocks t ... t + 7 of the tile in the lanes of float
// vectors, their means from the two double sums; each block less its mean
// in double, rounded to float, then transformed in float.  The spectra
// leave through 8 x 8 transposes, eight coefficients of a block a store.
template <int N, RowTransform Kind>
[[gnu::always_inline]] inline void transformBlocks8(const double* tile, int W, int t, Double4 sumLow, Double4 sumHigh,
                                                    const double* matrix, int count, float* spectra, double* means) {
  constexpr int kArea = N * N;
  const Double4 meanLow = sumLow / static_cast<double>(kArea), meanHigh = sumHigh / static_cast<double>(kArea);
  const Double8 mean = __builtin_shufflevector(meanLow, meanHigh, 0, 1, 2, 3, 4, 5, 6, 7);
  alignas(32) Float8 block[kArea], scratch[kArea], spectrum[kArea];
  for (int a = 0; a < N; ++a) {
    for (int b = 0; b < N; ++b) {
      block[a * N + b] = __builtin_convertvector(load8(tile + a * W + t + b) - mean, Float8);
    }
  }
  forwardBlock<Kind, N, float, Float8>(block, matrix, BlockSide<N>(), scratch, spectrum);
  const int present = std::min(8, count - t);
  int k = 0;
  if (present == 8) {
    for (; k + 8 <= kArea; k += 8) {
      Float8 v[8];
      for (int i = 0; i < 8; ++i) v[i] = spectrum[k + i];
      transpose8x8(v);
      for (int l = 0; l < 8; ++l) store8(spectra + std::int64_t{t + l} * kArea + k, v[l]);
    }
  }
  for (int l = 0; l < present; ++l) {
    float* out = spectra + std::int64_t{t + l} * kArea;
    for (int j = k; j < kArea; ++j) out[j] = spectrum[j][l];
    means[t + l] = mean[l];
  }
}

template <int N, RowTransform Kind>
[[gnu::always_inline]] inline void row(const double* matrix, const double* image, std::int64_t M, std::int32_t r,
                                       std::int32_t firstCol, std::int32_t endCol, float* spectra, double* means) {
  constexpr int kArea = N * N;
  constexpr int W = kChunk + N - 1;
  alignas(32) double tile[N * W];
  for (std::int32_t c0 = firstCol; c0 < endCol; c0 += kChunk) {
    const int count = std::min<std::int32_t>(kChunk, endCol - c0);
    // The image's columns c0 ... c0 + count + N - 2 across the tile's rows.
    for (int j = 0; j < count + N - 1; ++j) {
      const double* column = image + r + (std::int64_t{c0} + j) * M;
      for (int a = 0; a < N; ++a) tile[a * W + j] = column[a];
    }
    float* chunkSpectra = spectra + std::int64_t{c0 - firstCol} * kArea;
    double* chunkMeans = means + (c0 - firstCol);
    constexpr int kGroups = kChunk / kLanes;
    if constexpr (kFloatRows) {
      // Every block through the same lanes: a short chunk's missing columns are zeros.
      for (int j = count + N - 1; j < W; ++j) {
        for (int a = 0; a < N; ++a) tile[a * W + j] = 0.0;
      }
      Double4 sums[kGroups];
      blockSums<N, Double4, kGroups>(tile, W, 0, sums);
      for (int i = 0; i < kGroups && i * kLanes < count; i += 2) {
        transformBlocks8<N, Kind>(tile, W, i * kLanes, sums[i], sums[i + 1], matrix, count, chunkSpectra, chunkMeans);
      }
      continue;
    }
    int t = 0;
    if (count == kChunk) {
      Double4 sums[kGroups];
      blockSums<N, Double4, kGroups>(tile, W, 0, sums);
      for (int i = 0; i < kGroups; ++i) {
        transformBlocks<N, Kind, Double4>(tile, W, i * kLanes, sums[i], matrix, chunkSpectra, chunkMeans);
      }
      t = kChunk;
    }
    for (; t + kLanes <= count; t += kLanes) {
      Double4 sum;
      blockSums<N, Double4, 1>(tile, W, t, &sum);
      transformBlocks<N, Kind, Double4>(tile, W, t, sum, matrix, chunkSpectra, chunkMeans);
    }
    for (; t < count; ++t) {
      double sum;
      blockSums<N, double, 1>(tile, W, t, &sum);
      transformBlocks<N, Kind, double>(tile, W, t, sum, matrix, chunkSpectra, chunkMeans);
    }
  }
}

template <int N, RowTransform Kind>
[[gnu::always_inline]] inline void group(const double* matrix, const double* spectra, int g, unsigned zeroColumns,
                                         double* blocks) {
  if constexpr (kFloatInverse<N>) {
    // Each member alone, its rows in float lanes: no gather across members.
    for (int j = 0; j < g; ++j) {
      Float8 rows[8], columns[8];
      const double* in = spectra + std::int64_t{j} * 64;
      for (int u = 0; u < 8; ++u) rows[u] = __builtin_convertvector(load8(in + 8 * u), Float8);
      inverseBlockInRowLanes<Kind, float>(rows, columns, matrix);
      double* out = blocks + std::int64_t{j} * 64;
      for (int b = 0; b < 8; ++b) {
        const Double8 column = __builtin_convertvector(columns[b], Double8);
        std::memcpy(out + 8 * b, &column, sizeof column);
      }
    }
    return;
  }
  alignas(32) Double4 work[3 * N * N];
  inverseBlocksInLanes<Kind, N, double, Double4>(spectra, g, matrix, BlockSide<N>(), zeroColumns, blocks, work);
}

}  // namespace

KOLT_FAST_CLONES void inverseBlockGroup(RowTransform kind, int n, const double* matrix, const double* spectra, int g,
                                        unsigned zeroColumns, double* blocks) {
  if (n == 8) {
    switch (kind) {
      case RowTransform::twoLevelPair:
        return group<8, RowTransform::twoLevelPair>(matrix, spectra, g, zeroColumns, blocks);
      case RowTransform::threeLevelPair:
        return group<8, RowTransform::threeLevelPair>(matrix, spectra, g, zeroColumns, blocks);
      case RowTransform::matrix:
        return group<8, RowTransform::matrix>(matrix, spectra, g, zeroColumns, blocks);
      case RowTransform::dct8:
        return group<8, RowTransform::dct8>(matrix, spectra, g, zeroColumns, blocks);
    }
  }
  group<7, RowTransform::matrix>(matrix, spectra, g, zeroColumns, blocks);
}

KOLT_FAST_CLONES void forwardBlockRow(RowTransform kind, int n, const double* matrix, const double* image,
                                      std::int64_t M, std::int32_t r, std::int32_t firstCol, std::int32_t endCol,
                                      float* spectra, double* means) {
  if (n == 8) {
    switch (kind) {
      case RowTransform::twoLevelPair:
        return row<8, RowTransform::twoLevelPair>(matrix, image, M, r, firstCol, endCol, spectra, means);
      case RowTransform::threeLevelPair:
        return row<8, RowTransform::threeLevelPair>(matrix, image, M, r, firstCol, endCol, spectra, means);
      case RowTransform::matrix:
        return row<8, RowTransform::matrix>(matrix, image, M, r, firstCol, endCol, spectra, means);
      case RowTransform::dct8:
        return row<8, RowTransform::dct8>(matrix, image, M, r, firstCol, endCol, spectra, means);
    }
  }
  row<7, RowTransform::matrix>(matrix, image, M, r, firstCol, endCol, spectra, means);
}

#ifdef KOLT_BASELINE_ONLY
}  // namespace baseline
#endif

}  // namespace kolt
