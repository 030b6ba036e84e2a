#pragma once
// Synthetic white Gaussian noise for experiments and tests. The draws depend
// only on the seed, never on the platform's standard library: the generator
// is xoshiro256** seeded through splitmix64, and normal deviates come from
// the Box-Muller transform in double.

#include <cstdint>
#include <span>
#include <vector>

#include "kolt/frontend/variance_stabilisation.h"

namespace kolt {

/// A stream of standard normal deviates, reproducible from its seed.
class NormalSource {
 public:
  explicit NormalSource(std::uint64_t seed);
  /// The next deviate; they come in Box-Muller pairs (cosine, then sine).
  double next();
  /// A uniform deviate in [0, 1) (53 bits), from the same stream.
  double uniform();
  /// A Poisson deviate of mean lambda >= 0: inversion below 10, Hoermann's
  /// transformed rejection (PTRS) above.
  double poisson(double lambda);

 private:
  std::uint64_t nextBits();

  std::uint64_t state_[4];
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

/// pixels[i] + sigma * z_i with z_i the i-th deviate of NormalSource(seed);
/// the result is not clipped. sigma is on the pixel scale (0..1 images) and
/// must be finite and >= 0 (std::invalid_argument otherwise).
std::vector<double> addGaussianNoise(std::span<const double> pixels, double sigma, std::uint64_t seed);

/// Data of mean `means` (>= 0, the signal y in the data's units) under the
/// model: offset + a * Poisson(y / a) + sqrt(b) * N(0, 1), each pixel drawing
/// its Poisson deviate, then its normal one, from NormalSource(seed); not
/// clipped.  Throws std::invalid_argument for a bad model
/// (checkPoissonGaussian) or a mean below 0 or not finite.
std::vector<double> addPoissonGaussianNoise(std::span<const double> means, const PoissonGaussian& model,
                                            std::uint64_t seed);

}  // namespace kolt
