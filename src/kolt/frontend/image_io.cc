/*
 * Reads and writes image files and converts between colour, grey and alpha layouts. Reading picks
 * the decoder from the first bytes of the file and not from its name, while writing picks the
 * encoder from the extension unless the caller gives a format. Pixels are planar and column-major
 * throughout, with alpha as the last plane of 2- and 4-channel images. Before a write touches the
 * disk the image is validated, and its data then goes through a TemporaryFile that replaces the
 * target on commit.
 */
#include "kolt/frontend/image_io.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "kolt/frontend/image_file.h"
#include "kolt/frontend/png_io.h"
#include "kolt/frontend/pnm_io.h"
#include "kolt/frontend/tiff_io.h"

namespace kolt {

using namespace imageio;

namespace {

// ITU-R BT.709 luma weights.
constexpr double kLumaR = 0.2126;
constexpr double kLumaG = 0.7152;
// The three weights sum to 1, so equal R, G and B keep their value up to rounding.
constexpr double kLumaB = 0.0722;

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
  // Reached only by a value outside the enumerators.
  return "?";
}

// Throws on the first rule broken. The order counts: rows, columns and channels are known to be
// positive before they are cast to unsigned and multiplied, and the pixel count is known to match
// before the loop divides by the plane size.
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
  // Depth 32 belongs to TIFF alone; interleaveBigEndian knows just 8 and 16.
  if (image.bitDepth != 8 && image.bitDepth != 16 && !(image.bitDepth == 32 && format == ImageFormat::tiff)) {
    fail(prefix + "bit depth must be 8 or 16 (or 32 for TIFF), was " + std::to_string(image.bitDepth));
  }
  // PNG and TIFF take any of the 1 to 4 channels accepted above.
  const bool fits = format == ImageFormat::pgm   ? image.channels == 1
                    : format == ImageFormat::ppm ? image.channels == 3
                                                 : true;
  if (!fits) {
    fail(prefix + std::string(formatName(format)) + " holds " + (format == ImageFormat::pgm ? "1 channel" : "3 channels") +
         ", the image has " + std::to_string(image.channels));
  }
  for (std::size_t k = 0; k < image.pixels.size(); ++k) {
    const double v = image.pixels[k];
    // Infinities are allowed at 8 and 16 bits because quantizing clips them to 0 or 1, but NaN has
    // no place in that range.
    if (std::isnan(v) || (image.bitDepth == 32 && std::isinf(v))) {
      const std::size_t rows = static_cast<std::size_t>(image.rows);
      const std::size_t at = k % plane;
      // Row and column count from 0, the channel from 1. With 4 rows and 5 columns, k = 27 lies in
      // channel 27 / 20 + 1 = 2 at offset 7, which is row 7 % 4 = 3, column 7 / 4 = 1.
      fail(prefix + "pixel (" + std::to_string(at % rows) + ", " + std::to_string(at / rows) + ")" +
           (image.channels > 1 ? " of channel " + std::to_string(k / plane + 1) : std::string()) + " is " +
           (std::isnan(v) ? "NaN" : "infinite"));
    }
  }
}

// Opens the file, finds its size and hands it to the decoder its signature calls for. With
// headerOnly the decoders are asked for the header alone, and toImage then returns an image
// without pixels.
Image readFile(const std::string& path, std::uint64_t maxPixels, bool headerOnly) {
  File file(std::fopen(path.c_str(), "rb"));
  if (file.get() == nullptr) fail("cannot open " + quoted(path) + ": " + systemError(errno));
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0) fail("cannot read " + quoted(path) + ": " + systemError(errno));
  // Opening a directory for reading can succeed, so it is refused here with the system's own
  // message.
  if (S_ISDIR(info.st_mode)) fail("cannot open " + quoted(path) + ": " + systemError(EISDIR));
  // Pipes and devices have no size to check a header against.
  const std::uint64_t fileBytes =
      S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : std::numeric_limits<std::uint32_t>::max();
  unsigned char signature[8] = {};
  // Fewer than 8 bytes is not an error yet: each test below first checks that enough bytes arrived
  // for what it looks at.
  const std::size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get())) fail("cannot read " + quoted(path) + ": " + systemError(errno));

  // The PNG reader receives the file positioned just after the 8 signature bytes.
  if (got == 8 && png_sig_cmp(signature, 0, 8) == 0) {
    return toImage(readPng(path, file.get(), fileBytes, maxPixels, headerOnly), ImageFormat::png);
  }
  // II marks little-endian and MM big-endian files, which decides on which side of the zero byte
  // the version number stands: 42 for classic TIFF, 43 for BigTIFF.
  if (got >= 4 && ((signature[0] == 'I' && signature[1] == 'I' && (signature[2] == 42 || signature[2] == 43) &&
                    signature[3] == 0) ||
                   (signature[0] == 'M' && signature[1] == 'M' && signature[2] == 0 &&
                    (signature[3] == 42 || signature[3] == 43)))) {
    // The TIFF reader works from the path, so this handle is no longer needed.
    file.close();
    return readTiff(path, fileBytes, maxPixels, headerOnly);
  }
  // The whitespace after the digit is required, so other data that happens to begin with P5 or P6
  // is not taken for an image.
  if (got >= 3 && signature[0] == 'P' && (signature[1] == '5' || signature[1] == '6') && std::isspace(signature[2])) {
    // Re-read the header from just after the magic number.
    if (std::fseek(file.get(), 2, SEEK_SET) != 0) fail("cannot read " + quoted(path) + ": " + systemError(errno));
    const bool grey = signature[1] == '5';
    return toImage(readPnm(path, file.get(), grey ? 1 : 3, fileBytes, maxPixels, headerOnly),
                   grey ? ImageFormat::pgm : ImageFormat::ppm);
  }
  // P1 to P4 are recognised just to give a more helpful message than the general one below.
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
  // An image with one or two channels gives false, although it is grey: the question is whether
  // three colour planes are copies of each other.
  if (image.channels < 3) return false;
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  const double* red = image.pixels.data();
  // The comparison is exact, and a fourth, alpha plane is not looked at.
  return std::equal(red, red + plane, red + plane) && std::equal(red, red + plane, red + 2 * plane);
}

