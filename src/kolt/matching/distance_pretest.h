#pragma once
// A fast, rigorous rejection test for block distances: plain double sums,
// vectorised in any order, with an error allowance far above their worst-case
// rounding.  It only ever rejects candidates the extended-precision distance
// would reject too, so the accepted candidates and their stored distances do
// not change.

namespace kolt {

// The double sum of area * meanDiff^2 + sum_k (A[k] - B[k])^2, or the word
// that it is certainly not below `bound` (decided as soon as a partial sum
// shows it).  Where it applies (below) the sum lies within a relative
// kEstimateError of the extended-precision distance.
struct DistanceEstimate {
  bool certainlyNotBelow = false;
  double sum = 0.0;  // the whole double sum when not rejected
};
DistanceEstimate estimateDistance(const double* A, const double* B, int area, double meanDiff, double bound);

inline constexpr double kEstimateError = 0x1p-39;

// Whether the estimate is certainly not below `bound`.  False means "cannot
// tell": the exact rule decides.
inline bool distanceCertainlyNotBelow(const double* A, const double* B, int area, double meanDiff, double bound) {
  return estimateDistance(A, B, area, meanDiff, bound).certainlyNotBelow;
}

// Whether the pre-test may be used at all for this block area and bound: its
// error allowance is relative, so it stays out of the subnormal range and of
// sums of more terms than the allowance covers.
bool distancePretestApplies(int area, double bound);

}  // namespace kolt
