#include "kolt/stack/plane_distance.h"

#include <algorithm>

#include "kolt/core/fixed_size.h"
#include "kolt/core/vector4.h"
#include "kolt/matching/dense_distance.h"
#include "kolt/matching/line_screen.h"

namespace kolt {

namespace {

// ThreadSanitizer instruments the clones' resolver, which runs before it is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KOLT_STACK_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_STACK_CLONES
#endif

// Eight candidates' totals, lane c candidate c's, each added as the
// own-plane screen adds a window of rows (line_screen::windowSums): rows in
// pairs, then pairs of pairs, ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 +
// l7)), so that a candidate's float sum is the same whichever search
// measures it.
[[gnu::always_inline]] inline Float8 pairedTotals(const Float8* v) {
  Float8 h[4];
  for (int p = 0; p < 4; ++p) {
    h[p] = pick<0, 2, 4, 6, 8, 10, 12, 14>(v[2 * p], v[2 * p + 1]) +
           pick<1, 3, 5, 7, 9, 11, 13, 15>(v[2 * p], v[2 * p + 1]);
  }
  // [c0 A, c0 B, c2 A, c2 B | c1 A, c1 B, c3 A, c3 B], A rows 0-3, B rows 4-7
  const Float8 g0 = pick<0, 2, 8, 10, 4, 6, 12, 14>(h[0], h[1]) + pick<1, 3, 9, 11, 5, 7, 13, 15>(h[0], h[1]);
  const Float8 g1 = pick<0, 2, 8, 10, 4, 6, 12, 14>(h[2], h[3]) + pick<1, 3, 9, 11, 5, 7, 13, 15>(h[2], h[3]);
  // [c0, c2, c4, c6 | c1, c3, c5, c7]
  const Float8 t = pick<0, 2, 8, 10, 4, 6, 12, 14>(g0, g1) + pick<1, 3, 9, 11, 5, 7, 13, 15>(g0, g1);
  return pick<0, 4, 1, 5, 2, 6, 3, 7>(t, t);
}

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
    const Float8 totals = pairedTotals(v);
    const int last = std::min(count - k, 8);
    for (int c = 0; c < last; ++c) out[k + c] = static_cast<double>(totals[c]);
  }
}

template <int N, int K, int S>
KOLT_STACK_CLONES void offsetScreen(const float* const* refLines, const float* const* candLines, int n, int first,
                                    int last, const float* cuts, std::ptrdiff_t cutStride, float* columns,
                                    std::ptrdiff_t columnStride, float* pairs, std::uint64_t* passed,
                                    std::ptrdiff_t passStride) {
  line_screen::screenDistances<N, K, S>(refLines, candLines, BlockSide<N>(n), first, last, cuts, cutStride, columns,
                                        columnStride, pairs, passed, passStride);
}

}  // namespace

void planeOffsetScreen(const float* const* refLines, const float* const* candLines, int n, bool run, int first,
                       int last, const float* cuts, std::ptrdiff_t cutStride, float* columns,
                       std::ptrdiff_t columnStride, float* pairs, std::uint64_t* passed, std::ptrdiff_t passStride) {
  using line_screen::kRunColumns;
  using line_screen::kRunStep;
  const auto call = [&](auto kernel) {
    kernel(refLines, candLines, n, first, last, cuts, cutStride, columns, columnStride, pairs, passed, passStride);
  };
  if (n == 8) {
    run ? call(offsetScreen<8, kRunColumns, kRunStep>) : call(offsetScreen<8, 1, 0>);
  } else if (n == 12) {
    run ? call(offsetScreen<12, kRunColumns, kRunStep>) : call(offsetScreen<12, 1, 0>);
  } else {
    call(offsetScreen<kRuntimeSize, 1, 0>);
  }
}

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
    if (n == 12) {
      // The screen's order for 12 (line_screen::windowSums).
      const auto pair = [&](int a) { return lane[a] + lane[a + 1]; };
      sum = ((pair(0) + pair(2)) + (pair(4) + pair(6))) + (pair(8) + pair(10));
    } else {
      for (int a = 0; a < n; ++a) sum += lane[a];
    }
    out[k] = static_cast<double>(sum);
  }
}

}  // namespace kolt
