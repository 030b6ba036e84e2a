#pragma once
// Transforms along the group dimension: the orthonormal Haar pair with full
// dyadic decomposition, and the caller's matrices.

#include "kolt/core/precision.h"

// The loops over the L vectors below read and write one array at indices
// that never meet across lanes, but at i = 0 their ranges overlap, so the
// compiler's alias check sends that pass to a scalar loop: these tell it the
// lanes are independent.
#if defined(__clang__)
#define KOLT_LANES_INDEPENDENT _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define KOLT_LANES_INDEPENDENT _Pragma("GCC ivdep")
#else
#define KOLT_LANES_INDEPENDENT
#endif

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

// Every routine below transforms L vectors of T (double, or float for the
// fast engine's second stage) at once (L = 0: `lanes` of them, a number
// known only at run time), stored interleaved (inlined, so that vector
// clones of the callers run them in their own instructions):
// element i of vector l at [i * L + l].  Each vector goes through exactly the
// operations of the single-vector form (L = 1), so batches and single vectors
// give the same bits; the innermost loops run over the L vectors and
// vectorise.

// Direct form for n = 4 ... 32: a balanced tree of adjacent sums, each
// coefficient scaled once.  Vector i of the input is at in(i) (x + i W when
// the input is x itself); x is used as scratch for the tree sums (n / 2
// vectors).
template <int L, class T, class In>
[[gnu::always_inline]] inline void forwardDirect(const In& in, T* x, T* y, int n, int lanes = L) {
  const int W = L > 0 ? L : lanes;
  const int levels = log2OfPowerOfTwo(n);
  int half = n / 2;
  for (int i = 0; i < half; ++i) {
    const T* evens = in(2 * i);
    const T* odds = in(2 * i + 1);
    KOLT_LANES_INDEPENDENT
    for (int l = 0; l < W; ++l) {
      const T even = evens[l], odd = odds[l];
      y[(half + i) * W + l] = (even - odd) * static_cast<T>(kLevelScale[1]);
      x[i * W + l] = even + odd;
    }
  }
  for (int level = 2; level < levels; ++level) {
    half /= 2;
    for (int i = 0; i < half; ++i) {
      KOLT_LANES_INDEPENDENT
      for (int l = 0; l < W; ++l) {
        const T first = x[2 * i * W + l], second = x[(2 * i + 1) * W + l];
        y[(half + i) * W + l] = (first - second) * static_cast<T>(kLevelScale[level]);
        x[i * W + l] = first + second;
      }
    }
  }
  for (int l = 0; l < W; ++l) {
    const T P = x[l], Q = x[W + l];
    y[l] = (P + Q) * static_cast<T>(kLevelScale[levels]);
    y[W + l] = (P - Q) * static_cast<T>(kLevelScale[levels]);
  }
}

// Direct form for n = 4 ... 32: scale every coefficient by its level's
// constant in place, then synthesise with additions and subtractions only.
template <int L, class T>
[[gnu::always_inline]] inline void inverseDirect(T* c, T* y, int n, int lanes = L) {
  const int W = L > 0 ? L : lanes;
  const int levels = log2OfPowerOfTwo(n);
  for (int l = 0; l < 2 * W; ++l) c[l] *= static_cast<T>(kLevelScale[levels]);
  for (int level = 1, start = n / 2; level < levels; ++level, start /= 2) {
    for (int i = start * W; i < 2 * start * W; ++i) c[i] *= static_cast<T>(kLevelScale[level]);
  }
  // y holds the node values of one level; children are written at 2i and
  // 2i + 1, so nodes are visited from the last to keep unread parents intact.
  for (int l = 0; l < W; ++l) y[l] = c[l];
  for (int nodes = 1; nodes < n; nodes *= 2) {
    for (int i = nodes - 1; i >= 0; --i) {
      KOLT_LANES_INDEPENDENT
      for (int l = 0; l < W; ++l) {
        const T value = y[i * W + l], detail = c[(nodes + i) * W + l];
        y[2 * i * W + l] = value + detail;
        y[(2 * i + 1) * W + l] = value - detail;
      }
    }
  }
}

