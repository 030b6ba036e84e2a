#include "kolt/stack/plane_distance.h"

#include <algorithm>

#include "kolt/core/vector4.h"
#include "kolt/matching/dense_distance.h"

namespace kolt {

namespace {

// ThreadSanitizer instruments the clones' resolver, which runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOLT_STACK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_STACK_CLONES
#endif

// Candidate origin y's lane vector: block column b's squares in lane a,
// added over the columns in order.
[[gnu::always_inline]] inline Float8 columnSquares(const Float8* ref, const float* y, std::int64_t rows) {
  Float8 acc = ref[0] - load8(y);
  acc *= acc;
  for (int b = 1; b < 8; ++b) {
    const Float8 d = ref[b] - load8(y + b * rows);
    acc += d * d;
  }
  return acc;
}

KOLT_STACK_CLONES void distances8(const float* refBlock, const float* image, std::int64_t rows,
                                  const std::int64_t* origins, int count, double* out) {
  Float8 ref[8];
  for (int b = 0; b < 8; ++b) ref[b] = load8(refBlock + 8 * b);
  for (int k = 0; k < count; k += 8) {
    // A last batch short of eight repeats its last candidate.
    Float8 v[8];
    for (int c = 0; c < 8; ++c) v[c] = columnSquares(ref, image + origins[std::min(k + c, count - 1)], rows);
    const Float8 totals = dense_lanes::eightTotals(v);
    const int last = std::min(count - k, 8);
    for (int c = 0; c < last; ++c) out[k + c] = static_cast<double>(totals[c]);
  }
}

}  // namespace

void planeDistancesReference(const double* ref, const double* first, std::int64_t rows, int n, int count,
                             double* out) {
  for (int k = 0; k < count; ++k) {
    const double* y = first + k;
    double sum = 0;
    for (int b = 0; b < n; ++b) {
      for (int a = 0; a < n; ++a) {
        const double d = ref[b * n + a] - y[a + b * rows];
        sum += d * d;
      }
    }
    out[k] = sum;
  }
}

void planeDistancesFloat(const float* ref, const float* image, std::int64_t rows, int n,
                         const std::int64_t* origins, int count, double* out) {
  if (n == 8) {
    distances8(ref, image, rows, origins, count, out);
    return;
  }
  float lane[16];
  for (int k = 0; k < count; ++k) {
    const float* y = image + origins[k];
    for (int a = 0; a < n; ++a) lane[a] = 0;
    for (int b = 0; b < n; ++b) {
      for (int a = 0; a < n; ++a) {
        const float d = ref[b * n + a] - y[a + b * rows];
        lane[a] += d * d;
      }
    }
    float sum = 0;
    for (int a = 0; a < n; ++a) sum += lane[a];
    out[k] = static_cast<double>(sum);
  }
}

}  // namespace kolt
