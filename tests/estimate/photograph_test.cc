// End to end on a real photograph: Gaussian noise of sigma 25 on the 0..255
// scale, the realistic parameter set on the first fixed pair, and a PSNR far
// above the noisy input's.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kolt/core/arguments.h"
#include "kolt/engine/denoiser.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

TEST(Photograph, CameraAtSigma25GainsAtLeastSixDecibels) {
  const std::string file = std::string(KOLT_IMAGES_DIR) + "/camera.png";
  Image clean;
  ASSERT_NO_THROW(clean = readImage(file)) << "the test photograph " << file << " cannot be read";
  const double sigma = 25.0 / 255.0;
  const std::vector<double> noisy = addGaussianNoise(clean.pixels, sigma, 20240611);

  const std::vector<double> forward = twoLevelPairMatrix();
  const std::vector<double> inverse = twoLevelPairInverseTranspose();
  const std::vector<double> scale(64, 1.0);
  const std::vector<double> window = kaiserWindow(8, 2.0);
  DenoiseParams p;
  p.image = noisy.data();
  p.rows = clean.rows;
  p.cols = clean.cols;
  p.refStep = 3;
  p.blockSize = 8;
  p.maxGroupSize = 16;
  p.prefilterFactor = 0.0;
  p.thresholdFactor = 0.94;
  p.matchThreshold = 2.95;
  p.searchRadius = 19;
  p.noiseSigma = sigma;
  p.stepSwitchCount = 8;
  p.forwardMatrix = forward.data();
  p.inverseMatrix = inverse.data();
  p.thresholdScale = scale.data();
  p.aggregationWindow = window.data();
  p.predictiveRadius = 2;
  p.fullSearchPeriod = 1;

  const auto path = selectPath(p.blockSize, p.prefilterFactor, p.forwardMatrix, false);
  ASSERT_TRUE(path.has_value());
  ASSERT_EQ(*path, ProcessingPath::firstFixedPair);
  std::vector<double> estimate(noisy.size(), -1.0);
  ASSERT_EQ(runDenoiser(p, *path, estimate.data(), standardAllocator(), {}), DenoiseStatus::done);

  const double before = psnr(clean.pixels, noisy);
  const double after = psnr(clean.pixels, estimate);
  RecordProperty("psnr_noisy", std::to_string(before));
  RecordProperty("psnr_estimate", std::to_string(after));
  EXPECT_GE(after, before + 6.0) << "noisy " << before << " dB, estimate " << after << " dB";
  for (double v : estimate) ASSERT_TRUE(v >= 0.0 && v <= 1.0) << v;
}

}  // namespace
}  // namespace kolt
