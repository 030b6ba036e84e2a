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
// take different rows at once.  A finished row waits in its worker's buffer
// for the stripes to come to it, and the worker goes on with its next row.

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

#include "kolt/engine/band_schedule.h"
#include "kolt/engine/driver.h"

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

inline constexpr int kMaxThreads = 64;
// A worker computes its next row while the groups of its last one wait for
// their turn in the image, when two rows' groups fit in its memory.
inline constexpr int kMaxBuffersPerThread = 2;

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
  std::size_t stripeNextOffset = 0, stripeBusyOffset = 0, rowBufferOffset = 0, rowStripesLeftOffset = 0;
  std::int64_t stripeRows = 0;  // image rows per aggregation stripe
  std::int64_t stripes = 0;
  std::size_t workerOffset[kMaxThreads] = {};
  struct BufferOffsets {
    std::size_t sizes = 0, kept = 0, members = 0, means = 0, blocks = 0;
  };
  int buffersPerThread = 1;
  BufferOffsets buffers[kMaxThreads * kMaxBuffersPerThread] = {};
  std::size_t totalBytes = 0;
};

std::optional<ParallelPlan> planParallel(const DenoiseParams& params, ProcessingPath path, int threads);

// One parallel call; see the comment at the top.
template <class Config>
class ParallelRun {
 public:
  ParallelRun(const DenoiseParams& params, const ParallelPlan& plan, unsigned char* block, double* output,
              const ReferenceRow* rows, std::int64_t rowCount, const WorkMemory* memories, BandStop& stop)
      : stop_(stop),
        params_(params),
        plan_(plan),
        output_(output),
        rows_(rows),
        rowCount_(rowCount),
        memories_(memories),
        rowComputed_(block + plan.rowComputedOffset),
        storedRow_(reinterpret_cast<std::int32_t*>(block + plan.storedRowOffset)),
        ready_(block + plan.readyOffset),
        stripeNext_(reinterpret_cast<std::int64_t*>(block + plan.stripeNextOffset)),
        stripeBusy_(block + plan.stripeBusyOffset),
        rowBuffer_(reinterpret_cast<Buffer**>(block + plan.rowBufferOffset)),
        rowStripesLeft_(reinterpret_cast<std::int32_t*>(block + plan.rowStripesLeftOffset)) {
    const DerivedSizes sizes = deriveSizes(params);
    H_ = sizes.blockRows;
    S_ = sizes.bandRows;
    R_ = params.searchRadius;
    stored_ = plan.storedRows;
    std::memset(rowComputed_, 0, static_cast<std::size_t>(rowCount));
    std::memset(ready_, 0, static_cast<std::size_t>(stored_));
    for (std::int32_t slot = 0; slot < stored_; ++slot) storedRow_[slot] = -1;
    std::memset(stripeBusy_, 0, static_cast<std::size_t>(plan.stripes));
    for (std::int64_t j = 0; j < rowCount; ++j) rowBuffer_[j] = nullptr;
    for (int t = 0; t < plan.threads; ++t) {
      for (int k = 0; k < plan.buffersPerThread; ++k) {
        const ParallelPlan::BufferOffsets& o = plan.buffers[t * kMaxBuffersPerThread + k];
        Buffer& b = buffers_[t * kMaxBuffersPerThread + k];
        b.sizes = reinterpret_cast<std::int32_t*>(block + o.sizes);
        b.kept = reinterpret_cast<double*>(block + o.kept);
        b.members = reinterpret_cast<std::int32_t*>(block + o.members);
        b.means = reinterpret_cast<double*>(block + o.means);
        b.blocks = reinterpret_cast<double*>(block + o.blocks);
      }
    }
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
    for (;;) {
      // A free buffer first, then a row: a worker waiting for a buffer holds
      // no row that others may be waiting for.
      // A cancelled call takes no more rows; the rows already taken end,
      // since later rows may wait for them.
      Buffer& buffer = freeBuffer(worker);
      const std::int64_t j = stop_.requested(worker) ? rowCount_ : nextRow_.fetch_add(1, std::memory_order_relaxed);
      if (j >= rowCount_) {
        release(buffer);
        return;
      }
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
    std::int32_t* sizes = nullptr;
    double* kept = nullptr;
    std::int32_t* members = nullptr;
    double* means = nullptr;
    double* blocks = nullptr;
    std::int64_t count = 0;
    std::int32_t r = 0, refSlot = 0;  // the reference row it holds
    bool busy = false;                // guarded by mutex_
  };

  Buffer& freeBuffer(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    Buffer* found = nullptr;
    changed_.wait(lock, [&] {
      for (int k = 0; k < plan_.buffersPerThread && found == nullptr; ++k) {
        Buffer& b = buffers_[worker * kMaxBuffersPerThread + k];
        if (!b.busy) found = &b;
      }
      return found != nullptr;
    });
    found->busy = true;
    found->count = 0;
    return *found;
  }

  void release(Buffer& buffer) {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer.busy = false;
  }

  void processRow(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j, std::int32_t r, std::int32_t step) {
    const std::int32_t refSlot = r % S_;
    buffer.r = r;
    buffer.refSlot = refSlot;
    std::int32_t currentStep = step;
    walkReferenceRow(ctx, r, refSlot, currentStep, [&](std::int32_t, int g, double keptCount) {
      deliver(ctx, buffer, j, g, keptCount);
    });
    markComputed(j);
    publish(ctx, buffer, j);
  }

  // Image rows the members of reference row j can cover, and their stripes.
  std::int64_t firstReached(std::int64_t j) const { return std::max(0, rows_[j].row - R_); }
  std::int64_t lastReached(std::int64_t j) const {
    return std::int64_t{std::min(H_ - 1, rows_[j].row + R_)} + params_.blockSize - 1;
  }
  std::int64_t firstStripe(std::int64_t j) const { return firstReached(j) / plan_.stripeRows; }
  std::int64_t lastStripe(std::int64_t j) const { return lastReached(j) / plan_.stripeRows; }

  // The buffered groups into the image rows of stripe s.
  void addToStripe(PathContext<Config>& ctx, const Buffer& buffer, std::int64_t s) {
    const std::int64_t area = ctx.side.area();
    const std::int64_t first = s * plan_.stripeRows;
    const std::int64_t lastRow = std::min<std::int64_t>(params_.rows, first + plan_.stripeRows) - 1;
    for (std::int64_t i = 0; i < buffer.count; ++i) {
      aggregateBlocks(ctx, buffer.sizes[i], buffer.kept[i], buffer.r, buffer.refSlot,
                      buffer.blocks + i * plan_.bufferMembers * area, buffer.means + i * plan_.bufferMembers,
                      buffer.members + i * plan_.bufferMembers, 1, first, lastRow);
    }
  }

  // Reference row j is complete in `buffer`.  Each of its stripes takes it
  // as soon as the rows before it are in, from whichever thread brings the
  // stripe to row j: this one now, or the one adding the row before later.
  void publish(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j) {
    std::unique_lock<std::mutex> lock(mutex_);
    rowBuffer_[j] = &buffer;
    rowStripesLeft_[j] = static_cast<std::int32_t>(lastStripe(j) - firstStripe(j) + 1);
    for (std::int64_t s = firstStripe(j); s <= lastStripe(j); ++s) drainStripe(ctx, lock, s);
  }

  // Adds the published rows that stripe s takes next, in order, while no
  // other thread is adding to it.  A buffer is free once its row is in every
  // stripe it reaches.
  void drainStripe(PathContext<Config>& ctx, std::unique_lock<std::mutex>& lock, std::int64_t s) {
    while (!stripeBusy_[s]) {
      const std::int64_t j = stripeNext_[s];
      if (j >= rowCount_ || rowBuffer_[j] == nullptr || s < firstStripe(j) || s > lastStripe(j)) return;
      Buffer* buffer = rowBuffer_[j];
      stripeBusy_[s] = 1;
      lock.unlock();
      addToStripe(ctx, *buffer, s);
      lock.lock();
      stripeBusy_[s] = 0;
      stripeNext_[s] = j + 1;
      if (--rowStripesLeft_[j] == 0) {
        rowBuffer_[j] = nullptr;
        buffer->busy = false;
      }
      changed_.notify_all();
    }
  }

  // A full buffer holds a part of row j: it is added at once, each stripe
  // waiting for the rows before j, and row j keeps its place in every stripe.
  void addPart(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j) {
    for (std::int64_t s = firstStripe(j); s <= lastStripe(j); ++s) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stripeNext_[s] == j && !stripeBusy_[s]; });
        stripeBusy_[s] = 1;
      }
      addToStripe(ctx, buffer, s);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stripeBusy_[s] = 0;
      }
      changed_.notify_all();
    }
    buffer.count = 0;
  }

  // Keeps the group until the row is added; a full buffer is added first.
  void deliver(PathContext<Config>& ctx, Buffer& buffer, std::int64_t j, int g, double keptCount) {
    if (buffer.count == plan_.bufferGroups) addPart(ctx, buffer, j);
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

  BandStop& stop_;
  const DenoiseParams& params_;
  const ParallelPlan& plan_;
  double* output_;
  const ReferenceRow* rows_;
  std::int64_t rowCount_;
  const WorkMemory* memories_;
  unsigned char* rowComputed_;
  std::int32_t* storedRow_;
  unsigned char* ready_;
  // Guarded by mutex_: per stripe, the reference row whose groups it takes
  // next and whether a thread is adding to it; per reference row, its buffer
  // once published and the stripes it has still to go into.
  std::int64_t* stripeNext_;
  unsigned char* stripeBusy_;
  Buffer** rowBuffer_;
  std::int32_t* rowStripesLeft_;
  Buffer buffers_[kMaxThreads * kMaxBuffersPerThread];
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
                              const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads,
                              const CancellationCheck& cancellation = {}) {
  const auto plan = planParallel(params, path, threads);
  if (!plan) return DenoiseStatus::workMemoryUnavailable;
  void* raw = allocator.allocate(allocator.context, plan->totalBytes);
  if (raw == nullptr) return DenoiseStatus::workMemoryUnavailable;
  unsigned char* block = static_cast<unsigned char*>(raw);
  BandStop stop(cancellation);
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

    ParallelRun<Config> run(params, *plan, block, output, rows, rowCount, memories, stop);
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

    if (!stop.stopped()) {
      const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
      for (std::int64_t i = 0; i < pixels; ++i) output[i] = output[i] / memories[0].weightImage[i];
    }
  }
  allocator.release(allocator.context, raw);
  return stop.stopped() ? DenoiseStatus::cancelled : DenoiseStatus::done;
}

}  // namespace kolt
