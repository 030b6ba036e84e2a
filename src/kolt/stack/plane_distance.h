#pragma once
// Sums of squared pixel differences between a reference block and candidate
// blocks of a plane, for the stack's searches: the candidates of one call lie
// down one column of block origins, one row apart.  The fast routine works on
// planes converted to float once (each plane's matching image is shared by
// every reference that reaches it); its float sums decide the groups, as the
// single-image second stage's float distances do.

#include <cstddef>
#include <cstdint>

namespace kolt {

/// The slow reference, in double: any block side n; the block is n x n pixels
/// of a column-major image with `rows` rows; `ref` holds the reference block
/// column by column, contiguous (n * n values).  Out[k] is the sum for the
/// candidate whose origin is `first` + k.
void planeDistancesReference(const double* ref, const double* first, std::int64_t rows, int n, int count,
                             double* out);

/// The float sums of the candidates whose block origins lie at
/// image[origins[k]], k < count, in a float column-major plane with `rows`
/// rows.  For 8 x 8 blocks each candidate's column b is one vector of 8 float
/// squares, added over b in order and then in a fixed tree of lanes, eight
/// candidates at a time from anywhere in the plane: the same bits for a
/// candidate whatever the others, the target or the thread.  Other sides: one
/// float lane per block row, the lanes added in order (for 12 in pairs).
/// Either way the sums of planeOffsetScreen, to the bit.
void planeDistancesFloat(const float* ref, const float* image, std::int64_t rows, int n,
                         const std::int64_t* origins, int count, double* out);

/// One search offset of a reference plane's own search, for a column of
/// reference rows or, with `run`, for line_screen::kRunColumns columns
/// line_screen::kRunStep apart (n 8 or 12): line_screen::screenDistances on
/// the stack's dispatch targets (see there for the arguments).  The sums of
/// a candidate have the same bits whatever the run, the range or the target.
void planeOffsetScreen(const float* const* refLines, const float* const* candLines, int n, bool run, int first,
                       int last, const float* cuts, std::ptrdiff_t cutStride, float* columns,
                       std::ptrdiff_t columnStride, float* pairs, std::uint64_t* passed, std::ptrdiff_t passStride);

}  // namespace kolt
