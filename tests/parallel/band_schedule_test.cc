// The band scheduler: its layout keeps same-parity bands apart, every thread
// count gives the same sums, and a cancellation stops it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kolt/engine/band_schedule.h"

namespace kolt {
namespace {

struct Shape {
  std::int64_t rows, cols;
  std::int32_t blockSize, reach;
};

// A single band, a height that divides the block rows, one that does not,
// an image with many bands, and two whose columns lie a multiple of 2 KiB
// apart (the even bands then add through their buffers), the second with
// buffers of 256 rows.
const Shape kShapes[] = {{10, 5, 4, 2}, {29, 3, 8, 8},   {73, 4, 3, 2},
                         {40, 6, 5, 1}, {700, 3, 8, 8}, {512, 3, 8, 8}, {1024, 3, 9, 60}};

TEST(BandScheduleParallel, LayoutCoversEveryBlockRowAndKeepsSameParityBandsApart) {
  for (const Shape& s : kShapes) {
    const BandLayout bands = planBands(s.rows, s.blockSize, s.reach);
    ASSERT_GE(bands.height, 2 * s.reach + s.blockSize - 1);
    ASSERT_EQ(bands.blockRows, s.rows - s.blockSize + 1);
    EXPECT_EQ(bands.endBlockRow(bands.count - 1), bands.blockRows);
    for (std::int32_t b = 0; b < bands.count; ++b) {
      EXPECT_LE(bands.lastTouchedRow(b) - bands.firstTouchedRow(b) + 1, bands.bufferRows());
      if (b + 2 < bands.count) {
        EXPECT_LT(bands.lastTouchedRow(b), bands.firstTouchedRow(b + 2));
      }
    }
  }
  EXPECT_EQ(planBands(1024, 9, 60).bufferRows(), 256);
  for (std::int64_t rows : {1, 100, 248, 255, 256, 300, 512, 760, 2048, 4092, 4096, 4100}) {
    const std::int64_t stride = unaliasedStride(rows);
    EXPECT_GE(stride, rows);
    EXPECT_LE(stride, rows + 16);
    if (rows >= 248) {
      EXPECT_TRUE(stride % 256 >= 8 && stride % 256 <= 248) << rows << " rows: " << stride;
    }
  }
  EXPECT_EQ(planBands(10, 4, 2).count, 1);
  EXPECT_EQ(planBands(2048, 8, 8, 3).height % 3, 0);  // on the grid of refStep 3
  EXPECT_EQ(planBands(2048, 8, 8, 100).height, planBands(2048, 8, 8).height);  // a step beyond 64 is ignored
  EXPECT_GE(planBands(2048, 8, 8).count, 60);  // enough for all cores on a large image
}

// Stands for a band's groups: every block row adds values that round
// differently in another order to the rows its members may touch.
struct FakeWork {
  const BandLayout& bands;
  std::atomic<int> rowsDone{0};
  int microsecondsPerRow = 0;  // stands for real work, so that stopping has something to cut short

