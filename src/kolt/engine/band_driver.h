#pragma once
// The fast engine's driver: the image's bands of reference rows (see
// band_schedule.h), each walked on its own with its own cache ring, on any
// number of threads with the same bits.  Where the last block column gets
// the full search, a first pass (the exact engine's, on the fast policy)
// finds the walk's reference rows and their steps, and each band takes the
// walk up at its first reference row: the grid is the one-pass walk's.
// Elsewhere each band starts the grid again at its first row.
//
// Memory: the output (the caller's) and the weight image, plus per thread one
// band's work memory (a cache ring of 2 searchRadius + 1 block rows and the
// group regions, as a single-threaded call has) and one private buffer of
// (h + 2 searchRadius + blockSize - 1) x cols x 2 doubles for the odd bands.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kolt/core/pixel_ranges.h"
#include "kolt/engine/band_schedule.h"
#include "kolt/engine/driver.h"
#include "kolt/engine/parallel_driver.h"
#include "kolt/filtering/weight_spread.h"

namespace kolt {

inline constexpr int kMaxBandThreads = 64;

// Zeros values[0 ... count - 1] on up to `threads` threads.
inline void fillOnThreads(double* values, std::int64_t count, int threads) {
  forPixelRanges(static_cast<std::size_t>(count), threads,
                 [values](std::size_t begin, std::size_t end) { std::fill(values + begin, values + end, 0.0); });
}

// The reference rows of the whole walk, found ahead by the exact engine's
// first pass when the last block column gets the full search: bands then
// take up the walk where it stands instead of starting the grid again.
struct WalkRows {
  const ReferenceRow* rows = nullptr;
  std::int64_t count = 0;
};

// Where band b's walk starts: its first block row with refStep in force, or
// with `walk`, its first reference row of the whole walk and the step in
// force there.  False when the band holds no reference row.
inline bool bandStart(const BandLayout& bands, std::int32_t b, const WalkRows& walk, std::int32_t& first,
                      const std::int32_t*& startStep) {
  first = bands.firstBlockRow(b);
  startStep = nullptr;
  if (walk.rows == nullptr) return true;
  const ReferenceRow* end = walk.rows + walk.count;
  const ReferenceRow* next =
      std::lower_bound(walk.rows, end, first, [](const ReferenceRow& row, std::int32_t r) { return row.row < r; });
  if (next == end || next->row >= bands.endBlockRow(b)) return false;
  first = next->row;
  startStep = &next->startStep;
  return true;
}

// Band b's reference rows into `view`; false when stopped.
template <class Config>
bool denoiseBand(const DenoiseParams& params, const WorkMemory& memory, const BandLayout& bands, std::int32_t b,
                 int worker, const AccumulationView& view, BandStop& stop, const WalkRows& walk = {}) {
  std::int32_t first;
  const std::int32_t* startStep;
  if (!bandStart(bands, b, walk, first, startStep)) return true;  // no reference row in this band
  PathContext<Config> ctx(params, memory, view.numerator);
  ctx.accumulation = view;
  return walkBlockRows(
      ctx,
      [&](std::int32_t r, std::int32_t refSlot, std::int32_t& currentStep) {
        if (stop.requested(worker)) return false;
        walkReferenceRow(ctx, r, refSlot, currentStep,
                         [&](std::int32_t, int g, double keptCount) { aggregateGroup(ctx, g, keptCount, r, refSlot); });
        return true;
      },
      first, bands.endBlockRow(b), startStep);
}

// The bands of a call: members lie at most searchRadius block rows from their
// reference row; bands follow the regular grid of refStep.
inline BandLayout bandsFor(const DenoiseParams& params) {
  return planBands(params.rows, params.blockSize, params.searchRadius, params.refStep);
}

inline constexpr int kMaxChannels = 3;

// Sizes and offsets of the one work block of a banded call.
struct BandPlan {
  int threads = 1;
  WorkMemoryLayout worker;  // one band's work memory of one channel, without the weight image
  bool scout = false;       // whether the first pass finds the reference rows
  WorkMemoryLayout scoutLayout;
  std::size_t weightsOffset = 0, buffersOffset = 0, scoutOffset = 0, rowsOffset = 0, rowGroupsOffset = 0;
  std::int64_t rowGroupInts = 0;  // per thread, colour only: one block row's group records
  std::size_t workerOffset[kMaxBandThreads * kMaxChannels] = {};  // thread t, channel c at t * channels + c
  std::size_t totalBytes = 0;
};

// The sums of a call of `channels` channels are a weight plane per channel:
// the output's planes hold the numerators (see colour_driver.h for why each
// colour channel has its own weights).

// A colour call's record of one reference block's group: its column, its
// size and its members' cache indices.
inline std::int64_t rowGroupRecordInts(const DenoiseParams& params) {
  return 2 + std::min<std::int64_t>(params.maxGroupSize, kMaxMatchSlots);
}

inline std::optional<BandPlan> planBandRun(const DenoiseParams& params, ProcessingPath path, int threads,
                                           const BandLayout& bands, int channels = 1, bool floatSpectra = false) {
  BandPlan plan;
  plan.threads = std::clamp(std::min(threads, std::max(1, bands.count)), 1, kMaxBandThreads);
  const auto worker = layoutWorkMemory(params, path, {-1, -1, true, false, floatSpectra});
  if (!worker) return std::nullopt;
  plan.worker = *worker;
  constexpr std::size_t kLine = 64;  // threads' regions on lines of their own
  std::size_t end = 0;
  const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
  auto at = placeRegion(end, saturatingProduct(pixels, channels), sizeof(double), kLine);
  if (!at) return std::nullopt;
  plan.weightsOffset = *at;
  for (int t = 0; t < plan.threads * channels; ++t) {
    at = placeRegion(end, static_cast<std::int64_t>(worker->totalBytes), 1, kLine);
    if (!at) return std::nullopt;
    plan.workerOffset[t] = *at;
  }
  const std::int64_t bufferDoubles = bandBufferDoubles(bands, params.cols, channels, channels);
  at = placeRegion(end, saturatingProduct(plan.threads, bufferDoubles), sizeof(double), kLine);
  if (!at) return std::nullopt;
  plan.buffersOffset = *at;
  if (channels > 1) {
    plan.rowGroupInts = saturatingProduct(deriveSizes(params).blockCols, rowGroupRecordInts(params));
    at = placeRegion(end, saturatingProduct(plan.threads, plan.rowGroupInts), sizeof(std::int32_t), kLine);
    if (!at) return std::nullopt;
    plan.rowGroupsOffset = *at;
  }
  plan.scout = parallelModeApplies(params);
  if (plan.scout) {
    const auto scout = layoutWorkMemory(params, path, {-1, scoutColumns(params), true, false, floatSpectra});
    if (!scout) return std::nullopt;
    plan.scoutLayout = *scout;
    at = placeRegion(end, static_cast<std::int64_t>(scout->totalBytes), 1, kLine);
    if (!at) return std::nullopt;
    plan.scoutOffset = *at;
    at = placeRegion(end, bands.blockRows, sizeof(ReferenceRow), alignof(ReferenceRow));
    if (!at) return std::nullopt;
    plan.rowsOffset = *at;
  }
  plan.totalBytes = end;
  return plan;
}

// What a banded call's one work block holds, once carved.
struct BandRun {
  BandLayout bands;
  int threads = 1;
  const WorkMemory* memories = nullptr;  // thread t's channel c at t * channels + c
  double* sums = nullptr;                // a weight plane of rows x cols per channel, zeroed
  double* buffers = nullptr;             // the odd bands' private buffers
  std::int64_t bufferDoubles = 0;        // all threads' together
  std::int32_t* rowGroups = nullptr;     // colour: thread t's records at t * rowGroupInts
  std::int64_t rowGroupInts = 0;
  WalkRows walk;                         // the first pass's reference rows (none when it does not apply)
};

// One allocation for a banded call of `channels` channels (params[c] is
// channel c's): its plan, the carved work memories, the zeroed sums and the
// first pass on channel 0; then body(run), which returns whether it
// completed, in the control state the engine needs; then the release.
template <class Config, class Body>
DenoiseStatus runOnBandMemory(const DenoiseParams* params, int channels, ProcessingPath path, int threads,
                              const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, Body&& body) {
  BandRun run;
  run.bands = bandsFor(params[0]);
  const auto plan =
      planBandRun(params[0], path, threads, run.bands, channels, std::is_same_v<typename Config::Stored, float>);
  if (!plan) return DenoiseStatus::workMemoryUnavailable;
  void* raw = allocator.allocate(allocator.context, plan->totalBytes == 0 ? 1 : plan->totalBytes);
  if (raw == nullptr) return DenoiseStatus::workMemoryUnavailable;
  unsigned char* block = static_cast<unsigned char*>(raw);
  bool completed;
  {
    FloatingPointScope floatingPoint;
    WorkMemory memories[kMaxBandThreads * kMaxChannels];
    for (int t = 0; t < plan->threads * channels; ++t) {
      memories[t] = carveWorkMemory(block + plan->workerOffset[t], plan->worker, params[t % channels], path, nullptr,
                                    groupMatrices);
    }
    run.threads = plan->threads;
    run.memories = memories;
    run.sums = reinterpret_cast<double*>(block + plan->weightsOffset);
    run.buffers = reinterpret_cast<double*>(block + plan->buffersOffset);
    run.bufferDoubles = plan->threads * bandBufferDoubles(run.bands, params[0].cols, channels, channels);
    run.rowGroups = reinterpret_cast<std::int32_t*>(block + plan->rowGroupsOffset);
    run.rowGroupInts = plan->rowGroupInts;
    const std::int64_t pixels = std::int64_t{params[0].rows} * params[0].cols;
    // On every thread of the call: the first touch of fresh pages costs
    // more than the zeros.
    fillOnThreads(run.sums, channels * pixels, plan->threads);
    // The reference rows follow channel 0's groups, as the walk does.
    if (plan->scout) {
      const WorkMemory scoutMemory =
          carveWorkMemory(block + plan->scoutOffset, plan->scoutLayout, params[0], path, nullptr, groupMatrices);
      auto* rows = reinterpret_cast<ReferenceRow*>(block + plan->rowsOffset);
      run.walk = {rows, scoutReferenceRows<Config>(params[0], scoutMemory, rows)};
    }
    completed = body(run);
  }
  allocator.release(allocator.context, raw);
  return completed ? DenoiseStatus::done : DenoiseStatus::cancelled;
}

// The estimate on the fast engine's bands, on up to `threads` threads.
template <class Config>
DenoiseStatus runPathOnBands(const DenoiseParams& params, ProcessingPath path, double* output,
                             const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads,
                             const CancellationCheck& cancellation = {}) {
  return runOnBandMemory<Config>(&params, 1, path, threads, allocator, groupMatrices, [&](const BandRun& run) {
    const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
    double* weights = run.sums;
    fillOnThreads(output, pixels, run.threads);
    const bool completed =
        runBands(run.bands, run.threads, wholeImageView(output, weights, params.rows, params.cols), run.buffers,
                 cancellation, [&](std::int32_t b, int worker, const AccumulationView& view, BandStop& stop) {
                   denoiseBand<Config>(params, run.memories[worker], run.bands, b, worker, view, stop, run.walk);
                 });
    // The weights were added at the blocks' first pixels (aggregateBlocks).
    if (completed) {
      // The bands' buffers are free by now.
      divideBySpreadWeights(output, weights, output, params.rows, params.cols, 1, 1, params.blockSize,
                            params.aggregationWindow, run.threads, run.buffers, run.bufferDoubles);
    }
    return completed;
  });
}

}  // namespace kolt
