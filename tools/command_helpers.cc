/*
 * Formats numbers and sizes, checks pixels and output paths, and runs the denoiser on behalf of
 * the commands. Failures are thrown: UsageError for an output name without a known ending,
 * std::runtime_error for pixels or paths that cannot be used. Pixels are indexed as whole channel
 * planes, each stored column after column. Noise levels arrive on the 0..255 scale and are divided
 * by 255 just before the denoising call.
 */
#include "command_helpers.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "cli_values.h"
#include "kolt/frontend/metrics.h"
#include "progress.h"
#include "signals.h"

namespace kolt::tools {

namespace fs = std::filesystem;

// The steady clock does not run backwards, so changing the system time during a run cannot distort
// the result.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string depthName(int bitDepth) { return std::to_string(bitDepth) + "-bit"; }

std::string sizeName(const Image& image) {
  return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

std::string formatNumber(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string shortestText(double value) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room. to_chars writes no terminating zero, hence the string is built up to result.ptr.
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void checkFinite(const std::string& name, const Image& image) {
  const std::size_t plane = static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.cols);
  for (std::size_t k = 0; k < image.pixels.size(); ++k) {
    const double v = image.pixels[k];
    if (std::isfinite(v)) continue;
    // Undoes the plane and column order. With 3 rows and 4 columns, k = 17 gives at = 5, reported
    // as row 3, column 2 of channel 2. An image without pixels never gets here, so plane is not 0.
    const std::size_t at = k % plane, rows = static_cast<std::size_t>(image.rows);
    throw std::runtime_error("'" + name + "' holds a value that is not finite: the pixel at row " +
                             std::to_string(at % rows + 1) + ", column " + std::to_string(at / rows + 1) +
                             (image.channels > 1 ? " of channel " + std::to_string(k / plane + 1) : std::string()) +
                             " (counting from 1) is " + (std::isnan(v) ? "NaN" : v > 0 ? "Inf" : "-Inf") +
                             "; only finite values can be denoised");
  }
}

int depthFor(ImageFormat format, int bitDepth) {
  return bitDepth == 32 && format != ImageFormat::tiff ? 16 : bitDepth;
}

void checkOutputFolder(const std::string& path, bool force) {
  const fs::path target(path);
  // A bare file name has an empty parent path, which would not pass as a folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code error;
  if (fs::is_directory(target, error)) throw std::runtime_error("cannot write '" + path + "': it is a folder");
  if (!fs::is_directory(folder, error)) {
    throw std::runtime_error("cannot write '" + path + "': the folder '" + folder.string() + "' does not exist");
  }
  // Creating a file in a folder takes both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("cannot write '" + path + "': the folder '" + folder.string() +
                             "' is not writable (" + std::strerror(errno) + ")");
  }
  const fs::file_status status = fs::status(target, error);
  // The mode bits are tested besides access() because the superuser may write to a file whose mode
  // forbids it; such a file still counts as read-only here.
  if (!force && fs::exists(status) &&
      ((status.permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
           fs::perms::none ||
       ::access(path.c_str(), W_OK) != 0)) {
    throw std::runtime_error("'" + path + "' exists and is read-only; pass --force to replace it");
  }
}

ImageFormat outputFormat(const std::string& what, const std::string& path) {
  try {
    return imageFormatFromPath(path);
  } catch (const ImageError&) {
    throw UsageError(what + " must end in .png, .tif, .tiff, .pgm or .ppm, was '" + path + "'");
  }
}

std::vector<double> runDenoise(const Image& image, double sigma255, const DenoiseSettings& settings,
                               bool progress) {
  // The product is taken in long long because rows times columns can exceed an int. The line
  // object lives until denoise has returned.
  const ProgressLine line("denoising " + sizeName(image) + " pixels",
                          progress && wantsProgress(static_cast<long long>(image.rows) * image.cols));
  return denoise(image.pixels, image.rows, image.cols, sigma255 / 255.0, settings,
                 CancellationCheck{nullptr, stopRequested});
}

std::string psnrText(double value) {
  return std::isinf(value) ? std::string("inf (the images are identical)") : formatNumber(value, 2) + " dB";
}

std::string ssimText(const Image& a, const Image& b) {
  // Only the sides of a are tested, so callers must have made sure that b has the same size.
  if (a.rows < kSsimWindow || a.cols < kSsimWindow) return "n/a (needs at least 11 x 11 pixels)";
  return formatNumber(ssim(a.pixels, b.pixels, a.rows, a.cols), 4);
}

std::string profileList() {
  std::string text;
  for (const auto& n : profileNames()) text += (text.empty() ? "" : ", ") + n;
  return text;
}

std::string settingList() {
  std::string text;
  for (const auto& n : settingNames()) text += (text.empty() ? "" : ", ") + n;
  return text;
}

std::string wrapList(const std::string& list, std::size_t indent) {
  std::string out, line;
  std::size_t begin = 0;
  while (begin < list.size()) {
    std::size_t end = list.find(", ", begin);
    end = end == std::string::npos ? list.size() : end + 2;
    const std::string item = list.substr(begin, end - begin);
    // Each item but the last carries its comma and space, so a line being broken always ends in a
    // space to drop. With indent 4, a line of 90 and an item of 7 make 101 and force a break. An
    // item too long for any line stands alone, as an empty line is never broken.
    if (!line.empty() && indent + line.size() + item.size() > 96) {
      line.pop_back();  // the space after the comma
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += item;
    begin = end;
  }
  return out + line;
}

}  // namespace kolt::tools