  void operator()(std::int32_t b, int worker, const AccumulationView& view, BandStop& stop) {
    for (std::int32_t r = bands.firstBlockRow(b); r < bands.endBlockRow(b); ++r) {
      if (stop.requested(worker)) return;
      const std::int64_t first = std::max<std::int64_t>(0, r - bands.reach);
      const std::int64_t last = std::min<std::int64_t>(bands.imageRows - 1, r + bands.reach + bands.blockSize - 1);
      for (std::int64_t row = first; row <= last; ++row) {
        for (std::int64_t c = 0; c < view.cols; ++c) {
          const double v = 0.1 * (r + 1) / static_cast<double>(row + c + 3);
          for (int p = 0; p < view.planes; ++p) view.numerator[p * view.planeStride + view.offset(row, c)] += v * (p + 1);
          view.weights[view.offset(row, c)] += 1.0 / (r + 7.0);
        }
      }
      if (microsecondsPerRow > 0) std::this_thread::sleep_for(std::chrono::microseconds(microsecondsPerRow));
      ++rowsDone;
    }
  }
};

struct Result {
  std::vector<double> numerator, weights;
  bool completed = false;
  int rowsDone = 0;
};

Result runOn(const Shape& s, int planes, int threads, const CancellationCheck& check = {}) {
  const BandLayout bands = planBands(s.rows, s.blockSize, s.reach);
  Result result;
  result.numerator.assign(static_cast<std::size_t>(planes * s.rows * s.cols), 0.0);
  result.weights.assign(static_cast<std::size_t>(s.rows * s.cols), 0.0);
  std::vector<double> buffers(static_cast<std::size_t>(threads * bandBufferDoubles(bands, s.cols, planes)), -1.0);
  FakeWork work{bands};
  const AccumulationView image = wholeImageView(result.numerator.data(), result.weights.data(), s.rows, s.cols, planes);
  result.completed = runBands(bands, threads, image, buffers.data(), check, work);
  result.rowsDone = work.rowsDone;
  return result;
}

TEST(BandScheduleParallel, EveryThreadCountGivesTheSameBitsAsEvenPlusOddSums) {
  for (const Shape& s : kShapes) {
    for (int planes : {1, 3}) {
      // The rule itself: the even bands' sums and the odd bands' sums, added at the end.
      const BandLayout bands = planBands(s.rows, s.blockSize, s.reach);
      std::vector<double> evenN(planes * s.rows * s.cols, 0.0), oddN = evenN, evenW(s.rows * s.cols, 0.0), oddW = evenW;
      FakeWork work{bands};
      BandStop never{CancellationCheck{}};
      for (std::int32_t b = 0; b < bands.count; ++b) {
        auto& n = b % 2 == 0 ? evenN : oddN;
        auto& w = b % 2 == 0 ? evenW : oddW;
        work(b, 0, wholeImageView(n.data(), w.data(), s.rows, s.cols, planes), never);
      }
      const Result one = runOn(s, planes, 1);
      ASSERT_TRUE(one.completed);
      for (std::size_t i = 0; i < evenN.size(); ++i) ASSERT_EQ(one.numerator[i], evenN[i] + oddN[i]) << i;
      for (std::size_t i = 0; i < evenW.size(); ++i) ASSERT_EQ(one.weights[i], evenW[i] + oddW[i]) << i;
      for (int threads : {2, 3, 4, 7, 16}) {
        const Result many = runOn(s, planes, threads);
        ASSERT_TRUE(many.completed);
        EXPECT_EQ(0, std::memcmp(one.numerator.data(), many.numerator.data(), one.numerator.size() * sizeof(double)))
            << s.rows << " rows, " << threads << " threads";
        EXPECT_EQ(0, std::memcmp(one.weights.data(), many.weights.data(), one.weights.size() * sizeof(double)));
      }
    }
  }
}

TEST(BandScheduleParallel, CancellationStopsPromptlyOnOneAndManyThreads) {
  struct Counter {
    int polls = 0, fireAfter = 0, rowsAtFire = -1;
    const std::atomic<int>* rowsDone = nullptr;
    std::thread::id caller = std::this_thread::get_id();
    bool otherThread = false;
  };
  const auto poll = [](void* context) {
    auto* c = static_cast<Counter*>(context);
    if (std::this_thread::get_id() != c->caller) c->otherThread = true;
    if (++c->polls <= c->fireAfter) return false;
    if (c->rowsAtFire < 0) c->rowsAtFire = c->rowsDone->load();
    return true;
  };
  const Shape s{700, 3, 8, 8};
  const BandLayout bands = planBands(s.rows, s.blockSize, s.reach);
  for (int threads : {1, 4, 16}) {
    for (int fireAfter : {0, 20, 1 << 30}) {
      std::vector<double> numerator(s.rows * s.cols, 0.0), weights = numerator;
      std::vector<double> buffers(threads * bandBufferDoubles(bands, s.cols, 1));
      FakeWork work{bands};
      work.microsecondsPerRow = 100;
      Counter counter{0, fireAfter, -1, &work.rowsDone};
      const bool completed = runBands(bands, threads, wholeImageView(numerator.data(), weights.data(), s.rows, s.cols),
                                      buffers.data(), CancellationCheck{&counter, poll}, work);
      EXPECT_FALSE(counter.otherThread);
      if (fireAfter > 1000) {
        EXPECT_TRUE(completed);
        EXPECT_EQ(work.rowsDone, bands.blockRows);
        continue;
      }
      // The caller walks band 0 (23 rows) first, asking before each row.
      ASSERT_GE(counter.rowsAtFire, 0);
      EXPECT_FALSE(completed) << threads << " threads";
      // Once the caller sees it, every other thread ends at most the row it is in.
      EXPECT_LE(work.rowsDone - counter.rowsAtFire, threads) << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace kolt
