// Multi-page TIFF for stacks: pages come back in order with their samples,
// a page that is not there is named, and a writer that is not committed
// leaves nothing behind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kolt/frontend/tiff_pages.h"
#include "temporary_folder.h"

namespace fs = std::filesystem;

namespace {

// Builds the synthetic images that the tests send through the page writer and reader; `offset`
// shifts the sample pattern so that pages differ and a swapped page shows up in the comparison.
kolt::Image page(int rows, int cols, int channels, int bitDepth, double offset) {
  kolt::Image image{rows, cols, bitDepth, std::vector<double>(static_cast<std::size_t>(rows) * cols * channels),
                    channels};
  const double peak = bitDepth == 16 ? 65535.0 : 255.0;
  for (std::size_t k = 0; k < image.pixels.size(); ++k) {
    // The ramp wraps to stay in [0, 1): with offset 0, sample 77 is 1.001 and becomes 0.001.
    const double v = std::fmod(offset + 0.013 * static_cast<double>(k), 1.0);
    // Integer depths are rounded to a storable level, so the round trip can be compared exactly:
    // at 8 bits 0.13 becomes 33/255.
    image.pixels[k] = bitDepth == 32 ? v : std::floor(v * peak + 0.5) / peak;
  }
  return image;
}

class TiffPages : public kolt::test_support::TemporaryFolderTest {};

TEST_F(TiffPages, PagesComeBackInOrder) {
  struct Case {
    int channels, bitDepth;
  };
  for (const Case c : {Case{1, 8}, Case{1, 16}, Case{3, 8}, Case{1, 32}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bitDepth) + " bits");
    const std::string path = (dir_ / "stack.tif").string();
    std::vector<kolt::Image> pages;
    {
      kolt::TiffPageWriter writer(path);
      for (int t = 0; t < 3; ++t) {
        pages.push_back(page(9, 13, c.channels, c.bitDepth, 0.1 * t));
        writer.write(pages.back());
      }
      // Commit comes before the reader opens the path; later cases replace the file of the case
      // before.
      writer.commit();
    }
    kolt::TiffPageReader reader(path);
    ASSERT_EQ(reader.pages(), 3);
    // Reading backwards shows that a page is found by its index, not by the order of calls.
    for (int t = 2; t >= 0; --t) {
      const kolt::Image back = reader.read(t);
      EXPECT_EQ(back.channels, c.channels);
      EXPECT_EQ(back.bitDepth, c.bitDepth);
      if (c.bitDepth == 32) {
        for (std::size_t k = 0; k < back.pixels.size(); ++k) {
          // 32-bit samples are stored as floats, so the expected value is the double rounded to
          // float.
          ASSERT_EQ(back.pixels[k], static_cast<double>(static_cast<float>(pages[t].pixels[k])));
        }
      } else {
        EXPECT_EQ(back.pixels, pages[t].pixels) << "page " << t;
      }
    }
    try {
      reader.read(3);
      ADD_FAILURE() << "page 4 of 3 was read";
    } catch (const kolt::ImageError& error) {
      // Indices start at 0 but the message counts from 1, so index 3 is page 4.
      EXPECT_NE(std::string(error.what()).find("page 4"), std::string::npos) << error.what();
    }
  }
}

TEST_F(TiffPages, AnUncommittedWriterLeavesNothing) {
  {
    kolt::TiffPageWriter writer((dir_ / "out.tif").string());
    writer.write(page(8, 8, 1, 8, 0));
  }
  // Checked after the writer's destructor has run; an empty folder also rules out a leftover
  // temporary file there.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
