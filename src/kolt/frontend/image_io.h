#pragma once
// Grey-scale image files for the front ends: PNG (libpng) and binary PGM.
//
// Pixels are doubles on 0..1 in MATLAB's column-major order, the layout the
// denoiser takes. Reading divides the stored samples by their maximum value;
// writing clips to 0..1 and rounds to the nearest sample (halves up). A write
// goes to a temporary file beside the target that is renamed over it only
// when complete, so a failed write never leaves a partial file behind.

#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {

struct Image {
  int rows = 0;
  int cols = 0;
  /// 8 or 16: the sample depth read from the file, or the depth to write.
  int bitDepth = 8;
  /// rows * cols values, element (i, j) at i + j * rows.
  std::vector<double> pixels;
};

/// Every failure to read or write an image file; the message names the file
/// and what is wrong with it.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ImageFormat { png, pgm };

/// Reads a PNG (grey, any bit depth; grey with alpha, colour or palette only
/// with `luma`) or a binary PGM (P5, maxval 1..65535; colour P6 only with
/// `luma`). The file type is taken from its content, not its name. With
/// `luma` colour becomes the ITU-R BT.709 luma 0.2126 R' + 0.7152 G' +
/// 0.0722 B' of the stored (gamma-encoded) values, and alpha is ignored.
/// Sample depths up to 8 bits read as bitDepth 8, deeper ones as 16.
Image readImage(const std::string& path, bool luma = false);

/// The format a file name asks for: ".png" or ".pgm", in any letter case.
/// Throws ImageError for any other name.
ImageFormat imageFormatFromPath(const std::string& path);

/// Writes `image` at image.bitDepth (8 or 16) in the format its name asks for.
void writeImage(const std::string& path, const Image& image);

/// Writes `image` at image.bitDepth (8 or 16) in the given format, whatever
/// the name. Throws ImageError for an image with a zero or mismatched size, a
/// bit depth other than 8 or 16, or a NaN pixel, before any file is created.
void writeImage(const std::string& path, const Image& image, ImageFormat format);

}  // namespace kolt
