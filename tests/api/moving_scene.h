// The textured test scene the stack tests move frames across.
#pragma once

#include <cmath>
#include <cstddef>

namespace kolt::test {

constexpr int kRows = 48, kCols = 56;
constexpr std::size_t kPlane = static_cast<std::size_t>(kRows) * kCols;

// A textured scene with edges, sampled at any real offset so that sub-pixel
// motion is exact.
inline double scene(double y, double x) {
  double v = 0.45 + 0.2 * std::sin(0.35 * x + 0.1 * y) * std::cos(0.23 * y - 0.05 * x);
  if ((x - 30) * (x - 30) + (y - 22) * (y - 22) < 90) v += 0.25;
  if (x + 0.6 * y > 58 && x + 0.6 * y < 63) v -= 0.3;
  return v;
}

}  // namespace kolt::test
