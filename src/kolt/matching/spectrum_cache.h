#pragma once
// The band of block rows whose means, mean-removed spectra and significance
// lists are kept for matching, filtering and aggregation.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <type_traits>

#include "kolt/core/path_context.h"
#include "kolt/core/precision.h"
#include "kolt/transforms/block_transform.h"
#include "kolt/transforms/fast_block_rows.h"
#include "kolt/transforms/fixed_pairs.h"

namespace kolt {

constexpr RowTransform rowTransformOf(SpatialTransform t) {
  return t == SpatialTransform::matrix         ? RowTransform::matrix
         : t == SpatialTransform::twoLevelPair ? RowTransform::twoLevelPair
                                               : RowTransform::threeLevelPair;
}

// The path's forward spatial transform of one mean-removed block.
template <class Config>
void forwardSpatialTransform(PathContext<Config>& ctx, const double* block, double* spectrum) {
  if constexpr (Config::kTransform == SpatialTransform::matrix) {
    forwardBlockTransform<Config::kBlockSize, typename Config::Wide>(block, ctx.params.forwardMatrix, ctx.side,
                                                                     ctx.memory.transformScratch, spectrum);
  } else {
    forwardFixedPairTransform<Config::kTransform == SpatialTransform::threeLevelPair, typename Config::Wide>(
        block, ctx.memory.transformScratch, spectrum);
  }
}

// The significance list of one spectrum: the positions whose coefficient lies
// strictly outside (-t, t), t = base * thresholdScale[k].  Byte 0 is the count.
// `dense` receives the same spectrum with the unlisted coefficients set to 0.
template <class Config>
void listSignificant(PathContext<Config>& ctx, const double* spectrum, typename Config::Wide base,
                     std::uint8_t* record, double* dense) {
  using Wide = typename Config::Wide;
  const int area = ctx.side.area();
  const double* scale = ctx.params.thresholdScale;
  int count = 0;
  for (int k = 0; k < area; ++k) {
    const Wide t = base * static_cast<Wide>(scale[k]);
    const Wide v = spectrum[k];
    const bool significant = v > t || v < -t;
    if (significant) record[1 + count++] = static_cast<std::uint8_t>(k);
    dense[k] = significant ? spectrum[k] : 0.0;
  }
  record[0] = static_cast<std::uint8_t>(count);
}

// The pixel sums of the L blocks at columns c ... c + L - 1 of block row r,
// each in its own order (rows, then columns); the L chains of dependent
// additions are independent, so they overlap.
template <int L, class Wide>
void blockSums(const double* image, std::int64_t M, int n, std::int32_t r, std::int32_t c, Wide* sums) {
  Wide acc[L] = {};
  for (int a = 0; a < n; ++a) {
    const double* row = image + (r + a) + std::int64_t{c} * M;
    for (int b = 0; b < n; ++b) {
      for (int l = 0; l < L; ++l) acc[l] += row[(b + l) * M];
    }
  }
  for (int l = 0; l < L; ++l) sums[l] = acc[l];
}

template <class Config>
void computeCacheRow(PathContext<Config>& ctx, std::int32_t r, std::int32_t q);

// Block row r into storage slot q: computed, or copied from the group book
// where an earlier walk kept it (and kept there when this walk computes it
// whole).
template <class Config>
void fillCacheRow(PathContext<Config>& ctx, std::int32_t r, std::int32_t q) {
  if constexpr (std::is_same_v<typename Config::Stored, float> && !Config::kPrefiltered) {
    GroupBook* const book = ctx.params.groupBook;
    if (book != nullptr && book->spectra != nullptr) {
      const std::int64_t area = ctx.side.area(), s0 = std::int64_t{q} * ctx.storedCols;
      const std::int64_t kept = std::int64_t{r} * ctx.blockCols + ctx.firstCachedCol;
      const std::int64_t count = ctx.blockCols - ctx.firstCachedCol;
      std::atomic<std::uint8_t>& state = book->rowStates[r];
      if (state.load(std::memory_order_acquire) == GroupBook::kRowKept) {
        std::copy_n(book->spectra + kept * area, count * area, ctx.cache.spectra + s0 * area);
        std::copy_n(book->means + kept, count, ctx.cache.blockMeans + s0);
        return;
      }
      computeCacheRow(ctx, r, q);
      std::uint8_t free = 0;
      if (ctx.firstCachedCol == 0 && state.compare_exchange_strong(free, GroupBook::kRowClaimed)) {
        std::copy_n(ctx.cache.spectra + s0 * area, count * area, book->spectra + kept * area);
        std::copy_n(ctx.cache.blockMeans + s0, count, book->means + kept);
        state.store(GroupBook::kRowKept, std::memory_order_release);
      }
      return;
    }
  }
  computeCacheRow(ctx, r, q);
}

// Computes block row r into storage slot q, block columns left to right from
// ctx.firstCachedCol (0 but for a pass that needs only the last columns).
template <class Config>
void computeCacheRow(PathContext<Config>& ctx, std::int32_t r, std::int32_t q) {
  using Wide = typename Config::Wide;
  // The fast engine's float cache of whole spectra takes four blocks at a
  // time in vector lanes: the same values as the loop below.
  if constexpr (std::is_same_v<typename Config::Stored, float> && !Config::kPrefiltered &&
                (Config::kBlockSize == 7 || Config::kBlockSize == 8)) {
    constexpr RowTransform kind = rowTransformOf(Config::kTransform);
    const std::int64_t s0 = std::int64_t{q} * ctx.storedCols;
    forwardBlockRow(kind, Config::kBlockSize, ctx.params.forwardMatrix, ctx.params.image, ctx.imageRows, r,
                    ctx.firstCachedCol, ctx.blockCols, ctx.cache.spectra + s0 * ctx.side.area(),
                    ctx.cache.blockMeans + s0);
    return;
  }
  constexpr int kLanes = 4;
  const int n = ctx.side.side();
  const int area = ctx.side.area();
  const double* image = ctx.params.image;
  const std::int64_t M = ctx.imageRows;
  double* scratch = ctx.memory.blockScratch;
  // Formed once per call and kept in Wide.
  const Wide prefilterBase = static_cast<Wide>(ctx.params.noiseSigma) * static_cast<Wide>(ctx.params.prefilterFactor);
  Wide sums[kLanes] = {};
  for (std::int32_t c = ctx.firstCachedCol; c < ctx.blockCols; ++c) {
    const std::int32_t lane = (c - ctx.firstCachedCol) % kLanes;
    if (lane == 0) {
      if (ctx.blockCols - c >= kLanes) {
        blockSums<kLanes>(image, M, n, r, c, sums);
      } else {
        for (std::int32_t t = c; t < ctx.blockCols; ++t) blockSums<1>(image, M, n, r, t, sums + (t - c));
      }
    }
    const std::int64_t s = std::int64_t{q} * ctx.storedCols + (c - ctx.firstCachedCol);
    const Wide mean = sums[lane] / static_cast<Wide>(area);
    constexpr bool kFloatCache = std::is_same_v<typename Config::Stored, float>;
    if constexpr (kFloatCache && !Config::kPrefiltered) {
      // The float policy of forwardBlockRow, one block at a time: the block
      // less its mean rounded to float, transformed in float.  The group
      // region is free while rows are loaded.
      float* block = reinterpret_cast<float*>(ctx.memory.memberSpectra);
      for (int b = 0; b < n; ++b) {
        const double* column = image + r + (c + b) * M;
        for (int a = 0; a < n; ++a) block[a * n + b] = static_cast<float>(static_cast<double>(column[a] - mean));
      }
      forwardBlock<rowTransformOf(Config::kTransform), Config::kBlockSize, float, float>(
          block, ctx.params.forwardMatrix, ctx.side, block + area, ctx.cache.spectra + s * area);
      ctx.cache.blockMeans[s] = static_cast<double>(mean);
      continue;
    }
    // The image is column-major, blocks are row by row; read down the columns.
    for (int b = 0; b < n; ++b) {
      const double* column = image + r + (c + b) * M;
      for (int a = 0; a < n; ++a) scratch[a * n + b] = static_cast<double>(column[a] - mean);
    }
    // A prefiltered float cache takes the spectrum rounded from double.
    double* spectrum = nullptr;
    if constexpr (kFloatCache) {
      spectrum = ctx.memory.memberSpectra;
    } else {
      spectrum = ctx.cache.spectra + s * area;
    }
    forwardSpatialTransform(ctx, scratch, spectrum);
    if constexpr (kFloatCache) {
      float* stored = ctx.cache.spectra + s * area;
      for (int k = 0; k < area; ++k) stored[k] = static_cast<float>(spectrum[k]);
    }
    ctx.cache.blockMeans[s] = static_cast<double>(mean);
    if constexpr (Config::kPrefiltered) {
      listSignificant(ctx, spectrum, prefilterBase, ctx.cache.significantLists + s * (area + 1),
                      ctx.cache.thresholdedSpectra + s * area);
    }
  }
}

// Block rows 0 ... R - 1 into slots 0 ... R - 1 (stored where the slot map,
// the identity here, says).
template <class Config>
void primeCache(PathContext<Config>& ctx) {
  const std::int32_t R = ctx.params.searchRadius;
  for (std::int32_t row = 0; row < R; ++row) fillCacheRow(ctx, row, ctx.cache.slotMap[row]);
  ctx.cache.writeSlot = R;
  ctx.cache.topSlot = R;
}

// The cache as the walk from row 0 leaves it just before block row r > 0
// (rows r - R ... r + R - 1 that exist, each in slot row mod bandRows): a
// band of rows starting at r walks on from here alone.
template <class Config>
void primeCacheAt(PathContext<Config>& ctx, std::int32_t r) {
  const std::int32_t R = ctx.params.searchRadius, S = ctx.bandRows, H = ctx.blockRows;
  const std::int32_t last = std::min(H - 1, r + R - 1);
  for (std::int32_t row = std::max(0, r - R); row <= last; ++row) fillCacheRow(ctx, row, ctx.cache.slotMap[row % S]);
  ctx.cache.writeSlot = std::min(r + R, H) % S;
  ctx.cache.topSlot = (r + R) % S;
}

// Before block row r: load row r + R if it exists, and move the seams.
template <class Config>
void advanceCache(PathContext<Config>& ctx, std::int32_t r) {
  const std::int32_t R = ctx.params.searchRadius;
  auto& cache = ctx.cache;
  if (std::int64_t{r} + R <= ctx.blockRows - 1) {
    fillCacheRow(ctx, r + R, cache.slotMap[cache.writeSlot]);
    cache.writeSlot = cache.writeSlot == 2 * R ? 0 : cache.writeSlot + 1;
    cache.topSlot = cache.writeSlot;
  } else {
    cache.topSlot = cache.topSlot == 2 * R ? 0 : cache.topSlot + 1;
  }
}

}  // namespace kolt
