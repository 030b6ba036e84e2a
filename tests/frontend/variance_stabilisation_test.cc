#include "kolt/frontend/variance_stabilisation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

// E[f(z) | y] the slow way, sharing nothing with the code under test: every
// count's probability from its logarithm, each count's Gaussian integral by
// the midpoint rule over +-10 sigma, from the square root's zero where it
// lies inside (200 000 points there, 20 000 elsewhere: errors below 1e-8).
double bruteMean(double y, const PoissonGaussian& m) {
  const double lambda = y / m.gain, s2 = m.readNoiseVariance / (m.gain * m.gain);
  const double sigma = std::sqrt(s2);
  double sum = 0;
  const int last = static_cast<int>(lambda + 20 * std::sqrt(lambda) + 40);
  for (int k = 0; k <= last; ++k) {
    const double p = lambda == 0 ? (k == 0 ? 1.0 : 0.0) : std::exp(-lambda + k * std::log(lambda) - std::lgamma(k + 1.0));
    if (p < 1e-20) continue;
    double e = 0;
    const double c = k + 0.375 + s2;
    if (sigma == 0) {
      e = 2 * std::sqrt(c);
    } else {
      const double lo = std::max(-c, -10 * sigma), hi = 10 * sigma;
      const int n = lo > -10 * sigma ? 200000 : 20000;
      const double h = (hi - lo) / n;
      for (int i = 0; i < n; ++i) {
        const double t = lo + (i + 0.5) * h;
        e += 2 * std::sqrt(c + t) * std::exp(-t * t / (2 * s2));
      }
      e *= h / (sigma * std::sqrt(2 * std::numbers::pi));
    }
    sum += p * e;
  }
  return sum;
}

struct ModelCase {
  const char* name;
  PoissonGaussian model;
};

// Pure Poisson, read noise small and large against one count, and a gain
// other than 1 with an offset.
const ModelCase kModels[] = {
    {"poisson", {1.0, 0.0, 0.0}},
    {"read noise 0.1 count", {1.0, 0.01, 0.0}},
    {"read noise 2 counts", {1.0, 4.0, 0.0}},
    {"gain 2.5, offset 100", {2.5, 10.0, 100.0}},
};

TEST(VarianceStabilisation, MeanOfTheTransformMatchesTheDirectSum) {
  for (const ModelCase& c : kModels) {
    for (double counts : {0.0, 0.05, 0.5, 1.0, 3.7, 20.0, 150.0}) {
      const double y = counts * c.model.gain;
      EXPECT_NEAR(stabilisedMean(y, c.model), bruteMean(y, c.model), 2e-8) << c.name << ", " << counts << " counts";
    }
  }
}

TEST(VarianceStabilisation, TableAgreesWithTheDirectSumBetweenNodes) {
  // The stated accuracy of the table: 1e-5 of the noise's unit.
  for (const ModelCase& c : kModels) {
    const UnbiasedInverse inverse(c.model, 100.0);
    for (double counts = 0.0013; counts < 2000; counts *= 1.37) {
      const double y = counts * c.model.gain;
      EXPECT_NEAR(inverse.mean(y), stabilisedMean(y, c.model), 1e-5) << c.name << ", " << counts << " counts";
    }
  }
}

TEST(VarianceStabilisation, InverseOfTheExactMeanIsUnbiased) {
  // An ideal denoiser returns E[f(z) | y]; the inverse must give y back to
  // within 1 % of the mean from half a count on, where the algebraic inverse
  // is far off (the reason for the exact one).
  for (const ModelCase& c : kModels) {
    const UnbiasedInverse inverse(c.model, 400.0);
    for (double counts : {0.5, 0.8, 1.0, 2.0, 5.0, 30.0, 1000.0, 5e4}) {
      const double y = counts * c.model.gain, d = stabilisedMean(y, c.model);
      EXPECT_NEAR(inverse(d), y, 0.01 * y) << c.name << ", " << counts << " counts";
      EXPECT_NEAR(inverse(d), y, 1e-4 * y + 1e-6) << c.name << ", " << counts << " counts (table accuracy)";
    }
  }
  const PoissonGaussian poisson{1.0, 0.0, 0.0};
  EXPECT_LT(algebraicInverse(stabilisedMean(1.0, poisson), poisson), 0.85);
}

