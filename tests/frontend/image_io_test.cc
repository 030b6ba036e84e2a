/*
 * Checks the image readers and writers on real files in a per-test folder: data goes out through
 * writeImage, libpng, libtiff or hand-made bytes and comes back through readImage, readImageFile
 * or readImageHeader. Pixels in memory are column-major with one whole plane per channel, while
 * the files hold rows, so expected values are often indexed in both orders. Small builders such as
 * testImage, colourImage, writeForeignTiff and pngChunk supply the inputs. Cases that set process
 * limits or signal handlers do so in death-test children, since those settings would otherwise
 * stay in force. After failed writes the folder's listing shows whether a target or temporary file
 * stayed behind.
 */
#include "kolt/frontend/image_io.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "sanitized_build.h"

namespace kolt {
namespace {

namespace fs = std::filesystem;

using namespace file_test;

// Adds a view of the test's own folder, so a test can state exactly which entries a write has left
// there.
class ImageIo : public TemporaryFolderTest {
 protected:
  // Directory iteration has no specified order, so the names are sorted to compare equal to a
  // literal list. Subfolders count as entries, but their contents are not visited.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// An 8-bit colour or grey+alpha PNG from interleaved samples, row-major.
void writeForeignPng(const std::string& path, int width, int height, png_uint_32 format,
                     const std::vector<unsigned char>& samples) {
  // libpng's simplified interface requires the structure to be zeroed and its version set before
  // any call; the remaining fields describe the buffer, not an existing file.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  // A row stride of 0 tells libpng that the rows are packed without padding, so `samples` must
  // hold width * height * channels bytes. The assertion returns from this helper only, and the
  // calling test carries on.
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr), 0) << image.message;
}

// Distinct samples in a rows x cols column-major image, spread over the range
// so that both bytes of 16-bit samples vary.
Image testImage(int rows, int cols, int bitDepth) {
  // Largest stored sample at this depth; maxValue + 1 is a power of two, on which the scrambling
  // below relies.
  const unsigned maxValue = bitDepth == 16 ? 65535u : 255u;
  Image image{rows, cols, bitDepth, {}};
  for (int k = 0; k < rows * cols; ++k) {
    // The first two samples pin the ends of the range. For the others the factor is odd and the
    // modulus a power of two, so they do not repeat within maxValue + 1 samples. For k = 2 the sum
    // is 81023, which gives 127 at 8 bits and 15487 at 16. Unsigned wrap-around for large k does
    // no harm, because the modulus divides 2^32.
    const unsigned q = k == 0 ? 0u : k == 1 ? maxValue : (static_cast<unsigned>(k) * 40503u + 17u) % (maxValue + 1);
    // Multiplying by the reciprocal can differ from q / maxValue in the last bit; colourImage
    // recomputes its values as quotients because they are compared exactly.
    image.pixels.push_back(q * (1.0 / maxValue));
  }
  return image;
}

// Distinct values in every channel of a rows x cols x channels image at
// `bitDepth` (32: floating point, some outside 0..1 as float files may hold).
Image colourImage(int rows, int cols, int channels, int bitDepth) {
  Image image{rows, cols, bitDepth == 32 ? 32 : bitDepth, {}, channels};
  // A column-major image with cols * channels columns is the same sequence as `channels` planes of
  // rows x cols laid one after another, so a single grey image fills them all. Floating point
  // starts from 16-bit samples.
  const Image base = testImage(rows, cols * channels, bitDepth == 32 ? 16 : bitDepth);
  image.pixels = base.pixels;
  // As a read gives them: the stored sample divided by its maximum.
  const double maxValue = bitDepth == 8 ? 255 : 65535;
  // Rounding recovers the integer sample q from the product, and the division then gives the
  // double nearest to q / maxValue.
  for (double& v : image.pixels) v = std::round(v * maxValue) / maxValue;
  if (bitDepth == 32) {
    // Stretches 0..1 to -0.25..1.25, so 0 becomes -0.25 and 1 becomes 1.25. The cast to float
    // drops the digits a 32-bit sample could not hold; without it an exact round trip would fail
    // on rounding alone.
    for (std::size_t k = 0; k < image.pixels.size(); ++k) {
      image.pixels[k] = static_cast<float>(image.pixels[k] * 1.5 - 0.25);
    }
  }
  return image;
}

// A TIFF written directly with libtiff, for the layouts kolt itself never
// writes. Samples are given row-major and interleaved, as 16-bit values.
struct TiffLayout {
  // Serves both as the file name and as the trace label. The defaults below describe an 8-bit grey
  // file in strips, so a case spells out fields only up to the last one that differs.
  const char* name;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t samplesPerPixel = 1;
  std::uint16_t bitsPerSample = 8;
  std::uint16_t sampleFormat = SAMPLEFORMAT_UINT;
  // CONTIG stores the samples of a pixel side by side; SEPARATE stores one complete plane per
  // sample.
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t tile = 0;  // tile side, 0 for strips
  const char* mode = "w";  // "wb" big-endian, "wl" little-endian
};

// Writes `samples` in the given layout. The source is indexed the same way for each layout, (row *
// width + column) * samplesPerPixel + sample, and only the order in which values reach the file
// changes. `samples` must therefore hold width * height * samplesPerPixel values.
void writeForeignTiff(const std::string& path, const TiffLayout& layout, std::uint32_t width, std::uint32_t height,
                      const std::vector<unsigned>& samples) {
  // The mode fixes the byte order of the file, not of the buffers: libtiff takes samples in the
  // machine's order and swaps them when the file's order differs.
  TIFF* tif = TIFFOpen(path.c_str(), layout.mode);
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.planar);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression);
  // Grey accounts for one sample and RGB for three, so a second or fourth one is extra and TIFF
  // wants its meaning declared, here as unassociated alpha.
  if (layout.samplesPerPixel == 2 || layout.samplesPerPixel == 4) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const std::size_t bytes = layout.bitsPerSample / 8;
  const std::size_t spp = layout.samplesPerPixel;
  const bool separate = layout.planar == PLANARCONFIG_SEPARATE;
  // Samples per pixel in one output buffer: with separate planes each buffer carries a single
  // sample of each pixel.
  const std::size_t perPixel = separate ? 1 : spp;
  // Stores one sample at a byte address. Two-byte samples go through memcpy because `p` need not
  // be aligned for a 16-bit access; for one byte only the low eight bits are kept.
  auto put = [&](unsigned char* p, unsigned v) {
    if (bytes == 2) {
      const auto s = static_cast<std::uint16_t>(v);
      std::memcpy(p, &s, 2);
    } else {
      *p = static_cast<unsigned char>(v);
    }
  };
  if (layout.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
    // The tile size can be asked for only now, because libtiff computes it from the tile
    // dimensions, depth and planar tags set above.
    std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
    // Runs once per plane when planes are separate, and once in total when samples are
    // interleaved.
    for (std::uint16_t s = 0; s < (separate ? spp : 1); ++s) {
      for (std::uint32_t y = 0; y < height; y += layout.tile) {
        for (std::uint32_t x = 0; x < width; x += layout.tile) {
          // Tiles are written at full size even where they overhang the image, so the rest must
          // hold defined values and nothing from the previous tile. A 4 x 3 image in a 16 x 16
          // tile sets 12 pixels and leaves 244 at zero.
          std::fill(tile.begin(), tile.end(), 0);
          for (std::uint32_t r = 0; r < layout.tile && y + r < height; ++r) {
            for (std::uint32_t c = 0; c < layout.tile && x + c < width; ++c) {
              for (std::size_t k = 0; k < perPixel; ++k) {
                // With width 4, three samples and plane s = 1, the pixel at row 1, column 2 is
                // read from index (1 * 4 + 2) * 3 + 1 = 19. In a 16-wide tile of 16-bit samples it
                // lands at byte (1 * 16 + 2) * 2 = 36.
                const unsigned v = samples[((y + r) * width + x + c) * spp + (separate ? s : k)];
                put(tile.data() + ((r * layout.tile + c) * perPixel + k) * bytes, v);
              }
            }
          }
          ASSERT_GE(TIFFWriteTile(tif, tile.data(), x, y, 0, s), 0);
        }
      }
    }
  } else {
    // Two rows per strip make a three-row image span two strips, the last of them short, so a
    // reader has to cope with both.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2u);
    std::vector<unsigned char> line(width * perPixel * bytes);
    // The plane is the outer loop, so each plane is finished from its first row to its last before
    // the next one begins.
    for (std::uint16_t s = 0; s < (separate ? spp : 1); ++s) {
      for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
          for (std::size_t k = 0; k < perPixel; ++k) {
            put(line.data() + (c * perPixel + k) * bytes, samples[(r * width + c) * spp + (separate ? s : k)]);
          }
        }
        ASSERT_GE(TIFFWriteScanline(tif, line.data(), r, s), 0);
      }
    }
  }
  // Closing also writes out buffered data and the directory, without which the file could not be
  // read back.
  TIFFClose(tif);
}

