#include "kolt/frontend/variance_stabilisation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace kolt {
namespace {

// Everything below works on counts: x = (z - offset) / a has mean lambda =
// y / a and variance lambda + sigma^2 with sigma^2 = b / a^2, and
// f = 2 sqrt(max(x + 3/8 + sigma^2, 0)) is the same number as f(z).
double sigmaSquared(const PoissonGaussian& m) { return m.readNoiseVariance / (m.gain * m.gain); }

// The Gaussian integral reaches this many sigmas each side: the tail beyond
// holds less than 1e-18 of the mass.
constexpr double kTail = 9.0;
// Panels of sigma / 2 each (36 over the range), 8 Gauss-Legendre nodes each.
constexpr int kPanels = 36;
constexpr std::array<double, 4> kNodes = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                          0.9602898564975363};
constexpr std::array<double, 4> kWeights = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                            0.1012285362903763};

// E[2 sqrt(max(k + n + 3/8 + s2, 0))] for n ~ N(0, s2).  With
// s = sqrt(k + 3/8 + s2 + t) the integrand 2 sqrt(.) phi(t) dt becomes
// 4 s^2 phi(s^2 - c) ds, smooth where the square root has its zero.
double countMean(double k, double s2) {
  const double c = k + 0.375 + s2;
  if (s2 == 0) return 2 * std::sqrt(c);
  const double sigma = std::sqrt(s2);
  const double lo = std::max(-c, -kTail * sigma), hi = kTail * sigma;
  const double norm = 1.0 / (sigma * std::sqrt(2 * std::numbers::pi));
  double sum = 0;
  for (int p = 0; p < kPanels; ++p) {
    const double t0 = lo + (hi - lo) * p / kPanels, t1 = lo + (hi - lo) * (p + 1) / kPanels;
    const double s0 = std::sqrt(std::max(c + t0, 0.0)), s1 = std::sqrt(c + t1);
    const double mid = 0.5 * (s0 + s1), half = 0.5 * (s1 - s0);
    for (std::size_t i = 0; i < kNodes.size(); ++i) {
      for (double sign : {-1.0, 1.0}) {
        const double s = mid + sign * half * kNodes[i];
        const double t = s * s - c;
        sum += kWeights[i] * half * 4 * s * s * std::exp(-t * t / (2 * s2));
      }
    }
  }
  return sum * norm;
}

// Poisson weights of lambda over [first, first + size), all those above 1e-18.
struct PoissonWeights {
  std::size_t first = 0;
  std::vector<double> p;
};

PoissonWeights poissonWeights(double lambda) {
  PoissonWeights w;
  if (lambda <= 0) {
    w.p = {1.0};
    return w;
  }
  const double mode = std::floor(lambda);
  const double pm = std::exp(-lambda + mode * std::log(lambda) - std::lgamma(mode + 1));
  std::vector<double> down;
  for (double k = mode, p = pm; k > 0;) {
    p *= k / lambda;
    k -= 1;
    if (p < 1e-18) break;
    down.push_back(p);
  }
  w.first = static_cast<std::size_t>(mode) - down.size();
  w.p.assign(down.rbegin(), down.rend());
  w.p.push_back(pm);
  for (double k = mode, p = pm;;) {
    k += 1;
    p *= lambda / k;
    if (p < 1e-18) break;
    w.p.push_back(p);
  }
  return w;
}

// E[f | lambda] past the table, from the moments of x (mean lambda,
// variance lambda + s2, third cumulant lambda): a Taylor series of the square
// root about mu = lambda + 3/8 + s2 whose terms left out are below 1e-9 from
// lambda = 1e4 on.
double asymptoticMean(double lambda, double s2) {
  const double mu = lambda + 0.375 + s2, var = lambda + s2;
  return 2 * std::sqrt(mu) - var / (4 * std::pow(mu, 1.5)) + lambda / (8 * std::pow(mu, 2.5)) -
         15.0 / 64.0 * (3 * var * var + lambda) / std::pow(mu, 3.5);
}

// Where the table hands over to the series.
constexpr double kTableCounts = 1e4;

// The grid step in sqrt(lambda): fine where E[f | lambda] bends most.
double gridStep(double s) { return s < 2 ? 0.005 : s < 8 ? 0.01 : s < 32 ? 0.04 : 0.16; }

std::string describe(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  return out.str();
}

}  // namespace

void checkPoissonGaussian(const PoissonGaussian& m, const std::string& where) {
  const auto fail = [&](const std::string& name, const std::string& rule, double v) {
    throw std::invalid_argument(where + name + " " + rule + ", was " + describe(v));
  };
  if (!std::isfinite(m.gain) || m.gain < 0) fail("gain", "must be a finite number of at least 0", m.gain);
  if (!std::isfinite(m.readNoiseVariance) || m.readNoiseVariance < 0) {
    fail("readNoiseVariance", "must be a finite number of at least 0", m.readNoiseVariance);
  }
  if (!std::isfinite(m.offset)) fail("offset", "must be finite", m.offset);
  if (m.gain == 0 && m.readNoiseVariance == 0) {
    throw std::invalid_argument(where + "gain and readNoiseVariance must not both be 0 (that is no noise)");
  }
}

