#pragma once
// The orthonormal eight-point DCT-II and its inverse by butterflies, in the
// arithmetic of T (double, or float for the fast second stage; or vectors of
// them, one transform a lane).  Always inlined, so that they compile for the
// vector clone that calls them.

#include "kolt/core/lanes.h"

namespace kolt {

namespace dct8 {
// cos(k pi / 16) / 2, the taps of rows 1 ... 7; row 0 is 1 / sqrt(8).
inline constexpr double kRow0 = 0.35355339059327376220;
inline constexpr double kH1 = 0.49039264020161522456;
inline constexpr double kH2 = 0.46193976625564337806;
inline constexpr double kH3 = 0.41573480615127261854;
inline constexpr double kH4 = 0.35355339059327376220;
inline constexpr double kH5 = 0.27778511650980111237;
inline constexpr double kH6 = 0.19134171618254488586;
inline constexpr double kH7 = 0.09754516100806413392;
}  // namespace dct8

// out = D * in for the orthonormal DCT-II matrix D, on eight values In
// apart, written Out apart: the symmetric and antisymmetric halves split the
// even from the odd coefficients.  T is a scalar or a vector (one transform
// per lane, each with the scalar's operations in the scalar's order).
template <int In, int Out, class T>
[[gnu::always_inline]] inline void dct8Forward(const T* in, T* out) {
  const T kRow0 = splat<T>(dct8::kRow0), kH1 = splat<T>(dct8::kH1),
          kH2 = splat<T>(dct8::kH2), kH3 = splat<T>(dct8::kH3),
          kH4 = splat<T>(dct8::kH4), kH5 = splat<T>(dct8::kH5),
          kH6 = splat<T>(dct8::kH6), kH7 = splat<T>(dct8::kH7);
  const T x0 = in[0 * In], x1 = in[1 * In], x2 = in[2 * In], x3 = in[3 * In];
  const T x4 = in[4 * In], x5 = in[5 * In], x6 = in[6 * In], x7 = in[7 * In];
  const T s0 = x0 + x7, s1 = x1 + x6, s2 = x2 + x5, s3 = x3 + x4;
  const T d0 = x0 - x7, d1 = x1 - x6, d2 = x2 - x5, d3 = x3 - x4;
  const T e0 = s0 + s3, e1 = s1 + s2, f0 = s0 - s3, f1 = s1 - s2;
  out[0 * Out] = (e0 + e1) * kRow0;
  out[4 * Out] = (e0 - e1) * kH4;
  out[2 * Out] = f0 * kH2 + f1 * kH6;
  out[6 * Out] = f0 * kH6 - f1 * kH2;
  out[1 * Out] = d0 * kH1 + d1 * kH3 + d2 * kH5 + d3 * kH7;
  out[3 * Out] = d0 * kH3 - d1 * kH7 - d2 * kH1 - d3 * kH5;
  out[5 * Out] = d0 * kH5 - d1 * kH1 + d2 * kH7 + d3 * kH3;
  out[7 * Out] = d0 * kH7 - d1 * kH5 + d2 * kH3 - d3 * kH1;
}

// out = D^T * in, the inverse of dct8Forward.
template <int In, int Out, class T>
[[gnu::always_inline]] inline void dct8Inverse(const T* in, T* out) {
  const T kRow0 = splat<T>(dct8::kRow0), kH1 = splat<T>(dct8::kH1),
          kH2 = splat<T>(dct8::kH2), kH3 = splat<T>(dct8::kH3),
          kH4 = splat<T>(dct8::kH4), kH5 = splat<T>(dct8::kH5),
          kH6 = splat<T>(dct8::kH6), kH7 = splat<T>(dct8::kH7);
  const T X0 = in[0 * In], X1 = in[1 * In], X2 = in[2 * In], X3 = in[3 * In];
  const T X4 = in[4 * In], X5 = in[5 * In], X6 = in[6 * In], X7 = in[7 * In];
  const T a = X0 * kRow0 + X4 * kH4, b = X0 * kRow0 - X4 * kH4;
  const T p = X2 * kH2 + X6 * kH6, q = X2 * kH6 - X6 * kH2;
  const T E0 = a + p, E3 = a - p, E1 = b + q, E2 = b - q;
  const T O0 = X1 * kH1 + X3 * kH3 + X5 * kH5 + X7 * kH7;
  const T O1 = X1 * kH3 - X3 * kH7 - X5 * kH1 - X7 * kH5;
  const T O2 = X1 * kH5 - X3 * kH1 + X5 * kH7 + X7 * kH3;
  const T O3 = X1 * kH7 - X3 * kH5 + X5 * kH3 - X7 * kH1;
  out[0 * Out] = E0 + O0;
  out[7 * Out] = E0 - O0;
  out[1 * Out] = E1 + O1;
  out[6 * Out] = E1 - O1;
  out[2 * Out] = E2 + O2;
  out[5 * Out] = E2 - O2;
  out[3 * Out] = E3 + O3;
  out[4 * Out] = E3 - O3;
}

// The same for L vectors at once (element i of vector l at in[i * L + l]);
// the loops over the L vectors vectorise.
template <int L, class T>
[[gnu::always_inline]] inline void dct8ForwardBatch(const T* in, T* out) {
  for (int l = 0; l < L; ++l) dct8Forward<L, L>(in + l, out + l);
}

template <int L, class T>
[[gnu::always_inline]] inline void dct8InverseBatch(const T* in, T* out) {
  for (int l = 0; l < L; ++l) dct8Inverse<L, L>(in + l, out + l);
}

}  // namespace kolt
