// TIFF files that are damaged, cut short or crafted: each is refused with a
// message saying so, before any buffer of its declared size exists.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "file_test_support.h"
#include "kolt/frontend/image_io.h"
#include "sanitized_build.h"

namespace kolt {
namespace {

namespace fs = std::filesystem;

using namespace file_test;

class TiffIo : public TemporaryFolderTest {};

struct Header {
  std::uint32_t width, height;
  std::uint16_t samplesPerPixel = 1, bitsPerSample = 8;
  std::uint16_t compression = COMPRESSION_NONE;
  std::uint32_t tile = 0;          // tile side, 0 for strips
  std::uint32_t rowsPerStrip = 0;  // 0: the whole image in one strip
};

// A TIFF of `header` whose strips or tiles are written as they are given
// (`data` for each), without the codec: what a crafted file holds.
void writeRawTiff(const std::string& path, const Header& h, const std::string& data) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, h.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, h.samplesPerPixel);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, h.bitsPerSample);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, h.samplesPerPixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (h.samplesPerPixel == 4) {
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  TIFFSetField(tif, TIFFTAG_COMPRESSION, h.compression);
  if (h.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, h.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, h.tile);
    for (std::uint32_t k = 0; k < TIFFNumberOfTiles(tif); ++k) {
      ASSERT_GE(TIFFWriteRawTile(tif, k, const_cast<char*>(data.data()), static_cast<tmsize_t>(data.size())), 0);
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h.rowsPerStrip != 0 ? h.rowsPerStrip : h.height);
    for (std::uint32_t k = 0; k < TIFFNumberOfStrips(tif); ++k) {
      ASSERT_GE(TIFFWriteRawStrip(tif, k, const_cast<char*>(data.data()), static_cast<tmsize_t>(data.size())), 0);
    }
  }
  TIFFClose(tif);
}

// A real grey TIFF of a smooth gradient, encoded by libtiff's codec.
void writeTiff(const std::string& path, Header h) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, h.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, h.compression);
  std::vector<unsigned char> line(h.width);
  if (h.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, h.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, h.tile);
    std::vector<unsigned char> tile(static_cast<std::size_t>(TIFFTileSize(tif)));
    for (std::uint32_t y = 0; y < h.height; y += h.tile) {
      for (std::uint32_t x = 0; x < h.width; x += h.tile) {
        for (std::size_t k = 0; k < tile.size(); ++k) tile[k] = static_cast<unsigned char>(x + y + k % h.tile);
        ASSERT_GE(TIFFWriteTile(tif, tile.data(), x, y, 0, 0), 0);
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h.rowsPerStrip != 0 ? h.rowsPerStrip : h.height);
    for (std::uint32_t r = 0; r < h.height; ++r) {
      for (std::uint32_t c = 0; c < h.width; ++c) line[c] = static_cast<unsigned char>(2 * r + c);
      ASSERT_GE(TIFFWriteScanline(tif, line.data(), r, 0), 0);
    }
  }
  TIFFClose(tif);
}

// Sets the stored size of the last strip or tile of the little-endian TIFF
// at `path`, as a file cut short after its directory (or a writer that lied)
// shows it: ending beyond the file's end, or holding half of its data.
enum class Cut { beyondTheEnd, half };
void cutLastStrile(const std::string& path, Cut cut) {
  std::string file = readBytes(path);
  ASSERT_EQ(file.substr(0, 4), std::string("II*\0", 4));
  auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(file[at])) | std::uint8_t(file[at + 1]) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t ifd = u32(4);
  for (std::uint32_t e = 0; e < u16(ifd); ++e) {
    const std::size_t entry = ifd + 2 + 12 * e;
    const std::uint32_t tag = u16(entry), type = u16(entry + 2), count = u32(entry + 4);
    if (tag != TIFFTAG_STRIPBYTECOUNTS && tag != TIFFTAG_TILEBYTECOUNTS) continue;
    const std::size_t size = type == TIFF_SHORT ? 2 : 4;
    const std::size_t values = count * size <= 4 ? entry + 8 : u32(entry + 8);
    const std::size_t at = values + (count - 1) * size;
    const std::uint32_t old = size == 2 ? u16(at) : u32(at);
    const std::uint32_t value = cut == Cut::half ? old / 2 : static_cast<std::uint32_t>(file.size());
    for (std::size_t b = 0; b < size; ++b) file[at + b] = static_cast<char>(value >> (8 * b));
    writeBytes(path, file);
    return;
  }
  FAIL() << "no byte counts in " << path;
}

struct Crafted {
  const char* name;
  Header header;
  std::string data;      // each strip's or tile's stored bytes
  const char* expected;  // in the message
};

std::vector<Crafted> craftedFiles() {
  const std::string few(40, '\x5a');
  return {
      // A codec whose expansion has no bound: a 16384 x 16384 image over 40 bytes.
      {"jpeg.tif", {16384, 16384, 1, 8, COMPRESSION_JPEG}, few, "damaged or hostile file: its strip 1 declares"},
      {"zstd.tif", {16384, 16384, 4, 16, COMPRESSION_ZSTD}, few, "damaged or hostile file: its strip 1 declares"},
      {"unknown.tif", {16384, 16384, 1, 8, 60000}, few, "compression scheme 60000, which this build"},
      // Tiles far larger than the 16 x 16 image.
      {"tiles.tif", {16, 16, 1, 8, COMPRESSION_NONE, 65520}, few, "its tiles of 65520 x 65520 pixels are larger"},
      {"tiles-rgba16.tif", {16, 16, 4, 16, COMPRESSION_ADOBE_DEFLATE, 65520}, few, "are larger than the 16 x 16 image"},
  };
}

