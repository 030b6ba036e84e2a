// The one work block: region order, sizes and alignment on every path, the
// byte count in 64 bits, and what carving clears and fills.

#include "kolt/core/work_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "kolt/core/denoise_params.h"

namespace kolt {
namespace {

struct Shape {
  const char* what;
  ProcessingPath path;
  int rows, cols, blockSize, searchRadius, maxGroupSize, predictiveRadius, fullSearchPeriod;
};

// Sets just the fields that determine region sizes and carving. Image and matrix pointers keep
// their defaults, so the result is fit for layout and carving but not for a denoising run.
DenoiseParams paramsFor(const Shape& s) {
  DenoiseParams p;
  p.rows = s.rows;
  p.cols = s.cols;
  p.blockSize = s.blockSize;
  p.searchRadius = s.searchRadius;
  p.maxGroupSize = s.maxGroupSize;
  p.predictiveRadius = s.predictiveRadius;
  p.fullSearchPeriod = s.fullSearchPeriod;
  return p;
}

using P = ProcessingPath;
// Positions matter: tests below take entry 0 as the small general case and the last entry as the
// one beyond 32 bits, so new shapes belong in between. The two leading 5 x 5 entries have
// blockArea 25 with maxGroupSize 8 and 64, so each side of max(B, G) decides the transform scratch
// once.
const Shape kShapes[] = {
    {"general 5 x 5, maxGroupSize below blockArea", P::general, 16, 19, 5, 3, 8, 2, 3},
    {"general 5 x 5, maxGroupSize above blockArea", P::general, 16, 19, 5, 3, 64, 0, 1},
    {"general 7 x 7, odd maxGroupSize", P::general, 20, 23, 7, 2, 5, 1, 2},
    {"general 8 x 8, maxGroupSize 1", P::general, 12, 12, 8, 1, 1, 3, 1},
    {"general 1 x 1, searchRadius 0", P::general, 3, 4, 1, 0, 2, 0, 4},
    {"first fixed pair", P::firstFixedPair, 16, 21, 8, 4, 16, 2, 2},
    {"second fixed pair", P::secondFixedPair, 16, 21, 8, 4, 16, 2, 1},
    {"prefiltered 5 x 5", P::prefilteredMatching, 16, 19, 5, 3, 5, 2, 3},
    {"prefiltered 11 x 11", P::prefilteredMatching, 24, 30, 11, 5, 32, 1, 2},
    {"supplied group transform, maxGroupSize 5", P::suppliedGroupTransform, 16, 19, 8, 3, 5, 2, 3},
    {"supplied group transform, maxGroupSize 64", P::suppliedGroupTransform, 16, 19, 8, 3, 64, 1, 1},
    // Far beyond the 32-bit count: only laid out, never allocated.
    {"70000 x 70000 image", P::general, 70000, 70000, 8, 8, 16, 2, 3},
};

struct ExpectedRegion {
  Region region;
  std::uint64_t count;
  std::uint64_t elementBytes;  // also the alignment
};

// The regions of the path in carving order, with their element counts.  The
// cache regions hold `shape.cacheRows` block rows (bandRows by default) or
// nothing; the weight image may be left out; the spectra may be float.
std::vector<ExpectedRegion> expectedRegions(const Shape& s, const LayoutShape& shape = {}) {
  // For the first shape (16 x 19, block 5, search radius 3, group 8, predictive radius 2) this
  // gives B = 25, W = 15 block columns, S = 7 band rows, MN = 304, Q = 25 and Pm = 25.
  const std::uint64_t B = std::uint64_t(s.blockSize) * s.blockSize;
  const std::uint64_t W = s.cols - s.blockSize + 1;
  const std::uint64_t S = 2 * s.searchRadius + 1;
  const std::uint64_t MN = shape.weightImage ? std::uint64_t(s.rows) * s.cols : 0;
  const std::uint64_t G = s.maxGroupSize;
  const std::uint64_t Q = std::uint64_t(2 * s.predictiveRadius + 1) * (2 * s.predictiveRadius + 1);
  const std::uint64_t Pm = B > G ? B : G;
  const std::uint64_t storedCols = shape.cacheCols < 0 ? W : std::uint64_t(shape.cacheCols);
  // A negative cacheRows or cacheCols means the full extent, S or W. Without a cache the count is
  // 0, yet the region stays in the list, so its empty extent is still checked for offset and
  // order.
  const std::uint64_t stored =
      !shape.cache ? 0 : (shape.cacheRows < 0 ? S : std::uint64_t(shape.cacheRows)) * storedCols;
  const bool tables = s.path == P::suppliedGroupTransform;
  const bool lists = tables || s.path == P::prefilteredMatching;
  std::vector<ExpectedRegion> r = {
      {Region::spectra, stored * B, shape.floatSpectra ? 4u : 8u},  {Region::blockMeans, stored, 8},
      {Region::weightImage, MN, 8},      {Region::blockScratch, B, 8},
      {Region::matchIndices, G, 4},      {Region::matchDistances, G, 8},
      {Region::groupCoefficients, G * B, 8}, {Region::memberSpectra, G * B, 8},
      {Region::groupMeans, G, 8},        {Region::transformedMeans, G, 8},
      {Region::transformScratch, Pm, 8},
  };
  // The tables have to be pushed here, between the transform scratch and the aggregation weights,
  // because the layout test derives each expected offset from the end of the entry before it.
  if (tables) {
    r.push_back({Region::groupForwardTable, G, 8});
    r.push_back({Region::groupInverseTable, G, 8});
  }
  r.push_back({Region::aggregationWeights, B, 8});
  r.push_back({Region::candidateList, Q * G, 4});
  r.push_back({Region::visitedFlags, S * W, 1});
  // Each block takes B + 1 bytes: a count, then room for up to B coefficient indices. The largest
  // block here, 11 x 11, has 121 coefficients, so both count and index fit in a byte.
  if (lists) r.push_back({Region::significantLists, stored * (B + 1), 1});
  r.push_back({Region::keptFlags, B, 1});
  r.push_back({Region::slotMap, S, 4});  // where each cache slot's row is stored
  // Bounds and sources of the match list's estimated distances.
  r.push_back({Region::matchLower, G, 8});
  r.push_back({Region::matchUpper, G, 8});
  r.push_back({Region::matchSource, G, 8});
  if (lists) r.push_back({Region::thresholdedSpectra, stored * B, 8});  // the lists as dense spectra
  r.push_back({Region::groupBatch, 512, 8});  // interleaved Haar batches
  return r;
}

// The byte count of the unaligned layout with 8-byte table entries, the slot
// map of the cache ring, the bounds of estimated match-list distances and,
// with significance lists, the thresholded spectra.
std::uint64_t formulaBytes(const Shape& s) {
  const std::uint64_t B = std::uint64_t(s.blockSize) * s.blockSize;
  const std::uint64_t W = s.cols - s.blockSize + 1;
  const std::uint64_t S = 2 * s.searchRadius + 1;
  const std::uint64_t MN = std::uint64_t(s.rows) * s.cols;
  const std::uint64_t G = s.maxGroupSize;
  const std::uint64_t Q = std::uint64_t(2 * s.predictiveRadius + 1) * (2 * s.predictiveRadius + 1);
  const std::uint64_t Pm = B > G ? B : G;
  // Terms are merged by size: 9 S W is a block mean plus a visited flag, 17 B is the scratch
  // block, the aggregation weights and the kept flags, and 28 G is the match indices (4) with the
  // match distances and two mean arrays (8 each). The first shape gives 29226 here and 33542 after
  // the additions below.
  std::uint64_t bytes = 8 * S * W * B + 9 * S * W + 8 * MN + 17 * B + 16 * G * B + 28 * G + 4 * Q * G + 8 * Pm;
  if (s.path == P::prefilteredMatching || s.path == P::suppliedGroupTransform) bytes += S * W * (B + 1);
  if (s.path == P::suppliedGroupTransform) bytes += 2 * 8 * G;
  const bool lists = s.path == P::prefilteredMatching || s.path == P::suppliedGroupTransform;
  return bytes + 4 * S + 24 * G + (lists ? 8 * S * W * B : 0) + 8 * 512;
}

struct NamedShape {
  const char* what;
  LayoutShape shape;
};

// The initializers are positional: cache rows, cache columns, cache present, weight image present,
// float spectra. Expected sizes are computed from the same fields by name, so a reordering of
// LayoutShape would have to be carried over here.
const NamedShape kLayoutShapes[] = {
    {"one block for the call", {}},
    {"cache of two block rows", {2, -1, true, true}},
    {"cache of the last three block columns, no weight image", {-1, 3, true, false}},
    {"no cache, no weight image", {-1, -1, false, false}},
    {"the fast engine's band: spectra in float, no weight image", {-1, -1, true, false, true}},
};

// Walks the expected regions in order and rebuilds every offset from the previous region's end,
// which proves order, alignment and absence of overlap together. Every layout shape is crossed
// with every path shape.
TEST(WorkMemoryLayout, RegionsFollowInOrderAlignedWithoutOverlap) {
  for (const NamedShape& shape : kLayoutShapes) {
    for (const Shape& s : kShapes) {
      const auto layout = layoutWorkMemory(paramsFor(s), s.path, shape.shape);
      ASSERT_TRUE(layout.has_value()) << s.what << ", " << shape.what;
      const auto expected = expectedRegions(s, shape.shape);
      std::uint64_t end = 0, sum = 0;
      bool present[static_cast<int>(Region::count)] = {};
      for (const ExpectedRegion& e : expected) {
        const RegionExtent& got = (*layout)[e.region];
        present[static_cast<int>(e.region)] = true;
        // Rounds the previous end up to the element size. Five 4-byte match indices starting at
        // offset 0 would end at 20, and the 8-byte distances after them would then start at (20 +
        // 7) / 8 * 8 = 24.
        const std::uint64_t aligned = (end + e.elementBytes - 1) / e.elementBytes * e.elementBytes;
        const int r = static_cast<int>(e.region);
        EXPECT_EQ(got.offset, aligned) << s.what << ", " << shape.what << ", region " << r;
        EXPECT_EQ(got.offset % e.elementBytes, 0u) << s.what << ", " << shape.what << ", region " << r;
        EXPECT_EQ(got.bytes, e.count * e.elementBytes) << s.what << ", " << shape.what << ", region " << r;
        end = got.offset + got.bytes;
        sum += got.bytes;
      }
      // Regions that the path does not use must still have an entry, with zero bytes, since
      // carving turns an empty extent into a null pointer.
      for (int r = 0; r < static_cast<int>(Region::count); ++r) {
        if (!present[r]) {
          EXPECT_EQ(layout->regions[r].bytes, 0u) << s.what << ": region " << r << " is not on this path";
        }
      }
      EXPECT_EQ(layout->totalBytes, end) << s.what << ", " << shape.what;
      // Alignment is at most 8, so a region can add no more than 7 bytes of padding; the strict
      // bound of 8 per region therefore holds even if all of them need it.
      EXPECT_LT(layout->totalBytes - sum, 8u * expected.size()) << s.what << ": padding only for alignment";
      // The closed formula assumes a full cache and a weight image. cacheCols and floatSpectra are
      // not tested here: the entries that set them also drop the weight image and are skipped for
      // that reason. An entry that sets one and keeps the image would need a wider condition.
      if (shape.shape.cacheRows < 0 && shape.shape.cache && shape.shape.weightImage) {
        EXPECT_EQ(sum, formulaBytes(s)) << s.what;
        EXPECT_EQ(workMemorySize(paramsFor(s), s.path), layout->totalBytes) << s.what;
      }
    }
  }
}

TEST(WorkMemoryLayout, ByteCountBeyond32BitsIsExact) {
  const Shape& large = kShapes[std::size(kShapes) - 1];
  // The weight image alone takes 8 * 70000 * 70000 = 39.2e9 bytes, well past 2^32. The comparison
  // with the formula is >= because the formula leaves out alignment padding.
  const std::uint64_t bytes = workMemorySize(paramsFor(large), large.path);
  EXPECT_GT(bytes, std::uint64_t{1} << 32);
  EXPECT_GE(bytes, formulaBytes(large));
}

TEST(WorkMemoryLayout, HeightEntersOnlyThroughThePixelCount) {
  Shape low = kShapes[0], high = kShapes[0];
  // Only the row count differs, 48 against 16. The cache holds a band of 2R + 1 block rows
  // whatever the image height, so the weight image alone may grow, here from 2432 to 7296 bytes.
  high.rows = 3 * low.rows;
  const auto a = layoutWorkMemory(paramsFor(low), low.path);
  const auto b = layoutWorkMemory(paramsFor(high), high.path);
  ASSERT_TRUE(a && b);
  for (int r = 0; r < static_cast<int>(Region::count); ++r) {
    if (r == static_cast<int>(Region::weightImage)) {
      EXPECT_EQ(b->regions[r].bytes, 3 * a->regions[r].bytes);
    } else {
      EXPECT_EQ(b->regions[r].bytes, a->regions[r].bytes) << "region " << r;
    }
  }
}

TEST(WorkMemoryLayout, UnrepresentableSizeGivesNothing) {
  DenoiseParams p = paramsFor(kShapes[0]);
  // 2r + 1 is 2^32 - 3, already too large for int. Its square still fits in 64 unsigned bits, and
  // the factor maxGroupSize = 8 is what overflows, so a check on the square alone would not catch
  // this case.
  p.predictiveRadius = 2147483646;  // (2r + 1)^2 * maxGroupSize exceeds 64 bits
  EXPECT_FALSE(layoutWorkMemory(p, P::general).has_value());
  EXPECT_EQ(workMemorySize(p, P::general), 0u);
}

// Records every lookup and answers with a distinct address per (input, index).
struct RecordingLookup {
  std::vector<std::pair<int, std::size_t>> calls;
  // 64 entries per input cover the largest index asked for, maxGroupSize - 1 = 63. A new shape
  // with a larger group needs more room here.
  double storage[2][64] = {};