// The forward transform of the n vectors at in(0) ... in(n - 1), x scratch
// of n / 2 vectors (it may hold the input itself).
template <int L, class T, class In>
[[gnu::always_inline]] inline void forwardFrom(const In& in, T* x, T* y, int n, int lanes = L) {
  const int W = L > 0 ? L : lanes;
  if (n == 1) {
    const T* x0 = in(0);
    for (int l = 0; l < W; ++l) y[l] = x0[l];
  } else if (n == 2) {
    const T* v0 = in(0);
    const T* v1 = in(1);
    for (int l = 0; l < W; ++l) {
      const T x0 = v0[l], x1 = v1[l];
      y[l] = (x0 + x1) * static_cast<T>(kLevelScale[1]);
      y[W + l] = (x0 - x1) * static_cast<T>(kLevelScale[1]);
    }
  } else if (n <= 32) {
    forwardDirect<L, T>(in, x, y, n, W);
  } else {
    // Halving passes down to 32, then the 32-point direct form on the
    // approximations (staged in x, which is scratch by now).
    const auto staged = [x, W](int i) -> const T* { return x + i * W; };
    int m = n;
    while (m > 32) {
      const int half = m / 2;
      for (int i = 0; i < half; ++i) {
        const T* evens = m == n ? in(2 * i) : staged(2 * i);
        const T* odds = m == n ? in(2 * i + 1) : staged(2 * i + 1);
        KOLT_LANES_INDEPENDENT
        for (int l = 0; l < W; ++l) {
          const T even = evens[l], odd = odds[l];
          y[(half + i) * W + l] = (even - odd) * static_cast<T>(kLevelScale[1]);
          x[i * W + l] = (even + odd) * static_cast<T>(kLevelScale[1]);
        }
      }
      m = half;
    }
    forwardDirect<L, T>(staged, x, y, 32, W);
  }
}
}  // namespace haar

// y = Haar transform of x (n = 1, 2, 4, ..., 64) for L interleaved vectors.
// Coefficient 0 is the scaled sum, position 1 the coarsest detail, positions
// n/2 ... n - 1 the finest.  x is destroyed.
template <int L, class T>
[[gnu::always_inline]] inline void haarForwardBatch(T* x, T* y, int n, int lanes = L) {
  const int W = L > 0 ? L : lanes;
  haar::forwardFrom<L, T>([x, W](int i) -> const T* { return x + i * W; }, x, y, n, W);
}

// The same of the n vectors where they lie, at members[0 ... n - 1], x
// scratch of n / 2 vectors: no copy of the group into one batch.
template <int L, class T>
[[gnu::always_inline]] inline void haarForwardBatch(const T* const* members, T* x, T* y, int n, int lanes = L) {
  haar::forwardFrom<L, T>([members](int i) { return members[i]; }, x, y, n, lanes);
}

// y = inverse Haar transform of c (same coefficient order) for L interleaved
// vectors; c is overwritten.
template <int L, class T>
[[gnu::always_inline]] inline void haarInverseBatch(T* c, T* y, int n, int lanes = L) {
  const int W = L > 0 ? L : lanes;
  using haar::kLevelScale;
  if (n == 1) {
    for (int l = 0; l < W; ++l) y[l] = c[l];
  } else if (n == 2) {
    for (int l = 0; l < W; ++l) {
      const T c0 = c[l], c1 = c[W + l];
      y[l] = (c0 + c1) * static_cast<T>(kLevelScale[1]);
      y[W + l] = (c0 - c1) * static_cast<T>(kLevelScale[1]);
    }
  } else if (n <= 32) {
    haar::inverseDirect<L, T>(c, y, n, W);
  } else {
    for (int i = 0; i < n * W; ++i) y[i] = c[i];
    for (int A = 2; A <= n; A *= 2) {
      const int h = A / 2;
      for (int i = 0; i < h; ++i) {
        for (int l = 0; l < W; ++l) {
          c[2 * i * W + l] = (y[i * W + l] + y[(h + i) * W + l]) * static_cast<T>(kLevelScale[1]);
          c[(2 * i + 1) * W + l] = (y[i * W + l] - y[(h + i) * W + l]) * static_cast<T>(kLevelScale[1]);
        }
      }
      for (int i = 0; i < A * W; ++i) y[i] = c[i];
    }
  }
}

// One vector.
inline void haarForward(double* x, double* y, int n) { haarForwardBatch<1>(x, y, n); }
inline void haarInverse(double* c, double* y, int n) { haarInverseBatch<1>(c, y, n); }

// y = F * v for the g x g column-major matrix F; sums in Wide.
template <class Wide = Extended>
void groupMatrixForward(const double* F, const double* v, double* y, int g) {
  for (int r = 0; r < g; ++r) {
    Wide sum = 0;
    for (int c = 0; c < g; ++c) sum += static_cast<Wide>(F[r + c * g]) * static_cast<Wide>(v[c]);
    y[r] = static_cast<double>(sum);
  }
}

// y = B^T * w: column r of the stored matrix weights output r.
template <class Wide = Extended>
void groupMatrixInverse(const double* B, const double* w, double* y, int g) {
  for (int r = 0; r < g; ++r) {
    Wide sum = 0;
    for (int c = 0; c < g; ++c) sum += static_cast<Wide>(B[c + r * g]) * static_cast<Wide>(w[c]);
    y[r] = static_cast<double>(sum);
  }
}

}  // namespace kolt
