// What people meet at the edges of `kolt`: how noise levels are written, the
// inputs that are not plain photographs, where outputs go, limits on the
// files written, colour comparisons and what the help and -v say.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cli_test_support.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"

namespace {

using namespace kolt_cli_test;

// Lists what lies under `dir` at any depth, folders included, as paths relative to `dir`. Tests
// compare the whole list, so a leftover temporary file fails them as surely as a missing output.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    found.push_back(entry.path().lexically_relative(dir).string());
  }
  // The iterator gives entries in no specified order; sorting lets callers compare with a fixed
  // list.
  std::sort(found.begin(), found.end());
  return found;
}

// `grey` in three equal channels.
kolt::Image inThreeChannels(const kolt::Image& grey) {
  kolt::Image rgb = grey;
  rgb.channels = 3;
  // Channels are stored as whole planes one after another, so two more copies of the grey plane
  // make R, G and B: 24 x 24 pixels become 3 * 576 = 1728 values. The source is `grey`, not `rgb`,
  // because inserting may move the storage of `rgb`.
  for (int k = 0; k < 2; ++k) rgb.pixels.insert(rgb.pixels.end(), grey.pixels.begin(), grey.pixels.end());
  return rgb;
}

// A colour picture whose channels differ: the grey fixture, shifted per channel.
kolt::Image colourFixture(int rows, int cols) {
  kolt::Image rgb = inThreeChannels(fixture(rows, cols, 8));
  // Number of values in one plane, and so the offset from a pixel in R to the same pixel in G. The
  // cast comes first so that the product is taken in size_t.
  const std::size_t plane = static_cast<std::size_t>(rows) * cols;
  for (std::size_t k = 0; k < plane; ++k) {
    // Green is the negative of the grey picture: 0.25 becomes 0.75.
    rgb.pixels[plane + k] = 1.0 - rgb.pixels[plane + k];
    // Blue is squeezed into 0.2..0.7 and put back on a step of 1/255, so that an 8-bit file can
    // hold it exactly: 0.4 gives 0.4 * 255 = 102, stored as 102 / 255.
    rgb.pixels[2 * plane + k] = std::round(255 * (0.5 * rgb.pixels[2 * plane + k] + 0.2)) / 255;
  }
  return rgb;
}

// A 32-bit floating-point grey TIFF of `pages` pages, written by libtiff.
void writeFloatTiff(const std::string& path, const kolt::Image& image, int pages = 1) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  // A failed ASSERT leaves this helper but not the test that called it, which then runs on without
  // the file.
  ASSERT_NE(tif, nullptr);
  std::vector<float> line(static_cast<std::size_t>(image.cols));
  // TIFFWriteDirectory ends a page and starts an empty directory, so the tags have to be set again
  // for the next one.
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.cols));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.rows));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    for (int r = 0; r < image.rows; ++r) {
      // Pixels are stored column by column and scanlines run along a row, so the row is gathered
      // with a stride of `rows`. The cast to float keeps NaN and the infinities.
      for (int c = 0; c < image.cols; ++c) line[c] = static_cast<float>(image.pixels[r + c * image.rows]);
      ASSERT_GE(TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(r), 0), 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
}

