#include "kolt/matching/distance_pretest.h"

#include <cmath>

namespace kolt {

namespace {

// The double sums of at most 2048 + 1 non-negative terms err by less than
// (area + 4) * 2^-53 relative, about 2^-42 at the largest area; rejecting only
// when sum * (1 - 2^-40) >= bound leaves a wide margin over both that and the
// extended sum's own rounding.
constexpr double kAllowance = 1.0 - 0x1p-40;
constexpr int kMaxArea = 2048;
constexpr double kSmallestBound = 0x1p-900;

template <int Area>
[[gnu::always_inline]] inline DistanceEstimate estimate(const double* A, const double* B, int runtimeArea,
                                                        double meanDiff, double bound) {
  const int area = Area > 0 ? Area : runtimeArea;
  const double meanTerm = meanDiff * meanDiff * area;
  if (meanTerm * kAllowance >= bound) return {true, 0.0};
  // Eight independent lanes so that the loop vectorises without -ffast-math.
  double lane[8] = {};
  int k = 0;
  const int half = area / 2;
  for (; k + 8 <= half; k += 8) {
    for (int l = 0; l < 8; ++l) {
      const double d = A[k + l] - B[k + l];
      lane[l] += d * d;
    }
  }
  const auto total = [&] {
    return meanTerm + (((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7])));
  };
  // The partial sums only grow: a partial sum at or above the bound settles it.
  if (total() * kAllowance >= bound) return {true, 0.0};
  for (; k + 8 <= area; k += 8) {
    for (int l = 0; l < 8; ++l) {
      const double d = A[k + l] - B[k + l];
      lane[l] += d * d;
    }
  }
  for (; k < area; ++k) {
    const double d = A[k] - B[k];
    lane[0] += d * d;
  }
  const double sum = total();
  return {sum * kAllowance >= bound, sum};
}

// ThreadSanitizer instruments the clones' resolver, which runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_VECTOR_CLONES
#endif

KOLT_VECTOR_CLONES DistanceEstimate estimate49(const double* A, const double* B, double m, double bound) {
  return estimate<49>(A, B, 49, m, bound);
}
KOLT_VECTOR_CLONES DistanceEstimate estimate64(const double* A, const double* B, double m, double bound) {
  return estimate<64>(A, B, 64, m, bound);
}
KOLT_VECTOR_CLONES DistanceEstimate estimate121(const double* A, const double* B, double m, double bound) {
  return estimate<121>(A, B, 121, m, bound);
}
KOLT_VECTOR_CLONES DistanceEstimate estimateAny(const double* A, const double* B, int area, double m, double bound) {
  return estimate<0>(A, B, area, m, bound);
}

}  // namespace

bool distancePretestApplies(int area, double bound) { return area <= kMaxArea && bound >= kSmallestBound; }

DistanceEstimate estimateDistance(const double* A, const double* B, int area, double meanDiff, double bound) {
  switch (area) {
    case 49: return estimate49(A, B, meanDiff, bound);
    case 64: return estimate64(A, B, meanDiff, bound);
    case 121: return estimate121(A, B, meanDiff, bound);
    default: return estimateAny(A, B, area, meanDiff, bound);
  }
}

}  // namespace kolt
