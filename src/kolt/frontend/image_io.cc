#include "kolt/frontend/image_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

namespace kolt {
namespace {

// ITU-R BT.709 luma weights.
constexpr double kLumaR = 0.2126;
constexpr double kLumaG = 0.7152;
constexpr double kLumaB = 0.0722;

// Upper bounds on how many times larger the decoded data can be than the
// file: deflate (PNG, TIFF) expands at most 1032 to 1, LZW codes of at least
// 9 bits each stand for at most 4096 bytes, PackBits 2 bytes for at most 128.
// A header declaring more than that is not a real image, and refusing it
// before decoding keeps a small crafted file from taking gigabytes.
constexpr std::uint64_t kDeflateRatio = 1032;
constexpr std::uint64_t kLzwRatio = 4096;
constexpr std::uint64_t kPackBitsRatio = 64;
// Headers, tables and filter bytes a small file may hold beside its data.
constexpr std::uint64_t kSlackBytes = 65536;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string& message) { throw ImageError(message); }

std::string systemError(int err) { return std::strerror(err); }

[[noreturn]] void failHostile(const std::string& path, const std::string& why) {
  fail(quoted(path) + " is a damaged or hostile file: " + why);
}

std::string sizeText(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// Owns a FILE* and closes it on every path.
class File {
 public:
  File() = default;
  explicit File(std::FILE* f) : f_(f) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (f_ != nullptr) std::fclose(f_);
  }
  std::FILE* get() const { return f_; }
  // Closes the file and reports whether everything written reached it.
  bool close() {
    const int rc = std::fclose(f_);
    f_ = nullptr;
    return rc == 0;
  }

 private:
  std::FILE* f_ = nullptr;
};

// The checks every header gets before anything of its size is allocated.
void checkDeclaredSize(const std::string& path, std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
  if (width == 0 || height == 0) fail(quoted(path) + " has no pixels (" + sizeText(width, height) + ")");
  if (width * height > maxPixels) {
    failHostile(path, "it declares " + sizeText(width, height) + " pixels, more than the limit of " +
                          std::to_string(maxPixels));
  }
}

// Compressed data of `fileBytes` cannot decode to more than ratio times as much.
void checkExpansion(const std::string& path, std::uint64_t width, std::uint64_t height, std::uint64_t decodedBytes,
                    std::uint64_t fileBytes, std::uint64_t ratio) {
  if (decodedBytes > ratio * fileBytes + kSlackBytes) {
    failHostile(path, "it declares " + sizeText(width, height) + " pixels (" + std::to_string(decodedBytes) +
                          " bytes of samples), more than its " + std::to_string(fileBytes) + " bytes can hold");
  }
}

// ---------------------------------------------------------------------------
// Samples as decoded from a PNG or PNM file, row-major and interleaved, before
// conversion to planar doubles.

struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 1;    // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  int maxValue = 255;  // of every sample
  int bytesPerSample = 1;
  int bitDepth = 8;    // reported depth, 8 or 16
  std::vector<unsigned char> bytes;  // big-endian when two bytes per sample
};

