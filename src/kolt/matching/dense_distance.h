#pragma once
// The sum of squared coefficient differences of two dense spectra, with the
// early rejection checks, in Lanes independent running sums.

#include <cstdint>
#include <cstring>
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

// The lane shuffle, also used by the stack's plane distances.
using kolt::pick;

// The fast engine's float sums: term k = (A[k] - B[k])^2 in float; the
// terms of each whole group of 8 (k / 8 = i) go as one vector into
// accumulator i mod 4, the terms past the last whole group into a scalar
// chain in ascending k.  Four accumulators keep four chains of additions
// in flight, which is what bounds the sum, not the arithmetic.
struct FloatLanes {
  Float8 acc0, acc1, acc2, acc3;
  float tail;

  [[gnu::always_inline]] static Float8 squares(const float* A, const float* B, int k) {
    const Float8 d = load8(A + k) - load8(B + k);
    return d * d;
  }

  // Terms from ... to - 1; `from` is a multiple of 32, `to` the area or a
  // multiple of 32.
  [[gnu::always_inline]] void add(const float* A, const float* B, int from, int to) {
    int k = from;
    for (; k + 32 <= to; k += 32) {
      acc0 += squares(A, B, k);
      acc1 += squares(A, B, k + 8);
      acc2 += squares(A, B, k + 16);
      acc3 += squares(A, B, k + 24);
    }
    if (k + 8 <= to) {
      acc0 += squares(A, B, k);
      k += 8;
      if (k + 8 <= to) {
        acc1 += squares(A, B, k);
        k += 8;
        if (k + 8 <= to) {
          acc2 += squares(A, B, k);
          k += 8;
        }
      }
    }
    for (; k < to; ++k) {
      const float d = A[k] - B[k];
      tail += d * d;
    }
  }

  [[gnu::always_inline]] Float8 accumulators() const { return (acc0 + acc2) + (acc1 + acc3); }

  // (acc0 + acc2) + (acc1 + acc3), its lane l and l + 4 added, then 0 + 2
  // and 1 + 3, then the two, then the tail.
  [[gnu::always_inline]] float total() const {
    const Float8 v = accumulators();
    const float h0 = v[0] + v[4], h1 = v[1] + v[5], h2 = v[2] + v[6], h3 = v[3] + v[7];
    return ((h0 + h2) + (h1 + h3)) + tail;
  }
};

// total() without its tail of eight accumulator vectors at once, each lane
// through the same additions in the same order: the halves of two
// candidates side by side, then their lanes 0 + 2 and 1 + 3 for four,
// then the two for eight.  Lane c of the result is candidate c's.
[[gnu::always_inline]] inline Float8 eightTotals(const Float8* v) {
  Float8 h[4];
  for (int p = 0; p < 4; ++p) {
    h[p] = pick<0, 1, 2, 3, 8, 9, 10, 11>(v[2 * p], v[2 * p + 1]) +
           pick<4, 5, 6, 7, 12, 13, 14, 15>(v[2 * p], v[2 * p + 1]);
  }
  // [c0 g0, c0 g1, c2 g0, c2 g1 | c1 g0, c1 g1, c3 g0, c3 g1], g0 = h0 + h2, g1 = h1 + h3
  const Float8 g0 = pick<0, 1, 8, 9, 4, 5, 12, 13>(h[0], h[1]) + pick<2, 3, 10, 11, 6, 7, 14, 15>(h[0], h[1]);
  const Float8 g1 = pick<0, 1, 8, 9, 4, 5, 12, 13>(h[2], h[3]) + pick<2, 3, 10, 11, 6, 7, 14, 15>(h[2], h[3]);
  // [c0, c2, c4, c6 | c1, c3, c5, c7]
  const Float8 t = pick<0, 2, 8, 10, 4, 6, 12, 14>(g0, g1) + pick<1, 3, 9, 11, 5, 7, 13, 15>(g0, g1);
  return pick<0, 4, 1, 5, 2, 6, 3, 7>(t, t);
}

}  // namespace dense_lanes

