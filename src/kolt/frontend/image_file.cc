/*
 * Holds the helpers the image formats share: error messages, plausibility checks on declared
 * sizes, conversion between interleaved file samples and planar column-major doubles, and the
 * temporary file behind a write. A TemporaryFile creates its file beside the target, the caller
 * writes through get(), and commit() renames it into place; without a commit the destructor
 * deletes it. Names of files in progress also sit in a global slot table, which
 * removeTemporaryFiles walks so that an interrupted process can clean up.
 */
#include "kolt/frontend/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace kolt {
namespace imageio {

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string& message) { throw ImageError(message); }

std::string systemError(int err) { return std::strerror(err); }

[[noreturn]] void failHostile(const std::string& path, const std::string& why) {
  fail(quoted(path) + " is a damaged or hostile file: " + why);
}

std::string sizeText(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

void checkDeclaredSize(const std::string& path, std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
  // Zero sizes get their own message, since their product of 0 would pass the limit below.
  if (width == 0 || height == 0) fail(quoted(path) + " has no pixels (" + sizeText(width, height) + ")");
  if (width * height > maxPixels) {
    failHostile(path, "it declares " + sizeText(width, height) + " pixels, more than the limit of " +
                          std::to_string(maxPixels));
  }
}

// Compressed data of `fileBytes` cannot decode to more than ratio times as much.
void checkExpansion(const std::string& path, std::uint64_t width, std::uint64_t height, std::uint64_t decodedBytes,
                    std::uint64_t fileBytes, std::uint64_t ratio) {
  // With a ratio of 1032, a file of 1000 bytes may declare up to 1,032,000 + 65,536 = 1,097,536
  // bytes of samples.
  if (decodedBytes > ratio * fileBytes + kSlackBytes) {
    failHostile(path, "it declares " + sizeText(width, height) + " pixels (" + std::to_string(decodedBytes) +
                          " bytes of samples), more than its " + std::to_string(fileBytes) + " bytes can hold");
  }
}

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
  // Bytes from one pixel to the next in the interleaved source; the samples of a pixel lie side by
  // side, while in the result they are a whole plane apart.
  const std::size_t stride = static_cast<std::size_t>(raw.channels) * raw.bytesPerSample;
  for (std::uint32_t r = 0; r < raw.height; ++r) {
    for (std::uint32_t c = 0; c < raw.width; ++c) {
      const unsigned char* p = raw.bytes.data() + (static_cast<std::size_t>(r) * raw.width + c) * stride;
      // For 2 rows, 3 columns and 8-bit RGB, the pixel at row 1, column 2 starts at byte (1 * 3 +
      // 2) * 3 = 15 and goes to index 1 + 2 * 2 = 5 of each plane, that is 5, 11 and 17.
      const std::size_t at = r + static_cast<std::size_t>(c) * raw.height;
      for (int k = 0; k < raw.channels; ++k, p += raw.bytesPerSample) {
        // The high byte comes first: bytes 1 and 2 make 258.
        const unsigned v = raw.bytesPerSample == 2 ? (unsigned{p[0]} << 8) | p[1] : p[0];
        image.pixels[at + k * plane] = v / maxValue;
      }
    }
  }
  return image;
}

namespace {

// The names of the temporary files being written, for removeTemporaryFiles
// in a signal handler: fixed slots, no allocation, a slot's name complete
// before it is marked in use.
constexpr int kTemporarySlots = 64;
// State 1 keeps other writers off the slot and makes removeTemporaryFiles pass over it while the
// name is still incomplete.
struct TemporarySlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 in use
  char name[4096] = {};
};
TemporarySlot temporarySlots[kTemporarySlots];

// Returns the slot taken, or -1 when the name does not fit or no slot is free; the write goes on
// without one.
int registerTemporary(const std::string& name) {
  if (name.size() >= sizeof temporarySlots[0].name) return -1;
  for (int k = 0; k < kTemporarySlots; ++k) {
    // Reset for each slot, because a failed exchange overwrites it with the state it found.
    int expected = 0;
    if (temporarySlots[k].state.compare_exchange_strong(expected, 1)) {
      std::memcpy(temporarySlots[k].name, name.c_str(), name.size() + 1);
      temporarySlots[k].state.store(2);
      return k;
    }
  }
  return -1;  // more writes at once than slots: that file is not removed on a signal
}

// Accepts the -1 of a file that never got a slot.
void releaseTemporary(int slot) {
  if (slot >= 0) temporarySlots[slot].state.store(0);
}

}  // namespace

