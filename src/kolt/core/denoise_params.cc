/*
 * Turns input positions and processing paths into display text, and derives block counts and
 * buffer sizes from one call's decoded parameters.
 */
#include "kolt/core/denoise_params.h"

#include <cstdlib>
#include <limits>

namespace kolt {

const char* inputName(int k) {
  static constexpr const char* kNames[kInputCount] = {
      "image",        "groupForward",     "refStep",          "blockSize",
      "maxGroupSize", "prefilterFactor",  "thresholdFactor",  "matchThreshold",
      "searchRadius", "noiseSigma",       "stepSwitchCount",  "forwardMatrix",
      "inverseMatrix", "groupInverse",    "thresholdScale",   "aggregationWindow",
      "predictiveRadius", "fullSearchPeriod"};
  // Tested first because kInThreads equals kInputCount, which the range check below would report
  // as an extra input.
  if (k == kInThreads) return "threads";
  return k >= 0 && k < kInputCount ? kNames[k] : "extra input";
}

const char* pathName(ProcessingPath path) {
  switch (path) {
    case ProcessingPath::general: return "general";
    case ProcessingPath::firstFixedPair: return "first fixed pair";
    case ProcessingPath::secondFixedPair: return "second fixed pair";
    case ProcessingPath::prefilteredMatching: return "prefiltered matching";
    case ProcessingPath::suppliedGroupTransform: return "supplied group transform";
  }
  return "unknown";
}

std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (a <= 0 || b <= 0) return 0;
  // Dividing first detects overflow without causing it: the floored quotient is the largest a
  // whose product with b still fits.
  return a > kMax / b ? kMax : a * b;
}

DerivedSizes deriveSizes(const DenoiseParams& params) {
  DerivedSizes sizes;
  sizes.blockArea = params.blockSize * params.blockSize;
  // Counts start positions: 10 columns with blocks of 8 give 3.
  sizes.blockCols = params.cols - params.blockSize + 1;
  sizes.blockRows = params.rows - params.blockSize + 1;
  sizes.bandRows = 2 * params.searchRadius + 1;
  sizes.cachedBlocks = std::int64_t{sizes.bandRows} * sizes.blockCols;
  // Widened before doubling so that a large radius cannot overflow 32 bits; a radius of -3 gives
  // 5.
  const std::int64_t window = std::abs(2 * std::int64_t{params.predictiveRadius} + 1);
  // Radius 2 with groups of 16 gives 5 * 5 * 16 = 400.
  sizes.candidateCapacity = saturatingProduct(saturatingProduct(window, window), params.maxGroupSize);
  sizes.scratchLength = sizes.blockArea > params.maxGroupSize ? sizes.blockArea : params.maxGroupSize;
  sizes.pixelCount = std::int64_t{params.rows} * params.cols;
  return sizes;
}

}  // namespace kolt
