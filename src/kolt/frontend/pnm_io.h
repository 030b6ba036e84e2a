#pragma once
// Binary PGM (P5) and PPM (P6).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kolt/frontend/image_file.h"

namespace kolt::imageio {

// The samples of the PGM (channels 1) or PPM (3) open as `file` just past its
// magic number, or its header alone; the size checks come first.
RawImage readPnm(const std::string& path, std::FILE* file, int channels, std::uint64_t fileBytes,
                 std::uint64_t maxPixels, bool headerOnly);

// Writes `samples` (interleaveBigEndian of `image`) as a PGM or PPM into `temp`.
void writePnm(TemporaryFile& temp, const Image& image, ImageFormat format, const std::vector<unsigned char>& samples);

}  // namespace kolt::imageio