// Pixels are compared with ==, not a tolerance: a stored sample must come back as the identical
// double. The cases include a single pixel, a single row, a single column and an upper-case
// extension.
TEST_F(ImageIo, RoundTripsAreExact) {
  const struct {
    const char* name;
    int rows, cols, bitDepth;
  } cases[] = {
      {"a.png", 3, 5, 8}, {"b.png", 3, 5, 16}, {"c.pgm", 3, 5, 8}, {"d.pgm", 3, 5, 16},
      {"e.PNG", 1, 1, 8}, {"f.pgm", 1, 7, 16}, {"g.png", 9, 1, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image written = testImage(c.rows, c.cols, c.bitDepth);
    writeImage(path(c.name), written);
    const Image read = readImage(path(c.name));
    EXPECT_EQ(read.rows, c.rows);
    EXPECT_EQ(read.cols, c.cols);
    EXPECT_EQ(read.bitDepth, c.bitDepth);
    EXPECT_EQ(read.pixels, written.pixels);
  }
  // The type comes from the content: a PNG named .pgm still reads.
  writeImage(path("png-inside.pgm"), testImage(2, 3, 8), ImageFormat::png);
  // The explicit format argument wins over the name. Bytes 1 to 3 of a PNG signature spell its
  // name, after one non-text byte.
  EXPECT_EQ(readBytes(path("png-inside.pgm")).substr(1, 3), "PNG");
  EXPECT_EQ(readImage(path("png-inside.pgm")).pixels, testImage(2, 3, 8).pixels);
}

// At 8 bits 0.5 scales to 127.5 and is stored as 128; at 16 bits 32767.5 becomes 32768. 2.4 / 255
// gives 2 at 8 bits, and at 16 bits 2.4 * 257 = 616.8, stored as 617. Infinities clip to the ends
// of the range.
TEST_F(ImageIo, WritingClipsAndRoundsHalfUp) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {-0.2, 0.0, 0.5, 1.0, 1.7, inf, -inf, 2.4 / 255, 2.6 / 255, 1e-300};
  const unsigned expected8[] = {0, 0, 128, 255, 255, 255, 0, 2, 3, 0};
  const unsigned expected16[] = {0, 0, 32768, 65535, 65535, 65535, 0, 617, 668, 0};
  for (int depth : {8, 16}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // One row, so the file's sample order is the order of `values`.
    const Image image{1, static_cast<int>(values.size()), depth, values};
    writeImage(path("r.pgm"), image);
    const std::string bytes = readBytes(path("r.pgm"));
    // PGM gives the width before the height, so ten columns and one row read "10 1".
    const std::string header = "P5\n10 1\n" + std::string(depth == 16 ? "65535" : "255") + "\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + header.size());
    ASSERT_EQ(bytes.size(), header.size() + values.size() * (depth / 8));
    for (std::size_t k = 0; k < values.size(); ++k) {
      // Two-byte PGM samples have the high byte first: 617 is stored as 02 69, and 2 * 256 + 105 =
      // 617. Reading the bytes by hand keeps the check independent of the kolt reader.
      const unsigned q = depth == 16 ? (unsigned{data[2 * k]} << 8) | data[2 * k + 1] : data[k];
      EXPECT_EQ(q, depth == 16 ? expected16[k] : expected8[k]) << "value " << values[k];
    }
    // The PNG writer quantises the same way.
    writeImage(path("r.png"), image);
    EXPECT_EQ(readImage(path("r.png")).pixels, readImage(path("r.pgm")).pixels);
  }
}

