// Every thread count gives the single-threaded result, bit for bit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kolt/core/arguments.h"
#include "kolt/engine/denoiser.h"
#include "kolt/engine/parallel_driver.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

// Checks that the denoiser's output does not depend on its thread count and that the memory
// planned for extra threads stays bounded. Each table row sets an image shape and search settings.
// From it a Call builds the matrices and parameters, keeps the buffers alive, and can be run
// repeatedly with different thread counts. The one-thread result is the reference, and the other
// counts are compared with it byte by byte. A separate test only plans memory and runs no
// denoising, and the last one repeats the comparison on a photograph if it is present.
struct Case {
  std::string name;
  ProcessingPath path;
  int rows, cols, blockSize;
  int refStep, maxGroupSize, searchRadius, stepSwitchCount, predictiveRadius, fullSearchPeriod;
  double prefilterFactor = 0.0;
};

// Owns everything a call borrows.
struct Call {
  // params keeps raw pointers into these vectors, so they must not be resized or reassigned after
  // construction. A copied Call would still point at the buffers of its source.
  std::vector<double> image, forward, inverse, scale, window;
  std::vector<std::vector<double>> groupMatrices;
  // Points into the inner vectors of groupMatrices, so it is filled only once that list is
  // complete. It stays empty on paths other than suppliedGroupTransform.
  std::vector<const double*> groupData;
  DenoiseParams params;
  ProcessingPath path = ProcessingPath::general;

  Call(const Case& c, const std::vector<double>& pixels) : image(pixels), path(c.path) {
    const int n = c.blockSize;
    if (c.path == ProcessingPath::firstFixedPair) {
      forward = twoLevelPairMatrix();
      inverse = twoLevelPairInverseTranspose();
    } else if (c.path == ProcessingPath::secondFixedPair) {
      forward = threeLevelUnitRowMatrix();
      inverse = threeLevelPairInverseTranspose();
    } else {
      forward = dctMatrix(n);
      // An orthonormal matrix is its own inverse transpose, the form the two fixed pairs pass, so
      // one matrix can serve both directions.
      inverse = forward;
    }
    scale.assign(n * n, 1.0);
    window = kaiserWindow(n, 2.0);
    if (c.path == ProcessingPath::suppliedGroupTransform) {
      groupMatrices = groupMatrixCells(GroupMatrixKind::haar, std::min(c.maxGroupSize, 64));
      for (const auto& m : groupMatrices) groupData.push_back(m.data());
    }
    const double sigma = 0.08;
    params.image = image.data();
    params.rows = c.rows;
    params.cols = c.cols;
    params.refStep = c.refStep;
    params.blockSize = n;
    params.maxGroupSize = c.maxGroupSize;
    params.prefilterFactor = c.prefilterFactor;
    // For n = 8 this is 2.7 / sqrt(2 ln 64), about 0.936. The floor of 2 keeps the logarithm above
    // zero, since a 1x1 block would otherwise divide by zero.
    params.thresholdFactor = 2.7 / std::sqrt(2.0 * std::log(double(std::max(n * n, 2))));
    // Two noisy copies of the same block differ by 2 * sigma^2 * n^2 in expected squared distance,
    // and the limit is three times that: 2.4576 for n = 8.
    params.matchThreshold = 3.0 * 2.0 * sigma * sigma * n * n;
    params.searchRadius = c.searchRadius;
    params.noiseSigma = sigma;
    params.stepSwitchCount = c.stepSwitchCount;
    params.forwardMatrix = forward.data();
    params.inverseMatrix = inverse.data();
    params.thresholdScale = scale.data();
    params.aggregationWindow = window.data();
    params.predictiveRadius = c.predictiveRadius;
    params.fullSearchPeriod = c.fullSearchPeriod;
  }

  std::vector<double> run(int threads) const {
    // The fixed fill makes a pixel that one thread count writes and another skips show up as a
    // difference, instead of leaving it to chance.
    std::vector<double> out(image.size(), -1.0);
    // The lambda captures nothing and gets this Call back through the void pointer. It ignores the
    // int argument and indexes groupData, so it may be called only when that list was filled.
    const GroupMatrixLookup lookup{this, [](const void* self, int, std::size_t index) {
                                     return static_cast<const Call*>(self)->groupData[index];
                                   }};
    // A non-fatal check, because the fatal gtest assertions cannot be used in a function that
    // returns a value. After a failure the buffer is still returned and compared.
    EXPECT_EQ(runDenoiser(params, path, out.data(), standardAllocator(), lookup, threads), DenoiseStatus::done);
    return out;
  }
};

