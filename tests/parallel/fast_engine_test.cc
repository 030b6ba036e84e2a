// The fast engine: the same bits on every thread count and on every routine
// and vector width that should agree, close to the exact engine step by step
// and end to end, and a cancellation that stops either engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kolt/engine/band_driver.h"
#include "kolt/engine/denoiser.h"
#include "kolt/engine/path_routines.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"
#include "kolt/matching/dense_distance.h"
#include "parallel/call_fixture.h"

namespace kolt {
namespace {

using namespace kolt::test;


// One band; several with a last band shorter than the others; every path;
// the predictive search; groups wider than 64; bands without the first pass.
const Case kCases[] = {
    {"singleBand", P::firstFixedPair, 30, 37, 8, 3, 16, 8, 2, 2, 1},
    {"heightDoesNotDivideRows", P::firstFixedPair, 121, 33, 8, 3, 16, 4, 2, 2, 1},
    {"general7", P::general, 90, 43, 7, 3, 16, 6, 8, 2, 1},
    {"generalRuntime5Predictive", P::general, 83, 29, 5, 2, 8, 4, 1, 1, 3},
    {"secondPair", P::secondFixedPair, 75, 37, 8, 5, 4, 5, 30, 2, 1},
    {"prefiltered11", P::prefilteredMatching, 88, 34, 11, 3, 16, 5, 8, 2, 1, 1.5},
    {"prefilteredRuntime6", P::prefilteredMatching, 70, 36, 6, 2, 32, 8, 6, 3, 2, 1.0},
    {"suppliedGroup", P::suppliedGroupTransform, 76, 37, 8, 3, 8, 6, 8, 2, 1, 0.0},
    {"groupsAbove64", P::general, 80, 40, 7, 4, 100, 10, 8, 2, 1},
    {"searchRadiusZero", P::general, 50, 30, 8, 2, 16, 0, 8, 2, 1},
    // W = 34, 33 % 2 != 0: no first pass, each band starts the grid again.
    {"noFirstPass", P::general, 90, 41, 8, 3, 16, 5, 8, 2, 2},
};

class FastEngineParallel : public ::testing::TestWithParam<Case> {};

TEST_P(FastEngineParallel, EveryThreadCountGivesTheSameBits) {
  const Case& c = GetParam();
  const Call call(c, noisyScene(c.rows, c.cols, 5));
  const auto reference = call.run(Engine::fast, 1);
  for (int threads : {2, 3, 4, 7, 16}) {
    EXPECT_TRUE(sameBits(call.run(Engine::fast, threads), reference)) << c.name << " with " << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FastEngineParallel, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

// Groups (and block rows' spectra) kept by a walk at one threshold and taken
// by a walk at another give that walk's own bits: on every path (the
// prefiltered ones keep none, their matching follows the threshold), where
// the two grids part (stepSwitchCount 8 at a lower threshold), after a taken
// group in the predictive search, rows kept by overlapping bands on several
// threads and taken by the first pass's partial rows, on one and several threads.
TEST_P(FastEngineParallel, KeptGroupsGiveTheBitsOfMatchedOnes) {
  const Case& c = GetParam();
  const DerivedSizes sizes = deriveSizes(Call(c, noisyScene(c.rows, c.cols, 6)).params);
  const std::size_t positions = static_cast<std::size_t>(sizes.blockRows) * sizes.blockCols;
  const bool keeps = c.path != P::prefilteredMatching && c.path != P::suppliedGroupTransform;
  for (const bool spectra : {false, true}) {
    SCOPED_TRACE(spectra ? "groups and spectra" : "groups");
    Call call(c, noisyScene(c.rows, c.cols, 6));
    std::vector<std::uint8_t> groupSizes(positions, 0);
    std::vector<std::int32_t> members(positions * std::min(c.maxGroupSize, 64));
    std::vector<float> rows(positions * sizes.blockArea);
    std::vector<double> means(positions);
    std::vector<std::atomic<std::uint8_t>> states(static_cast<std::size_t>(sizes.blockRows));
    GroupBook book{sizes.blockCols, std::min(c.maxGroupSize, 64), groupSizes.data(), members.data()};
    if (spectra) {
      book.spectra = rows.data();
      book.means = means.data();
      book.rowStates = states.data();
    }
    call.params.groupBook = &book;
    const auto first = call.run(Engine::fast, spectra ? 3 : 1);
    call.params.groupBook = nullptr;
    EXPECT_TRUE(sameBits(first, call.run(Engine::fast, 1))) << c.name;
    EXPECT_EQ(std::count(groupSizes.begin(), groupSizes.end(), 0) < static_cast<long>(positions), keeps) << c.name;
    if (spectra) {
      // Rows no walk needs (radius 0 between reference rows) are never filled.
      EXPECT_EQ(std::any_of(states.begin(), states.end(), [](const auto& s) { return s == GroupBook::kRowKept; }), keeps)
          << c.name;
    }

    std::fill(call.borrowed.scale.begin(), call.borrowed.scale.end(), 0.8);
    const auto matched = call.run(Engine::fast, 1);
    EXPECT_FALSE(sameBits(matched, first)) << c.name;
    for (int threads : {1, 3}) {
      call.params.groupBook = &book;
      EXPECT_TRUE(sameBits(call.run(Engine::fast, threads), matched)) << c.name << " with " << threads << " threads";
    }
  }
}

TEST(FastEngineParallel, BandsAreAsTheCasesSay) {
  const Call single(kCases[0], noisyScene(kCases[0].rows, kCases[0].cols, 1));
  EXPECT_EQ(bandsFor(single.params).count, 1);
  const Call uneven(kCases[1], noisyScene(kCases[1].rows, kCases[1].cols, 1));
  const BandLayout bands = bandsFor(uneven.params);
  EXPECT_GE(bands.count, 3);
  EXPECT_NE(bands.blockRows % bands.height, 0);
}

// The fast routines of one path: the fixed-size ones and the runtime-size one
// give the same bits (7 and 11 with the division that the runtime routine does).
TEST(FastEngine, SpecialisedRoutinesAreBitIdenticalToTheRuntimeRoutine) {
  using F = FastArithmetic;
  constexpr auto M = SpatialTransform::matrix;
  constexpr auto H = GroupTransform::haar;
  constexpr auto Full = Matching::fullSpectra;
  constexpr auto Pre = Matching::prefilteredSpectra;
  {
    const Call call({"8", P::general, 60, 41, 8, 3, 16, 5, 8, 2, 2}, noisyScene(60, 41, 2));
    EXPECT_TRUE(sameBits(call.runRoutine<GeneralRoutine<8, F>>(), call.runRoutine<GeneralRoutine<kRuntimeSize, F>>()));
  }
  {
    const Call call({"7", P::general, 60, 41, 7, 3, 16, 5, 8, 2, 1}, noisyScene(60, 41, 3));
    EXPECT_TRUE(sameBits(call.runRoutine<PathConfig<7, M, Full, H, false, false, F>>(),
                         call.runRoutine<GeneralRoutine<kRuntimeSize, F>>()));
  }
  {
    const Call call({"11", P::prefilteredMatching, 60, 41, 11, 3, 16, 5, 8, 2, 1, 1.5}, noisyScene(60, 41, 4));
    EXPECT_TRUE(sameBits(call.runRoutine<PathConfig<11, M, Pre, H, false, false, F>>(),
                         call.runRoutine<PrefilteredRoutine<kRuntimeSize, F>>()));
  }
}

// This file is built for the baseline target: the inline distance here is
// the baseline code, fastDenseDistance the vector clone the processor picks.
TEST(FastEngine, VectorAndBaselineDistancesGiveTheSameBits) {
  std::mt19937_64 random(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int area : {49, 64, 121, 25, 36}) {
    std::vector<float> A(area), B(area);
    for (int trial = 0; trial < 2000; ++trial) {
      for (int k = 0; k < area; ++k) {
        A[k] = static_cast<float>(normal(random) * (k == 0 ? 3.0 : 1.0));
        B[k] = static_cast<float>(A[k] + normal(random) * 0.3);
      }
      const double start = std::abs(normal(random)) * 0.1;
      // Bounds that reject early, late and not at all.
      const double limit = trial % 3 == 0 ? INFINITY : std::abs(normal(random)) * area * 0.09;
      double vector = -1, baseline = -1;
      const bool v = fastDenseDistance(A.data(), B.data(), area, start, limit, vector);
      const bool b = denseDistance<double, FastArithmetic::kDistanceLanes, 0>(A.data(), B.data(), area, start, limit,
                                                                              baseline);
      ASSERT_EQ(v, b) << area;
      if (v) {
        ASSERT_EQ(std::memcmp(&vector, &baseline, sizeof(double)), 0) << area;
      }
    }
  }
}

// Step by step: the distance and the forward and inverse transforms of the
// two policies differ by rounding only (the fast distance: of the float
// spectra, in float lanes).
TEST(FastEngineAgreement, KernelsAgreeWithTheExactOnesWithinRounding) {
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> pixel(0.0, 1.0);
  std::vector<double> block(64), scratch(64), exact(64), fast(64);
  const auto dct = dctMatrix(8);
  const auto closeTo = [](const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (std::abs(a[k] - b[k]) > tolerance) return false;
    }
    return true;
  };
  for (int trial = 0; trial < 200; ++trial) {
    for (double& v : block) v = pixel(random) - 0.5;
    forwardFixedPairTransform<false, Extended>(block.data(), scratch.data(), exact.data());
    forwardFixedPairTransform<false, double>(block.data(), scratch.data(), fast.data());
    ASSERT_TRUE(closeTo(exact, fast, 1e-14));
    inverseFixedPairTransform<true, Extended>(block.data(), scratch.data(), exact.data());
    inverseFixedPairTransform<true, double>(block.data(), scratch.data(), fast.data());
    ASSERT_TRUE(closeTo(exact, fast, 1e-14));
    forwardBlockTransform<8, Extended>(block.data(), dct.data(), BlockSide<8>(), scratch.data(), exact.data());
    forwardBlockTransform<8, double>(block.data(), dct.data(), BlockSide<8>(), scratch.data(), fast.data());
    ASSERT_TRUE(closeTo(exact, fast, 1e-14));
    Extended exactDistance = 0;
    double fastDistance = 0;
    std::vector<float> blockF(64), fastF(64);
    for (int k = 0; k < 64; ++k) {
      blockF[k] = static_cast<float>(block[k]);
      fastF[k] = static_cast<float>(fast[k]);
    }
    const std::vector<double> roundedBlock(blockF.begin(), blockF.end()), roundedFast(fastF.begin(), fastF.end());
    ASSERT_TRUE((denseDistance<Extended, 1, 64>(roundedBlock.data(), roundedFast.data(), 64, 0.25, INFINITY,
                                                exactDistance)));
    ASSERT_TRUE(fastDenseDistance(blockF.data(), fastF.data(), 64, 0.25, INFINITY, fastDistance));
    ASSERT_NEAR(static_cast<double>(exactDistance), fastDistance, 16 * 0x1p-24 * fastDistance);
  }
}

// End to end on one band, where only the arithmetic differs: almost every
// pixel within the rounding of the fast engine's float spectra (a few 1e-7)
// of the exact engine, and none far off.
TEST(FastEngineAgreement, OneBandImageAgreesWithTheExactEngine) {
  // Areas that are not a multiple of 4 leave positions to the fast
  // threshold's scalar tail.
  for (const Case& c : {kCases[0], Case{"dct", P::general, 26, 44, 8, 3, 16, 6, 8, 2, 1},
                        Case{"general7", P::general, 22, 40, 7, 3, 16, 6, 8, 2, 1},
                        Case{"prefiltered11", P::prefilteredMatching, 24, 41, 11, 3, 16, 6, 8, 2, 1, 1.5}}) {
    const Call call(c, noisyScene(c.rows, c.cols, 8));
    ASSERT_EQ(bandsFor(call.params).count, 1);
    const auto exact = call.run(Engine::exact, 1), fast = call.run(Engine::fast, 1);
    int close = 0;
    double largest = 0;
    for (std::size_t i = 0; i < exact.size(); ++i) {
      const double d = std::abs(exact[i] - fast[i]);
      largest = std::max(largest, d);
      if (d <= 1e-6) ++close;
    }
    EXPECT_GE(close, 0.99 * double(exact.size())) << c.name;
    EXPECT_LT(largest, 0.05) << c.name;
  }
}

TEST(FastEngineAgreement, CameraPsnrWithinAHundredthOfADecibelOfTheExactEngine) {
  const std::filesystem::path photo = std::filesystem::path(KOLT_IMAGES_DIR) / "camera.png";
  if (!std::filesystem::exists(photo)) GTEST_SKIP() << "no photograph at " << photo;
  const Image image = readImage(photo.string());
  const double sigma = 25.0 / 255.0;
  const Case c{"camera", P::firstFixedPair, image.rows, image.cols, 8, 3, 16, 8, 2, 2, 1};
  Call call(c, addGaussianNoise(image.pixels, sigma, 21), sigma);
  // The default profile's thresholds.
  call.params.thresholdFactor = std::min(2.6 + 0.016 * 25.0, 3.2) / std::sqrt(2.0 * std::log(64.0));
  call.borrowed.window = kaiserWindow(8, 2.5);
  call.params.aggregationWindow = call.borrowed.window.data();
  const double exact = psnr(image.pixels, call.run(Engine::exact, 0));
  const double fast = psnr(image.pixels, call.run(Engine::fast, 0));
  EXPECT_NEAR(fast, exact, 0.01);
}

// Asked on the caller's thread only, once per reference row, and never again
// once it said stop.
struct Canceller {
  int polls = 0, fireAfter = 0;
  std::thread::id caller = std::this_thread::get_id();
  bool otherThread = false;
  static bool cancelled(void* context) {
    auto* self = static_cast<Canceller*>(context);
    if (std::this_thread::get_id() != self->caller) self->otherThread = true;
    return ++self->polls > self->fireAfter;
  }
};

TEST(CancellationParallel, StopsEitherEngineOnOneAndManyThreads) {
  const Case c{"tall", P::firstFixedPair, 240, 40, 8, 3, 16, 4, 2, 2, 1};
  const Call call(c, noisyScene(c.rows, c.cols, 4));
  for (Engine engine : {Engine::exact, Engine::fast}) {
    for (int threads : {1, 4}) {
      for (int fireAfter : {0, 2}) {  // within band 0, which the caller walks first
        Canceller canceller{0, fireAfter};
        std::vector<double> out(call.image.size());
        const CancellationCheck check{&canceller, &Canceller::cancelled};
        EXPECT_EQ(runDenoiser(call.params, call.path, out.data(), standardAllocator(), call.lookup(), threads, engine,
                              check),
                  DenoiseStatus::cancelled);
        EXPECT_EQ(canceller.polls, fireAfter + 1) << threads << " threads";
        EXPECT_FALSE(canceller.otherThread);
      }
      // Never firing: the result is the uncancelled one.
      Canceller never{0, 1 << 30};
      std::vector<double> out(call.image.size());
      EXPECT_EQ(runDenoiser(call.params, call.path, out.data(), standardAllocator(), call.lookup(), threads, engine,
                            CancellationCheck{&never, &Canceller::cancelled}),
                DenoiseStatus::done);
      EXPECT_TRUE(sameBits(out, call.run(engine, threads)));
      EXPECT_GT(never.polls, 10);
    }
  }
}

}  // namespace
}  // namespace kolt