TEST_F(ImageIo, PgmHeadersAndMaxvals) {
  // Comments, varied whitespace, and a row-major file read into column-major pixels.
  writeBytes(path("c.pgm"), std::string("P5\n# made by hand\n3  2\n# maxval next\n15\n") + std::string("\x00\x01\x02\x03\x04\x0f", 6));
  // The bytes above need an explicit length, because the first one is NUL and would end a plain
  // string literal.
  const Image small = readImage(path("c.pgm"));
  EXPECT_EQ(small.rows, 2);
  EXPECT_EQ(small.cols, 3);
  EXPECT_EQ(small.bitDepth, 8);
  // The file holds the rows 0 1 2 and 3 4 15. Read down the columns they become 0, 3, 1, 4, 2, 15,
  // each divided by the maxval 15. The depth is 8 because each sample takes one byte, however
  // small the maxval is.
  EXPECT_EQ(small.pixels, (std::vector<double>{0, 3 / 15.0, 1 / 15.0, 4 / 15.0, 2 / 15.0, 1.0}));

  // maxval above 255: two big-endian bytes per sample.
  writeBytes(path("m.pgm"), std::string("P5 2 1 1000\n") + std::string("\x03\xe8\x01\xf4", 4));
  // 03 e8 is 1000, the maxval itself, so it reads as exactly 1; 01 f4 is 500 and reads as one
  // half.
  const Image deep = readImage(path("m.pgm"));
  EXPECT_EQ(deep.bitDepth, 16);
  EXPECT_EQ(deep.pixels, (std::vector<double>{1.0, 500 * (1.0 / 1000)}));
}

TEST_F(ImageIo, LumaConvertsColourAndDropsAlpha) {
  // 1 x 3: pure red, pure green, pure blue.
  writeForeignPng(path("rgb.png"), 3, 1, PNG_FORMAT_RGB, {255, 0, 0, 0, 255, 0, 0, 0, 255});
  // The first pixel is fully transparent and the second opaque, so blending with alpha instead of
  // dropping it would change the first result.
  writeForeignPng(path("ga.png"), 2, 1, PNG_FORMAT_GA, {51, 0, 204, 255});
  writeBytes(path("rgb.ppm"), std::string("P6\n2 1\n255\n") + std::string("\xff\xff\xff\x00\x00\x00", 6));

  const Image rgb = readImage(path("rgb.png"), true);
  ASSERT_EQ(rgb.pixels.size(), 3u);
  // A pure primary at full value yields its own luma weight. The comparison allows a few units in
  // the last place, since the result comes from weighted sums.
  EXPECT_DOUBLE_EQ(rgb.pixels[0], 0.2126);
  EXPECT_DOUBLE_EQ(rgb.pixels[1], 0.7152);
  EXPECT_DOUBLE_EQ(rgb.pixels[2], 0.0722);
  EXPECT_EQ(readImage(path("ga.png"), true).pixels, (std::vector<double>{51 / 255.0, 204 / 255.0}));
  const Image ppm = readImage(path("rgb.ppm"), true);
  EXPECT_EQ(ppm.pixels, (std::vector<double>{1.0, 0.0}));  // white stays exactly 1
}

