#include "kolt/frontend/image_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Larger images would not fit the denoiser's 32-bit work sizes anyway, and the
// cap turns a corrupt header into an error instead of a huge allocation.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// ITU-R BT.709 luma weights.
constexpr double kLumaR = 0.2126;
constexpr double kLumaG = 0.7152;
constexpr double kLumaB = 0.0722;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

[[noreturn]] void fail(const std::string& message) { throw ImageError(message); }

std::string systemError(int err) { return std::strerror(err); }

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

// ---------------------------------------------------------------------------
// Samples as decoded from a file, row-major, before conversion to doubles.

struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 1;   // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  int maxValue = 255;  // of every sample
  int bytesPerSample = 1;
  int bitDepth = 8;    // reported depth, 8 or 16
  std::vector<unsigned char> bytes;  // big-endian when two bytes per sample
};

void checkSize(const std::string& path, std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) fail(quoted(path) + " has no pixels (" + std::to_string(width) + " x " +
                                      std::to_string(height) + ")");
  if (width * height > kMaxPixels) {
    fail(quoted(path) + " is too large: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels (at most " + std::to_string(kMaxPixels) + ")");
  }
}

Image toImage(const std::string& path, const RawImage& raw, bool luma) {
  if (raw.channels != 1 && !luma) {
    if (raw.channels == 2) {
      fail(quoted(path) + " is a grey image with an alpha channel; pass --luma to ignore the alpha channel");
    }
    fail(quoted(path) + " is a colour image; pass --luma to convert it to grey");
  }
  Image image;
  image.rows = static_cast<int>(raw.height);
  image.cols = static_cast<int>(raw.width);
  image.bitDepth = raw.bitDepth;
  image.pixels.resize(static_cast<std::size_t>(raw.width) * raw.height);
  // A division, not a product with 1 / maxValue: each sample becomes the
  // double nearest k / maxValue, as double(img) / 255 gives in MATLAB.
  const double maxValue = raw.maxValue;
  const std::size_t stride = static_cast<std::size_t>(raw.channels) * raw.bytesPerSample;
  auto sample = [&](std::size_t offset) -> double {
    const unsigned char* p = raw.bytes.data() + offset;
    const unsigned v = raw.bytesPerSample == 2 ? (unsigned{p[0]} << 8) | p[1] : p[0];
    return v / maxValue;
  };
  for (std::uint32_t r = 0; r < raw.height; ++r) {
    for (std::uint32_t c = 0; c < raw.width; ++c) {
      const std::size_t offset = (static_cast<std::size_t>(r) * raw.width + c) * stride;
      double v;
      if (raw.channels >= 3) {
        const double red = sample(offset);
        const double green = sample(offset + raw.bytesPerSample);
        const double blue = sample(offset + 2 * static_cast<std::size_t>(raw.bytesPerSample));
        v = std::min(1.0, kLumaR * red + kLumaG * green + kLumaB * blue);
      } else {
        v = sample(offset);  // grey, alpha (if any) ignored
      }
      image.pixels[r + static_cast<std::size_t>(c) * raw.height] = v;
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
  RawImage raw;
  std::vector<png_bytep> rowPointers;
  PngErrorState error;
  bool tooLarge = false;
  std::uint32_t width = 0, height = 0;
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
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxPixels) {
    job.tooLarge = true;
    return false;
  }
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(guard.png);
  if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(guard.png);
  png_set_interlace_handling(guard.png);
  png_read_update_info(guard.png, guard.info);

  RawImage& raw = job.raw;
  raw.width = width;
  raw.height = height;
  raw.channels = png_get_channels(guard.png, guard.info);
  const int outDepth = png_get_bit_depth(guard.png, guard.info);
  raw.bytesPerSample = outDepth == 16 ? 2 : 1;
  raw.maxValue = outDepth == 16 ? 65535 : 255;
  raw.bitDepth = outDepth == 16 ? 16 : 8;
  const std::size_t rowBytes = png_get_rowbytes(guard.png, guard.info);
  raw.bytes.resize(rowBytes * height);
  job.rowPointers.resize(height);
  for (png_uint_32 r = 0; r < height; ++r) job.rowPointers[r] = raw.bytes.data() + r * rowBytes;
  png_read_image(guard.png, job.rowPointers.data());
  png_read_end(guard.png, nullptr);
  return true;
}

RawImage readPng(const std::string& path, std::FILE* file) {
  PngReadJob job;
  job.file = file;
  if (!decodePng(job)) {
    if (job.tooLarge) checkSize(path, job.width, job.height);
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
  std::vector<unsigned char>* bytes = nullptr;  // row-major, big-endian samples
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

  png_init_io(guard.png, job.file);
  png_set_IHDR(guard.png, guard.info, job.width, job.height, job.bitDepth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(guard.png, guard.info);
  const std::size_t rowBytes = static_cast<std::size_t>(job.width) * (job.bitDepth == 16 ? 2 : 1);
  job.rowPointers.resize(job.height);
  for (std::uint32_t r = 0; r < job.height; ++r) job.rowPointers[r] = job.bytes->data() + r * rowBytes;
  png_write_image(guard.png, job.rowPointers.data());
  png_write_end(guard.png, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Binary PGM (P5) and, for luma conversion, PPM (P6).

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

RawImage readPnm(const std::string& path, std::FILE* file, int channels) {
  const std::uint64_t width = readHeaderNumber(path, file, "width");
  const std::uint64_t height = readHeaderNumber(path, file, "height");
  const std::uint64_t maxValue = readHeaderNumber(path, file, "maxval");
  checkSize(path, width, height);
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
  const std::size_t expected = static_cast<std::size_t>(width * height) * channels * raw.bytesPerSample;
  raw.bytes.resize(expected);
  const std::size_t got = std::fread(raw.bytes.data(), 1, expected, file);
  if (got != expected) {
    if (std::ferror(file)) fail("cannot read " + quoted(path) + ": " + systemError(errno));
    fail(quoted(path) + " is truncated: " + std::to_string(got) + " of " + std::to_string(expected) +
         " bytes of pixel data");
  }
  // Samples above maxval are invalid; clamping them would hide a damaged file.
  const std::size_t samples = expected / raw.bytesPerSample;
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
        std::FILE* f = ::fdopen(fd, "wb");
        if (f == nullptr) {
          const int err = errno;
          ::close(fd);
          ::unlink(name_.c_str());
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
  }

  std::FILE* get() const { return file_->get(); }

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
  std::unique_ptr<File> file_;
};

// Clipped to 0..1 and rounded half up to 0..maxValue, row-major big-endian.
std::vector<unsigned char> quantize(const Image& image) {
  const int maxValue = image.bitDepth == 16 ? 65535 : 255;
  const int bytes = image.bitDepth == 16 ? 2 : 1;
  const auto rows = static_cast<std::size_t>(image.rows);
  const auto cols = static_cast<std::size_t>(image.cols);
  std::vector<unsigned char> out(rows * cols * bytes);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const double v = std::clamp(image.pixels[r + c * rows], 0.0, 1.0);
      const auto q = static_cast<unsigned>(std::floor(v * maxValue + 0.5));
      const std::size_t o = (r * cols + c) * bytes;
      if (bytes == 2) {
        out[o] = static_cast<unsigned char>(q >> 8);
        out[o + 1] = static_cast<unsigned char>(q & 0xFF);
      } else {
        out[o] = static_cast<unsigned char>(q);
      }
    }
  }
  return out;
}

void validateForWriting(const std::string& path, const Image& image) {
  const std::string prefix = "cannot write " + quoted(path) + ": ";
  if (image.rows < 1 || image.cols < 1) {
    fail(prefix + "the image must have at least one row and one column, has " + std::to_string(image.rows) +
         " x " + std::to_string(image.cols));
  }
  if (image.pixels.size() != static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.cols)) {
    fail(prefix + "the image has " + std::to_string(image.pixels.size()) + " pixels for " +
         std::to_string(image.rows) + " x " + std::to_string(image.cols));
  }
  if (static_cast<std::uint64_t>(image.rows) * static_cast<std::uint64_t>(image.cols) > kMaxPixels) {
    fail(prefix + "the image is too large (at most " + std::to_string(kMaxPixels) + " pixels)");
  }
  if (image.bitDepth != 8 && image.bitDepth != 16) {
    fail(prefix + "bit depth must be 8 or 16, was " + std::to_string(image.bitDepth));
  }
  for (std::size_t k = 0; k < image.pixels.size(); ++k) {
    if (std::isnan(image.pixels[k])) {
      const std::size_t rows = static_cast<std::size_t>(image.rows);
      fail(prefix + "pixel (" + std::to_string(k % rows) + ", " + std::to_string(k / rows) + ") is NaN");
    }
  }
}

}  // namespace

Image readImage(const std::string& path, bool luma) {
  File file(std::fopen(path.c_str(), "rb"));
  if (file.get() == nullptr) fail("cannot open " + quoted(path) + ": " + systemError(errno));
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    fail("cannot open " + quoted(path) + ": " + systemError(EISDIR));
  }
  unsigned char signature[8] = {};
  const std::size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get())) fail("cannot read " + quoted(path) + ": " + systemError(errno));

  RawImage raw;
  if (got == 8 && png_sig_cmp(signature, 0, 8) == 0) {
    raw = readPng(path, file.get());
  } else if (got >= 3 && signature[0] == 'P' && (signature[1] == '5' || signature[1] == '6') &&
             std::isspace(signature[2])) {
    // Re-read the header from just after the magic number.
    if (std::fseek(file.get(), 2, SEEK_SET) != 0) fail("cannot read " + quoted(path) + ": " + systemError(errno));
    raw = readPnm(path, file.get(), signature[1] == '5' ? 1 : 3);
  } else if (got >= 2 && signature[0] == 'P' && signature[1] >= '1' && signature[1] <= '4') {
    fail(quoted(path) + " is a plain-text or bitmap PNM file; only binary PGM (P5) is read");
  } else {
    fail(quoted(path) + " is not a PNG or PGM file");
  }
  return toImage(path, raw, luma);
}

