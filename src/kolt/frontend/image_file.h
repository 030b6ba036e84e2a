#pragma once
// What the image formats share: the messages, the checks of a declared size
// against the limit and the file's length, the samples of PNG and PNM before
// conversion, and the temporary file every write goes to.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kolt/frontend/image_io.h"

namespace kolt::imageio {

// Deflate (PNG, TIFF) expands at most 1032 to 1: a header declaring more
// than that is not a real image, and refusing it before decoding keeps a
// small crafted file from taking gigabytes.
inline constexpr std::uint64_t kDeflateRatio = 1032;
// Headers, tables and filter bytes a small file may hold beside its data.
inline constexpr std::uint64_t kSlackBytes = 65536;

std::string quoted(const std::string& path);
[[noreturn]] void fail(const std::string& message);
std::string systemError(int err);
[[noreturn]] void failHostile(const std::string& path, const std::string& why);
std::string sizeText(std::uint64_t width, std::uint64_t height);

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
void checkDeclaredSize(const std::string& path, std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels);

// Compressed data of `fileBytes` cannot decode to more than ratio times as much.
void checkExpansion(const std::string& path, std::uint64_t width, std::uint64_t height, std::uint64_t decodedBytes,
                    std::uint64_t fileBytes, std::uint64_t ratio);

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

Image toImage(const RawImage& raw, ImageFormat format);

// A new file beside the target, removed again unless committed by renaming it
// over the target.
// A target that is a symbolic link is followed: the file it names is
// replaced, the link stays.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target);
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  std::FILE* get() const { return file_->get(); }
  const std::string& name() const { return name_; }

  // Flushes the data to the disk and renames the file over the target.
  void commit();

  [[noreturn]] void failWrite(int err) const;

 private:
  std::string shown_;   // the target as the caller named it, for messages
  std::string target_;  // the file that is replaced
  std::string name_;
  int slot_ = -1;
  std::unique_ptr<File> file_;
};

// Clipped to 0..1 and rounded half up to 0..maxValue.
unsigned quantizeSample(double v, unsigned maxValue);

// Row-major, channels interleaved, big-endian samples: what PNG and PNM store.
std::vector<unsigned char> interleaveBigEndian(const Image& image);

}  // namespace kolt::imageio
