#pragma once
// Checks of command-line values, shared by `kolt` and `kolt_tune`: each
// failure names the option, the rule and the value given.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolt/api/denoise.h"

namespace kolt::tools {

// A bad option or value: the tool exits with status 2.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A finite number > 0, e.g. "--sigma must be a positive number, was -3".
double parsePositive(std::string_view option, std::string_view text);

// A noise level on the 0..255 scale: a finite number > 0 up to
// kMaxSigma on the 0..1 scale, e.g. "--sigma too large: ..., was 1e300".
double parseSigma(std::string_view option, std::string_view text);

// One noise level or three (R,G,B) separated by commas, spaces allowed around
// each; a message quotes the whole text.
std::vector<double> parseSigmas(std::string_view option, std::string_view text);

// A whole number >= minimum.
int parseInteger(std::string_view option, std::string_view text, int minimum);

// A count of at least 1 up to 2^64 - 1, e.g. --max-pixels.
std::uint64_t parseCount(std::string_view option, std::string_view text);

// A noise seed: a whole number from 0 to 2^64 - 1.
std::uint64_t parseSeed(std::string_view option, std::string_view text);

// Checks that `profile` names a profile.
void checkProfile(std::string_view option, std::string_view profile);

// The settings of `profile` for noise sigma (0..255 scale), each "name=value"
// of `overrides` applied on top, then `threads` when it is given (>= 0).
DenoiseSettings buildSettings(std::string_view profile, double sigma255, const std::vector<std::string>& overrides,
                              int threads);

// The image sides the settings can work on: a searchRadius the profile chose
// is cut to the block rows of a small image, which the module would reject
// (the high-level call fits a profile's block to an image smaller than it).
// Throws std::runtime_error when the image has fewer than 2 rows or columns.
void fitSettingsToImage(DenoiseSettings& settings, int rows, int cols, bool searchRadiusSet,
                        const std::string& imageName);

// Whether any of `overrides` sets `name`.
bool overridesSet(const std::vector<std::string>& overrides, std::string_view name);

// Pixels rounded to the samples a file of `bitDepth` stores, as writeImage
// rounds them: clipped to 0..1, nearest sample, halves up.
std::vector<double> quantize(const std::vector<double>& pixels, int bitDepth);

// "12.3 s" or "850 ms".
std::string formatSeconds(double seconds);

}  // namespace kolt::tools
