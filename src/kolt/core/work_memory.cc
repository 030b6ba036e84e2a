/*
 * Computes the byte layout of a call's scratch block, then turns a raw allocation into typed
 * pointers by that layout. The layout step touches no memory: it walks the regions in a fixed
 * order, pushing one running end offset forward, and yields nothing if a size cannot be
 * represented. The caller allocates totalBytes and passes the block with the same layout to the
 * carve step, which adds the stored offsets and initialises a few regions. A region of zero bytes
 * comes out as a null pointer, and later code tests for that.
 */
#include "kolt/core/work_memory.h"

#include <cstring>
#include <limits>

namespace kolt {

namespace {

// Adds `count` elements of `elementBytes` (aligned to `alignment`) to a layout
// under construction, failing on overflow of std::size_t.
class LayoutBuilder {
 public:
  // A failure sticks: later calls do nothing, so a caller can add every region unchecked and test
  // once in finish().
  void add(Region region, std::int64_t count, std::size_t elementBytes, std::size_t alignment) {
    if (!ok_) return;
    const auto start = placeRegion(end_, count, elementBytes, alignment);
    if (!start) {
      ok_ = false;
      return;
    }
    // placeRegion has moved end_ past the region, so the difference is its exact size without the
    // alignment padding before it.
    layout_.regions[static_cast<int>(region)] = {*start, end_ - *start};
  }

  std::optional<WorkMemoryLayout> finish() {
    if (!ok_) return std::nullopt;
    layout_.totalBytes = end_;
    return layout_;
  }

 private:
  WorkMemoryLayout layout_;
  std::size_t end_ = 0;
  bool ok_ = true;
};

}  // namespace

// Writes `end` only after every check has passed, which is what leaves it unchanged on failure.
// With end = 10 and 3 elements of 8 bytes aligned to 8, start is 17 / 8 * 8 = 16 and end becomes
// 40. A count of 0 still succeeds and may move end up to the aligned start. elementBytes and
// alignment must not be 0, as both are divisors.
std::optional<std::size_t> placeRegion(std::size_t& end, std::int64_t count, std::size_t elementBytes,
                                       std::size_t alignment) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Dividing the limit avoids the overflow that multiplying first could cause. The sign needs its
  // own test: with one-byte elements, -1 cast to unsigned can equal the limit and pass.
  if (count < 0 || static_cast<std::uint64_t>(count) > kMax / elementBytes) return std::nullopt;
  const std::size_t bytes = static_cast<std::size_t>(count) * elementBytes;
  // Keeps the rounding up in the next line from wrapping around.
  if (end > kMax - alignment) return std::nullopt;
  const std::size_t start = (end + alignment - 1) / alignment * alignment;
  if (bytes > kMax - start) return std::nullopt;
  end = start + bytes;
  return start;
}

namespace {

template <typename T>
void addRegion(LayoutBuilder& builder, Region region, std::int64_t count) {
  builder.add(region, count, sizeof(T), alignof(T));
}

// T must be the type the region was added with, since the offset is aligned for that type alone.
// An empty region's offset may coincide with the next region's, so null is returned instead of a
// pointer into foreign data.
template <typename T>
T* regionStart(void* block, const WorkMemoryLayout& layout, Region region) {
  if (layout[region].bytes == 0) return nullptr;
  return reinterpret_cast<T*>(static_cast<unsigned char*>(block) + layout[region].offset);
}

}  // namespace

std::optional<WorkMemoryLayout> layoutWorkMemory(const DenoiseParams& params, ProcessingPath path,
                                                 LayoutShape shape) {
  const DerivedSizes sizes = deriveSizes(params);
  const std::int64_t area = sizes.blockArea;
  const std::int64_t cached = sizes.cachedBlocks;
  // Only negative values select the default; a shape of 0 rows really gives an empty cache.
  const std::int64_t storedRows = shape.cacheRows < 0 ? sizes.bandRows : shape.cacheRows;
  const std::int64_t storedCols = shape.cacheCols < 0 ? sizes.blockCols : shape.cacheCols;
  // With no cache this is 0, so every region counted by `stored` gets no bytes and a null pointer.
  const std::int64_t stored = shape.cache ? saturatingProduct(storedRows, storedCols) : 0;
  const std::int64_t group = params.maxGroupSize;
  const bool lists = usesSignificanceLists(path);
  const bool tables = path == ProcessingPath::suppliedGroupTransform;

  LayoutBuilder builder;
  const std::int64_t coefficients = saturatingProduct(stored, area);
  // Floats take half the bytes but keep double alignment, because the carve step hands the region
  // out as a double pointer.
  if (shape.floatSpectra) {
    builder.add(Region::spectra, coefficients, sizeof(float), alignof(double));
  } else {
    addRegion<double>(builder, Region::spectra, coefficients);
  }
  addRegion<double>(builder, Region::blockMeans, stored);
  addRegion<double>(builder, Region::weightImage, shape.weightImage ? sizes.pixelCount : 0);
  addRegion<double>(builder, Region::blockScratch, area);
  addRegion<std::int32_t>(builder, Region::matchIndices, group);
  addRegion<double>(builder, Region::matchDistances, group);
  addRegion<double>(builder, Region::groupCoefficients, group * area);
  addRegion<double>(builder, Region::memberSpectra, group * area);
  addRegion<double>(builder, Region::groupMeans, group);
  addRegion<double>(builder, Region::transformedMeans, group);
  addRegion<double>(builder, Region::transformScratch, sizes.scratchLength);
  if (tables) {
    addRegion<const double*>(builder, Region::groupForwardTable, group);
    addRegion<const double*>(builder, Region::groupInverseTable, group);
  }
  addRegion<double>(builder, Region::aggregationWeights, area);
  addRegion<std::int32_t>(builder, Region::candidateList, sizes.candidateCapacity);
  addRegion<std::uint8_t>(builder, Region::visitedFlags, cached);
  if (lists) addRegion<std::uint8_t>(builder, Region::significantLists, saturatingProduct(stored, area + 1));
  addRegion<std::uint8_t>(builder, Region::keptFlags, area);
  // Sized by bandRows whatever shape.cacheRows says. The carve step writes 2 * searchRadius + 1
  // entries here, so bandRows must not be smaller.
  addRegion<std::int32_t>(builder, Region::slotMap, sizes.bandRows);
  addRegion<double>(builder, Region::matchLower, group);
  addRegion<double>(builder, Region::matchUpper, group);
  addRegion<std::int64_t>(builder, Region::matchSource, group);
  // Stays in double even when the spectra are float, and then takes twice their bytes.
  addRegion<double>(builder, Region::thresholdedSpectra, lists ? saturatingProduct(stored, area) : 0);
  addRegion<double>(builder, Region::groupBatch, kGroupBatchDoubles);
  return builder.finish();
}

