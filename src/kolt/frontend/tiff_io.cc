#include "kolt/frontend/tiff_io.h"
#include "kolt/frontend/tiff_pages.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace kolt::imageio {
namespace {

// LZW codes of at least 9 bits each stand for at most 4096 bytes, PackBits 2
// bytes for at most 128.
constexpr std::uint64_t kLzwRatio = 4096;
constexpr std::uint64_t kPackBitsRatio = 64;

// TIFF through libtiff. Every open gets its own error handler (libtiff's
// global one would be shared by reads running at the same time), which keeps
// the first message for the exception.

struct TiffErrorState {
  char message[256] = {};
  // The first warning since `warning` was last cleared: while a JPEG's
  // pixels are decoded, one means data that does not cover the image.
  char warning[256] = {};
};

void formatMessage(char (&out)[256], const char* module, const char* format, va_list args) {
  char text[200];
  std::vsnprintf(text, sizeof text, format, args);
  std::snprintf(out, sizeof out, "%s%s%s", module != nullptr ? module : "", module != nullptr ? ": " : "", text);
}

int onTiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* state = static_cast<TiffErrorState*>(user);
  if (state->message[0] == '\0') formatMessage(state->message, module, format, args);
  return 1;
}

int onTiffWarning(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* state = static_cast<TiffErrorState*>(user);
  if (state->warning[0] == '\0') formatMessage(state->warning, module, format, args);
  return 1;
}

// Largest single allocation libtiff may make for a strip or tile buffer; a
// real image's strips and tiles are far smaller.
constexpr tmsize_t kTiffMaxAllocation = tmsize_t{1} << 30;

struct TiffOptions {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  explicit TiffOptions(TiffErrorState& error) {
    if (options == nullptr) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onTiffError, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onTiffWarning, &error);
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

// A strip or tile of a codec without a known bound (JPEG, ZSTD, ...) may hold
// up to this many times its stored bytes, or up to kUnboundedFloor bytes
// whatever it stores: a real image is far below, and a crafted header
// declaring gigabytes over a few bytes is refused before any buffer of that
// size exists.
constexpr std::uint64_t kUnboundedRatio = 4096;
constexpr std::uint64_t kUnboundedFloor = std::uint64_t{16} << 20;

// Tiles are multiples of 16 pixels, and writers commonly use 256 x 256 tiles
// whatever the image's size; a tile beyond the image rounded up to that is
// not a real file's.
constexpr std::uint64_t kTileRounding = 256;

std::uint64_t roundedUp(std::uint64_t value, std::uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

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

}  // namespace

namespace {

// The current directory of an open TIFF; `path` names it in messages.
Image readTiffDirectory(TIFF* tif, TiffErrorState& error, const std::string& path, std::uint64_t fileBytes,
                        std::uint64_t maxPixels, bool headerOnly) {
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
  const std::uint64_t bound = tiffExpansionBound(compression);
  if (bound != 0) checkExpansion(path, width, height, decoded, fileBytes, bound);
  if (TIFFIsCODECConfigured(compression) == 0) {
    fail(quoted(path) + " is compressed with TIFF compression scheme " + std::to_string(compression) +
         ", which this build of libtiff cannot decode");
  }
  const bool tiled = TIFFIsTiled(tif) != 0;
  std::uint32_t tileWidth = 0, tileHeight = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    if (tileWidth == 0 || tileHeight == 0) fail(quoted(path) + " is a damaged TIFF file: bad tile size");
    // The tile buffer is sized by the tile, not the image.
    if (tileWidth > roundedUp(width, kTileRounding) || tileHeight > roundedUp(height, kTileRounding)) {
      failHostile(path, "its tiles of " + sizeText(tileWidth, tileHeight) + " pixels are larger than the " +
                            sizeText(width, height) + " image");
    }
  }

  Image image;
  image.rows = static_cast<int>(height);
  image.cols = static_cast<int>(width);
  image.bitDepth = bitsPerSample;
  image.channels = samplesPerPixel;
  image.format = ImageFormat::tiff;
  if (headerOnly) return image;

