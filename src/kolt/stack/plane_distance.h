#pragma once
// Sums of squared pixel differences between a reference block and candidate
// blocks of a plane, for the stack's searches: the candidates of one call lie
// down one column of block origins, one row apart.  A sum that reaches the
// bound may stop early; it is then returned as a partial sum, still at least
// the bound, so `distance < bound` decides acceptance either way.

#include <cstdint>

namespace kolt {

/// The slow reference: any block side n; the block is n x n pixels of a
/// column-major image with `rows` rows; `ref` holds the reference block column
/// by column, contiguous (n * n values).  Out[k] is the sum for the candidate
/// whose origin is `first` + k.
void planeDistancesReference(const double* ref, const double* first, std::int64_t rows, int n, int count,
                             double bound, double* out);

/// The same sums for 8 x 8 blocks, in eight lanes (one per block row, added
/// over the columns) and a fixed tree of lane sums: the same bits on every
/// target the routine is compiled for.
void planeDistances8(const double* ref, const double* first, std::int64_t rows, int count, double bound,
                     double* out);

/// The routine for side n (the 8 x 8 kernel where it applies).
inline void planeDistances(const double* ref, const double* first, std::int64_t rows, int n, int count,
                           double bound, double* out) {
  if (n == 8) {
    planeDistances8(ref, first, rows, count, bound, out);
  } else {
    planeDistancesReference(ref, first, rows, n, count, bound, out);
  }
}

}  // namespace kolt
