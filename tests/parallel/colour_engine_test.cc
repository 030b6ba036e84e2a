// Colour on the fast engine: groups found on channel 0 and shared by every
// channel, channel 0 as the grey engine leaves it, each channel thresholded
// with its own noise level, and the same bits on every thread count.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kolt/engine/colour_driver.h"
#include "kolt/engine/denoiser.h"
#include "kolt/engine/path_routines.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/noise.h"
#include "parallel/call_fixture.h"

namespace kolt {
namespace {

using namespace kolt::test;

// One band and several; the fixed pairs, the general and prefiltered paths; the predictive search;
// every block a reference block in groups of 64 (the most group records a block row holds).
const Case kCases[] = {
    {"firstPairOneBand", P::firstFixedPair, 30, 37, 8, 3, 16, 8, 2, 2, 1},
    {"firstPairBands", P::firstFixedPair, 121, 33, 8, 3, 16, 4, 2, 2, 1},
    {"general5Predictive", P::general, 83, 29, 5, 2, 8, 4, 1, 1, 3},
    {"prefiltered6", P::prefilteredMatching, 70, 36, 6, 2, 32, 8, 6, 3, 2, 1.0},
    {"firstPairEveryBlock", P::firstFixedPair, 44, 31, 8, 1, 64, 6, 0, 2, 1},
};

// A scene per channel (different structure in each) plus noise.
std::vector<double> colourScene(int rows, int cols, unsigned seed) {
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  std::vector<double> clean(3 * plane);
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < rows; ++i)
        clean[c * plane + i + j * rows] =
            0.5 + 0.3 * std::sin(0.35 * i + c) * std::cos(0.21 * j * (c + 1)) + ((i / 6 + j / (9 + c)) % 2) * 0.15;
  return addGaussianNoise(clean, 0.06, seed);
}

// Owns what the three channels' arguments borrow; every channel matches with
// channel 0's threshold.
struct ColourCall {
  std::vector<double> image;
  Borrowed borrowed;
  DenoiseParams params[3];
  ProcessingPath path;
  int rows, cols;

  ColourCall(const Case& c, std::vector<double> pixels, std::array<double, 3> sigmas)
      : image(std::move(pixels)), borrowed(c), path(c.path), rows(c.rows), cols(c.cols) {
    for (int ch = 0; ch < 3; ++ch) params[ch] = paramsFor(c, image.data() + ch * plane(), borrowed, sigmas[ch], sigmas[0]);
  }

  std::size_t plane() const { return static_cast<std::size_t>(rows) * cols; }

  std::vector<double> run(int threads) const {
    std::vector<double> out(3 * plane(), -1.0);
    EXPECT_EQ(runColourDenoiser(params, path, out.data(), standardAllocator(), {}, threads), DenoiseStatus::done);
    return out;
  }

  // Channel 0 alone on the grey fast engine.
  std::vector<double> runGrey() const {
    std::vector<double> out(plane(), -1.0);
    EXPECT_EQ(runDenoiser(params[0], path, out.data(), standardAllocator(), {}, 1, Engine::fast), DenoiseStatus::done);
    return out;
  }

  template <class Observer>
  void observe(Observer& observer) const {
    std::vector<double> out(3 * plane());
    dispatchPath<FastArithmetic>(path, params[0].blockSize, [&]<class Config>() {
      EXPECT_EQ(runColourOnBands<Config>(params, path, out.data(), standardAllocator(), {}, 3, {}, observer),
                DenoiseStatus::done);
    });
  }
};

bool sameBits(const double* a, const double* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(double)) == 0;
}

// Every channel's group of every reference block, with its kept count.
struct GroupRecorder {
  struct Group {
    std::vector<std::int32_t> members;
    double keptCount;
  };
  std::mutex mutex;  // several worker threads report
  std::map<std::tuple<int, int, int>, Group> groups;  // (channel, row, col)

  void referenceBlock(int, int, int, double, int) {}
  void channelGroup(int channel, int row, int col, int g, const std::int32_t* members, double keptCount) {
    Group group{{}, keptCount};
    for (int j = 0; j < g; ++j) group.members.push_back(members[-j]);
    std::lock_guard<std::mutex> lock(mutex);
    groups[{channel, row, col}] = std::move(group);
  }
};

