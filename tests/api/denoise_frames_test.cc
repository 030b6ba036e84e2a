// Stacks of frames through the high-level call: one frame is the
// single-image call, a moving and a still scene gain over frame-by-frame
// denoising, the bits do not depend on threads nor on how far the stream
// reaches beyond 4 r frames, memory does not grow with the length, and bad
// arguments are named before any work.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kolt/api/denoise_frames.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/metrics.h"
#include "kolt/stack/stack_denoiser.h"

#include "moving_scene.h"

namespace kolt {
namespace {

using test::kCols;
using test::kPlane;
using test::kRows;
using test::scene;

// count frames of `channels` planes of rows x cols, frame t seen through a
// window moved by (dy, dx) * t; colour planes are the scene scaled differently.
std::vector<double> movingFramesOf(int rows, int cols, int count, int channels, double dy, double dx) {
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  std::vector<double> frames(plane * channels * count);
  for (int t = 0; t < count; ++t)
    for (int c = 0; c < channels; ++c)
      for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) {
          const double v = scene(i + dy * t, j + dx * t);
          frames[(static_cast<std::size_t>(t) * channels + c) * plane + i + j * rows] = 0.15 + (0.6 + 0.1 * c) * v;
        }
  return frames;
}

std::vector<double> movingFrames(int count, int channels, double dy, double dx) {
  return movingFramesOf(kRows, kCols, count, channels, dy, dx);
}

std::vector<double> withNoise(std::vector<double> pixels, double sigma, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, sigma);
  for (double& v : pixels) v += gauss(rng);
  return pixels;
}

DenoiseSettings settingsFor(double sigma, int threads = 1) {
  DenoiseSettings s = profileSettings("default", sigma);
  s.threads = threads;
  return s;
}

FrameSettings radius(int r) {
  FrameSettings f;
  f.temporalRadius = r;
  return f;
}

std::vector<double> frame(const std::vector<double>& frames, int t, int channels) {
  const std::size_t size = kPlane * channels;
  return {frames.begin() + t * size, frames.begin() + (t + 1) * size};
}

double meanPsnr(const std::vector<double>& a, const std::vector<double>& b, int count) {
  const std::size_t size = a.size() / count;
  double sum = 0;
  for (int t = 0; t < count; ++t) {
    sum += psnr(std::span<const double>(a).subspan(t * size, size), std::span<const double>(b).subspan(t * size, size));
  }
  return sum / count;
}

TEST(DenoiseFrames, OneFrameIsTheSingleImageCall) {
  for (const int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const double sigma = 20.0 / 255;
    const std::vector<double> noisy = withNoise(movingFrames(1, channels, 0, 0), sigma, 3);
    const std::vector<double> sigmas{sigma};
    const std::vector<double> single = denoise(noisy, kRows, kCols, channels, sigmas, settingsFor(sigma));
    const std::vector<double> stacked =
        denoiseFrames(noisy, kRows, kCols, channels, 1, sigmas, settingsFor(sigma), radius(2));
    EXPECT_EQ(single, stacked);
  }
}

// Sub-pixel, whole-pixel and no motion: every frame of the stack beats
// the same frame denoised alone.
TEST(DenoiseFrames, StackBeatsFrameByFrame) {
  struct Case {
    const char* name;
    double dy, dx, sigma255, leastGain;
  };
  const Case cases[] = {
      {"sub-pixel drift", 0.4, 0.7, 25, 0.5},
      {"whole pixels", 1, -2, 25, 0.5},
      {"still", 0, 0, 25, 1.0},
  };
  constexpr int kCount = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double sigma = c.sigma255 / 255;
    const std::vector<double> clean = movingFrames(kCount, 1, c.dy, c.dx);
    const std::vector<double> noisy = withNoise(clean, sigma, 11);
    const std::vector<double> sigmas{sigma};
    std::vector<double> alone;
    for (int t = 0; t < kCount; ++t) {
      const std::vector<double> one = denoise(frame(noisy, t, 1), kRows, kCols, 1, sigmas, settingsFor(sigma));
      alone.insert(alone.end(), one.begin(), one.end());
    }
    const std::vector<double> stacked =
        denoiseFrames(noisy, kRows, kCols, 1, kCount, sigmas, settingsFor(sigma), radius(2));
    EXPECT_GT(meanPsnr(stacked, clean, kCount), meanPsnr(alone, clean, kCount) + c.leastGain);
    for (int t = 0; t < kCount; ++t) {
      EXPECT_GT(psnr(frame(stacked, t, 1), frame(clean, t, 1)), psnr(frame(alone, t, 1), frame(clean, t, 1)))
          << "frame " << t;
    }
  }
}

