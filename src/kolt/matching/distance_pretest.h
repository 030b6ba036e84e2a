#pragma once
// A fast, rigorous rejection test for block distances: plain double sums,
// vectorised in any order, with an error allowance far above their worst-case
// rounding.  It only ever rejects candidates the extended-precision distance
// would reject too, so the accepted candidates and their stored distances do
// not change.

namespace kolt {

// Whether areaFactor * meanDiff^2 + sum_k (A[k] - B[k])^2 is certainly not
// below `bound`.  False means "cannot tell": the exact rule decides.
bool distanceCertainlyNotBelow(const double* A, const double* B, int area, double meanDiff, double bound);

// Whether the pre-test may be used at all for this block area and bound: its
// error allowance is relative, so it stays out of the subnormal range and of
// sums of more terms than the allowance covers.
bool distancePretestApplies(int area, double bound);

}  // namespace kolt
