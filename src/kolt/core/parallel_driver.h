#pragma once
// Several threads on one call, with the single-threaded result to the bit.
//
// Each reference row's work depends on nothing of the row before it but the
// step left by its last reference block, the one in column blockCols - 1.
// When that block gets the full search (fullSearchPeriod divides
// blockCols - 1) its group depends on its position alone, so a cheap first
// pass over the last columns finds every reference row and the step it
// starts with.  Then workers take reference rows in order, share one ring of
// cached block rows (each row computed once, by whichever worker needs it
// first), and add their groups into the two images stripe by stripe of image
// rows: a stripe takes the reference rows that reach it strictly in order, so
// every pixel's sums keep the single-threaded order while different stripes
// take different rows at once.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kolt/core/driver.h"

namespace kolt {

struct ReferenceRow {
  std::int32_t row = 0;
  std::int32_t startStep = 0;  // currentStep when the row's column walk begins
};

// Whether the reference rows can be found ahead of the work (see above).
inline bool parallelModeApplies(const DenoiseParams& params) {
  const DerivedSizes sizes = deriveSizes(params);
  return (sizes.blockCols - 1) % params.fullSearchPeriod == 0;
}

// The first pass's full searches in the last block column reach back
// searchRadius columns.
inline std::int32_t scoutColumns(const DenoiseParams& params) {
  return std::min(deriveSizes(params).blockCols, params.searchRadius + 1);
}

// Walks the block rows as the driver does, filtering only the group of each
// reference row's last block, from a cache of the last searchRadius + 1 block
// columns; returns the number of reference rows written to `rows`.
template <class Config>
std::int64_t scoutReferenceRows(const DenoiseParams& params, const WorkMemory& memory, ReferenceRow* rows) {
  PathContext<Config> ctx(params, memory, nullptr);
  const std::int32_t W = ctx.blockCols;
  ctx.storedCols = scoutColumns(params);
  ctx.firstCachedCol = W - ctx.storedCols;
  std::int64_t count = 0;
  walkBlockRows(ctx, [&](std::int32_t r, std::int32_t refSlot, std::int32_t& currentStep) {
    rows[count++] = {r, currentStep};
    const int g = matchBlocks(ctx, r, W - 1, refSlot, 0, currentStep);
    thresholdGroup(ctx, g, currentStep);
  });
  return count;
}

// Sizes and offsets of the one work block of a parallel call.
struct ParallelPlan {
  int threads = 1;
  std::int32_t storedRows = 0;     // rows of the shared cache ring
  std::int64_t bufferGroups = 0;   // groups a worker can hold while waiting for its turn
  int bufferMembers = 0;           // members per buffered group
  WorkMemoryLayout shared;         // the ring, the weight image and worker 0's regions
  WorkMemoryLayout scout;          // the first pass's own band
  WorkMemoryLayout worker;         // workers 1 ... threads - 1
  std::size_t sharedOffset = 0, scoutOffset = 0, coordinationOffset = 0;
  std::size_t referenceRowsOffset = 0, rowComputedOffset = 0, storedRowOffset = 0, readyOffset = 0;
  std::size_t stripeNextOffset = 0;
  std::int64_t stripeRows = 0;  // image rows per aggregation stripe
  std::int64_t stripes = 0;
  std::size_t workerOffset[64] = {};
  std::size_t bufferSizesOffset[64] = {}, bufferKeptOffset[64] = {}, bufferMembersOffset[64] = {};
  std::size_t bufferMeansOffset[64] = {}, bufferBlocksOffset[64] = {};
  std::size_t totalBytes = 0;
};

inline constexpr int kMaxThreads = 64;

std::optional<ParallelPlan> planParallel(const DenoiseParams& params, ProcessingPath path, int threads);

// One parallel call; see the comment at the top.
template <class Config>
class ParallelRun {
 public:
  ParallelRun(const DenoiseParams& params, const ParallelPlan& plan, unsigned char* block, double* output,
              const ReferenceRow* rows, std::int64_t rowCount, const WorkMemory* memories)
      : params_(params),
        plan_(plan),
        output_(output),
        rows_(rows),
        rowCount_(rowCount),
        memories_(memories),
        rowComputed_(block + plan.rowComputedOffset),
        storedRow_(reinterpret_cast<std::int32_t*>(block + plan.storedRowOffset)),
        ready_(block + plan.readyOffset),
        stripeNext_(reinterpret_cast<std::int64_t*>(block + plan.stripeNextOffset)),
        block_(block) {
    const DerivedSizes sizes = deriveSizes(params);
    H_ = sizes.blockRows;
    S_ = sizes.bandRows;
    R_ = params.searchRadius;
    stored_ = plan.storedRows;
    std::memset(rowComputed_, 0, static_cast<std::size_t>(rowCount));
    std::memset(ready_, 0, static_cast<std::size_t>(stored_));
    for (std::int32_t slot = 0; slot < stored_; ++slot) storedRow_[slot] = -1;
    // Each stripe first waits for the first reference row that reaches it;
    // the rows that reach a stripe are consecutive, as both ends of a row's
    // reach grow with the row.
    std::int64_t j = 0;
    for (std::int64_t s = 0; s < plan.stripes; ++s) {
      while (j < rowCount && lastReached(j) < s * plan.stripeRows) ++j;
      stripeNext_[s] = j < rowCount && firstReached(j) <= (s + 1) * plan.stripeRows - 1 ? j : rowCount;
    }
  }

