#pragma once
// Separable two-dimensional transform of a square block by the caller's matrices.

#include "kolt/core/fixed_size.h"
#include "kolt/core/precision.h"
#include "kolt/core/lanes.h"

namespace kolt {

// Sums are carried in Wide: the exact engine's extended format or plain double.
// Blocks are stored row by row (element a * n + b is row a, column b), while the
// caller's matrices are column-major: T(r, c) is matrix[r + c * n].

// spectrum = T * block * T^T.  Rows first: P = X * T^T into `scratch`, then
// S = T * P.  Every sum runs over k ascending in Wide; the
// intermediate and the result are rounded to double when stored.
// Value may also be a vector of doubles (Wide then double): each lane is
// one block, transformed by the same operations in the same order, so
// every lane gets the bits a double block gets.  Always inlined, so that a
// vector caller's target (an AVX2 clone) compiles it.
template <int N, class Wide = Extended, class Value = double>
[[gnu::always_inline]] inline void forwardBlockTransform(const Value* block, const double* forwardMatrix, BlockSide<N> side, Value* scratch,
                           Value* spectrum) {
  using Sum = LaneSum<Wide, Value>;
  const int n = side.side();
  const auto T = [&](int r, int c) { return static_cast<Wide>(forwardMatrix[r + c * n]); };
  for (int a = 0; a < n; ++a) {
    for (int m = 0; m < n; ++m) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += T(m, k) * widen<Sum>(block[a * n + k]);
      scratch[a * n + m] = narrow<Value>(sum);
    }
  }
  for (int u = 0; u < n; ++u) {
    for (int b = 0; b < n; ++b) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += T(u, k) * widen<Sum>(scratch[k * n + b]);
      spectrum[u * n + b] = narrow<Value>(sum);
    }
  }
}

// block = Ti^T * spectrum * Ti.  Columns first: Q = Ti^T * F into `scratch`,
// then Y = Q * Ti; same precision rules as the forward transform.  Value as
// there; Transposed writes the block column by column (b * n + a).
template <int N, class Wide = Extended, class Value = double, bool Transposed = false>
[[gnu::always_inline]] inline void inverseBlockTransform(const Value* spectrum, const double* inverseMatrix,
                                                         BlockSide<N> side, Value* scratch, Value* block) {
  using Sum = LaneSum<Wide, Value>;
  const int n = side.side();
  const auto Ti = [&](int r, int c) { return static_cast<Wide>(inverseMatrix[r + c * n]); };
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += Ti(k, b) * widen<Sum>(spectrum[k * n + a]);
      scratch[b * n + a] = narrow<Value>(sum);
    }
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += widen<Sum>(scratch[a * n + k]) * Ti(k, b);
      block[Transposed ? b * n + a : a * n + b] = narrow<Value>(sum);
    }
  }
}

}  // namespace kolt
