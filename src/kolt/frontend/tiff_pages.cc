/*
 * Reads and writes multi-page TIFFs through libtiff, converting between the file's interleaved
 * rows and column-major planes of doubles. Both classes keep the open TIFF and its error text
 * together in a Handle, and a failed call turns that text into an ImageError. The reader counts
 * the pages once on opening, then seeks to the requested one and checks its tags before allocating
 * pixels. The writer appends pages to a temporary file, and its commit closes and renames that
 * file after the last write. A writer destroyed without a successful commit deletes the temporary
 * file.
 */
#include "kolt/frontend/tiff_pages.h"

#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kolt {

namespace {

// libtiff's messages, kept for the error instead of printed.
struct Messages {
  // An empty string means nothing has been reported yet; the text is never cleared, so it lasts as
  // long as the handle.
  char text[512] = {};
};

// Keeps the first message only, since later ones are often consequences of it. The nonzero return
// tells libtiff the message is handled, so its global handler stays silent.
int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* m = static_cast<Messages*>(user);
  if (m->text[0] == '\0') {
    int used = std::snprintf(m->text, sizeof m->text, "%s: ", module != nullptr ? module : "libtiff");
    if (used < 0) used = 0;
    std::vsnprintf(m->text + used, sizeof m->text - static_cast<std::size_t>(used), format, args);
  }
  return 1;
}
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

std::string quotedName(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string& message) { throw ImageError(message); }

// Returns null on failure, with the reason in `messages`. libtiff keeps the pointer to `messages`
// for later calls, so it must outlive the TIFF; the options themselves can be freed once the file
// is open.
TIFF* openTiff(const std::string& path, const char* mode, Messages& messages) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, nullptr);
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

}  // namespace

struct TiffPageReader::Handle {
  TIFF* tif = nullptr;
  Messages messages;
  // Closing in the destructor body runs before the members are destroyed, so an error raised while
  // closing still finds `messages` alive.
  ~Handle() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

TiffPageReader::TiffPageReader(const std::string& path, std::uint64_t maxPixels)
    : handle_(std::make_unique<Handle>()), path_(path), maxPixels_(maxPixels) {
  handle_->tif = openTiff(path, "r", handle_->messages);
  if (handle_->tif == nullptr) fail("cannot read " + quotedName(path) + ": " + handle_->messages.text);
  pages_ = static_cast<int>(TIFFNumberOfDirectories(handle_->tif));
}

// Defined here because unique_ptr needs the complete Handle to delete it.
TiffPageReader::~TiffPageReader() = default;

Image TiffPageReader::read(int index) {
  TIFF* tif = handle_->tif;
  const std::string where = quotedName(path_) + " page " + std::to_string(index + 1);
  // The range test comes first, so a negative index never reaches the cast to tdir_t.
  if (index < 0 || index >= pages_ || TIFFSetDirectory(tif, static_cast<tdir_t>(index)) != 1) {
    fail("cannot read " + where + ": no such page");
  }
  std::uint32_t width = 0, height = 0;
  std::uint16_t spp = 1, bits = 8, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  // Width and height have no default in TIFF: a missing tag leaves 0, which is refused below. The
  // Defaulted calls fill in the standard's value for absent tags.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  if (width == 0 || height == 0) fail("cannot read " + where + ": it has no pixels");
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (std::uint64_t{width} * height > maxPixels_) fail("cannot read " + where + ": too many pixels");
  if (spp != 1 && spp != 3) fail("cannot read " + where + ": frames must be grey or RGB, the page has " +
                                 std::to_string(spp) + " samples per pixel");
  const bool isFloat = format == SAMPLEFORMAT_IEEEFP && bits == 32;
  if (!isFloat && !(format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16))) {
    fail("cannot read " + where + ": samples must be 8 or 16-bit unsigned or 32-bit floating point");
  }
  // Scanline reading needs strips. With one sample per pixel both planar layouts are the same, so
  // separate planes matter only for RGB.
  if (TIFFIsTiled(tif) || (planar != PLANARCONFIG_CONTIG && spp > 1)) {
    fail("cannot read " + where + ": frames must be stored in strips with contiguous samples");
  }
  Image image;
  image.rows = static_cast<int>(height);
  image.cols = static_cast<int>(width);
  image.channels = spp;
  image.bitDepth = isFloat ? 32 : bits;
  image.format = ImageFormat::tiff;
  const std::size_t plane = std::size_t{width} * height;
  image.pixels.resize(plane * spp);
  std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  // The loops below index the row by the tags, so the buffer must hold that much: 100 RGB pixels
  // at 16 bits need 600 bytes.
  if (line.size() < std::size_t{width} * spp * (bits / 8)) fail("cannot read " + where + ": damaged file");
  const double scale = bits == 16 ? 65535.0 : 255.0;
  for (std::uint32_t r = 0; r < height; ++r) {
    if (TIFFReadScanline(tif, line.data(), r, 0) < 0) {
      fail("cannot read " + where + ": " + handle_->messages.text);
    }
    for (std::size_t c = 0; c < width; ++c) {
      for (std::size_t k = 0; k < spp; ++k) {
        // Samples are interleaved: for 16-bit RGB, column 2, channel 1 starts at byte (2 * 3 + 1)
        // * 2 = 14.
        const unsigned char* p = line.data() + (c * spp + k) * (bits / 8);
        double v;
        if (isFloat) {
          float f;
          // Copied by memcpy because the byte buffer holds no float objects to read through a
          // pointer; libtiff has already put the bytes in native order.
          std::memcpy(&f, p, sizeof f);
          v = f;
        } else if (bits == 16) {
          std::uint16_t s;
          std::memcpy(&s, p, sizeof s);
          v = s / scale;
        } else {
          v = *p / scale;
        }
        // With 4 rows and 3 columns a plane is 12 values, so row 1, column 2, channel 1 lands at 1
        // + 2 * 4 + 12 = 21.
        image.pixels[r + c * height + k * plane] = v;
      }
    }
  }
  return image;
}

