#pragma once
// Adds a filtered group's blocks into the accumulation and weight images.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "kolt/core/path_context.h"
#include "kolt/core/precision.h"
#include "kolt/filtering/fast_group_kernels.h"

namespace kolt {

// Adds g mean-removed pixel blocks (member j at blocks + j * blockArea) with
// their filtered means; member j's cache index is members[j * memberStride].
// r and refSlot locate the reference row in the cache ring.  Only image rows
// firstRow ... lastRow receive anything (all of them by default): the
// parallel mode adds a row's groups stripe by stripe.
template <class Config>
void aggregateBlocks(PathContext<Config>& ctx, int g, double keptCount, std::int32_t r, std::int32_t refSlot,
                     const double* blocks, const double* means, const std::int32_t* members, int memberStride,
                     std::int64_t firstRow = 0, std::int64_t lastRow = std::numeric_limits<std::int64_t>::max()) {
  using Wide = typename Config::Wide;
  const int n = ctx.side.side();
  const int area = ctx.side.area();
  const WorkMemory& mem = ctx.memory;
  const std::int32_t R = ctx.params.searchRadius;
  const std::int32_t S = ctx.bandRows;
  const AccumulationView& view = ctx.accumulation;
  const std::int64_t M = view.leadingDimension;
  double* weights = mem.aggregationWeights;
  double* accumulation = view.numerator;
  double* weightImage = view.weights;

  const Wide reciprocal = static_cast<Wide>(1) / static_cast<Wide>(keptCount);
  // In double (the fast engine) the blocks come column by column
  // (inverseSpatialTransforms) and the weights are kept so too, for
  // aggregateBlockColumns (fast_group_kernels.h).
  constexpr bool kVector = std::is_same_v<Wide, double>;
  for (int k = 0; k < area; ++k) {
    const int to = kVector ? k % n * n + k / n : k;
    weights[to] = static_cast<double>(reciprocal * static_cast<Wide>(ctx.params.aggregationWindow[k]));
  }
  for (int j = 0; j < g; ++j) {
    const std::int32_t s = members[j * memberStride];
    const std::int32_t slot = s / ctx.blockCols;
    const std::int64_t col0 = s % ctx.blockCols;
    // Undo the ring: a member lies within R rows of the reference row.
    std::int32_t d = slot - refSlot;
    if (d > R) {
      d -= S;
    } else if (d < -R) {
      d += S;
    }
    const std::int64_t row0 = std::int64_t{r} + d;
    const double* block = blocks + std::int64_t{j} * area;
    const Wide mean = means[j];
    // Where pixel (row0, col0) lies in the view.
    const std::int64_t corner = view.offset(row0, col0);
    const int aFirst = static_cast<int>(std::max<std::int64_t>(0, firstRow - row0));
    const int aLast = static_cast<int>(std::min<std::int64_t>(n - 1, lastRow - row0));
    // Down each image column (contiguous in memory): a pixel receives one
    // term per block, so the visiting order does not change its sums.
    if constexpr (kVector) {
      // The weight image takes the group's weight at the block's first
      // pixel alone; divideBySpreadWeights lays the window over it at the end.
      aggregateBlockColumns(block, mean, weights, n, aFirst, aLast, accumulation + corner, nullptr, M);
      if (row0 >= firstRow && row0 <= lastRow) weightImage[corner] += reciprocal;
      continue;
    }
    for (int b = 0; b < n; ++b) {
      for (int a = aFirst; a <= aLast; ++a) {
        const int k = a * n + b;
        const std::int64_t e = corner + a + b * M;
        double v = static_cast<double>(block[k] + mean);
        v = v > 1.0 ? 1.0 : v;  // NaN stays NaN
        v = v < 0.0 ? 0.0 : v;
        const Wide w = weights[k];
        accumulation[e] = static_cast<double>(accumulation[e] + w * v);
        weightImage[e] = static_cast<double>(weightImage[e] + w);
      }
    }
  }
}

// The group just filtered: blocks in groupCoefficients, filtered means in
// groupMeans, members named by the match list (member j at slot maxGroupSize - 1 - j).
template <class Config>
void aggregateGroup(PathContext<Config>& ctx, int g, double keptCount, std::int32_t r, std::int32_t refSlot) {
  const WorkMemory& mem = ctx.memory;
  aggregateBlocks(ctx, g, keptCount, r, refSlot, mem.groupCoefficients, mem.groupMeans,
                  mem.matchIndices + (ctx.matchSlots - 1), -1);
}

}  // namespace kolt
