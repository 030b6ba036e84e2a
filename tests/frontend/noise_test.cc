/*
 * Pins the seeded Gaussian noise in two ways: by golden values that fix the exact sequence, and by
 * statistics over a large sample. Further tests cover repeatability per seed and the edge cases of
 * sigma and of an empty image. The seeds are fixed, so a run gives the same outcome each time.
 */
#include "kolt/frontend/noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {
namespace {

TEST(Noise, FixedSeedGivesFixedDeviates) {
  // Golden values: any change to the generator, the seeding or the
  // Box-Muller step changes the noise of every experiment that used a seed.
  NormalSource source(20240611);
  const double golden[4] = {-0.29188087074949848, 1.7121561392440445, 0.087232149184764143, -0.0180839444897469};
  for (double g : golden) EXPECT_EQ(source.next(), g);

  const std::vector<double> noisy = addGaussianNoise(std::vector<double>(1001, 0.5), 0.1, 7);
  long double sum = 0.0L;
  for (double v : noisy) sum += v;
  // The sum covers all 1001 pixels and has a tolerance because the width of long double varies
  // between platforms; the last pixel is compared exactly.
  EXPECT_NEAR(static_cast<double>(sum), 496.75045320075645, 1e-9);
  EXPECT_EQ(noisy[1000], 0.51350089878660155);
}

TEST(Noise, SameSeedRepeatsAndOtherSeedsDiffer) {
  const std::vector<double> image(257, 0.25);
  const auto a = addGaussianNoise(image, 0.05, 1);
  EXPECT_EQ(a, addGaussianNoise(image, 0.05, 1));
  EXPECT_NE(a, addGaussianNoise(image, 0.05, 2));
  EXPECT_NE(addGaussianNoise(image, 0.05, 0), addGaussianNoise(image, 0.05, 1));
  // The noise of a pixel depends on its position, not on the image's length.
  const auto shorter = addGaussianNoise(std::vector<double>(100, 0.25), 0.05, 1);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), a.begin()));
}

TEST(Noise, HasTheRequestedStatisticsAndIsNotClipped) {
  const double sigma = 25.0 / 255.0;
  const std::size_t n = 400000;
  // The base value 1.0 sits at the top of the usual range, so clipping would leave no pixel above
  // it and the 0.5 share checked below would drop to 0.
  const auto noisy = addGaussianNoise(std::vector<double>(n, 1.0), sigma, 99);
  long double sum = 0.0L, sumSq = 0.0L;
  std::size_t withinOneSigma = 0, aboveOne = 0;
  for (double v : noisy) {
    const double d = v - 1.0;
    sum += d;
    sumSq += static_cast<long double>(d) * d;
    if (std::fabs(d) < sigma) ++withinOneSigma;
    if (v > 1.0) ++aboveOne;
  }
  const double mean = static_cast<double>(sum / n);
  const double sd = static_cast<double>(std::sqrt((sumSq - sum * sum / n) / (n - 1)));
  // Four standard errors of the mean, about 6.2e-4 for 400000 samples. The fixed bounds below are
  // likewise around four standard errors wide, and 0.682689 is the normal probability of lying
  // within one sigma.
  EXPECT_NEAR(mean, 0.0, 4.0 * sigma / std::sqrt(static_cast<double>(n)));
  EXPECT_NEAR(sd / sigma, 1.0, 0.005);
  EXPECT_NEAR(static_cast<double>(withinOneSigma) / n, 0.682689, 0.003);
  EXPECT_NEAR(static_cast<double>(aboveOne) / n, 0.5, 0.003);
}

TEST(Noise, ZeroSigmaCopiesAndBadSigmaIsRejected) {
  const std::vector<double> image = {0.0, 0.3, 1.0};
  EXPECT_EQ(addGaussianNoise(image, 0.0, 5), image);
  EXPECT_TRUE(addGaussianNoise({}, 0.1, 5).empty());
  for (double sigma : {-0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
    try {
      addGaussianNoise(image, sigma, 5);
      ADD_FAILURE() << "no exception for " << sigma;
    } catch (const std::invalid_argument& e) {
      // Compares the first 39 characters, which stop before the printed value, so one text serves
      // for -0.1, NaN and infinity.
      EXPECT_EQ(std::string(e.what()).substr(0, 39), "noise sigma must be finite and >= 0, wa");
    }
  }
}

}  // namespace
}  // namespace kolt