Image toImage(const RawImage& raw, ImageFormat format) {
  Image image;
  image.rows = static_cast<int>(raw.height);
  image.cols = static_cast<int>(raw.width);
  image.bitDepth = raw.bitDepth;
  image.channels = raw.channels;
  image.format = format;
  if (raw.bytes.empty()) return image;  // a header alone
  const std::size_t plane = static_cast<std::size_t>(raw.width) * raw.height;
  image.pixels.resize(plane * raw.channels);
  // A division, not a product with 1 / maxValue: each sample becomes the
  // double nearest k / maxValue, as double(img) / 255 gives in MATLAB.
  const double maxValue = raw.maxValue;
  const std::size_t stride = static_cast<std::size_t>(raw.channels) * raw.bytesPerSample;
  for (std::uint32_t r = 0; r < raw.height; ++r) {
    for (std::uint32_t c = 0; c < raw.width; ++c) {
      const unsigned char* p = raw.bytes.data() + (static_cast<std::size_t>(r) * raw.width + c) * stride;
      const std::size_t at = r + static_cast<std::size_t>(c) * raw.height;
      for (int k = 0; k < raw.channels; ++k, p += raw.bytesPerSample) {
        const unsigned v = raw.bytesPerSample == 2 ? (unsigned{p[0]} << 8) | p[1] : p[0];
        image.pixels[at + k * plane] = v / maxValue;
      }
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// PNG through libpng. libpng reports errors by longjmp; the functions that
// call setjmp keep every object with a destructor outside the jump's reach
// (in the caller, or constructed before setjmp and left untouched after), and
// the caller turns the stored message into an exception.

struct PngErrorState {
  char message[256] = {};
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

struct PngReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadGuard() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

struct PngReadJob {
  std::FILE* file = nullptr;
  std::uint64_t fileBytes = 0;
  std::uint64_t maxPixels = 0;
  bool headerOnly = false;
  RawImage raw;
  std::vector<png_bytep> rowPointers;
  PngErrorState error;
  bool refused = false;  // the header failed a size check: no decoding done
  std::uint32_t width = 0, height = 0;
  std::uint64_t decodedBytes = 0;
};

bool decodePng(PngReadJob& job) {
  PngReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job.error, onPngError, onPngWarning);
  if (guard.png == nullptr) {
    std::snprintf(job.error.message, sizeof job.error.message, "out of memory");
    return false;
  }
  guard.info = png_create_info_struct(guard.png);
  if (guard.info == nullptr) {
    std::snprintf(job.error.message, sizeof job.error.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(guard.png))) return false;

  png_init_io(guard.png, job.file);
  png_set_sig_bytes(guard.png, 8);
  png_read_info(guard.png, guard.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0, interlace = 0;
  png_get_IHDR(guard.png, guard.info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
  job.width = width;
  job.height = height;
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(guard.png);
  if (png_get_valid(guard.png, guard.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(guard.png);
  if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(guard.png);
  png_set_interlace_handling(guard.png);
  png_read_update_info(guard.png, guard.info);
  const std::size_t rowBytes = png_get_rowbytes(guard.png, guard.info);
  // The filtered data: one filter byte per row before its samples.
  const std::uint64_t filtered = std::uint64_t{height} * (std::uint64_t{rowBytes} + 1);
  job.decodedBytes = filtered;
  if (width == 0 || height == 0 || std::uint64_t{width} * height > job.maxPixels ||
      filtered > kDeflateRatio * job.fileBytes + kSlackBytes) {
    job.refused = true;
    return false;
  }

  RawImage& raw = job.raw;
  raw.width = width;
  raw.height = height;
  raw.channels = png_get_channels(guard.png, guard.info);
  const int outDepth = png_get_bit_depth(guard.png, guard.info);
  raw.bytesPerSample = outDepth == 16 ? 2 : 1;
  raw.maxValue = outDepth == 16 ? 65535 : 255;
  raw.bitDepth = outDepth == 16 ? 16 : 8;
  if (job.headerOnly) return true;
  raw.bytes.resize(rowBytes * height);
  job.rowPointers.resize(height);
  for (png_uint_32 r = 0; r < height; ++r) job.rowPointers[r] = raw.bytes.data() + r * rowBytes;
  png_read_image(guard.png, job.rowPointers.data());
  png_read_end(guard.png, nullptr);
  return true;
}

RawImage readPng(const std::string& path, std::FILE* file, std::uint64_t fileBytes, std::uint64_t maxPixels,
                 bool headerOnly) {
  PngReadJob job;
  job.file = file;
  job.headerOnly = headerOnly;
  job.fileBytes = fileBytes;
  job.maxPixels = maxPixels;
  if (!decodePng(job)) {
    if (job.refused) {
      checkDeclaredSize(path, job.width, job.height, maxPixels);
      checkExpansion(path, job.width, job.height, job.decodedBytes, fileBytes, kDeflateRatio);
    }
    fail(quoted(path) + " is a damaged PNG file: " + job.error.message);
  }
  return std::move(job.raw);
}

struct PngWriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteGuard() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

struct PngWriteJob {
  std::FILE* file = nullptr;
  std::uint32_t width = 0, height = 0;
  int bitDepth = 8;
  int channels = 1;
  std::vector<unsigned char>* bytes = nullptr;  // row-major, interleaved, big-endian samples
  std::vector<png_bytep> rowPointers;
  PngErrorState error;
};

bool encodePng(PngWriteJob& job) {
  PngWriteGuard guard;
  guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job.error, onPngError, onPngWarning);
  if (guard.png == nullptr) {
    std::snprintf(job.error.message, sizeof job.error.message, "out of memory");
    return false;
  }
  guard.info = png_create_info_struct(guard.png);
  if (guard.info == nullptr) {
    std::snprintf(job.error.message, sizeof job.error.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(guard.png))) return false;

  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(guard.png, job.file);
  png_set_IHDR(guard.png, guard.info, job.width, job.height, job.bitDepth, kColourTypes[job.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(guard.png, guard.info);
  const std::size_t rowBytes = static_cast<std::size_t>(job.width) * job.channels * (job.bitDepth == 16 ? 2 : 1);
  job.rowPointers.resize(job.height);
  for (std::uint32_t r = 0; r < job.height; ++r) job.rowPointers[r] = job.bytes->data() + r * rowBytes;
  png_write_image(guard.png, job.rowPointers.data());
  png_write_end(guard.png, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// TIFF through libtiff. Every open gets its own error handler (libtiff's
// global one would be shared by reads running at the same time), which keeps
// the first message for the exception.

struct TiffErrorState {
  char message[256] = {};
};

int onTiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* state = static_cast<TiffErrorState*>(user);
  if (state->message[0] == '\0') {
    char text[200];
    std::vsnprintf(text, sizeof text, format, args);
    std::snprintf(state->message, sizeof state->message, "%s%s%s", module != nullptr ? module : "",
                  module != nullptr ? ": " : "", text);
  }
  return 1;
}

int onTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Largest single allocation libtiff may make for a strip or tile buffer; a
// real image's strips and tiles are far smaller.
constexpr tmsize_t kTiffMaxAllocation = tmsize_t{1} << 30;

struct TiffOptions {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  explicit TiffOptions(TiffErrorState& error) {
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffMaxAllocation);
  }
  TiffOptions(const TiffOptions&) = delete;
  TiffOptions& operator=(const TiffOptions&) = delete;
  ~TiffOptions() { TIFFOpenOptionsFree(options); }
};

struct TiffHandle {
  TIFF* tif = nullptr;
  TiffHandle() = default;
  TiffHandle(const TiffHandle&) = delete;
  TiffHandle& operator=(const TiffHandle&) = delete;
  ~TiffHandle() {
    if (tif != nullptr) TIFFClose(tif);
  }
};

std::string tiffMessage(const TiffErrorState& error) {
  return error.message[0] != '\0' ? std::string(error.message) : std::string("unknown error");
}

// How many times larger than the file the samples may be under `compression`;
// 0 where no bound is known.
std::uint64_t tiffExpansionBound(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return kPackBitsRatio;
    case COMPRESSION_LZW:
      return kLzwRatio;
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      return kDeflateRatio;
    default:
      return 0;
  }
}

Image readTiff(const std::string& path, std::uint64_t fileBytes, std::uint64_t maxPixels, bool headerOnly) {
  TiffErrorState error;
  TiffOptions options(error);
  TiffHandle handle;
  handle.tif = TIFFOpenExt(path.c_str(), "r", options.options);
  if (handle.tif == nullptr) fail(quoted(path) + " is a damaged TIFF file: " + tiffMessage(error));
  TIFF* tif = handle.tif;

  std::uint32_t width = 0, height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1) {
    fail(quoted(path) + " is a damaged TIFF file: no image width or length");
  }
  std::uint16_t samplesPerPixel = 1, bitsPerSample = 1, sampleFormat = SAMPLEFORMAT_UINT,
                planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) {
    photometric = samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  }

  checkDeclaredSize(path, width, height, maxPixels);
  const bool isFloat = sampleFormat == SAMPLEFORMAT_IEEEFP;
  if (!((sampleFormat == SAMPLEFORMAT_UINT && (bitsPerSample == 8 || bitsPerSample == 16)) ||
        (isFloat && bitsPerSample == 32))) {
    fail(quoted(path) + " has " + std::to_string(bitsPerSample) + "-bit " +
         (isFloat ? "floating-point" : sampleFormat == SAMPLEFORMAT_INT ? "signed" : "unsigned") +
         " samples; TIFF is read with 8 or 16-bit unsigned or 32-bit floating-point samples");
  }
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (!((grey && (samplesPerPixel == 1 || samplesPerPixel == 2)) ||
        (photometric == PHOTOMETRIC_RGB && (samplesPerPixel == 3 || samplesPerPixel == 4)))) {
    fail(quoted(path) + " is a TIFF of " + std::to_string(samplesPerPixel) + " samples per pixel in photometric " +
         "interpretation " + std::to_string(photometric) + "; grey or RGB, with or without alpha, is read");
  }
  const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
  if (invert && isFloat) fail(quoted(path) + " is a floating-point TIFF with white as zero; it is not read");

  const std::uint64_t bytesPerSample = bitsPerSample / 8;
  const std::uint64_t decoded = std::uint64_t{width} * height * samplesPerPixel * bytesPerSample;
  if (const std::uint64_t bound = tiffExpansionBound(compression); bound != 0) {
    checkExpansion(path, width, height, decoded, fileBytes, bound);
  }

  Image image;
  image.rows = static_cast<int>(height);
  image.cols = static_cast<int>(width);
  image.bitDepth = bitsPerSample;
  image.channels = samplesPerPixel;
  image.format = ImageFormat::tiff;
  if (headerOnly) return image;
  const std::size_t plane = std::size_t{width} * height;
  image.pixels.resize(plane * samplesPerPixel);

  const double maxValue = bitsPerSample == 16 ? 65535.0 : 255.0;
  // Sample `index` of a decoded buffer (native byte order) as a pixel value.
  auto value = [&](const unsigned char* buffer, std::size_t index, bool colour) -> double {
    const unsigned char* p = buffer + index * bytesPerSample;
    if (isFloat) {
      float f;
      std::memcpy(&f, p, sizeof f);
      return f;
    }
    unsigned v = p[0];
    if (bitsPerSample == 16) {
      std::uint16_t s;
      std::memcpy(&s, p, sizeof s);
      v = s;
    }
    return (invert && colour ? maxValue - v : v) / maxValue;
  };
  const bool separate = planar == PLANARCONFIG_SEPARATE && samplesPerPixel > 1;
  const int planes = separate ? samplesPerPixel : 1;
  const int perPixel = separate ? 1 : samplesPerPixel;
  // Copies a decoded run of `count` pixels at (row, col) of plane `s`.
  auto store = [&](const unsigned char* buffer, std::uint32_t row, std::uint32_t col, std::uint32_t count, int s) {
    for (std::uint32_t c = 0; c < count; ++c) {
      const std::size_t at = row + std::size_t{col + c} * height;
      for (int k = 0; k < perPixel; ++k) {
        const int channel = separate ? s : k;
        image.pixels[at + channel * plane] = value(buffer, std::size_t{c} * perPixel + k, channel == 0);
      }
    }
  };

  if (TIFFIsTiled(tif) != 0) {
    std::uint32_t tileWidth = 0, tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    const tmsize_t tileBytes = TIFFTileSize(tif);
    if (tileWidth == 0 || tileHeight == 0 || tileBytes <= 0 ||
        static_cast<std::uint64_t>(tileBytes) < std::uint64_t{tileWidth} * tileHeight * perPixel * bytesPerSample) {
      fail(quoted(path) + " is a damaged TIFF file: bad tile size");
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(tileBytes));
    for (int s = 0; s < planes; ++s) {
      for (std::uint32_t y = 0; y < height; y += tileHeight) {
        for (std::uint32_t x = 0; x < width; x += tileWidth) {
          if (TIFFReadTile(tif, buffer.data(), x, y, 0, static_cast<std::uint16_t>(s)) < 0) {
            fail(quoted(path) + " is a damaged TIFF file: " + tiffMessage(error));
          }
          const std::uint32_t count = std::min(tileWidth, width - x);
          const std::size_t tileRow = std::size_t{tileWidth} * perPixel * bytesPerSample;
          for (std::uint32_t r = 0; r < tileHeight && y + r < height; ++r) {
            store(buffer.data() + r * tileRow, y + r, x, count, s);
          }
        }
      }
    }
  } else {
    const tmsize_t lineBytes = TIFFScanlineSize(tif);
    if (lineBytes <= 0 || static_cast<std::uint64_t>(lineBytes) < std::uint64_t{width} * perPixel * bytesPerSample) {
      fail(quoted(path) + " is a damaged TIFF file: bad scanline size");
    }
    std::vector<unsigned char> buffer(static_cast<std::size_t>(lineBytes));
    for (int s = 0; s < planes; ++s) {
      for (std::uint32_t r = 0; r < height; ++r) {
        if (TIFFReadScanline(tif, buffer.data(), r, static_cast<std::uint16_t>(s)) < 0) {
          fail(quoted(path) + " is a damaged TIFF file: " + tiffMessage(error));
        }
        store(buffer.data(), r, 0, width, s);
      }
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// Binary PGM (P5) and PPM (P6).

// Reads one header number after skipping whitespace and '#' comments.
std::uint64_t readHeaderNumber(const std::string& path, std::FILE* file, const char* what) {
  int ch = std::fgetc(file);
  for (;;) {
    if (ch == '#') {
      while (ch != '\n' && ch != '\r' && ch != EOF) ch = std::fgetc(file);
    } else if (ch != EOF && std::isspace(ch)) {
      ch = std::fgetc(file);
    } else {
      break;
    }
  }
  if (ch == EOF || !std::isdigit(ch)) fail(quoted(path) + " has a damaged PGM header: no " + what);
  std::uint64_t value = 0;
  while (ch != EOF && std::isdigit(ch)) {
    value = value * 10 + static_cast<unsigned>(ch - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      fail(quoted(path) + " has a damaged PGM header: " + what + " is too large");
    }
    ch = std::fgetc(file);
  }
  // Exactly one whitespace character ends the number (and, after maxval, the
  // header); anything else is not a valid header.
  if (ch == EOF || !std::isspace(ch)) fail(quoted(path) + " has a damaged PGM header after the " + what);
  return value;
}

RawImage readPnm(const std::string& path, std::FILE* file, int channels, std::uint64_t fileBytes,
                 std::uint64_t maxPixels, bool headerOnly) {
  const std::uint64_t width = readHeaderNumber(path, file, "width");
  const std::uint64_t height = readHeaderNumber(path, file, "height");
  const std::uint64_t maxValue = readHeaderNumber(path, file, "maxval");
  checkDeclaredSize(path, width, height, maxPixels);
  if (maxValue < 1 || maxValue > 65535) {
    fail(quoted(path) + " has a maxval of " + std::to_string(maxValue) + "; it must be in 1..65535");
  }
  RawImage raw;
  raw.width = static_cast<std::uint32_t>(width);
  raw.height = static_cast<std::uint32_t>(height);
  raw.channels = channels;
  raw.maxValue = static_cast<int>(maxValue);
  raw.bytesPerSample = maxValue > 255 ? 2 : 1;
  raw.bitDepth = maxValue > 255 ? 16 : 8;
  const std::uint64_t expected = width * height * static_cast<std::uint64_t>(channels) * raw.bytesPerSample;
  // The samples are stored raw: a header declaring more than the rest of the
  // file holds is refused before the buffer is allocated.
  const long headerEnd = std::ftell(file);
  const std::uint64_t left = headerEnd >= 0 && fileBytes >= static_cast<std::uint64_t>(headerEnd)
                                 ? fileBytes - static_cast<std::uint64_t>(headerEnd)
                                 : 0;
  if (expected > left) {
    failHostile(path, "its header declares " + sizeText(width, height) + " pixels (" + std::to_string(expected) +
                          " bytes of samples), but only " + std::to_string(left) + " bytes follow it");
  }
  if (headerOnly) return raw;
  raw.bytes.resize(static_cast<std::size_t>(expected));
  const std::size_t got = std::fread(raw.bytes.data(), 1, raw.bytes.size(), file);
  if (got != raw.bytes.size()) {
    if (std::ferror(file)) fail("cannot read " + quoted(path) + ": " + systemError(errno));
    fail(quoted(path) + " is truncated: " + std::to_string(got) + " of " + std::to_string(expected) +
         " bytes of pixel data");
  }
  // Samples above maxval are invalid; clamping them would hide a damaged file.
  const std::size_t samples = raw.bytes.size() / raw.bytesPerSample;
  for (std::size_t i = 0; i < samples; ++i) {
    const unsigned v = raw.bytesPerSample == 2 ? (unsigned{raw.bytes[2 * i]} << 8) | raw.bytes[2 * i + 1]
                                               : raw.bytes[i];
    if (v > maxValue) {
      fail(quoted(path) + " has a sample of " + std::to_string(v) + " above its maxval " + std::to_string(maxValue));
    }
  }
  return raw;
}

// ---------------------------------------------------------------------------
// Writing.

// The names of the temporary files being written, for removeTemporaryFiles
// in a signal handler: fixed slots, no allocation, a slot's name complete
// before it is marked in use.
constexpr int kTemporarySlots = 64;
struct TemporarySlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 in use
  char name[4096] = {};
};
TemporarySlot temporarySlots[kTemporarySlots];

int registerTemporary(const std::string& name) {
  if (name.size() >= sizeof temporarySlots[0].name) return -1;
  for (int k = 0; k < kTemporarySlots; ++k) {
    int expected = 0;
    if (temporarySlots[k].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(temporarySlots[k].name, name.c_str(), name.size() + 1);
      temporarySlots[k].state.store(2);
      return k;
    }
  }
  return -1;  // more writes at once than slots: that file is not removed on a signal
}

void releaseTemporary(int slot) {
  if (slot >= 0) temporarySlots[slot].state.store(0);
}

// A new file beside the target, removed again unless committed by renaming it
// over the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : target_(target) {
    const std::filesystem::path t(target);
    const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
    // Hidden, and named after the target so that a leftover is recognisable.
    std::string stem(1, '.');
    stem += t.filename().string();
    stem += ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::string name = (dir / (stem + std::to_string(attempt))).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        name_ = name;
        slot_ = registerTemporary(name_);
        std::FILE* f = ::fdopen(fd, "wb");
        if (f == nullptr) {
          const int err = errno;
          ::close(fd);
          ::unlink(name_.c_str());
          releaseTemporary(slot_);
          name_.clear();
          fail("cannot write " + quoted(target) + ": " + systemError(err));
        }
        file_ = std::make_unique<File>(f);
        return;
      }
      if (errno != EEXIST) fail("cannot write " + quoted(target) + ": " + systemError(errno));
    }
    fail("cannot write " + quoted(target) + ": no free temporary file name in its folder");
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.reset();
    if (!name_.empty()) ::unlink(name_.c_str());
    releaseTemporary(slot_);
  }

  std::FILE* get() const { return file_->get(); }
  const std::string& name() const { return name_; }

  // Flushes the data to the disk and renames the file over the target.
  void commit() {
    std::FILE* f = file_->get();
    if (std::fflush(f) != 0 || std::ferror(f) != 0) failWrite(errno);
    if (::fsync(::fileno(f)) != 0 && errno != EINVAL && errno != EROFS) failWrite(errno);
    if (!file_->close()) failWrite(errno);
    if (std::rename(name_.c_str(), target_.c_str()) != 0) failWrite(errno);
    name_.clear();
  }

  [[noreturn]] void failWrite(int err) const {
    fail("cannot write " + quoted(target_) + ": " + systemError(err != 0 ? err : EIO));
  }

 private:
  std::string target_;
  std::string name_;
  int slot_ = -1;
  std::unique_ptr<File> file_;
};

// Clipped to 0..1 and rounded half up to 0..maxValue.
unsigned quantizeSample(double v, unsigned maxValue) {
  return static_cast<unsigned>(std::floor(std::clamp(v, 0.0, 1.0) * maxValue + 0.5));
}

// Row-major, channels interleaved, big-endian samples: what PNG and PNM store.
std::vector<unsigned char> interleaveBigEndian(const Image& image) {
  const unsigned maxValue = image.bitDepth == 16 ? 65535 : 255;
  const int bytes = image.bitDepth == 16 ? 2 : 1;
  const auto rows = static_cast<std::size_t>(image.rows);
  const auto cols = static_cast<std::size_t>(image.cols);
  const std::size_t plane = rows * cols;
  const auto channels = static_cast<std::size_t>(image.channels);
  std::vector<unsigned char> out(plane * channels * bytes);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t k = 0; k < channels; ++k) {
        const unsigned q = quantizeSample(image.pixels[r + c * rows + k * plane], maxValue);
        const std::size_t o = ((r * cols + c) * channels + k) * bytes;
        if (bytes == 2) {
          out[o] = static_cast<unsigned char>(q >> 8);
          out[o + 1] = static_cast<unsigned char>(q & 0xFF);
        } else {
          out[o] = static_cast<unsigned char>(q);
        }
      }
    }
  }
  return out;
}