// Covers lists with spaces, refusals that repeat the text as typed, and the note on weak noise.
// The single quotes inside the arguments are for the shell, which hands kolt the list as one
// argument.
TEST_F(KoltCli, NoiseLevelsAreReadAsWrittenAndMessagesQuoteThem) {
  kolt::writeImage(path("colour.png"), colourFixture(24, 24));
  kolt::writeImage(path("grey.png"), fixture(24, 24, 8));
  // Spaces after the commas, as people write lists.
  const Result spaced = kolt("denoise colour.png spaced.png --sigma '10, 12, 14'");
  ASSERT_EQ(spaced.status, 0) << spaced.err;
  ASSERT_EQ(kolt("denoise colour.png plain.png --sigma 10,12,14").status, 0);
  // Reading the spaces must not change the levels, so the two results have to agree pixel for
  // pixel.
  EXPECT_EQ(kolt::readImageFile(path("spaced.png")).pixels, kolt::readImageFile(path("plain.png")).pixels);

  // In the expected messages a list is quoted and a lone number is not: '10,1e300,10' but 1e300.
  // Several commands are tried because each has its own --sigma option.
  const struct {
    const char* args;
    const char* message;
  } refused[] = {
      {"denoise colour.png o.png --sigma '10, x, 10'",
       "--sigma must be a positive number for each of R, G and B, was '10, x, 10'"},
      {"denoise colour.png o.png --sigma '10, 10'", "one number or three (R,G,B) separated by commas, was '10, 10'"},
      {"denoise grey.png o.png --sigma 1e300", "--sigma too large: sigma is at most 25500 on the 0..255 scale, was 1e300"},
      {"denoise colour.png o.png --sigma 10,1e300,10",
       "--sigma too large: sigma is at most 25500 on the 0..255 scale for each of R, G and B, was '10,1e300,10'"},
      {"noise grey.png o.png --sigma 1e300", "--sigma too large"},
      {"demo --out o --sigma 1e300", "--sigma too large"},
      {"profiles --sigma 1e300", "--sigma too large"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.args);
    const Result result = kolt(r.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    // The rule is the user's setting, not one derived from it.
    EXPECT_EQ(result.err.find("matchThreshold"), std::string::npos) << result.err;
    // The cases share the name o.png and nothing deletes it, so a file written by one case would
    // also fail those after it.
    EXPECT_FALSE(fs::exists(path("o.png")));
  }

  // The 0..255 scale note looks at each channel's level.
  const Result weak = kolt("denoise colour.png weak.png --sigma 0.5,20,20");
  // A weak level is remarked on but still accepted. Only R is below the mark here, so the note
  // must name R and leave G out.
  ASSERT_EQ(weak.status, 0) << weak.err;
  EXPECT_NE(weak.err.find("note: --sigma is on the 0..255 scale; 0.5 (R) is very weak noise"), std::string::npos)
      << weak.err;
  EXPECT_EQ(weak.err.find("(G)"), std::string::npos) << weak.err;
}

// With equal channels, three levels act as one: their root mean square. The test denoises once
// with that number and expects the same pixels from the three levels, for a lone input and for
// several.
TEST_F(KoltCli, EqualChannelsTakeThreeLevelsAsTheGreyPathUsesThem) {
  kolt::Image grey = fixture(32, 32, 8);
  for (std::size_t k = 0; k < grey.pixels.size(); ++k) {
    // Adds a repeatable error of -20 to 20 steps of 1/255: k = 0 gives -20 and k = 1 gives 7919 %
    // 41 - 20 = -14. Clamping and rounding keep the values on 8-bit steps, so that the PNG stores
    // them unchanged.
    grey.pixels[k] = std::round(255 * std::clamp(grey.pixels[k] + (static_cast<double>((k * 7919) % 41) - 20) / 255.0, 0.0, 1.0)) / 255;
  }
  kolt::writeImage(path("equal.png"), inThreeChannels(grey));
  kolt::writeImage(path("equal2.png"), inThreeChannels(grey));
  // (400 + 625 + 900) / 3 = 641.67, whose root is about 25.33, the figure expected in the message
  // below.
  const double rms = std::sqrt((20.0 * 20 + 25 * 25 + 30 * 30) / 3);
  ASSERT_EQ(kolt("denoise equal.png rms.png --sigma " + std::to_string(rms)).status, 0);

  const Result single = kolt("denoise equal.png three.png --sigma 20,25,30");
  ASSERT_EQ(single.status, 0) << single.err;
  EXPECT_NE(single.err.find("has three equal channels and is denoised as grey, at sigma 25.33"), std::string::npos)
      << single.err;
  EXPECT_EQ(kolt::readImageFile(path("three.png")).pixels, kolt::readImageFile(path("rms.png")).pixels);

  const Result batch = kolt("denoise equal.png equal2.png --out-dir out --sigma 20,25,30");
  ASSERT_EQ(batch.status, 0) << batch.err;
  // equal2.png holds the same picture as equal.png, so the single run's result serves as reference
  // for the second file of the batch too.
  EXPECT_EQ(kolt::readImageFile(path("out/equal2.png")).pixels, kolt::readImageFile(path("rms.png")).pixels);
}

TEST_F(KoltCli, TiffInputsThatAreNotOnePlainImageAreSaidSo) {
  kolt::Image image = fixture(24, 24, 32);
  writeFloatTiff(path("pages.tif"), image, 3);
  const Result pages = kolt("denoise pages.tif out.tif --sigma 10");
  ASSERT_EQ(pages.status, 0) << pages.err;
  EXPECT_NE(pages.err.find("note: 'pages.tif' holds 3 pages; only the first is denoised"), std::string::npos)
      << pages.err;

  // A value that is not finite is the file's fault: exit 1, naming the pixel,
  // and no warning about the range first.
  const struct {
    double value;
    const char* shown;
  } cases[] = {{std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {std::numeric_limits<double>::infinity(), "Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Index 2 + 4 * 24 = 98 is row 2, column 4 from zero, which the message counts from one. Each
    // case overwrites the same pixel, so the file holds one bad value at a time.
    image.pixels[2 + 4 * 24] = c.value;  // row 3, column 5
    writeFloatTiff(path("bad.tif"), image);
    const Result r = kolt("denoise bad.tif bad-out.tif --sigma 10");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'bad.tif' holds a value that is not finite: the pixel at row 3, column 5 (counting from 1) "
                         "is " + std::string(c.shown) + ";"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("bad-out.tif")));
  }
}

TEST_F(KoltCli, OutputsGoWhereTheyAreAskedAndNowhereElse) {
  fs::create_directories(path("work/real"));
  kolt::writeImage(path("work/in.png"), fixture(24, 24, 8));

  const Result escape = kolt("denoise work/in.png --out-dir work/out --suffix /../../escaped --sigma 10");
  EXPECT_EQ(escape.status, 2);
  EXPECT_NE(escape.err.find("--suffix must not contain '/'"), std::string::npos) << escape.err;
  // A suffix with a slash could climb out of the output folder. The unchanged listing shows that
  // not even work/out was created before the refusal.
  EXPECT_EQ(names(path("work")), (std::vector<std::string>{"in.png", "real"}));

  // A link is followed: the file it names is replaced, the link stays.
  fs::create_symlink("real/target.png", path("work/link.png"));
  // The link's target is relative to the link's own folder, so it means work/real/target.png,
  // which does not exist until this run creates it.
  const Result linked = kolt("denoise work/in.png work/link.png --sigma 10");
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(path("work/link.png")));
  EXPECT_EQ(kolt::readImageFile(path("work/real/target.png")).rows, 24);
  // The full listing also rules out a temporary file left beside the link or beside its target.
  EXPECT_EQ(names(path("work")), (std::vector<std::string>{"in.png", "link.png", "real", "real/target.png"}));
}

