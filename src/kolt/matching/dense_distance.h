#pragma once
// The sum of squared coefficient differences of two dense spectra, with the
// early rejection checks, in Lanes independent running sums.

#include <cstdint>
#include <type_traits>

#include "kolt/core/vector4.h"

namespace kolt {

// Lane l takes the terms k = l mod Lanes, in ascending k; `from` is a
// multiple of Lanes.
template <class Wide, int Lanes>
[[gnu::always_inline]] inline void addSquaredDifferences(Wide* lane, const double* A, const double* B, int from,
                                                         int to) {
  int k = from;
  for (; k + Lanes <= to; k += Lanes) {
    for (int l = 0; l < Lanes; ++l) {
      const Wide d = static_cast<Wide>(A[k + l]) - B[k + l];
      lane[l] += d * d;
    }
  }
  for (int l = 0; l < Lanes && k + l < to; ++l) {
    const Wide d = static_cast<Wide>(A[k + l]) - B[k + l];
    lane[l] += d * d;
  }
}

// The lanes added in a fixed tree (one lane: itself): lane l and lane
// l + Lanes/2 first, and so on down, which is the upper half of a vector
// register added to its lower half at every level.
template <class Wide, int Lanes>
[[gnu::always_inline]] inline Wide laneTotal(const Wide* lane) {
  if constexpr (Lanes == 1) {
    return lane[0];
  } else {
    Wide half[Lanes / 2];
    for (int l = 0; l < Lanes / 2; ++l) half[l] = lane[l] + lane[l + Lanes / 2];
    return laneTotal<Wide, Lanes / 2>(half);
  }
}

namespace dense_lanes {

// Eight double lanes as addSquaredDifferences<double, 8> and
// laneTotal<double, 8> keep them: lanes 0-3 in lo, 4-7 in hi.
struct Eight {
  Double4 lo, hi;

  [[gnu::always_inline]] void add(const double* A, const double* B, int from, int to) {
    int k = from;
    for (; k + 8 <= to; k += 8) {
      const Double4 dLo = load4(A + k) - load4(B + k), dHi = load4(A + k + 4) - load4(B + k + 4);
      lo += dLo * dLo;
      hi += dHi * dHi;
    }
    for (int l = 0; l < 8 && k + l < to; ++l) {
      const double d = A[k + l] - B[k + l];
      if (l < 4) {
        lo[l] += d * d;
      } else {
        hi[l - 4] += d * d;
      }
    }
  }

  [[gnu::always_inline]] double total() const {
    const Double4 half = lo + hi;
    return (half[0] + half[2]) + (half[1] + half[3]);
  }
};

}  // namespace dense_lanes

// start + sum_k (A[k] - B[k])^2 into `distance` unless it is rejected against
// `limit`: partial sums are checked after about a quarter and a half of the
// terms (they only grow, so the checks never change the outcome); acceptance
// is strict.  Area is the block area when known at compile time, else 0.
// Lane 0 starts from `start`; with one lane this is the plain serial sum.
template <class Wide, int Lanes, int Area, bool PartialChecks = true>
[[gnu::always_inline]] inline bool denseDistance(const double* A, const double* B, int runtimeArea, Wide start,
                                                 Wide limit, Wide& distance) {
  static_assert(Lanes >= 1 && (Lanes & (Lanes - 1)) == 0);
  const int area = Area > 0 ? Area : runtimeArea;
  const int quarter = area / 4 / Lanes * Lanes, half = area / 2 / Lanes * Lanes;
  if constexpr (std::is_same_v<Wide, double> && Lanes == 8) {
    // The same lanes held in two vectors, so that the sums stay vector code
    // wherever the routine is inlined.
    dense_lanes::Eight lane{firstLane(start), {0.0, 0.0, 0.0, 0.0}};
    if constexpr (PartialChecks) {
      lane.add(A, B, 0, quarter);
      if (lane.total() > limit) return false;
      lane.add(A, B, quarter, half);
      if (lane.total() > limit) return false;
      lane.add(A, B, half, area);
    } else {
      lane.add(A, B, 0, area);
    }
    const double D = lane.total();
    if (!(D < limit)) return false;
    distance = D;
    return true;
  }
  Wide lane[Lanes] = {};
  lane[0] = start;
  addSquaredDifferences<Wide, Lanes>(lane, A, B, 0, quarter);
  if (laneTotal<Wide, Lanes>(lane) > limit) return false;
  addSquaredDifferences<Wide, Lanes>(lane, A, B, quarter, half);
  if (laneTotal<Wide, Lanes>(lane) > limit) return false;
  addSquaredDifferences<Wide, Lanes>(lane, A, B, half, area);
  const Wide D = laneTotal<Wide, Lanes>(lane);
  if (!(D < limit)) return false;
  distance = D;
  return true;
}

// The fast engine's dense distance, in double with 8 lanes, compiled for
// AVX2 and for the baseline and chosen at run time: the same bits on both
// (fixed lanes, no contraction).
bool fastDenseDistance(const double* A, const double* B, int area, double start, double limit, double& distance);

// The same routine for one area, resolved once: a call through it skips the
// choice by area.
using DenseDistanceRoutine = bool (*)(const double* A, const double* B, int area, double start, double limit,
                                      double& distance);
DenseDistanceRoutine fastDenseDistanceFor(int area);

}  // namespace kolt
