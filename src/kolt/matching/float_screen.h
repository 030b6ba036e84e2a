#pragma once
// A float screen ahead of a double sum of squared differences: the same sum
// from the values rounded to float, in float arithmetic in any order, and a
// bound on how far it can lie from the double sum.  A candidate whose float
// sum exceeds the cut of a limit certainly has a double sum above the limit;
// the others are decided by the double sum, so the decisions are the double
// rule's whatever the target or the order of the float sums.

#include <cmath>

namespace kolt {

struct FloatScreen {
  double absolute = 0, relative = 0;

  FloatScreen() = default;
  // Sums of `terms` squared differences of values of magnitude at most
  // `largest`.  Rounding both values and their difference to float puts each
  // difference within delta of the double one; a float sum of `terms`
  // non-negative terms in any order lies within terms * u of their total;
  // the factor 2 covers the products of small errors, the floors the
  // subnormal range.
  FloatScreen(int terms, double largest) {
    constexpr double u = 0x1p-24;
    const double delta = 4.001 * u * largest + 0x1p-140;
    const double squares = terms * delta * (4 * largest + delta) + terms * 0x1p-120;
    absolute = 2 * (squares * (1 + terms * u));
    relative = 2 * terms * u + 0x1p-50;
  }
  // A float not below any float sum whose double sum is at most `limit`.
  float cut(double limit) const {
    const double bound = limit + absolute + relative * std::abs(limit);
    const float f = static_cast<float>(bound);
    return static_cast<double>(f) >= bound ? f : std::nextafter(f, INFINITY);
  }
};

}  // namespace kolt
