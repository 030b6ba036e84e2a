#pragma once
// Transforms along the group dimension: the orthonormal Haar pair with full
// dyadic decomposition, and the caller's matrices.

#include "kolt/core/precision.h"

namespace kolt {

namespace haar {
// Level scale factors: these decimals exactly, not correctly rounded 2^(-l/2).
inline constexpr double kLevelScale[6] = {1.0, 0.70710678118655, 0.5, 0.35355339059327, 0.25,
                                          0.17677669529664};

inline int log2OfPowerOfTwo(int n) {
  int level = 0;
  while ((1 << level) < n) ++level;
  return level;
}

// Direct form for n = 4 ... 32: a balanced tree of adjacent sums, each
// coefficient scaled once.  x is used as scratch for the tree sums.
inline void forwardDirect(double* x, double* y, int n) {
  const int levels = log2OfPowerOfTwo(n);
  int half = n / 2;
  for (int i = 0; i < half; ++i) {
    const double even = x[2 * i], odd = x[2 * i + 1];
    y[half + i] = (even - odd) * kLevelScale[1];
    x[i] = even + odd;
  }
  for (int level = 2; level < levels; ++level) {
    half /= 2;
    for (int i = 0; i < half; ++i) {
      const double first = x[2 * i], second = x[2 * i + 1];
      y[half + i] = (first - second) * kLevelScale[level];
      x[i] = first + second;
    }
  }
  const double P = x[0], Q = x[1];
  y[0] = (P + Q) * kLevelScale[levels];
  y[1] = (P - Q) * kLevelScale[levels];
}

// Direct form for n = 4 ... 32: scale every coefficient by its level's
// constant in place, then synthesise with additions and subtractions only.
inline void inverseDirect(double* c, double* y, int n) {
  const int levels = log2OfPowerOfTwo(n);
  c[0] *= kLevelScale[levels];
  c[1] *= kLevelScale[levels];
  for (int level = 1, start = n / 2; level < levels; ++level, start /= 2) {
    for (int i = start; i < 2 * start; ++i) c[i] *= kLevelScale[level];
  }
  // y holds the node values of one level; children are written at 2i and
  // 2i + 1, so nodes are visited from the last to keep unread parents intact.
  y[0] = c[0];
  for (int nodes = 1; nodes < n; nodes *= 2) {
    for (int i = nodes - 1; i >= 0; --i) {
      const double value = y[i], detail = c[nodes + i];
      y[2 * i] = value + detail;
      y[2 * i + 1] = value - detail;
    }
  }
}
}  // namespace haar

// y = Haar transform of x (n = 1, 2, 4, ..., 64).  Coefficient 0 is the scaled
// sum, position 1 the coarsest detail, positions n/2 ... n - 1 the finest.
// x is destroyed.
inline void haarForward(double* x, double* y, int n) {
  using haar::kLevelScale;
  if (n == 1) {
    y[0] = x[0];
  } else if (n == 2) {
    const double x0 = x[0], x1 = x[1];
    y[0] = (x0 + x1) * kLevelScale[1];
    y[1] = (x0 - x1) * kLevelScale[1];
  } else if (n <= 32) {
    haar::forwardDirect(x, y, n);
  } else {
    // Halving passes down to 32, then the 32-point direct form on the
    // approximations (staged in x, which is scratch by now).
    int m = n;
    double* current = x;
    while (m > 32) {
      const int half = m / 2;
      for (int i = 0; i < half; ++i) {
        const double even = current[2 * i], odd = current[2 * i + 1];
        y[half + i] = (even - odd) * kLevelScale[1];
        x[i] = (even + odd) * kLevelScale[1];
      }
      current = x;
      m = half;
    }
    haar::forwardDirect(x, y, 32);
  }
}

// y = inverse Haar transform of c (same coefficient order); c is overwritten.
inline void haarInverse(double* c, double* y, int n) {
  using haar::kLevelScale;
  if (n == 1) {
    y[0] = c[0];
  } else if (n == 2) {
    const double c0 = c[0], c1 = c[1];
    y[0] = (c0 + c1) * kLevelScale[1];
    y[1] = (c0 - c1) * kLevelScale[1];
  } else if (n <= 32) {
    haar::inverseDirect(c, y, n);
  } else {
    for (int i = 0; i < n; ++i) y[i] = c[i];
    for (int A = 2; A <= n; A *= 2) {
      const int h = A / 2;
      for (int i = 0; i < h; ++i) {
        c[2 * i] = (y[i] + y[h + i]) * kLevelScale[1];
        c[2 * i + 1] = (y[i] - y[h + i]) * kLevelScale[1];
      }
      for (int i = 0; i < A; ++i) y[i] = c[i];
    }
  }
}

// y = F * v for the g x g column-major matrix F; sums in extended precision.
inline void groupMatrixForward(const double* F, const double* v, double* y, int g) {
  for (int r = 0; r < g; ++r) {
    Extended sum = 0;
    for (int c = 0; c < g; ++c) sum += static_cast<Extended>(F[r + c * g]) * static_cast<Extended>(v[c]);
    y[r] = static_cast<double>(sum);
  }
}

// y = B^T * w: column r of the stored matrix weights output r.
inline void groupMatrixInverse(const double* B, const double* w, double* y, int g) {
  for (int r = 0; r < g; ++r) {
    Extended sum = 0;
    for (int c = 0; c < g; ++c) sum += static_cast<Extended>(B[c + r * g]) * static_cast<Extended>(w[c]);
    y[r] = static_cast<double>(sum);
  }
}

}  // namespace kolt
