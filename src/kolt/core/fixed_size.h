#pragma once
// A block side length known either at compile time (N > 0) or at run time (N = 0).

namespace kolt {

inline constexpr int kRuntimeSize = 0;

// Every kernel is one template on N; the fixed instantiations get constant loop
// bounds (and so unrolled loops), the runtime one reads the stored value.  One
// body serves both, so the specialised and general routines cannot drift apart.
template <int N>
struct BlockSide {
  static_assert(N > 0);
  constexpr explicit BlockSide(int /*runtimeValue*/ = N) {}
  static constexpr int side() { return N; }
  static constexpr int area() { return N * N; }
};

template <>
struct BlockSide<kRuntimeSize> {
  constexpr explicit BlockSide(int runtimeValue) : value(runtimeValue) {}
  constexpr int side() const { return value; }
  constexpr int area() const { return value * value; }
  int value;
};

}  // namespace kolt
