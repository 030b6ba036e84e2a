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

}  // namespace kolt
