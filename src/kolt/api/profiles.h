#pragma once
// What the profiles share with the rest of the high-level call: how their
// thresholds and the second stage's settings follow the noise level.

#include "kolt/api/denoise.h"

namespace kolt::detail {

// Noise levels are fitted on the 0..255 scale of 8-bit photographs.
inline constexpr double kDefaultPeak = 255.0;

// The hard threshold in units of sigma that measurement favours: it grows
// slowly with the noise level (sigma on the 0..255 scale).
double thresholdInSigmas(double sigma255);

// Colour measures best with the same threshold up to 2.85 sigma (reached at
// sigma 15.6): 0.05-0.1 dB better from sigma 25 on than the grey curve's
// 3.2 (docs/colour.md), the same below.
inline constexpr double kColourThresholdCap = 2.85;

// How much the second stage may cost: the profiles' three choices.
enum class WienerCost { normal, quality, fast };

// The noise level (0..255 scale) from which the default takes its coarse passes.
inline constexpr double kCoarsePassesFrom = 30.0;

// `s` with the thresholds, the second stage's settings and the coarse passes
// (from coarseFrom on the 0..255 scale) for noise sigma (0..1 scale).
DenoiseSettings followSigma(DenoiseSettings s, double sigma, WienerCost cost = WienerCost::normal,
                            double coarseFrom = kCoarsePassesFrom);

// An image counts as flat at its noise level when this share of its tiles
// is (multiscale.h's flatFraction).
inline constexpr double kFlatImageShare = 0.8;

// `s` fitted to the noisy image's flat share at noise sigma (0..1 scale),
// when s.adaptToContent is 1; only settings the caller did not choose move.
DenoiseSettings adaptToContent(DenoiseSettings s, double flatShare, double sigma, int channels);

// Below the coarse passes a grey image that is not flat measures its first
// stage's risk (threshold_risk.h) at these multiples of the threshold, the
// profile's first, each next one while the last lowered the risk.
inline constexpr double kRiskScales[] = {1.0, 0.9, 0.8};
bool measuresThresholdRisk(const DenoiseSettings& s, double flatShare, double sigma, int channels);

// `settings` with clipCorrection 1 where the caller left it unchosen at 0 and
// `image` shows clipped noise (looksClipped).  Both stages estimate the
// clipped noise's mean, which clipping biased near 0 and 1; the second
// estimates it better and so, left biased, ends further from the clean
// image than the first, whose errors there happened to offset the bias.
// The exact engine keeps the noise model it is given (reproducible numbers,
// those of the module): clipping is undone there only when chosen.
DenoiseSettings withClippingSeen(DenoiseSettings settings, std::span<const double> image);

// Whether `settings` leave the clip correction to what the image shows (see
// withClippingSeen): clipCorrection 0 and not chosen, and not the exact engine.
bool clippingLeftToImage(const DenoiseSettings& settings);

// `settings`, fitted at noise `level`, fitted afresh for a rows x cols image
// at noise sigma (both 0..1 scale), the caller's chosen thresholds kept in
// proportion to the profile's (coarse levels, risk samples).
DenoiseSettings settingsAtNoise(const DenoiseSettings& settings, int rows, int cols, int channels, double level,
                                double sigma);

}  // namespace kolt::detail
