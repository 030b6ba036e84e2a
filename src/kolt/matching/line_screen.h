#pragma once
// The float screen of one search offset for a whole column of reference
// rows: squared differences of two sets of lines (image columns), summed
// over each block's lines and then over a window of rows, so that every
// reference row of the column (and of a run of columns a fixed step apart)
// shares each offset's squared differences.  Inlined into callers built for
// their own dispatch targets; every operation and its order stay as written.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kolt/core/fixed_size.h"

namespace kolt::line_screen {

// Eight float lanes: one AVX2 register, two SSE2 ones on the baseline.
constexpr int kFloatLanes = 8;
typedef float FloatVector __attribute__((vector_size(kFloatLanes * sizeof(float))));
// The same at any float's address (a plain store: memcpy from a spilled
// vector goes through smaller moves).
typedef float UnalignedFloatVector __attribute__((vector_size(kFloatLanes * sizeof(float)), aligned(alignof(float))));

// The bits of the lanes where a <= b, lane l as bit l: exact compares, so
// every target gives the same bits.
[[gnu::always_inline]] inline unsigned lanesNotAbove(FloatVector a, FloatVector b) {
  typedef std::int32_t IntVector __attribute__((vector_size(kFloatLanes * sizeof(std::int32_t))));
  const IntVector m = a <= b;
#if defined(__SSE2__)
  __m128 lo, hi;
  std::memcpy(&lo, &m, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
  return static_cast<unsigned>(_mm_movemask_ps(lo)) | static_cast<unsigned>(_mm_movemask_ps(hi)) << 4;
#else
  unsigned bits = 0;
  for (int l = 0; l < kFloatLanes; ++l) bits |= static_cast<unsigned>(m[l] & 1) << l;
  return bits;
#endif
}

// The float window sums of the n column sums from x ... x + 7 (for 8 and 12
// from the sums of neighbouring pairs, `pairs`), in one order of additions:
// for 8 (p0 + p2) + (p4 + p6), for 12 that plus (p8 + p10), else the plain
// sum from a = 0.
template <int N>
[[gnu::always_inline]] inline FloatVector windowSums(BlockSide<N> side, const float* column, const float* pairs,
                                                     int x) {
  const auto at = [](const float* from, int i) {
    FloatVector v;
    std::memcpy(&v, from + i, sizeof v);
    return v;
  };
  if constexpr (N == 8) {
    return (at(pairs, x) + at(pairs, x + 2)) + (at(pairs, x + 4) + at(pairs, x + 6));
  } else if constexpr (N == 12) {
    return ((at(pairs, x) + at(pairs, x + 2)) + (at(pairs, x + 4) + at(pairs, x + 6))) +
           (at(pairs, x + 8) + at(pairs, x + 10));
  } else {
    FloatVector total = {};
    for (int a = 0; a < side.side(); ++a) total += at(column, x + a);
    return total;
  }
}

// Reference columns matched together: kRunColumns columns kRunStep apart
// (the default grid) share the squared differences of the lines their blocks
// have in common (5 of 8 for 8 x 8 blocks), each difference taken once.
constexpr int kRunColumns = 4, kRunStep = 3;

// The float sums of one line offset and one position offset dx at the
// rows first ... last - 1 (relative to the first line row kept), for K
// reference columns S lines apart (K = 1: one column): column sums of
// squared differences over the n lines of each column's blocks (lines c S
// ... c S + n - 1 of refLines and candLines for column c), then window sums
// of n consecutive ones (windowSums), written over the column sums at each
// row.  All run along contiguous pixels, eight rows a vector.  Sets bit i %
// 64 of passed[c passStride + i / 64] for each row first + i whose sum is
// not above cuts[c cutStride + first + i], the others' bits clear (a cut
// below 0 at rows that are no reference).  Each sum's additions come in one
// order whatever the range, the target or K (lane by lane, line by line, no
// reassociation), so the float sums can decide the groups themselves.
template <int N, int K, int S>
[[gnu::always_inline]] inline void screenDistances(const float* const* refLines, const float* const* candLines, BlockSide<N> side,
                                        int first, int last, const float* cuts, std::ptrdiff_t cutStride,
                                        float* columns, std::ptrdiff_t columnStride, float* pairs,
                                        std::uint64_t* passed, std::ptrdiff_t passStride) {
  static_assert(K == 1 || N > 0, "runs of columns need a block size known at compile time");
  const int n = side.side();
  const int end = last + n - 1;
  const int lines = (K - 1) * S + n;
  // Eight columns at a time, their sums kept in vectors across the lines (a
  // running sum in memory would wait on its own stores).
  // Whole vectors: the line and column buffers hold kFloatLanes floats past
  // the last row, whose sums nothing reads.
  for (int x = first; x < end; x += kFloatLanes) {
    FloatVector sum[K] = {};
#pragma GCC unroll 48
    for (int j = 0; j < lines; ++j) {
      FloatVector u, v;
      std::memcpy(&u, refLines[j] + x, sizeof u);
      std::memcpy(&v, candLines[j] + x, sizeof v);
      const FloatVector d = u - v;
      const FloatVector square = d * d;
#pragma GCC unroll 8
      for (int c = 0; c < K; ++c) {
        if (j >= c * S && j < c * S + n) sum[c] += square;
      }
    }
    for (int c = 0; c < K; ++c) *reinterpret_cast<UnalignedFloatVector*>(columns + c * columnStride + x) = sum[c];
  }
  const int rows = last - first;
  for (int c = 0; c < K; ++c) {
    float* column = columns + c * columnStride;
    if constexpr (N == 8 || N == 12) {
      // Whole vectors (no scalar tail): lanes past the sums read and write
      // the buffers' slack, and only lanes masked below use them.
      for (int x = first; x < end; x += kFloatLanes) {
        FloatVector u, v;
        std::memcpy(&u, column + x, sizeof u);
        std::memcpy(&v, column + x + 1, sizeof v);
        *reinterpret_cast<UnalignedFloatVector*>(pairs + x) = u + v;
      }
    }
    const float* cut = cuts + c * cutStride;
    std::uint64_t* bits = passed + c * passStride;
    for (int w = 0; w * 64 < rows; ++w) {
      std::uint64_t word = 0;
      const int top = std::min(64, rows - w * 64);
      for (int i = 0; i < top; i += kFloatLanes) {
        const int x = first + w * 64 + i;
        const FloatVector sums = windowSums(side, column, pairs, x);
        FloatVector bound;
        std::memcpy(&bound, cut + x, sizeof bound);
        word |= std::uint64_t{lanesNotAbove(sums, bound)} << i;
        std::memcpy(column + x, &sums, sizeof sums);
      }
      // Rows from last on belong to no reference of this offset.
      if (top < 64) word &= (std::uint64_t{1} << top) - 1;
      bits[w] = word;
    }
  }
}

}  // namespace kolt::line_screen
