#include "kolt/frontend/image_io.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <string>
#include <vector>

namespace kolt {
namespace {

namespace fs = std::filesystem;

class ImageIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kolt_image_io_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An 8-bit colour or grey+alpha PNG from interleaved samples, row-major.
void writeForeignPng(const std::string& path, int width, int height, png_uint_32 format,
                     const std::vector<unsigned char>& samples) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr), 0) << image.message;
}

// Distinct samples in a rows x cols column-major image, spread over the range
// so that both bytes of 16-bit samples vary.
Image testImage(int rows, int cols, int bitDepth) {
  const unsigned maxValue = bitDepth == 16 ? 65535u : 255u;
  Image image{rows, cols, bitDepth, {}};
  for (int k = 0; k < rows * cols; ++k) {
    const unsigned q = k == 0 ? 0u : k == 1 ? maxValue : (static_cast<unsigned>(k) * 40503u + 17u) % (maxValue + 1);
    image.pixels.push_back(q * (1.0 / maxValue));
  }
  return image;
}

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
  EXPECT_EQ(readBytes(path("png-inside.pgm")).substr(1, 3), "PNG");
  EXPECT_EQ(readImage(path("png-inside.pgm")).pixels, testImage(2, 3, 8).pixels);
}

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
    const std::string header = "P5\n10 1\n" + std::string(depth == 16 ? "65535" : "255") + "\n";
    ASSERT_EQ(bytes.substr(0, header.size()), header);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + header.size());
    ASSERT_EQ(bytes.size(), header.size() + values.size() * (depth / 8));
    for (std::size_t k = 0; k < values.size(); ++k) {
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
  const Image small = readImage(path("c.pgm"));
  EXPECT_EQ(small.rows, 2);
  EXPECT_EQ(small.cols, 3);
  EXPECT_EQ(small.bitDepth, 8);
  EXPECT_EQ(small.pixels, (std::vector<double>{0, 3 / 15.0, 1 / 15.0, 4 / 15.0, 2 / 15.0, 1.0}));

  // maxval above 255: two big-endian bytes per sample.
  writeBytes(path("m.pgm"), std::string("P5 2 1 1000\n") + std::string("\x03\xe8\x01\xf4", 4));
  const Image deep = readImage(path("m.pgm"));
  EXPECT_EQ(deep.bitDepth, 16);
  EXPECT_EQ(deep.pixels, (std::vector<double>{1.0, 500 * (1.0 / 1000)}));
}

TEST_F(ImageIo, LumaConvertsColourAndDropsAlpha) {
  // 1 x 3: pure red, pure green, pure blue.
  writeForeignPng(path("rgb.png"), 3, 1, PNG_FORMAT_RGB, {255, 0, 0, 0, 255, 0, 0, 0, 255});
  writeForeignPng(path("ga.png"), 2, 1, PNG_FORMAT_GA, {51, 0, 204, 255});
  writeBytes(path("rgb.ppm"), std::string("P6\n2 1\n255\n") + std::string("\xff\xff\xff\x00\x00\x00", 6));

  const Image rgb = readImage(path("rgb.png"), true);
  ASSERT_EQ(rgb.pixels.size(), 3u);
  EXPECT_DOUBLE_EQ(rgb.pixels[0], 0.2126);
  EXPECT_DOUBLE_EQ(rgb.pixels[1], 0.7152);
  EXPECT_DOUBLE_EQ(rgb.pixels[2], 0.0722);
  EXPECT_EQ(readImage(path("ga.png"), true).pixels, (std::vector<double>{51 / 255.0, 204 / 255.0}));
  const Image ppm = readImage(path("rgb.ppm"), true);
  EXPECT_EQ(ppm.pixels, (std::vector<double>{1.0, 0.0}));  // white stays exactly 1
}

TEST_F(ImageIo, ReadErrorsNameTheFileAndTheProblem) {
  writeBytes(path("text.png"), "hello, world\n");
  writeBytes(path("empty.pgm"), "");
  writeBytes(path("ascii.pgm"), "P2\n2 1\n255\n0 255\n");
  writeBytes(path("short.pgm"), std::string("P5\n4 4\n255\n") + "abc");
  writeBytes(path("maxval0.pgm"), std::string("P5\n1 1\n0\n") + "a");
  writeBytes(path("maxval70000.pgm"), std::string("P5\n1 1\n70000\n") + "ab");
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
  writeBytes(path("cut.png"), good.substr(0, good.size() / 2));
  fs::create_directory(path("folder.png"));

  const struct {
    const char* name;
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
        EXPECT_GT(std::string(e.what()).size(), expected.size());
      }
    }
  }
}

TEST_F(ImageIo, InvalidImagesAreRejectedBeforeAnyFileExists) {
  Image nanImage = testImage(2, 2, 8);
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
  EXPECT_EQ(listing(), (std::vector<std::string>{"taken.png"}));
}

// Runs in a death-test child: writes an image far larger than the file-size
// limit and exits 0 after printing the error, 1 if the write succeeded.
[[noreturn]] void writeUnderSizeLimit(const std::string& target) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{4096, 4096};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  try {
    writeImage(target, testImage(300, 300, 16));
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
  for (const char* name : {"old.pgm", "old.png"}) {
    SCOPED_TRACE(name);
    const std::string target = path(name);
    writeImage(target, testImage(2, 2, 8));
    const std::string before = readBytes(target);
    EXPECT_EXIT(writeUnderSizeLimit(target), ::testing::ExitedWithCode(0), "cannot write '.*': File too large");
    EXPECT_EQ(readBytes(target), before);
    EXPECT_EQ(listing(), (std::vector<std::string>{name}));
    fs::remove(target);
  }
}

TEST_F(ImageIo, OverwritesWithOrdinaryPermissions) {
  const mode_t old = ::umask(022);
  writeImage(path("x.png"), testImage(3, 3, 8));
  writeImage(path("x.png"), testImage(2, 5, 16));
  ::umask(old);
  const Image read = readImage(path("x.png"));
  EXPECT_EQ(read.rows, 2);
  EXPECT_EQ(read.bitDepth, 16);
  struct stat info {};
  ASSERT_EQ(::stat(path("x.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(listing(), (std::vector<std::string>{"x.png"}));
}

}  // namespace
}  // namespace kolt
