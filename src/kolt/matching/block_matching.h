#pragma once
// Chooses the members of a reference block's group: full or predictive search,
// plain or prefiltered distance, the sorted match list and the group size.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "kolt/core/path_context.h"
#include "kolt/core/precision.h"
#include "kolt/matching/candidate_row.h"
#include "kolt/matching/dense_distance.h"
#include "kolt/matching/distance_pretest.h"

namespace kolt {

// The largest power of two not above matchCount, at most 64.
constexpr int groupSizeFor(int matchCount) {
  int size = 1;
  while (size * 2 <= matchCount && size < 64) size *= 2;
  return size;
}

// Distance between the spectra stored at `ref` and `cand`, or false when
// it is rejected against `bound`.  The mean term comes first; partial sums are
// checked after it, after a quarter and after half of the coefficients (they
// only grow, so the checks never change the outcome); acceptance is strict.
// The policy sets the sums' format and lanes (see denseDistance).
template <class Config>
bool blockDistance(const PathContext<Config>& ctx, std::int64_t ref, std::int64_t cand, double bound,
                   typename Config::Wide& distance) {
  using Wide = typename Config::Wide;
  const int area = ctx.side.area();
  const Wide limit = bound;
  const Wide meanDiff = static_cast<Wide>(ctx.cache.blockMeans[ref]) - ctx.cache.blockMeans[cand];
  Wide D = meanDiff * meanDiff * static_cast<Wide>(area);
  if (D > limit) return false;
  const auto* A = ctx.cache.spectra + ref * area;
  const auto* B = ctx.cache.spectra + cand * area;
  const auto square = [](Wide v) { return v * v; };
  if constexpr (!Config::kPrefiltered) {
    if constexpr (Config::kDistanceLanes > 1) {
      return ctx.denseDistance(A, B, area, D, limit, distance);
    } else {
      return denseDistance<Wide, 1, Config::kBlockSize * Config::kBlockSize>(A, B, area, D, limit, distance);
    }
  } else {
    // Unlisted coefficients count as zero: a merge of the two ordered lists.
    const std::uint8_t* P = ctx.cache.significantLists + ref * (area + 1);
    const std::uint8_t* Q = ctx.cache.significantLists + cand * (area + 1);
    const int np = P[0], nq = Q[0];
    int i = 0, j = 0;
    while (i < np && j < nq) {
      const std::uint8_t p = P[1 + i], q = Q[1 + j];
      if (p == q) {
        D += square(static_cast<Wide>(A[p]) - B[p]);
        ++i;
        ++j;
      } else if (p < q) {
        D += square(static_cast<Wide>(A[p]));
        ++i;
      } else {
        D += square(static_cast<Wide>(B[q]));
        ++j;
      }
    }
    if (D > limit) return false;
    for (; i < np; ++i) D += square(static_cast<Wide>(A[P[1 + i]]));
    for (; j < nq; ++j) D += square(static_cast<Wide>(B[Q[1 + j]]));
    if (!(D < limit)) return false;
    distance = D;
    return true;
  }
}

// Whether the match list keeps double estimates of distances until their
// exact values are needed (see evaluateLazily).
template <class Config>
constexpr bool kLazyDistances = Config::kPretest;

namespace lazy {

// Distances below this stay exact: the estimate's error allowance is relative.
inline constexpr double kSmallestEstimate = 0x1p-900;

// Replaces the estimate in slot i by the exact stored distance.
template <class Config>
void settle(PathContext<Config>& ctx, int i) {
  WorkMemory& m = ctx.memory;
  if (m.matchSource[i] < 0) return;
  typename Config::Wide D = 0;
  blockDistance(ctx, ctx.matchReference, m.matchSource[i], INFINITY, D);
  m.matchDistances[i] = m.matchLower[i] = m.matchUpper[i] = static_cast<double>(D);
  m.matchSource[i] = -1;
}

// A candidate on its way into the list.
struct PendingEntry {
  double value, lower, upper;
  std::int64_t source;  // -1 once exact
  std::int32_t index;
};

template <class Config>
void settle(PathContext<Config>& ctx, PendingEntry& e) {
  if (e.source < 0) return;
  typename Config::Wide D = 0;
  blockDistance(ctx, ctx.matchReference, e.source, INFINITY, D);
  e.value = e.lower = e.upper = static_cast<double>(D);
  e.source = kExactEntry;
}

// Slot 0 receives the entry, which then moves towards the reference's slot
// past every larger stored distance (the others shift down one slot), settling
// estimates only where their bounds cannot tell the order.
template <class Config>
void insert(PathContext<Config>& ctx, std::int64_t cand, double value, double lower, double upper,
            std::int64_t source) {
  WorkMemory& m = ctx.memory;
  const int slots = ctx.matchSlots;
  if (slots == 1) return;
  PendingEntry e{value, lower, upper, source, static_cast<std::int32_t>(cand)};
  int i = 0;
  for (; i < slots - 2; ++i) {
    bool nextIsLarger;
    if (m.matchLower[i + 1] > e.upper) {
      nextIsLarger = true;
    } else if (!(m.matchUpper[i + 1] > e.lower)) {
      nextIsLarger = false;
    } else {
      settle(ctx, e);
      settle(ctx, i + 1);
      nextIsLarger = m.matchDistances[i + 1] > e.value;
    }
    if (!nextIsLarger) break;
    m.matchDistances[i] = m.matchDistances[i + 1];
    m.matchLower[i] = m.matchLower[i + 1];
    m.matchUpper[i] = m.matchUpper[i + 1];
    m.matchSource[i] = m.matchSource[i + 1];
    m.matchIndices[i] = m.matchIndices[i + 1];
  }
  m.matchDistances[i] = e.value;
  m.matchLower[i] = e.lower;
  m.matchUpper[i] = e.upper;
  m.matchSource[i] = e.source;
  m.matchIndices[i] = e.index;
}

template <class Config>
void insertExact(PathContext<Config>& ctx, std::int64_t cand, typename Config::Wide D) {
  const double stored = static_cast<double>(D);
  insert(ctx, cand, stored, stored, stored, kExactEntry);
}

}  // namespace lazy

// The same decisions as evaluateCandidate, but an accepted candidate whose
// double estimate is certainly below the bound enters the list with that
// estimate and bounds on its stored distance; the exact extended distance is
// computed only when a comparison of bounds cannot decide (a tie, a bound too
// close).  Most accepted candidates are displaced before that happens.
template <class Config>
void evaluateLazily(PathContext<Config>& ctx, std::int64_t ref, std::int64_t refStored, std::int64_t cand,
                    std::int64_t candStored) {
  if (cand == ref) return;
  WorkMemory& m = ctx.memory;
  ctx.matchReference = refStored;
  const int area = ctx.side.area();
  const double threshold = ctx.params.matchThreshold;
  // distanceBound = slot 0's stored distance when matchThreshold exceeds it,
  // else matchThreshold; the bounds of slot 0 decide unless they straddle it.
  if (!(threshold > m.matchUpper[0]) && threshold > m.matchLower[0]) lazy::settle(ctx, 0);
  const bool boundIsSlot0 = threshold > m.matchUpper[0];
  const double boundLow = boundIsSlot0 ? m.matchLower[0] : threshold;
  const double boundHigh = boundIsSlot0 ? m.matchUpper[0] : threshold;
  // With significance lists the distance is that of the thresholded spectra:
  // their dense copies summed in index order give the same terms (zeros
  // elsewhere add nothing), so the same estimate bounds it.
  const double* spectra = Config::kPrefiltered ? ctx.cache.thresholdedSpectra : ctx.cache.spectra;
  const double* A = spectra + refStored * area;
  const double* B = spectra + candStored * area;
  if (distancePretestApplies(area, boundLow)) {
    const DistanceEstimate e =
        estimateDistance(A, B, area, ctx.cache.blockMeans[refStored] - ctx.cache.blockMeans[candStored], boundHigh);
    if (e.certainlyNotBelow) return;
    const double slack = e.sum * kEstimateError;
    if (e.sum >= lazy::kSmallestEstimate && e.sum + slack < boundLow) {
      lazy::insert(ctx, cand, e.sum, e.sum - slack, e.sum + slack, candStored);
      return;
    }
  }
  // Undecided: the exact rule against the exact bound.
  if (boundIsSlot0) lazy::settle(ctx, 0);
  const double bound = threshold > m.matchDistances[0] ? m.matchDistances[0] : threshold;
  typename Config::Wide D;
  if (!blockDistance(ctx, refStored, candStored, bound, D)) return;
  lazy::insertExact(ctx, cand, D);
}

template <class Config>
MatchListSlots matchListSlots(const PathContext<Config>& ctx) {
  const WorkMemory& m = ctx.memory;
  return {m.matchDistances, m.matchIndices, m.matchSource, ctx.matchSlots, ctx.params.matchThreshold};
}

// Evaluates one candidate and, when accepted, inserts it into the match list:
// into slot 0, then moved towards the reference's slot past every larger
// distance, stopping in front of equal ones.  `ref`, `cand` are cache indices,
// `refStored`, `candStored` where their data lies.
template <class Config>
void evaluateCandidate(PathContext<Config>& ctx, std::int64_t ref, std::int64_t refStored, std::int64_t cand,
                       std::int64_t candStored) {
  if constexpr (kLazyDistances<Config>) {
    evaluateLazily(ctx, ref, refStored, cand, candStored);
    return;
  }
  if (cand == ref) return;
  const MatchListSlots list = matchListSlots(ctx);
  typename Config::Wide D;
  if (!blockDistance(ctx, refStored, candStored, list.bound(), D)) return;
  list.insert(cand, static_cast<double>(D));
}

// Whether the fast engine's full search takes rows of candidates at a time.
template <class Config>
constexpr bool kRowSearch = Config::kDistanceLanes > 1 && !Config::kPrefiltered;

// Every block position within searchRadius rows and columns, top to bottom,
// left to right.
template <class Config>
void fullSearch(PathContext<Config>& ctx, std::int32_t r, std::int32_t c, std::int64_t ref, std::int64_t refStored) {
  const std::int32_t R = ctx.params.searchRadius;
  const std::int32_t W = ctx.blockCols;
  const std::int32_t rowFirst = std::max(0, r - R), rowLast = std::min(ctx.blockRows - 1, r + R);
  const std::int32_t colFirst = std::max(0, c - R), colLast = std::min(W - 1, c + R);
  if constexpr (kRowSearch<Config>) {
    // The fast engine takes a row of candidates at a time (candidate_row.h).
    const int area = ctx.side.area();
    const MatchListSlots list = matchListSlots(ctx);
    const float* A = ctx.cache.spectra + refStored * area;
    const double refMean = ctx.cache.blockMeans[refStored];
    for (std::int32_t x = rowFirst; x <= rowLast; ++x) {
      const std::int32_t slot = x % ctx.bandRows;
      const std::int64_t first = ctx.storedRowStart(slot) + colFirst;
      ctx.candidateRow(A, refMean, ctx.cache.spectra + first * area, ctx.cache.blockMeans + first,
                       colLast - colFirst + 1, std::int64_t{slot} * W + colFirst, ref, area, list);
    }
    return;
  }
  for (std::int32_t x = rowFirst; x <= rowLast; ++x) {
    const std::int32_t slot = x % ctx.bandRows;
    const std::int64_t rowBase = std::int64_t{slot} * W;
    const std::int64_t storedBase = ctx.storedRowStart(slot);
    for (std::int32_t y = colFirst; y <= colLast; ++y) {
      evaluateCandidate(ctx, ref, refStored, rowBase + y, storedBase + y);
    }
  }
}

// Small windows around the previous group's members, shifted along the row
// by `step`, cut at the grid's edges and at the ring's seams; each position
// is queued once (visitedFlags) and evaluated in queue order.
template <class Config>
void predictiveSearch(PathContext<Config>& ctx, std::int64_t ref, std::int64_t refStored, int previousGroupSize,
                      std::int32_t step) {
  const std::int64_t radius = ctx.params.predictiveRadius;
  const std::int64_t W = ctx.blockCols;
  const std::int64_t S = ctx.bandRows;
  const std::int64_t writeSlot = ctx.cache.writeSlot, topSlot = ctx.cache.topSlot;
  const std::int32_t* members = ctx.memory.matchIndices + (ctx.matchSlots - 1);
  std::int32_t* queue = ctx.memory.candidateList;
  std::uint8_t* visited = ctx.memory.visitedFlags;
  std::int64_t queued = 0;
  for (int j = 0; j < previousGroupSize; ++j) {
    const std::int64_t m = members[-j];
    const std::int64_t s = m / W, y = m % W;
    const std::int64_t colFirst = std::max<std::int64_t>(0, y + step - radius);
    const std::int64_t colLast = std::min<std::int64_t>(W - 1, y + step + radius);
    std::int64_t low = std::max<std::int64_t>(0, s - radius);
    std::int64_t high = std::min<std::int64_t>(S - 1, s + radius);
    if (0 < writeSlot - s && writeSlot - s <= radius) high = writeSlot - 1;
    if (0 <= s - topSlot && s - topSlot < radius) low = topSlot;
    for (std::int64_t col = colFirst; col <= colLast; ++col) {
      for (std::int64_t slot = low; slot <= high; ++slot) {
        const std::int64_t position = slot * W + col;
        if (visited[position] == 0) {
          visited[position] = 1;
          queue[queued++] = static_cast<std::int32_t>(position);
        }
      }
    }
  }
  for (std::int64_t i = 0; i < queued; ++i) {
    visited[queue[i]] = 0;
    evaluateCandidate(ctx, ref, refStored, queue[i], ctx.storageIndex(queue[i]));
  }
}

// Empties every slot of the match list (the cache indices stay: the next
// predictive search starts from them).
template <class Config>
void resetMatchList(PathContext<Config>& ctx) {
  WorkMemory& m = ctx.memory;
  for (int i = 0; i < ctx.matchSlots; ++i) {
    m.matchDistances[i] = m.matchLower[i] = m.matchUpper[i] = kEmptyDistance;
    m.matchSource[i] = kEmptySlot;
  }
}

// Replaces every estimated distance in the match list by its exact stored
// value, so that the list reads as the exact rule leaves it.
template <class Config>
void settleMatchList(PathContext<Config>& ctx) {
  if constexpr (kLazyDistances<Config>) {
    for (int i = 0; i < ctx.matchSlots; ++i) lazy::settle(ctx, i);
  }
}

// Fills the match list for reference block (r, c) and returns groupSize;
// member j ends in slot maxGroupSize - 1 - j, the reference first.  With a
// group book, the fast engine's full searches on spectra (prefiltered ones
// follow the threshold) take a kept group as it is and keep a searched one.
template <class Config>
int matchBlocks(PathContext<Config>& ctx, std::int32_t r, std::int32_t c, std::int32_t refSlot,
                int previousGroupSize, std::int32_t currentStep) {
  const int slots = ctx.matchSlots;
  double* dist = ctx.memory.matchDistances;
  std::int32_t* index = ctx.memory.matchIndices;
  if constexpr (Config::kDistanceLanes > 1) {
    if (ctx.denseDistance == nullptr) ctx.denseDistance = fastDenseDistanceFor(ctx.side.area());
    if (ctx.candidateRow == nullptr) ctx.candidateRow = fastCandidateRowFor(ctx.side.area());
  }
  const std::int64_t ref = std::int64_t{refSlot} * ctx.blockCols + c;
  const std::int64_t refStored = ctx.storedRowStart(refSlot) + c;
  const bool full = c % ctx.params.fullSearchPeriod == 0;
  GroupBook* const book = kRowSearch<Config> && full ? ctx.params.groupBook : nullptr;
  const std::int64_t page = std::int64_t{r} * ctx.blockCols + c;
  if (book != nullptr && book->sizes[page] != 0) {
    const int g = book->sizes[page];
    const std::int32_t* kept = book->members + page * book->slots;
    for (int j = 0; j < g; ++j) index[slots - 1 - j] = kept[j];
    return g;
  }
  resetMatchList(ctx);
  if (full) {
    fullSearch(ctx, r, c, ref, refStored);
  } else {
    predictiveSearch(ctx, ref, refStored, previousGroupSize, currentStep);
  }
  dist[slots - 1] = 0.0;
  index[slots - 1] = static_cast<std::int32_t>(ref);
  ctx.memory.matchLower[slots - 1] = ctx.memory.matchUpper[slots - 1] = 0.0;
  ctx.memory.matchSource[slots - 1] = kExactEntry;
  // Kept candidates are consecutive from slot maxGroupSize - 2 down; count
  // them while their stored distance is below matchThreshold.  An empty slot
  // never counts, whatever matchThreshold is; a candidate stored at 2^20 does.
  int matchCount = 1;
  const double threshold = ctx.params.matchThreshold;
  for (int i = slots - 2; i >= 0; --i) {
    if (ctx.memory.matchSource[i] == kEmptySlot) break;
    if constexpr (kLazyDistances<Config>) {
      const bool surely = ctx.memory.matchUpper[i] < threshold;
      const bool surelyNot = !(ctx.memory.matchLower[i] < threshold);
      if (!surely && !surelyNot) lazy::settle(ctx, i);
    }
    if (!(dist[i] < threshold)) break;
    ++matchCount;
  }
  const int g = groupSizeFor(matchCount);
  if (book != nullptr && g <= book->slots) {
    std::int32_t* kept = book->members + page * book->slots;
    for (int j = 0; j < g; ++j) kept[j] = index[slots - 1 - j];
    book->sizes[page] = static_cast<std::uint8_t>(g);
  }
  return g;
}

}  // namespace kolt
