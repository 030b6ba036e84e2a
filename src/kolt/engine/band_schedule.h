#pragma once
// Bands of reference block rows, fixed by the image and the settings alone,
// shared out among any number of threads with the same sums for every count.
//
// Band b covers block rows [b * h, min((b + 1) * h, blockRows)) and walks its
// reference rows on its own, so its groups reach image rows b * h - reach ... (b + 1) * h - 1
// + reach + blockSize - 1 (reach: how far a member lies from its reference
// row).  With h >= 2 reach + blockSize - 1 two even bands never touch the same
// row, nor do two odd ones.  Threads take bands in the order 0, 2, 4, ...,
// 1, 3, 5, ...: an even band adds straight into the images (or, where the
// images' columns lie a multiple of 2 KiB apart, into its thread's private
// buffer, added in at its end); an odd band adds into its thread's private
// buffer, waits for its even neighbours (taken earlier and never waiting
// themselves, so no thread count deadlocks) and then adds the buffer in.
// Every pixel ends as fl(even band's sum + odd band's sum) whatever the
// number of threads.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kolt/core/accumulation_view.h"
#include "kolt/core/floating_point_state.h"
#include "kolt/core/host.h"

namespace kolt {

struct BandLayout {
  std::int32_t blockRows = 0;
  std::int32_t height = 1;  // block rows per band (the last one may have fewer)
  std::int32_t count = 0;
  std::int32_t reach = 0;
  std::int32_t blockSize = 1;
  std::int64_t imageRows = 0;

  std::int32_t firstBlockRow(std::int32_t b) const { return b * height; }
  std::int32_t endBlockRow(std::int32_t b) const { return std::min(blockRows, (b + 1) * height); }
  // The image rows band b's groups can touch, cut to the image.
  std::int64_t firstTouchedRow(std::int32_t b) const {
    return std::max<std::int64_t>(0, std::int64_t{firstBlockRow(b)} - reach);
  }
  std::int64_t lastTouchedRow(std::int32_t b) const {
    return std::min<std::int64_t>(imageRows - 1, std::int64_t{endBlockRow(b)} - 1 + reach + blockSize - 1);
  }
  // Rows of the largest private buffer a band needs.
  std::int64_t bufferRows() const {
    return std::min<std::int64_t>(imageRows, std::int64_t{height} + 2 * reach + blockSize - 1);
  }
  // Its columns' distance in doubles.
  std::int64_t bufferStride() const;
};

// A distance of at least `rows` doubles between columns, that does not put
// neighbouring columns (nearly) a multiple of 2 KiB apart.  At such a
// distance a block's columns share their cache sets and each of its loads
// waits on the stores to the column before it, which made aggregation about
// 3.5 times slower at image heights of 512, 2048 and 4096.
inline std::int64_t unaliasedStride(std::int64_t rows) {
  constexpr std::int64_t kSpan = 256;  // 2 KiB of doubles
  std::int64_t stride = rows;
  while (stride >= kSpan - 8 && (stride % kSpan < 8 || stride % kSpan > kSpan - 8)) stride += 8;
  return stride;
}

inline std::int64_t BandLayout::bufferStride() const { return unaliasedStride(bufferRows()); }

// Bands aim at this many per image, so that 15 threads on a large image end
// within a few per cent of each other (64 bands leave the last round 15 %
// short); they are never lower than the disjointness rule needs, and each
// band fills searchRadius cache rows more than it walks.
inline constexpr std::int32_t kTargetBands = 128;

// The bands of an image of imageRows rows: blockRows = imageRows - blockSize + 1
// block rows, members at most `reach` block rows from their reference row.
// The height is a multiple of rowStep (from 1 to 64; the step of a regular
// grid of reference rows), so that where that grid runs undisturbed a band's
// first row is one of its rows anyway and the restart adds none.
inline BandLayout planBands(std::int64_t imageRows, std::int32_t blockSize, std::int32_t reach,
                            std::int32_t rowStep = 1) {
  BandLayout bands;
  bands.imageRows = imageRows;
  bands.blockSize = blockSize;
  bands.reach = reach;
  bands.blockRows = static_cast<std::int32_t>(std::max<std::int64_t>(0, imageRows - blockSize + 1));
  const std::int64_t disjoint = 2 * std::int64_t{reach} + blockSize - 1;
  const std::int64_t even = (std::int64_t{bands.blockRows} + kTargetBands - 1) / kTargetBands;
  const std::int64_t step = rowStep >= 1 && rowStep <= 64 ? rowStep : 1;
  bands.height = static_cast<std::int32_t>((std::max<std::int64_t>({1, disjoint, even}) + step - 1) / step * step);
  bands.count = bands.blockRows == 0 ? 0 : (bands.blockRows + bands.height - 1) / bands.height;
  return bands;
}

// Doubles of one thread's private buffer: the planes and the weight planes over bufferRows() rows.
inline std::int64_t bandBufferDoubles(const BandLayout& bands, std::int64_t cols, int planes, int weightPlanes = 1) {
  return bands.bufferStride() * cols * (planes + weightPlanes);
}

// Whether to stop, shared by the threads of one call.  Only the caller's
// thread (worker 0) asks the host; the others see its answer.
class BandStop {
 public:
  explicit BandStop(const CancellationCheck& check) : check_(check) {}