// Returns a one-channel image with the size, depth and format of the source; alpha is dropped
// without a message, so callers that care must test for it first. Colour whose planes differ needs
// luma set, otherwise this throws.
Image greyPlane(const Image& image, const std::string& name, bool luma) {
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  Image grey{image.rows, image.cols, image.bitDepth, {}, 1, image.format};
  if (image.channels < 3 || isGreyColour(image)) {
    // The first plane is the grey itself, or the red plane, which equals the other two here.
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
    // A pixel of (1, 0, 0.5) becomes 0.2126 + 0.0361 = 0.2487.
    grey.pixels[k] = std::min(1.0, kLumaR * red[k] + kLumaG * green[k] + kLumaB * blue[k]);
  }
  return grey;
}

// Rebuilds an image of the wanted channel count around a processed grey plane, which must hold
// rows * cols values of the source. For 3 or 4 channels the plane is repeated as R, G and B; for 2
// or 4 an alpha plane follows.
Image withChannels(const Image& source, const std::vector<double>& grey, int channels) {
  const std::size_t plane = static_cast<std::size_t>(source.rows) * source.cols;
  Image out{source.rows, source.cols, source.bitDepth, {}, channels, source.format};
  out.pixels.reserve(plane * channels);
  const int colour = channels >= 3 ? 3 : 1;
  for (int k = 0; k < colour; ++k) out.pixels.insert(out.pixels.end(), grey.begin(), grey.end());
  if (colour < channels) {
    if (hasAlpha(source)) {
      // Alpha is the last plane: for an RGBA source it starts at 3 * plane.
      const auto alpha = source.pixels.begin() + static_cast<std::ptrdiff_t>((source.channels - 1) * plane);
      out.pixels.insert(out.pixels.end(), alpha, alpha + static_cast<std::ptrdiff_t>(plane));
    } else {
      // A source without alpha gets a fully opaque plane.
      out.pixels.insert(out.pixels.end(), plane, 1.0);
    }
  }
  return out;
}

Image readImage(const std::string& path, bool luma) { return greyImage(readImageFile(path), path, luma); }

Image greyImage(const Image& image, const std::string& path, bool luma) {
  // Tested before greyPlane, which would drop the alpha plane silently.
  if (hasAlpha(image) && !luma) {
    if (image.channels == 2 || isGreyColour(image)) {
      fail(quoted(path) + " is a grey image with an alpha channel; pass --luma to ignore the alpha channel");
    }
    fail(quoted(path) + " is a colour image; pass --luma to convert it to grey");
  }
  // Three equal colour planes are accepted even without luma; planes that differ make greyPlane
  // throw.
  return image.channels == 1 ? image : greyPlane(image, path, luma);
}

ImageFormat imageFormatFromPath(const std::string& path) {
  // Only the part from the last dot counts, and a file named just .png has no extension, so it is
  // refused.
  std::string ext = std::filesystem::path(path).extension().string();
  // The lambda takes unsigned char because tolower is undefined for the negative values a plain
  // char can have.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext == ".png") return ImageFormat::png;
  if (ext == ".pgm") return ImageFormat::pgm;
  if (ext == ".ppm") return ImageFormat::ppm;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::tiff;
  fail("cannot write " + quoted(path) + ": unknown image type; the name must end in .png, .tif, .tiff, .pgm or .ppm");
}

// Gives the spelling with the leading dot; imageFormatFromPath maps each of these back to the same
// format.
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

// The extension is resolved first, so an unknown type throws before the image is examined or a
// file is created.
void writeImage(const std::string& path, const Image& image) { writeImage(path, image, imageFormatFromPath(path)); }

void writeImage(const std::string& path, const Image& image, ImageFormat format) {
  validateForWriting(path, image, format);
  if (format == ImageFormat::tiff) {
    // If the encoder throws, the destructor of temp deletes the partial file and an existing
    // target stays as it was.
    TemporaryFile temp(path);
    // TIFF gets the image itself rather than interleaved bytes, since its samples may also be 32
    // bits deep.
    writeTiff(temp, path, image);
    temp.commit();
    return;
  }
  // Converted before the temporary file exists, so running out of memory here leaves nothing to
  // clean up.
  std::vector<unsigned char> samples = interleaveBigEndian(image);
  TemporaryFile temp(path);
  if (format == ImageFormat::png) {
    writePng(temp, path, image, samples);
  } else {
    writePnm(temp, image, format, samples);
  }
  temp.commit();
}

}  // namespace kolt