TEST_F(KoltCli, AFileSizeLimitLeavesNoFileAndNoPartialSet) {
  kolt::Image noisy = fixture(200, 200, 8);
  // Scatters the values over 251 levels, which compresses badly, so the output outgrows the limit.
  for (std::size_t k = 0; k < noisy.pixels.size(); ++k) noisy.pixels[k] = static_cast<double>((k * 7919) % 251) / 255.0;
  kolt::writeImage(path("in.png"), noisy);
  // 8 KiB: less than the denoised picture needs.
  const Result one = kolt("denoise in.png out.png --sigma 20", "ulimit -f 8 && ");
  EXPECT_EQ(one.status, 1) << one.err;
  // By default a process that passes the file size limit is killed by SIGXFSZ. Status 1 with this
  // system message requires that the write fails with an error which kolt then reports.
  EXPECT_NE(one.err.find("File too large"), std::string::npos) << one.err;
  // The two text files hold the output captured from kolt; neither out.png nor a partial file may
  // join them.
  EXPECT_EQ(names(dir_), (std::vector<std::string>{"in.png", "stderr.txt", "stdout.txt"}));

  // 150 KiB: enough for three of the demo's pictures, not for the comparison.
  const Result demo = kolt("demo --out demo", "ulimit -f 150 && ");
  EXPECT_EQ(demo.status, 1) << demo.err;
  // The pictures that did fit must be gone again. The folder itself has to exist, since listing a
  // missing one would throw.
  EXPECT_EQ(names(path("demo")), std::vector<std::string>{});
}

