#pragma once
// Where aggregation adds its sums.

#include <cstdint>

namespace kolt {

// Where a band adds its sums: `planes` numerator planes and `weightPlanes`
// weight planes (plane w at weights + w * planeStride) over image rows
// originRow ... originRow + rows - 1 and every column, column-major with
// their own leading dimension.  The whole image is the view
// with originRow 0 and leadingDimension = rows.
struct AccumulationView {
  double* numerator = nullptr;  // plane p at numerator + p * planeStride
  double* weights = nullptr;
  std::int64_t originRow = 0;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::int64_t leadingDimension = 0;
  std::int64_t planeStride = 0;
  int planes = 1;
  int weightPlanes = 1;

  // Offset of image pixel (row, col) in every plane of the view.
  std::int64_t offset(std::int64_t row, std::int64_t col) const { return (row - originRow) + col * leadingDimension; }
};

// The whole of a column-major image of rows x cols with `planes` numerator
// planes one after another, and `weightPlanes` weight planes so.
inline AccumulationView wholeImageView(double* numerator, double* weights, std::int64_t rows, std::int64_t cols,
                                       int planes = 1, int weightPlanes = 1) {
  return {numerator, weights, 0, rows, cols, rows, rows * cols, planes, weightPlanes};
}

}  // namespace kolt