ImageFormat imageFormatFromPath(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (ext == ".png") return ImageFormat::png;
  if (ext == ".pgm") return ImageFormat::pgm;
  fail("cannot write " + quoted(path) + ": unknown image type; the name must end in .png or .pgm");
}

void writeImage(const std::string& path, const Image& image) { writeImage(path, image, imageFormatFromPath(path)); }

void writeImage(const std::string& path, const Image& image, ImageFormat format) {
  validateForWriting(path, image);
  std::vector<unsigned char> samples = quantize(image);
  TemporaryFile temp(path);
  if (format == ImageFormat::png) {
    PngWriteJob job;
    job.file = temp.get();
    job.width = static_cast<std::uint32_t>(image.cols);
    job.height = static_cast<std::uint32_t>(image.rows);
    job.bitDepth = image.bitDepth;
    job.bytes = &samples;
    if (!encodePng(job)) {
      // libpng's own I/O errors say only "Write Error"; the system's reason
      // is more useful when there is one.
      const int err = errno;
      if (std::ferror(temp.get()) && err != 0) temp.failWrite(err);
      fail("cannot write " + quoted(path) + ": " + job.error.message);
    }
  } else {
    const std::string header = "P5\n" + std::to_string(image.cols) + " " + std::to_string(image.rows) + "\n" +
                               std::to_string(image.bitDepth == 16 ? 65535 : 255) + "\n";
    if (std::fwrite(header.data(), 1, header.size(), temp.get()) != header.size() ||
        std::fwrite(samples.data(), 1, samples.size(), temp.get()) != samples.size()) {
      temp.failWrite(errno);
    }
  }
  temp.commit();
}

}  // namespace kolt
