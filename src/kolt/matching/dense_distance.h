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

// Eight float lanes of float spectra, as addSquaredDifferences<float, 8> and
// laneTotal<float, 8> keep them, in one vector.
struct EightFloat {
  Float8 lane;

  [[gnu::always_inline]] void add(const float* A, const float* B, int from, int to) {
    int k = from;
    for (; k + 8 <= to; k += 8) {
      const Float8 d = load8(A + k) - load8(B + k);
      lane += d * d;
    }
    for (int l = 0; l < 8 && k + l < to; ++l) {
      const float d = A[k + l] - B[k + l];
      lane[l] += d * d;
    }
  }

  [[gnu::always_inline]] float total() const {
    const float h0 = lane[0] + lane[4], h1 = lane[1] + lane[5], h2 = lane[2] + lane[6], h3 = lane[3] + lane[7];
    return (h0 + h2) + (h1 + h3);
  }
};

}  // namespace dense_lanes

// The fast engine's distance of float spectra: the squared differences
// summed in 8 float lanes, their total (in float) added to `start` in double.
// Each float partial sum only grows, so the checks never change the outcome.
template <int Area, bool PartialChecks>
[[gnu::always_inline]] inline bool floatDenseDistance(const float* A, const float* B, int area, double start,
                                                      double limit, double& distance) {
  const int quarter = area / 4 / 8 * 8, half = area / 2 / 8 * 8;
  dense_lanes::EightFloat lane{{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
  if constexpr (PartialChecks) {
    lane.add(A, B, 0, quarter);
    if (start + static_cast<double>(lane.total()) > limit) return false;
    lane.add(A, B, quarter, half);
    if (start + static_cast<double>(lane.total()) > limit) return false;
    lane.add(A, B, half, Area > 0 ? Area : area);
  } else {
    lane.add(A, B, 0, Area > 0 ? Area : area);
  }
  const double D = start + static_cast<double>(lane.total());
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