namespace {

// The file a chain of symbolic links ends at (`path` itself when it is none).
std::string followLinks(const std::string& path) {
  std::filesystem::path at(path);
  std::error_code error;
  // As the system's own limit on links in a path.
  for (int hop = 0; hop < 40 && std::filesystem::is_symlink(at, error); ++hop) {
    const std::filesystem::path next = std::filesystem::read_symlink(at, error);
    if (error) break;
    // A relative link counts from the folder holding the link: a/b pointing to ../c leads to
    // a/../c.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at.string();
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& target) : shown_(target), target_(followLinks(target)) {
  const std::filesystem::path t(target_);
  // The same folder means the same file system in the ordinary case, which rename needs to replace
  // the target in one step.
  const std::filesystem::path dir = t.has_parent_path() ? t.parent_path() : std::filesystem::path(".");
  // Hidden, and named after the target so that a leftover is recognisable.
  std::string stem(1, '.');
  stem += t.filename().string();
  // For out.png and process 123 the first name tried is .out.png.tmp-123-0.
  stem += ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string name = (dir / (stem + std::to_string(attempt))).string();
    // O_EXCL makes the call fail with EEXIST instead of opening a file or link already there, and
    // the loop then tries the next number.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      name_ = name;
      slot_ = registerTemporary(name_);
      std::FILE* f = ::fdopen(fd, "wb");
      if (f == nullptr) {
        // Saved before close and unlink can change errno. The cleanup is done by hand here because
        // the destructor does not run when the constructor throws.
        const int err = errno;
        ::close(fd);
        ::unlink(name_.c_str());
        releaseTemporary(slot_);
        name_.clear();
        fail("cannot write " + imageio::quoted(shown_) + ": " + systemError(err));
      }
      file_ = std::make_unique<File>(f);
      return;
    }
    if (errno != EEXIST) fail("cannot write " + imageio::quoted(shown_) + ": " + systemError(errno));
  }
  fail("cannot write " + imageio::quoted(shown_) + ": no free temporary file name in its folder");
}

TemporaryFile::~TemporaryFile() {
  file_.reset();
  // The name is empty after a commit, so the finished image is left alone. The slot is released
  // after the unlink, so a signal in between still finds the name.
  if (!name_.empty()) ::unlink(name_.c_str());
  releaseTemporary(slot_);
}

// The order matters: stdio's buffer goes to the system, the system's data to the disk, and the
// rename comes last, so the target is not replaced by a half-written file. A failure throws with
// name_ still set, and the destructor then removes the temporary file.
void TemporaryFile::commit() {
  std::FILE* f = file_->get();
  if (std::fflush(f) != 0 || std::ferror(f) != 0) failWrite(errno);
  // fsync gives EINVAL or EROFS for files that do not support syncing, which is no sign of lost
  // data.
  if (::fsync(::fileno(f)) != 0 && errno != EINVAL && errno != EROFS) failWrite(errno);
  if (!file_->close()) failWrite(errno);
  if (std::rename(name_.c_str(), target_.c_str()) != 0) failWrite(errno);
  name_.clear();
}

void TemporaryFile::failWrite(int err) const {
  // ferror can report an earlier failure while errno is 0; EIO then stands in, so that the message
  // does not read as success.
  fail("cannot write " + imageio::quoted(shown_) + ": " + systemError(err != 0 ? err : EIO));
}

unsigned quantizeSample(double v, unsigned maxValue) {
  // With maxValue 255, 0.5 becomes floor(127.5 + 0.5) = 128. NaN passes through clamp and has no
  // valid conversion to unsigned, so callers must exclude it beforehand.
  return static_cast<unsigned>(std::floor(std::clamp(v, 0.0, 1.0) * maxValue + 0.5));
}

// Row-major, channels interleaved, big-endian samples: what PNG and PNM store.
std::vector<unsigned char> interleaveBigEndian(const Image& image) {
  // A depth other than 16 is written as 8-bit samples.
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
        // The mirror of the indexing in toImage: pixels advance along the row, and the channels of
        // a pixel stay together.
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

}  // namespace imageio

// Sticks to atomic loads and unlink, with no locks or allocation, so that it can run inside a
// signal handler. Slots stay marked, and a name already renamed away merely makes unlink fail.
void removeTemporaryFiles() noexcept {
  for (auto& slot : imageio::temporarySlots) {
    if (slot.state.load() == 2) ::unlink(slot.name);
  }
}

}  // namespace kolt
