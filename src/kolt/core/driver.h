#pragma once
// The walk over block rows and the adaptive grid of reference blocks, for one
// processing path's routine.

#include <cstdint>

#include "kolt/core/denoise_params.h"
#include "kolt/core/denoiser.h"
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
  for (int j = 0; j < g; ++j) {
    const double* spectrum = ctx.memory.memberSpectra + j * area;
    double* block = ctx.memory.groupCoefficients + j * area;
    if constexpr (Config::kTransform == SpatialTransform::matrix) {
      inverseBlockTransform(spectrum, ctx.params.inverseMatrix, ctx.side, ctx.memory.transformScratch, block);
    } else {
      inverseFixedPairTransform<Config::kTransform == SpatialTransform::threeLevelPair>(
          spectrum, ctx.memory.transformScratch, block);
    }
  }
}

// Everything between the carved work memory and the final quotient.
template <class Config, class Observer>
void denoiseOnPath(const DenoiseParams& params, const WorkMemory& memory, double* output, Observer& observer) {
  PathContext<Config> ctx(params, memory, output);
  const std::int32_t H = ctx.blockRows, W = ctx.blockCols, S = ctx.bandRows;

  primeCache(ctx);
  std::int32_t refSlot = 0;
  // 64-bit: refStep may be any 32-bit value, and refStep - 1 must not overflow.
  std::int64_t rowCounter = std::int64_t{params.refStep} - 1;
  std::int32_t currentStep = params.refStep;
  for (std::int32_t r = 0; r < H; ++r) {
    advanceCache(ctx, r);
    ++rowCounter;
    if (rowCounter >= currentStep || r == H - 1) {
      rowCounter = 0;
      int previousGroupSize = 0;
      std::int64_t colCounter = std::int64_t{currentStep} - 1;
      for (std::int32_t c = 0; c < W; ++c) {
        ++colCounter;
        if (!(colCounter >= currentStep || c == W - 1)) continue;
        const int g = matchBlocks(ctx, r, c, refSlot, previousGroupSize, currentStep);
        const double keptCount = thresholdGroup(ctx, g, currentStep);
        inverseSpatialTransforms(ctx, g);
        aggregateGroup(ctx, g, keptCount, r, refSlot);
        observer.referenceBlock(r, c, g, keptCount, currentStep);
        previousGroupSize = g;
        colCounter = 0;
      }
    }
    refSlot = refSlot + 1 == S ? 0 : refSlot + 1;
  }

  // No guard: a pixel no block weighted becomes 0/0.
  const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
  for (std::int64_t i = 0; i < pixels; ++i) output[i] = output[i] / memory.weightImage[i];
}

// The whole estimate on one routine: one allocation, carving, the walk, the
// quotient, the release.  The control state is set after the allocation so
// that a host allocator that unwinds on failure leaves the caller's state alone.
template <class Config, class Observer = NoObserver>
DenoiseStatus runPath(const DenoiseParams& params, ProcessingPath path, double* output,
                      const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices,
                      Observer&& observer = Observer{}) {
  const auto layout = layoutWorkMemory(params, path);
  if (!layout) return DenoiseStatus::workMemoryUnavailable;
  void* block = allocator.allocate(allocator.context, layout->totalBytes == 0 ? 1 : layout->totalBytes);
  if (block == nullptr) return DenoiseStatus::workMemoryUnavailable;
  {
    FloatingPointScope floatingPoint;
    const WorkMemory memory = carveWorkMemory(block, *layout, params, path, output, groupMatrices);
    denoiseOnPath<Config>(params, memory, output, observer);
  }
  allocator.release(allocator.context, block);
  return DenoiseStatus::done;
}

}  // namespace kolt
