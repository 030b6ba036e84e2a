#pragma once
// TIFF through libtiff.

#include <cstdint>
#include <string>

#include "kolt/frontend/image_file.h"

namespace kolt::imageio {

// The TIFF at `path` (fileBytes long), or its header alone; the size checks
// against maxPixels and fileBytes come before any pixel buffer.
Image readTiff(const std::string& path, std::uint64_t fileBytes, std::uint64_t maxPixels, bool headerOnly);

// Writes `image` (checked by the caller) as a TIFF into `temp`.
void writeTiff(TemporaryFile& temp, const std::string& path, const Image& image);

}  // namespace kolt::imageio
