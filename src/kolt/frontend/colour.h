#pragma once
// The colour transform the denoiser works in: a fixed orthonormal
// luminance-chrominance basis, each channel mapped onto 0..1.
//
// An orthonormal basis keeps white noise of one sigma in R, G and B white and
// of that sigma in every channel, and its first channel carries most of the
// image's structure, so groups are found there.  The engine clips filtered
// values to 0..1, so each channel is moved and scaled onto 0..1 (the image of
// the RGB unit cube), and the noise level of each channel scales with it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kolt {

enum class ColourSpace {
  opponent,  // (R+G+B)/sqrt3, (R-B)/sqrt2, (R-2G+B)/sqrt6
  luma,      // BT.601 luma direction first, the two chrominance axes orthogonal to it
};

/// The named colour space ("opponent" or "luma"); false for another name.
bool parseColourSpace(std::string_view name, ColourSpace& space);
const char* colourSpaceName(ColourSpace space);

/// Channel i = (sum_j basis[i][j] * rgb[j] - low[i]) / (high[i] - low[i]).
struct ColourTransform {
  std::array<std::array<double, 3>, 3> basis{};  // orthonormal rows
  std::array<double, 3> low{}, high{};            // range of each row over the unit cube

  static ColourTransform of(ColourSpace space);

  /// The noise level of each channel for independent white noise of
  /// sigmaRgb[j] in channel j of R, G, B (the channels' noise mixes them).
  std::array<double, 3> channelSigmas(const std::array<double, 3>& sigmaRgb) const;

  /// Planar images: plane c at c * planeSize.  `in` and `out` may not overlap.
  /// Pixels first ... end - 1 of each plane alone (end -1: to the plane's
  /// end), so that ranges can go to threads of their own.
  void forward(std::span<const double> rgb, std::int64_t planeSize, std::span<double> out, std::int64_t first = 0,
               std::int64_t end = -1) const;
  void inverse(std::span<const double> channels, std::int64_t planeSize, std::span<double> rgb,
               std::int64_t first = 0, std::int64_t end = -1) const;
};

}  // namespace kolt
