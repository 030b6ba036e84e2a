#pragma once
// Separable two-dimensional transforms of a square block: by the caller's
// matrices, and the one entry point (forwardBlock, inverseBlock) that every
// stage's kernels take for each kind of transform and numeric policy.

#include "kolt/core/fixed_size.h"
#include "kolt/core/precision.h"
#include "kolt/core/vector4.h"
#include "kolt/core/lanes.h"
#include "kolt/transforms/dct8.h"
#include "kolt/transforms/fixed_pairs.h"

namespace kolt {

// Sums are carried in Wide: the exact engine's extended format or plain double.
// Blocks are stored row by row (element a * n + b is row a, column b), while the
// caller's matrices are column-major: T(r, c) is matrix[r + c * n].

// spectrum = T * block * T^T.  Rows first: P = X * T^T into `scratch`, then
// S = T * P.  Every sum runs over k ascending in Wide; the
// intermediate and the result are rounded to double when stored.
// Value may also be a vector of doubles (Wide then double): each lane is
// one block, transformed by the same operations in the same order, so
// every lane gets the bits a double block gets.  Always inlined, so that a
// vector caller's target (an AVX2 clone) compiles it.
template <int N, class Wide = Extended, class Value = double>
[[gnu::always_inline]] inline void forwardBlockTransform(const Value* block, const double* forwardMatrix, BlockSide<N> side, Value* scratch,
                           Value* spectrum) {
  using Sum = LaneSum<Wide, Value>;
  const int n = side.side();
  const auto T = [&](int r, int c) { return static_cast<Wide>(forwardMatrix[r + c * n]); };
  for (int a = 0; a < n; ++a) {
    for (int m = 0; m < n; ++m) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += T(m, k) * widen<Sum>(block[a * n + k]);
      scratch[a * n + m] = narrow<Value>(sum);
    }
  }
  for (int u = 0; u < n; ++u) {
    for (int b = 0; b < n; ++b) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += T(u, k) * widen<Sum>(scratch[k * n + b]);
      spectrum[u * n + b] = narrow<Value>(sum);
    }
  }
}

// block = Ti^T * spectrum * Ti.  Columns first: Q = Ti^T * F into `scratch`,
// then Y = Q * Ti; same precision rules as the forward transform.  Value as
// there; Transposed writes the block column by column (b * n + a).
template <int N, class Wide = Extended, class Value = double, bool Transposed = false>
[[gnu::always_inline]] inline void inverseBlockTransform(const Value* spectrum, const double* inverseMatrix,
                                                         BlockSide<N> side, Value* scratch, Value* block) {
  using Sum = LaneSum<Wide, Value>;
  const int n = side.side();
  const auto Ti = [&](int r, int c) { return static_cast<Wide>(inverseMatrix[r + c * n]); };
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += Ti(k, b) * widen<Sum>(spectrum[k * n + a]);
      scratch[b * n + a] = narrow<Value>(sum);
    }
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      Sum sum{};
      for (int k = 0; k < n; ++k) sum += widen<Sum>(scratch[a * n + k]) * Ti(k, b);
      block[Transposed ? b * n + a : a * n + b] = narrow<Value>(sum);
    }
  }
}

// The one-dimensional kernel a two-dimensional block transform is made of:
// the two fixed wavelet pairs (8 x 8), the eight-point DCT by butterflies
// (8 x 8), or the caller's matrices (any side).
enum class BlockKernel { twoLevelPair, threeLevelPair, dct8, matrix };

// spectrum = D * block * D^T by butterflies, rows first, each row's and
// then each column's values in the order of dct8Forward.
template <class Value>
[[gnu::always_inline]] inline void forwardDct8Transform(const Value* block, Value* scratch, Value* spectrum) {
  for (int a = 0; a < 8; ++a) dct8Forward<1, 1>(block + 8 * a, scratch + 8 * a);
  for (int b = 0; b < 8; ++b) dct8Forward<8, 8>(scratch + b, spectrum + b);
}

// block = D^T * spectrum * D, columns first; Transposed as in
// inverseBlockTransform.
template <class Value, bool Transposed = false>
[[gnu::always_inline]] inline void inverseDct8Transform(const Value* spectrum, Value* scratch, Value* block) {
  for (int v = 0; v < 8; ++v) dct8Inverse<8, 8>(spectrum + v, scratch + v);
  for (int a = 0; a < 8; ++a) {
    if constexpr (Transposed) {
      dct8Inverse<1, 8>(scratch + 8 * a, block + a);
    } else {
      dct8Inverse<1, 1>(scratch + 8 * a, block + 8 * a);
    }
  }
}

