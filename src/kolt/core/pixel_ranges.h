#pragma once
// Per-pixel work (a transform, a table look-up) split over threads in fixed
// ranges: each element is computed on its own, so the result is the same for
// any thread count.  Without it these serial loops cost a tenth of a call
// whose denoising runs on every core.

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace kolt {

// Calls work(begin, end) over [0, n) in up to `threads` ranges at once;
// small n runs on the calling thread alone, and so do the ranges of threads
// the system refuses.
template <class Work>
void forPixelRanges(std::size_t n, int threads, const Work& work) {
  constexpr std::size_t kMinRange = 1 << 15;
  const std::size_t parts = std::clamp<std::size_t>(n / kMinRange, 1, static_cast<std::size_t>(std::max(threads, 1)));
  if (parts == 1) {
    work(std::size_t{0}, n);
    return;
  }
  std::vector<std::thread> pool;
  std::size_t started = 1;
  try {
    pool.reserve(parts - 1);
    for (; started < parts; ++started) {
      pool.emplace_back([&, started] { work(n * started / parts, n * (started + 1) / parts); });
    }
  } catch (...) {
    // Fewer threads: the caller does the rest, with the same values.
  }
  work(std::size_t{0}, n / parts);
  if (started < parts) work(n * started / parts, n);
  for (std::thread& t : pool) t.join();
}

// n zeros whose pages were first touched on up to `threads` threads: a
// vector's own zeros fault in every fresh page on one thread, which at 4096
// x 4096 costs a tenth of a second.  The threads write into the storage the
// vector reserved (doubles need no construction); its resize then zeros
// pages already there.
inline std::vector<double> zerosOnThreads(std::size_t n, int threads) {
  std::vector<double> values;
  values.reserve(n);
  double* storage = values.data();
  constexpr std::size_t kPage = 4096 / sizeof(double);
  forPixelRanges(n, threads, [storage](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i += kPage) storage[i] = 0.0;
  });
  values.resize(n);
  return values;
}

}  // namespace kolt
