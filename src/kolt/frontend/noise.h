#pragma once
// Synthetic white Gaussian noise for experiments and tests. The draws depend
// only on the seed, never on the platform's standard library: the generator
// is xoshiro256** seeded through splitmix64, and normal deviates come from
// the Box-Muller transform in double.

#include <cstdint>
#include <span>
#include <vector>

namespace kolt {

/// A stream of standard normal deviates, reproducible from its seed.
class NormalSource {
 public:
  explicit NormalSource(std::uint64_t seed);
  /// The next deviate; they come in Box-Muller pairs (cosine, then sine).
  double next();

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

}  // namespace kolt
