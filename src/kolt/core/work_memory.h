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
  count
};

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

// The layout for checked parameters, or nothing when the byte count does not
// fit in std::size_t.
std::optional<WorkMemoryLayout> layoutWorkMemory(const DenoiseParams& params, ProcessingPath path);

// The byte count of the work block (0 when it cannot be represented).
std::size_t workMemorySize(const DenoiseParams& params, ProcessingPath path);

struct WorkMemory {
  double* spectra = nullptr;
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
};

// Carves `block` (at least workMemorySize bytes, aligned for double), then
// zeroes the output and the weight image in one pass, clears the visited flags
// when fullSearchPeriod > 1 and, on the supplied-group-transform path, fills
// the group-matrix tables for the group sizes 1, 2, 4, ... up to maxGroupSize.
WorkMemory carveWorkMemory(void* block, const WorkMemoryLayout& layout, const DenoiseParams& params,
                           ProcessingPath path, double* output, const GroupMatrixLookup& groupMatrices);

}  // namespace kolt
