#pragma once
// Hard thresholding of a group in the three-dimensional transform domain.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kolt/core/path_context.h"
#include "kolt/core/precision.h"
#include "kolt/filtering/fast_group_kernels.h"
#include "kolt/transforms/group_transform.h"

namespace kolt {

template <class Config>
void forwardGroupTransform(PathContext<Config>& ctx, double* in, double* out, int g) {
  if constexpr (Config::kGroup == GroupTransform::haar) {
    haarForward(in, out, g);
  } else {
    groupMatrixForward<typename Config::Wide>(ctx.memory.groupForwardTable[g - 1], in, out, g);
  }
}

template <class Config>
void inverseGroupTransform(PathContext<Config>& ctx, double* in, double* out, int g) {
  if constexpr (Config::kGroup == GroupTransform::haar) {
    haarInverse(in, out, g);
  } else {
    groupMatrixInverse<typename Config::Wide>(ctx.memory.groupInverseTable[g - 1], in, out, g);
  }
}

// sqrt(2 ln blockArea) * noiseSigma * thresholdFactor, never rounded to double.
// The logarithm is the library's, taken at run time on every routine: for the
// fixed routines' constant areas a compiler would otherwise fold it with its
// own arithmetic, which can differ in the last bit (ln 49 does with GCC).
template <class Config>
typename Config::Wide baseThreshold(const PathContext<Config>& ctx) {
  using Wide = typename Config::Wide;
  volatile std::int32_t area = ctx.side.area();
  const Wide logArea = std::log(static_cast<Wide>(area));
  return std::sqrt(2 * logArea) * static_cast<Wide>(ctx.params.noiseSigma) *
         static_cast<Wide>(ctx.params.thresholdFactor);
}

template <class Config>
typename Config::Wide meanThreshold(const PathContext<Config>& ctx, typename Config::Wide base) {
  using Wide = typename Config::Wide;
  if constexpr (Config::kReciprocalMeanThreshold) {
    constexpr double kReciprocal = 1.0 / Config::kBlockSize;  // the double nearest 1/7 or 1/11
    return base * static_cast<Wide>(kReciprocal);
  } else if constexpr (Config::kBlockSize == 8) {
    return base * static_cast<Wide>(0.125);
  } else {
    return base / static_cast<Wide>(ctx.side.side());
  }
}

// The test "-t < c and c < t" of a double c against an extended t, as one
// double comparison |c| < u: u is the smallest double not below t (t itself
// when it is a double), since a double lies below t exactly when it lies
// below u.  NaN (of c or t) and a negative t leave every value standing.
template <class Wide>
double zeroingBound(Wide t) {
  double u = static_cast<double>(t);
  if (static_cast<Wide>(u) < t) u = std::nextafter(u, std::numeric_limits<double>::infinity());
  return u;
}

// Zeroes the values strictly inside (-t, t) for t = the extended threshold
// behind `bound`; returns how many survive (NaN survives).
inline int zeroInside(double* values, int count, double bound) {
  int survivors = 0;
  for (int j = 0; j < count; ++j) {
    const bool zeroed = std::fabs(values[j]) < bound;
    values[j] = zeroed ? 0.0 : values[j];
    survivors += zeroed ? 0 : 1;
  }
  return survivors;
}

inline constexpr int kHaarLanes = 4;

// The fast engine's Haar groups go through fusedHaarThreshold
// (fast_group_kernels.h); returns the positions it did (none on other routines).
template <class Config>
int fusedThreshold(PathContext<Config>& ctx, int g, const typename Config::Stored* const* memberSpectrum,
                   typename Config::Wide base, double& keptCount) {
  if constexpr (Config::kGroup != GroupTransform::haar || !std::is_same_v<typename Config::Wide, double>) {
    return 0;
  } else {
    const WorkMemory& mem = ctx.memory;
    return fusedHaarThreshold(memberSpectrum, g, ctx.side.area(), base, ctx.params.thresholdScale, mem.groupBatch,
                              mem.memberSpectra, mem.keptFlags, keptCount);
  }
}

// Filters the g members listed in the match list (member j at slot
// maxGroupSize - 1 - j): leaves their filtered spectra in memberSpectra and
// their filtered means in groupMeans, sets currentStep, returns keptCount.
template <class Config>
double thresholdGroup(PathContext<Config>& ctx, int g, std::int32_t& currentStep) {
  const int area = ctx.side.area();
  const WorkMemory& mem = ctx.memory;
  const std::int32_t* members = mem.matchIndices + (ctx.matchSlots - 1);
  double* coefficients = mem.groupCoefficients;
  double* gather = mem.memberSpectra;  // free until the inverse transforms, unless the fused pass filled it

  // Where each member's data lies; the spectra are gathered from there.
  const typename Config::Stored* memberSpectrum[64];
  for (int j = 0; j < g; ++j) {
    const std::int64_t stored = ctx.storageIndex(members[-j]);
    memberSpectrum[j] = ctx.cache.spectra + stored * area;
    mem.groupMeans[j] = ctx.cache.blockMeans[stored];
  }
  using Wide = typename Config::Wide;
  const Wide base = baseThreshold(ctx);
  double keptCount = 1.0;
  std::memset(mem.keptFlags, 0, static_cast<std::size_t>(area));
  const double* scale = ctx.params.thresholdScale;
  // Positions below `fused` went through forward transform, threshold and
  // inverse transform in one pass (the fast engine's Haar groups).
  const int fused = fusedThreshold(ctx, g, memberSpectrum, base, keptCount);
  if (fused > 0) gather = mem.groupBatch;
  int k = fused;
  if constexpr (Config::kGroup == GroupTransform::haar) {
    // kHaarLanes coefficient positions at a time, interleaved, through the
    // same Haar steps.
    double* batchIn = mem.groupBatch;
    double* batchOut = mem.groupBatch + kHaarLanes * g;
    for (; k + kHaarLanes <= area; k += kHaarLanes) {
      for (int j = 0; j < g; ++j) {
        for (int l = 0; l < kHaarLanes; ++l) batchIn[j * kHaarLanes + l] = memberSpectrum[j][k + l];
      }
      haarForwardBatch<kHaarLanes>(batchIn, batchOut, g);
      for (int l = 0; l < kHaarLanes; ++l) {
        double* c = coefficients + std::int64_t{k + l} * g;
        for (int j = 0; j < g; ++j) c[j] = batchOut[j * kHaarLanes + l];
      }
    }
  }
  for (; k < area; ++k) {
    for (int j = 0; j < g; ++j) gather[j] = memberSpectrum[j][k];
    forwardGroupTransform(ctx, gather, coefficients + std::int64_t{k} * g, g);
  }
  forwardGroupTransform(ctx, mem.groupMeans, mem.transformedMeans, g);

  for (int position = fused; position < area; ++position) {
    const Wide t = base * static_cast<Wide>(scale[position]);
    const int survivors = zeroInside(coefficients + std::int64_t{position} * g, g, zeroingBound(t));
    // Whole counts far below 2^53: adding them at once is adding one by one.
    keptCount += survivors;
    if (survivors > 0) mem.keptFlags[position] = 1;
  }
  // Position 0 of the means (their scaled average) is never tested.
  keptCount += zeroInside(mem.transformedMeans + 1, g - 1, zeroingBound(meanThreshold(ctx, base)));
  currentStep = keptCount < static_cast<double>(ctx.params.stepSwitchCount) ? ctx.side.side() - 1
                                                                            : ctx.params.refStep;

  inverseGroupTransform(ctx, mem.transformedMeans, mem.groupMeans, g);
  double* spectra = mem.memberSpectra;
  double* column = mem.transformScratch;
  k = fused;
  if constexpr (Config::kGroup == GroupTransform::haar) {
    // The same batches on the way back.  A position whose coefficients were
    // all zeroed comes back as exact zeros, as if written directly.
    for (; k + kHaarLanes <= area; k += kHaarLanes) {
      bool kept = false;
      for (int l = 0; l < kHaarLanes; ++l) kept = kept || mem.keptFlags[k + l];
      if (!kept) {
        for (int l = 0; l < kHaarLanes; ++l) {
          for (int j = 0; j < g; ++j) spectra[std::int64_t{j} * area + k + l] = 0.0;
        }
        continue;
      }
      double* batchIn = mem.groupBatch;
      double* batchOut = mem.groupBatch + kHaarLanes * g;
      for (int l = 0; l < kHaarLanes; ++l) {
        const double* c = coefficients + std::int64_t{k + l} * g;
        for (int j = 0; j < g; ++j) batchIn[j * kHaarLanes + l] = c[j];
      }
      haarInverseBatch<kHaarLanes>(batchIn, batchOut, g);
      for (int j = 0; j < g; ++j) {
        for (int l = 0; l < kHaarLanes; ++l) spectra[std::int64_t{j} * area + k + l] = batchOut[j * kHaarLanes + l];
      }
    }
  }
  for (; k < area; ++k) {
    if (mem.keptFlags[k]) {
      inverseGroupTransform(ctx, coefficients + std::int64_t{k} * g, column, g);
      for (int j = 0; j < g; ++j) spectra[std::int64_t{j} * area + k] = column[j];
    } else {
      for (int j = 0; j < g; ++j) spectra[std::int64_t{j} * area + k] = 0.0;
    }
  }
  return keptCount;
}

}  // namespace kolt