// The stack adapts to its flat share as the single image does: on a smooth
// moving scene the adapted stack beats the unadapted one; on the textured
// scene it keeps the unadapted bits; a share given (as a Dask task is given
// the whole stack's) gives the bits of the share measured.
TEST(DenoiseFrames, StackAdaptsToItsFlatShare) {
  constexpr int kSide = 128, kCount = 4;
  const double sigma = 25.0 / 255;
  const std::vector<double> sigmas{sigma};
  std::vector<double> smooth(static_cast<std::size_t>(kSide) * kSide * kCount);
  for (int t = 0; t < kCount; ++t)
    for (int j = 0; j < kSide; ++j)
      for (int i = 0; i < kSide; ++i) {
        const double y = i + 0.5 * t, x = j + 1.0 * t;
        smooth[static_cast<std::size_t>(t) * kSide * kSide + i + static_cast<std::size_t>(j) * kSide] =
            0.3 + 0.3 * x / kSide + 0.1 * std::sin(0.04 * y) * std::cos(0.03 * x);
      }
  struct Case {
    const char* name;
    std::vector<double> clean;
    int rows, cols;
    bool flat;
  };
  const Case cases[] = {{"smooth", smooth, kSide, kSide, true},
                        {"textured", movingFrames(kCount, 1, 0.4, 0.7), kRows, kCols, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> noisy = withNoise(c.clean, sigma, 5);
    DenoiseSettings fixed = settingsFor(sigma);
    fixed.adaptToContent = 0;
    const std::vector<double> adapted =
        denoiseFrames(noisy, c.rows, c.cols, 1, kCount, sigmas, settingsFor(sigma), radius(2));
    const std::vector<double> unadapted = denoiseFrames(noisy, c.rows, c.cols, 1, kCount, sigmas, fixed, radius(2));
    if (c.flat) {
      EXPECT_GT(meanPsnr(adapted, c.clean, kCount), meanPsnr(unadapted, c.clean, kCount) + 0.3);
    } else {
      EXPECT_EQ(adapted, unadapted);
    }
    FrameSettings given = radius(2);
    given.flatShare = framesFlatShare(noisy, c.rows, c.cols, 1, kCount, sigmas, settingsFor(sigma));
    EXPECT_EQ(c.flat, given.flatShare >= 0.8) << given.flatShare;
    EXPECT_EQ(denoiseFrames(noisy, c.rows, c.cols, 1, kCount, sigmas, settingsFor(sigma), given), adapted);
  }
}

// Clipped noise is seen in a stack's frames as in one image's, where the
// caller left clipCorrection alone: a dark moving scene clipped at 0 gets
// the correction's bits, and with them a second stage above the first and
// above the biased mean it kept before (35.8 against 35.2 dB); the same frames unclipped keep
// the uncorrected bits; a streamed stack sees it in its first two frames.
TEST(DenoiseFrames, StackSeesClippedNoise) {
  constexpr int kCount = 6;
  const double sigma = 25.0 / 255;
  const std::vector<double> sigmas{sigma};
  std::vector<double> clean = movingFrames(kCount, 1, 0.4, 0.7);
  for (double& v : clean) v *= 0.3;
  const std::vector<double> unclipped = withNoise(clean, sigma, 13);
  std::vector<double> clipped = unclipped;
  for (double& v : clipped) v = std::clamp(v, 0.0, 1.0);
  const auto declared = [&](int clipCorrection, int stages) {
    DenoiseSettings s = settingsFor(sigma);
    applySetting(s, "clipCorrection", std::to_string(clipCorrection));
    s.stages = stages;
    return s;
  };
  const auto stack = [&](const std::vector<double>& noisy, const DenoiseSettings& s) {
    return denoiseFrames(noisy, kRows, kCols, 1, kCount, sigmas, s, radius(2));
  };
  const std::vector<double> seen = stack(clipped, settingsFor(sigma));
  EXPECT_EQ(seen, stack(clipped, declared(1, 2)));
  EXPECT_EQ(framesClipCorrection(clipped, kRows, kCols, 1, kCount, settingsFor(sigma)), 1);
  const double second = meanPsnr(seen, clean, kCount);
  EXPECT_GT(second, meanPsnr(stack(clipped, declared(1, 1)), clean, kCount));
  EXPECT_GT(second, meanPsnr(stack(clipped, declared(0, 2)), clean, kCount) + 0.3);
  EXPECT_EQ(stack(unclipped, settingsFor(sigma)), stack(unclipped, declared(0, 2)));

  FrameDenoiser streamed(kRows, kCols, 1, sigmas, settingsFor(sigma), radius(2));
  std::vector<double> out, estimate;
  for (int t = 0; t < kCount; ++t) {
    streamed.push(frame(clipped, t, 1));
    while (streamed.pop(estimate)) out.insert(out.end(), estimate.begin(), estimate.end());
  }
  streamed.finish();
  while (streamed.pop(estimate)) out.insert(out.end(), estimate.begin(), estimate.end());
  EXPECT_EQ(out, seen);
}

// Still groups: where a frame's surroundings sit still in every frame within
// reach its groups average over them, a large gain on a still scene; where
// part of the scene moves, that part must not lose to the stack without them
// (an average over moving content would blur it).
TEST(DenoiseFrames, StillGroupsGainWhereTheSceneSitsStill) {
  constexpr int kSide = 96, kCount = 7, kMovingFrom = 48;
  const double sigma = 25.0 / 255;
  const std::vector<double> sigmas{sigma};
  const std::vector<double> still = movingFramesOf(kSide, kSide, kCount, 1, 0, 0);
  const std::vector<double> moving = movingFramesOf(kSide, kSide, kCount, 1, 0.6, 1.3);
  // The right half of the half-moving scene comes from the moving one.
  std::vector<double> half = still;
  const std::size_t plane = static_cast<std::size_t>(kSide) * kSide;
  for (int t = 0; t < kCount; ++t) {
    const std::size_t from = t * plane + kMovingFrom * kSide, to = (t + 1) * plane;
    std::copy(moving.begin() + from, moving.begin() + to, half.begin() + from);
  }
  const auto rightHalf = [&](const std::vector<double>& frames) {
    std::vector<double> out;
    for (int t = 0; t < kCount; ++t) {
      out.insert(out.end(), frames.begin() + t * plane + kMovingFrom * kSide, frames.begin() + (t + 1) * plane);
    }
    return out;
  };
  // A pan by whole pixels: still along each frame's shift.
  const std::vector<double> panned = movingFramesOf(kSide, kSide, kCount, 1, 1, -2);
  FrameSettings off = radius(3);
  off.stillFactor = 0;
  for (const auto& [name, clean] :
       {std::pair{"still", still}, std::pair{"half moving", half}, std::pair{"panned", panned}}) {
    SCOPED_TRACE(name);
    const std::vector<double> noisy = withNoise(clean, sigma, 4);
    const std::vector<double> with = denoiseFrames(noisy, kSide, kSide, 1, kCount, sigmas, settingsFor(sigma), radius(3));
    const std::vector<double> without = denoiseFrames(noisy, kSide, kSide, 1, kCount, sigmas, settingsFor(sigma), off);
    const double gain = meanPsnr(with, clean, kCount) - meanPsnr(without, clean, kCount);
    const double movingGain = meanPsnr(rightHalf(with), rightHalf(clean), kCount) -
                              meanPsnr(rightHalf(without), rightHalf(clean), kCount);
    EXPECT_GT(gain, std::string(name) == "half moving" ? 0.3 : 1.0);
    EXPECT_GT(movingGain, -0.05);
  }
}

// The same bits on 1 and 3 threads, and frame t of a long stream the same
// as from the frames within 4 r of it alone (what the Dask call relies on);
// moving, and still where the still groups take over.
TEST(DenoiseFrames, BitsIndependentOfThreadsAndOfFramesOutOfReach) {
  for (const auto& [channels, motion] : {std::pair{1, 1.0}, std::pair{3, 1.0}, std::pair{1, 0.0}}) {
    SCOPED_TRACE(channels);
    SCOPED_TRACE(motion);
    constexpr int kCount = 11, kRadius = 1, kFrame = 5;
    const double sigma = 15.0 / 255;
    const std::vector<double> noisy = withNoise(movingFrames(kCount, channels, 0.5 * motion, motion), sigma, 5);
    const std::vector<double> sigmas{sigma};
    const std::vector<double> one =
        denoiseFrames(noisy, kRows, kCols, channels, kCount, sigmas, settingsFor(sigma, 1), radius(kRadius));
    const std::vector<double> three =
        denoiseFrames(noisy, kRows, kCols, channels, kCount, sigmas, settingsFor(sigma, 3), radius(kRadius));
    EXPECT_EQ(one, three);
    const std::size_t size = kPlane * channels;
    const int first = kFrame - 4 * kRadius, last = kFrame + 4 * kRadius;
    const std::vector<double> part(noisy.begin() + first * size, noisy.begin() + (last + 1) * size);
    FrameSettings from = radius(kRadius);
    from.firstIndex = first;  // where its sums' blocks fall
    const std::vector<double> window =
        denoiseFrames(part, kRows, kCols, channels, last - first + 1, sigmas, settingsFor(sigma, 2), from);
    EXPECT_EQ(frame(one, kFrame, channels), frame(window, kFrame - first, channels));
    // Keeping that frame alone leaves out work, not bits; the others are zeros.
    FrameSettings kept = from;
    kept.firstKept = kept.lastKept = kFrame - first;
    const std::vector<double> only =
        denoiseFrames(part, kRows, kCols, channels, last - first + 1, sigmas, settingsFor(sigma, 2), kept);
    EXPECT_EQ(frame(one, kFrame, channels), frame(only, kFrame - first, channels));
    for (const int t : {0, kFrame - first - 1, kFrame - first + 1, last - first}) {
      const std::vector<double> other = frame(only, t, channels);
      EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](double v) { return v == 0; })) << "frame " << t;
    }
  }
}

