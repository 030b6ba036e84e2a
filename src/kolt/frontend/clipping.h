#pragma once
// Noise on an image that was then clipped to 0..1 (every integer photograph)
// is not zero-mean near black and white: a denoiser that removes the noise
// keeps the clipping's bias.  These undo it after denoising.

#include <cstddef>
#include <span>

namespace kolt {

/// E[clip(x + sigma Z, 0, 1)] for standard normal Z: what a denoiser of a
/// clipped noisy image tends to return where the clean value is x.
/// Increasing in x; clip(x, 0, 1) for sigma = 0.
double clippedNoiseMean(double x, double sigma);

/// Whether `values` hold noise clipped to 0..1: none lies outside 0..1 and
/// at least a kClippedShare of them sit exactly at 0 or 1, where noise that
/// was never clipped almost never puts a value (and where it went below 0
/// or above 1 it left values there).  An image's black or white areas with
/// no noise at all also count, which costs nothing: undoing the bias leaves
/// them at 0 and 1 and only moves values near the bounds.
inline constexpr std::size_t kClippedShare = 1000;  // one value in this many
bool looksClipped(std::span<const double> values);
/// The same over the values of several parts together (frames of a stack).
bool looksClipped(std::span<const std::span<const double>> parts);

/// Replaces every value y of `estimate` by the clean value x in 0..1 whose
/// clippedNoiseMean(x, sigma) is y (0 or 1 beyond the range it can reach).
/// sigma on the 0..1 scale, finite and at least 0.
void undoClippingBias(std::span<double> estimate, double sigma);

}  // namespace kolt
