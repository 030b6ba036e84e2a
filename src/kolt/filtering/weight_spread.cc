#include "kolt/filtering/weight_spread.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "kolt/core/floating_point_state.h"
#include "kolt/core/vector4.h"

namespace kolt {

KOLT_FAST_CLONES void spreadWeights(const double* at, std::int64_t rows, std::int64_t cols, int n,
                                    const double* window, std::int64_t j, double* column) {
  std::fill(column, column + rows, 0.0);
  const std::int64_t positions = rows - n + 1;
  for (int b = 0; b < n; ++b) {
    const std::int64_t source = j - b;
    if (source < 0 || source > cols - n) continue;
    const double* from = at + source * rows;
    for (int a = 0; a < n; ++a) {
      const double w = window[a * n + b];
      double* to = column + a;
      for (std::int64_t i = 0; i < positions; ++i) to[i] += w * from[i];
    }
  }
}

void divideBySpreadWeights(const double* numerators, const double* at, double* output, std::int64_t rows,
                           std::int64_t cols, int planes, int weightPlanes, int n, const double* window, int threads,
                           double* scratch, std::int64_t scratchDoubles) {
  const std::int64_t plane = rows * cols;
  const int workers = static_cast<int>(std::clamp<std::int64_t>(threads, 1, std::max<std::int64_t>(1, cols)));
  // One column of weights per worker, from the caller's free memory where it
  // is large enough, else from here (not from the helper threads, whose
  // first allocation would each open a heap of their own).
  std::vector<double> own;
  if (scratch == nullptr || scratchDoubles < workers * rows) {
    own.resize(static_cast<std::size_t>(workers * rows));
    scratch = own.data();
  }
  // Each column's weights and quotients on their own: columns shared out
  // among the threads give the same values.
  const auto divide = [&](std::int64_t j0, std::int64_t j1, double* column) {
    for (std::int64_t j = j0; j < j1; ++j) {
      for (int ch = 0; ch < planes; ++ch) {
        if (ch == 0 || weightPlanes > 1) spreadWeights(at + ch * plane, rows, cols, n, window, j, column);
        double* out = output + ch * plane + j * rows;
        const double* numerator = numerators + ch * plane + j * rows;
        for (std::int64_t i = 0; i < rows; ++i) out[i] = numerator[i] / column[i];
      }
    }
  };
  const std::int64_t share = (cols + workers - 1) / workers;
  std::vector<std::thread> helpers;
  std::int64_t next = share;  // the caller takes columns 0 ... share - 1
  try {
    helpers.reserve(static_cast<std::size_t>(workers - 1));
    for (int t = 1; next < cols; next += share, ++t) {
      double* column = scratch + t * rows;
      helpers.emplace_back([&divide, next, share, cols, column] {
        FloatingPointScope floatingPoint;
        divide(next, std::min(next + share, cols), column);
      });
    }
  } catch (...) {
    // Fewer threads than asked for: the caller does the rest.
  }
  divide(0, std::min(share, cols), scratch);
  if (next < cols) divide(next, cols, scratch);
  for (auto& helper : helpers) helper.join();
}

}  // namespace kolt