const char* formatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return "PNG";
    case ImageFormat::pgm:
      return "PGM";
    case ImageFormat::ppm:
      return "PPM";
    case ImageFormat::tiff:
      return "TIFF";
  }
  return "?";
}

void validateForWriting(const std::string& path, const Image& image, ImageFormat format) {
  const std::string prefix = "cannot write " + quoted(path) + ": ";
  if (image.rows < 1 || image.cols < 1) {
    fail(prefix + "the image must have at least one row and one column, has " + std::to_string(image.rows) +
         " x " + std::to_string(image.cols));
  }
  if (image.channels < 1 || image.channels > 4) {
    fail(prefix + "the image must have 1 to 4 channels, has " + std::to_string(image.channels));
  }
  const std::size_t plane = static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.cols);
  if (image.pixels.size() != plane * image.channels) {
    fail(prefix + "the image has " + std::to_string(image.pixels.size()) + " pixels for " +
         std::to_string(image.rows) + " x " + std::to_string(image.cols) +
         (image.channels > 1 ? " x " + std::to_string(image.channels) + " channels" : std::string()));
  }
  if (plane > std::numeric_limits<std::uint32_t>::max()) fail(prefix + "the image is too large");
  if (image.bitDepth != 8 && image.bitDepth != 16 && !(image.bitDepth == 32 && format == ImageFormat::tiff)) {
    fail(prefix + "bit depth must be 8 or 16 (or 32 for TIFF), was " + std::to_string(image.bitDepth));
  }
  const bool fits = format == ImageFormat::pgm   ? image.channels == 1
                    : format == ImageFormat::ppm ? image.channels == 3
                                                 : true;
  if (!fits) {
    fail(prefix + std::string(formatName(format)) + " holds " + (format == ImageFormat::pgm ? "1 channel" : "3 channels") +
         ", the image has " + std::to_string(image.channels));
  }
  for (std::size_t k = 0; k < image.pixels.size(); ++k) {
    const double v = image.pixels[k];
    if (std::isnan(v) || (image.bitDepth == 32 && std::isinf(v))) {
      const std::size_t rows = static_cast<std::size_t>(image.rows);
      const std::size_t at = k % plane;
      fail(prefix + "pixel (" + std::to_string(at % rows) + ", " + std::to_string(at / rows) + ")" +
           (image.channels > 1 ? " of channel " + std::to_string(k / plane + 1) : std::string()) + " is " +
           (std::isnan(v) ? "NaN" : "infinite"));
    }
  }
}

