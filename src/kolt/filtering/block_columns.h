#pragma once
// The one kernel that adds a weighted block into an image's columns, for
// both stages: the first stage's pixels (its block plus the mean, clamped,
// with the weights into a weight image) and the second stage's filtered
// blocks (as they are, the weights spread later).  Inlined into its
// callers' vector clones; four pixels of a column a vector, each lane doing
// what the scalar tail does, so every target gives the same bits.

#include <cstdint>
#include <type_traits>

#include "kolt/core/vector4.h"

namespace kolt {

// Block and weights column by column (column b at b * n), rows aFirst ...
// aLast of each column into numerator (column b at b * M from the block's
// corner): numerator += w * v, v = block (Clamp: block + mean clamped to
// [0, 1], NaN stays NaN), and with a weight image weightImage += w.
template <bool Clamp, class Sample>
[[gnu::always_inline]] inline void addBlockColumns(const Sample* block, double mean, const double* weights, int n,
                                                   int aFirst, int aLast, double* numerator, double* weightImage,
                                                   std::int64_t M) {
  const Double4 one{1.0, 1.0, 1.0, 1.0}, zero{0.0, 0.0, 0.0, 0.0};
  for (int b = 0; b < n; ++b) {
    double* sum = numerator + b * M;
    double* weight = weightImage == nullptr ? nullptr : weightImage + b * M;
    const Sample* in = block + b * n;
    const double* w = weights + b * n;
    int a = aFirst;
    for (; a + 3 <= aLast; a += 4) {
      Double4 v;
      if constexpr (std::is_same_v<Sample, double>) {
        v = load4(in + a);
      } else {
        v = Double4{in[a], in[a + 1], in[a + 2], in[a + 3]};
      }
      if constexpr (Clamp) {
        v = v + mean;
        v = v > one ? one : v;
        v = v < zero ? zero : v;
      }
      const Double4 wa = load4(w + a);
      store4(sum + a, load4(sum + a) + wa * v);
      if (weight != nullptr) store4(weight + a, load4(weight + a) + wa);
    }
    for (; a <= aLast; ++a) {
      double v = static_cast<double>(in[a]);
      if constexpr (Clamp) {
        v = v + mean;
        v = v > 1.0 ? 1.0 : v;
        v = v < 0.0 ? 0.0 : v;
      }
      sum[a] = sum[a] + w[a] * v;
      if (weight != nullptr) weight[a] = weight[a] + w[a];
    }
  }
}

}  // namespace kolt