TEST_F(KoltCli, CompareTakesColourTogetherAndChannelByChannel) {
  const kolt::Image a = colourFixture(24, 24);
  kolt::Image b = a;
  for (std::size_t k = 0; k < b.pixels.size(); ++k) {
    // k / 576 is the channel number, so errors of -4 to 4 steps are multiplied by 1 in R, 2 in G
    // and 3 in B. The channels then have different figures, and swapped ones would be noticed.
    b.pixels[k] = std::clamp(b.pixels[k] + (static_cast<double>((k * 31) % 9) - 4) / 255.0 * static_cast<double>(1 + k / 576),
                             0.0, 1.0);
  }
  kolt::writeImage(path("a.png"), a);
  kolt::writeImage(path("b.png"), b);
  // Writing rounds the pixels, so the expected figures come from the files as read back, which is
  // what kolt sees.
  const kolt::Image ra = kolt::readImageFile(path("a.png")), rb = kolt::readImageFile(path("b.png"));
  const Result r = kolt("compare a.png b.png");
  ASSERT_EQ(r.status, 0) << r.err;
  // The tolerance of 0.006 admits a figure printed to two decimals, which is off by at most 0.005;
  // 6e-5 does the same for four decimals. The overall PSNR pools the errors of the three planes.
  EXPECT_NEAR(numberAfter(r.out, "PSNR:"), kolt::psnr(ra.pixels, rb.pixels), 0.006) << r.out;
  const std::size_t plane = 24 * 24;
  double ssimSum = 0;
  for (int c = 0; c < 3; ++c) {
    const std::vector<double> pa(ra.pixels.begin() + c * plane, ra.pixels.begin() + (c + 1) * plane);
    const std::vector<double> pb(rb.pixels.begin() + c * plane, rb.pixels.begin() + (c + 1) * plane);
    const std::string channel = std::string(1, "RGB"[c]);
    // The pattern skips the overall figure, enters the parentheses and takes the number after the
    // channel's letter.
    EXPECT_NEAR(numberAfter(r.out, "PSNR: [^(]*\\(.*" + channel), kolt::psnr(pa, pb), 0.006) << r.out;
    const double s = kolt::ssim(pa, pb, 24, 24);
    EXPECT_NEAR(numberAfter(r.out, "SSIM: [^(]*\\(.*" + channel), s, 6e-5) << r.out;
    ssimSum += s;
  }
  // Unlike PSNR, the overall SSIM is the mean of the three channel values.
  EXPECT_NEAR(numberAfter(r.out, "SSIM:"), ssimSum / 3, 6e-5) << r.out;

  kolt::writeImage(path("grey.png"), fixture(24, 24, 8));
  const Result mixed = kolt("compare a.png grey.png");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("--luma"), std::string::npos) << mixed.err;
  EXPECT_EQ(kolt("compare a.png grey.png --luma").status, 0);
}

TEST_F(KoltCli, HelpSaysWhatKoltIsAndVerboseWritesNumbersAsPeopleDo) {
  const Result help = kolt("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* phrase : {"grey or colour", "two stages", "Wiener"}) {
    EXPECT_NE(help.out.find(phrase), std::string::npos) << phrase << "\n" << help.out;
  }
  kolt::writeImage(path("in.png"), fixture(24, 24, 8));
  // Neither 2.95 nor 0.1 is exact in binary; printed with 17 digits, 0.1 would read
  // 0.10000000000000001. The line break in the expected text makes sure that no digits follow.
  const Result verbose = kolt("denoise in.png out.png --sigma 25 -v --set kaiserBeta=2.95 --set wienerKaiserBeta=0.1");
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.out.find("kaiserBeta=2.95\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("wienerKaiserBeta=0.1\n"), std::string::npos) << verbose.out;
}

}  // namespace
