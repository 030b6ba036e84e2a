#pragma once
// Four doubles as one GCC vector: plain vector code on any target (two SSE2
// halves on the baseline, one AVX register in the AVX2 clones), each lane
// doing exactly what the scalar code does, so the bits are the same.

#include <cstring>

// An AVX2 version beside the baseline one of a fast-engine kernel, chosen
// when the program starts (the same bits: no contraction, the same operations
// in the same order).  Not under the sanitizers, whose run time is not yet set
// up when the choice is made; KOLT_BASELINE_ONLY builds the baseline alone.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(KOLT_BASELINE_ONLY)
#define KOLT_FAST_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define KOLT_FAST_CLONES __attribute__((flatten))
#endif

namespace kolt {

typedef double Double4 __attribute__((vector_size(4 * sizeof(double))));
typedef long long Long4 __attribute__((vector_size(4 * sizeof(long long))));
// Eight floats: one AVX register in the AVX2 clones, two SSE halves on the baseline.
typedef float Float8 __attribute__((vector_size(8 * sizeof(float))));

[[gnu::always_inline]] inline Double4 load4(const double* p) {
  Double4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(double* p, Double4 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline Float8 load8(const float* p) {
  Float8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store8(float* p, Float8 v) { std::memcpy(p, &v, sizeof v); }

// Lanes of a and b (0-7 a's, 8-15 b's) in the order given, in either compiler's spelling.
template <int... I>
[[gnu::always_inline]] inline Float8 pick(Float8 a, Float8 b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I...);
#else
  typedef int Int8 __attribute__((vector_size(8 * sizeof(int))));
  return __builtin_shuffle(a, b, Int8{I...});
#endif
}

// v[i][j] and v[j][i] exchanged: an 8 x 8 float transpose in registers
// (unpacks, then pairs, then halves; moves only, no arithmetic).
[[gnu::always_inline]] inline void transpose8x8(Float8* v) {
  Float8 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = pick<0, 8, 1, 9, 4, 12, 5, 13>(v[i], v[i + 1]);
    t[i + 1] = pick<2, 10, 3, 11, 6, 14, 7, 15>(v[i], v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = pick<0, 1, 8, 9, 4, 5, 12, 13>(t[i], t[i + 2]);
    u[i + 1] = pick<2, 3, 10, 11, 6, 7, 14, 15>(t[i], t[i + 2]);
    u[i + 2] = pick<0, 1, 8, 9, 4, 5, 12, 13>(t[i + 1], t[i + 3]);
    u[i + 3] = pick<2, 3, 10, 11, 6, 7, 14, 15>(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = pick<0, 1, 2, 3, 8, 9, 10, 11>(u[i], u[i + 4]);
    v[i + 4] = pick<4, 5, 6, 7, 12, 13, 14, 15>(u[i], u[i + 4]);
  }
}

}  // namespace kolt