  void work(int worker) {
    PathContext<Config> ctx(params_, memories_[worker], output_);
    Buffer buffer = bufferOf(worker);
    for (;;) {
      const std::int64_t j = nextRow_.fetch_add(1, std::memory_order_relaxed);
      if (j >= rowCount_) return;
      const std::int32_t r = rows_[j].row;
      acquireBand(ctx, r);
      for (std::int32_t x = std::max(0, r - R_); x <= std::min(H_ - 1, r + R_); ++x) {
        ctx.cache.slotMap[x % S_] = x % stored_;
      }
      ctx.cache.writeSlot = (std::min(r + R_, H_ - 1) + 1) % S_;
      ctx.cache.topSlot = ((r - R_) % S_ + S_) % S_;
      processRow(ctx, buffer, j, r, rows_[j].startStep);
    }
  }

 private:
  struct Buffer {
    std::int32_t* sizes;
    double* kept;
    std::int32_t* members;
    double* means;
    double* blocks;
    std::int64_t count = 0;
  };

  Buffer bufferOf(int worker) const {
    return {reinterpret_cast<std::int32_t*>(block_ + plan_.bufferSizesOffset[worker]),
            reinterpret_cast<double*>(block_ + plan_.bufferKeptOffset[worker]),
            reinterpret_cast<std::int32_t*>(block_ + plan_.bufferMembersOffset[worker]),
            reinterpret_cast<double*>(block_ + plan_.bufferMeansOffset[worker]),
            reinterpret_cast<double*>(block_ + plan_.bufferBlocksOffset[worker])};
  }

  void processRow(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j, std::int32_t r, std::int32_t step) {
    const std::int32_t refSlot = r % S_;
    std::int32_t currentStep = step;
    walkReferenceRow(ctx, r, refSlot, currentStep, [&](std::int32_t, int g, double keptCount) {
      deliver(ctx, buffer, j, g, keptCount, r, refSlot);
    });
    markComputed(j);
    addRow(ctx, buffer, j, r, refSlot, true);
  }

  // Image rows the members of reference row j can cover.
  std::int64_t firstReached(std::int64_t j) const { return std::max(0, rows_[j].row - R_); }
  std::int64_t lastReached(std::int64_t j) const {
    return std::int64_t{std::min(H_ - 1, rows_[j].row + R_)} + params_.blockSize - 1;
  }

