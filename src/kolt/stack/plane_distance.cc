#include "kolt/stack/plane_distance.h"

#include "kolt/matching/dense_distance.h"

namespace kolt {

namespace {

// ThreadSanitizer instruments the clones' resolver, which runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOLT_STACK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_STACK_CLONES
#endif

// Columns from..to - 1 of the block whose origin is y, into the row lanes.
[[gnu::always_inline]] inline void addColumns(double* lane, const double* ref, const double* y, std::int64_t rows,
                                              int from, int to) {
  for (int b = from; b < to; ++b) {
    const double* x = ref + b * 8;
    const double* c = y + b * rows;
    for (int a = 0; a < 8; ++a) {
      const double d = x[a] - c[a];
      lane[a] += d * d;
    }
  }
}

}  // namespace

void planeDistancesReference(const double* ref, const double* first, std::int64_t rows, int n, int count,
                             double bound, double* out) {
  for (int k = 0; k < count; ++k) {
    const double* y = first + k;
    double sum = 0;
    for (int b = 0; b < n; ++b) {
      for (int a = 0; a < n; ++a) {
        const double d = ref[b * n + a] - y[a + b * rows];
        sum += d * d;
      }
      if (sum >= bound) break;
    }
    out[k] = sum;
  }
}

KOLT_STACK_CLONES void planeDistances8(const double* ref, const double* first, std::int64_t rows, int count,
                                       double bound, double* out) {
  for (int k = 0; k < count; ++k) {
    const double* y = first + k;
    double lane[8] = {};
    // Half the block first: most candidates that fail are known to by then.
    addColumns(lane, ref, y, rows, 0, 4);
    const double half = laneTotal<double, 8>(lane);
    if (half >= bound) {
      out[k] = half;
      continue;
    }
    addColumns(lane, ref, y, rows, 4, 8);
    out[k] = laneTotal<double, 8>(lane);
  }
}

}  // namespace kolt
