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
[[gnu::always_inline]] inline bool notBelow(const double* A, const double* B, int runtimeArea, double meanDiff,
                                            double bound) {
  const int area = Area > 0 ? Area : runtimeArea;
  const double meanTerm = meanDiff * meanDiff * area;
  if (meanTerm * kAllowance >= bound) return true;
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
  if (total() * kAllowance >= bound) return true;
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
  return total() * kAllowance >= bound;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KOLT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_VECTOR_CLONES
#endif

KOLT_VECTOR_CLONES bool notBelow49(const double* A, const double* B, double m, double bound) {
  return notBelow<49>(A, B, 49, m, bound);
}
KOLT_VECTOR_CLONES bool notBelow64(const double* A, const double* B, double m, double bound) {
  return notBelow<64>(A, B, 64, m, bound);
}
KOLT_VECTOR_CLONES bool notBelow121(const double* A, const double* B, double m, double bound) {
  return notBelow<121>(A, B, 121, m, bound);
}
KOLT_VECTOR_CLONES bool notBelowAny(const double* A, const double* B, int area, double m, double bound) {
  return notBelow<0>(A, B, area, m, bound);
}

}  // namespace

bool distancePretestApplies(int area, double bound) { return area <= kMaxArea && bound >= kSmallestBound; }

bool distanceCertainlyNotBelow(const double* A, const double* B, int area, double meanDiff, double bound) {
  switch (area) {
    case 49: return notBelow49(A, B, meanDiff, bound);
    case 64: return notBelow64(A, B, meanDiff, bound);
    case 121: return notBelow121(A, B, meanDiff, bound);
    default: return notBelowAny(A, B, area, meanDiff, bound);
  }
}

}  // namespace kolt