// A stack cut into parts (as the Dask call cuts it) gives the whole stack's
// bits: each stage runs each part's reference frames on its frames and r
// each side, the frames near a cut put together from both parts' pieces, at
// every level where the settings take coarse levels, each frame then put
// together from its levels; a part of the stream given its stack index adds
// its sums as the whole does.
TEST(DenoiseFrames, PartsOfAStackGiveItsBits) {
  struct Case {
    int channels;
    double motion;  // 0: still (groups averaged over the frames and given to each)
    int rows, cols;
    double sigma255;
    int levels;  // 1 + the coarse levels the settings take
  };
  const Case cases[] = {
      {1, 1.0, kRows, kCols, 20, 1},
      {3, 1.0, kRows, kCols, 20, 1},
      {1, 0.0, kRows, kCols, 20, 1},
      {1, 2.0, kRows, kCols, 20, 1},  // a pan by whole pixels (groups still along it)
      {3, 1.0, 64, 66, 50, 2},    // a coarse level
      {1, 1.0, 127, 125, 50, 3},  // two, with odd sides
  };
  for (const Case& c : cases) {
    const int channels = c.channels;  // plain variables: the lambdas below capture them
    const int rows = c.rows, cols = c.cols;
    SCOPED_TRACE(testing::Message() << channels << " channels, motion " << c.motion << ", " << rows << " x " << cols
                                    << ", sigma " << c.sigma255);
    constexpr int kCount = 21, kRadius = 3;
    const double sigma = c.sigma255 / 255;
    const std::vector<double> noisy =
        withNoise(movingFramesOf(rows, cols, kCount, channels, 0.5 * c.motion, c.motion), sigma, 7);
    const std::vector<double> sigmas{sigma};
    DenoiseSettings settings = settingsFor(sigma, 2);
    if (c.levels > 1) applySetting(settings, "coarsePasses", std::to_string(c.levels - 1));
    FrameSettings frames = radius(kRadius);
    frames.flatShare = framesFlatShare(noisy, rows, cols, channels, kCount, sigmas, settings);
    const std::vector<double> whole = denoiseFrames(noisy, rows, cols, channels, kCount, sigmas, settings, frames);
    const FramesPart part(rows, cols, channels, sigmas, settings, frames, kCount);
    ASSERT_EQ(part.levels(), c.levels);
    const std::size_t size = static_cast<std::size_t>(rows) * cols * channels;
    const std::int64_t cuts[] = {0, 8, 16, kCount};
    // Each stage of a level: every part's planes, their pieces gathered by frame.
    const auto stage = [&](int level, const std::vector<double>* pilots) {
      const std::int64_t plane = static_cast<std::int64_t>(part.rows(level)) * part.cols(level);
      const std::size_t scaled = static_cast<std::size_t>(plane) * channels;
      std::vector<std::vector<SumPiece>> pieces(kCount);
      std::vector<std::vector<double>> estimates(kCount);
      for (int j = 0; j < 3; ++j) {
        const std::int64_t first = std::max<std::int64_t>(0, cuts[j] - kRadius);
        const std::int64_t given = std::min<std::int64_t>(kCount, cuts[j + 1] + kRadius) - first;
        const std::span<const double> in(noisy.data() + first * size, given * size);
        const std::vector<StackPartPlane> planes =
            pilots ? part.finalSums(in, std::span<const double>(pilots->data() + first * scaled, given * scaled),
                                    first, given, cuts[j], cuts[j + 1] - 1, level)
                   : part.pilotSums(in, first, given, cuts[j], cuts[j + 1] - 1, level);
        for (const StackPartPlane& one : planes) {
          if (!one.estimate.empty()) estimates[one.plane] = one.estimate;
          for (const SumPiece& piece : one.pieces) pieces[one.plane].push_back(piece);
        }
      }
      std::vector<std::vector<double>> out;
      for (int t = 0; t < kCount; ++t) {
        // A frame is finished by one part or put together from two.
        EXPECT_NE(estimates[t].empty(), pieces[t].empty()) << "frame " << t;
        std::sort(pieces[t].begin(), pieces[t].end(), [](const auto& a, const auto& b) { return a.block < b.block; });
        out.push_back(estimates[t].empty() ? foldedEstimate(pieces[t], channels, plane) : estimates[t]);
      }
      return out;
    };
    std::vector<std::vector<std::vector<double>>> levels;  // level, frame
    for (int level = 0; level < part.levels(); ++level) {
      std::vector<std::vector<double>> last = stage(level, nullptr);
      if (part.stages(level) == 2) {
        std::vector<double> pilots;
        for (const auto& one : last) pilots.insert(pilots.end(), one.begin(), one.end());
        last = stage(level, &pilots);
      }
      levels.push_back(std::move(last));
    }
    std::vector<double> parts;
    for (int t = 0; t < kCount; ++t) {
      std::vector<std::vector<double>> estimates;
      for (const auto& level : levels) estimates.push_back(level[t]);
      const std::vector<double> one = part.frameOf(std::move(estimates));
      parts.insert(parts.end(), one.begin(), one.end());
    }
    EXPECT_EQ(parts, whole);
    // A frame needs every level's estimate, and no level beyond the last.
    EXPECT_THROW(part.frameOf({}), DenoiseError);
    EXPECT_THROW(part.pilotSums(std::span<const double>(noisy.data(), 16 * size), 0, 16, 0, 7, c.levels),
                 DenoiseError);
    if (c.levels > 1) continue;
    // Frames 3 ... 13 alone, given their index: frame 8 (within 4 r = 4 of
    // them at r = 1; its reference frames lie in two blocks of sums) as in
    // the whole stack.
    FrameSettings near = radius(1), from = radius(1);
    near.flatShare = from.flatShare = frames.flatShare;
    from.firstIndex = 3;
    const std::vector<double> all = denoiseFrames(noisy, kRows, kCols, channels, kCount, sigmas, settings, near);
    const std::vector<double> tail(noisy.begin() + 3 * size, noisy.begin() + 14 * size);
    const std::vector<double> shifted = denoiseFrames(tail, kRows, kCols, channels, 11, sigmas, settings, from);
    EXPECT_EQ(frame(shifted, 5, channels), frame(all, 8, channels));
    // Parts must be whole blocks, and adapted settings need the stack's share.
    EXPECT_THROW(part.pilotSums(std::span<const double>(noisy.data(), 10 * size), 0, 10, 0, 5), DenoiseError);
    FrameSettings unmeasured = frames;
    unmeasured.flatShare = -1;
    DenoiseSettings adapting = settings;
    adapting.adaptToContent = 1;
    EXPECT_THROW(FramesPart(kRows, kCols, channels, sigmas, adapting, unmeasured, kCount), DenoiseError);
  }
}

