#pragma once
// Signal-dependent noise made Gaussian: data z with E[z | y] = y + offset and
// var(z | y) = a y + b (a Poisson count scaled by the gain a, plus Gaussian
// read noise of variance b) goes through the generalized Anscombe transform
// to noise of nearly unit variance, and a denoised value comes back through
// the exact unbiased inverse: the inverse of y -> E[f(z) | y], tabulated per
// call from the Poisson sum and the Gaussian integral.

#include <span>
#include <string>
#include <vector>

namespace kolt {

/// var(z | y) = gain * y + readNoiseVariance, with E[z | y] = y + offset, in
/// the data's own units.
struct PoissonGaussian {
  double gain = 1.0;               // a >= 0
  double readNoiseVariance = 0.0;  // b >= 0
  double offset = 0.0;             // the data's level for y = 0
};

/// Throws std::invalid_argument naming the parameter (gain,
/// readNoiseVariance, offset), the rule and the value: each must be finite,
/// gain and readNoiseVariance at least 0 and not both 0.  `where` prefixes
/// the message (for a channel, say).
void checkPoissonGaussian(const PoissonGaussian& model, const std::string& where = "");

/// f(z) = (2 / a) sqrt(max(a (z - offset) + 3/8 a^2 + b, 0)); for a = 0 the
/// noise is Gaussian and f(z) = (z - offset) / sqrt(b).
double stabilise(double z, const PoissonGaussian& model);
void stabilise(std::span<const double> z, const PoissonGaussian& model, std::span<double> out);

/// The algebraic inverse of stabilise (biased at low counts): y of f(y) = d,
/// at least 0.
double algebraicInverse(double d, const PoissonGaussian& model);

/// The closed-form approximation of the exact unbiased inverse (an
/// asymptotic series in 1/d; within 2 % of the exact one at 2 counts and
/// 0.2 % from 5, poor below 1), at least 0.
double closedFormInverse(double d, const PoissonGaussian& model);

/// E[f(z) | y] by direct computation: the Poisson sum over every count with
/// probability above 1e-18, each term's Gaussian integral by composite
/// Gauss-Legendre quadrature in s = sqrt(argument) (smooth across the square
/// root's zero).  The reference the table is built from and tested against.
double stabilisedMean(double y, const PoissonGaussian& model);

/// The exact unbiased inverse for one model: y -> E[f(z) | y] tabulated on a
/// grid in sqrt(y / a) fine enough that linear interpolation between nodes
/// errs by less than 1e-5 of a unit (the noise's sigma after the transform),
/// up to the count that covers `maxStabilised`.  The map is increasing; a
/// value below E[f | y = 0] gives 0, one above the table the closed form.
class UnbiasedInverse {
 public:
  UnbiasedInverse(const PoissonGaussian& model, double maxStabilised);

  /// y >= 0 with E[f(z) | y] = d (data units, without the offset).
  double operator()(double d) const;
  void apply(std::span<const double> d, std::span<double> out) const;
  /// E[f(z) | y] from the table.
  double mean(double y) const;
  std::size_t nodes() const { return lambda_.size(); }

 private:
  PoissonGaussian model_;
  std::vector<double> lambda_;  // counts y / a, increasing
  std::vector<double> mean_;    // E[f | y] at each, increasing
};

}  // namespace kolt
