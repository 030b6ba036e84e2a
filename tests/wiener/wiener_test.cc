// The second stage against the plain one, its limits (sigma 0, a zero
// pilot), its argument rules and the eight-point DCT it runs on.

#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/matrices.h"
#include "kolt/transforms/dct8.h"
#include "kolt/wiener/wiener_stage.h"
#include "wiener/reference_wiener.h"

namespace kolt {
namespace {

// A smooth scene with an edge and texture, `channels` planes, plus noise.
std::vector<double> scene(int rows, int cols, int channels, double noise, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<double> pixels(static_cast<std::size_t>(rows) * cols * channels);
  for (int ch = 0; ch < channels; ++ch)
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < rows; ++i) {
        const double base = 0.4 + 0.2 * std::sin(0.3 * i + 0.2 * j + ch) + (i + j > 30 ? 0.2 : 0.0) +
                            0.05 * std::cos(1.7 * i * (j % 5));
        pixels[(static_cast<std::size_t>(ch) * cols + j) * rows + i] = base + noise * gauss(rng);
      }
  return pixels;
}

// Owns what a call borrows.
struct Problem {
  std::vector<double> noisy, pilot, window, matrix;
  WienerParams params;

  Problem(int rows, int cols, int channels, int blockSize, double sigma) {
    noisy = scene(rows, cols, channels, sigma, 1);
    pilot = scene(rows, cols, channels, 0.2 * sigma, 2);
    window = kaiserWindow(blockSize, 3.0);
    if (blockSize != 8) matrix = dctMatrix(blockSize);
    params.noisy = noisy.data();
    params.pilot = pilot.data();
    params.rows = rows;
    params.cols = cols;
    params.channels = channels;
    params.sigma = sigma;
    params.blockSize = blockSize;
    params.window = window.data();
    params.dctMatrix = matrix.empty() ? nullptr : matrix.data();
  }

  std::vector<double> run(int threads = 1) const {
    std::vector<double> out(noisy.size());
    runWienerStage(params, out.data(), threads);
    return out;
  }

