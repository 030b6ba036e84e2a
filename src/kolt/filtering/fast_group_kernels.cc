#include "kolt/filtering/fast_group_kernels.h"

#include "kolt/core/vector4.h"
#include "kolt/transforms/group_transform.h"

namespace kolt {

#ifdef KOLT_BASELINE_ONLY
namespace baseline {
#endif

namespace {
constexpr int kLanes = 4;  // thresholdGroup's kHaarLanes

[[gnu::always_inline]] inline Double4 loadMember(const double* p) { return load4(p); }
[[gnu::always_inline]] inline Double4 loadMember(const float* p) {
  return Double4{static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2]),
                 static_cast<double>(p[3])};
}

template <class Stored>
[[gnu::always_inline]] inline int fusedHaar(const Stored* const* memberSpectrum, int g, int area, double base,
                                            const double* scale, double* batch, double* filtered,
                                            std::uint8_t* keptFlags, double& keptCount) {
  double* batchIn = batch;
  double* batchOut = batch + kLanes * g;
  const int end = area / kLanes * kLanes;
  const Long4 magnitude{0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  const Double4 zero{0.0, 0.0, 0.0, 0.0};
  for (int k = 0; k < end; k += kLanes) {
    for (int j = 0; j < g; ++j) store4(batchIn + kLanes * j, loadMember(memberSpectrum[j] + k));
    haarForwardBatch<kLanes>(batchIn, batchOut, g);
    // In double the threshold is its own zeroing bound.
    const Double4 bound = Double4{scale[k], scale[k + 1], scale[k + 2], scale[k + 3]} * base;
    Long4 survivors{0, 0, 0, 0};
    for (int j = 0; j < g; ++j) {
      const Double4 v = load4(batchOut + kLanes * j);
      const Long4 zeroed = (Double4)((Long4)v & magnitude) < bound;  // |v| < bound; NaN survives
      store4(batchOut + kLanes * j, zeroed ? zero : v);
      survivors -= ~zeroed;
    }
    bool kept = false;
    for (int l = 0; l < kLanes; ++l) {
      // Whole counts far below 2^53: adding them at once is adding one by one.
      keptCount += static_cast<double>(survivors[l]);
      keptFlags[k + l] = survivors[l] > 0 ? 1 : 0;
      kept = kept || survivors[l] > 0;
    }
    double* out = filtered + k;
    if (!kept) {
      for (int j = 0; j < g; ++j) store4(out + std::int64_t{j} * area, zero);
      continue;
    }
    haarInverseBatch<kLanes>(batchOut, batchIn, g);
    for (int j = 0; j < g; ++j) store4(out + std::int64_t{j} * area, load4(batchIn + kLanes * j));
  }
  return end;
}

}  // namespace

KOLT_FAST_CLONES int fusedHaarThreshold(const double* const* memberSpectrum, int g, int area, double base,
                                        const double* scale, double* batch, double* filtered,
                                        std::uint8_t* keptFlags, double& keptCount) {
  return fusedHaar(memberSpectrum, g, area, base, scale, batch, filtered, keptFlags, keptCount);
}

KOLT_FAST_CLONES int fusedHaarThreshold(const float* const* memberSpectrum, int g, int area, double base,
                                        const double* scale, double* batch, double* filtered,
                                        std::uint8_t* keptFlags, double& keptCount) {
  return fusedHaar(memberSpectrum, g, area, base, scale, batch, filtered, keptFlags, keptCount);
}

KOLT_FAST_CLONES void aggregateBlockColumns(const double* block, double mean, const double* weights, int n, int aFirst,
                                      int aLast, double* accumulation, double* weightImage, std::int64_t M) {
  const Double4 one{1.0, 1.0, 1.0, 1.0}, zero{0.0, 0.0, 0.0, 0.0};
  for (int b = 0; b < n; ++b) {
    double* sum = accumulation + b * M;
    double* weight = weightImage + b * M;
    int a = aFirst;
    for (; a + 3 <= aLast; a += 4) {
      const double* in = block + a * n + b;
      Double4 v = Double4{in[0], in[n], in[2 * n], in[3 * n]} + mean;
      v = v > one ? one : v;  // NaN stays NaN
      v = v < zero ? zero : v;
      const Double4 w = load4(weights + b * n + a);
      store4(sum + a, load4(sum + a) + w * v);
      store4(weight + a, load4(weight + a) + w);
    }
    for (; a <= aLast; ++a) {
      double v = block[a * n + b] + mean;
      v = v > 1.0 ? 1.0 : v;
      v = v < 0.0 ? 0.0 : v;
      const double w = weights[b * n + a];
      sum[a] = sum[a] + w * v;
      weight[a] = weight[a] + w;
    }
  }
}

#ifdef KOLT_BASELINE_ONLY
}  // namespace baseline
#endif

}  // namespace kolt