  // Adds the buffered groups of reference row j, stripe by stripe, each
  // stripe once the rows before j that reach it are in.  `last` passes the
  // stripes on to row j + 1; a full buffer is added without passing them.
  void addRow(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j, std::int32_t r, std::int32_t refSlot,
              bool last) {
    const std::int64_t area = ctx.side.area();
    const std::int64_t h = plan_.stripeRows;
    const std::int64_t imageRows = params_.rows;
    for (std::int64_t s = firstReached(j) / h; s <= lastReached(j) / h; ++s) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stripeNext_[s] == j; });
      }
      const std::int64_t first = s * h, lastRow = std::min(imageRows, first + h) - 1;
      for (std::int64_t i = 0; i < buffer.count; ++i) {
        aggregateBlocks(ctx, buffer.sizes[i], buffer.kept[i], r, refSlot,
                        buffer.blocks + i * plan_.bufferMembers * area, buffer.means + i * plan_.bufferMembers,
                        buffer.members + i * plan_.bufferMembers, 1, first, lastRow);
      }
      if (last) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          stripeNext_[s] = j + 1;
        }
        changed_.notify_all();
      }
    }
    buffer.count = 0;
  }

  // Keeps the group until the row is added; a full buffer is added first.
  void deliver(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j, int g, double keptCount, std::int32_t r,
               std::int32_t refSlot) {
    if (buffer.count == plan_.bufferGroups) addRow(ctx, buffer, j, r, refSlot, false);
    const std::int64_t i = buffer.count++;
    const std::int64_t area = ctx.side.area();
    const std::int32_t* members = ctx.memory.matchIndices + (ctx.matchSlots - 1);
    buffer.sizes[i] = g;
    buffer.kept[i] = keptCount;
    for (int m = 0; m < g; ++m) {
      buffer.members[i * plan_.bufferMembers + m] = members[-m];
      buffer.means[i * plan_.bufferMembers + m] = ctx.memory.groupMeans[m];
    }
    std::memcpy(buffer.blocks + i * plan_.bufferMembers * area, ctx.memory.groupCoefficients,
                static_cast<std::size_t>(g * area) * sizeof(double));
  }

  void markComputed(std::int64_t j) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rowComputed_[j] = 1;
      while (computedUpTo_ < rowCount_ && rowComputed_[computedUpTo_]) ++computedUpTo_;
    }
    changed_.notify_all();
  }

  // Makes block rows r - R ... r + R present in the ring, computing missing
  // rows in order; a row's storage slot is reused only when no reference row
  // still to be computed needs the row it holds.
  void acquireBand(PathContext<Config>& ctx, std::int32_t r) {
    const std::int32_t lo = std::max(0, r - R_), hi = std::min(H_ - 1, r + R_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      bool present = true;
      for (std::int32_t x = lo; x <= hi && present; ++x) {
        present = storedRow_[x % stored_] == x && ready_[x % stored_];
      }
      if (present) return;
      if (nextFillRow_ <= hi && hasRoomFor(nextFillRow_)) {
        const std::int32_t x = nextFillRow_++;
        const std::int32_t slot = x % stored_;
        storedRow_[slot] = x;
        ready_[slot] = 0;
        lock.unlock();
        fillCacheRow(ctx, x, slot);
        lock.lock();
        ready_[slot] = 1;
        changed_.notify_all();
        continue;
      }
      changed_.wait(lock);
    }
  }

  bool hasRoomFor(std::int32_t x) const {
    const std::int32_t slot = x % stored_;
    const std::int32_t old = storedRow_[slot];
    if (old < 0) return true;
    if (!ready_[slot]) return false;  // still being computed
    const std::int64_t oldestNeeded =
        computedUpTo_ < rowCount_ ? std::int64_t{rows_[computedUpTo_].row} - R_ : std::numeric_limits<std::int64_t>::max();
    return old < oldestNeeded;
  }

  const DenoiseParams& params_;
  const ParallelPlan& plan_;
  double* output_;
  const ReferenceRow* rows_;
  std::int64_t rowCount_;
  const WorkMemory* memories_;
  unsigned char* rowComputed_;
  std::int32_t* storedRow_;
  unsigned char* ready_;
  std::int64_t* stripeNext_;  // per stripe: the reference row whose groups it takes next; guarded by mutex_
  unsigned char* block_;
  std::int32_t H_ = 0, S_ = 0, R_ = 0, stored_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::int64_t> nextRow_{0};
  std::int64_t computedUpTo_ = 0;  // guarded by mutex_
  std::int32_t nextFillRow_ = 0;   // guarded by mutex_
};

// The estimate on `threads` threads (the caller's among them).  Falls back to
// fewer threads when the system gives fewer, never to a different result.
template <class Config>
DenoiseStatus runPathParallel(const DenoiseParams& params, ProcessingPath path, double* output,
                              const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads) {
  const auto plan = planParallel(params, path, threads);
  if (!plan) return DenoiseStatus::workMemoryUnavailable;
  void* raw = allocator.allocate(allocator.context, plan->totalBytes);
  if (raw == nullptr) return DenoiseStatus::workMemoryUnavailable;
  unsigned char* block = static_cast<unsigned char*>(raw);
  {
    FloatingPointScope floatingPoint;
    WorkMemory memories[kMaxThreads];
    memories[0] = carveWorkMemory(block + plan->sharedOffset, plan->shared, params, path, output, groupMatrices);
    for (int t = 1; t < plan->threads; ++t) {
      WorkMemory m = carveWorkMemory(block + plan->workerOffset[t], plan->worker, params, path, nullptr, groupMatrices);
      m.spectra = memories[0].spectra;
      m.blockMeans = memories[0].blockMeans;
      m.significantLists = memories[0].significantLists;
      m.thresholdedSpectra = memories[0].thresholdedSpectra;
      m.weightImage = memories[0].weightImage;
      memories[t] = m;
    }
    const WorkMemory scoutMemory =
        carveWorkMemory(block + plan->scoutOffset, plan->scout, params, path, nullptr, groupMatrices);
    auto* rows = reinterpret_cast<ReferenceRow*>(block + plan->referenceRowsOffset);
    const std::int64_t rowCount = scoutReferenceRows<Config>(params, scoutMemory, rows);

    ParallelRun<Config> run(params, *plan, block, output, rows, rowCount, memories);
    std::vector<std::thread> pool;
    try {
      pool.reserve(static_cast<std::size_t>(plan->threads - 1));
      for (int t = 1; t < plan->threads; ++t) {
        pool.emplace_back([&run, t] {
          FloatingPointScope workerFloatingPoint;
          run.work(t);
        });
      }
    } catch (...) {
      // Fewer threads than asked for: the others share the work, same result.
    }
    run.work(0);
    for (auto& thread : pool) thread.join();

    const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
    for (std::int64_t i = 0; i < pixels; ++i) output[i] = output[i] / memories[0].weightImage[i];
  }
  allocator.release(allocator.context, raw);
  return DenoiseStatus::done;
}

}  // namespace kolt
