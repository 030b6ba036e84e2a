/*
 * Reads and writes binary PGM and PPM images, whose text header is followed directly by
 * uncompressed samples. Reading parses three numbers in a fixed order, tests them against the
 * limits and the bytes left in the file, and only then allocates and loads the samples. Since
 * nothing is compressed, the expected byte count is exact, and both a short file and an
 * out-of-range sample are reported as errors.
 */
#include "kolt/frontend/pnm_io.h"

#include <cctype>
#include <cerrno>
#include <limits>

namespace kolt::imageio {
namespace {

// Reads one header number after skipping whitespace and '#' comments.
std::uint64_t readHeaderNumber(const std::string& path, std::FILE* file, const char* what) {
  int ch = std::fgetc(file);
  for (;;) {
    // The comment loop stops on the line end itself, which the next round skips as whitespace, so
    // several comment lines in a row work.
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
    // Testing after every digit keeps value below 2^32 before the next multiplication, so a long
    // run of digits cannot wrap the 64-bit number.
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

}  // namespace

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
  // The maxval alone decides the sample width: 300 needs two bytes and counts as 16 bit, though
  // raw.maxValue stays 300.
  raw.bytesPerSample = maxValue > 255 ? 2 : 1;
  raw.bitDepth = maxValue > 255 ? 16 : 8;
  // For 640 x 480 pixels, 3 channels and a maxval of 65535 this is 1843200 bytes.
  const std::uint64_t expected = width * height * static_cast<std::uint64_t>(channels) * raw.bytesPerSample;
  // The samples are stored raw: a header declaring more than the rest of the
  // file holds is refused before the buffer is allocated.
  const long headerEnd = std::ftell(file);
  // When ftell fails, or the position lies beyond fileBytes, nothing counts as left, which also
  // keeps the unsigned subtraction from wrapping.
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
    // A short read is either an I/O error, with a system reason, or an early end of file.
    if (std::ferror(file)) fail("cannot read " + quoted(path) + ": " + systemError(errno));
    fail(quoted(path) + " is truncated: " + std::to_string(got) + " of " + std::to_string(expected) +
         " bytes of pixel data");
  }
  // Samples above maxval are invalid; clamping them would hide a damaged file.
  const std::size_t samples = raw.bytes.size() / raw.bytesPerSample;
  for (std::size_t i = 0; i < samples; ++i) {
    // Two-byte samples come high byte first: 1 then 2 is 258.
    const unsigned v = raw.bytesPerSample == 2 ? (unsigned{raw.bytes[2 * i]} << 8) | raw.bytes[2 * i + 1]
                                               : raw.bytes[i];
    if (v > maxValue) {
      fail(quoted(path) + " has a sample of " + std::to_string(v) + " above its maxval " + std::to_string(maxValue));
    }
  }
  return raw;
}

void writePnm(TemporaryFile& temp, const Image& image, ImageFormat format, const std::vector<unsigned char>& samples) {
  // The maxval written is the full range of the depth, so samples must already be scaled to 65535
  // or 255.
  const std::string header = std::string(format == ImageFormat::pgm ? "P5\n" : "P6\n") +
                             std::to_string(image.cols) + " " + std::to_string(image.rows) + "\n" +
                             std::to_string(image.bitDepth == 16 ? 65535 : 255) + "\n";
  if (std::fwrite(header.data(), 1, header.size(), temp.get()) != header.size() ||
      std::fwrite(samples.data(), 1, samples.size(), temp.get()) != samples.size()) {
    temp.failWrite(errno);
  }
}

}  // namespace kolt::imageio