void writeTiff(TemporaryFile& temp, const std::string& path, const Image& image) {
  // libtiff closes the descriptor it is given; the temporary file keeps its own.
  const int fd = ::dup(::fileno(temp.get()));
  if (fd < 0) temp.failWrite(errno);
  TiffErrorState error;
  TiffOptions options(error);
  TiffHandle handle;
  handle.tif = TIFFFdOpenExt(fd, temp.name().c_str(), "w", options.options);
  if (handle.tif == nullptr) {
    ::close(fd);
    fail("cannot write " + quoted(path) + ": " + tiffMessage(error));
  }
  TIFF* tif = handle.tif;
  const bool isFloat = image.bitDepth == 32;
  const auto width = static_cast<std::uint32_t>(image.cols);
  const auto height = static_cast<std::uint32_t>(image.rows);
  const auto channels = static_cast<std::uint16_t>(image.channels);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(image.bitDepth));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, static_cast<std::uint16_t>(isFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<std::uint16_t>(channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, static_cast<std::uint16_t>(PLANARCONFIG_CONTIG));
  if (hasAlpha(image)) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, std::uint16_t{1}, extra);
  }
  if (TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) != 0) {
    TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<std::uint16_t>(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(tif, TIFFTAG_PREDICTOR,
                 static_cast<std::uint16_t>(isFloat ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL));
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));

  const std::size_t rows = height;
  const std::size_t plane = rows * width;
  const std::size_t bytes = static_cast<std::size_t>(image.bitDepth) / 8;
  const unsigned maxValue = image.bitDepth == 16 ? 65535 : 255;
  std::vector<unsigned char> line(std::size_t{width} * channels * bytes);
  errno = 0;
  for (std::uint32_t r = 0; r < height; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      for (std::size_t k = 0; k < channels; ++k) {
        const double v = image.pixels[r + c * rows + k * plane];
        unsigned char* p = line.data() + (c * channels + k) * bytes;
        if (isFloat) {
          const auto f = static_cast<float>(v);
          std::memcpy(p, &f, sizeof f);
        } else if (bytes == 2) {
          const auto s = static_cast<std::uint16_t>(quantizeSample(v, maxValue));
          std::memcpy(p, &s, sizeof s);
        } else {
          *p = static_cast<unsigned char>(quantizeSample(v, maxValue));
        }
      }
    }
    if (TIFFWriteScanline(tif, line.data(), r, 0) < 0) break;
  }
  const bool written = error.message[0] == '\0' && TIFFFlush(tif) == 1 && error.message[0] == '\0';
  const int err = errno;
  TIFFClose(handle.tif);
  handle.tif = nullptr;
  if (!written) {
    // libtiff's I/O errors do not say why; the system's reason is more useful.
    if (err != 0) temp.failWrite(err);
    fail("cannot write " + quoted(path) + ": " + tiffMessage(error));
  }
}

}  // namespace