// start + the float total of the squared differences, in double (what
// floatDenseDistance compares).
template <int Area>
[[gnu::always_inline]] inline double floatDistanceValue(const float* A, const float* B, int runtimeArea,
                                                        double start) {
  const Float8 zero{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  dense_lanes::FloatLanes sums{zero, zero, zero, zero, 0.0f};
  sums.add(A, B, 0, Area > 0 ? Area : runtimeArea);
  return start + static_cast<double>(sums.total());
}

// floatDistanceValue of eight candidates whose spectra follow each other
// from B, their mean terms in start, into out: the same bits.
template <int Area>
[[gnu::always_inline]] inline void eightFloatDistanceValues(const float* A, const float* B, int runtimeArea,
                                                            const double* start, double* out) {
  const int area = Area > 0 ? Area : runtimeArea;
  const Float8 zero{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  Float8 v[8];
  float tails[8];
  for (int c = 0; c < 8; ++c) {
    dense_lanes::FloatLanes sums{zero, zero, zero, zero, 0.0f};
    sums.add(A, B + std::int64_t{c} * area, 0, area);
    v[c] = sums.accumulators();
    tails[c] = sums.tail;
  }
  Float8 totals = dense_lanes::eightTotals(v);
  if (Area == 0 || Area % 8 != 0) {
    Float8 t;
    std::memcpy(&t, tails, sizeof t);
    totals += t;
  }
  // (Without a tail the scalar total adds +0 to a sum of squares: no change.)
  for (int c = 0; c < 8; ++c) out[c] = start[c] + static_cast<double>(totals[c]);
}

// The fast engine's distance of float spectra: the float total of the
// squared differences (FloatLanes) added to `start` in double.  A partial
// total only grows with more terms, so the check after half the groups of
// 32 never changes the outcome.
template <int Area, bool PartialChecks>
[[gnu::always_inline]] inline bool floatDenseDistance(const float* A, const float* B, int runtimeArea, double start,
                                                      double limit, double& distance) {
  const int area = Area > 0 ? Area : runtimeArea;
  const Float8 zero{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  dense_lanes::FloatLanes sums{zero, zero, zero, zero, 0.0f};
  const int half = area / 2 / 32 * 32;
  if constexpr (PartialChecks) {
    if (half > 0) {
      sums.add(A, B, 0, half);
      if (start + static_cast<double>(sums.total()) > limit) return false;
    }
    sums.add(A, B, half, area);
  } else {
    sums.add(A, B, 0, area);
  }
  const double D = start + static_cast<double>(sums.total());
  if (!(D < limit)) return false;
  distance = D;
  return true;
}

// start + sum_k (A[k] - B[k])^2 into `distance` unless it is rejected against
// `limit`: partial sums are checked after about a quarter and a half of the
// terms (they only grow, so the checks never change the outcome); acceptance
// is strict.  Area is the block area when known at compile time, else 0.
// Lane 0 starts from `start`; with one lane this is the plain serial sum.
// Float spectra (the fast engine's cache) take floatDenseDistance.
template <class Wide, int Lanes, int Area, bool PartialChecks = true, class T>
[[gnu::always_inline]] inline bool denseDistance(const T* A, const T* B, int runtimeArea, Wide start, Wide limit,
                                                 Wide& distance) {
  static_assert(Lanes >= 1 && (Lanes & (Lanes - 1)) == 0);
  const int area = Area > 0 ? Area : runtimeArea;
  if constexpr (std::is_same_v<T, float>) {
    static_assert(std::is_same_v<Wide, double> && Lanes == 8, "float spectra: the fast engine's 8 float lanes");
    return floatDenseDistance<Area, PartialChecks>(A, B, area, start, limit, distance);
  } else {
    const int quarter = area / 4 / Lanes * Lanes, half = area / 2 / Lanes * Lanes;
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
}

// The fast engine's dense distance of float spectra in 8 float lanes,
// compiled for AVX2 and for the baseline and chosen at run time: the same
// bits on both (fixed lanes, no contraction).
bool fastDenseDistance(const float* A, const float* B, int area, double start, double limit, double& distance);

// The same routine for one area, resolved once: a call through it skips the
// choice by area.
using DenseDistanceRoutine = bool (*)(const float* A, const float* B, int area, double start, double limit,
                                      double& distance);
DenseDistanceRoutine fastDenseDistanceFor(int area);

}  // namespace kolt
