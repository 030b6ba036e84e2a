/*
 * Converts DenoiseSettings to and from text. A name and value go through applySetting to
 * setByName, which tries the four settings with their own parsing first and then the two numeric
 * tables, and the name is then noted in `chosen`. isChosen reads that list, which is how
 * adaptToContent and measuresThresholdRisk know what the caller fixed. describeSettings walks the
 * same tables to print the values.
 */
#include "kolt/api/settings.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace kolt {
namespace detail {

// The one spelling of each kind: setByName compares its input with these strings and
// describeSettings prints them, so a new name here changes both.
const char* transformName(BlockTransformKind kind) {
  switch (kind) {
    case BlockTransformKind::firstFixedPair: return "firstFixedPair";
    case BlockTransformKind::secondFixedPair: return "secondFixedPair";
    case BlockTransformKind::dct: return "dct";
  }
  return "?";
}

const char* groupTransformName(GroupTransformKind kind) {
  switch (kind) {
    case GroupTransformKind::haar: return "haar";
    case GroupTransformKind::haarMatrices: return "haarMatrices";
    case GroupTransformKind::dctMatrices: return "dctMatrices";
  }
  return "?";
}

}  // namespace detail

using namespace detail;

namespace {

// Reads the whole text as one number, independent of the locale. Leading spaces or a plus sign are
// refused, and so is a value that does not fit T. The range a setting allows is not checked here.
template <typename T>
T parseNumber(std::string_view name, std::string_view text) {
  T value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  // from_chars stops at the first character it cannot use, so "8.5" read as an int gives 8 with
  // `end` at the point; comparing with `last` turns that into an error.
  if (error != std::errc{} || end != last || text.empty()) {
    throw DenoiseError(std::string(name) + " must be " +
                       (std::is_integral_v<T> ? "an integer" : "a number") + ", was '" + std::string(text) + "'");
  }
  return value;
}

}  // namespace

// The first four names have branches of their own in setByName and must be kept in step with it by
// hand; the rest follow from the tables. The order is that of describeSettings' lines.
std::vector<std::string> settingNames() {
  std::vector<std::string> names{"transform", "groupTransform", "exact", "colourSpace"};
  for (const auto& s : kIntSettings) names.emplace_back(s.name);
  for (const auto& s : kRealSettings) names.emplace_back(s.name);
  return names;
}

namespace {

// Names and values match exactly, case included. A number is parsed before it is assigned, so a
// refused one leaves the field as it was.
void setByName(DenoiseSettings& settings, std::string_view name, std::string_view value) {
  if (name == "transform") {
    for (auto kind : {BlockTransformKind::firstFixedPair, BlockTransformKind::secondFixedPair, BlockTransformKind::dct}) {
      if (value == transformName(kind)) {
        settings.transform = kind;
        return;
      }
    }
    throw DenoiseError("transform must be firstFixedPair, secondFixedPair or dct, was '" + std::string(value) + "'");
  }
  if (name == "groupTransform") {
    for (auto kind : {GroupTransformKind::haar, GroupTransformKind::haarMatrices, GroupTransformKind::dctMatrices}) {
      if (value == groupTransformName(kind)) {
        settings.groupTransform = kind;
        return;
      }
    }
    throw DenoiseError("groupTransform must be haar, haarMatrices or dctMatrices, was '" + std::string(value) + "'");
  }
  if (name == "colourSpace") {
    if (!parseColourSpace(value, settings.colourSpace)) {
      throw DenoiseError("colourSpace must be opponent or luma, was '" + std::string(value) + "'");
    }
    return;
  }
  if (name == "exact") {
    if (value == "true" || value == "1") {
      settings.exact = true;
    } else if (value == "false" || value == "0") {
      settings.exact = false;
    } else {
      throw DenoiseError("exact must be true, false, 1 or 0, was '" + std::string(value) + "'");
    }
    return;
  }
  for (const auto& s : kIntSettings) {
    if (name == s.name) {
      settings.*s.field = parseNumber<int>(name, value);
      return;
    }
  }
  for (const auto& s : kRealSettings) {
    if (name == s.name) {
      settings.*s.field = parseNumber<double>(name, value);
      return;
    }
  }
  std::string known;
  for (const auto& n : settingNames()) known += (known.empty() ? "" : ", ") + n;
  throw DenoiseError("unknown parameter '" + std::string(name) + "'; the parameters are " + known);
}

}  // namespace

void applySetting(DenoiseSettings& settings, std::string_view name, std::string_view value) {
  setByName(settings, name, value);
  // Noted only after setByName has returned, so a setting that threw does not count as chosen.
  // Setting a name twice keeps the later value and one entry.
  if (!isChosen(settings, name)) settings.chosen.emplace_back(name);
}

bool isChosen(const DenoiseSettings& settings, std::string_view name) {
  return std::find(settings.chosen.begin(), settings.chosen.end(), name) != settings.chosen.end();
}

// One name=value line per setting. The `chosen` list is not printed, and feeding the lines back
// through applySetting would mark every one of them as chosen.
std::string describeSettings(const DenoiseSettings& settings) {
  std::ostringstream out;
  out << "transform=" << transformName(settings.transform) << "\n";
  out << "groupTransform=" << groupTransformName(settings.groupTransform) << "\n";
  out << "exact=" << (settings.exact ? "true" : "false") << "\n";
  out << "colourSpace=" << colourSpaceName(settings.colourSpace) << "\n";
  for (const auto& s : kIntSettings) out << s.name << "=" << settings.*s.field << "\n";
  // The shortest text that reads back as the same double: 2.95, as a person
  // writes it, not 2.9500000000000002.
  for (const auto& s : kRealSettings) {
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so 32 are enough. to_chars writes no terminating zero, hence the view with an explicit
    // length.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, settings.*s.field);
    out << s.name << "=" << std::string_view(text, static_cast<std::size_t>(written.ptr - text)) << "\n";
  }
  return out.str();
}

}  // namespace kolt