// At strong noise the profile's coarse passes run on the halved stack too:
// they gain over the stack without them (a coarse estimate taken from the
// wrong frame of a moving scene would lose), and keep the bits independent of
// the threads and of frames beyond 4 r.
TEST(DenoiseFrames, CoarsePassesOnStacks) {
  constexpr int kSide = 72, kCount = 9, kRadius = 1, kFrame = 5;
  const std::size_t size = static_cast<std::size_t>(kSide) * kSide;
  const double sigma = 50.0 / 255;
  const std::vector<double> clean = movingFramesOf(kSide, kSide, kCount, 1, 2, 3);
  const std::vector<double> noisy = withNoise(clean, sigma, 9);
  const std::vector<double> sigmas{sigma};
  ASSERT_GT(settingsFor(sigma).coarsePasses, 0);
  DenoiseSettings none = settingsFor(sigma);
  applySetting(none, "coarsePasses", "0");
  const std::vector<double> with =
      denoiseFrames(noisy, kSide, kSide, 1, kCount, sigmas, settingsFor(sigma), radius(kRadius));
  const std::vector<double> without = denoiseFrames(noisy, kSide, kSide, 1, kCount, sigmas, none, radius(kRadius));
  EXPECT_GT(meanPsnr(with, clean, kCount), meanPsnr(without, clean, kCount) + 0.5);
  EXPECT_EQ(with, denoiseFrames(noisy, kSide, kSide, 1, kCount, sigmas, settingsFor(sigma, 3), radius(kRadius)));
  const int first = kFrame - 4 * kRadius;
  const std::vector<double> part(noisy.begin() + first * size, noisy.end());
  FrameSettings from = radius(kRadius);
  from.firstIndex = first;  // where its sums' blocks fall
  const std::vector<double> window =
      denoiseFrames(part, kSide, kSide, 1, kCount - first, sigmas, settingsFor(sigma, 2), from);
  EXPECT_TRUE(std::equal(with.begin() + kFrame * size, with.begin() + (kFrame + 1) * size,
                         window.begin() + (kFrame - first) * size));
}

