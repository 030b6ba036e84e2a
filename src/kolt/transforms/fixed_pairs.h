#pragma once
// The two fixed eight-point wavelet transform pairs for 8 x 8 blocks, as butterflies.

#include "kolt/core/lanes.h"
#include "kolt/core/precision.h"

namespace kolt {

namespace fixed_pair {
// The constants are these 14-digit decimals, not correctly rounded values of
// the wavelet taps; results depend on them to the last bit.
inline constexpr double kA = 0.08350604509028;  // outer taps of the level-1 low-pass
inline constexpr double kB = 0.48585335325256;  // centre taps of the level-1 low-pass
inline constexpr double kS = 0.70710678118655;  // Haar butterfly factor
inline constexpr double kC = 0.72769568888719;  // level-2 synthesis factor
inline constexpr double kE = 0.12153397801644;  // level-1 synthesis correction tap

// Values not marked by rounded() (to the stored type) stay in Wide
// (extended on the exact engine).
// Value may be a vector of doubles, one block per lane (Wide then double):
// the lanes take the same operations in the same order as a double block.
template <int Stride, bool ThreeLevel, class Wide = Extended, class Value = double>
void forward8(const Value* in, Value* out) {
  using E = LaneSum<Wide, Value>;
  const auto rounded = [](E v) { return narrow<Value>(v); };
  const E x0 = widen<E>(in[0]), x1 = widen<E>(in[Stride]), x2 = widen<E>(in[2 * Stride]),
          x3 = widen<E>(in[3 * Stride]);
  const E x4 = widen<E>(in[4 * Stride]), x5 = widen<E>(in[5 * Stride]), x6 = widen<E>(in[6 * Stride]),
          x7 = widen<E>(in[7 * Stride]);
  const E a = splat<E>(kA), b = splat<E>(kB), s = splat<E>(kS);
  const E P = (x0 + x5 - x4 - x1) * a + (x6 + x7) * b;
  const E Q = (x3 + x6 - x2 - x7) * a + (x4 + x5) * b;
  const E R = rounded((x4 + x1 - x0 - x5) * a + (x3 + x2) * b);
  const E U = rounded((x2 + x7 - x6 - x3) * a + (x1 + x0) * b);
  out[7 * Stride] = rounded((x6 - x7) * s);
  out[6 * Stride] = rounded((x4 - x5) * s);
  out[5 * Stride] = rounded((x2 - x3) * s);
  out[4 * Stride] = rounded((x0 - x1) * s);
  out[3 * Stride] = rounded(Q - P);
  out[2 * Stride] = rounded(U - R);
  if constexpr (ThreeLevel) {
    const E V = rounded((Q + P) * s);
    const E W = rounded((U + R) * s);
    out[0] = rounded(W + V);
    out[Stride] = rounded(V - W);
  } else {
    out[Stride] = rounded(Q + P);
    out[0] = rounded(U + R);
  }
}

// Value as in forward8; the output may lie OutStride apart.
template <int Stride, bool ThreeLevel, class Wide = Extended, class Value = double, int OutStride = Stride>
void inverse8(const Value* in, Value* out) {
  using E = LaneSum<Wide, Value>;
  const auto rounded = [](E v) { return narrow<Value>(v); };
  const E z0 = widen<E>(in[0]), z1 = widen<E>(in[Stride]), z2 = widen<E>(in[2 * Stride]),
          z3 = widen<E>(in[3 * Stride]);
  const E z4 = widen<E>(in[4 * Stride]), z5 = widen<E>(in[5 * Stride]), z6 = widen<E>(in[6 * Stride]),
          z7 = widen<E>(in[7 * Stride]);
  const E c = splat<E>(kC), e = splat<E>(kE), s = splat<E>(kS);
  // The three-level pair first undoes its level-3 butterfly and then runs the
  // two-level synthesis on (d, t) in place of (z0, z1), with other rounding points.
  E first = z0, second = z1;
  if constexpr (ThreeLevel) {
    second = rounded((z0 + z1) * s);
    first = (z0 - z1) * s;
  }
  E P1 = (second + z3) * c;
  E P2 = (second - z3) * c;
  const E E1 = rounded((first + z2) * c);
  E E2 = (first - z2) * c;
  if constexpr (ThreeLevel) {
    P1 = rounded(P1);
    P2 = rounded(P2);
  } else {
    E2 = rounded(E2);
  }
  const E H = (z7 - z5) * e;
  const E K = (z4 - z6) * e;
  out[0] = rounded((E1 + z4) * s + H);
  out[OutStride] = rounded((E1 - z4) * s + H);
  out[2 * OutStride] = rounded((E2 + z5) * s + K);
  out[3 * OutStride] = rounded((E2 - z5) * s + K);
  out[4 * OutStride] = rounded((P1 + z6) * s - H);
  out[5 * OutStride] = rounded((P1 - z6) * s - H);
  out[6 * OutStride] = rounded((P2 + z7) * s - K);
  out[7 * OutStride] = rounded((P2 - z7) * s - K);
}
}  // namespace fixed_pair

// The eight one-dimensional routines; stride 1 takes a row of a block, stride 8 a column.
template <int Stride> void forward8TwoLevel(const double* in, double* out) { fixed_pair::forward8<Stride, false>(in, out); }
template <int Stride> void inverse8TwoLevel(const double* in, double* out) { fixed_pair::inverse8<Stride, false>(in, out); }
template <int Stride> void forward8ThreeLevel(const double* in, double* out) { fixed_pair::forward8<Stride, true>(in, out); }
template <int Stride> void inverse8ThreeLevel(const double* in, double* out) { fixed_pair::inverse8<Stride, true>(in, out); }

// spectrum = A * block * A^T: rows of the block into `scratch`, then its columns.
// Value as in fixed_pair::forward8.
template <bool ThreeLevel, class Wide = Extended, class Value = double>
void forwardFixedPairTransform(const Value* block, Value* scratch, Value* spectrum) {
  for (int k = 0; k < 8; ++k) fixed_pair::forward8<1, ThreeLevel, Wide>(block + 8 * k, scratch + 8 * k);
  for (int k = 0; k < 8; ++k) fixed_pair::forward8<8, ThreeLevel, Wide>(scratch + k, spectrum + k);
}

// block = A^-1 * spectrum * A^-T: columns of the spectrum into `scratch`, then its rows.
// Bit k of zeroColumns says that column k holds only +0, whose transform is
// +0 throughout; such a column is written without the butterflies.
// Value as in fixed_pair::forward8; Transposed writes the block column by
// column (element b * 8 + a is row a, column b).
template <bool ThreeLevel, class Wide = Extended, class Value = double, bool Transposed = false>
void inverseFixedPairTransform(const Value* spectrum, Value* scratch, Value* block, unsigned zeroColumns = 0) {
  for (int k = 0; k < 8; ++k) {
    if ((zeroColumns >> k) & 1u) {
      for (int u = 0; u < 8; ++u) scratch[8 * u + k] = Value{};
    } else {
      fixed_pair::inverse8<8, ThreeLevel, Wide>(spectrum + k, scratch + k);
    }
  }
  for (int k = 0; k < 8; ++k) {
    if constexpr (Transposed) {
      fixed_pair::inverse8<1, ThreeLevel, Wide, Value, 8>(scratch + 8 * k, block + k);
    } else {
      fixed_pair::inverse8<1, ThreeLevel, Wide>(scratch + 8 * k, block + 8 * k);
    }
  }
}

}  // namespace kolt
