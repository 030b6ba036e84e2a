/*
 * Decodes PNG files into raw interleaved samples and encodes such samples back, both through
 * libpng. Each direction has a job struct, owned by the public function, that carries the inputs,
 * buffers and error text into a helper which calls setjmp and returns false on failure. Only after
 * that helper has returned, with the libpng structures released by its guard, does the public
 * function report the error. When reading, the size limits are tested between the header and the
 * allocation of the pixel buffer.
 */
#include "kolt/frontend/png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>

namespace kolt::imageio {
namespace {

// PNG through libpng. libpng reports errors by longjmp; the functions that
// call setjmp keep every object with a destructor outside the jump's reach
// (in the caller, or constructed before setjmp and left untouched after), and
// the caller turns the stored message into an exception.

struct PngErrorState {
  // A fixed array, so storing an error allocates nothing; snprintf cuts longer messages to 255
  // characters.
  char message[256] = {};
};

// libpng requires that an error handler never return. The jump lands at the setjmp in decodePng or
// encodePng, which then returns false with the text left in the job.
[[noreturn]] void onPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "unknown error");
  png_longjmp(png, 1);
}

// Without a handler of its own libpng would print warnings to stderr.
void onPngWarning(png_structp, png_const_charp) {}

// libpng could not allocate its structures: no call of it has run yet.
bool outOfMemory(PngErrorState& state) {
  std::snprintf(state.message, sizeof state.message, "out of memory");
  return false;
}

// Built before setjmp, so the normal return after a jump still runs the destructor. The info
// pointer is passed only once it exists, which covers a failure between the two creations.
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
  if (guard.png == nullptr) return outOfMemory(job.error);
  guard.info = png_create_info_struct(guard.png);
  if (guard.info == nullptr) return outOfMemory(job.error);
  if (setjmp(png_jmpbuf(guard.png))) return false;

  png_init_io(guard.png, job.file);
  // The caller has already consumed the 8 signature bytes; without this libpng would look for them
  // at the current position and reject the file.
  png_set_sig_bytes(guard.png, 8);
  png_read_info(guard.png, guard.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, colourType = 0, interlace = 0;
  png_get_IHDR(guard.png, guard.info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
  job.width = width;
  job.height = height;
  // These transforms leave only 8 or 16 bit gray or RGB samples, with or without alpha: a 4-bit
  // palette image with transparency comes out as 4 channels of 8 bits. Low-depth gray is rescaled
  // too, so a 1-bit 1 becomes 255 and agrees with maxValue.
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(guard.png);
  if (png_get_valid(guard.png, guard.info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(guard.png);
  if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(guard.png);
  png_set_interlace_handling(guard.png);
  // Applies the requested transforms to the info structure, so the row size, channels and depth
  // queried below describe the output rows and not the stored ones. It has to follow all the
  // png_set calls.
  png_read_update_info(guard.png, guard.info);
  const std::size_t rowBytes = png_get_rowbytes(guard.png, guard.info);
  // The filtered data: one filter byte per row before its samples.
  const std::uint64_t filtered = std::uint64_t{height} * (std::uint64_t{rowBytes} + 1);
  job.decodedBytes = filtered;
  // Both products are taken in 64 bits. For 100 x 50 pixels of 8-bit RGB, filtered is 50 * (300 +
  // 1) = 15050 bytes, which the file's size must make plausible. Refusing here comes before any
  // pixel memory is reserved.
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
  // Reads on to the end chunk, so damage after the pixel data also fails the job.
  png_read_end(guard.png, nullptr);
  return true;
}

}  // namespace

RawImage readPng(const std::string& path, std::FILE* file, std::uint64_t fileBytes, std::uint64_t maxPixels,
                 bool headerOnly) {
  PngReadJob job;
  job.file = file;
  job.headerOnly = headerOnly;
  job.fileBytes = fileBytes;
  job.maxPixels = maxPixels;
  if (!decodePng(job)) {
    // A refusal leaves the error text empty, so the shared checks run again here, outside setjmp's
    // reach, to report which limit was exceeded.
    if (job.refused) {
      checkDeclaredSize(path, job.width, job.height, maxPixels);
      checkExpansion(path, job.width, job.height, job.decodedBytes, fileBytes, kDeflateRatio);
    }
    fail(quoted(path) + " is a damaged PNG file: " + job.error.message);
  }
  // A member of a local is not moved implicitly; without std::move the whole pixel buffer would be
  // copied.
  return std::move(job.raw);
}

namespace {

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
  if (guard.png == nullptr) return outOfMemory(job.error);
  guard.info = png_create_info_struct(guard.png);
  if (guard.info == nullptr) return outOfMemory(job.error);
  if (setjmp(png_jmpbuf(guard.png))) return false;

  static constexpr int kColourTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                         PNG_COLOR_TYPE_RGB_ALPHA};
  png_init_io(guard.png, job.file);
  // Channels must be 1 to 4, as they index the table: 3 picks entry 2, RGB.
  png_set_IHDR(guard.png, guard.info, job.width, job.height, job.bitDepth, kColourTypes[job.channels - 1],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(guard.png, guard.info);
  // Must match the layout of the samples exactly: 100 pixels of 3 channels at 16 bits take 600
  // bytes a row. PNG stores 16-bit samples big-endian, so no byte swap is requested.
  const std::size_t rowBytes = static_cast<std::size_t>(job.width) * job.channels * (job.bitDepth == 16 ? 2 : 1);
  job.rowPointers.resize(job.height);
  for (std::uint32_t r = 0; r < job.height; ++r) job.rowPointers[r] = job.bytes->data() + r * rowBytes;
  png_write_image(guard.png, job.rowPointers.data());
  png_write_end(guard.png, nullptr);
  return true;
}

}  // namespace

void writePng(TemporaryFile& temp, const std::string& path, const Image& image, std::vector<unsigned char>& samples) {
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
}

}  // namespace kolt::imageio