struct TiffPageWriter::Handle {
  TIFF* tif = nullptr;
  Messages messages;
  ~Handle() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

TiffPageWriter::TiffPageWriter(const std::string& path)
    : handle_(std::make_unique<Handle>()), path_(path),
      temporary_(path + ".kolt-" + std::to_string(::getpid()) + ".tmp") {
  // Pages beyond 4 GiB in all need BigTIFF; "w8" writes it only when asked,
  // so the classic format is kept for what it can hold.
  handle_->tif = openTiff(temporary_, "w", handle_->messages);
  if (handle_->tif == nullptr) fail("cannot write " + quotedName(path) + ": " + handle_->messages.text);
}

TiffPageWriter::~TiffPageWriter() {
  // After commit the pointer is null and nothing is closed here. Otherwise the file is closed
  // before it is removed, and clearing the pointer keeps ~Handle from closing it again.
  if (handle_->tif != nullptr) {
    TIFFClose(handle_->tif);
    handle_->tif = nullptr;
  }
  if (!committed_) std::remove(temporary_.c_str());
}

void TiffPageWriter::write(const Image& image) {
  TIFF* tif = handle_->tif;
  const bool isFloat = image.bitDepth == 32;
  if (image.channels != 1 && image.channels != 3) fail("cannot write " + quotedName(path_) + ": pages are grey or RGB");
  const auto width = static_cast<std::uint32_t>(image.cols);
  const auto height = static_cast<std::uint32_t>(image.rows);
  const auto channels = static_cast<std::uint16_t>(image.channels);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(image.bitDepth));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
  // Deflate depends on how libtiff was built; without it the page stays uncompressed. The
  // predictor tag belongs to the codec, so the compression must be set first.
  if (TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) != 0) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(tif, TIFFTAG_PREDICTOR,
                 static_cast<std::uint16_t>(isFloat ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL));
  }
  // The default strip size is worked out from the row size, so the width, channel and depth tags
  // must already be set.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const std::size_t bytes = static_cast<std::size_t>(image.bitDepth) / 8;
  const std::size_t plane = std::size_t{width} * height;
  const double maxValue = image.bitDepth == 16 ? 65535.0 : 255.0;
  std::vector<unsigned char> line(std::size_t{width} * channels * bytes);
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      for (std::size_t k = 0; k < channels; ++k) {
        const double v = image.pixels[r + c * height + k * plane];
        unsigned char* p = line.data() + (c * channels + k) * bytes;
        if (isFloat) {
          // Float pages are narrowed without clipping, so values outside 0..1 survive.
          const auto f = static_cast<float>(v);
          std::memcpy(p, &f, sizeof f);
        } else {
          // Clipped, nearest sample, halves up: as every image file is written.
          const double q = std::floor(std::fmin(std::fmax(v, 0.0), 1.0) * maxValue + 0.5);
          // At 8 bits 0.5 gives floor(127.5 + 0.5) = 128 and 1.0 gives 255, so the casts cannot
          // overflow; NaN becomes 0 through fmax.
          if (bytes == 2) {
            const auto s = static_cast<std::uint16_t>(q);
            std::memcpy(p, &s, sizeof s);
          } else {
            *p = static_cast<unsigned char>(q);
          }
        }
      }
    }
    if (TIFFWriteScanline(tif, line.data(), r, 0) < 0) fail("cannot write " + quotedName(path_) + ": " + handle_->messages.text);
  }
  // Ends this page and starts an empty directory, which is why each write sets every tag again.
  if (TIFFWriteDirectory(tif) != 1) fail("cannot write " + quotedName(path_) + ": " + handle_->messages.text);
}

void TiffPageWriter::commit() {
  TIFF* tif = handle_->tif;
  // Ownership moves to the local pointer first, so a throw below cannot lead to a second close. No
  // write may follow.
  handle_->tif = nullptr;
  const bool closed = handle_->messages.text[0] == '\0';
  TIFFClose(tif);
  if (!closed) fail("cannot write " + quotedName(path_) + ": " + handle_->messages.text);
  std::error_code error;
  // The temporary file sits in the same directory, so the rename stays on one file system and
  // replaces an existing file at the path.
  std::filesystem::rename(temporary_, path_, error);
  if (error) fail("cannot write " + quotedName(path_) + ": " + error.message());
  // Set only after the rename succeeded; until then the destructor still removes the temporary
  // file.
  committed_ = true;
}

}  // namespace kolt