// Pixels are stored column by column, so (i, j) is at i + j * rows. Waves plus a checkerboard of 6
// by 9 tiles keep clean values within 0.2 to 0.95, and the fixed seed makes the noise repeatable.
std::vector<double> noisyScene(int rows, int cols, unsigned seed) {
  std::vector<double> clean(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      clean[i + j * rows] = 0.5 + 0.3 * std::sin(0.35 * i) * std::cos(0.21 * j) + ((i / 6 + j / 9) % 2) * 0.15;
  return addGaussianNoise(clean, 0.08, seed);
}

// Stricter than ==: 0.0 and -0.0 count as different, while NaNs with identical bits count as
// equal. Sizes are compared first so that memcmp never reads past the shorter vector.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

using P = ProcessingPath;
// W - 1 divisible by fullSearchPeriod takes the parallel mode; the others
// check the fallback.  Small and odd shapes, seams, regular and adaptive grids.
const Case kCases[] = {
    {"general7", P::general, 40, 43, 7, 3, 16, 6, 8, 2, 1},
    {"general8Predictive", P::general, 45, 41, 8, 3, 16, 7, 8, 2, 2},  // W = 34: 33 % 2 != 0, falls back
    {"general8PredictivePeriod3", P::general, 45, 41, 8, 2, 8, 5, 12, 1, 3},  // W = 34: 33 % 3 == 0
    {"generalRuntime5", P::general, 33, 29, 5, 1, 8, 4, 1, 1, 1},
    {"firstPair", P::firstFixedPair, 48, 40, 8, 3, 16, 9, 8, 2, 1},
    {"secondPairLargeStep", P::secondFixedPair, 41, 37, 8, 9, 4, 5, 30, 2, 1},
    {"prefiltered11", P::prefilteredMatching, 38, 34, 11, 3, 16, 5, 8, 2, 1, 1.5},
    {"prefilteredRuntime6", P::prefilteredMatching, 30, 36, 6, 2, 32, 8, 6, 3, 5, 1.0},  // W = 31: 30 % 5 == 0
    {"suppliedGroup", P::suppliedGroupTransform, 36, 37, 8, 3, 8, 6, 8, 2, 1, 0.0},
    {"oneBlockRow", P::general, 8, 40, 8, 3, 16, 1, 8, 2, 1},
    {"oneBlockColumn", P::general, 40, 8, 8, 3, 16, 6, 8, 2, 1},
    {"searchRadiusZero", P::general, 30, 30, 8, 2, 16, 0, 8, 2, 1},
    {"searchRadiusAllRows", P::general, 12, 30, 8, 2, 16, 5, 8, 2, 1},
    {"groupOfOne", P::general, 30, 31, 7, 3, 1, 4, 8, 2, 1},
    {"groupsAbove64", P::general, 40, 40, 7, 4, 100, 10, 8, 2, 1},
    {"mostNegativeRefStep", P::general, 20, 22, 5, -2147483647 - 1, 8, 3, 8, 2, 1},  // every position a reference
    {"tallImageRingWraps", P::firstFixedPair, 160, 30, 8, 3, 16, 3, 8, 2, 1},
    {"tallImagePredictiveSeams", P::general, 150, 26, 7, 2, 8, 4, 10, 2, 3},  // W = 20: 19 % 3 != 0
    {"tallImagePredictiveSeamsParallel", P::general, 150, 25, 7, 2, 8, 4, 10, 2, 3},  // W = 19: 18 % 3 == 0
};

class ParallelBits : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelBits, EveryThreadCountMatchesOneThread) {
  const Case& c = GetParam();
  // All runs share this one Call, so the thread count is the only input that changes between them.
  const Call call(c, noisyScene(c.rows, c.cols, 3));
  const auto reference = call.run(1);
  for (int threads : {2, 3, 8, 16}) {
    EXPECT_TRUE(sameBits(call.run(threads), reference)) << c.name << " with " << threads << " threads";
  }
}

// The row name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, ParallelBits, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Beyond the single-threaded work block, each thread costs at most one more
// band-sized work block (the single-threaded one without its image-sized
// weight image): memory grows with the image area only through the image, the
// output and the weight image.
TEST(ParallelMemory, AtMostOneBandPerThreadBeyondOneThread) {
  for (int side : {64, 512, 3000}) {
    for (int threads : {2, 4, 8, 16}) {
      DenoiseParams p;
      p.rows = side;
      p.cols = side;
      p.blockSize = 8;
      p.refStep = 3;
      p.maxGroupSize = 16;
      p.searchRadius = side >= 512 ? 12 : 5;
      p.predictiveRadius = 2;
      // A period of 1 divides every W - 1, so no side length here leads to the fallback.
      p.fullSearchPeriod = 1;
      const auto plan = planParallel(p, ProcessingPath::firstFixedPair, threads);
      // Fatal, because the plan is dereferenced below.
      ASSERT_TRUE(plan.has_value());
      const double single = double(workMemorySize(p, ProcessingPath::firstFixedPair));
      // Removes the weight image, at 8 bytes per pixel: 32768 bytes for side 64.
      const double band = single - 8.0 * side * side;
      EXPECT_LE(double(plan->totalBytes) - single, threads * band) << side << " pixels wide, " << threads << " threads";
    }
  }
}

// The realistic parameter set on a real photograph.
TEST(ParallelBits, RealPhotograph) {
  const std::filesystem::path photo = std::filesystem::path(KOLT_IMAGES_DIR) / "coins.png";
  if (!std::filesystem::exists(photo)) GTEST_SKIP() << "no photograph at " << photo;
  const Image image = readImage(photo.string());
  // The prefilter factor is left out and takes its default of 0.0.
  const Case c{"photo", P::firstFixedPair, image.rows, image.cols, 8, 3, 16, 19, 8, 2, 1};
  const Call call(c, addGaussianNoise(image.pixels, 25.0 / 255.0, 9));
  const auto reference = call.run(1);
  EXPECT_TRUE(sameBits(call.run(4), reference));
  // A thread count of 0 must also finish with done and give the same bits.
  EXPECT_TRUE(sameBits(call.run(0), reference));
}

}  // namespace
}  // namespace kolt
