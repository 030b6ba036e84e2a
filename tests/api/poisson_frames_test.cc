// The Poisson-Gaussian path on stacks: one frame is the single-image call, a
// moving count sequence gains over frame-by-frame denoising, a part of a
// stack given the whole stack's scale and passes gets the whole stack's
// frames, the model is estimated from all frames, and bad arguments are
// named before any work.

#include "kolt/api/poisson_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kolt/frontend/noise.h"

#include "moving_scene.h"

namespace kolt {
namespace {

using test::kCols;
using test::kPlane;
using test::kRows;
using test::scene;

// Frame t seen through a window moved by (0.7, 1.3) t pixels; colour planes
// are the scene scaled differently.
std::vector<double> movingMeans(int count, int channels, double peak) {
  std::vector<double> frames(kPlane * channels * count);
  for (int t = 0; t < count; ++t)
    for (int c = 0; c < channels; ++c)
      for (int j = 0; j < kCols; ++j)
        for (int i = 0; i < kRows; ++i) {
          frames[(static_cast<std::size_t>(t) * channels + c) * kPlane + i + j * kRows] =
              peak * (0.1 + (0.6 + 0.15 * c) * scene(i + 0.7 * t, j + 1.3 * t));
        }
  return frames;
}

std::vector<double> noisy(const std::vector<double>& means, int channels, const std::vector<PoissonGaussian>& models,
                          unsigned seed) {
  std::vector<double> z(means.size());
  for (std::size_t p = 0; p < means.size() / kPlane; ++p) {
    const PoissonGaussian& m = models[p % channels];
    std::vector<double> y(means.begin() + p * kPlane, means.begin() + (p + 1) * kPlane);
    for (double& v : y) v *= m.gain;  // counts to data units
    const std::vector<double> part = addPoissonGaussianNoise(y, m, seed + static_cast<unsigned>(p));
    std::copy(part.begin(), part.end(), z.begin() + p * kPlane);
  }
  return z;
}

double meanSquare(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (std::size_t k = 0; k < a.size(); ++k) s += (a[k] - b[k]) * (a[k] - b[k]);
  return s / static_cast<double>(a.size());
}

TEST(DenoiseFramesPoisson, OneFrameIsTheSingleImageCall) {
  const PoissonGaussian model{2.0, 3.0, 5.0};
  const std::vector<double> z = noisy(movingMeans(1, 1, 2.0), 1, {model}, 3);
  // Under a count on average: several passes, as for one image.
  EXPECT_EQ(denoiseFramesPoisson(z, kRows, kCols, 1, 1, {&model, 1}, {}, {}),
            denoisePoisson(z, kRows, kCols, 1, {&model, 1}));
}

TEST(DenoiseFramesPoisson, AMovingCountSequenceGainsOverFrameByFrame) {
  // 20 and 2 counts at the peak (one pass, and several), grey and colour.
  for (const auto& [peak, channels] : {std::pair{20.0, 1}, std::pair{2.0, 1}, std::pair{20.0, 3}}) {
    const int count = 6;
    const std::vector<PoissonGaussian> models =
        channels == 1 ? std::vector<PoissonGaussian>{{1.0, 0.5, 0.0}}
                      : std::vector<PoissonGaussian>{{1.0, 0.5, 0.0}, {0.5, 0.1, 2.0}, {2.0, 1.0, 0.0}};
    std::vector<double> y = movingMeans(count, channels, peak);
    const std::vector<double> z = noisy(y, channels, models, 11);
    for (std::size_t k = 0; k < y.size(); ++k) {
      const PoissonGaussian& m = models[(k / kPlane) % channels];
      y[k] = y[k] * m.gain + m.offset;
    }
    const std::vector<double> stack = denoiseFramesPoisson(z, kRows, kCols, channels, count, models, {}, {});
    const std::size_t size = kPlane * channels;
    double alone = 0;
    for (int t = 0; t < count; ++t) {
      const std::span<const double> frame(z.data() + t * size, size);
      alone += meanSquare(denoisePoisson(frame, kRows, kCols, channels, models),
                          std::span<const double>(y.data() + t * size, size)) / count;
    }
    EXPECT_LT(meanSquare(stack, y), 0.85 * alone) << "peak " << peak << ", channels " << channels;
  }
}

TEST(DenoiseFramesPoisson, APartGivenTheStacksScaleAndPassesGetsTheStacksFrames) {
  // What kolt.dask relies on: frame t depends on frames t - 4 r passes ...
  // t + 4 r passes alone, once the scale and the passes are fixed.
  const PoissonGaussian model{1.0, 0.0, 0.0};
  const int count = 8;
  FrameSettings frames;
  frames.temporalRadius = 1;
  PoissonRequest request;
  request.passes = {1, 1.0, 1};
  const std::vector<double> z = noisy(movingMeans(count, 1, 30.0), 1, {model}, 5);
  const std::vector<double> top = framesDataMax(z, kRows, kCols, 1, count, {&model, 1});
  const std::vector<double> whole = denoiseFramesPoisson(z, kRows, kCols, 1, count, {&model, 1}, request, frames, top);
  // Frames 0..6 hold everything frame 2 depends on (4 r = 4 each side).
  const std::vector<double> part = denoiseFramesPoisson(std::span<const double>(z).first(7 * kPlane), kRows, kCols, 1,
                                                        7, {&model, 1}, request, frames, top);
  EXPECT_EQ(std::vector<double>(part.begin() + 2 * kPlane, part.begin() + 3 * kPlane),
            std::vector<double>(whole.begin() + 2 * kPlane, whole.begin() + 3 * kPlane));
}

TEST(DenoiseFramesPoisson, EstimatesTheModelFromAllFrames) {
  // Shading over 5 to 45 counts, drifting from frame to frame, per channel
  // a model of its own.
  const std::vector<PoissonGaussian> models{{2.0, 9.0, 0.0}, {0.5, 4.0, 0.0}, {1.0, 4.0, 0.0}};
  const int side = 96, count = 6;
  const std::size_t plane = side * side;
  std::vector<double> z(plane * 3 * count);
  for (int t = 0; t < count; ++t) {
    for (int c = 0; c < 3; ++c) {
      std::vector<double> y(plane);
      for (std::size_t k = 0; k < plane; ++k) {
        y[k] = models[c].gain * (5 + 40 * (0.5 + 0.5 * std::sin(0.05 * static_cast<double>(k % side) + 0.04 * static_cast<double>(k / side) + 0.3 * t)));
      }
      const std::vector<double> part = addPoissonGaussianNoise(y, models[c], 21 + 3 * t + c);
      std::copy(part.begin(), part.end(), z.begin() + (t * 3 + c) * plane);
    }
  }
  const std::vector<PoissonGaussian> found = estimateFramesPoissonGaussian(z, side, side, 3, count);
  ASSERT_EQ(found.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(found[c].gain, models[c].gain, 0.1 * models[c].gain) << "channel " << c;
    EXPECT_NEAR(std::sqrt(found[c].readNoiseVariance), std::sqrt(models[c].readNoiseVariance),
                0.2 * std::sqrt(models[c].readNoiseVariance))
        << "channel " << c;
  }
  EXPECT_EQ(framesMeasured(40).size(), 16u);
  EXPECT_EQ(framesMeasured(40).back(), 39);
}

TEST(DenoiseFramesPoisson, BadArgumentsAreNamedBeforeAnyWork) {
  const PoissonGaussian good{1.0, 0.0, 0.0};
  std::vector<double> nan(3 * kPlane, 2.0);
  nan[2 * kPlane + 7] = NAN;
  const struct {
    std::vector<PoissonGaussian> models;
    int channels;
    std::int64_t count;
    std::vector<double> frames;
    std::vector<double> dataMax;
    int temporalRadius;
    const char* message;
  } cases[] = {
      {{{1.0, -2.0, 0.0}}, 1, 3, std::vector<double>(3 * kPlane, 2.0), {}, -1, "readNoiseVariance must be"},
      {{{0.0, 0.0, 0.0}}, 1, 3, std::vector<double>(3 * kPlane, 2.0), {}, -1, "must not both be 0"},
      {{good, good}, 3, 1, std::vector<double>(3 * kPlane, 2.0), {}, -1, "once or once per channel (3)"},
      {{good}, 2, 1, std::vector<double>(2 * kPlane, 2.0), {}, -1, "channels must be 1"},
      {{good}, 1, 0, {}, {}, -1, "at least one frame"},
      {{good}, 1, 3, std::vector<double>(3 * kPlane - 1, 2.0), {}, -1, "rows * cols * channels * frames"},
      {{good}, 1, 3, nan, {}, -1, "frame 2:"},
      {{good}, 1, 3, std::vector<double>(3 * kPlane, 2.0), {1.0, 2.0}, -1, "dataMax must hold one value per channel"},
      {{good}, 1, 3, std::vector<double>(3 * kPlane, 2.0), {}, 17, "temporalRadius must be from 0 to 16"},
  };
  for (const auto& c : cases) {
    FrameSettings frames;
    frames.temporalRadius = c.temporalRadius;
    try {
      denoiseFramesPoisson(c.frames, kRows, kCols, c.channels, c.count, c.models, {}, frames, c.dataMax);
      ADD_FAILURE() << c.message;
    } catch (const DenoiseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kolt
