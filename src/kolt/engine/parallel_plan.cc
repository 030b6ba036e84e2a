#include <algorithm>
#include <cstdint>

#include "kolt/engine/parallel_driver.h"

namespace kolt {

namespace {

// Per-thread regions start on their own cache lines, so that threads do not
// share lines they write.
constexpr std::size_t kLine = 64;

template <typename T>
bool place(std::size_t& end, std::int64_t count, std::size_t& offset, std::size_t alignment = alignof(T)) {
  const auto start = placeRegion(end, count, sizeof(T), std::max(alignment, alignof(T)));
  if (!start) return false;
  offset = *start;
  return true;
}

}  // namespace

std::optional<ParallelPlan> planParallel(const DenoiseParams& params, ProcessingPath path, int threads) {
  ParallelPlan plan;
  plan.threads = std::clamp(threads, 1, kMaxThreads);
  const DerivedSizes sizes = deriveSizes(params);
  const std::int64_t S = sizes.bandRows, H = sizes.blockRows, W = sizes.blockCols;
  const std::int64_t n = params.blockSize;

  // The ring holds the bands of the reference rows in flight: one regular
  // step of rows more per thread (a worker after a longer step waits for
  // room), but never more than half a band per thread nor more rows than the
  // image has.
  const std::int64_t step = std::max<std::int64_t>(1, std::min<std::int64_t>(params.refStep, n - 1));
  const std::int64_t perThread = std::min(step, (S + 1) / 2);
  const std::int64_t stored = std::min(S + plan.threads * perThread, std::max(S, H));
  plan.storedRows = static_cast<std::int32_t>(stored);

  // A worker keeps the groups of its row until they are added, stripe by
  // stripe, and starts its next row in a second buffer meanwhile: two rows'
  // worth when that fits, with its share of the ring, in a band's memory (a
  // row with more groups is added in parts, waiting for its turn).
  plan.bufferMembers = std::min(params.maxGroupSize, 64);
  const std::int64_t perGroup = plan.bufferMembers * (sizes.blockArea + 1) * 8 + 16;
  const std::int64_t bandBytes = saturatingProduct(saturatingProduct(S, W), std::int64_t{sizes.blockArea} * 8);
  const std::int64_t ringShare = saturatingProduct(saturatingProduct(perThread, W), std::int64_t{sizes.blockArea} * 8 + 8);

  plan.stripeRows = n;
  plan.stripes = (params.rows + plan.stripeRows - 1) / plan.stripeRows;

  const auto shared = layoutWorkMemory(params, path, {stored, -1, true, true});
  const auto scout = layoutWorkMemory(params, path, {-1, scoutColumns(params), true, false});
  const auto worker = layoutWorkMemory(params, path, {-1, -1, false, false});
  if (!shared || !scout || !worker) return std::nullopt;
  plan.shared = *shared;
  plan.scout = *scout;
  plan.worker = *worker;
  const std::int64_t otherShare =
      static_cast<std::int64_t>(worker->totalBytes + scout->totalBytes / static_cast<std::size_t>(plan.threads));
  const std::int64_t budget = std::max(bandBytes / 4, bandBytes - ringShare - otherShare);
  // A row in parts would wait for the rows before it at every part: a second
  // buffer only when it leaves room for a whole row in each.
  const std::int64_t rowGroups = std::min(W, (W + step - 1) / step + 1);
  plan.buffersPerThread = budget / perGroup >= kMaxBuffersPerThread * rowGroups ? kMaxBuffersPerThread : 1;
  plan.bufferGroups = std::max<std::int64_t>(1, std::min(rowGroups, budget / (plan.buffersPerThread * perGroup)));

  std::size_t end = 0;
  bool ok = place<unsigned char>(end, static_cast<std::int64_t>(shared->totalBytes), plan.sharedOffset, kLine) &&
            place<unsigned char>(end, static_cast<std::int64_t>(scout->totalBytes), plan.scoutOffset, kLine) &&
            place<ReferenceRow>(end, H, plan.referenceRowsOffset) &&
            place<unsigned char>(end, H, plan.rowComputedOffset) &&
            place<std::int32_t>(end, stored, plan.storedRowOffset) &&
            place<unsigned char>(end, stored, plan.readyOffset) &&
            place<std::uintptr_t>(end, H, plan.rowBufferOffset) &&
            place<std::int32_t>(end, H, plan.rowStripesLeftOffset) &&
            place<unsigned char>(end, plan.stripes, plan.stripeBusyOffset) &&
            place<std::int64_t>(end, plan.stripes, plan.stripeNextOffset, kLine);
  const std::int64_t groups = plan.bufferGroups, members = groups * plan.bufferMembers;
  for (int t = 0; t < plan.threads && ok; ++t) {
    if (t > 0) ok = place<unsigned char>(end, static_cast<std::int64_t>(worker->totalBytes), plan.workerOffset[t], kLine);
    for (int k = 0; k < plan.buffersPerThread && ok; ++k) {
      ParallelPlan::BufferOffsets& b = plan.buffers[t * kMaxBuffersPerThread + k];
      ok = place<std::int32_t>(end, groups, b.sizes, kLine) && place<double>(end, groups, b.kept) &&
           place<std::int32_t>(end, members, b.members) && place<double>(end, members, b.means) &&
           place<double>(end, saturatingProduct(members, sizes.blockArea), b.blocks);
    }
  }
  if (!ok) return std::nullopt;
  plan.totalBytes = end;
  return plan;
}

}  // namespace kolt
