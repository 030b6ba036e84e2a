#pragma once
// Separable two-dimensional transform of a square block by the caller's matrices.

#include "kolt/core/fixed_size.h"
#include "kolt/core/precision.h"

namespace kolt {

// Sums are carried in Wide: the exact engine's extended format or plain double.
// Blocks are stored row by row (element a * n + b is row a, column b), while the
// caller's matrices are column-major: T(r, c) is matrix[r + c * n].

// spectrum = T * block * T^T.  Rows first: P = X * T^T into `scratch`, then
// S = T * P.  Every sum runs over k ascending in Wide; the
// intermediate and the result are rounded to double when stored.
template <int N, class Wide = Extended>
void forwardBlockTransform(const double* block, const double* forwardMatrix, BlockSide<N> side,
                           double* scratch, double* spectrum) {
  const int n = side.side();
  const auto T = [&](int r, int c) { return static_cast<Wide>(forwardMatrix[r + c * n]); };
  for (int a = 0; a < n; ++a) {
    for (int m = 0; m < n; ++m) {
      Wide sum = 0;
      for (int k = 0; k < n; ++k) sum += T(m, k) * static_cast<Wide>(block[a * n + k]);
      scratch[a * n + m] = static_cast<double>(sum);
    }
  }
  for (int u = 0; u < n; ++u) {
    for (int b = 0; b < n; ++b) {
      Wide sum = 0;
      for (int k = 0; k < n; ++k) sum += T(u, k) * static_cast<Wide>(scratch[k * n + b]);
      spectrum[u * n + b] = static_cast<double>(sum);
    }
  }
}

// block = Ti^T * spectrum * Ti.  Columns first: Q = Ti^T * F into `scratch`,
// then Y = Q * Ti; same precision rules as the forward transform.
template <int N, class Wide = Extended>
void inverseBlockTransform(const double* spectrum, const double* inverseMatrix, BlockSide<N> side,
                           double* scratch, double* block) {
  const int n = side.side();
  const auto Ti = [&](int r, int c) { return static_cast<Wide>(inverseMatrix[r + c * n]); };
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      Wide sum = 0;
      for (int k = 0; k < n; ++k) sum += Ti(k, b) * static_cast<Wide>(spectrum[k * n + a]);
      scratch[b * n + a] = static_cast<double>(sum);
    }
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      Wide sum = 0;
      for (int k = 0; k < n; ++k) sum += static_cast<Wide>(scratch[a * n + k]) * Ti(k, b);
      block[a * n + b] = static_cast<double>(sum);
    }
  }
}

}  // namespace kolt
