#pragma once
// The last step of both stages' aggregation: the weight planes hold each
// block's weight at its first pixel alone, and the window spreads them over
// the block's pixels here, once per pixel rather than once per block that
// covers it; then each pixel's sum is divided by its weight.

#include <cstdint>

namespace kolt {

// Column j of the weights the window (window[a n + b] for row offset a,
// column offset b) spreads from `at` (rows x cols, column-major; nonzero at
// block positions only) into `column` (rows values): the sum over b, then
// a, of window[a n + b] at(i - a, j - b).
void spreadWeights(const double* at, std::int64_t rows, std::int64_t cols, int n, const double* window, std::int64_t j,
                   double* column);

// output[c] = numerators[c] / spread(at[c or 0]) for planes c = 0 ...
// planes - 1 (weight plane c when weightPlanes > 1, else plane 0), on up
// to `threads` threads by columns (the caller's one of them): the same bits
// on any count.  output may be numerators.  No guard: a pixel no block
// weighted becomes 0/0.  `scratch` (scratchDoubles doubles, free memory of
// the caller's) holds the columns of weights when it has threads x rows.
void divideBySpreadWeights(const double* numerators, const double* at, double* output, std::int64_t rows,
                           std::int64_t cols, int planes, int weightPlanes, int n, const double* window, int threads,
                           double* scratch = nullptr, std::int64_t scratchDoubles = 0);

}  // namespace kolt