TEST_F(ImageIo, EveryFormatRoundTripsItsChannelsAndDepths) {
  const struct {
    const char* name;
    int channels, bitDepth;
  } cases[] = {
      {"g8.png", 1, 8},   {"ga8.png", 2, 8},   {"rgb8.png", 3, 8},   {"rgba16.png", 4, 16}, {"rgb16.png", 3, 16},
      {"g8.tif", 1, 8},   {"g16.tiff", 1, 16}, {"g32.tif", 1, 32},   {"ga16.tif", 2, 16},   {"rgb8.tif", 3, 8},
      {"rgb32.tif", 3, 32}, {"rgba8.tif", 4, 8}, {"rgb8.ppm", 3, 8}, {"rgb16.ppm", 3, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image written = colourImage(5, 7, c.channels, c.bitDepth);
    writeImage(path(c.name), written);
    const Image read = readImageFile(path(c.name));
    EXPECT_EQ(read.rows, 5);
    EXPECT_EQ(read.cols, 7);
    EXPECT_EQ(read.channels, c.channels);
    EXPECT_EQ(read.bitDepth, c.bitDepth);
    // The reader finds the format from the content and imageFormatFromPath from the name; for
    // files written under their proper extension the two must agree.
    EXPECT_EQ(read.format, imageFormatFromPath(c.name));
    EXPECT_EQ(read.pixels, written.pixels);  // float samples too: unscaled, not clipped
    // A header read must report the same shape, depth and format as the full read, but deliver no
    // pixels.
    const Image header = readImageHeader(path(c.name));
    EXPECT_EQ(header.rows, 5);
    EXPECT_EQ(header.cols, 7);
    EXPECT_EQ(header.channels, c.channels);
    EXPECT_EQ(header.bitDepth, c.bitDepth);
    EXPECT_EQ(header.format, read.format);
    EXPECT_TRUE(header.pixels.empty());
  }
}

TEST_F(ImageIo, TiffLayoutsOtherProgramsWrite) {
  // 3 x 4 RGB samples, row-major, interleaved; the grey cases take the first third.
  std::vector<unsigned> samples;
  // The values run from 3 to 35 * 7 + 3 = 248, all different and all within one byte, so 8-bit
  // layouts lose nothing and a swapped pixel or channel shows up.
  for (unsigned k = 0; k < 36; ++k) samples.push_back(k * 7 + 3);
  const TiffLayout layouts[] = {
      {"strips.tif"},
      {"bigendian16.tif", PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 0,
       "wb"},
      {"lzw.tif", PHOTOMETRIC_MINISBLACK, 1, 8, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_LZW},
      {"packbits.tif", PHOTOMETRIC_MINISBLACK, 1, 8, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_PACKBITS},
      {"tiled.tif", PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 16},
      {"planes.tif", PHOTOMETRIC_RGB, 3, 8, SAMPLEFORMAT_UINT, PLANARCONFIG_SEPARATE},
      {"tiledplanes.tif", PHOTOMETRIC_RGB, 3, 16, SAMPLEFORMAT_UINT, PLANARCONFIG_SEPARATE,
       COMPRESSION_ADOBE_DEFLATE, 16},
      {"white.tif", PHOTOMETRIC_MINISWHITE},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::uint32_t width = 4, height = 3;
    // Takes 12 values for a grey layout and all 36 for RGB, matching the count writeForeignTiff
    // indexes.
    const std::vector<unsigned> used(samples.begin(), samples.begin() + width * height * layout.samplesPerPixel);
    writeForeignTiff(path(layout.name), layout, width, height, used);
    const Image read = readImageFile(path(layout.name));
    ASSERT_EQ(read.channels, layout.samplesPerPixel);
    ASSERT_EQ(read.bitDepth, layout.bitsPerSample);
    const double maxValue = layout.bitsPerSample == 16 ? 65535 : 255;
    const std::size_t plane = width * height;
    for (std::uint32_t r = 0; r < height; ++r) {
      for (std::uint32_t c = 0; c < width; ++c) {
        for (std::size_t k = 0; k < layout.samplesPerPixel; ++k) {
          unsigned v = used[(r * width + c) * layout.samplesPerPixel + k];
          // In a white-is-zero file a stored 0 means white, so the reader has to return the
          // complement: a stored 3 must read as 252 / 255.
          if (layout.photometric == PHOTOMETRIC_MINISWHITE) v = static_cast<unsigned>(maxValue) - v;
          // The expected value comes from a row-major, interleaved position, while the read pixel
          // sits at row + column * height inside plane k.
          EXPECT_EQ(read.pixels[r + c * height + k * plane], v / maxValue) << r << ", " << c << ", " << k;
        }
      }
    }
  }
  const TiffLayout refused[] = {
      {"bits1.tif", PHOTOMETRIC_MINISBLACK, 1, 1},
      {"int16.tif", PHOTOMETRIC_MINISBLACK, 1, 16, SAMPLEFORMAT_INT},
      {"uint32.tif", PHOTOMETRIC_MINISBLACK, 1, 32, SAMPLEFORMAT_UINT},
      {"separated.tif", PHOTOMETRIC_SEPARATED, 4, 8},
  };
  // These files are written here directly because writeForeignTiff handles whole bytes only, and
  // bits1.tif has eight pixels in a single byte.
  for (const auto& layout : refused) {
    SCOPED_TRACE(layout.name);
    TIFF* tif = TIFFOpen(path(layout.name).c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.photometric);
    // One row of eight pixels needs at most 32 bytes in these layouts (four bytes per pixel), so
    // 64 covers each case.
    std::vector<unsigned char> line(64, 0);
    ASSERT_GE(TIFFWriteScanline(tif, line.data(), 0, 0), 0);
    TIFFClose(tif);
    try {
      readImageFile(path(layout.name));
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      const std::string message = e.what();
      // The message must begin with the quoted path; the 2 added to the length accounts for the
      // quotes.
      EXPECT_EQ(message.substr(0, path(layout.name).size() + 2), "'" + path(layout.name) + "'") << message;
      EXPECT_TRUE(message.find("samples") != std::string::npos || message.find("grey or RGB") != std::string::npos)
          << message;
    }
  }
}

TEST_F(ImageIo, EqualColourChannelsReadAsGreyAndAlphaPassesThrough) {
  // R = G = B: grey for readImage, and back to RGBA with its alpha untouched.
  const std::vector<double> grey = colourImage(4, 6, 1, 16).pixels;
  const Image alphaSource = colourImage(4, 6, 2, 16);
  // One plane is 4 x 6 = 24 samples, so the second plane, the alpha, starts at index 24.
  const std::vector<double> alpha(alphaSource.pixels.begin() + 24, alphaSource.pixels.end());
  // Built as a one-plane image first; `channels` becomes 2 only once the alpha plane is appended,
  // so that the pixel count again equals rows * cols * channels.
  Image withAlpha{4, 6, 16, grey, 1};
  withAlpha.pixels.insert(withAlpha.pixels.end(), alpha.begin(), alpha.end());
  withAlpha.channels = 2;
  // Expands one grey plane to the requested channels: the grey is repeated in red, green and blue,
  // and alpha is carried over from the first argument if it has one.
  const Image rgba = withChannels(withAlpha, grey, 4);
  EXPECT_EQ(rgba.channels, 4);
  writeImage(path("grey-rgba.png"), rgba);
  writeImage(path("grey-rgb.tif"), withChannels(withAlpha, grey, 3));

  const Image read = readImageFile(path("grey-rgba.png"));
  ASSERT_EQ(read.channels, 4);
  EXPECT_TRUE(isGreyColour(read));
  EXPECT_TRUE(hasAlpha(read));
  // The last argument asks for luma conversion. It can stay false here because the three colour
  // planes are equal; the genuinely coloured image further down throws without it.
  const Image plane = greyPlane(read, "grey-rgba.png", false);
  EXPECT_EQ(plane.channels, 1);
  EXPECT_EQ(plane.pixels, grey);
  const Image back = withChannels(read, plane.pixels, read.channels);
  EXPECT_EQ(back.pixels, read.pixels);
  // Alpha is the fourth plane, after 3 * 24 = 72 colour samples.
  EXPECT_EQ(std::vector<double>(back.pixels.begin() + 72, back.pixels.end()), alpha);
  // Without alpha the grey reader takes it as it is.
  const Image tiff = readImage(path("grey-rgb.tif"));
  EXPECT_EQ(tiff.channels, 1);
  EXPECT_EQ(tiff.pixels, grey);
  // Opaque alpha when the source has none.
  const Image opaque = withChannels(tiff, grey, 2);
  EXPECT_EQ(std::vector<double>(opaque.pixels.begin() + 24, opaque.pixels.end()), std::vector<double>(24, 1.0));

  // One differing sample makes it colour.
  Image colour = withChannels(tiff, grey, 3);
  // Index 30 lies in the green plane at offset 6, which is row 2 of column 1. The change is a
  // single 16-bit step, so the grey test must compare exactly.
  colour.pixels[30] += 1.0 / 65535;
  EXPECT_FALSE(isGreyColour(colour));
  EXPECT_THROW(greyPlane(colour, "c.png", false), ImageError);
  EXPECT_EQ(greyPlane(colour, "c.png", true).channels, 1);
}

// A CRC-32 of PNG chunks (type and data), as the format defines it.
std::uint32_t pngCrc(const std::string& bytes) {
  // The register starts as all ones and is inverted again at the end; leaving out either step
  // gives a checksum that PNG readers reject.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    crc ^= ch;
    // Processes one bit, lowest first. 0 - (crc & 1) is all ones when the low bit is set and zero
    // otherwise, so the polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// The casts keep the low eight bits of each shifted value, so 16384 (0x4000) becomes the bytes 00
// 00 40 00.
std::string bigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, while the checksum covers type and data. An empty chunk
// such as IEND therefore still takes 4 + 4 + 0 + 4 = 12 bytes.
std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian32(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian32(pngCrc(type + data));
}

// A well-formed 65-byte PNG whose header declares 16384 x 16384 RGBA pixels
// of 16 bits (2 GiB of samples) over 8 bytes of data.
std::string craftedPng() {
  const std::string ihdr = bigEndian32(16384) + bigEndian32(16384) + std::string("\x10\x06\x00\x00\x00", 5);
  // Signature 8, IHDR 12 + 13, IDAT 12 + 8 and IEND 12 bytes add up to 65. The checksums are
  // correct, so a refusal cannot be put down to a failed chunk check.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
                          pngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00", 8)) + pngChunk("IEND", "");
  return png;
}

// The files a hostile sender might craft, each small and declaring a huge image.
void writeHostileFiles(const std::function<std::string(const std::string&)>& path) {
  // 16384 x 16384 is 268435456 pixels, exactly the limit quoted in the huge.pgm message and not
  // above it, so what gives these files away is how few bytes follow the header.
  writeBytes(path("crafted.png"), craftedPng());
  writeBytes(path("header.ppm"), "P6\n16384 16384\n65535\n");  // 21 bytes
  writeBytes(path("header.pgm"), "P5\n16384 16384\n255\n" + std::string(1000, '\0'));
  // An uncompressed TIFF whose one strip claims far more than the file.
  TIFF* tif = TIFFOpen(path("stripped.tif").c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 16384u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16384u);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16384u);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  // One row is 32768 bytes, whereas the declared image needs 16384 such rows, or 512 MiB.
  std::vector<unsigned char> line(2 * 16384, 0);
  TIFFWriteScanline(tif, line.data(), 0, 0);  // one row of 16384 written, then closed early
  TIFFClose(tif);
}

TEST_F(ImageIo, HostileHeadersAreRefusedBeforeAllocating) {
  const std::string png = craftedPng();
  ASSERT_EQ(png.size(), 65u);
  // path() belongs to the fixture, which a free function cannot reach, so it is handed over as a
  // callable.
  writeHostileFiles([this](const std::string& name) { return path(name); });
  for (const char* name : {"crafted.png", "header.ppm", "header.pgm", "stripped.tif"}) {
    SCOPED_TRACE(name);
    // Reading the header alone must refuse the file as well, so a caller cannot be given
    // dimensions that the file does not back up.
    EXPECT_THROW(readImageHeader(path(name)), ImageError);
    try {
      readImageFile(path(name));
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + path(name) + "' is a damaged or hostile file: "), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("16384 x 16384"), std::string::npos) << e.what();
    }
  }
  // The limit is the caller's: a real small image over it is refused too.
  writeImage(path("small.tif"), testImage(10, 20, 8));
  writeImage(path("small.png"), testImage(10, 20, 8));
  for (const char* name : {"small.tif", "small.png"}) {
    // The limit is inclusive: 10 x 20 = 200 pixels pass at 200 and fail at 199. The message names
    // the width first, hence 20 x 10.
    EXPECT_EQ(readImageFile(path(name), 200).pixels.size(), 200u);
    try {
      readImageFile(path(name), 199);
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + path(name) +
                                           "' is a damaged or hostile file: it declares 20 x 10 pixels, more than "
                                           "the limit of 199");
    }
  }
}

