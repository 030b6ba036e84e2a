#pragma once
// What every Wiener stage shares, on one image or a stack of planes: the
// grid of reference positions and the group weight's floor.

#include <cstdint>
#include <vector>

namespace kolt {

// A group whose Wiener weights square-sum below one coefficient's worth is
// weighted as if one coefficient passed whole: the weight stays finite where
// the pilot is all but zero.
inline constexpr double kLeastWeightSum = 1.0;

// Reference positions along one axis: 0, step, 2 step, ... and the last.
inline std::vector<std::int32_t> gridPositions(std::int64_t count, int step) {
  std::vector<std::int32_t> positions;
  for (std::int64_t p = 0; p < count; p += step) positions.push_back(static_cast<std::int32_t>(p));
  if (positions.back() != count - 1) positions.push_back(static_cast<std::int32_t>(count - 1));
  return positions;
}

}  // namespace kolt