namespace {

Image readFile(const std::string& path, std::uint64_t maxPixels, bool headerOnly) {
  File file(std::fopen(path.c_str(), "rb"));
  if (file.get() == nullptr) fail("cannot open " + quoted(path) + ": " + systemError(errno));
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0) fail("cannot read " + quoted(path) + ": " + systemError(errno));
  if (S_ISDIR(info.st_mode)) fail("cannot open " + quoted(path) + ": " + systemError(EISDIR));
  // Pipes and devices have no size to check a header against.
  const std::uint64_t fileBytes =
      S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : std::numeric_limits<std::uint32_t>::max();
  unsigned char signature[8] = {};
  const std::size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get())) fail("cannot read " + quoted(path) + ": " + systemError(errno));

  if (got == 8 && png_sig_cmp(signature, 0, 8) == 0) {
    return toImage(readPng(path, file.get(), fileBytes, maxPixels, headerOnly), ImageFormat::png);
  }
  if (got >= 4 && ((signature[0] == 'I' && signature[1] == 'I' && (signature[2] == 42 || signature[2] == 43) &&
                    signature[3] == 0) ||
                   (signature[0] == 'M' && signature[1] == 'M' && signature[2] == 0 &&
                    (signature[3] == 42 || signature[3] == 43)))) {
    file.close();
    return readTiff(path, fileBytes, maxPixels, headerOnly);
  }
  if (got >= 3 && signature[0] == 'P' && (signature[1] == '5' || signature[1] == '6') && std::isspace(signature[2])) {
    // Re-read the header from just after the magic number.
    if (std::fseek(file.get(), 2, SEEK_SET) != 0) fail("cannot read " + quoted(path) + ": " + systemError(errno));
    const bool grey = signature[1] == '5';
    return toImage(readPnm(path, file.get(), grey ? 1 : 3, fileBytes, maxPixels, headerOnly),
                   grey ? ImageFormat::pgm : ImageFormat::ppm);
  }
  if (got >= 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '4') {
    fail(quoted(path) + " is a plain-text or bitmap PNM file; only binary PGM (P5) and PPM (P6) are read");
  }
  fail(quoted(path) + " is not a PNG, TIFF, PGM or PPM file");
}

}  // namespace

