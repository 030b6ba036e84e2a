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