bool configured(std::uint16_t compression) { return compression > 50000 || TIFFIsCODECConfigured(compression) != 0; }

TEST_F(TiffIo, CraftedHeadersAreRefusedBeforeAllocating) {
  for (const Crafted& c : craftedFiles()) {
    SCOPED_TRACE(c.name);
    if (!configured(c.header.compression)) continue;
    writeRawTiff(path(c.name), c.header, c.data);
    ASSERT_LT(fs::file_size(path(c.name)), 1000u);
    try {
      readImageFile(path(c.name));
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST_F(TiffIo, CraftedHeadersTakeLittleMemory) {
#ifdef KOLT_SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  for (const Crafted& c : craftedFiles()) {
    SCOPED_TRACE(c.name);
    if (!configured(c.header.compression)) continue;
    writeRawTiff(path(c.name), c.header, c.data);
    EXPECT_EXIT(readUnderMemoryLimit(path(c.name), c.expected), ::testing::ExitedWithCode(0), "");
  }
#endif
}

TEST_F(TiffIo, DataThatDoesNotCoverTheImageIsDamagedOrTruncated) {
  struct Case {
    const char* name;
    Header header;
    Cut cut;  // of the last strip or tile
    const char* expected;
  };
  const Case cases[] = {
      // libjpeg fills what is missing with a warning; that is not an image.
      {"short-jpeg.tif", {64, 64, 1, 8, COMPRESSION_JPEG}, Cut::half, "is a damaged TIFF file: JPEGLib: "},
      {"cut-tiles.tif", {64, 64, 1, 8, COMPRESSION_NONE, 16}, Cut::beyondTheEnd, "is truncated: its tile 16 of 16 ends at byte"},
      {"cut-strips.tif", {64, 64, 1, 8, COMPRESSION_LZW, 0, 8}, Cut::beyondTheEnd, "is truncated: its strip 8 of 8 ends at byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!configured(c.header.compression)) continue;
    writeTiff(path(c.name), c.header);
    EXPECT_EQ(readImageFile(path(c.name)).pixels.size(), 64u * 64u);  // whole, it reads
    cutLastStrile(path(c.name), c.cut);
    try {
      readImageFile(path(c.name));
      ADD_FAILURE() << "no exception";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + path(c.name) + "' " + c.expected), std::string::npos) << e.what();
    }
  }
}

// Reads `file` in a child process limited to 256 MiB of address space (not
// under the sanitizers, which reserve more) and five seconds: its status is 0
// when the read succeeded or refused the file with an ImageError.
int readInChild(const std::string& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
#ifndef KOLT_SANITIZED
    const rlimit limit{256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
    ::alarm(5);
    try {
      readImageFile(file);
    } catch (const ImageError&) {
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(TiffIo, DamagedCopiesOfRealFilesAreReadOrRefusedInLittleMemory) {
  // Each layout's file with a few bytes changed at random (a fixed seed):
  // every copy is read or refused, none crashes, hangs or takes gigabytes.
  const Header layouts[] = {
      {64, 48, 1, 8, COMPRESSION_LZW, 0, 8},
      {64, 48, 1, 8, COMPRESSION_ADOBE_DEFLATE, 16},
      {64, 48, 1, 8, COMPRESSION_JPEG, 0, 16},
      {64, 48, 1, 8, COMPRESSION_JPEG, 32},
      {64, 48, 1, 8, COMPRESSION_NONE, 16},
  };
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  int copies = 0;
  for (const Header& layout : layouts) {
    if (!configured(layout.compression)) continue;
    writeTiff(path("real.tif"), layout);
    const std::string real = readBytes(path("real.tif"));
    for (int copy = 0; copy < 40; ++copy, ++copies) {
      std::string damaged = real;
      for (int k = 0, changes = 1 + next() % 4; k < changes; ++k) {
        damaged[next() % damaged.size()] = static_cast<char>(next() >> 24);
      }
      writeBytes(path("damaged.tif"), damaged);
      ASSERT_EQ(readInChild(path("damaged.tif")), 0) << "copy " << copy << " of layout " << layout.compression;
    }
  }
  EXPECT_GE(copies, 120);
}

TEST_F(TiffIo, TilesUpToTheUsualSizeOnASmallImageAreRead) {
  // Writers commonly keep 256 x 256 tiles whatever the image's size.
  writeTiff(path("small.tif"), {40, 30, 1, 8, COMPRESSION_ADOBE_DEFLATE, 256});
  const Image image = readImageFile(path("small.tif"));
  EXPECT_EQ(image.rows, 30);
  EXPECT_EQ(image.cols, 40);
  EXPECT_DOUBLE_EQ(image.pixels[1 + 2 * 30], 2 / 255.0);  // row 1, column 2
}

TEST_F(TiffIo, PagesAreCounted) {
  TIFF* tif = TIFFOpen(path("pages.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const unsigned char line[4] = {1, 2, 3, 4};
  for (int page = 0; page < 3; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    for (std::uint32_t r = 0; r < 2; ++r) TIFFWriteScanline(tif, const_cast<unsigned char*>(line), r, 0);
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  EXPECT_EQ(readImageHeader(path("pages.tif")).pages, 3);
  EXPECT_EQ(readImageFile(path("pages.tif")).pages, 3);
  writeTiff(path("one.tif"), {4, 2});
  EXPECT_EQ(readImageFile(path("one.tif")).pages, 1);
}

}  // namespace
}  // namespace kolt