// The stream holds the same number of planes however long it runs.
TEST(DenoiseFrames, StreamMemoryDoesNotGrowWithTheLength) {
  const double sigma = 20.0 / 255;
  const std::vector<double> window = kaiserWindow(8, 2.5);
  StackParams p;
  p.rows = kRows;
  p.cols = kCols;
  p.sigmas[0] = sigma;
  p.temporalRadius = 2;
  p.window = window.data();
  p.wienerWindow = window.data();
  p.matchThreshold = 1e9;
  p.wienerMatchThreshold = 1;
  StackStream stream(p);
  const std::vector<double> noisy = withNoise(movingFrames(1, 1, 0, 0), sigma, 1);
  std::int64_t most = 0, out = 0;
  std::vector<double> estimate;
  for (int t = 0; t < 40; ++t) {
    ASSERT_TRUE(stream.push(noisy.data()));
    most = std::max(most, stream.planesHeld());
    while (stream.pop(estimate)) ++out;
  }
  ASSERT_TRUE(stream.finish());
  while (stream.pop(estimate)) ++out;
  EXPECT_EQ(out, 40);
  EXPECT_LE(most, 8 * p.temporalRadius + 1);
}

// The own-plane search by offset (runs of columns, bands of rows, offsets
// clipped at the plane's edges) finds the groups each reference finds
// searching alone: the same bits, on sides that are no multiple of the grid
// step, radii that reach past the plane, both block paths and still groups.
TEST(DenoiseFrames, OwnPlaneSearchByOffsetFindsTheSameGroups) {
  struct Case {
    const char* name;
    int rows, cols, channels, block, wienerBlock, refStep, radius, wienerRadius, temporalRadius;
    double dy, dx, stillFactor;
  };
  const Case cases[] = {
      {"grey, 8 x 8, rows a power of two", 64, 48, 1, 8, 8, 3, 6, 8, 2, 0.4, 0.7, 0},
      {"odd sides, radii past the plane", 29, 37, 1, 8, 8, 3, 12, 16, 1, 0.3, -0.5, 0},
      {"colour, step 2: no runs of columns", 40, 44, 3, 8, 8, 2, 6, 8, 2, -0.6, 0.2, 0},
      {"5 x 5 matrix blocks, then 12 x 12", 45, 50, 1, 5, 12, 3, 5, 7, 1, 0.5, 0.5, 0},
      {"still scene: still groups", 48, 40, 1, 8, 8, 3, 6, 8, 2, 0, 0, 1.0},
      {"tall plane: several bands of rows", 100, 30, 1, 8, 8, 3, 6, 8, 1, 0.8, 0.3, 0},
  };
  const double sigma = 20.0 / 255;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> window = kaiserWindow(c.block, 2.5), wienerWindow = kaiserWindow(c.wienerBlock, 2.5);
    const std::vector<double> dct = dctMatrix(c.block), wienerDct = dctMatrix(c.wienerBlock);
    std::vector<double> inverse(dct.size());
    for (int i = 0; i < c.block; ++i)
      for (int j = 0; j < c.block; ++j) inverse[i + j * c.block] = dct[j + i * c.block];
    StackParams p;
    p.rows = c.rows;
    p.cols = c.cols;
    p.channels = c.channels;
    for (int k = 0; k < c.channels; ++k) p.sigmas[k] = sigma;
    p.temporalRadius = c.temporalRadius;
    p.stillFactor = c.stillFactor;
    p.blockSize = c.block;
    if (c.block != 8) {
      p.transform = StackTransform::matrix;
      p.forwardMatrix = dct.data();
      p.inverseMatrix = inverse.data();
    }
    p.window = window.data();
    p.refStep = c.refStep;
    p.searchRadius = c.radius;
    p.matchThreshold = 3 * 2 * sigma * sigma * c.block * c.block;
    p.thresholdFactor = 2.7 / std::sqrt(2 * std::log(double(c.block * c.block)));
    p.wienerBlockSize = c.wienerBlock;
    p.wienerWindow = wienerWindow.data();
    p.wienerDct = wienerDct.data();
    p.wienerRefStep = c.refStep;
    p.wienerSearchRadius = c.wienerRadius;
    p.wienerMatchThreshold = 0.002;
    const int count = 6;
    const std::vector<double> noisy = withNoise(movingFramesOf(c.rows, c.cols, count, c.channels, c.dy, c.dx), sigma, 3);
    const auto run = [&](bool byOffset) {
      StackParams q = p;
      q.ownPlaneByOffset = byOffset;
      StackStream stream(q);
      std::vector<double> out, estimate;
      const std::size_t size = static_cast<std::size_t>(c.rows) * c.cols * c.channels;
      for (int t = 0; t < count; ++t) {
        EXPECT_TRUE(stream.push(noisy.data() + t * size));
        while (stream.pop(estimate)) out.insert(out.end(), estimate.begin(), estimate.end());
      }
      EXPECT_TRUE(stream.finish());
      while (stream.pop(estimate)) out.insert(out.end(), estimate.begin(), estimate.end());
      return out;
    };
    const std::vector<double> byOffset = run(true), alone = run(false);
    ASSERT_EQ(byOffset.size(), noisy.size());
    EXPECT_EQ(std::memcmp(byOffset.data(), alone.data(), byOffset.size() * sizeof(double)), 0);
  }
}