// 0 can only mean failure, since the group batch region alone gives every valid layout some bytes.
std::size_t workMemorySize(const DenoiseParams& params, ProcessingPath path) {
  const auto layout = layoutWorkMemory(params, path);
  return layout ? layout->totalBytes : 0;
}

// The layout must have been built from the same params and path, because the loops below write as
// many entries as params implies. Regions not initialised here hold whatever the block held.
WorkMemory carveWorkMemory(void* block, const WorkMemoryLayout& layout, const DenoiseParams& params,
                           ProcessingPath path, double* output, const GroupMatrixLookup& groupMatrices) {
  WorkMemory memory;
  memory.spectra = regionStart<double>(block, layout, Region::spectra);
  memory.blockMeans = regionStart<double>(block, layout, Region::blockMeans);
  memory.weightImage = regionStart<double>(block, layout, Region::weightImage);
  memory.blockScratch = regionStart<double>(block, layout, Region::blockScratch);
  memory.matchIndices = regionStart<std::int32_t>(block, layout, Region::matchIndices);
  memory.matchDistances = regionStart<double>(block, layout, Region::matchDistances);
  memory.groupCoefficients = regionStart<double>(block, layout, Region::groupCoefficients);
  memory.memberSpectra = regionStart<double>(block, layout, Region::memberSpectra);
  memory.groupMeans = regionStart<double>(block, layout, Region::groupMeans);
  memory.transformedMeans = regionStart<double>(block, layout, Region::transformedMeans);
  memory.transformScratch = regionStart<double>(block, layout, Region::transformScratch);
  memory.groupForwardTable = regionStart<const double*>(block, layout, Region::groupForwardTable);
  memory.groupInverseTable = regionStart<const double*>(block, layout, Region::groupInverseTable);
  memory.aggregationWeights = regionStart<double>(block, layout, Region::aggregationWeights);
  memory.candidateList = regionStart<std::int32_t>(block, layout, Region::candidateList);
  memory.visitedFlags = regionStart<std::uint8_t>(block, layout, Region::visitedFlags);
  memory.significantLists = regionStart<std::uint8_t>(block, layout, Region::significantLists);
  memory.keptFlags = regionStart<std::uint8_t>(block, layout, Region::keptFlags);
  memory.slotMap = regionStart<std::int32_t>(block, layout, Region::slotMap);
  memory.matchLower = regionStart<double>(block, layout, Region::matchLower);
  memory.matchUpper = regionStart<double>(block, layout, Region::matchUpper);
  memory.matchSource = regionStart<std::int64_t>(block, layout, Region::matchSource);
  memory.thresholdedSpectra = regionStart<double>(block, layout, Region::thresholdedSpectra);
  memory.groupBatch = regionStart<double>(block, layout, Region::groupBatch);
  for (std::int32_t slot = 0; slot < 2 * params.searchRadius + 1; ++slot) memory.slotMap[slot] = slot;

  // `output` is touched only in this branch, so callers whose layout has no weight image may pass
  // null for it, as the band driver does.
  if (memory.weightImage != nullptr) {
    const std::int64_t pixels = std::int64_t{params.rows} * params.cols;
    for (std::int64_t i = 0; i < pixels; ++i) {
      output[i] = 0.0;
      memory.weightImage[i] = 0.0;
    }
  }
  // With a period of 1 or less the flags stay uninitialised and must not be read.
  if (params.fullSearchPeriod > 1) {
    std::memset(memory.visitedFlags, 0, layout[Region::visitedFlags].bytes);
  }
  if (path == ProcessingPath::suppliedGroupTransform) {
    // Size n sits at index n - 1: for maxGroupSize 8, entries 0, 1, 3 and 7 are set and the others
    // stay unwritten. The tables store just the returned pointers, so the matrices must outlive
    // this memory's use.
    for (std::int64_t n = 1; n <= params.maxGroupSize; n *= 2) {
      memory.groupForwardTable[n - 1] =
          groupMatrices.matrixData(groupMatrices.context, kInGroupForward, static_cast<std::size_t>(n - 1));
    }
    for (std::int64_t n = 1; n <= params.maxGroupSize; n *= 2) {
      memory.groupInverseTable[n - 1] =
          groupMatrices.matrixData(groupMatrices.context, kInGroupInverse, static_cast<std::size_t>(n - 1));
    }
  }
  return memory;
}

}  // namespace kolt
