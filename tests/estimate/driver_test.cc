// The walk over block rows and the adaptive grid of reference blocks, seen
// through the observer; the work block and the final quotient.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "estimate_fixture.h"
#include "kolt/engine/path_routines.h"

namespace kolt::test {
namespace {

using General = GeneralRoutine<kRuntimeSize>;

std::vector<std::pair<int, int>> positions(const std::vector<Visit>& visits) {
  std::vector<std::pair<int, int>> result;
  for (const Visit& v : visits) result.emplace_back(v.row, v.col);
  return result;
}

std::vector<int> columnsOfRow(const std::vector<Visit>& visits, int row) {
  std::vector<int> cols;
  for (const Visit& v : visits) {
    if (v.row == row) cols.push_back(v.col);
  }
  return cols;
}

// The reference positions the stepping rule gives when each processed block
// leaves the step that the observer reported for it.
std::vector<std::pair<int, int>> gridFromSteps(const std::vector<Visit>& visits, int H, int W, int refStep) {
  std::vector<std::pair<int, int>> grid;
  std::size_t next = 0;
  int step = refStep;
  int rowCounter = refStep - 1;
  for (int r = 0; r < H; ++r) {
    if (!(++rowCounter >= step || r == H - 1)) continue;
    rowCounter = 0;
    int colCounter = step - 1;
    for (int c = 0; c < W; ++c) {
      if (!(++colCounter >= step || c == W - 1)) continue;
      grid.emplace_back(r, c);
      if (next >= visits.size()) return grid;
      step = visits[next++].stepAfter;
      colCounter = 0;
    }
  }
  return grid;
}

// 8 x 8 blocks, refStep 3 and W = 20: every group keeps enough, or only the
// one at column 6 keeps too few (its block is flat and the group is the
// block alone, so nothing survives the threshold).
TEST(ReferenceGrid, ColumnsOfARowFollowTheStepOfTheLastGroup) {
  struct Case {
    bool flatAtColumnSix;
    std::vector<int> columns;
  };
  const Case cases[] = {{false, {0, 3, 6, 9, 12, 15, 18, 19}}, {true, {0, 3, 6, 13, 16, 19}}};
  for (const Case& c : cases) {
    Problem problem(8, 27, 8);
    problem.image = texturedImage(8, 27, 5);
    if (c.flatAtColumnSix) {
      for (int j = 6; j < 14; ++j) {
        for (int i = 0; i < 8; ++i) problem.image[i + j * 8] = 0.5;
      }
    }
    problem.scalars.refStep = 3;
    problem.scalars.searchRadius = 0;
    problem.scalars.noiseSigma = 1e-6;
    problem.scalars.stepSwitchCount = 2;
    const Estimate e = runEstimate<GeneralRoutine<8>>(problem, ProcessingPath::general);
    EXPECT_EQ(columnsOfRow(e.visits, 0), c.columns) << "flat at column 6: " << c.flatAtColumnSix;
    for (const Visit& v : e.visits) {
      EXPECT_EQ(v.groupSize, 1);
      EXPECT_EQ(v.stepAfter, c.flatAtColumnSix && v.col == 6 ? 7 : 3) << v;
    }
  }
}

// Grids whose expected positions are stated outright.
TEST(ReferenceGrid, FixedGridsOfRegularSteps) {
  struct Case {
    const char* what;
    int rows, cols, n, refStep, stepSwitchCount;
    std::vector<std::pair<int, int>> expected;
  };
  const Case cases[] = {
      {"H = 1: the only row is the first and the last", 4, 9, 4, 2, 0, {{0, 0}, {0, 2}, {0, 4}, {0, 5}}},
      {"W = 1: column 0 in every reference row", 9, 4, 4, 2, 0, {{0, 0}, {2, 0}, {4, 0}, {5, 0}}},
      {"a single block position", 4, 4, 4, 3, 0, {{0, 0}}},
      {"refStep beyond H and W: the four corners", 9, 10, 4, 20, 1, {{0, 0}, {0, 6}, {5, 0}, {5, 6}}},
      {"refStep 1: every position", 5, 6, 4, 1, 0, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
  };
  for (const Case& c : cases) {
    Problem problem(c.rows, c.cols, c.n);
    problem.image = texturedImage(c.rows, c.cols, 3);
    problem.scalars.refStep = c.refStep;
    problem.scalars.stepSwitchCount = c.stepSwitchCount;
    problem.scalars.searchRadius = std::min(2, c.rows - c.n + 1);
    const Estimate e = runEstimate<General>(problem, ProcessingPath::general);
    EXPECT_EQ(positions(e.visits), c.expected) << c.what;
    for (double v : e.output) EXPECT_TRUE(std::isfinite(v)) << c.what;
  }
}

// With a count nobody reaches every step after the first block is
// blockSize - 1, rows and columns alike; the grid still ends on the last row
// and the last column.
TEST(ReferenceGrid, UnreachableCountSwitchesToBlockSizeMinusOne) {
  Problem problem(20, 22, 4);
  problem.image = texturedImage(20, 22, 8);
  problem.scalars.refStep = 2;
  problem.scalars.stepSwitchCount = 1 << 30;
  const Estimate e = runEstimate<General>(problem, ProcessingPath::general);
  const std::vector<std::pair<int, int>> expected = {
      {0, 0},   {0, 3},   {0, 6},   {0, 9},  {0, 12},  {0, 15},  {0, 18},  //
      {3, 0},   {3, 3},   {3, 6},   {3, 9},  {3, 12},  {3, 15},  {3, 18},  //
      {6, 0},   {6, 3},   {6, 6},   {6, 9},  {6, 12},  {6, 15},  {6, 18},  //
      {9, 0},   {9, 3},   {9, 6},   {9, 9},  {9, 12},  {9, 15},  {9, 18},  //
      {12, 0},  {12, 3},  {12, 6},  {12, 9}, {12, 12}, {12, 15}, {12, 18}, {15, 0},  {15, 3},  {15, 6}, {15, 9},
      {15, 12}, {15, 15}, {15, 18}, {16, 0}, {16, 3},  {16, 6},  {16, 9},  {16, 12}, {16, 15}, {16, 18}};
  // Block row 0 starts with refStep 2: column 0 is processed, then column 3
  // (step 3), ...; block row 16 = H - 1 follows row 15 only because it is last.
  EXPECT_EQ(positions(e.visits), expected);
}

// Mixed steps on a textured image: the positions are those the stepping rule
// gives for the steps the groups reported, the first row starts from
// refStep, and both steps occur.
TEST(ReferenceGrid, MixedStepsFollowTheRule) {
  for (const int refStep : {1, 2, 3, 5}) {
    Problem problem(30, 33, 5);
    problem.image = texturedImage(30, 33, 40 + refStep);
    problem.scalars.refStep = refStep;
    problem.scalars.noiseSigma = 0.05;
    problem.scalars.stepSwitchCount = 40;
    problem.scalars.matchThreshold = 0.8;
    const Estimate e = runEstimate<General>(problem, ProcessingPath::general);
    EXPECT_EQ(positions(e.visits), gridFromSteps(e.visits, 26, 29, refStep)) << "refStep " << refStep;
    std::set<int> steps;
    for (const Visit& v : e.visits) steps.insert(v.stepAfter);
    EXPECT_EQ(steps.size(), 2u) << "refStep " << refStep;
    for (double v : e.output) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
  }
}

// The work block: one allocation of the layout's size, one release, nothing else.
TEST(Driver, OneAllocationOfTheLayoutSizeAndOneRelease) {
  struct Counting {
    int allocations = 0, releases = 0;
    std::size_t bytes = 0;
    void* block = nullptr;
  } counting;
  HostAllocator allocator;
  allocator.context = &counting;
  allocator.allocate = [](void* context, std::size_t bytes) -> void* {
    auto* c = static_cast<Counting*>(context);
    ++c->allocations;
    c->bytes = bytes;
    c->block = std::malloc(bytes);
    return c->block;
  };
  allocator.release = [](void* context, void* block) {
    auto* c = static_cast<Counting*>(context);
    ++c->releases;
    EXPECT_EQ(block, c->block);
    std::free(block);
  };
  Problem problem(20, 21, 4);
  problem.image = texturedImage(20, 21, 9);
  const DenoiseParams params = problem.params();
  std::vector<double> output(20 * 21, -1.0);
  EXPECT_EQ(runPath<General>(params, ProcessingPath::general, output.data(), allocator, {}), DenoiseStatus::done);
  EXPECT_EQ(counting.allocations, 1);
  EXPECT_EQ(counting.releases, 1);
  EXPECT_EQ(counting.bytes, workMemorySize(params, ProcessingPath::general));
}

TEST(Driver, FailedAllocationLeavesTheOutputAlone) {
  HostAllocator allocator;
  allocator.allocate = [](void*, std::size_t) -> void* { return nullptr; };
  allocator.release = [](void*, void*) { ADD_FAILURE() << "released a block never obtained"; };
  Problem problem(12, 12, 4);
  const DenoiseParams params = problem.params();
  std::vector<double> output(144, -1.0);
  EXPECT_EQ(runPath<General>(params, ProcessingPath::general, output.data(), allocator, {}),
            DenoiseStatus::workMemoryUnavailable);
  for (double v : output) EXPECT_EQ(v, -1.0);
}

// Pixels that no block weights end as 0/0 (refStep beyond blockSize leaves
// gaps); the quotient has no guard.
TEST(Driver, PixelsWithoutWeightBecomeNaN) {
  Problem problem(4, 16, 4);
  problem.image = texturedImage(4, 16, 2);
  problem.scalars.refStep = 6;
  problem.scalars.stepSwitchCount = 0;
  problem.scalars.searchRadius = 0;
  const Estimate e = runEstimate<General>(problem, ProcessingPath::general);
  EXPECT_EQ(columnsOfRow(e.visits, 0), (std::vector<int>{0, 6, 12}));
  for (int j = 0; j < 16; ++j) {
    const bool covered = j < 4 || (j >= 6 && j < 10) || j >= 12;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::isnan(e.output[i + j * 4]), !covered) << "column " << j;
  }
}

}  // namespace
}  // namespace kolt::test