TEST(DenoiseFrames, BadArgumentsAreNamed) {
  const double sigma = 20.0 / 255;
  const std::vector<double> sigmas{sigma};
  const std::vector<double> clean = movingFrames(3, 1, 0, 0);
  std::vector<double> nan = clean;
  nan[2 * kPlane + 7] = NAN;
  DenoiseSettings exact = settingsFor(sigma);
  exact.exact = true;
  struct Case {
    const char* name;
    std::vector<double> frames;
    int count;
    DenoiseSettings settings;
    FrameSettings frameSettings;
    const char* message;
  };
  FrameSettings far = radius(17), tracked = radius(1);
  tracked.trackedMatches = 0;
  FrameSettings backwards = radius(1);
  backwards.firstKept = 2;
  backwards.lastKept = 1;
  FrameSettings loose = radius(1);
  loose.stillFactor = 17;
  const Case cases[] = {
      {"non-finite", nan, 3, settingsFor(sigma), radius(1), "frame 2"},
      {"wrong size", std::vector<double>(clean.begin(), clean.end() - 1), 3, settingsFor(sigma), radius(1), "values"},
      {"no frames", {}, 0, settingsFor(sigma), radius(1), "at least one frame"},
      {"radius", clean, 3, settingsFor(sigma), far, "temporalRadius must be from 0 to 16"},
      {"tracked", clean, 3, settingsFor(sigma), tracked, "trackedMatches"},
      {"kept range", clean, 3, settingsFor(sigma), backwards, "lastKept must be -1 (the last frame) or at least"},
      {"still factor", clean, 3, settingsFor(sigma), loose, "stillFactor must be from 0 to 16, was 17"},
      {"exact", clean, 3, exact, radius(1), "exact must be false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      denoiseFrames(c.frames, kRows, kCols, 1, c.count, sigmas, c.settings, c.frameSettings);
      ADD_FAILURE() << "no error";
    } catch (const DenoiseError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  FrameSettings parsed;
  EXPECT_TRUE(applyFrameSetting(parsed, "temporalRadius", "4"));
  EXPECT_EQ(parsed.temporalRadius, 4);
  EXPECT_FALSE(applyFrameSetting(parsed, "searchRadius", "4"));
  EXPECT_THROW(applyFrameSetting(parsed, "trackingRadius", "x"), DenoiseError);
  EXPECT_TRUE(applyFrameSetting(parsed, "stillFactor", "0"));
  EXPECT_EQ(parsed.stillFactor, 0);
  EXPECT_THROW(applyFrameSetting(parsed, "stillFactor", "-1"), DenoiseError);
}

// One sigma for the stack, near the truth, from frames spread over it.
TEST(DenoiseFrames, StackNoiseEstimate) {
  const double sigma = 12.0 / 255;
  const std::vector<double> noisy = withNoise(movingFrames(20, 3, 0.3, 0.5), sigma, 9);
  const std::vector<double> estimate = estimateFramesSigma(noisy, kRows, kCols, 3, 20);
  ASSERT_EQ(estimate.size(), 3u);
  for (double e : estimate) EXPECT_NEAR(e, sigma, 0.15 * sigma);
}

}  // namespace
}  // namespace kolt