  const double* answer(int input, std::size_t index) const { return &storage[input == kInGroupForward ? 0 : 1][index]; }

  GroupMatrixLookup lookup() {
    GroupMatrixLookup l;
    l.context = this;
    // The callback captures nothing and reaches the recorder through context, so the recorder must
    // outlive the lookup. Casting away const is valid because the tests create their recorders as
    // non-const objects.
    l.matrixData = [](const void* context, int input, std::size_t index) -> const double* {
      auto& self = *const_cast<RecordingLookup*>(static_cast<const RecordingLookup*>(context));
      self.calls.emplace_back(input, index);
      return self.answer(input, index);
    };
    return l;
  }
};

// Nonzero on purpose, so that bytes carving leaves alone can be told from bytes it clears.
constexpr unsigned char kFill = 0xA5;

TEST(CarveWorkMemory, PointsIntoTheBlockAndSetsTheInitialContents) {
  for (const Shape& s : kShapes) {
    if (std::uint64_t(s.rows) * s.cols > 100000) continue;  // laid out only
    const DenoiseParams p = paramsFor(s);
    const auto layout = layoutWorkMemory(p, s.path);
    ASSERT_TRUE(layout.has_value()) << s.what;
    // Storage made of doubles gives the block the 8-byte alignment its widest regions need; the
    // byte count is rounded up to whole doubles.
    std::vector<double> storage((layout->totalBytes + 7) / 8);
    unsigned char* block = reinterpret_cast<unsigned char*>(storage.data());
    // The vector starts zeroed, which would hide a region that carving fails to clear, so the
    // block is overwritten with the fill pattern first.
    std::memset(block, kFill, layout->totalBytes);
    std::vector<double> output(std::size_t(s.rows) * s.cols, -1.0);
    RecordingLookup recorder;

    const WorkMemory m = carveWorkMemory(block, *layout, p, s.path, output.data(), recorder.lookup());

    // An empty region must come back as a null pointer, not as an address inside the block.
    const auto at = [&](Region r) -> const void* {
      return (*layout)[r].bytes == 0 ? nullptr : block + (*layout)[r].offset;
    };
    EXPECT_EQ(m.spectra, at(Region::spectra)) << s.what;
    EXPECT_EQ(m.blockMeans, at(Region::blockMeans)) << s.what;
    EXPECT_EQ(m.weightImage, at(Region::weightImage)) << s.what;
    EXPECT_EQ(m.blockScratch, at(Region::blockScratch)) << s.what;
    EXPECT_EQ(m.matchIndices, at(Region::matchIndices)) << s.what;
    EXPECT_EQ(m.matchDistances, at(Region::matchDistances)) << s.what;
    EXPECT_EQ(m.groupCoefficients, at(Region::groupCoefficients)) << s.what;
    EXPECT_EQ(m.memberSpectra, at(Region::memberSpectra)) << s.what;
    EXPECT_EQ(m.groupMeans, at(Region::groupMeans)) << s.what;
    EXPECT_EQ(m.transformedMeans, at(Region::transformedMeans)) << s.what;
    EXPECT_EQ(m.transformScratch, at(Region::transformScratch)) << s.what;
    EXPECT_EQ(m.groupForwardTable, at(Region::groupForwardTable)) << s.what;
    EXPECT_EQ(m.groupInverseTable, at(Region::groupInverseTable)) << s.what;
    EXPECT_EQ(m.aggregationWeights, at(Region::aggregationWeights)) << s.what;
    EXPECT_EQ(m.candidateList, at(Region::candidateList)) << s.what;
    EXPECT_EQ(m.visitedFlags, at(Region::visitedFlags)) << s.what;
    EXPECT_EQ(m.significantLists, at(Region::significantLists)) << s.what;
    EXPECT_EQ(m.keptFlags, at(Region::keptFlags)) << s.what;
    EXPECT_EQ(m.slotMap, at(Region::slotMap)) << s.what;
    for (int slot = 0; slot < 2 * s.searchRadius + 1; ++slot) {
      EXPECT_EQ(m.slotMap[slot], slot) << s.what << ": the slot map starts as the identity";
    }

    for (std::size_t i = 0; i < output.size(); ++i) {
      ASSERT_EQ(output[i], 0.0) << s.what << ", pixel " << i;
      ASSERT_EQ(m.weightImage[i], 0.0) << s.what << ", pixel " << i;
    }
    // Cleared only where some reference block takes the predictive search.
    const unsigned char flagsExpected = s.fullSearchPeriod > 1 ? 0 : kFill;
    for (std::size_t i = 0; i < (*layout)[Region::visitedFlags].bytes; ++i) {
      ASSERT_EQ(m.visitedFlags[i], flagsExpected) << s.what << ", flag " << i;
    }

    if (s.path != P::suppliedGroupTransform) {
      EXPECT_TRUE(recorder.calls.empty()) << s.what;
      continue;
    }
    // Group sizes 1, 2, 4, ... up to maxGroupSize, the whole forward table first.
    std::vector<std::pair<int, std::size_t>> expectedCalls;
    // With maxGroupSize 5 the sizes are 1, 2 and 4, so indices 0, 1, 3 are looked up for the
    // forward table and then again for the inverse one.
    for (int input : {int(kInGroupForward), int(kInGroupInverse)})
      for (int n = 1; n <= s.maxGroupSize; n *= 2) expectedCalls.emplace_back(input, std::size_t(n - 1));
    EXPECT_EQ(recorder.calls, expectedCalls) << s.what;
    for (int e = 0; e < s.maxGroupSize; ++e) {
      // For e = 3, 4 & 3 is 0 and the entry is filled; for e = 4, 5 & 4 is 4 and it stays unset.
      const bool filled = ((e + 1) & e) == 0;  // e + 1 a power of two
      for (int input : {int(kInGroupForward), int(kInGroupInverse)}) {
        const double* const* table = input == kInGroupForward ? m.groupForwardTable : m.groupInverseTable;
        if (filled) {
          EXPECT_EQ(table[e], recorder.answer(input, std::size_t(e))) << s.what << ", entry " << e;
        } else {
          unsigned char bytes[sizeof(const double*)];
          // An unset entry holds fill bytes and not a valid pointer, so its bytes are copied out
          // and compared instead of reading it as a pointer.
          std::memcpy(bytes, &table[e], sizeof bytes);
          for (unsigned char byte : bytes) EXPECT_EQ(byte, kFill) << s.what << ", entry " << e << " must stay unset";
        }
      }
    }
  }
}

// A block without the weight image leaves the output alone (it may be null).
TEST(CarveWorkMemory, WithoutTheWeightImageTouchesNoOutput) {
  for (const Shape& s : kShapes) {
    if (std::uint64_t(s.rows) * s.cols > 100000) continue;
    const DenoiseParams p = paramsFor(s);
    const auto layout = layoutWorkMemory(p, s.path, {-1, -1, false, false});
    ASSERT_TRUE(layout.has_value()) << s.what;
    std::vector<double> storage((layout->totalBytes + 7) / 8);
    RecordingLookup recorder;
    // The output is null here, so carving may clear it only when the layout has a weight image.
    const WorkMemory m = carveWorkMemory(storage.data(), *layout, p, s.path, nullptr, recorder.lookup());
    EXPECT_EQ(m.weightImage, nullptr) << s.what;
    EXPECT_EQ(m.spectra, nullptr) << s.what;
    EXPECT_EQ(m.blockMeans, nullptr) << s.what;
    EXPECT_EQ(m.significantLists, nullptr) << s.what;
    // The visited flags cover the S * W band positions whether or not spectra are cached, so they
    // remain in a block without a cache.
    EXPECT_NE(m.visitedFlags, nullptr) << s.what;
  }
}

}  // namespace
}  // namespace kolt