TEST(VarianceStabilisation, InverseIsIncreasingAndFloorsAtZero) {
  const PoissonGaussian m{1.0, 0.25, 0.0};
  const UnbiasedInverse inverse(m, 30.0);
  EXPECT_EQ(inverse(0.0), 0.0);
  EXPECT_EQ(inverse(inverse.mean(0.0) - 0.1), 0.0);
  double previous = -1;
  for (double d = 0; d < 40; d += 0.013) {
    const double y = inverse(d);
    ASSERT_GE(y, previous) << d;
    previous = y;
  }
  // Past the table (built to 30) the series carries on without a step.
  const double edge = inverse.mean(1e4);
  EXPECT_NEAR(inverse(edge * (1 + 1e-12)), 1e4, 1e-3);
}

TEST(VarianceStabilisation, ClosedFormIsCloseFromTwoCounts) {
  // Within 2 % at 2 counts, 0.2 % from 5.
  for (const ModelCase& c : kModels) {
    for (double counts : {2.0, 5.0, 50.0}) {
      const double y = counts * c.model.gain, d = stabilisedMean(y, c.model);
      EXPECT_NEAR(closedFormInverse(d, c.model), y, (counts < 5 ? 0.02 : 2e-3) * y) << c.name << ", " << counts;
    }
  }
}

TEST(VarianceStabilisation, TransformedNoiseHasUnitVariance) {
  // Sample variance of f(z) over 200 000 draws at each level.
  for (const ModelCase& c : kModels) {
    for (double counts : {5.0, 40.0}) {
      const double y = counts * c.model.gain;
      const std::vector<double> z = addPoissonGaussianNoise(std::vector<double>(200000, y), c.model, 5);
      double sum = 0, squares = 0;
      for (double v : z) {
        const double f = stabilise(v, c.model);
        sum += f;
        squares += f * f;
      }
      const double mean = sum / double(z.size()), var = squares / double(z.size()) - mean * mean;
      EXPECT_NEAR(var, 1.0, 0.04) << c.name << ", " << counts;
      EXPECT_NEAR(mean, stabilisedMean(y, c.model), 0.01) << c.name << ", " << counts;
    }
  }
}

TEST(VarianceStabilisation, GaussianOnlyIsAScaling) {
  const PoissonGaussian m{0.0, 4.0, 1.0};
  EXPECT_EQ(stabilise(5.0, m), 2.0);
  const UnbiasedInverse inverse(m, 10.0);
  EXPECT_EQ(inverse(2.0), 4.0);
}

TEST(VarianceStabilisation, BadModelsAreRefusedByName) {
  const double nan = std::nan("");
  const struct {
    PoissonGaussian model;
    const char* names;
  } cases[] = {
      {{-1.0, 0.0, 0.0}, "gain must be a finite number of at least 0, was -1"},
      {{nan, 1.0, 0.0}, "gain must be"},
      {{1.0, -0.5, 0.0}, "readNoiseVariance must be a finite number of at least 0, was -0.5"},
      {{1.0, INFINITY, 0.0}, "readNoiseVariance must be"},
      {{1.0, 1.0, nan}, "offset must be finite"},
      {{0.0, 0.0, 0.0}, "gain and readNoiseVariance must not both be 0"},
  };
  for (const auto& c : cases) {
    try {
      checkPoissonGaussian(c.model, "channel 2: ");
      ADD_FAILURE() << c.names;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("channel 2: ") + c.names), std::string::npos) << e.what();
    }
    EXPECT_THROW(UnbiasedInverse(c.model, 1.0), std::invalid_argument);
  }
}

TEST(PoissonNoise, HasTheModelsMeanAndVariance) {
  // Both branches of the Poisson generator (below and above 10 counts).
  for (double counts : {0.3, 4.0, 25.0, 900.0}) {
    const PoissonGaussian m{2.0, 3.0, 10.0};
    const std::vector<double> z = addPoissonGaussianNoise(std::vector<double>(200000, 2 * counts), m, 11);
    double sum = 0, squares = 0;
    for (double v : z) {
      sum += v;
      squares += v * v;
    }
    const double mean = sum / double(z.size()), var = squares / double(z.size()) - mean * mean;
    const double expected = 2.0 * 2 * counts + 3.0;
    EXPECT_NEAR(mean, 10 + 2 * counts, 4 * std::sqrt(expected / double(z.size()))) << counts;
    EXPECT_NEAR(var, expected, 0.02 * expected) << counts;
  }
  EXPECT_EQ(addPoissonGaussianNoise(std::vector<double>(50, 3.0), {1.0, 0.0, 0.0}, 4),
            addPoissonGaussianNoise(std::vector<double>(50, 3.0), {1.0, 0.0, 0.0}, 4));
  EXPECT_THROW(addPoissonGaussianNoise(std::vector<double>{-1.0}, {1.0, 0.0, 0.0}, 4), std::invalid_argument);
}

}  // namespace
}  // namespace kolt
