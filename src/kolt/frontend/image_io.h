#pragma once
// Image files for the front ends: PNG (libpng), TIFF (libtiff), binary PGM
// and PPM, with one to four channels.
//
// Pixels are doubles in MATLAB's column-major order, one plane per channel
// (planar), the layout the denoiser takes. Integer samples (8 or 16 bits) read
// as the stored value divided by its maximum, 0..1; writing clips to 0..1 and
// rounds to the nearest sample (halves up). 32-bit floating-point samples
// (TIFF only) are kept as they are, unscaled. A write goes to a temporary
// file beside the target that is renamed over it only when complete, so a
// failed write never leaves a partial file behind.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {

enum class ImageFormat { png, pgm, ppm, tiff };

/// The default of the largest image a read accepts, in pixels (width x
/// height): larger ones would not fit the denoiser's 32-bit work sizes.
inline constexpr std::uint64_t kDefaultMaxPixels = std::uint64_t{1} << 28;

struct Image {
  int rows = 0;
  int cols = 0;
  /// The sample depth read from the file, or the depth to write: 8 or 16
  /// (unsigned integers, scaled to 0..1), or 32 (floating point, unscaled;
  /// TIFF only).
  int bitDepth = 8;
  /// rows * cols * channels values, planar: element (i, j) of channel k at
  /// i + j * rows + k * rows * cols, as in a rows x cols x channels MATLAB array.
  std::vector<double> pixels;
  /// 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; alpha is always the last channel.
  int channels = 1;
  /// The format the file was read from; png for an image made in memory.
  ImageFormat format = ImageFormat::png;
  /// The pages (images) the file holds; only the first is read. More than 1
  /// only for a multi-page TIFF.
  int pages = 1;
};

/// Every failure to read or write an image file; the message names the file
/// and what is wrong with it. A file whose header declares more pixels than
/// the limit, or more data than the file can hold, is refused before any
/// large allocation with a message saying "damaged or hostile file".
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Reads every channel of a PNG (grey, grey + alpha, RGB, RGBA or palette, any
/// bit depth), a TIFF (grey or RGB, with or without alpha, 8 or 16-bit
/// unsigned or 32-bit floating-point samples, strips or tiles, contiguous or
/// separate planes) or a binary PGM (P5) or PPM (P6, maxval 1..65535). The
/// file type is taken from its content, not its name. Samples up to 8 bits
/// read as bitDepth 8, 9 to 16 bits as 16, floating point as 32. Images of
/// more than `maxPixels` pixels are refused.
Image readImageFile(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels);

/// What readImageFile would give, without the pixels (left empty): the size,
/// channels, depth and format from the file's header, with the same checks of
/// the declared size. Cheap, for planning work before any image is decoded.
Image readImageHeader(const std::string& path, std::uint64_t maxPixels = kDefaultMaxPixels);

/// Reads a grey image: readImageFile, then an RGB image whose three channels
/// are equal everywhere becomes its grey channel. Other colour, and alpha,
/// only with `luma`: colour becomes the ITU-R BT.709 luma 0.2126 R' + 0.7152
/// G' + 0.0722 B' of the stored (gamma-encoded) values, and alpha is ignored.
Image readImage(const std::string& path, bool luma = false);

/// What readImage makes of `image`, read from `path` (named in messages).
Image greyImage(const Image& image, const std::string& path, bool luma);

/// Whether the image's last channel is alpha (2 or 4 channels).
bool hasAlpha(const Image& image);

/// Whether the image has three colour channels that are equal at every pixel.
bool isGreyColour(const Image& image);

/// The grey plane of `image` as a one-channel image: the grey channel, the red
/// channel of an RGB image whose channels are all equal, or with `luma` the
/// luma of any RGB image. Alpha is left out. Throws ImageError (naming `name`
/// and --luma) for other colour images.
Image greyPlane(const Image& image, const std::string& name, bool luma);

/// `grey` (one plane of source's size) in `channels` channels: copied into
/// each colour channel, with source's alpha plane (or opaque alpha, when
/// source has none) as the last channel when `channels` is 2 or 4.
Image withChannels(const Image& source, const std::vector<double>& grey, int channels);

/// The format a file name asks for: ".png", ".pgm", ".ppm", ".tif" or ".tiff",
/// in any letter case. Throws ImageError for any other name.
ImageFormat imageFormatFromPath(const std::string& path);

/// The usual file name extension of a format, with its dot.
std::string imageFormatExtension(ImageFormat format);

/// Writes `image` at image.bitDepth in the format its name asks for.
void writeImage(const std::string& path, const Image& image);

/// Writes `image` at image.bitDepth in the given format, whatever the name.
/// PGM takes one channel, PPM three, PNG and TIFF one to four; 32-bit samples
/// only TIFF. Throws ImageError for an image with a zero or mismatched size, a
/// channel count or bit depth the format cannot hold, or a NaN pixel (or an
/// infinite one at 32 bits), before any file is created.
void writeImage(const std::string& path, const Image& image, ImageFormat format);

/// Removes the temporary files of the writes in progress. Only calls that are
/// safe in a signal handler, for a handler that then ends the process.
void removeTemporaryFiles() noexcept;

}  // namespace kolt
