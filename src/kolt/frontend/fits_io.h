#pragma once
// FITS images (CFITSIO): the 2-D primary array of integer or floating-point
// counts, as astronomers hold count data.  Rows are NAXIS2, columns NAXIS1;
// pixels come as doubles in the data's own units (BSCALE and BZERO applied),
// column-major.  A write copies the header of the file read, so every
// keyword is kept, and goes through a temporary file renamed when complete.

#include <cstdint>
#include <string>
#include <vector>

namespace kolt {

struct FitsImage {
  int rows = 0, cols = 0;
  int bitpix = 0;              // the stored sample type (8, 16, 32, 64, -32, -64)
  std::vector<double> pixels;  // rows * cols, column-major
};

/// Whether the file starts as a FITS file does ("SIMPLE  =").
bool isFitsFile(const std::string& path);

/// The primary array; throws ImageError (naming the file) when it is not 2-D
/// (a third axis of length 1 is allowed), larger than maxPixels, or unreadable.
FitsImage readFitsFile(const std::string& path, std::uint64_t maxPixels);

/// `pixels` (rows x cols as read from `like`) into `path` under a copy of
/// `like`'s primary header; integer types round and clip to their range.
void writeFitsFile(const std::string& path, const std::string& like, const FitsImage& image);

}  // namespace kolt
