#pragma once
// The DNG NoiseProfile tag (51041) of a TIFF or DNG file: per channel a pair
// (S, O) with noise variance S x + O for a signal x on the 0..1 scale.

#include <string>
#include <utility>
#include <vector>

namespace kolt {

inline constexpr unsigned kNoiseProfileTag = 51041;

/// The (S, O) pairs of the file's first image, or none when the file is not
/// a TIFF or has no such tag (or one whose count is not even).
std::vector<std::pair<double, double>> readNoiseProfile(const std::string& path);

/// Makes libtiff know the tag, so that a writer can set it (for tests and
/// tools): TIFFSetField(tif, kNoiseProfileTag, count, values).  Idempotent.
void registerNoiseProfileTag();

}  // namespace kolt
