/*
 * Turns command-line text into checked numbers and denoising settings, and prepares pixels and
 * times for output. The parsers throw UsageError with the option's name, the rule and the text
 * given, so a value that comes back has passed its check. Sigmas stay on the 0..255 scale until
 * buildSettings divides by 255 and lays the overrides over a profile. fitSettingsToImage then
 * needs the image's size, and overridesSet can tell it whether the user fixed the search radius.
 */
#include "cli_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace kolt::tools {

namespace {

// parseSigmas cuts messages at this ", was ", so the two must change together.
std::string was(std::string_view text) { return ", was " + (text.empty() ? std::string("empty") : std::string(text)); }

// Accepts a leading plus, which from_chars itself refuses, and succeeds only if the whole text is
// consumed: "12" and "+12" pass, "12a" and "" fail. With an unsigned T a minus sign fails too.
template <typename T>
bool parseWhole(std::string_view text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc{} && end == last && first != last;
}

}  // namespace

double parsePositive(std::string_view option, std::string_view text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // from_chars also reads "inf" and "nan", hence the finite check; an end short of last catches
  // trailing text such as "25px".
  if (error != std::errc{} || end != last || text.empty() || !std::isfinite(value) || value <= 0) {
    throw UsageError(std::string(option) + " must be a positive number" + was(text));
  }
  return value;
}

double parseSigma(std::string_view option, std::string_view text) {
  const double value = parsePositive(option, text);
  if (value > kMaxSigma * 255.0) {
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", kMaxSigma * 255.0);
    throw UsageError(std::string(option) + " too large: sigma is at most " + limit + " on the 0..255 scale" +
                     was(text));
  }
  return value;
}

std::vector<double> parseSigmas(std::string_view option, std::string_view text) {
  if (text.find(',') == std::string_view::npos) return {parseSigma(option, text)};
  std::vector<std::string_view> parts;
  // Empty parts are kept, so "10,,20" counts as three and fails in parseSigma on its middle part,
  // while "10,20" fails the count.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    parts.push_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  const std::string quoted = ", was '" + std::string(text) + "'";
  if (parts.size() != 3) {
    throw UsageError(std::string(option) + " must be one number or three (R,G,B) separated by commas" + quoted);
  }
  std::vector<double> values;
  for (std::string_view part : parts) {
    try {
      values.push_back(parseSigma(option, part));
    } catch (const UsageError& e) {
      // The rule of the one value, and all the user gave.
      const std::string message = e.what();
      // A part holds no comma, so the last ", was " starts the suffix quoting that part; cutting
      // there leaves the rule alone.
      throw UsageError(message.substr(0, message.rfind(", was ")) + " for each of R, G and B" + quoted);
    }
  }
  return values;
}

int parseInteger(std::string_view option, std::string_view text, int minimum) {
  // The wide type lets the upper bound be tested before the cast to int narrows the value.
  long long value = 0;
  if (!parseWhole(text, value) || value < minimum || value > 2147483647LL) {
    throw UsageError(std::string(option) + " must be a whole number of at least " + std::to_string(minimum) +
                     was(text));
  }
  return static_cast<int>(value);
}

std::uint64_t parseCount(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  if (!parseWhole(text, value) || value < 1) {
    throw UsageError(std::string(option) + " must be a whole number of at least 1" + was(text));
  }
  return value;
}

std::uint64_t parseSeed(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  if (!parseWhole(text, value)) {
    throw UsageError(std::string(option) + " must be a whole number from 0 to 18446744073709551615" + was(text));
  }
  return value;
}

void checkProfile(std::string_view option, std::string_view profile) {
  const auto names = profileNames();
  if (std::find(names.begin(), names.end(), profile) != names.end()) return;
  std::string known;
  for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
  throw UsageError(std::string(option) + " must be one of " + known + ", was '" + std::string(profile) + "'");
}

// Without '=', find gives npos and the whole entry is compared as the name.
bool overridesSet(const std::vector<std::string>& overrides, std::string_view name) {
  return std::any_of(overrides.begin(), overrides.end(), [&](const std::string& o) {
    return std::string_view(o).substr(0, o.find('=')) == name;
  });
}

DenoiseSettings buildSettings(std::string_view profile, double sigma255, const std::vector<std::string>& overrides,
                              int threads) {
  DenoiseSettings settings;
  try {
    settings = profileSettings(profile, sigma255 / 255.0);
  } catch (const DenoiseError& e) {
    throw UsageError(std::string("--profile: ") + e.what());
  }
  for (const auto& o : overrides) {
    const auto eq = o.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw UsageError("--set must be name=value, e.g. --set searchRadius=10, was '" + o + "'");
    }
    try {
      applySetting(settings, std::string_view(o).substr(0, eq), std::string_view(o).substr(eq + 1));
    } catch (const DenoiseError& e) {
      throw UsageError(std::string("--set: ") + e.what());
    }
  }
  // Tested before the threads argument replaces it, so a negative override is refused even when
  // that argument would win.
  if (settings.threads < 0) {
    throw UsageError("--set: threads must be at least 0 (0: all cores), was " + std::to_string(settings.threads));
  }
  // A negative argument keeps the value from the profile or the overrides.
  if (threads >= 0) settings.threads = threads;
  return settings;
}

void fitSettingsToImage(DenoiseSettings& settings, int rows, int cols, bool searchRadiusSet,
                        const std::string& imageName) {
  // A profile's block larger than the image is fitted by the high-level
  // call; below 2 x 2 there is nothing to fit.
  if (rows < 2 || cols < 2) {
    throw std::runtime_error(imageName + " is " + std::to_string(cols) + " x " + std::to_string(rows) +
                             " pixels; denoising needs at least 2 pixels on each side");
  }
  const int n = settings.blockSize;
  const int blockRows = rows - n + 1;
  // With 20 rows and blocks of 8 there are 13 block rows, so a radius of 39 drops to 13. A radius
  // the user set is left alone, as is the radius when the block is taller than the image.
  if (!searchRadiusSet && n >= 1 && blockRows >= 1 && settings.searchRadius > blockRows) {
    settings.searchRadius = blockRows;
  }
}

std::vector<double> quantize(const std::vector<double>& pixels, int bitDepth) {
  const double maxValue = bitDepth == 16 ? 65535.0 : 255.0;
  std::vector<double> out(pixels.size());
  // Rounds to the nearest level and returns to 0..1: at 8 bits 0.5 becomes floor(127.5 + 0.5) /
  // 255 = 128 / 255. Any depth other than 16 counts as 8.
  std::transform(pixels.begin(), pixels.end(), out.begin(),
                 [&](double v) { return std::floor(std::clamp(v, 0.0, 1.0) * maxValue + 0.5) / maxValue; });
  return out;
}

std::string formatSeconds(double seconds) {
  char text[32];
  if (seconds < 1.0) {
    std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  }
  return text;
}

}  // namespace kolt::tools
