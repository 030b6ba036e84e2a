#pragma once
// The decoded inputs of one call, the processing paths, and the sizes derived from them.

#include <atomic>
#include <cstdint>

namespace kolt {

// Positions of the eighteen inputs (zero-based, as the core counts them).
enum InputIndex : int {
  kInImage = 0,
  kInGroupForward,
  kInRefStep,
  kInBlockSize,
  kInMaxGroupSize,
  kInPrefilterFactor,
  kInThresholdFactor,
  kInMatchThreshold,
  kInSearchRadius,
  kInNoiseSigma,
  kInStepSwitchCount,
  kInForwardMatrix,
  kInInverseMatrix,
  kInGroupInverse,
  kInThresholdScale,
  kInAggregationWindow,
  kInPredictiveRadius,
  kInFullSearchPeriod,
  kInputCount,
  // Optional: the number of threads (0: one per core); one thread when absent.
  kInThreads = kInputCount
};

// The name of input k as users see it in messages and help texts.
const char* inputName(int k);

enum class ProcessingPath {
  general,
  firstFixedPair,
  secondFixedPair,
  prefilteredMatching,
  suppliedGroupTransform,
};

const char* pathName(ProcessingPath path);

// The groups of the full-search reference blocks of one walk, kept for
// walks of the same image with the same settings but for the threshold (the
// fast engine's).  A full search's group depends on the blocks' spectra
// alone, not on the threshold, the grid or the group before, so a later walk
// takes a kept group instead of searching again and gets the same bits.
// Optionally the block rows' spectra too (the float cache of whole spectra),
// which depend on the image alone.
struct GroupBook {
  std::int32_t blockCols = 0;
  std::int32_t slots = 0;            // members kept per group: maxGroupSize, at most 64
  std::uint8_t* sizes = nullptr;     // per block position r * blockCols + c; 0 until kept
  std::int32_t* members = nullptr;   // per block position, `slots` cache indices, the reference first
  // Per block row r: its blockCols spectra of blockSize^2 floats at
  // r * blockCols * blockSize^2 and means at r * blockCols, kept once
  // rowStates[r] is kRowKept.  Rows of a walk's bands overlap: a band claims
  // a row (kRowClaimed) before it writes it, and the others compute their own.
  float* spectra = nullptr;
  double* means = nullptr;
  std::atomic<std::uint8_t>* rowStates = nullptr;
  static constexpr std::uint8_t kRowClaimed = 1, kRowKept = 2;
};

// Borrows the caller's arrays for one call; owns nothing.
struct DenoiseParams {
  const double* image = nullptr;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t refStep = 0;
  std::int32_t blockSize = 0;
  std::int32_t maxGroupSize = 0;
  double prefilterFactor = 0.0;
  double thresholdFactor = 0.0;
  double matchThreshold = 0.0;
  std::int32_t searchRadius = 0;
  double noiseSigma = 0.0;
  std::int32_t stepSwitchCount = 0;
  const double* forwardMatrix = nullptr;
  const double* inverseMatrix = nullptr;
  const double* thresholdScale = nullptr;
  const double* aggregationWindow = nullptr;
  std::int32_t predictiveRadius = 0;
  std::int32_t fullSearchPeriod = 0;
  GroupBook* groupBook = nullptr;  // the fast engine's kept groups (none: every group is matched)
};

// Sizes derived once per call.  Counts that can exceed 32 bits on large
// images are 64-bit.
struct DerivedSizes {
  std::int32_t blockArea = 0;   // blockSize^2
  std::int32_t blockCols = 0;   // N - blockSize + 1
  std::int32_t blockRows = 0;   // M - blockSize + 1
  std::int32_t bandRows = 0;    // 2 * searchRadius + 1
  std::int64_t cachedBlocks = 0;       // bandRows * blockCols, one per cache index
  std::int64_t candidateCapacity = 0;  // (2 * predictiveRadius + 1)^2 * maxGroupSize
  std::int64_t scratchLength = 0;      // max(blockArea, maxGroupSize)
  std::int64_t pixelCount = 0;         // M * N
};

// For checked parameters (bandRows * blockCols and blockArea fit in 32 bits);
// the candidate capacity saturates instead of overflowing.
DerivedSizes deriveSizes(const DenoiseParams& params);

// a * b for non-negative a and b, saturated at the largest int64.
std::int64_t saturatingProduct(std::int64_t a, std::int64_t b);

// Whether the path keeps significance lists of prefiltered spectra.
constexpr bool usesSignificanceLists(ProcessingPath path) {
  return path == ProcessingPath::prefilteredMatching ||
         path == ProcessingPath::suppliedGroupTransform;
}

}  // namespace kolt