// The one block transform of both stages.  The numeric policy is (Wide,
// Value): the exact engine's (Extended, double); the fast engine's (double,
// double), (float, float), or lanes of either (a GCC vector of doubles or
// floats, one block per lane, every lane with the one-block operations in
// their order, so lanes and single blocks give the same bits).  Blocks are
// row by row, spectra row by row in frequency (u * n + v: vertical u,
// horizontal v).  matrix: the forward matrix of kind matrix (column-major);
// the others take none.  The dct8 kernel computes in Value alone.
template <BlockKernel K, int N, class Wide, class Value>
[[gnu::always_inline]] inline void forwardBlock(const Value* block, const double* matrix, BlockSide<N> side,
                                                Value* scratch, Value* spectrum) {
  if constexpr (K == BlockKernel::matrix) {
    forwardBlockTransform<N, Wide, Value>(block, matrix, side, scratch, spectrum);
  } else if constexpr (K == BlockKernel::dct8) {
    forwardDct8Transform<Value>(block, scratch, spectrum);
  } else {
    forwardFixedPairTransform<K == BlockKernel::threeLevelPair, Wide, Value>(block, scratch, spectrum);
  }
}

// Its inverse: matrix is the inverse matrix of kind matrix (for an
// orthonormal forward matrix, that matrix itself).  Transposed writes the
// block column by column; zeroColumns as inverseFixedPairTransform takes it
// (the pairs only; the other kernels ignore it).
template <BlockKernel K, int N, class Wide, class Value, bool Transposed = false>
[[gnu::always_inline]] inline void inverseBlock(const Value* spectrum, const double* matrix, BlockSide<N> side,
                                                Value* scratch, Value* block, unsigned zeroColumns = 0) {
  if constexpr (K == BlockKernel::matrix) {
    inverseBlockTransform<N, Wide, Value, Transposed>(spectrum, matrix, side, scratch, block);
  } else if constexpr (K == BlockKernel::dct8) {
    inverseDct8Transform<Value, Transposed>(spectrum, scratch, block);
  } else {
    inverseFixedPairTransform<K == BlockKernel::threeLevelPair, Wide, Value, Transposed>(spectrum, scratch, block,
                                                                                          zeroColumns);
  }
}

// One 8 x 8 block with its eight rows in the lanes of float vectors, for a
// block that lies column by column in memory (a column is one vector: the
// second stage's lines).  The same one-dimensional kernels as forwardBlock,
// each lane one row, then an in-register transpose, each lane one column:
// the bits of forwardBlock on one float block.  columns[b]: lane a is row a
// of column b; rows[u]: lane v is the spectrum's (u, v).  matrix as
// forwardBlock takes it (kind matrix only).
template <BlockKernel K, class Wide = float>
[[gnu::always_inline]] inline void forwardBlockInRowLanes(const Float8* columns, Float8* rows,
                                                          const double* matrix = nullptr) {
  Float8 t[8];
  if constexpr (K == BlockKernel::dct8) {
    dct8Forward<1, 1>(columns, t);
    transpose8x8(t);
    dct8Forward<1, 1>(t, rows);
  } else if constexpr (K == BlockKernel::matrix) {
    // Both passes as forwardBlockTransform's sums: k ascending from +0.
    const auto T = [&](int r, int c) { return static_cast<Wide>(matrix[r + c * 8]); };
    for (int m = 0; m < 8; ++m) {
      Float8 sum{};
      for (int k = 0; k < 8; ++k) sum += T(m, k) * columns[k];
      t[m] = sum;
    }
    transpose8x8(t);
    for (int u = 0; u < 8; ++u) {
      Float8 sum{};
      for (int k = 0; k < 8; ++k) sum += T(u, k) * t[k];
      rows[u] = sum;
    }
  } else {
    fixed_pair::forward8<1, K == BlockKernel::threeLevelPair, Wide, Float8>(columns, t);
    transpose8x8(t);
    fixed_pair::forward8<1, K == BlockKernel::threeLevelPair, Wide, Float8>(t, rows);
  }
}

// Its inverse: rows[u] (lane v: the spectrum's (u, v)) to columns[b] (lane
// a: row a of column b), the bits of inverseBlock on one float block.
template <BlockKernel K, class Wide = float>
[[gnu::always_inline]] inline void inverseBlockInRowLanes(const Float8* rows, Float8* columns,
                                                          const double* matrix = nullptr) {
  Float8 t[8];
  if constexpr (K == BlockKernel::dct8) {
    dct8Inverse<1, 1>(rows, t);
    transpose8x8(t);
    dct8Inverse<1, 1>(t, columns);
  } else if constexpr (K == BlockKernel::matrix) {
    // As inverseBlockTransform: t[b] lane a is (Ti^T F)(b, a), transposed
    // to lane a of (Ti^T F)(a, k) in t[k]; then column b of (Ti^T F) Ti.
    const auto Ti = [&](int r, int c) { return static_cast<Wide>(matrix[r + c * 8]); };
    for (int b = 0; b < 8; ++b) {
      Float8 sum{};
      for (int k = 0; k < 8; ++k) sum += Ti(k, b) * rows[k];
      t[b] = sum;
    }
    transpose8x8(t);
    for (int b = 0; b < 8; ++b) {
      Float8 sum{};
      for (int k = 0; k < 8; ++k) sum += t[k] * Ti(k, b);
      columns[b] = sum;
    }
  } else {
    fixed_pair::inverse8<1, K == BlockKernel::threeLevelPair, Wide, Float8>(rows, t);
    transpose8x8(t);
    fixed_pair::inverse8<1, K == BlockKernel::threeLevelPair, Wide, Float8>(t, columns);
  }
}

}  // namespace kolt