TEST_F(ImageIo, HostileHeadersTakeLittleMemory) {
#ifdef KOLT_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  writeHostileFiles([this](const std::string& name) { return path(name); });
  for (const char* name : {"crafted.png", "header.ppm", "header.pgm", "stripped.tif"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    // Exit code 0 means the refusal carried the expected text; 2 would mean the memory ran out and
    // 3 that the read succeeded. The parent wrote the files beforehand, so only the read itself
    // runs under the limit.
    EXPECT_EXIT(readUnderMemoryLimit(file, "damaged or hostile"),
                ::testing::ExitedWithCode(0), "damaged or hostile");
  }
#endif
}

TEST_F(ImageIo, ReadErrorsNameTheFileAndTheProblem) {
  writeBytes(path("text.png"), "hello, world\n");
  writeBytes(path("empty.pgm"), "");
  writeBytes(path("ascii.pgm"), "P2\n2 1\n255\n0 255\n");
  writeBytes(path("short.pgm"), std::string("P5\n4 4\n255\n") + "abc");
  writeBytes(path("maxval0.pgm"), std::string("P5\n1 1\n0\n") + "a");
  writeBytes(path("maxval70000.pgm"), std::string("P5\n1 1\n70000\n") + "ab");
  // The second sample is 0x65 = 101, one more than the maxval of 100.
  writeBytes(path("above.pgm"), std::string("P5\n2 1\n100\n") + "\x05\x65");
  writeBytes(path("noheight.pgm"), "P5\n4\n");
  writeBytes(path("zero.pgm"), "P5\n0 4\n255\n");
  writeBytes(path("huge.pgm"), "P5\n100000 100000\n255\n");
  writeBytes(path("colour.ppm"), std::string("P6\n1 1\n255\n") + "abc");
  // Colour: red, green and blue differ (equal ones read as grey).
  writeForeignPng(path("rgb.png"), 2, 2, PNG_FORMAT_RGB, {100, 100, 101, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  writeForeignPng(path("ga.png"), 2, 2, PNG_FORMAT_GA, std::vector<unsigned char>(8, 100));
  writeImage(path("good.png"), testImage(40, 40, 8));
  const std::string good = readBytes(path("good.png"));
  // The first half still has the PNG signature, so the file is recognised as PNG and fails only as
  // a damaged one.
  writeBytes(path("cut.png"), good.substr(0, good.size() / 2));
  fs::create_directory(path("folder.png"));

  const struct {
    const char* name;
    // '@' stands for the full path, which is known only once the test's folder exists. Each
    // message contains it once, and only the first occurrence is replaced.
    const char* message;  // after the quoted file name
    bool exact;
  } cases[] = {
      {"missing.png", "cannot open '@': No such file or directory", true},
      {"folder.png", "cannot open '@': Is a directory", true},
      {"text.png", "'@' is not a PNG, TIFF, PGM or PPM file", true},
      {"empty.pgm", "'@' is not a PNG, TIFF, PGM or PPM file", true},
      {"ascii.pgm", "'@' is a plain-text or bitmap PNM file; only binary PGM (P5) and PPM (P6) are read", true},
      {"short.pgm",
       "'@' is a damaged or hostile file: its header declares 4 x 4 pixels (16 bytes of samples), but only 3 bytes "
       "follow it",
       true},
      {"maxval0.pgm", "'@' has a maxval of 0; it must be in 1..65535", true},
      {"maxval70000.pgm", "'@' has a maxval of 70000; it must be in 1..65535", true},
      {"above.pgm", "'@' has a sample of 101 above its maxval 100", true},
      {"noheight.pgm", "'@' has a damaged PGM header: no height", true},
      {"zero.pgm", "'@' has no pixels (0 x 4)", true},
      {"huge.pgm", "'@' is a damaged or hostile file: it declares 100000 x 100000 pixels, more than the limit of "
       "268435456", true},
      {"colour.ppm", "'@' is a colour image; pass --luma to convert it to grey", true},
      {"rgb.png", "'@' is a colour image; pass --luma to convert it to grey", true},
      {"ga.png", "'@' is a grey image with an alpha channel; pass --luma to ignore the alpha channel", true},
      {"cut.png", "'@' is a damaged PNG file: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.message;
    expected.replace(expected.find('@'), 1, path(c.name));
    try {
      readImage(path(c.name));
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      if (c.exact) {
        EXPECT_EQ(std::string(e.what()), expected);
      } else {
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        // For an inexact case the message must go on after the prefix, so that some reason is
        // given, without fixing its wording.
        EXPECT_GT(std::string(e.what()).size(), expected.size());
      }
    }
  }
}

TEST_F(ImageIo, InvalidImagesAreRejectedBeforeAnyFileExists) {
  Image nanImage = testImage(2, 2, 8);
  // In a 2 x 2 column-major image index 3 is row 1, column 1, the position the expected message
  // names.
  nanImage.pixels[3] = std::nan("");
  const struct {
    const char* name;
    Image image;
    const char* problem;
  } cases[] = {
      {"nan.png", nanImage, "pixel (1, 1) is NaN"},
      {"depth.png", Image{2, 2, 12, std::vector<double>(4, 0.5)}, "bit depth must be 8 or 16 (or 32 for TIFF), was 12"},
      {"float.png", Image{2, 2, 32, std::vector<double>(4, 0.5)}, "bit depth must be 8 or 16 (or 32 for TIFF), was 32"},
      {"count.pgm", Image{2, 3, 8, std::vector<double>(5, 0.5)}, "the image has 5 pixels for 2 x 3"},
      {"empty.pgm", Image{0, 3, 8, {}}, "the image must have at least one row and one column, has 0 x 3"},
      {"name.bmp", testImage(2, 2, 8), "unknown image type; the name must end in .png, .tif, .tiff, .pgm or .ppm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      writeImage(path(c.name), c.image);
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write '" + path(c.name) + "': " + c.problem);
    }
  }
  // No target and no temporary file may exist, which shows that validation comes before anything
  // is created.
  EXPECT_TRUE(listing().empty());
}

TEST_F(ImageIo, FailedWritesLeaveNoFileBehind) {
  // The target is a folder: the data is complete, but the final rename fails.
  fs::create_directory(path("taken.png"));
  try {
    writeImage(path("taken.png"), testImage(4, 4, 8));
    ADD_FAILURE() << "no exception";
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write '" + path("taken.png") + "': Is a directory");
  }
  // A folder that does not exist.
  try {
    writeImage(path("nowhere/x.pgm"), testImage(4, 4, 8));
    ADD_FAILURE() << "no exception";
  } catch (const ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write '" + path("nowhere/x.pgm") + "': No such file or directory");
  }
  // Only the folder made by the test remains, so the temporary data file was removed after the
  // rename failed.
  EXPECT_EQ(listing(), (std::vector<std::string>{"taken.png"}));
}

// Runs in a death-test child: writes an image far larger than the file-size
// limit and exits 0 after printing the error, 1 if the write succeeded.
[[noreturn]] void writeUnderSizeLimit(const std::string& target) {
  // By default this signal kills the process. Ignored, it lets the write call fail with "File too
  // large", which the writer can then report as an ImageError.
  std::signal(SIGXFSZ, SIG_IGN);
  // The raw samples take 300 * 300 * 2 = 180000 bytes, far above 4096, so the limit is hit in the
  // middle of the data.
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  try {
    // Samples like noise, which no compression makes small.
    Image image{300, 300, 16, {}};
    std::mt19937 random(7);
    for (int k = 0; k < 300 * 300; ++k) image.pixels.push_back(static_cast<double>(random() & 0xFFFF) / 65535.0);
    writeImage(target, image);
  } catch (const ImageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(0);
  }
  std::exit(1);
}

TEST_F(ImageIo, AWriteThatFailsHalfwayKeepsTheOldFile) {
  // The file-size limit makes the data writes fail part of the way through
  // (root is not stopped by permissions, but it is by this limit). It runs
  // in a child process so the limit does not outlive the case.
  for (const char* name : {"old.pgm", "old.png", "old.tif"}) {
    SCOPED_TRACE(name);
    const std::string target = path(name);
    writeImage(target, testImage(2, 2, 8));
    // Kept as raw bytes, so the later comparison catches a rewritten file even if it would decode
    // to the same image.
    const std::string before = readBytes(target);
    EXPECT_EXIT(writeUnderSizeLimit(target), ::testing::ExitedWithCode(0), "cannot write '.*': File too large");
    EXPECT_EQ(readBytes(target), before);
    // A single entry also rules out a leftover temporary file next to the old one.
    EXPECT_EQ(listing(), (std::vector<std::string>{name}));
    // Removed so that the next name's listing again contains its own file only.
    fs::remove(target);
  }
}

// Runs in a death-test child: a write crosses the file-size limit, and the
// signal that raises ends the process the way kolt's handlers do, after
// removeTemporaryFiles, with the temporary file still open.
extern "C" void removeAndExit(int) {
  // _exit ends the process without running exit handlers or flushing streams, which must not
  // happen inside a signal handler that may have interrupted a write.
  removeTemporaryFiles();
  ::_exit(0);
}

[[noreturn]] void interruptedWrite(const std::string& target) {
  // Here the signal is caught instead of ignored, so the first write past 4096 bytes enters the
  // handler and writeImage does not get to tidy up by its ordinary error path.
  std::signal(SIGXFSZ, removeAndExit);
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  Image image{300, 300, 16, {}};
  std::mt19937 random(3);
  for (int k = 0; k < 300 * 300; ++k) image.pixels.push_back(static_cast<double>(random() & 0xFFFF) / 65535.0);
  // Should the write return normally, the exit code 1 below fails the case; code 0 comes only from
  // the handler.
  writeImage(target, image);
  std::exit(1);
}

TEST_F(ImageIo, ASignalDuringAWriteLeavesNoTemporaryFile) {
  for (const char* name : {"x.pgm", "x.png", "x.tif"}) {
    SCOPED_TRACE(name);
    // The empty pattern accepts whatever the child prints; the exit code decides.
    EXPECT_EXIT(interruptedWrite(path(name)), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(listing().empty()) << listing().front();
  }
}

TEST_F(ImageIo, OverwritesWithOrdinaryPermissions) {
  // The umask is process-wide and inherited from whoever runs the tests. Fixing it makes the
  // expected mode predictable, and it is restored right after the writes.
  const mode_t old = ::umask(022);
  writeImage(path("x.png"), testImage(3, 3, 8));
  writeImage(path("x.png"), testImage(2, 5, 16));
  ::umask(old);
  // The second image differs from the first in size and depth, so these values prove that the file
  // was replaced.
  const Image read = readImage(path("x.png"));
  EXPECT_EQ(read.rows, 2);
  EXPECT_EQ(read.bitDepth, 16);
  struct stat info {};
  ASSERT_EQ(::stat(path("x.png").c_str(), &info), 0);
  // An ordinary new file gets 0666 without the masked bits: 0666 & ~022 = 0644. A temporary file
  // created as 0600 and merely renamed would fail here.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"x.png"}));
}

}  // namespace
}  // namespace kolt
