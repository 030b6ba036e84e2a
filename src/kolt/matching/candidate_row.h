#pragma once
// The fast engine's full search along one row of candidates, in one call
// inside the vector clone: the mean term, the fast dense distance and the
// offer to the shared match list inlined.  The list keeps the best by
// (distance, search order), the set that insertion one candidate at a time
// (evaluateCandidate) keeps, so the groups are the same.

#include <cstdint>

#include "kolt/core/precision.h"
#include "kolt/matching/dense_distance.h"
#include "kolt/matching/match_list.h"

namespace kolt {

inline constexpr double kEmptyDistance = 1048576.0;  // 2^20: a slot with no candidate

// matchSource of a slot: where an estimated distance's candidate lies (>= 0),
// or one of these.  A kept candidate's distance can round to 2^20 when stored,
// so the distance alone cannot tell an empty slot.
inline constexpr std::int64_t kExactEntry = -1;
inline constexpr std::int64_t kEmptySlot = -2;

// The match list as the search writes it: slot 0 holds the largest kept
// distance, the reference's slot (slots - 1) the smallest.
struct MatchListSlots {
  double* distances;
  std::int32_t* indices;
  std::int64_t* sources;
  int slots;
  double threshold;  // matchThreshold

  // What a candidate must stay strictly below to be kept.
  double bound() const { return threshold > distances[0] ? distances[0] : threshold; }

  // An accepted candidate enters slot 0 and moves towards the reference's
  // slot past every larger distance, stopping in front of equal ones (every
  // larger distance moves down one slot: what a swap at each step would leave).
  void insert(std::int64_t cand, double stored) const {
    if (slots == 1) return;  // no candidate slot: the group is the reference alone
    int i = 0;
    for (; i < slots - 2 && distances[i + 1] > stored; ++i) {
      distances[i] = distances[i + 1];
      indices[i] = indices[i + 1];
      sources[i] = sources[i + 1];
    }
    distances[i] = stored;
    indices[i] = static_cast<std::int32_t>(cand);
    sources[i] = kExactEntry;
  }
};

// Offers the `count` candidates of one search row, in order, to the list:
// their spectra follow each other from `B` (area values each), their means
// from `means`, their cache indices from firstIndex, their keys (places in
// search order) from firstKey; the reference (cache index refIndex, spectrum
// A, mean refMean) is skipped.  Area is the block area when known at compile
// time, else 0.  The spectra are the fast engine's float cache; means,
// limits and distances are double.
template <int Area>
[[gnu::always_inline]] inline void searchCandidateRow(const float* A, double refMean, const float* B,
                                                      const double* means, int count, std::int64_t firstIndex,
                                                      std::int64_t refIndex, std::int32_t firstKey, int runtimeArea,
                                                      MatchList<double>& list) {
  const int area = Area > 0 ? Area : runtimeArea;
  const double areaValue = area;
  // Distances a batch at a time, without branches, so that the candidates'
  // sums overlap; then each compared with the list's limit.  A distance is
  // its mean term plus a sum of squares, never below the mean term, so
  // testing the mean term first would decide nothing more.
  constexpr int kBatch = 8;
  double distances[kBatch];
  for (int first = 0; first < count; first += kBatch) {
    const int n = count - first < kBatch ? count - first : kBatch;
    double start[kBatch];
    for (int j = 0; j < n; ++j) {
      const double meanDiff = refMean - means[first + j];
      start[j] = meanDiff * meanDiff * areaValue;
    }
    if (n == kBatch) {
      eightFloatDistanceValues<Area>(A, B + std::int64_t{first} * area, area, start, distances);
    } else {
      for (int j = 0; j < n; ++j) {
        distances[j] = floatDistanceValue<Area>(A, B + std::int64_t{first + j} * area, area, start[j]);
      }
    }
    for (int j = 0; j < n; ++j) {
      if (firstIndex + first + j == refIndex) continue;
      if (distances[j] <= list.limit()) list.offer(distances[j], firstKey + first + j);
    }
  }
}

// The list a full search fills: strictly below matchThreshold and below the
// empty slot's 2^20, as insertion into the slots keeps them.
inline void resetFullSearchList(MatchList<double>& list, MatchList<double>::Slot* buffer, int slots,
                                double threshold) {
  list.reset(buffer, slots, 0, threshold < kEmptyDistance ? threshold : kEmptyDistance);
}

// Writes a finished full-search list into emptied slots, best next to the
// reference's slot, as insertion would leave them; indexOf(key) gives a
// kept candidate's cache index.
template <class IndexOf>
void storeFullSearchList(MatchList<double>& list, const MatchListSlots& slots, IndexOf indexOf) {
  const int kept = list.finish() - 1;
  for (int j = 0; j < kept; ++j) {
    const int s = slots.slots - 2 - j;
    slots.distances[s] = list.distanceOf(j + 1);
    slots.indices[s] = static_cast<std::int32_t>(indexOf(list.member(j + 1)));
    slots.sources[s] = kExactEntry;
  }
}

// The same compiled for AVX2 and for the baseline, chosen at run time (the
// same bits on both: fixed lanes, no contraction), resolved once per area.
using CandidateRowRoutine = void (*)(const float* A, double refMean, const float* B, const double* means, int count,
                                     std::int64_t firstIndex, std::int64_t refIndex, std::int32_t firstKey, int area,
                                     MatchList<double>& list);
CandidateRowRoutine fastCandidateRowFor(int area);

}  // namespace kolt
