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

}  // namespace kolt
