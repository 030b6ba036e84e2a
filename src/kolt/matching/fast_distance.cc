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

// Float sums only grow as terms are added, so a partial sum above the cut
// already decides.
template <int Area>
[[gnu::always_inline]] inline bool floatSumExceeds(const float* A, const float* B, int runtimeArea, float start,
                                                   float cut) {
  constexpr int kFloatLanes = 8;
  const int area = Area > 0 ? Area : runtimeArea;
  const int quarter = area / 4 / kFloatLanes * kFloatLanes, half = area / 2 / kFloatLanes * kFloatLanes;
  float lane[kFloatLanes] = {};
  lane[0] = start;
  const auto add = [&](int from, int to) {
    int k = from;
    for (; k + kFloatLanes <= to; k += kFloatLanes) {
      for (int l = 0; l < kFloatLanes; ++l) {
        const float d = A[k + l] - B[k + l];
        lane[l] += d * d;
      }
    }
    for (; k < to; ++k) {
      const float d = A[k] - B[k];
      lane[0] += d * d;
    }
  };
  const auto total = [&] {
    float t = 0;
    for (int l = 0; l < kFloatLanes; ++l) t += lane[l];
    return t;
  };
  add(0, quarter);
  if (total() > cut) return true;
  add(quarter, half);
  if (total() > cut) return true;
  add(half, area);
  return total() > cut;
}

KOLT_VECTOR_CLONES bool screen64(const float* A, const float* B, int, float start, float cut) {
  return floatSumExceeds<64>(A, B, 64, start, cut);
}
KOLT_VECTOR_CLONES bool screen49(const float* A, const float* B, int, float start, float cut) {
  return floatSumExceeds<49>(A, B, 49, start, cut);
}
KOLT_VECTOR_CLONES bool screen121(const float* A, const float* B, int, float start, float cut) {
  return floatSumExceeds<121>(A, B, 121, start, cut);
}
KOLT_VECTOR_CLONES bool screenAny(const float* A, const float* B, int area, float start, float cut) {
  return floatSumExceeds<0>(A, B, area, start, cut);
}

}  // namespace

FloatScreenRoutine floatScreenFor(int area) {
  switch (area) {
    case 49: return screen49;
    case 64: return screen64;
    case 121: return screen121;
    default: return screenAny;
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

bool fastDenseDistance(const double* A, const double* B, int area, double start, double limit, double& distance) {
  return fastDenseDistanceFor(area)(A, B, area, start, limit, distance);
}

}  // namespace kolt