class ColourEngine : public ::testing::TestWithParam<Case> {};

TEST_P(ColourEngine, GroupsComeFromChannelZeroAndServeEveryChannel) {
  const Case& c = GetParam();
  const std::array<double, 3> sigmas{0.06, 0.03, 0.09};
  const ColourCall call(c, colourScene(c.rows, c.cols, 3), sigmas);
  GroupRecorder recorder;
  call.observe(recorder);
  ASSERT_FALSE(recorder.groups.empty());
  bool keptCountsDiffer = false;
  for (const auto& [key, group] : recorder.groups) {
    const auto [channel, row, col] = key;
    if (channel == 0) continue;
    const auto& luminance = recorder.groups.at({0, row, col});
    EXPECT_EQ(group.members, luminance.members) << "channel " << channel << " at " << row << ", " << col;
    keptCountsDiffer = keptCountsDiffer || group.keptCount != luminance.keptCount;
  }
  // Each channel is thresholded with its own noise level.
  EXPECT_TRUE(keptCountsDiffer);
  for (int ch = 0; ch < 3; ++ch) {
    for (int r = 0; r < c.rows - c.blockSize + 1; ++r) {
      for (int col = 0; col < c.cols - c.blockSize + 1; ++col) {
        EXPECT_EQ(recorder.groups.count({ch, r, col}), recorder.groups.count({0, r, col}));
      }
    }
  }

  // Other chrominance leaves the groups (and so channel 0) as they were.
  std::vector<double> other = call.image;
  const std::vector<double> noise = colourScene(c.rows, c.cols, 11);
  std::copy(noise.begin() + call.plane(), noise.end(), other.begin() + call.plane());
  const ColourCall changed(c, other, sigmas);
  GroupRecorder again;
  changed.observe(again);
  for (const auto& [key, group] : again.groups) EXPECT_EQ(group.members, recorder.groups.at(key).members);
}

TEST_P(ColourEngine, ChannelZeroIsTheGreyEstimateAndEqualChannelsAreFilteredAlike) {
  const Case& c = GetParam();
  std::vector<double> image = colourScene(c.rows, c.cols, 5);
  const std::size_t plane = static_cast<std::size_t>(c.rows) * c.cols;
  std::copy(image.begin(), image.begin() + plane, image.begin() + 2 * plane);  // channel 2 = channel 0
  const ColourCall call(c, image, {0.05, 0.02, 0.05});
  const auto out = call.run(1);
  EXPECT_TRUE(sameBits(out.data(), call.runGrey().data(), plane));
  EXPECT_TRUE(sameBits(out.data(), out.data() + 2 * plane, plane));
  EXPECT_FALSE(sameBits(out.data(), out.data() + plane, plane));
}

INSTANTIATE_TEST_SUITE_P(Paths, ColourEngine, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

class ColourEngineParallel : public ::testing::TestWithParam<Case> {};

TEST_P(ColourEngineParallel, EveryThreadCountGivesTheSameBits) {
  const Case& c = GetParam();
  const ColourCall call(c, colourScene(c.rows, c.cols, 7), {0.06, 0.04, 0.05});
  const auto reference = call.run(1);
  for (double v : reference) ASSERT_TRUE(std::isfinite(v));
  for (int threads : {2, 3, 7}) {
    EXPECT_TRUE(sameBits(call.run(threads).data(), reference.data(), reference.size()))
        << c.name << " with " << threads << " threads";
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ColourEngineParallel, ::testing::ValuesIn(kCases),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(ColourEngineParallel, CancellationStopsTheCall) {
  const Case c = kCases[1];
  const ColourCall call(c, colourScene(c.rows, c.cols, 9), {0.05, 0.05, 0.05});
  int asked = 0;
  const CancellationCheck stopAtOnce{&asked, [](void* context) {
                                       ++*static_cast<int*>(context);
                                       return true;
                                     }};
  std::vector<double> out(3 * call.plane());
  EXPECT_EQ(runColourDenoiser(call.params, call.path, out.data(), standardAllocator(), {}, 4, stopAtOnce),
            DenoiseStatus::cancelled);
  EXPECT_GE(asked, 1);
}

}  // namespace
}  // namespace kolt
