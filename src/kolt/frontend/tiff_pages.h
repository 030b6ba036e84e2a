#pragma once
// Multi-page TIFF for stacks of frames: pages read one at a time and written
// one after another, so that a long sequence never has to be in memory.

#include <cstdint>
#include <memory>
#include <string>

#include "kolt/frontend/image_io.h"

namespace kolt {

/// The pages of a TIFF, each read as readImageFile reads a TIFF (with its
/// checks of the declared size), one at a time.
class TiffPageReader {
 public:
  explicit TiffPageReader(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels);
  ~TiffPageReader();
  TiffPageReader(const TiffPageReader&) = delete;
  TiffPageReader& operator=(const TiffPageReader&) = delete;

  int pages() const { return pages_; }
  /// Page `index` (0-based), as readImageFile reads an image.
  Image read(int index);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string path_;
  std::uint64_t maxPixels_;
  int pages_ = 0;
};

/// Writes pages in order into a temporary file beside `path`, which
/// commit() renames over it; without commit (an error, Ctrl-C, which
/// removeTemporaryFiles covers too) the temporary file is removed and
/// nothing appears.
class TiffPageWriter {
 public:
  explicit TiffPageWriter(const std::string& path);
  ~TiffPageWriter();
  TiffPageWriter(const TiffPageWriter&) = delete;
  TiffPageWriter& operator=(const TiffPageWriter&) = delete;

  /// One page at image.bitDepth (8, 16 or 32), 1 or 3 channels.
  void write(const Image& image);
  void commit();

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace kolt
