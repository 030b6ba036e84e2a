// Time per megapixel of the estimate on every processing path, 512 x 512
// photograph (or a synthetic scene when the photographs are not beside the
// project), sigma 25 on the 0..255 scale, the realistic parameter set.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise.h"

namespace {

// Registers one benchmark per processing path and thread setting, each timing a full denoise of
// the same noisy image. The cases are built from a shared base parameter set, and runEstimate then
// rescales two thresholds to the block size before its timed loop. The image is made once, on
// first use, and every case reads it unchanged, so cases differ only in their settings.
struct Fixture {
  int rows = 512, cols = 512;
  std::vector<double> noisy;
};

const Fixture& fixture() {
  static const Fixture shared = [] {
    Fixture f;
    std::vector<double> clean;
    const std::filesystem::path photo = std::filesystem::path(KOLT_IMAGES_DIR) / "camera.png";
    if (std::filesystem::exists(photo)) {
      kolt::Image image = kolt::readImage(photo.string());
      f.rows = image.rows;
      f.cols = image.cols;
      clean = image.pixels;
    } else {
      // Pixels are column-major, (i, j) at i + j * rows. The ripple spans 0.25 to 0.75 and
      // alternate 32-pixel squares add 0.2, so values stay within 0.25 to 0.95.
      clean.resize(static_cast<std::size_t>(f.rows) * f.cols);
      for (int j = 0; j < f.cols; ++j)
        for (int i = 0; i < f.rows; ++i)
          clean[i + j * f.rows] = 0.5 + 0.25 * std::sin(i * 0.05) * std::cos(j * 0.11) + ((i / 32 + j / 32) % 2) * 0.2;
    }
    f.noisy = kolt::addGaussianNoise(clean, 25.0 / 255.0, 7);
    return f;
  }();
  return shared;
}

// The realistic parameter set, then the path's own changes.
kolt::DenoiseSettings realistic() {
  kolt::DenoiseSettings s;
  s.refStep = 3;
  s.maxGroupSize = 16;
  s.searchRadius = 19;
  s.thresholdFactor = 0.94;
  s.matchThreshold = 2.95;
  s.stepSwitchCount = 8;
  s.kaiserBeta = 2.0;
  s.fullSearchPeriod = 1;
  s.predictiveRadius = 2;
  return s;
}

void runEstimate(benchmark::State& state, kolt::DenoiseSettings settings) {
  // Fetched before the loop, so building the image on the first call is not timed.
  const Fixture& f = fixture();
  // Must equal the level fixture() adds, or the estimate is tuned to the wrong noise.
  const double sigma = 25.0 / 255.0;
  // The threshold carries sqrt(2 ln blockArea); keep it near 2.7 sigma on
  // every block size so that the paths do comparable work.
  const int area = settings.blockSize * settings.blockSize;
  // Overwrites the value from realistic(). For side 11, area 121 gives 0.94 * 2.884 / 3.097 =
  // 0.875, and 0.875 * 3.097 is again about 2.71; side 8 keeps 0.94.
  settings.thresholdFactor = 0.94 * std::sqrt(2.0 * std::log(64.0)) / std::sqrt(2.0 * std::log(double(area)));
  // Grows with the pixel count: 2.95 at side 8, about 5.58 at side 11.
  settings.matchThreshold = 2.95 * area / 64.0;
  for (auto _ : state) {
    auto out = kolt::denoise(f.noisy, f.rows, f.cols, sigma, settings);
    benchmark::DoNotOptimize(out.data());
  }
  const double megapixels = f.rows * double(f.cols) / 1e6;
  // The inverted rate is seconds per megapixel: 0.5 s on 512 x 512 (0.262 MP) reports about 1.91.
  state.counters["s_per_MP"] = benchmark::Counter(megapixels, benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

kolt::DenoiseSettings with(int blockSize, kolt::BlockTransformKind transform, double prefilter = 0.0,
                           kolt::GroupTransformKind group = kolt::GroupTransformKind::haar) {
  kolt::DenoiseSettings s = realistic();
  s.blockSize = blockSize;
  s.transform = transform;
  s.prefilterFactor = prefilter;
  s.groupTransform = group;
  return s;
}

using kolt::BlockTransformKind;
using kolt::GroupTransformKind;

void registerAll() {
  struct Case {
    const char* name;
    kolt::DenoiseSettings settings;
  };
  const Case cases[] = {
      {"general/runtime9", with(9, BlockTransformKind::dct)},
      {"general/7x7", with(7, BlockTransformKind::dct)},
      {"general/8x8", with(8, BlockTransformKind::dct)},
      {"firstFixedPair", with(8, BlockTransformKind::firstFixedPair)},
      {"secondFixedPair", with(8, BlockTransformKind::secondFixedPair)},
      {"prefiltered/runtime8", with(8, BlockTransformKind::dct, 2.0)},
      {"prefiltered/11x11", with(11, BlockTransformKind::dct, 2.0)},
      {"suppliedGroup/haar", with(8, BlockTransformKind::dct, 2.0, GroupTransformKind::haarMatrices)},
  };
  // One thread, then all cores: the same bits, side by side.
  for (int threads : {1, 0}) {
    for (const Case& c : cases) {
      kolt::DenoiseSettings settings = c.settings;
      settings.threads = threads;
      const std::string name = std::string(c.name) + (threads == 1 ? "/threads:1" : "/threads:all");
      // Settings are captured by value, so they outlive this loop. Real time matters because CPU
      // time of the main thread would miss the workers.
      benchmark::RegisterBenchmark(name.c_str(), runEstimate, settings)
          ->Unit(benchmark::kSecond)
          ->Iterations(1)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Cases must be registered before the run call, which only sees those already known.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
