#pragma once
// The two fixed eight-point wavelet transform pairs for 8 x 8 blocks, as butterflies.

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

template <class Wide>
double round(Wide v) {
  return static_cast<double>(v);
}

// Values not marked by round() stay in Wide (extended on the exact engine).
template <int Stride, bool ThreeLevel, class Wide = Extended>
void forward8(const double* in, double* out) {
  using E = Wide;
  const E x0 = in[0], x1 = in[Stride], x2 = in[2 * Stride], x3 = in[3 * Stride];
  const E x4 = in[4 * Stride], x5 = in[5 * Stride], x6 = in[6 * Stride], x7 = in[7 * Stride];
  const E a = kA, b = kB, s = kS;
  const E P = (x0 + x5 - x4 - x1) * a + (x6 + x7) * b;
  const E Q = (x3 + x6 - x2 - x7) * a + (x4 + x5) * b;
  const E R = round((x4 + x1 - x0 - x5) * a + (x3 + x2) * b);
  const E U = round((x2 + x7 - x6 - x3) * a + (x1 + x0) * b);
  out[7 * Stride] = round((x6 - x7) * s);
  out[6 * Stride] = round((x4 - x5) * s);
  out[5 * Stride] = round((x2 - x3) * s);
  out[4 * Stride] = round((x0 - x1) * s);
  out[3 * Stride] = round(Q - P);
  out[2 * Stride] = round(U - R);
  if constexpr (ThreeLevel) {
    const E V = round((Q + P) * s);
    const E W = round((U + R) * s);
    out[0] = round(W + V);
    out[Stride] = round(V - W);
  } else {
    out[Stride] = round(Q + P);
    out[0] = round(U + R);
  }
}

template <int Stride, bool ThreeLevel, class Wide = Extended>
void inverse8(const double* in, double* out) {
  using E = Wide;
  const E z0 = in[0], z1 = in[Stride], z2 = in[2 * Stride], z3 = in[3 * Stride];
  const E z4 = in[4 * Stride], z5 = in[5 * Stride], z6 = in[6 * Stride], z7 = in[7 * Stride];
  const E c = kC, e = kE, s = kS;
  // The three-level pair first undoes its level-3 butterfly and then runs the
  // two-level synthesis on (d, t) in place of (z0, z1), with other rounding points.
  E first = z0, second = z1;
  if constexpr (ThreeLevel) {
    second = round((z0 + z1) * s);
    first = (z0 - z1) * s;
  }
  E P1 = (second + z3) * c;
  E P2 = (second - z3) * c;
  const E E1 = round((first + z2) * c);
  E E2 = (first - z2) * c;
  if constexpr (ThreeLevel) {
    P1 = round(P1);
    P2 = round(P2);
  } else {
    E2 = round(E2);
  }
  const E H = (z7 - z5) * e;
  const E K = (z4 - z6) * e;
  out[0] = round((E1 + z4) * s + H);
  out[Stride] = round((E1 - z4) * s + H);
  out[2 * Stride] = round((E2 + z5) * s + K);
  out[3 * Stride] = round((E2 - z5) * s + K);
  out[4 * Stride] = round((P1 + z6) * s - H);
  out[5 * Stride] = round((P1 - z6) * s - H);
  out[6 * Stride] = round((P2 + z7) * s - K);
  out[7 * Stride] = round((P2 - z7) * s - K);
}
}  // namespace fixed_pair

// The eight one-dimensional routines; stride 1 takes a row of a block, stride 8 a column.
template <int Stride> void forward8TwoLevel(const double* in, double* out) { fixed_pair::forward8<Stride, false>(in, out); }
template <int Stride> void inverse8TwoLevel(const double* in, double* out) { fixed_pair::inverse8<Stride, false>(in, out); }
template <int Stride> void forward8ThreeLevel(const double* in, double* out) { fixed_pair::forward8<Stride, true>(in, out); }
template <int Stride> void inverse8ThreeLevel(const double* in, double* out) { fixed_pair::inverse8<Stride, true>(in, out); }

// spectrum = A * block * A^T: rows of the block into `scratch`, then its columns.
template <bool ThreeLevel, class Wide = Extended>
void forwardFixedPairTransform(const double* block, double* scratch, double* spectrum) {
  for (int k = 0; k < 8; ++k) fixed_pair::forward8<1, ThreeLevel, Wide>(block + 8 * k, scratch + 8 * k);
  for (int k = 0; k < 8; ++k) fixed_pair::forward8<8, ThreeLevel, Wide>(scratch + k, spectrum + k);
}

// block = A^-1 * spectrum * A^-T: columns of the spectrum into `scratch`, then its rows.
// Bit k of zeroColumns says that column k holds only +0, whose transform is
// +0 throughout; such a column is written without the butterflies.
template <bool ThreeLevel, class Wide = Extended>
void inverseFixedPairTransform(const double* spectrum, double* scratch, double* block, unsigned zeroColumns = 0) {
  for (int k = 0; k < 8; ++k) {
    if ((zeroColumns >> k) & 1u) {
      for (int u = 0; u < 8; ++u) scratch[8 * u + k] = 0.0;
    } else {
      fixed_pair::inverse8<8, ThreeLevel, Wide>(spectrum + k, scratch + k);
    }
  }
  for (int k = 0; k < 8; ++k) fixed_pair::inverse8<1, ThreeLevel, Wide>(scratch + 8 * k, block + 8 * k);
}

}  // namespace kolt