  const bool separate = planar == PLANARCONFIG_SEPARATE && samplesPerPixel > 1;
  const int planes = separate ? samplesPerPixel : 1;
  const int perPixel = separate ? 1 : samplesPerPixel;
  const std::size_t pixelBytes = static_cast<std::size_t>(perPixel) * bytesPerSample;
  const std::string strileKind = tiled ? "tile" : "strip";
  const std::uint32_t striles = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);

  // Strip or tile k's stored bytes must lie within the file and, under a codec
  // without a bound, be able to hold its decoded size.
  auto checkStrile = [&](std::uint32_t k, std::uint64_t decodedBytes) {
    int err = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, k, &err);
    const std::uint64_t count = err == 0 ? TIFFGetStrileByteCountWithErr(tif, k, &err) : 0;
    if (err != 0) fail(quoted(path) + " is a damaged TIFF file: no offset or size of " + strileKind + " " +
                       std::to_string(k + 1));
    if (offset > fileBytes || count > fileBytes - offset) {
      fail(quoted(path) + " is truncated: its " + strileKind + " " + std::to_string(k + 1) + " of " +
           std::to_string(striles) + " ends at byte " + std::to_string(offset + count) + ", but the file has " +
           std::to_string(fileBytes) + " bytes");
    }
    if (bound == 0 && decodedBytes > std::max(kUnboundedFloor, kUnboundedRatio * count)) {
      failHostile(path, "its " + strileKind + " " + std::to_string(k + 1) + " declares " +
                            std::to_string(decodedBytes) + " bytes of samples, more than its " +
                            std::to_string(count) + " stored bytes can hold");
    }
  };
  // Ends the read at libtiff's error, or at a JPEG decoder's warning: libjpeg
  // fills data that does not cover the image in with a warning. (Other
  // codecs fail on short data; their warnings, such as an LZW strip without
  // its end code, come with complete data.)
  const bool jpeg = compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG;
  auto checkRead = [&](bool ok) {
    if (!ok) fail(quoted(path) + " is a damaged TIFF file: " + tiffMessage(error));
    if (jpeg && error.warning[0] != '\0') fail(quoted(path) + " is a damaged TIFF file: " + error.warning);
  };

  const std::size_t plane = std::size_t{width} * height;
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
  // Converts a decoded run of `count` pixels at (row, col) of plane `s`.
  auto store = [&](const unsigned char* run, std::uint32_t row, std::uint32_t col, std::uint32_t count, int s) {
    for (std::uint32_t c = 0; c < count; ++c) {
      const std::size_t at = row + std::size_t{col + c} * height;
      for (int k = 0; k < perPixel; ++k) {
        const int channel = separate ? s : k;
        image.pixels[at + channel * plane] = value(run, std::size_t{c} * perPixel + k, channel == 0);
      }
    }
  };

  // A codec with a bound has had its declared size checked against the file:
  // the pixels are allocated at once and each run converted as it comes.
  // Without one, the decoded samples are kept as read (one piece per strip or
  // tile), so that memory grows with the data the file really holds, and
  // converted once every piece is in.
  const bool direct = bound != 0;
  struct Piece {
    int plane;
    std::uint32_t row, col, rows, cols;
    std::vector<unsigned char> bytes;  // rows x cols pixels of pixelBytes
  };
  std::vector<Piece> pieces;
  if (direct) image.pixels.resize(plane * samplesPerPixel);
  error.warning[0] = '\0';  // what the directory's reading said is not about the pixels
  if (tiled) {
    const tmsize_t tileBytes = TIFFTileSize(tif);
    if (tileBytes <= 0 || static_cast<std::uint64_t>(tileBytes) < std::uint64_t{tileWidth} * tileHeight * pixelBytes) {
      fail(quoted(path) + " is a damaged TIFF file: bad tile size");
    }
    const std::size_t tileRow = std::size_t{tileWidth} * pixelBytes;
    std::vector<unsigned char> buffer;
    for (int s = 0; s < planes; ++s) {
      for (std::uint32_t y = 0; y < height; y += tileHeight) {
        for (std::uint32_t x = 0; x < width; x += tileWidth) {
          checkStrile(TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(s)),
                      static_cast<std::uint64_t>(tileBytes));
          buffer.resize(static_cast<std::size_t>(tileBytes));
          checkRead(TIFFReadTile(tif, buffer.data(), x, y, 0, static_cast<std::uint16_t>(s)) >= 0);
          const std::uint32_t rows = std::min(tileHeight, height - y), cols = std::min(tileWidth, width - x);
          if (direct) {
            for (std::uint32_t r = 0; r < rows; ++r) store(buffer.data() + r * tileRow, y + r, x, cols, s);
            continue;
          }
          Piece piece{s, y, x, rows, cols, std::vector<unsigned char>(rows * cols * pixelBytes)};
          for (std::uint32_t r = 0; r < rows; ++r) {
            std::memcpy(piece.bytes.data() + r * cols * pixelBytes, buffer.data() + r * tileRow, cols * pixelBytes);
          }
          pieces.push_back(std::move(piece));
        }
      }
    }
  } else {
    const tmsize_t lineBytes = TIFFScanlineSize(tif);
    if (lineBytes <= 0 || static_cast<std::uint64_t>(lineBytes) < std::uint64_t{width} * pixelBytes) {
      fail(quoted(path) + " is a damaged TIFF file: bad scanline size");
    }
    std::uint32_t rowsPerStrip = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, height);
    std::vector<unsigned char> line(static_cast<std::size_t>(lineBytes));
    const auto runBytes = static_cast<std::ptrdiff_t>(width * pixelBytes);
    for (int s = 0; s < planes; ++s) {
      for (std::uint32_t r = 0; r < height; ++r) {
        if (r % rowsPerStrip == 0) {
          const std::uint32_t rows = std::min(rowsPerStrip, height - r);
          checkStrile(TIFFComputeStrip(tif, r, static_cast<std::uint16_t>(s)), std::uint64_t{rows} * lineBytes);
          if (!direct) pieces.push_back({s, r, 0, 0, width, {}});
        }
        checkRead(TIFFReadScanline(tif, line.data(), r, static_cast<std::uint16_t>(s)) >= 0);
        if (direct) {
          store(line.data(), r, 0, width, s);
          continue;
        }
        Piece& piece = pieces.back();
        piece.bytes.insert(piece.bytes.end(), line.begin(), line.begin() + runBytes);
        ++piece.rows;
      }
    }
  }

  if (!direct) {
    image.pixels.resize(plane * samplesPerPixel);
    for (Piece& piece : pieces) {
      for (std::uint32_t r = 0; r < piece.rows; ++r) {
        store(piece.bytes.data() + r * piece.cols * pixelBytes, piece.row + r, piece.col, piece.cols, piece.plane);
      }
      piece.bytes = {};  // the samples' memory goes as the pixels' comes
    }
  }
  return image;
}

}  // namespace