Image readImageFile(const std::string& path, std::uint64_t maxPixels) { return readFile(path, maxPixels, false); }

Image readImageHeader(const std::string& path, std::uint64_t maxPixels) { return readFile(path, maxPixels, true); }

bool hasAlpha(const Image& image) { return image.channels == 2 || image.channels == 4; }

bool isGreyColour(const Image& image) {
  if (image.channels < 3) return false;
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  const double* red = image.pixels.data();
  return std::equal(red, red + plane, red + plane) && std::equal(red, red + plane, red + 2 * plane);
}

Image greyPlane(const Image& image, const std::string& name, bool luma) {
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  Image grey{image.rows, image.cols, image.bitDepth, {}, 1, image.format};
  if (image.channels < 3 || isGreyColour(image)) {
    grey.pixels.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(plane));
    return grey;
  }
  if (!luma) fail(quoted(name) + " is a colour image; pass --luma to convert it to grey");
  grey.pixels.resize(plane);
  const double* red = image.pixels.data();
  const double* green = red + plane;
  const double* blue = green + plane;
  // Capped at 1 so that white stays white whatever the rounding of the weights.
  for (std::size_t k = 0; k < plane; ++k) {
    grey.pixels[k] = std::min(1.0, kLumaR * red[k] + kLumaG * green[k] + kLumaB * blue[k]);
  }
  return grey;
}

