#pragma once
// What a processing path is made of, as template parameters, and the state one
// call of the estimate shares between its steps.

#include <cstdint>

#include "kolt/core/accumulation_view.h"
#include "kolt/core/denoise_params.h"
#include "kolt/core/fixed_size.h"
#include "kolt/core/precision.h"
#include "kolt/core/work_memory.h"

namespace kolt {

enum class SpatialTransform { matrix, twoLevelPair, threeLevelPair };
enum class Matching { fullSpectra, prefilteredSpectra };
enum class GroupTransform { haar, suppliedMatrices };

// A path's routine: the block side (kRuntimeSize for the general routine) and
// its three switches, fixed at compile time so that inner loops test no flags.
// The 7 x 7 and 11 x 11 routines form the mean threshold with the nearest
// double to 1/7 or 1/11 instead of dividing; `ReciprocalMeanThreshold` lets a
// test build those routines with the division to compare them bit for bit.
// `Pretest` turns on the double-precision rejection test ahead of the exact
// distance; it never changes a result, and tests turn it off to show that.
// `Arithmetic` is the numeric policy (precision.h): the exact engine's or the fast one's.
template <int N, SpatialTransform Transform, Matching Match, GroupTransform Group,
          bool ReciprocalMeanThreshold = (N == 7 || N == 11), bool Pretest = true,
          class Arithmetic = ExactArithmetic>
struct PathConfig {
  using Wide = typename Arithmetic::Wide;
  using Policy = Arithmetic;
  using Stored = typename Arithmetic::Stored;
  static constexpr int kDistanceLanes = Arithmetic::kDistanceLanes;
  static constexpr int kBlockSize = N;
  static constexpr SpatialTransform kTransform = Transform;
  static constexpr bool kPrefiltered = Match == Matching::prefilteredSpectra;
  static constexpr GroupTransform kGroup = Group;
  static constexpr bool kReciprocalMeanThreshold = ReciprocalMeanThreshold;
  static constexpr bool kPretest = Pretest;
  static_assert(Transform == SpatialTransform::matrix || N == 8, "the fixed pairs are 8-point");
  static_assert(!Pretest || Arithmetic::kPretest, "the pre-test bounds the exact engine's distance only");
};

// The band of cached block rows.  Matching, filtering and aggregation name a
// block by its cache index q = slot * blockCols + column, slot = row mod
// bandRows; that numbering fixes the predictive search's visiting order and
// the seams.  Where the block's data lies is a separate matter: `slotMap`
// gives the storage slot of every slot (the identity on one thread; a wider
// shared ring when several threads work on different reference rows).
// `Stored` is the policy's format of the spectra (precision.h).
template <class Stored>
struct SpectrumCacheOf {
  Stored* spectra = nullptr;
  double* blockMeans = nullptr;
  std::uint8_t* significantLists = nullptr;
  double* thresholdedSpectra = nullptr;  // the lists as dense spectra (zeros elsewhere)
  std::int32_t* slotMap = nullptr;
  std::int32_t writeSlot = 0;
  std::int32_t topSlot = 0;
};

inline constexpr int kMaxMatchSlots = 65;

struct MatchListSlots;  // matching/candidate_row.h

template <class Config>
struct PathContext {
  using Side = BlockSide<Config::kBlockSize>;

  PathContext(const DenoiseParams& p, const WorkMemory& m, double* output)
      : params(p), side(p.blockSize), memory(m), accumulationImage(output) {
    accumulation = wholeImageView(output, m.weightImage, p.rows, p.cols);
    const DerivedSizes sizes = deriveSizes(p);
    blockArea = side.area();
    blockCols = sizes.blockCols;
    blockRows = sizes.blockRows;
    bandRows = sizes.bandRows;
    imageRows = p.rows;
    storedCols = blockCols;
    matchSlots = p.maxGroupSize < kMaxMatchSlots ? p.maxGroupSize : kMaxMatchSlots;
    // The region holds at least as many bytes as the float cache needs.
    cache.spectra = reinterpret_cast<typename Config::Stored*>(m.spectra);
    cache.blockMeans = m.blockMeans;
    cache.significantLists = m.significantLists;
    cache.thresholdedSpectra = m.thresholdedSpectra;
    cache.slotMap = m.slotMap;
  }

  const DenoiseParams& params;
  Side side;
  std::int32_t blockArea = 0;
  std::int32_t blockCols = 0;
  std::int32_t blockRows = 0;
  std::int32_t bandRows = 0;
  std::int64_t imageRows = 0;
  // The block columns whose data is stored: all of them but in the first
  // pass of the parallel mode, which needs only the last few.
  std::int32_t firstCachedCol = 0;
  std::int32_t storedCols = 0;
  std::int64_t matchReference = 0;  // where the current reference block's data lies
  // Slots of the match list in use: maxGroupSize, but at most 65.  Groups
  // have at most 64 blocks, and the list always holds the best candidates in
  // order (distance, then evaluation order), so a longer list changes no group:
  // its 63 best candidates and the count of those below matchThreshold (up to
  // the 64 that matter) are the same; it only costs time in every insertion.
  int matchSlots = 0;
  WorkMemory memory;
  SpectrumCacheOf<typename Config::Stored> cache;
  double* accumulationImage = nullptr;
  // Where aggregation adds: the whole output and weight images, or a band's buffer.
  AccumulationView accumulation;
  // The fast engine's distance routine for this block area, on the vector
  // width the processor has (set by the matching on first use).
  bool (*denseDistance)(const float* A, const float* B, int area, double start, double limit,
                        double& distance) = nullptr;
  // The fast engine's full search along a row of candidates (set with it).
  void (*candidateRow)(const float* A, double refMean, const float* B, const double* means, int count,
                       std::int64_t firstIndex, std::int64_t refIndex, int area,
                       const MatchListSlots& list) = nullptr;

  // Storage index of the block with cache index q.
  std::int64_t storageIndex(std::int64_t q) const {
    const std::int64_t slot = q / blockCols;
    return storedRowStart(static_cast<std::int32_t>(slot)) + (q - slot * blockCols);
  }

  // Storage index of column 0 of a slot's row (the columns follow on).
  std::int64_t storedRowStart(std::int32_t slot) const {
    return std::int64_t{cache.slotMap[slot]} * storedCols - firstCachedCol;
  }
};

// Receives one call per processed reference block.  The default does nothing
// and compiles away; tests pass a recording one.
struct NoObserver {
  void referenceBlock(int /*row*/, int /*col*/, int /*groupSize*/, double /*keptCount*/,
                      int /*stepAfter*/) {}
  // Colour images: channel c's group of the reference block at (row, col),
  // member j's cache index at members[-j].
  void channelGroup(int /*channel*/, int /*row*/, int /*col*/, int /*groupSize*/, const std::int32_t* /*members*/,
                    double /*keptCount*/) {}
};

}  // namespace kolt