double stabilise(double z, const PoissonGaussian& m) {
  if (m.gain == 0) return (z - m.offset) / std::sqrt(m.readNoiseVariance);
  return 2 * std::sqrt(std::max((z - m.offset) / m.gain + 0.375 + sigmaSquared(m), 0.0));
}

void stabilise(std::span<const double> z, const PoissonGaussian& m, std::span<double> out) {
  for (std::size_t i = 0; i < z.size(); ++i) out[i] = stabilise(z[i], m);
}

double algebraicInverse(double d, const PoissonGaussian& m) {
  if (m.gain == 0) return d * std::sqrt(m.readNoiseVariance);
  return m.gain * std::max(0.25 * d * d - 0.375 - sigmaSquared(m), 0.0);
}

double closedFormInverse(double d, const PoissonGaussian& m) {
  if (m.gain == 0) return d * std::sqrt(m.readNoiseVariance);
  if (d <= 0) return 0;
  const double r = std::sqrt(1.5);
  const double counts = 0.25 * d * d + 0.25 * r / d - 1.375 / (d * d) + 0.625 * r / (d * d * d) - 0.125 -
                        sigmaSquared(m);
  return m.gain * std::max(counts, 0.0);
}

double stabilisedMean(double y, const PoissonGaussian& m) {
  if (m.gain == 0) return y / std::sqrt(m.readNoiseVariance);
  const double s2 = sigmaSquared(m);
  const PoissonWeights w = poissonWeights(y / m.gain);
  double sum = 0;
  for (std::size_t i = 0; i < w.p.size(); ++i) sum += w.p[i] * countMean(static_cast<double>(w.first + i), s2);
  return sum;
}

UnbiasedInverse::UnbiasedInverse(const PoissonGaussian& model, double maxStabilised) : model_(model) {
  checkPoissonGaussian(model);
  if (model.gain == 0) return;
  const double s2 = sigmaSquared(model);
  // Each count's Gaussian integral once, shared by every node's Poisson sum.
  std::vector<double> perCount;
  const auto countMeanAt = [&](std::size_t k) {
    while (perCount.size() <= k) perCount.push_back(countMean(static_cast<double>(perCount.size()), s2));
    return perCount[k];
  };
  for (double s = 0;; s += gridStep(s)) {
    const double lambda = s * s;
    const PoissonWeights w = poissonWeights(lambda);
    double sum = 0;
    for (std::size_t i = 0; i < w.p.size(); ++i) sum += w.p[i] * countMeanAt(w.first + i);
    // Rounding must not let the map fall: it is increasing in exact arithmetic.
    if (!mean_.empty()) sum = std::max(sum, mean_.back());
    lambda_.push_back(lambda);
    mean_.push_back(sum);
    if (sum > maxStabilised + 1 || lambda >= kTableCounts) break;
  }
}

double UnbiasedInverse::mean(double y) const {
  if (model_.gain == 0) return y / std::sqrt(model_.readNoiseVariance);
  const double lambda = std::max(y, 0.0) / model_.gain;
  if (lambda > lambda_.back()) return asymptoticMean(lambda, sigmaSquared(model_));
  // Linear in sqrt(lambda), as the grid is laid out.
  const auto it = std::upper_bound(lambda_.begin(), lambda_.end(), lambda);
  if (it == lambda_.end()) return mean_.back();
  const std::size_t j = static_cast<std::size_t>(it - lambda_.begin());
  const double s = std::sqrt(lambda), s0 = std::sqrt(lambda_[j - 1]), s1 = std::sqrt(lambda_[j]);
  return mean_[j - 1] + (mean_[j] - mean_[j - 1]) * (s - s0) / (s1 - s0);
}

double UnbiasedInverse::operator()(double d) const {
  if (model_.gain == 0) return d * std::sqrt(model_.readNoiseVariance);
  if (!(d > mean_.front())) return 0;
  if (d > mean_.back()) {
    // Past the table: Newton on the series, from the closed form.
    const double s2 = sigmaSquared(model_);
    double lambda = std::max(closedFormInverse(d, model_) / model_.gain, lambda_.back());
    for (int i = 0; i < 8; ++i) {
      const double h = 1e-3 * lambda;
      const double slope = (asymptoticMean(lambda + h, s2) - asymptoticMean(lambda - h, s2)) / (2 * h);
      lambda -= (asymptoticMean(lambda, s2) - d) / slope;
    }
    return model_.gain * lambda;
  }
  const auto it = std::lower_bound(mean_.begin(), mean_.end(), d);
  const std::size_t j = static_cast<std::size_t>(it - mean_.begin());
  const double s0 = std::sqrt(lambda_[j - 1]), s1 = std::sqrt(lambda_[j]);
  const double span = mean_[j] - mean_[j - 1];
  const double s = span > 0 ? s0 + (s1 - s0) * (d - mean_[j - 1]) / span : s1;
  return model_.gain * s * s;
}

void UnbiasedInverse::apply(std::span<const double> d, std::span<double> out) const {
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = (*this)(d[i]);
}

}  // namespace kolt