Image withChannels(const Image& source, const std::vector<double>& grey, int channels) {
  const std::size_t plane = static_cast<std::size_t>(source.rows) * source.cols;
  Image out{source.rows, source.cols, source.bitDepth, {}, channels, source.format};
  out.pixels.reserve(plane * channels);
  const int colour = channels >= 3 ? 3 : 1;
  for (int k = 0; k < colour; ++k) out.pixels.insert(out.pixels.end(), grey.begin(), grey.end());
  if (colour < channels) {
    if (hasAlpha(source)) {
      const auto alpha = source.pixels.begin() + static_cast<std::ptrdiff_t>((source.channels - 1) * plane);
      out.pixels.insert(out.pixels.end(), alpha, alpha + static_cast<std::ptrdiff_t>(plane));
    } else {
      out.pixels.insert(out.pixels.end(), plane, 1.0);
    }
  }
  return out;
}

Image readImage(const std::string& path, bool luma) {
  const Image image = readImageFile(path);
  if (hasAlpha(image) && !luma) {
    if (image.channels == 2 || isGreyColour(image)) {
      fail(quoted(path) + " is a grey image with an alpha channel; pass --luma to ignore the alpha channel");
    }
    fail(quoted(path) + " is a colour image; pass --luma to convert it to grey");
  }
  return image.channels == 1 ? image : greyPlane(image, path, luma);
}

