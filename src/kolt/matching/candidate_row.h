#pragma once
// The fast engine's full search along one row of candidates, in one call
// inside the vector clone: the mean term, the fast dense distance and the
// list insertion inlined, candidate after candidate in search order against
// the bound as it stands, so the groups are those of evaluateCandidate.

#include <cstdint>

#include "kolt/core/precision.h"
#include "kolt/matching/dense_distance.h"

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
// from `means`, their cache indices from firstIndex; the reference (cache
// index refIndex, spectrum A, mean refMean) is skipped.  Area is the block
// area when known at compile time, else 0.  The spectra are the fast
// engine's float cache; means, bounds and distances are double.
template <int Area>
[[gnu::always_inline]] inline void searchCandidateRow(const float* A, double refMean, const float* B,
                                                      const double* means, int count, std::int64_t firstIndex,
                                                      std::int64_t refIndex, int runtimeArea,
                                                      const MatchListSlots& list) {
  const int area = Area > 0 ? Area : runtimeArea;
  const double areaValue = area;
  // Distances a batch at a time, without branches, so that the candidates'
  // sums overlap; then each decided in order against the bound as it stands.
  // A distance is its mean term plus a sum of squares, never below the mean
  // term, so testing the mean term first would decide nothing more.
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
      const std::int64_t index = firstIndex + first + j;
      if (index == refIndex) continue;
      if (distances[j] < list.bound()) list.insert(index, distances[j]);
    }
  }
}

// The same compiled for AVX2 and for the baseline, chosen at run time (the
// same bits on both: fixed lanes, no contraction), resolved once per area.
using CandidateRowRoutine = void (*)(const float* A, double refMean, const float* B, const double* means, int count,
                                     std::int64_t firstIndex, std::int64_t refIndex, int area,
                                     const MatchListSlots& list);
CandidateRowRoutine fastCandidateRowFor(int area);

}  // namespace kolt
