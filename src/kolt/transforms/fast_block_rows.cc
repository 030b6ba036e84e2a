#include "kolt/transforms/fast_block_rows.h"

#include <algorithm>

#include "kolt/core/fixed_size.h"
#include "kolt/core/vector4.h"
#include "kolt/transforms/block_lanes.h"
#include "kolt/transforms/block_transform.h"

namespace kolt {

#ifdef KOLT_BASELINE_ONLY
namespace baseline {
#endif

namespace {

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
