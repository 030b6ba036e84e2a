// End to end on a photograph: the second stage, as kolt::denoise runs it by
// default, gains over the basic estimate it starts from.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

TEST(WienerPhotograph, TwoStagesGainOverOneOnBrickAtSigma25) {
  const std::string file = std::string(KOLT_IMAGES_DIR) + "/brick.png";
  Image photo;
  ASSERT_NO_THROW(photo = readImage(file)) << "the test photograph " << file << " cannot be read";
  // A 160 x 160 crop keeps the test fast under the sanitizers.
  const int size = 160;
  ASSERT_GE(photo.rows, size);
  ASSERT_GE(photo.cols, size);
  std::vector<double> clean(static_cast<std::size_t>(size) * size);
  for (int j = 0; j < size; ++j)
    for (int i = 0; i < size; ++i) clean[i + j * size] = photo.pixels[i + static_cast<std::size_t>(j) * photo.rows];
  const double sigma = 25.0 / 255.0;
  const std::vector<double> noisy = addGaussianNoise(clean, sigma, 20240611);

  DenoiseSettings settings = profileSettings("default", sigma);
  ASSERT_EQ(settings.stages, 2);
  const double two = psnr(clean, denoise(noisy, size, size, sigma, settings));
  settings.stages = 1;
  const double one = psnr(clean, denoise(noisy, size, size, sigma, settings));
  RecordProperty("psnr_one_stage", std::to_string(one));
  RecordProperty("psnr_two_stages", std::to_string(two));
  EXPECT_GE(two, one + 0.3) << "one stage " << one << " dB, two " << two << " dB";
}

}  // namespace
}  // namespace kolt
