/*
 * Filters a group of similar blocks across its members in one pass and adds finished blocks into
 * an image, both in vector code. The fusedHaarThreshold overloads differ only in the element type
 * of the spectra, which picks a GroupLanes and with it the lane count and the arithmetic of the
 * whole pass. Each batch is loaded, transformed, thresholded and transformed back before the next
 * starts, so coefficients live only in the small batch buffer. The caller must process the
 * positions from the returned count onwards itself.
 */
#include "kolt/filtering/fast_group_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "kolt/core/vector4.h"
#include "kolt/filtering/block_columns.h"
#include "kolt/transforms/group_transform.h"

namespace kolt {

#ifdef KOLT_BASELINE_ONLY
namespace baseline {
#endif

namespace {

// Eight 32-bit ints, not 8-bit ones: the type a comparison of two Float8 yields, -1 in a true lane
// and 0 in a false one.
typedef int Int8 __attribute__((vector_size(8 * sizeof(int))));

// The lanes of a batch for each format of the members' spectra: 4 doubles
// (thresholdGroup's kHaarLanes) or 8 floats, the group transformed and
// thresholded in that format.
template <class Stored>
struct GroupLanes;

template <>
struct GroupLanes<double> {
  using Vector = Double4;
  using Mask = Long4;
  static constexpr int kCount = 4;
  static constexpr Long4 kMagnitude{0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                                    0x7fffffffffffffffLL};
  static Vector load(const double* p) { return load4(p); }
  static void store(double* p, Vector v) { store4(p, v); }
  // In double the threshold is its own zeroing bound.
  static Vector bounds(const double* scale, double base) {
    return Double4{scale[0], scale[1], scale[2], scale[3]} * base;
  }
  // Clearing the sign bit gives |v|; a NaN stays NaN, so its later comparison is false and it
  // survives.
  static Vector magnitude(Vector v) { return (Vector)((Long4)v & kMagnitude); }
  static void storeFiltered(double* out, Vector v) { store4(out, v); }
};

template <>
struct GroupLanes<float> {
  using Vector = Float8;
  using Mask = Int8;
  static constexpr int kCount = 8;
  static constexpr Int8 kMagnitude{0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                                   0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  static Vector load(const float* p) { return load8(p); }
  static void store(float* p, Vector v) { std::memcpy(p, &v, sizeof v); }
  // The smallest float not below the double threshold t: a float lies
  // below t exactly when it lies below that (NaN and negative t keep all).
  static Vector bounds(const double* scale, double base) {
    Vector b;
    for (int l = 0; l < kCount; ++l) {
      const double t = scale[l] * base;
      float u = static_cast<float>(t);
      // For example, t = 0.7 rounds to about 0.69999999, below t, so u moves up to about
      // 0.70000005. Without the step, the float 0.69999999 would survive although it lies below t.
      if (static_cast<double>(u) < t) u = std::nextafter(u, std::numeric_limits<float>::infinity());
      b[l] = u;
    }
    return b;
  }
  static Vector magnitude(Vector v) { return (Vector)((Int8)v & kMagnitude); }
  static void storeFiltered(double* out, Vector v) {
    for (int l = 0; l < kCount; ++l) out[l] = static_cast<double>(v[l]);
  }
};

// Adds to keptCount without resetting it, so the caller sets its starting value. Flags and
// filtered values from the returned position on are left untouched.
template <class Stored>
[[gnu::always_inline]] inline int fusedHaar(const Stored* const* memberSpectrum, int g, int area, double base,
                                            const double* scale, double* batch, double* filtered,
                                            std::uint8_t* keptFlags, double& keptCount) {
  using Lanes = GroupLanes<Stored>;
  using Vector = typename Lanes::Vector;
  constexpr int kLanes = Lanes::kCount;
  // 2 kLanes g values of Stored: at most the 8 g doubles of the region.
  Stored* batchIn = reinterpret_cast<Stored*>(batch);
  Stored* batchOut = batchIn + kLanes * g;
  // With area 36, doubles cover all 36 positions but floats only 32.
  const int end = area / kLanes * kLanes;
  const Vector zero{};
  for (int k = 0; k < end; k += kLanes) {
    // Row j of the batch holds member j at kLanes neighbouring positions, so each lane carries one
    // position's group through the Haar steps.
    for (int j = 0; j < g; ++j) Lanes::store(batchIn + kLanes * j, Lanes::load(memberSpectrum[j] + k));
    haarForwardBatch<kLanes, Stored>(batchIn, batchOut, g);
    const Vector bound = Lanes::bounds(scale + k, base);
    typename Lanes::Mask survivors{};
    for (int j = 0; j < g; ++j) {
      const Vector v = Lanes::load(batchOut + kLanes * j);
      // |v| < bound; NaN survives
      const typename Lanes::Mask zeroed = (typename Lanes::Mask)(Lanes::magnitude(v) < bound);
      Lanes::store(batchOut + kLanes * j, zeroed ? zero : v);
      // A zeroed lane is -1 and its complement 0; a surviving lane's complement is -1, so
      // subtracting it counts one. Lane masks -1, 0, 0, -1 over four members give 2.
      survivors -= ~zeroed;
    }
    // One surviving lane sends the whole batch through the inverse.
    bool kept = false;
    for (int l = 0; l < kLanes; ++l) {
      // Whole counts far below 2^53: adding them at once is adding one by one.
      keptCount += static_cast<double>(survivors[l]);
      keptFlags[k + l] = survivors[l] > 0 ? 1 : 0;
      kept = kept || survivors[l] > 0;
    }
    double* out = filtered + k;
    if (!kept) {
      for (int j = 0; j < g; ++j) {
        for (int l = 0; l < kLanes; ++l) out[std::int64_t{j} * area + l] = 0.0;
      }
      continue;
    }
    // The buffers swap roles here: the thresholded coefficients are in batchOut, and the result
    // lands in batchIn.
    haarInverseBatch<kLanes, Stored>(batchOut, batchIn, g);
    for (int j = 0; j < g; ++j) {
      Lanes::storeFiltered(out + std::int64_t{j} * area, Lanes::load(batchIn + kLanes * j));
    }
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

// A null weightImage skips the weight sums, as aggregateBlocks uses it; aLast is inclusive, and a
// range with aLast below aFirst adds nothing.
KOLT_FAST_CLONES void aggregateBlockColumns(const double* block, double mean, const double* weights, int n, int aFirst,
                                      int aLast, double* accumulation, double* weightImage, std::int64_t M) {
  addBlockColumns<true>(block, mean, weights, n, aFirst, aLast, accumulation, weightImage, M);
}

#ifdef KOLT_BASELINE_ONLY
}  // namespace baseline
#endif

}  // namespace kolt
