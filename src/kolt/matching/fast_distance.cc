#include "kolt/matching/dense_distance.h"
#include "kolt/core/precision.h"

namespace kolt {

namespace {

constexpr int kLanes = FastArithmetic::kDistanceLanes;

// ThreadSanitizer instruments the clones' resolver, which runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_VECTOR_CLONES
#endif

KOLT_VECTOR_CLONES bool distance49(const double* A, const double* B, int, double start, double limit, double& D) {
  return denseDistance<double, kLanes, 49>(A, B, 49, start, limit, D);
}
KOLT_VECTOR_CLONES bool distance64(const double* A, const double* B, int, double start, double limit, double& D) {
  return denseDistance<double, kLanes, 64>(A, B, 64, start, limit, D);
}
KOLT_VECTOR_CLONES bool distance121(const double* A, const double* B, int, double start, double limit, double& D) {
  return denseDistance<double, kLanes, 121>(A, B, 121, start, limit, D);
}
KOLT_VECTOR_CLONES bool distanceAny(const double* A, const double* B, int area, double start, double limit,
                                    double& D) {
  return denseDistance<double, kLanes, 0>(A, B, area, start, limit, D);
}

}  // namespace

DenseDistanceRoutine fastDenseDistanceFor(int area) {
  switch (area) {
    case 49: return distance49;
    case 64: return distance64;
    case 121: return distance121;
    default: return distanceAny;
  }
}

bool fastDenseDistance(const double* A, const double* B, int area, double start, double limit, double& distance) {
  return fastDenseDistanceFor(area)(A, B, area, start, limit, distance);
}

}  // namespace kolt
