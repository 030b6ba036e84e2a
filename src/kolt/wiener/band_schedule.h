#pragma once
// Bands of reference rows shared out among threads so that every pixel's sum
// comes out the same for any thread count.
//
// The reference rows are cut into bands of `height` pixel rows; a band's
// groups touch only the rows from `reach` above its first row to `reach`
// below its last, and `height` is chosen so that two even (or two odd) bands
// never touch the same pixel.  Even bands add straight into the images; an
// odd band adds into a buffer of its own, which is added to the images once
// both even neighbours are in.  So every pixel is fl(even sum + odd sum), each
// sum in the band's own order, whichever thread ran which band.  Each thread
// runs one contiguous run of bands in order, so whatever it caches from one
// band serves the next.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kolt {

struct BandRange {
  std::int64_t first;  // first pixel row of the band's reference rows
  std::int64_t last;   // one past the last
};

class BandSchedule {
 public:
  // Bands of `height` rows over rows 0 ... rowCount - 1; a band's output
  // reaches `reachAbove` rows above and `reachBelow` rows below its range.
  // height must be at least reachAbove + reachBelow (footprints are
  // half-open: the reach below counts from one past the band's last row).
  BandSchedule(std::int64_t rowCount, std::int64_t height, std::int64_t reachAbove, std::int64_t reachBelow,
               std::int64_t imageRows)
      : rowCount_(rowCount), height_(height), above_(reachAbove), below_(reachBelow), imageRows_(imageRows) {}

  int bandCount() const { return static_cast<int>((rowCount_ + height_ - 1) / height_); }
  BandRange band(int b) const {
    return {std::int64_t{b} * height_, std::min(rowCount_, std::int64_t{b + 1} * height_)};
  }
  // Pixel rows a band's output can touch, clipped to the image.
  BandRange footprint(int b) const {
    const BandRange r = band(b);
    return {std::max<std::int64_t>(0, r.first - above_), std::min(imageRows_, r.last + below_)};
  }
  // The most rows any footprint has.
  std::int64_t maxFootprintRows() const { return std::min(imageRows_, height_ + above_ + below_); }

  // Runs worker(firstBand, lastBand, threadIndex) on `threads` threads, thread
  // 0 being the caller's; each gets a contiguous run of bands.  The first
  // exception a worker throws is rethrown here once all have stopped.
  template <class Worker>
  void run(int threads, Worker&& worker) const {
    const int bands = bandCount();
    const int count = std::max(1, std::min(threads, bands));
    std::exception_ptr error;
    std::mutex errorLock;
    const auto guarded = [&](int t) {
      try {
        worker(bands * t / count, bands * (t + 1) / count, t);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(errorLock);
        if (!error) error = std::current_exception();
      }
    };
    std::vector<std::thread> pool;
    try {
      pool.reserve(static_cast<std::size_t>(count - 1));
      for (int t = 1; t < count; ++t) pool.emplace_back(guarded, t);
    } catch (...) {
      // Fewer threads than asked for: the caller's runs the rest, same result.
      const int started = static_cast<int>(pool.size()) + 1;
      guarded(0);
      for (auto& thread : pool) thread.join();
      const std::lock_guard<std::mutex> lock(errorLock);
      if (error) std::rethrow_exception(error);
      for (int t = started; t < count; ++t) guarded(t);
      if (error) std::rethrow_exception(error);
      return;
    }
    guarded(0);
    for (auto& thread : pool) thread.join();
    if (error) std::rethrow_exception(error);
  }

 private:
  std::int64_t rowCount_, height_, above_, below_, imageRows_;
};

}  // namespace kolt