  // Called between reference rows.
  bool requested(int worker) {
    if (worker == 0 && check_.cancelled != nullptr && !stopped_.load(std::memory_order_relaxed) &&
        check_.cancelled(check_.context)) {
      stopped_.store(true, std::memory_order_relaxed);
    }
    return stopped_.load(std::memory_order_relaxed);
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  CancellationCheck check_;
  std::atomic<bool> stopped_{false};
};

// Runs work(band, worker, view, stop) for every band on up to `threads`
// threads (the caller's as worker 0, in the control state it set; the others
// in a FloatingPointScope; fewer when the system gives fewer, with the same
// result).  `image` is the whole-image view; `privateBuffers` holds
// bandBufferDoubles(bands, image.cols, image.planes, image.weightPlanes)
// doubles per thread.  The
// work adds the band's groups into `view` and should return soon after
// stop.requested(worker) turns true.  Returns false when the call was
// cancelled (the images then hold partial sums).
template <class Work>
bool runBands(const BandLayout& bands, int threads, const AccumulationView& image, double* privateBuffers,
              const CancellationCheck& cancellation, Work&& work) {
  const std::int32_t count = bands.count;
  const std::int32_t evens = (count + 1) / 2;
  const int workers = std::max(1, std::min<int>(threads, count));
  const std::int64_t bufferDoubles = bandBufferDoubles(bands, image.cols, image.planes, image.weightPlanes);

  BandStop stop(cancellation);
  std::atomic<std::int32_t> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<unsigned char> evenDone(static_cast<std::size_t>(evens), 0);  // guarded by mutex
  int running = 0;                                                          // guarded by mutex

  // The caller's thread keeps asking the host while it waits.
  const auto waitFor = [&](int worker, std::unique_lock<std::mutex>& lock, auto&& ready) {
    while (!ready()) {
      if (worker == 0) {
        lock.unlock();
        stop.requested(0);
        lock.lock();
        if (ready()) break;
        changed.wait_for(lock, std::chrono::milliseconds(5));
      } else {
        changed.wait(lock);
      }
    }
  };

  // Even bands add through the buffer too where the image's columns alias.
  const bool evenBuffered = unaliasedStride(image.leadingDimension) != image.leadingDimension;
  // Band b into worker's buffer, then (after its even neighbours, for an odd
  // band) the buffer into the image.  From +0, a sum never reaches -0, so
  // +0 + (the buffer's sum) is the sum the band would have made in the image.
  const auto bufferedBand = [&](std::int32_t b, int worker) {
    double* buffer = privateBuffers + worker * bufferDoubles;
    const std::int64_t first = bands.firstTouchedRow(b), rows = bands.lastTouchedRow(b) - first + 1;
    const std::int64_t stride = bands.bufferStride(), planeStride = stride * image.cols;
    AccumulationView view{buffer, buffer + image.planes * planeStride, first, rows, image.cols, stride,
                          planeStride, image.planes, image.weightPlanes};
    std::memset(buffer, 0,
                static_cast<std::size_t>((image.planes + image.weightPlanes) * planeStride) * sizeof(double));
    work(b, worker, view, stop);
    if (b % 2 == 1) {
      std::unique_lock<std::mutex> lock(mutex);
      const std::int32_t left = (b - 1) / 2, right = (b + 1) / 2;
      waitFor(worker, lock, [&] { return evenDone[left] && (right >= evens || evenDone[right]); });
    }
    if (stop.stopped()) return;
    const auto add = [&](double* to, const double* from) {
      for (std::int64_t c = 0; c < image.cols; ++c) {
        double* column = to + image.offset(first, c);
        const double* source = from + view.offset(first, c);
        for (std::int64_t i = 0; i < rows; ++i) column[i] += source[i];
      }
    };
    for (int p = 0; p < image.planes; ++p) {
      add(image.numerator + p * image.planeStride, view.numerator + p * view.planeStride);
    }
    for (int w = 0; w < image.weightPlanes; ++w) {
      add(image.weights + w * image.planeStride, view.weights + w * view.planeStride);
    }
  };

  // `claimed`: a band already taken from the counter (-1: none).
  const auto run = [&](int worker, std::int32_t claimed) {
    for (;;) {
      // Once stopped, the bands left are not started: each would still fill
      // its cache ring before it reached its first check.
      if (stop.stopped()) break;
      const std::int32_t i = claimed >= 0 ? claimed : next.fetch_add(1, std::memory_order_relaxed);
      claimed = -1;
      if (i >= count) break;
      if (i < evens) {
        if (evenBuffered) {
          bufferedBand(2 * i, worker);
        } else {
          work(2 * i, worker, image, stop);
        }
        {
          std::lock_guard<std::mutex> lock(mutex);
          evenDone[i] = 1;
        }
        changed.notify_all();
      } else {
        bufferedBand(2 * (i - evens) + 1, worker);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      --running;
    }
    changed.notify_all();
  };

  // The caller takes band 0 before any other thread starts, so that it asks
  // the cancellation check from the first reference rows on.
  const std::int32_t first = next.fetch_add(1, std::memory_order_relaxed);
  std::vector<std::thread> pool;
  running = 1;
  try {
    pool.reserve(static_cast<std::size_t>(workers - 1));
    for (int t = 1; t < workers; ++t) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++running;
      }
      try {
        pool.emplace_back([&run, t] {
          FloatingPointScope floatingPoint;
          run(t, -1);
        });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        throw;
      }
    }
  } catch (...) {
    // Fewer threads than asked for: the others share the bands, same result.
  }
  run(0, first);
  {
    std::unique_lock<std::mutex> lock(mutex);
    waitFor(0, lock, [&] { return running == 0; });
  }
  for (auto& thread : pool) thread.join();
  return !stop.stopped();
}

}  // namespace kolt
