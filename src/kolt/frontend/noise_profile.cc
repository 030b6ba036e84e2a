/*
 * Reads the channel noise pairs by teaching libtiff a custom tag and then asking an opened file
 * for it. Registration hooks into libtiff's process-wide extender chain, so it runs once and comes
 * before the open, when libtiff builds the handle's field table.
 */
#include "kolt/frontend/noise_profile.h"

#include <tiffio.h>

#include <cstdint>
#include <mutex>

namespace kolt {
namespace {

TIFFExtendProc previousExtender = nullptr;

const TIFFFieldInfo kNoiseProfileField[] = {
    {static_cast<ttag_t>(kNoiseProfileTag), TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("NoiseProfile")},
};

// Passing the call on keeps tags that another extender registered earlier working.
void extend(TIFF* tif) {
  TIFFMergeFieldInfo(tif, kNoiseProfileField, 1);
  if (previousExtender) previousExtender(tif);
}

void quiet(const char*, const char*, va_list) {}

}  // namespace

void registerNoiseProfileTag() {
  static std::once_flag once;
  std::call_once(once, [] { previousExtender = TIFFSetTagExtender(extend); });
}

std::vector<std::pair<double, double>> readNoiseProfile(const std::string& path) {
  registerNoiseProfileTag();
  // Not a TIFF at all is not an error here: the caller reads the file anyway.
  const TIFFErrorHandler oldError = TIFFSetErrorHandler(quiet);
  const TIFFErrorHandler oldWarning = TIFFSetWarningHandler(quiet);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  // The handlers are global to libtiff, so the silence covers the open alone.
  TIFFSetErrorHandler(oldError);
  TIFFSetWarningHandler(oldWarning);
  std::vector<std::pair<double, double>> pairs;
  if (!tif) return pairs;
  std::uint32_t count = 0;
  double* values = nullptr;
  if (TIFFGetField(tif, kNoiseProfileTag, &count, &values) == 1 && values && count >= 2 && count % 2 == 0) {
    // The array belongs to the handle, so its values are copied before TIFFClose; a count of 6
    // gives three pairs.
    for (std::uint32_t k = 0; k + 1 < count; k += 2) pairs.emplace_back(values[k], values[k + 1]);
  }
  TIFFClose(tif);
  return pairs;
}

}  // namespace kolt
