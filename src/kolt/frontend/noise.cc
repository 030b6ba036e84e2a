/*
 * Turns a seed into a repeatable stream of random deviates and adds them to pixel data. Uniform,
 * normal and Poisson draws all take their bits from nextBits and so advance one shared state. The
 * order of calls is therefore part of the result: an added, dropped or swapped draw changes the
 * values that follow. Each noise function makes its own NormalSource and visits the pixels in
 * index order.
 */
#include "kolt/frontend/noise.h"

#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kolt {
namespace {

std::string show(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Advances x through the reference, which is why repeated calls on one seed give the constructor
// different words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// k must be in 1..63, since a shift by 64 bits is undefined.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;

}  // namespace

NormalSource::NormalSource(std::uint64_t seed) {
  // splitmix64 never yields four zero words in a row, so the state is valid
  // for every seed, zero included.
  for (auto& word : state_) word = splitmix64(seed);
}

std::uint64_t NormalSource::nextBits() {
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  // Saved before state_[1] changes; the updates below feed on one another, so their order is
  // fixed.
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

double NormalSource::next() {
  // The spare outlives calls to uniform and poisson, so a sine deviate may be returned after later
  // bits have been drawn.
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  // u1 in (0, 1] keeps the logarithm finite; u2 in [0, 1).
  const double u1 = static_cast<double>((nextBits() >> 11) + 1) * kTwoToMinus53;
  const double u2 = static_cast<double>(nextBits() >> 11) * kTwoToMinus53;
  // The smallest u1 is 2^-53, which bounds the radius, and so every deviate, at about 8.57.
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  hasSpare_ = true;
  return radius * std::cos(angle);
}

double NormalSource::uniform() { return static_cast<double>(nextBits() >> 11) * kTwoToMinus53; }

double NormalSource::poisson(double lambda) {
  if (lambda < 10) {
    // Inversion: the cumulative sum passes the uniform deviate.
    const double u = uniform();
    double p = std::exp(-lambda), cumulative = p;
    double k = 0;
    // With lambda 1 and u 0.5 the sum goes from 0.368 to 0.736 and k is 1; lambda 0 starts at 1
    // and gives 0. The cap ends the loop should rounding leave the sum below u.
    while (u >= cumulative && k < 1000) {
      k += 1;
      p *= lambda / k;
      cumulative += p;
    }
    return k;
  }
  const double slam = std::sqrt(lambda), loglam = std::log(lambda);
  const double b = 0.931 + 2.53 * slam, a = -0.059 + 0.02483 * b;
  const double invalpha = 1.1239 + 1.1328 / (b - 3.4), vr = 0.9277 - 3.6224 / (b - 2);
  for (;;) {
    // Every attempt uses two uniforms, u first, so the number of draws per deviate varies.
    const double u = uniform() - 0.5, v = uniform();
    const double us = 0.5 - std::fabs(u);
    const double k = std::floor((2 * a / us + b) * u + lambda + 0.43);
    if (us >= 0.07 && v <= vr) return k;
    // If u is -0.5, us is 0 and k becomes minus infinity, which the test k < 0 discards.
    if (k < 0 || (us < 0.013 && v > us)) continue;
    // The right side is the logarithm of the Poisson probability of k; lgamma avoids a factorial
    // that would overflow.
    if (std::log(v) + std::log(invalpha) - std::log(a / (us * us) + b) <= -lambda + k * loglam - std::lgamma(k + 1)) {
      return k;
    }
  }
}

std::vector<double> addPoissonGaussianNoise(std::span<const double> means, const PoissonGaussian& model,
                                            std::uint64_t seed) {
  checkPoissonGaussian(model);
  NormalSource source(seed);
  const double sd = std::sqrt(model.readNoiseVariance);
  std::vector<double> noisy(means.size());
  for (std::size_t i = 0; i < means.size(); ++i) {
    if (!(means[i] >= 0) || !std::isfinite(means[i])) {
      throw std::invalid_argument("Poisson noise needs means of at least 0; pixel " + std::to_string(i) + " was " +
                                  show(means[i]));
    }
    // Scaling the count makes the variance gain times the mean: gain 0.5 and mean 4 draw from
    // Poisson(8), giving mean 4 and variance 2. A gain of 0 keeps the mean and uses no Poisson
    // draw.
    const double counts = model.gain > 0 ? model.gain * source.poisson(means[i] / model.gain) : means[i];
    noisy[i] = model.offset + counts + sd * source.next();
  }
  return noisy;
}

std::vector<double> addGaussianNoise(std::span<const double> pixels, double sigma, std::uint64_t seed) {
  if (!(sigma >= 0.0) || !std::isfinite(sigma)) {
    throw std::invalid_argument("noise sigma must be finite and >= 0, was " + show(sigma));
  }
  NormalSource source(seed);
  std::vector<double> noisy(pixels.size());
  for (std::size_t i = 0; i < pixels.size(); ++i) noisy[i] = pixels[i] + sigma * source.next();
  return noisy;
}

}  // namespace kolt
