/*
 * Turns denoise settings into the matrices, thresholds and window the module takes, and gives the
 * core views of them. buildModuleInputs rejects unusable settings first, then fills a ModuleInputs
 * that owns the vectors. realArray and the two lookups copy no elements: they point into those
 * vectors, so the ModuleInputs must outlive, unchanged, whatever was handed out.
 */
#include "kolt/api/module_inputs.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "kolt/api/settings.h"
#include "kolt/frontend/matrices.h"

namespace kolt {
namespace detail {

ArgumentArray realArray(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
  ArgumentArray a;
  a.arrayClass = ArrayClass::real;
  a.rows = rows;
  a.cols = cols;
  a.count = rows * cols;
  a.data = values.data();
  return a;
}

// An index past the last cell gives a default ArgumentArray. The side is recovered from the
// element count, 64 values giving 8 x 8, which holds only for square cells; rounding absorbs any
// error in the root.
ArgumentArray lookupCell(const void* context, int input, std::size_t index) {
  const ModuleInputs& in = *static_cast<const CellSource*>(context)->inputs;
  const auto& cells = input == kInGroupForward ? in.groupForward : in.groupInverse;
  if (index >= cells.size()) return {};
  const std::size_t n = static_cast<std::size_t>(std::llround(std::sqrt(double(cells[index].size()))));
  return realArray(cells[index], n, n);
}

// Precondition: index is below the number of cells built for that input, which is zero when the
// group transform is haar.
const double* lookupMatrix(const void* context, int input, std::size_t index) {
  const ModuleInputs& in = *static_cast<const CellSource*>(context)->inputs;
  return (input == kInGroupForward ? in.groupForward : in.groupInverse)[index].data();
}

}  // namespace detail

using detail::groupTransformName;
using detail::transformName;

ModuleInputs buildModuleInputs(const DenoiseSettings& s) {
  const int n = s.blockSize;
  if (n < 1 || n > 64) throw DenoiseError("blockSize must be from 1 to 64, was " + std::to_string(n));
  if (s.transform != BlockTransformKind::dct && n != 8) {
    throw DenoiseError(std::string("blockSize must be 8 with transform=") + transformName(s.transform) +
                       ", was " + std::to_string(n) + "; use transform=dct for other sizes");
  }
  if (s.groupTransform != GroupTransformKind::haar && n != 8) {
    throw DenoiseError(std::string("blockSize must be 8 with groupTransform=") + groupTransformName(s.groupTransform) +
                       ", was " + std::to_string(n));
  }
  // Beyond 700 the window's Bessel function overflows a double.
  if (!(s.kaiserBeta >= 0 && s.kaiserBeta <= 700)) {
    // The range test is negated so that NaN, which fails both comparisons, ends up here too.
    throw DenoiseError("kaiserBeta must be a number from 0 to 700");
  }
  ModuleInputs in;
  switch (s.transform) {
    case BlockTransformKind::firstFixedPair:
      in.forwardMatrix = twoLevelPairMatrix();
      in.inverseMatrix = twoLevelPairInverseTranspose();
      break;
    case BlockTransformKind::secondFixedPair:
      in.forwardMatrix = threeLevelUnitRowMatrix();
      in.inverseMatrix = threeLevelPairInverseTranspose();
      break;
    case BlockTransformKind::dct:
      in.forwardMatrix = dctMatrix(n);
      in.inverseMatrix = in.forwardMatrix;
      break;
  }
  in.thresholdScale.assign(static_cast<std::size_t>(n * n), s.thresholdScale);
  in.aggregationWindow = kaiserWindow(n, s.kaiserBeta);
  // With haar, or a maxGroupSize below 1, both cell lists stay empty and lookupCell answers with a
  // default array at every index.
  if (s.groupTransform != GroupTransformKind::haar && s.maxGroupSize >= 1) {
    const auto kind = s.groupTransform == GroupTransformKind::haarMatrices ? GroupMatrixKind::haar : GroupMatrixKind::dct;
    const int cells = std::min(s.maxGroupSize, 64);
    in.groupForward = groupMatrixCells(kind, cells);
    // Orthonormal matrices: the inverse step multiplies by the transpose of
    // what it is given, so the forward matrix serves as its own inverse input.
    in.groupInverse = in.groupForward;
  }
  return in;
}

}  // namespace kolt