Image readTiff(const std::string& path, std::uint64_t fileBytes, std::uint64_t maxPixels, bool headerOnly) {
  TiffErrorState error;
  TiffOptions options(error);
  TiffHandle handle;
  handle.tif = TIFFOpenExt(path.c_str(), "r", options.options);
  if (handle.tif == nullptr) fail(quoted(path) + " is a damaged TIFF file: " + tiffMessage(error));
  Image image = readTiffDirectory(handle.tif, error, path, fileBytes, maxPixels, headerOnly);
  image.pages = static_cast<int>(std::min<std::uint64_t>(TIFFNumberOfDirectories(handle.tif), 1u << 30));
  return image;
}

namespace {

// Opens a TIFF for writing on the temporary file's descriptor (libtiff
// closes the one it is given; the temporary file keeps its own).
void openForWriting(TemporaryFile& temp, const std::string& path, TiffOptions& options, TiffErrorState& error,
                    TiffHandle& handle) {
  const int fd = ::dup(::fileno(temp.get()));
  if (fd < 0) temp.failWrite(errno);
  handle.tif = TIFFFdOpenExt(fd, temp.name().c_str(), "w", options.options);
  if (handle.tif == nullptr) {
    ::close(fd);
    fail("cannot write " + quoted(path) + ": " + tiffMessage(error));
  }
}

// Closes the file written to; a failure names the system's reason when there is one.
void finishWriting(TemporaryFile& temp, const std::string& path, TiffErrorState& error, TiffHandle& handle) {
  const bool written = error.message[0] == '\0' && TIFFFlush(handle.tif) == 1 && error.message[0] == '\0';
  const int err = errno;
  TIFFClose(handle.tif);
  handle.tif = nullptr;
  if (!written) {
    // libtiff's I/O errors do not say why; the system's reason is more useful.
    if (err != 0) temp.failWrite(err);
    fail("cannot write " + quoted(path) + ": " + tiffMessage(error));
  }
}

// The fields and samples of `image` as the current directory of `tif`.
void writeTiffDirectory(TIFF* tif, const Image& image) {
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
}

}  // namespace

