#pragma once
// The module's argument list as the high-level call builds it: arrays over
// ModuleInputs' vectors, and the lookups that hand the core its cell elements.

#include <cstddef>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/core/arguments.h"

namespace kolt::detail {

// A rows x cols real array over `values`, which must outlive it.
ArgumentArray realArray(const std::vector<double>& values, std::size_t rows, std::size_t cols);

// The scalar inputs, one slot per input index.
struct Scalars {
  double values[kInputCount] = {};
};

// The context of the cell lookups: the inputs that own the cell elements.
struct CellSource {
  const ModuleInputs* inputs;
};

// Element `index` of cell input `input` (group forward or inverse matrices).
ArgumentArray lookupCell(const void* context, int input, std::size_t index);
const double* lookupMatrix(const void* context, int input, std::size_t index);

}  // namespace kolt::detail
