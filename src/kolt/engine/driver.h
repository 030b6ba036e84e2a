#pragma once
// The walk over block rows and the adaptive grid of reference blocks, for one
// processing path's routine.

#include <cstdint>
#include <type_traits>

#include "kolt/core/denoise_params.h"
#include "kolt/engine/denoiser.h"
#include "kolt/core/floating_point_state.h"
#include "kolt/core/host.h"
#include "kolt/core/path_context.h"
#include "kolt/core/work_memory.h"
#include "kolt/filtering/aggregation.h"
#include "kolt/filtering/collaborative_threshold.h"
#include "kolt/matching/block_matching.h"
#include "kolt/matching/spectrum_cache.h"
#include "kolt/transforms/block_transform.h"
#include "kolt/transforms/fixed_pairs.h"

namespace kolt {

// Member j's filtered spectrum back to its mean-removed pixel block.
template <class Config>
void inverseSpatialTransforms(PathContext<Config>& ctx, int g) {
  const std::int64_t area = ctx.side.area();
  // Filtering wrote +0 to every member at the positions where the group kept
  // nothing; a spectrum column of such positions needs no transform.
  unsigned zeroColumns = 0;
  if constexpr (Config::kTransform != SpatialTransform::matrix) {
    for (int v = 0; v < 8; ++v) {
      bool kept = false;
      for (int u = 0; u < 8; ++u) kept = kept || ctx.memory.keptFlags[8 * u + v];
      if (!kept) zeroColumns |= 1u << v;
    }
  }
  // The fast engine's blocks are written column by column, as aggregation
  // adds them down the image's columns; 7 x 7 and 8 x 8 four at a time.
  constexpr bool kFast = std::is_same_v<typename Config::Wide, double>;
  if constexpr (kFast && (Config::kBlockSize == 7 || Config::kBlockSize == 8)) {
    constexpr RowTransform kind = rowTransformOf(Config::kTransform);
    inverseBlockGroup(kind, Config::kBlockSize, ctx.params.inverseMatrix, ctx.memory.memberSpectra, g, zeroColumns,
                      ctx.memory.groupCoefficients);
    return;
  }
  for (int j = 0; j < g; ++j) {
    const double* spectrum = ctx.memory.memberSpectra + j * area;
    double* block = ctx.memory.groupCoefficients + j * area;
    if (kFast && area == 64) {
      // inverseBlockGroup's float policy for 8 x 8 blocks, one member at a time.
      float in[64], scratch[64], out[64];
      for (int k = 0; k < 64; ++k) in[k] = static_cast<float>(spectrum[k]);
      inverseBlock<rowTransformOf(Config::kTransform), 8, float, float, true>(in, ctx.params.inverseMatrix,
                                                                              BlockSide<8>(), scratch, out);
      for (int k = 0; k < 64; ++k) block[k] = out[k];
    } else if constexpr (Config::kTransform == SpatialTransform::matrix) {
      inverseBlockTransform<Config::kBlockSize, typename Config::Wide, double, kFast>(
          spectrum, ctx.params.inverseMatrix, ctx.side, ctx.memory.transformScratch, block);
    } else {
      inverseFixedPairTransform<Config::kTransform == SpatialTransform::threeLevelPair, typename Config::Wide, double,
                                kFast>(spectrum, ctx.memory.transformScratch, block, zeroColumns);
    }
  }
}

// The reference blocks of block row r, left to right, on the adaptive grid:
// each one's group is matched and handed to filter(c, groupSize), which sets
// currentStep for the next one (walkReferenceRow filters the group itself;
// colour images filter every channel with the groups of the first).
template <class Config, class Filter>
void walkMatchedRow(PathContext<Config>& ctx, std::int32_t r, std::int32_t refSlot, std::int32_t& currentStep,
                    Filter&& filter) {
  const std::int32_t W = ctx.blockCols;
  int previousGroupSize = 0;
  std::int64_t colCounter = std::int64_t{currentStep} - 1;  // 64-bit: any 32-bit step
  for (std::int32_t c = 0; c < W; ++c) {
    ++colCounter;
    if (!(colCounter >= currentStep || c == W - 1)) continue;
    const int g = matchBlocks(ctx, r, c, refSlot, previousGroupSize, currentStep);
    filter(c, g);
    previousGroupSize = g;
    colCounter = 0;
  }
}

// The reference blocks of block row r, left to right, on the adaptive grid:
// each one's group is matched, filtered and brought back to pixels, then
// handed to deliver(c, groupSize, keptCount).  currentStep comes in as the
// step in force and leaves as the row's last group set it.
template <class Config, class Deliver>
void walkReferenceRow(PathContext<Config>& ctx, std::int32_t r, std::int32_t refSlot, std::int32_t& currentStep,
                      Deliver&& deliver) {
  walkMatchedRow(ctx, r, refSlot, currentStep, [&](std::int32_t c, int g) {
    const double keptCount = thresholdGroup(ctx, g, currentStep);
    inverseSpatialTransforms(ctx, g);
    deliver(c, g, keptCount);
  });
}

// Block rows firstRow ... endRow - 1 (all of them by default) top to bottom,
// the cache advanced on each; for the reference rows, onRow(r, refSlot,
// currentStep), which leaves currentStep as the row's last group set it.  The
// step between reference rows is the one in force when the row is reached;
// firstRow is a reference row (with step *startStep in force, refStep when
// none is given) and so is the image's last block row.  onRow may return
// false to stop the walk, which then returns false.
//
// `followers` (count of them) are contexts of further channels of the same
// image whose caches move with this one's, row for row.
template <class Config, class OnRow>
bool walkBlockRows(PathContext<Config>& ctx, OnRow&& onRow, std::int32_t firstRow = 0, std::int32_t endRow = -1,
                   const std::int32_t* startStep = nullptr, PathContext<Config>* followers = nullptr,
                   int followerCount = 0) {
  const std::int32_t H = ctx.blockRows, S = ctx.bandRows;
  if (endRow < 0) endRow = H;
  for (int f = -1; f < followerCount; ++f) {
    PathContext<Config>& channel = f < 0 ? ctx : followers[f];
    if (firstRow == 0) {
      primeCache(channel);
    } else {
      primeCacheAt(channel, firstRow);
    }
  }
  std::int32_t refSlot = firstRow % S;
  // 64-bit: refStep may be any 32-bit value, and refStep - 1 must not overflow.
  std::int32_t currentStep = startStep != nullptr ? *startStep : ctx.params.refStep;
  std::int64_t rowCounter = std::int64_t{currentStep} - 1;
  for (std::int32_t r = firstRow; r < endRow; ++r) {
    advanceCache(ctx, r);
    for (int f = 0; f < followerCount; ++f) advanceCache(followers[f], r);
    ++rowCounter;
    if (rowCounter >= currentStep || r == H - 1) {
      rowCounter = 0;
      if constexpr (std::is_void_v<decltype(onRow(r, refSlot, currentStep))>) {
        onRow(r, refSlot, currentStep);
      } else if (!onRow(r, refSlot, currentStep)) {
        return false;
      }
    }
    refSlot = refSlot + 1 == S ? 0 : refSlot + 1;
  }
  return true;
}

// Everything between the carved work memory and the final quotient; false
// when the caller cancelled (asked before every reference row).
template <class Config, class Observer>
bool denoiseOnPath(const DenoiseParams& params, const WorkMemory& memory, double* output, Observer& observer,
                   const CancellationCheck& cancellation = {}) {
  PathContext<Config> ctx(params, memory, output);
  const bool completed = walkBlockRows(ctx, [&](std::int32_t r, std::int32_t refSlot, std::int32_t& currentStep) {
    if (cancellation.cancelled != nullptr && cancellation.cancelled(cancellation.context)) return false;
    walkReferenceRow(ctx, r, refSlot, currentStep, [&](std::int32_t c, int g, double keptCount) {
      aggregateGroup(ctx, g, keptCount, r, refSlot);
      observer.referenceBlock(r, c, g, keptCount, currentStep);
    });
    return true;
  });
  if (!completed) return false;

  // No guard: a pixel no block weighted becomes 0/0.
  const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
  for (std::int64_t i = 0; i < pixels; ++i) output[i] = output[i] / memory.weightImage[i];
  return true;
}

// The whole estimate on one routine: one allocation, carving, the walk, the
// quotient, the release.  The control state is set after the allocation so
// that a host allocator that unwinds on failure leaves the caller's state alone.
template <class Config, class Observer = NoObserver>
DenoiseStatus runPath(const DenoiseParams& params, ProcessingPath path, double* output,
                      const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices,
                      Observer&& observer = Observer{}, const CancellationCheck& cancellation = {}) {
  const auto layout = layoutWorkMemory(params, path);
  if (!layout) return DenoiseStatus::workMemoryUnavailable;
  void* block = allocator.allocate(allocator.context, layout->totalBytes == 0 ? 1 : layout->totalBytes);
  if (block == nullptr) return DenoiseStatus::workMemoryUnavailable;
  bool completed;
  {
    FloatingPointScope floatingPoint;
    const WorkMemory memory = carveWorkMemory(block, *layout, params, path, output, groupMatrices);
    completed = denoiseOnPath<Config>(params, memory, output, observer, cancellation);
  }
  allocator.release(allocator.context, block);
  return completed ? DenoiseStatus::done : DenoiseStatus::cancelled;
}

}  // namespace kolt
