#pragma once
// PNG through libpng.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kolt/frontend/image_file.h"

namespace kolt::imageio {

// The samples of the PNG open as `file` (just past its signature), or its
// header alone; the size checks against maxPixels and fileBytes come first.
RawImage readPng(const std::string& path, std::FILE* file, std::uint64_t fileBytes, std::uint64_t maxPixels,
                 bool headerOnly);

// Writes `samples` (interleaveBigEndian of `image`) as a PNG into `temp`.
void writePng(TemporaryFile& temp, const std::string& path, const Image& image, std::vector<unsigned char>& samples);

}  // namespace kolt::imageio
