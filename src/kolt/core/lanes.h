#pragma once
// The helpers that let one transform template run on one block (double
// values, sums in the policy's Wide; or float, sums in float) or on several
// blocks at once (a GCC vector of doubles or floats, one block per lane,
// sums in the same vector).

#include <type_traits>
#include <utility>

namespace kolt {

// The sum type: Wide for plain doubles, the vector itself for lanes and for
// float (whose policy is their own element type).
template <class Wide, class Value>
using LaneSum = std::conditional_t<std::is_same_v<Value, double>, Wide, Value>;

// A GCC vector's lane type.
template <class E>
using LaneElement = std::remove_cvref_t<decltype(std::declval<E>()[0])>;

// A stored value in the sum type.
template <class Sum, class Value>
[[gnu::always_inline]] inline Sum widen(Value v) { return static_cast<Sum>(v); }

// A sum rounded to the stored type.
template <class Value, class Sum>
[[gnu::always_inline]] inline Value narrow(Sum v) { return static_cast<Value>(v); }

// A constant in every lane, rounded once to the element type (a scalar type
// takes it as is).
template <class E>
[[gnu::always_inline]] inline E splat(double c) {
  if constexpr (std::is_floating_point_v<E>) {
    return static_cast<E>(c);
  } else {
    return E{} + static_cast<LaneElement<E>>(c);
  }
}

}  // namespace kolt
