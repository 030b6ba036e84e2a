#pragma once
// The one wide accumulator type of the numeric code.

#include <cfloat>

namespace kolt {

// Running sums, products and thresholds are carried in the processor's widest
// hardware format: the 80-bit x87 format on x86, plain double where the
// hardware has nothing wider (a software quad type would be slow and give
// different bits from the x87 hosts anyway).
#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
using Extended = long double;
#else
using Extended = double;
#endif

inline constexpr bool kHasWideExtended = sizeof(Extended) > sizeof(double);

}  // namespace kolt

namespace kolt {

// The numeric policy of a path's routine.  The exact engine carries sums in
// the wide format in the kernels' written order.  The fast engine (the same
// bits on every x86-64 and ARM build, every vector width) transforms blocks
// in double and keeps the spectra (`Stored`) in float, which halves the
// cache: its block distances are float sums in fixed lanes combined in a
// fixed tree (dense_distance.h), its Haar groups run in 8 float lanes, and
// means, bounds, sums and aggregation stay double.
struct ExactArithmetic {
  using Wide = Extended;
  using Stored = double;
  static constexpr int kDistanceLanes = 1;
  static constexpr bool kPretest = true;  // the rigorous double rejection ahead of the extended distance
};

struct FastArithmetic {
  using Wide = double;
  using Stored = float;
  static constexpr int kDistanceLanes = 8;
  static constexpr bool kPretest = false;  // its own distance is as cheap as the pre-test
};

}  // namespace kolt
