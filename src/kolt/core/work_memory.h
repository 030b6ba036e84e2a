#pragma once
// The one block of scratch memory of a call, carved into its regions.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kolt/core/denoise_params.h"
#include "kolt/core/host.h"

namespace kolt {

// Regions in the order they are carved.  The two group-matrix tables exist on
// the supplied-group-transform path only, the significance lists on the two
// paths that match prefiltered spectra.
enum class Region : int {
  spectra,
  blockMeans,
  weightImage,
  blockScratch,
  matchIndices,
  matchDistances,
  groupCoefficients,
  memberSpectra,
  groupMeans,
  transformedMeans,
  transformScratch,
  groupForwardTable,
  groupInverseTable,
  aggregationWeights,
  candidateList,
  visitedFlags,
  significantLists,
  keptFlags,
  slotMap,
  matchLower,
  matchUpper,
  matchSource,
  thresholdedSpectra,
  groupBatch,
  count
};

// Two interleaved batches (in and out) of 4 group vectors of up to 64 values.
inline constexpr std::int64_t kGroupBatchDoubles = 2 * 4 * 64;

struct RegionExtent {
  std::size_t offset = 0;  // from the start of the block
  std::size_t bytes = 0;   // 0: the region does not exist on this path
};

// Where every region lies; `totalBytes` is the size of the allocation.  Each
// region starts at the alignment of its element type.
struct WorkMemoryLayout {
  RegionExtent regions[static_cast<int>(Region::count)];
  std::size_t totalBytes = 0;
  const RegionExtent& operator[](Region r) const { return regions[static_cast<int>(r)]; }
};

// Which regions a layout holds.  The one work block of a single-threaded call
// has them all; the parallel mode lays out a shared cache ring of more rows
// with the weight image, and per-thread blocks without either.
struct LayoutShape {
  std::int64_t cacheRows = -1;  // block rows the cache regions hold; -1: bandRows
  std::int64_t cacheCols = -1;  // block columns of each cached row; -1: blockCols
  bool cache = true;            // spectra, means and significance lists
  bool weightImage = true;
  bool floatSpectra = false;    // the spectra in float (the fast engine's cache): half the bytes
};

// Places `count` elements of `elementBytes` at the next multiple of
// `alignment` from `end` and moves `end` past them; nothing (and `end`
// unchanged) when the sizes do not fit in std::size_t.
std::optional<std::size_t> placeRegion(std::size_t& end, std::int64_t count, std::size_t elementBytes,
                                       std::size_t alignment);

// The layout for checked parameters, or nothing when the byte count does not
// fit in std::size_t.
std::optional<WorkMemoryLayout> layoutWorkMemory(const DenoiseParams& params, ProcessingPath path,
                                                 LayoutShape shape = {});

// The byte count of the work block (0 when it cannot be represented).
std::size_t workMemorySize(const DenoiseParams& params, ProcessingPath path);

struct WorkMemory {
  double* spectra = nullptr;  // float values where the layout says floatSpectra
  double* blockMeans = nullptr;
  double* weightImage = nullptr;
  double* blockScratch = nullptr;
  std::int32_t* matchIndices = nullptr;
  double* matchDistances = nullptr;
  double* groupCoefficients = nullptr;
  double* memberSpectra = nullptr;
  double* groupMeans = nullptr;
  double* transformedMeans = nullptr;
  double* transformScratch = nullptr;
  const double** groupForwardTable = nullptr;
  const double** groupInverseTable = nullptr;
  double* aggregationWeights = nullptr;
  std::int32_t* candidateList = nullptr;
  std::uint8_t* visitedFlags = nullptr;
  std::uint8_t* significantLists = nullptr;
  std::uint8_t* keptFlags = nullptr;
  std::int32_t* slotMap = nullptr;  // storage slot of every cache slot
  // Bounds on each match-list distance while it is known only approximately,
  // and where the candidate's data lies (-1 once the distance is exact).
  double* matchLower = nullptr;
  double* matchUpper = nullptr;
  std::int64_t* matchSource = nullptr;
  // On the paths with significance lists: every cached spectrum with its
  // unlisted coefficients set to 0, for the double estimate of the distance.
  double* thresholdedSpectra = nullptr;
  // Room for a batch of group vectors on their way through the Haar transform.
  double* groupBatch = nullptr;
};

// Carves `block` (at least layout.totalBytes, aligned for double), then
// zeroes the output and the weight image in one pass (when the layout has the
// weight image), clears the visited flags when fullSearchPeriod > 1 and, on the
// supplied-group-transform path, fills the group-matrix tables for the group
// sizes 1, 2, 4, ... up to maxGroupSize.  The slot map starts as the identity.
WorkMemory carveWorkMemory(void* block, const WorkMemoryLayout& layout, const DenoiseParams& params,
                           ProcessingPath path, double* output, const GroupMatrixLookup& groupMatrices);

}  // namespace kolt