ImageFormat imageFormatFromPath(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext == ".png") return ImageFormat::png;
  if (ext == ".pgm") return ImageFormat::pgm;
  if (ext == ".ppm") return ImageFormat::ppm;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::tiff;
  fail("cannot write " + quoted(path) + ": unknown image type; the name must end in .png, .tif, .tiff, .pgm or .ppm");
}

std::string imageFormatExtension(ImageFormat format) {
  switch (format) {
    case ImageFormat::png:
      return ".png";
    case ImageFormat::pgm:
      return ".pgm";
    case ImageFormat::ppm:
      return ".ppm";
    case ImageFormat::tiff:
      return ".tif";
  }
  return "";
}

void writeImage(const std::string& path, const Image& image) { writeImage(path, image, imageFormatFromPath(path)); }

void writeImage(const std::string& path, const Image& image, ImageFormat format) {
  validateForWriting(path, image, format);
  if (format == ImageFormat::tiff) {
    TemporaryFile temp(path);
    writeTiff(temp, path, image);
    temp.commit();
    return;
  }
  std::vector<unsigned char> samples = interleaveBigEndian(image);
  TemporaryFile temp(path);
  if (format == ImageFormat::png) {
    PngWriteJob job;
    job.file = temp.get();
    job.width = static_cast<std::uint32_t>(image.cols);
    job.height = static_cast<std::uint32_t>(image.rows);
    job.bitDepth = image.bitDepth;
    job.channels = image.channels;
    job.bytes = &samples;
    if (!encodePng(job)) {
      // libpng's own I/O errors say only "Write Error"; the system's reason
      // is more useful when there is one.
      const int err = errno;
      if (std::ferror(temp.get()) && err != 0) temp.failWrite(err);
      fail("cannot write " + quoted(path) + ": " + job.error.message);
    }
  } else {
    const std::string header = std::string(format == ImageFormat::pgm ? "P5\n" : "P6\n") +
                               std::to_string(image.cols) + " " + std::to_string(image.rows) + "\n" +
                               std::to_string(image.bitDepth == 16 ? 65535 : 255) + "\n";
    if (std::fwrite(header.data(), 1, header.size(), temp.get()) != header.size() ||
        std::fwrite(samples.data(), 1, samples.size(), temp.get()) != samples.size()) {
      temp.failWrite(errno);
    }
  }
  temp.commit();
}

void removeTemporaryFiles() noexcept {
  for (auto& slot : temporarySlots) {
    if (slot.state.load() == 2) ::unlink(slot.name);
  }
}

}  // namespace kolt
