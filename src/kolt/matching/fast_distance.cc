/*
 * Instantiates the inlined distance and row-search templates for areas 49, 64 and 121, plus one
 * version that takes the area at run time. The two selectors map an area to a plain function
 * pointer, which a caller can keep for many calls. With KOLT_BASELINE_ONLY defined, the same
 * functions land in namespace baseline without vector clones, so their names do not clash with the
 * normal build's.
 */
#include "kolt/matching/dense_distance.h"
#include "kolt/matching/candidate_row.h"
#include "kolt/core/precision.h"

namespace kolt {

#ifdef KOLT_BASELINE_ONLY
namespace baseline {
#endif

namespace {

// Must be 8: denseDistance asserts that lane count for float spectra.
constexpr int kLanes = FastArithmetic::kDistanceLanes;

// ThreadSanitizer instruments the clones' resolver, which runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(KOLT_BASELINE_ONLY)
#define KOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_VECTOR_CLONES
#endif

// The unnamed area argument is ignored and 49 terms are always read; it only keeps the signature
// common. The half-way check needs 32 terms within half the area, and 49 / 2 = 24, so here only
// the full sum is tested.
KOLT_VECTOR_CLONES bool distance49(const float* A, const float* B, int, double start, double limit, double& D) {
  return denseDistance<double, kLanes, 49>(A, B, 49, start, limit, D);
}
KOLT_VECTOR_CLONES bool distance64(const float* A, const float* B, int, double start, double limit, double& D) {
  return denseDistance<double, kLanes, 64>(A, B, 64, start, limit, D);
}
// 121 terms are three groups of 32, three of 8 and one tail term; the early check comes after 32.
KOLT_VECTOR_CLONES bool distance121(const float* A, const float* B, int, double start, double limit, double& D) {
  return denseDistance<double, kLanes, 121>(A, B, 121, start, limit, D);
}
KOLT_VECTOR_CLONES bool distanceAny(const float* A, const float* B, int area, double start, double limit,
                                    double& D) {
  return denseDistance<double, kLanes, 0>(A, B, area, start, limit, D);
}

// The fixed area is also the stride between candidates in B, so a pointer resolved for another
// area would read misaligned spectra.
KOLT_VECTOR_CLONES void rowDistances49(const float* A, double m, const float* B, const double* means, int count,
                              std::int64_t first, std::int64_t ref, int, const MatchListSlots& list) {
  searchCandidateRow<49>(A, m, B, means, count, first, ref, 49, list);
}
KOLT_VECTOR_CLONES void rowDistances64(const float* A, double m, const float* B, const double* means, int count,
                              std::int64_t first, std::int64_t ref, int, const MatchListSlots& list) {
  searchCandidateRow<64>(A, m, B, means, count, first, ref, 64, list);
}
KOLT_VECTOR_CLONES void rowDistances121(const float* A, double m, const float* B, const double* means, int count,
                               std::int64_t first, std::int64_t ref, int, const MatchListSlots& list) {
  searchCandidateRow<121>(A, m, B, means, count, first, ref, 121, list);
}
KOLT_VECTOR_CLONES void rowDistancesAny(const float* A, double m, const float* B, const double* means, int count,
                               std::int64_t first, std::int64_t ref, int area, const MatchListSlots& list) {
  searchCandidateRow<0>(A, m, B, means, count, first, ref, area, list);
}

}  // namespace

CandidateRowRoutine fastCandidateRowFor(int area) {
  switch (area) {
    case 49: return rowDistances49;
    case 64: return rowDistances64;
    case 121: return rowDistances121;
    default: return rowDistancesAny;
  }
}

DenseDistanceRoutine fastDenseDistanceFor(int area) {
  switch (area) {
    case 49: return distance49;
    case 64: return distance64;
    case 121: return distance121;
    default: return distanceAny;
  }
}

// D is written only on acceptance; a rejected call leaves the caller's value untouched.
bool fastDenseDistance(const float* A, const float* B, int area, double start, double limit, double& distance) {
  return fastDenseDistanceFor(area)(A, B, area, start, limit, distance);
}

#ifdef KOLT_BASELINE_ONLY
}  // namespace baseline
#endif

}  // namespace kolt