void writeTiff(TemporaryFile& temp, const std::string& path, const Image& image) {
  TiffErrorState error;
  TiffOptions options(error);
  TiffHandle handle;
  openForWriting(temp, path, options, error, handle);
  writeTiffDirectory(handle.tif, image);
  finishWriting(temp, path, error, handle);
}

}  // namespace kolt::imageio

// The pages of a stack: the same reading and writing, one directory at a time.
namespace kolt {

struct TiffPageReader::Handle {
  imageio::TiffErrorState error;
  imageio::TiffOptions options{error};
  imageio::TiffHandle file;
  std::uint64_t bytes = 0;
};

TiffPageReader::TiffPageReader(const std::string& path, std::uint64_t maxPixels)
    : handle_(std::make_unique<Handle>()), path_(path), maxPixels_(maxPixels) {
  std::error_code ignored;
  handle_->bytes = std::filesystem::file_size(path, ignored);
  // Not mapped ("m"): a mapped file's pages stay resident once read, so a
  // long stack's memory would grow by each page read.
  handle_->file.tif = TIFFOpenExt(path.c_str(), "rm", handle_->options.options);
  if (handle_->file.tif == nullptr) {
    imageio::fail("cannot read " + imageio::quoted(path) + ": " + imageio::tiffMessage(handle_->error));
  }
  pages_ = static_cast<int>(TIFFNumberOfDirectories(handle_->file.tif));
}

TiffPageReader::~TiffPageReader() = default;

Image TiffPageReader::read(int index) {
  if (index < 0 || index >= pages_ || TIFFSetDirectory(handle_->file.tif, static_cast<tdir_t>(index)) != 1) {
    imageio::fail("cannot read " + imageio::quoted(path_) + " page " + std::to_string(index + 1) + ": no such page");
  }
  // Every page may claim the whole file's bytes: the bound still holds.
  return imageio::readTiffDirectory(handle_->file.tif, handle_->error, path_ + " page " + std::to_string(index + 1),
                                    handle_->bytes, maxPixels_, false);
}

struct TiffPageWriter::Handle {
  explicit Handle(const std::string& path) : temp(path) {}
  imageio::TemporaryFile temp;
  imageio::TiffErrorState error;
  imageio::TiffOptions options{error};
  imageio::TiffHandle file;
};

TiffPageWriter::TiffPageWriter(const std::string& path) : handle_(std::make_unique<Handle>(path)), path_(path) {
  // By name, read and write: linking each page to the last reads the file back.
  handle_->file.tif = TIFFOpenExt(handle_->temp.name().c_str(), "w", handle_->options.options);
  if (handle_->file.tif == nullptr) {
    imageio::fail("cannot write " + imageio::quoted(path) + ": " + imageio::tiffMessage(handle_->error));
  }
}

// Without commit the temporary file goes with the handle.
TiffPageWriter::~TiffPageWriter() = default;

void TiffPageWriter::write(const Image& image) {
  if (image.channels != 1 && image.channels != 3) {
    imageio::fail("cannot write " + imageio::quoted(path_) + ": pages are grey or RGB");
  }
  imageio::writeTiffDirectory(handle_->file.tif, image);
  if (TIFFWriteDirectory(handle_->file.tif) != 1 || handle_->error.message[0] != '\0') {
    imageio::fail("cannot write " + imageio::quoted(path_) + ": " + imageio::tiffMessage(handle_->error));
  }
}

void TiffPageWriter::commit() {
  imageio::finishWriting(handle_->temp, path_, handle_->error, handle_->file);
  handle_->temp.commit();
  committed_ = true;
}

}  // namespace kolt