  // The same problem at `scale` times the values (a power of two, so every
  // double operation scales exactly), the result scaled back.
  std::vector<double> runScaled(double scale, int threads = 1) const {
    Problem scaled = *this;
    for (double& v : scaled.noisy) v *= scale;
    for (double& v : scaled.pilot) v *= scale;
    std::vector<double> sigmas;
    if (params.channelSigmas != nullptr) {
      for (int ch = 0; ch < params.channels; ++ch) sigmas.push_back(params.channelSigmas[ch] * scale);
    }
    scaled.params.noisy = scaled.noisy.data();
    scaled.params.pilot = scaled.pilot.data();
    scaled.params.window = scaled.window.data();
    scaled.params.dctMatrix = scaled.matrix.empty() ? nullptr : scaled.matrix.data();
    scaled.params.channelSigmas = sigmas.empty() ? nullptr : sigmas.data();
    scaled.params.sigma = params.sigma * scale;
    scaled.params.matchThreshold = params.matchThreshold * scale * scale;
    std::vector<double> out = scaled.run(threads);
    for (double& v : out) v /= scale;
    return out;
  }
};

// The stage keeps its blocks in float on images of ordinary magnitude and in
// double beyond float's comfortable range (here 2^60 times larger); each
// path's rounding is its own.
struct Precision {
  const char* name;
  double scale, tolerance;
};
constexpr Precision kPrecisions[] = {{"float", 1.0, 1e-6}, {"double", 0x1p60, 1e-12}};

double maxDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0;
  for (std::size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
  return worst;
}

TEST(WienerStage, AgreesWithThePlainStage) {
  struct Case {
    const char* name;
    int rows, cols, channels, blockSize, searchRadius, maxGroupSize, refStep;
    double matchThreshold, sigma;
  };
  const Case cases[] = {
      // The fast DCT, groups filling up to their size; searches cut by every edge.
      {"8x8", 29, 34, 1, 8, 5, 16, 3, 0.05, 0.1},
      {"8x8 full groups of 64", 20, 22, 1, 8, 7, 64, 3, 1.0, 0.2},
      {"8x8 tight threshold: some groups of one", 26, 25, 1, 8, 4, 32, 2, 0.002, 0.05},
      {"8x8 three channels matched on the first", 24, 27, 3, 8, 4, 8, 3, 0.05, 0.1},
      // The fast profile's grid step of 5.
      {"8x8 grid step 5", 30, 40, 1, 8, 4, 16, 5, 0.05, 0.1},
      {"12x12 grid step 5, three channels", 30, 44, 3, 12, 3, 8, 5, 0.05, 0.1},
      {"12x12 by the matrix", 30, 27, 1, 12, 4, 16, 4, 0.05, 0.15},
      {"12x12 three channels", 26, 28, 3, 12, 3, 4, 3, 0.05, 0.1},
      {"5x5 at run time", 21, 18, 1, 5, 3, 8, 2, 0.05, 0.1},
      {"one-pixel blocks", 9, 11, 1, 1, 2, 4, 1, 0.05, 0.1},
      {"block as large as the image", 8, 13, 1, 8, 3, 2, 1, 0.5, 0.1},
  };
  for (const Case& c : cases) {
    Problem pb(c.rows, c.cols, c.channels, c.blockSize, c.sigma);
    pb.params.searchRadius = c.searchRadius;
    pb.params.maxGroupSize = c.maxGroupSize;
    pb.params.refStep = c.refStep;
    pb.params.matchThreshold = c.matchThreshold;
    const std::vector<double> plain = test::referenceWiener(pb.params);
    for (const Precision& precision : kPrecisions) {
      const std::vector<double> fast = pb.runScaled(precision.scale);
      EXPECT_LE(maxDifference(fast, plain), precision.tolerance) << c.name << ", " << precision.name;
      // The stage did filter: it is neither the pilot nor the noisy image.
      EXPECT_GT(maxDifference(fast, pb.noisy), 1e-3) << c.name << ", " << precision.name;
    }
  }
}

TEST(WienerStage, WithoutNoiseReturnsTheNoisyImage) {
  for (int blockSize : {8, 12}) {
    Problem pb(28, 30, 1, blockSize, 0.0);
    pb.noisy = scene(28, 30, 1, 0.1, 3);  // the noise the stage is told is absent
    pb.params.noisy = pb.noisy.data();
    pb.params.matchThreshold = 0.05;
    for (const Precision& precision : kPrecisions) {
      pb.params.sigma = 0.0;
      EXPECT_LE(maxDifference(pb.runScaled(precision.scale), pb.noisy), precision.tolerance)
          << blockSize << ", " << precision.name;
      // A vanishing sigma tends to it.
      pb.params.sigma = 1e-12;
      EXPECT_LE(maxDifference(pb.runScaled(precision.scale), pb.noisy), std::max(precision.tolerance, 1e-8))
          << blockSize << ", " << precision.name;
    }
  }
}

TEST(WienerStage, StaysFiniteWhereThePilotIsZero) {
  // Every Wiener weight is 0 on a zero pilot: the groups pass nothing, and
  // their aggregation weight must not become 1 / 0.
  Problem pb(20, 20, 1, 8, 0.1);
  pb.pilot.assign(pb.pilot.size(), 0.0);
  for (double v : pb.run()) ASSERT_EQ(v, 0.0);
  pb.params.sigma = 0.0;  // and 0 / 0 must not appear either
  for (const Precision& precision : kPrecisions) {
    EXPECT_LE(maxDifference(pb.runScaled(precision.scale), pb.noisy), precision.tolerance) << precision.name;
  }
}

TEST(WienerStage, NamesTheFieldAndTheRuleItBreaks) {
  struct Case {
    const char* message;
    void (*change)(WienerParams&);
  };
  const Case cases[] = {
      {"blockSize must be from 1 to 32", [](WienerParams& p) { p.blockSize = 33; }},
      {"blockSize must not exceed the image's rows", [](WienerParams& p) { p.rows = 7; }},
      {"dctMatrix must be given", [](WienerParams& p) { p.blockSize = 6; }},
      {"maxGroupSize must be from 1 to 64", [](WienerParams& p) { p.maxGroupSize = 65; }},
      {"searchRadius must be at least 0", [](WienerParams& p) { p.searchRadius = -1; }},
      {"refStep must be at least 1", [](WienerParams& p) { p.refStep = 0; }},
      {"refStep must be at most blockSize", [](WienerParams& p) { p.refStep = 9; }},
      {"matchThreshold must be a number of at least 0", [](WienerParams& p) { p.matchThreshold = NAN; }},
      {"sigma must be a finite number", [](WienerParams& p) { p.sigma = INFINITY; }},
      {"channels must be at least 1", [](WienerParams& p) { p.channels = 0; }},
      {"channels must be at most 4", [](WienerParams& p) { p.channels = 5; }},
      {"channelSigmas must be finite numbers of at least 0", [](WienerParams& p) {
         static const double kBad[] = {-0.1};
         p.channelSigmas = kBad;
       }},
      {"window must be given", [](WienerParams& p) { p.window = nullptr; }},
  };
  for (const Case& c : cases) {
    Problem pb(20, 20, 1, 8, 0.1);
    c.change(pb.params);
    EXPECT_NE(wienerParamsError(pb.params).find(c.message), std::string::npos)
        << c.message << ": '" << wienerParamsError(pb.params) << "'";
    std::vector<double> out(pb.noisy.size());
    EXPECT_THROW(runWienerStage(pb.params, out.data(), 1), std::invalid_argument) << c.message;
  }
}

// With a noise level per channel each channel is weighted on its own: a
// channel comes out as the one-channel stage leaves its plane under the same
// groups, and a noiseless one comes back as it went in.
TEST(WienerStage, ChannelSigmasWeightEachChannelOnItsOwn) {
  const int rows = 40, cols = 44;
  Problem colour(rows, cols, 3, 8, 0.08);
  const double sigmas[3] = {0.08, 0.0, 0.05};
  colour.params.channelSigmas = sigmas;
  const auto out = colour.run(2);
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;

  Problem grey(rows, cols, 1, 8, 0.08);
  std::copy(colour.noisy.begin(), colour.noisy.begin() + plane, grey.noisy.begin());
  std::copy(colour.pilot.begin(), colour.pilot.begin() + plane, grey.pilot.begin());
  const auto first = grey.run(1);
  EXPECT_EQ(std::memcmp(out.data(), first.data(), plane * sizeof(double)), 0);

  for (const Precision& precision : kPrecisions) {
    const auto scaled = colour.runScaled(precision.scale, 2);
    double worst = 0;
    for (std::size_t k = 0; k < plane; ++k) {
      worst = std::max(worst, std::abs(scaled[plane + k] - colour.noisy[plane + k]));
    }
    EXPECT_LT(worst, precision.tolerance) << precision.name;
  }
  // One shared weight differs.
  colour.params.channelSigmas = nullptr;
  EXPECT_GT(maxDifference(colour.run(1), out), 1e-6);
}

TEST(Dct8, IsTheOrthonormalMatrixAndItsTranspose) {
  const std::vector<double> D = dctMatrix(8);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Two vectors interleaved, as the block passes use them.
  double x[16], y[16], back[16];
  for (double& v : x) v = uniform(rng);
  dct8ForwardBatch<2>(x, y);
  dct8InverseBatch<2>(y, back);
  for (int l = 0; l < 2; ++l)
    for (int u = 0; u < 8; ++u) {
      double expected = 0;
      for (int k = 0; k < 8; ++k) expected += D[u + k * 8] * x[k * 2 + l];
      EXPECT_NEAR(y[u * 2 + l], expected, 1e-15) << u;
      EXPECT_NEAR(back[u * 2 + l], x[u * 2 + l], 1e-15) << u;
    }
}

}  // namespace
}  // namespace kolt
