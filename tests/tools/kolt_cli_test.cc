// Runs the built `kolt` program as a user would and checks its files, its
// messages and its exit status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <tiffio.h>

#include "cli_test_support.h"
#include "kolt/core/cpu_count.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise_profile.h"
#include "sanitized_build.h"

// Passed by startKolt to posix_spawn, so that the child gets this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace kolt_cli_test;


// ---------------------------------------------------------------------------
// Round trips through noise, denoise and compare in every file kind.

struct FileKind {
  // Without the dot; the test adds it to the file names, and the suite puts it in the test's name.
  const char* extension;
  // Bits per sample; 32 stands for floating point, which is tried in TIFF alone.
  int bitDepth;
};

// Joins the helpers of KoltCli with a FileKind parameter, so that one test body runs once for each
// format and depth listed below.
class KoltCliRoundTrip : public KoltCli, public ::testing::WithParamInterface<FileKind> {};

// Takes one picture through three commands, each reading what an earlier one wrote. The sizes
// differ (40 rows, 48 columns) so that swapped dimensions would show.
TEST_P(KoltCliRoundTrip, NoiseDenoiseCompareKeepSizeFormatAndDepth) {
  const auto [ext, depth] = GetParam();
  const std::string clean = std::string("clean.") + ext, noisy = std::string("noisy.") + ext,
                    denoised = std::string("denoised.") + ext;
  kolt::writeImage(path(clean), fixture(40, 48, depth));

  const Result n = kolt("noise " + clean + " " + noisy + " --sigma 20 --seed 5");
  ASSERT_EQ(n.status, 0) << n.err;
  const Result d = kolt("denoise " + noisy + " " + denoised + " --sigma 20");
  ASSERT_EQ(d.status, 0) << d.err;

  const kolt::Image out = kolt::readImage(path(denoised));
  EXPECT_EQ(out.rows, 40);
  EXPECT_EQ(out.cols, 48);
  EXPECT_EQ(out.bitDepth, depth);
  // P5 opens a binary PGM. Comparing two truth values checks both ways: a .pgm output must start
  // with it, and an output of another kind must not.
  EXPECT_EQ(readFile(path(denoised)).substr(0, 2) == "P5", std::string(ext) == "pgm");

  const Result before = kolt("compare " + clean + " " + noisy);
  const Result after = kolt("compare " + clean + " " + denoised);
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(after.status, 0) << after.err;
  const double noisyPsnr = numberAfter(before.out, "PSNR:");
  // Noise of standard deviation 20 on a 255 scale gives 20 * log10(255 / 20), about 22.1 dB. The
  // margin of 1 dB leaves room for the random draw and for clipping at the ends of the range.
  EXPECT_NEAR(noisyPsnr, 20 * std::log10(255.0 / 20), 1.0) << before.out;
  // A gain of 3 dB means that denoising at least halves the mean squared error.
  EXPECT_GT(numberAfter(after.out, "PSNR:"), noisyPsnr + 3) << after.out;
  EXPECT_GT(numberAfter(after.out, "SSIM:"), numberAfter(before.out, "SSIM:")) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, KoltCliRoundTrip,
                         ::testing::Values(FileKind{"png", 8}, FileKind{"png", 16}, FileKind{"pgm", 8},
                                           FileKind{"pgm", 16}, FileKind{"tif", 8}, FileKind{"tif", 16},
                                           FileKind{"tif", 32}),
                         [](const ::testing::TestParamInfo<FileKind>& kind) {
                           // Gives names such as png8 or tif32. GoogleTest needs them to be unique
                           // and made of letters, digits and underscores.
                           return std::string(kind.param.extension) + std::to_string(kind.param.bitDepth);
                         });

// Compares whole files, not just pixels: the same seed must give the same bytes, and another seed
// must change them.
TEST_F(KoltCli, NoiseIsReproducibleFromItsSeed) {
  kolt::writeImage(path("clean.png"), fixture(24, 24, 8));
  ASSERT_EQ(kolt("noise clean.png a.png --sigma 10 --seed 3").status, 0);
  ASSERT_EQ(kolt("noise clean.png b.png --sigma 10 --seed 3").status, 0);
  ASSERT_EQ(kolt("noise clean.png c.png --sigma 10 --seed 4").status, 0);
  EXPECT_EQ(readFile(path("a.png")), readFile(path("b.png")));
  EXPECT_NE(readFile(path("a.png")), readFile(path("c.png")));
}

// Two ways of asking for the same thing must give identical files. The comparisons also vary
// --threads, so they require that the number of threads leaves the result unchanged.
TEST_F(KoltCli, SettingsReachTheDenoiser) {
  kolt::writeImage(path("clean.png"), fixture(40, 40, 8));
  ASSERT_EQ(kolt("noise clean.png noisy.png --sigma 25").status, 0);
  ASSERT_EQ(kolt("denoise noisy.png default.png --sigma 25").status, 0);
  ASSERT_EQ(kolt("denoise noisy.png dct.png --sigma 25 --profile dct").status, 0);
  ASSERT_EQ(kolt("denoise noisy.png set.png --sigma 25 --set transform=dct --threads 2").status, 0);
  // The dct profile is the default one on another transform.
  EXPECT_NE(readFile(path("default.png")), readFile(path("dct.png")));
  EXPECT_EQ(readFile(path("dct.png")), readFile(path("set.png")));
  // The exact engine by flag or by setting.
  ASSERT_EQ(kolt("denoise noisy.png exact.png --sigma 25 --exact").status, 0);
  ASSERT_EQ(kolt("denoise noisy.png setexact.png --sigma 25 --set exact=true --threads 3").status, 0);
  EXPECT_EQ(readFile(path("exact.png")), readFile(path("setexact.png")));
}

// With 6 rows the image is smaller than the usual block of 8, so the block shrinks to the shorter
// side. That is a remark on standard error, not a failure.
TEST_F(KoltCli, FitsTheBlockToAnImageSmallerThanItAndSaysSo) {
  kolt::writeImage(path("small.png"), fixture(6, 30, 8));
  const Result r = kolt("denoise small.png out.png --sigma 20");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("using 6 x 6 blocks on the DCT"), std::string::npos) << r.err;
  EXPECT_EQ(kolt::readImage(path("out.png")).rows, 6);
}

TEST_F(KoltCli, EstimatesSigmaWhenNotGivenAndSaysSo) {
  // 96 x 96 pixels give the estimate enough data to come within 2 of the true level of 20.
  kolt::writeImage(path("clean.png"), fixture(96, 96, 16));
  ASSERT_EQ(kolt("noise clean.png noisy.png --sigma 20").status, 0);
  // Without --sigma it estimates and denoises; --estimate-sigma only estimates.
  for (const char* args : {"noisy.png out.png", "noisy.png --estimate-sigma"}) {
    const Result r = kolt(std::string("denoise ") + args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(numberAfter(r.out, "estimated noise sigma:"), 20.0, 2.0) << r.out;
    EXPECT_NE(r.out.find("(0..255 scale)"), std::string::npos) << r.out;
    // The expected value comes from the arguments: "noisy.png out.png" has no "estimate" in it, so
    // out.png must exist; with --estimate-sigma it must not.
    EXPECT_EQ(fs::exists(path("out.png")), std::string(args).find("estimate") == std::string::npos) << args;
    // Otherwise the file from the first run would still be there when the second is checked for
    // writing none. Removing a missing file is no error.
    fs::remove(path("out.png"));
  }
}

// Builds a picture whose channels have little in common, checks that denoising keeps them apart
// with one level or three, then tries estimation, --luma and the combinations that are refused.
TEST_F(KoltCli, ColourIsDenoisedInColourWithOneSigmaOrThree) {
  const int side = 24;
  std::string ppm = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  // Three bytes per pixel: R climbs from 0 to 199 and starts again, G is constant at 60, and B
  // cycles through 0, 30, ... 180. Values above 127 pass through char with their bits unchanged.
  for (int k = 0; k < side * side; ++k) ppm += {static_cast<char>(k % 200), char(60), static_cast<char>(k % 7 * 30)};
  std::ofstream(path("colour.ppm"), std::ios::binary) << ppm;
  const kolt::Image input = kolt::readImageFile(path("colour.ppm"));

  for (const char* sigma : {"10", "8,10,12"}) {
    const Result r = kolt(std::string("denoise colour.ppm out.ppm --sigma ") + sigma);
    ASSERT_EQ(r.status, 0) << r.err;
    const kolt::Image out = kolt::readImageFile(path("out.ppm"));
    EXPECT_EQ(out.channels, 3);
    // Each channel stays near its own input (R, G and B differ a lot here).
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    for (int c = 0; c < 3; ++c) {
      // Sums the absolute differences to the channel's own input and to the next channel's: R
      // against G, G against B, B against R. If planes were swapped or mixed, `own` would no
      // longer be clearly the smaller.
      double own = 0, other = 0;
      for (std::size_t k = 0; k < plane; ++k) {
        own += std::abs(out.pixels[c * plane + k] - input.pixels[c * plane + k]);
        other += std::abs(out.pixels[c * plane + k] - input.pixels[((c + 1) % 3) * plane + k]);
      }
      EXPECT_LT(own, other) << "channel " << c << " with --sigma " << sigma;
    }
  }
  // No --sigma, so a level is estimated for each channel; the output line has to say that the
  // figures are in R, G, B order.
  const Result estimated = kolt("denoise colour.ppm out.png");
  EXPECT_EQ(estimated.status, 0) << estimated.err;
  EXPECT_NE(estimated.out.find("(R,G,B; 0..255 scale)"), std::string::npos) << estimated.out;

  const Result luma = kolt("denoise colour.ppm grey.png --sigma 10 --luma");
  ASSERT_EQ(luma.status, 0) << luma.err;
  EXPECT_EQ(kolt::readImageFile(path("grey.png")).channels, 1);

  kolt::writeImage(path("grey-in.png"), fixture(24, 24, 8));
  struct Refused {
    const char* args;
    const char* message;
  };
  // Three levels need three channels to apply to, so they are refused both for a grey file and for
  // a colour file that --luma turns grey.
  const Refused refused[] = {
      {"denoise colour.ppm o.png --sigma 10,12", "one number or three (R,G,B)"},
      {"denoise colour.ppm o.png --sigma 10,12,0", "--sigma must be a positive number"},
      {"denoise colour.ppm o.png --sigma 10,12,14,16", "one number or three (R,G,B)"},
      {"denoise grey-in.png o.png --sigma 10,12,14", "needs a colour image"},
      {"denoise colour.ppm o.png --sigma 10,12,14 --luma", "needs a colour image"},
      {"denoise colour.ppm o.png --sigma 10 --exact", "--exact runs grey images only"},
  };
  for (const Refused& r : refused) {
    const Result result = kolt(r.args);
    // Any failure status will do here; the message tells which rule refused the command.
    EXPECT_NE(result.status, 0) << r.args;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << r.args << ": " << result.err;
    EXPECT_FALSE(fs::exists(path("o.png"))) << r.args;
  }
}

TEST_F(KoltCli, CompareReportsIdenticalImagesAndRefusesDifferentSizes) {
  // The four files serve separate cases: b.pgm is the picture of a.png at 16 bits, c.png has rows
  // and columns exchanged, and tiny.png is 8 x 8. Rounding to 8 bits moves a value by at most half
  // of 1/255, which puts the PSNR of the first two near 54 dB or above, clear of the bound of 50.
  kolt::writeImage(path("a.png"), fixture(20, 30, 8));
  kolt::writeImage(path("b.pgm"), fixture(20, 30, 16));
  kolt::writeImage(path("c.png"), fixture(30, 20, 8));
  kolt::writeImage(path("tiny.png"), fixture(8, 8, 8));

  const Result same = kolt("compare a.png a.png");
  EXPECT_EQ(same.status, 0);
  // Identical images have a mean squared error of zero, so the ratio is infinite and is printed as
  // inf.
  EXPECT_NE(same.out.find("PSNR: inf"), std::string::npos) << same.out;
  // An 8-bit and a 16-bit file of the same picture differ only by rounding.
  EXPECT_GT(numberAfter(kolt("compare a.png b.pgm").out, "PSNR:"), 50.0);
  // At 8 x 8 pixels kolt gives no SSIM; it has to say so in place of a number.
  EXPECT_NE(kolt("compare tiny.png tiny.png").out.find("SSIM: n/a"), std::string::npos);

  const Result mismatch = kolt("compare a.png c.png");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("same size"), std::string::npos) << mismatch.err;
  // Sizes are given as columns x rows, so 30 x 20 is a.png, made with 20 rows and 30 columns.
  EXPECT_NE(mismatch.err.find("30 x 20"), std::string::npos) << mismatch.err;
}

// Without options the command describes the profiles by name; with a level and a profile it prints
// that profile's settings and leaves the others out.
TEST_F(KoltCli, ProfilesListsEveryProfileAndItsSettings) {
  const Result names = kolt("profiles");
  ASSERT_EQ(names.status, 0);
  for (const char* p : {"default:", "quality:", "dct:", "fast:", "large:"}) {
    EXPECT_NE(names.out.find(p), std::string::npos) << p;
  }
  // Setting values must stay out of the plain list.
  EXPECT_EQ(names.out.find("searchRadius="), std::string::npos);
  const Result settings = kolt("profiles --sigma 25 --profile fast");
  ASSERT_EQ(settings.status, 0);
  EXPECT_NE(settings.out.find("fullSearchPeriod="), std::string::npos) << settings.out;
  EXPECT_EQ(settings.out.find("default:"), std::string::npos) << settings.out;
}

// ---------------------------------------------------------------------------
// Channels, several inputs, verbose output.

// `grey` in `channels` channels: equal colour channels, and an alpha plane
// of its own when there is one.
kolt::Image inChannels(const kolt::Image& grey, int channels, kolt::ImageFormat format) {
  // Starts as a grey and alpha pair, which gives withChannels an alpha plane to carry over when
  // `channels` has room for one.
  kolt::Image alpha = grey;
  alpha.channels = 2;
  // The alpha plane steps through 17 levels from 0 to 1, unlike the picture, so that a denoised or
  // misplaced alpha would be noticed.
  for (std::size_t k = 0; k < grey.pixels.size(); ++k) alpha.pixels.push_back(static_cast<double>(k % 17) / 16.0);
  kolt::Image out = kolt::withChannels(alpha, grey.pixels, channels);
  // The picture came from a file of another kind; the format has to match the file about to be
  // written.
  out.format = format;
  return out;
}

// First gives equal channels in several layouts, which must come back equal to the grey result,
// then makes the channels differ to reach the colour path and --luma. In both parts the alpha
// plane has to come through unchanged.
TEST_F(KoltCli, GreyInColourComesBackInItsChannelsWithAlphaUntouched) {
  const kolt::Image grey = fixture(32, 40, 8);
  kolt::writeImage(path("clean.png"), grey);
  ASSERT_EQ(kolt("noise clean.png noisy.png --sigma 15").status, 0);
  const kolt::Image noisy = kolt::readImage(path("noisy.png"));
  ASSERT_EQ(kolt("denoise noisy.png grey.png --sigma 15").status, 0);
  // The result of the plain grey file is the reference for the colour planes in the cases that
  // follow.
  const kolt::Image expected = kolt::readImage(path("grey.png"));
  const struct {
    const char* name;
    int channels;
  } cases[] = {{"ga.png", 2}, {"rgb.png", 3}, {"rgba.png", 4}, {"rgb.tif", 3}, {"rgba.tif", 4}, {"rgb.ppm", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kolt::Image input = inChannels(noisy, c.channels, kolt::imageFormatFromPath(c.name));
    kolt::writeImage(path(c.name), input);
    const std::string out = std::string("out-") + c.name;
    const Result r = kolt(std::string("denoise ") + c.name + " " + out + " --sigma 15");
    ASSERT_EQ(r.status, 0) << r.err;
    const kolt::Image read = kolt::readImageFile(path(out));
    ASSERT_EQ(read.channels, c.channels);
    // Alpha is compared with the input as stored, not as built in memory: a level such as 1/16 is
    // not a multiple of 1/255 and is rounded on writing.
    const kolt::Image stored = kolt::readImageFile(path(c.name));
    const std::size_t plane = expected.pixels.size();
    // Also the index of the alpha plane where there is one: 1 in grey and alpha, 3 in RGBA.
    const int colour = c.channels >= 3 ? 3 : 1;
    for (int k = 0; k < colour; ++k) {
      // Exact equality: the grey result is to be copied into the colour planes, not computed again
      // in another way.
      EXPECT_TRUE(std::equal(expected.pixels.begin(), expected.pixels.end(), read.pixels.begin() + k * plane))
          << "channel " << k;
    }
    if (c.channels == 2 || c.channels == 4) {
      EXPECT_TRUE(std::equal(read.pixels.begin() + colour * plane, read.pixels.end(),
                             stored.pixels.begin() + colour * plane))
          << "alpha";
    }
  }
  // Colour with --luma becomes grey, keeping its alpha.
  kolt::Image colour = inChannels(noisy, 4, kolt::ImageFormat::png);
  // Pixel 5 gets no red and full green. The channels now differ, so the picture no longer counts
  // as grey stored in colour.
  colour.pixels[5] = 0.0;
  colour.pixels[5 + noisy.pixels.size()] = 1.0;
  kolt::writeImage(path("colour.png"), colour);
  // Colour keeps its four channels, the alpha untouched; a format without
  // alpha leaves it out.
  ASSERT_EQ(kolt("denoise colour.png rgba.png --sigma 15").status, 0);
  const kolt::Image rgba = kolt::readImageFile(path("rgba.png"));
  EXPECT_EQ(rgba.channels, 4);
  // The image read here is a temporary that lives until the end of the whole expression, so its
  // iterator stays valid during the comparison. Plane 3 is the alpha.
  EXPECT_TRUE(std::equal(rgba.pixels.begin() + 3 * noisy.pixels.size(), rgba.pixels.end(),
                         kolt::readImageFile(path("colour.png")).pixels.begin() + 3 * noisy.pixels.size()));
  const Result noAlpha = kolt("denoise colour.png rgb.ppm --sigma 15");
  ASSERT_EQ(noAlpha.status, 0) << noAlpha.err;
  // Losing the alpha plane is not an error, but the user has to be told.
  EXPECT_NE(noAlpha.err.find("holds no alpha channel"), std::string::npos) << noAlpha.err;
  EXPECT_EQ(kolt::readImageFile(path("rgb.ppm")).channels, 3);
  ASSERT_EQ(kolt("denoise colour.png out.png --sigma 15 --luma").status, 0);
  const kolt::Image luma = kolt::readImageFile(path("out.png"));
  // One grey plane plus the alpha.
  EXPECT_EQ(luma.channels, 2);
  const kolt::Image stored = kolt::readImageFile(path("colour.png"));
  // The same alpha plane sits at index 1 in the result and at index 3 in the input, hence the
  // different offsets.
  EXPECT_TRUE(std::equal(luma.pixels.begin() + noisy.pixels.size(), luma.pixels.end(),
                         stored.pixels.begin() + 3 * noisy.pixels.size()));
}

// Runs one picture on two scales, 0..1 and 0..255. Floating-point values are taken as they stand,
// so the second is far out of range; it is still processed, with a warning.
TEST_F(KoltCli, FloatTiffStaysUnscaledAndFarOutsideZeroToOneIsWarnedAbout) {
  kolt::Image onUnit = fixture(24, 24, 32);
  kolt::writeImage(path("unit.tif"), onUnit);
  kolt::Image on255 = onUnit;
  for (double& v : on255.pixels) v *= 255;
  kolt::writeImage(path("255.tif"), on255);
  const Result quiet = kolt("denoise unit.tif out.tif --sigma 10");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;
  // Read now, because the next run writes to the same name.
  const kolt::Image out = kolt::readImageFile(path("out.tif"));
  EXPECT_EQ(out.bitDepth, 32);
  const Result warned = kolt("denoise 255.tif out.tif --sigma 10");
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("warning: '255.tif' holds floating-point values from"), std::string::npos) << warned.err;
  EXPECT_NE(warned.err.find("0..1 the expected range"), std::string::npos) << warned.err;
  EXPECT_NE(warned.err.find("clipped to 0..1"), std::string::npos) << warned.err;
  // Unscaled: nothing divides the values by 255; the estimate is on 0..1.
  const kolt::Image big = kolt::readImageFile(path("out.tif"));
  // If the values had been divided by 255, the largest would be whatever the picture holds.
  // Clipping brings everything above 1 to exactly 1.0.
  EXPECT_EQ(*std::max_element(big.pixels.begin(), big.pixels.end()), 1.0);
  // A PNG output of a float input is 16-bit.
  ASSERT_EQ(kolt("denoise unit.tif out.png --sigma 10").status, 0);
  // PNG has no floating-point samples, and 8 bits would lose more than need be.
  EXPECT_EQ(kolt::readImage(path("out.png")).bitDepth, 16);
}

// One damaged file among four must not stop the others, but has to show in the exit status and the
// summary. The batch runs with one job and with three, which must agree with a single run.
TEST_F(KoltCli, SeveralInputsGoOnPastAFailureAndSumUp) {
  kolt::writeImage(path("clean.png"), fixture(32, 32, 8));
  ASSERT_EQ(kolt("noise clean.png a.png --sigma 20 --seed 1").status, 0);
  ASSERT_EQ(kolt("noise clean.png b.pgm --sigma 20 --seed 2").status, 0);
  kolt::writeImage(path("c.tif"), fixture(32, 32, 16));
  // A correct PNG signature followed by junk, so the file is recognised as PNG and fails while
  // being decoded.
  std::ofstream(path("broken.png"), std::ios::binary) << "\x89PNG\r\n\x1a\nbroken";
  ASSERT_EQ(kolt("denoise a.png one.png --sigma 20").status, 0);

  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    // Results from the first round would hide a file that the second round failed to write.
    fs::remove_all(path("out"));
    const Result r = kolt(std::string("denoise a.png broken.png b.pgm c.tif --out-dir out --suffix -d --sigma 20 ") +
                          "--jobs " + jobs);
    // One failure is enough for status 1, even though three outputs were written.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::exists(path("out/a-d.png")));
    EXPECT_TRUE(fs::exists(path("out/b-d.pgm")));
    EXPECT_EQ(kolt::readImageFile(path("out/c-d.tif")).bitDepth, 16);
    EXPECT_FALSE(fs::exists(path("out/broken-d.png")));
    EXPECT_NE(r.err.find("'broken.png' is a damaged PNG file"), std::string::npos) << r.err;
    // With a failure the summary goes to standard error; the run without one, further down, has it
    // on standard output.
    EXPECT_NE(r.err.find("denoised 3 of 4 files in"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 failed: 'broken.png'"), std::string::npos) << r.err;
    // No progress line when standard error is not a terminal.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    // The thread split does not change the result.
    EXPECT_EQ(readFile(path("out/a-d.png")), readFile(path("one.png")));
  }
  // The same names without --suffix; all well: exit 0, the summary on stdout.
  // A name without an image type gets its content's.
  fs::copy_file(path("a.png"), path("d.dat"));
  // d.dat is a PNG under another name. Its type is found from the content and added to the whole
  // name, giving d.dat.png.
  const Result same = kolt("denoise a.png b.pgm d.dat --out-dir same --sigma 20");
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(readFile(path("same/a.png")), readFile(path("one.png")));
  EXPECT_EQ(readFile(path("same/d.dat.png")), readFile(path("one.png")));
  EXPECT_NE(same.out.find("denoised 3 of 3 files"), std::string::npos) << same.out;
}

// Runs kolt with `args` in `dir` on a pseudo-terminal and returns all it wrote there.
std::string onTerminal(const fs::path& dir, std::vector<std::string> args) {
  // The parent's end of the pseudo-terminal. forkpty makes the other end the child's standard
  // input, output and error, so kolt finds a terminal there.
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // In the child, _exit ends the process without running the exit handlers and stream flushes it
    // inherited from the test program. 127 is the shell's status for a command that could not be
    // run.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    // execv takes writable pointers and a null at the end. They point into `program` and `args`,
    // which must not change before the call.
    std::vector<char*> argv;
    std::string program = KOLT_CLI_PATH;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string text;
  char buffer[4096];
  // Reads until the child closes its end; Linux then reports an error rather than an end of file,
  // and either ends the loop. Reading has to come before waiting, since a child that filled the
  // terminal's buffer would block and never exit.
  for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(master);
  // The call that follows reaps the child. Its status is not handed on, so callers judge by the
  // text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(KoltCli, SeveralInputsShowProgressOnATerminal) {
  kolt::writeImage(path("clean.png"), fixture(32, 32, 8));
  for (const char* name : {"a.png", "b.png", "c.png"}) {
    ASSERT_EQ(kolt(std::string("noise clean.png ") + name + " --sigma 20").status, 0);
  }
  // With one job the files finish one after another, so the counts 0 and 1 both appear.
  const std::string text =
      onTerminal(dir_, {"denoise", "a.png", "b.png", "c.png", "--out-dir", "out", "--sigma", "20", "--jobs", "1"});
  // The carriage return goes back to the start of the line and the escape sequence erases it, so
  // each count replaces the one before. The first is shown before any file is done.
  EXPECT_NE(text.find("\r\x1b[K0 of 3 files done"), std::string::npos) << text;
  // The time left is looked for once one file is finished.
  EXPECT_NE(text.find("1 of 3 files done, about "), std::string::npos) << text;
  EXPECT_NE(text.find(" s left"), std::string::npos) << text;
  EXPECT_NE(text.find("denoised 3 of 3 files"), std::string::npos) << text;
}

TEST_F(KoltCli, VerboseShowsWhatRanAndVersionItsNumber) {
  kolt::writeImage(path("clean.png"), fixture(40, 48, 16));
  ASSERT_EQ(kolt("noise clean.png noisy.png --sigma 20").status, 0);
  // The same checks run with a given and with an estimated level, and with the short and the long
  // form of the option.
  const struct {
    const char* args;
    const char* sigma;
  } cases[] = {{"--sigma 20 -v", "sigma: 20.00 (given) on the 0..255 scale"}, {"--verbose", "(estimated)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = kolt(std::string("denoise noisy.png out.png ") + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Columns come first: the picture has 40 rows and 48 columns.
    EXPECT_NE(r.out.find("image: 48 x 40 pixels, 1 channel, 16-bit"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.sigma), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("profile default, settings in force:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    searchRadius="), std::string::npos) << r.out;
    // The time itself varies from run to run, so the test asks just for a figure that is not
    // negative.
    EXPECT_GE(numberAfter(r.out, "denoising step:"), 0.0) << r.out;
  }
  // Without -v the settings must stay out of the output.
  EXPECT_EQ(kolt("denoise noisy.png out.png --sigma 20").out.find("settings in force"), std::string::npos);

  const Result version = kolt("--version");
  EXPECT_EQ(version.status, 0);
  // regex_match has to match the whole output, so nothing but the name, a three-part number and
  // trailing white space is allowed.
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(kolt \d+\.\d+\.\d+\s*)"))) << version.out;
}

// Without --threads kolt takes the CPUs it may run on, not the machine's:
// under `taskset` one or two of them, alone and with several files.
TEST_F(KoltCli, AllThreadsAreTheCpusTheProcessMayUse) {
  // The shell looks the tool up; a status other than zero means it is missing, and the test is
  // then skipped, not failed.
  if (std::system("command -v taskset >/dev/null 2>&1") != 0) GTEST_SKIP() << "no taskset here";
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> cpus;
  // Picks the first two CPUs this process may run on. Numbers 0 and 1 cannot be assumed: a
  // container may be confined to others, and taskset could not move kolt there.
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  // kolt's own count has to reach two as well, or the expected "threads: 2" could not appear.
  if (cpus.size() < 2 || kolt::usableCpuCount() < 2) GTEST_SKIP() << "fewer than two usable CPUs";
  kolt::writeImage(path("clean.png"), fixture(32, 32, 8));
  ASSERT_EQ(kolt("noise clean.png a.png --sigma 20").status, 0);
  ASSERT_EQ(kolt("noise clean.png b.png --sigma 20").status, 0);
  // The last case shows that --threads overrides the CPU count: 3 threads on one CPU. The line
  // break after the 3 makes sure that the remark about every CPU does not follow.
  const struct {
    std::string taskset;
    const char* args;
    const char* shown;
  } cases[] = {
      {std::to_string(cpus[0]), "", "threads: 1 (every CPU this process may use)"},
      {std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), "", "threads: 2 (every CPU this process may use)"},
      {std::to_string(cpus[0]), "--threads 3", "threads: 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taskset + " " + c.args);
    const std::string prefix = "taskset -c " + c.taskset + " ";
    const Result one = kolt(std::string("denoise a.png out.png --sigma 20 -v ") + c.args, prefix);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find(c.shown), std::string::npos) << one.out;
  }
  // With several files the summary names the total of threads, which the two CPUs again set.
  const Result several = kolt("denoise a.png b.png --out-dir out --sigma 20", "taskset -c " + std::to_string(cpus[0]) +
                                                                                   "," + std::to_string(cpus[1]) + " ");
  ASSERT_EQ(several.status, 0) << several.err;
  EXPECT_NE(several.out.find("on 2 threads"), std::string::npos) << several.out;
}

// ---------------------------------------------------------------------------
// Hostile files, the output path and signals.

std::string bigEndian32(std::uint32_t v) {
  // Most significant byte first, as PNG stores its integers; each cast keeps the low eight bits.
  // 16384 is 0x4000 and gives the bytes 00 00 40 00. The braces build the string byte by byte, so
  // zeros do not end it.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  // CRC-32 as PNG uses it, one bit at a time. It starts with all bits set and is inverted when
  // written. Decoders check it, so with a wrong value the crafted file could be refused for its
  // checksum and not for its size.
  std::uint32_t crc = 0xFFFFFFFFu;
  // The sum covers the type and the data but not the length. Taking the bytes as unsigned matters:
  // a negative char would be widened with ones and upset the upper bits.
  for (unsigned char ch : type + data) {
    crc ^= ch;
    // Shifts out one bit, and applies the polynomial if that bit was 1: 0 - 1 gives a mask of all
    // ones, 0 - 0 a mask of zeros.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // A chunk is length, type, data and checksum. The length counts the data alone, so an empty
  // chunk such as IEND takes 12 bytes.
  return bigEndian32(static_cast<std::uint32_t>(data.size())) + type + data + bigEndian32(crc ^ 0xFFFFFFFFu);
}

TEST_F(KoltCli, HostileFilesAreRefusedQuicklyInLittleMemory) {
  // 65 bytes declaring 16384 x 16384 RGBA at 16 bits, and a 21-byte PPM header.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                          pngChunk("IHDR", bigEndian32(16384) + bigEndian32(16384) + std::string("\x10\x06\0\0\0", 5)) +
                          pngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00", 8)) + pngChunk("IEND", "");
  // 8 bytes of signature, 25 for IHDR, 20 for IDAT and 12 for IEND. The explicit lengths given to
  // std::string keep the zero bytes; a miscount there would show in this sum.
  ASSERT_EQ(png.size(), 65u);
  std::ofstream(path("crafted.png"), std::ios::binary) << png;
  // The header promises 16384 * 16384 pixels of three 16-bit samples, 1.5 GiB, and no pixel data
  // follows. The PNG above declares 2 GiB.
  std::ofstream(path("header.ppm"), std::ios::binary) << "P6\n16384 16384\n65535\n";
  kolt::writeImage(path("small.png"), fixture(24, 24, 8));
#ifdef KOLT_SANITIZED
  const std::string limit;  // sanitizers reserve more address space than any useful limit
#else
  // Far below what either file declares, so allocating the declared size first would fail for lack
  // of memory instead of giving the expected message.
  const std::string limit = "ulimit -v 262144; ";  // 256 MiB
#endif
  for (const char* name : {"crafted.png", "header.ppm"}) {
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    const Result r = kolt(std::string("denoise ") + name + " out.png --sigma 10", limit);
    // The time limit catches a reader that works through the declared size before refusing.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("'") + name + "' is a damaged or hostile file: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
  // The limit is a setting.
  const Result over = kolt("denoise small.png out.png --sigma 10 --max-pixels 575");
  // 24 x 24 is 576 pixels: a limit of 575 refuses the picture and one of 576 accepts it, so the
  // limit itself is still allowed.
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("damaged or hostile file: it declares 24 x 24 pixels, more than the limit of 575"),
            std::string::npos)
      << over.err;
  EXPECT_EQ(kolt("denoise small.png out.png --sigma 10 --max-pixels 576").status, 0);
}

TEST_F(KoltCli, TheOutputIsCheckedBeforeAnyWork) {
  // Prepares one obstacle for each kind of refusal: a folder with the output's name, a read-only
  // file, and a link into a folder that does not exist.
  fs::create_directory(path("folder.png"));
  std::ofstream(path("locked.png")) << "old";
  fs::permissions(path("locked.png"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("nowhere/out.png", path("dangling.png"));
  kolt::writeImage(path("in.png"), fixture(24, 24, 8));
  // The input is missing: an error about the output shows it came first.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"denoise missing.png folder.png --sigma 10", "cannot write 'folder.png': it is a folder"},
      {"denoise missing.png nowhere/out.png --sigma 10", "the folder 'nowhere' does not exist"},
      {"denoise missing.png locked.png --sigma 10", "'locked.png' exists and is read-only; pass --force"},
      {"noise missing.png folder.png --sigma 10", "cannot write 'folder.png': it is a folder"},
      // A link is written through: the folder of the file it names counts.
      {"denoise missing.png dangling.png --sigma 10",
       "cannot write 'dangling.png' (a link to 'nowhere/out.png'): the folder 'nowhere' does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = kolt(c.args);
    // These are failures of the file system, not of usage, hence 1 and not 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Refused runs must leave the contents alone. With --force the same file is then replaced,
  // although its permissions have not changed.
  EXPECT_EQ(readFile(path("locked.png")), "old");
  EXPECT_EQ(kolt("denoise in.png locked.png --sigma 10 --force").status, 0);
  EXPECT_EQ(kolt::readImage(path("locked.png")).rows, 24);

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directory(path("closed"));
    // Read and search without write: the folder can be entered, but no file can be created in it.
    fs::permissions(path("closed"), fs::perms::owner_read | fs::perms::owner_exec);
    const Result r = kolt("denoise missing.png closed/out.png --sigma 10");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the folder 'closed' is not writable"), std::string::npos) << r.err;
    // Gives the owner full rights again, so that whatever clears the test folder can also work
    // inside this one.
    fs::permissions(path("closed"), fs::perms::owner_all);
  }
}

// Starts kolt with `args` in the test folder, without waiting for it, with
// SIGINT ignored as a background job or nohup starts it: kolt installs the
// handler its signal tests are about.
pid_t startKolt(const fs::path& dir, const std::vector<std::string>& args) {
  // Copies the arguments, since argv needs writable strings. The vector must not grow once its
  // pointers have been taken.
  std::vector<std::string> all = {KOLT_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes the folder in the child alone; the test program stays where it is. This happens before
  // the program is started, so a relative KOLT_CLI_PATH would be looked up in `dir`.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // Output is thrown away rather than captured in files, which lets the signal test expect a
  // folder with nothing in it but its input.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // An ignored signal stays ignored in the program that is started. The setting is therefore
  // changed around the spawn and put back at once, so that the test program itself responds to
  // SIGINT as before.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &saved);
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::sigaction(SIGINT, &saved, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number and leaves errno out of it; callers get -1. On success the
  // caller owns the child and has to wait for it.
  return rc == 0 ? pid : -1;
}

// Interrupts a long run with each signal and expects a prompt, orderly exit that leaves nothing
// behind.
TEST_F(KoltCli, SignalsStopTheRunAndLeaveNoFile) {
  // Large enough to take seconds on one thread.
  kolt::Image big = fixture(1024, 1024, 8);
  // Adds a repeatable pattern of 0 to 60 steps of 1/255, so that the denoiser has noise to work
  // on.
  for (std::size_t k = 0; k < big.pixels.size(); ++k) big.pixels[k] += static_cast<double>((k * 7919) % 61) / 255.0;
  kolt::writeImage(path("big.png"), big);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const pid_t pid =
        startKolt(dir_, {"denoise", "big.png", "out.png", "--sigma", "30", "--profile", "quality", "--threads", "1"});
    ASSERT_GT(pid, 0);
    // Gives kolt time to start, install its handlers and get into the work. A signal sent sooner
    // could meet the default action and kill it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The whole run would take longer, so this bound requires that the work is abandoned part way.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
    // The process has to exit by itself. Had the signal killed it, WIFEXITED would be false and
    // its cleanup would not have run.
    ASSERT_TRUE(WIFEXITED(status));
    // The shell's convention for a run ended by a signal: 143 for SIGTERM (15) and 130 for SIGINT
    // (2).
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // Neither out.png nor a temporary file may remain. This also leaves the folder as it was for
    // the second signal.
    EXPECT_EQ(names, std::vector<std::string>{"big.png"});
  }
}

// ---------------------------------------------------------------------------
// The demo.

TEST_F(KoltCli, DemoWritesItsFourPicturesAndFigures) {
  // Neither folder exists yet, so the demo has to create both levels.
  const Result r = kolt("demo --out nested/demo");
  ASSERT_EQ(r.status, 0) << r.err;
  const kolt::Image clean = kolt::readImage(path("nested/demo/clean.png"));
  const kolt::Image noisy = kolt::readImage(path("nested/demo/noisy.png"));
  const kolt::Image denoised = kolt::readImage(path("nested/demo/denoised.png"));
  const kolt::Image comparison = kolt::readImage(path("nested/demo/comparison.png"));
  EXPECT_EQ(noisy.rows, clean.rows);
  EXPECT_EQ(denoised.cols, clean.cols);
  EXPECT_EQ(comparison.rows, clean.rows);
  // Three pictures side by side and something between them, hence wider than three times one.
  EXPECT_GT(comparison.cols, 3 * clean.cols);

  // The line break and indent tie the match to the start of a line in the table of figures;
  // "noisy" alone could match elsewhere.
  const double noisyPsnr = numberAfter(r.out, "\n  noisy");
  const double denoisedPsnr = numberAfter(r.out, "\n  denoised");
  // The default level is 25, which gives 20 * log10(255 / 25), about 20.2 dB.
  EXPECT_NEAR(noisyPsnr, 20 * std::log10(255.0 / 25), 1.0) << r.out;
  // 6 dB more means about a quarter of the mean squared error.
  EXPECT_GT(denoisedPsnr, noisyPsnr + 6) << r.out;
  EXPECT_NE(r.out.find("denoising took"), std::string::npos) << r.out;
  // The figures are those of the files: compare gives them again.
  EXPECT_NEAR(numberAfter(kolt("compare nested/demo/clean.png nested/demo/denoised.png").out, "PSNR:"), denoisedPsnr,
              0.006);
}

// A picture of the user's own replaces the built-in one, and its size and 16-bit depth have to
// carry over to the output. It also checks the optional frames.
TEST_F(KoltCli, DemoTakesAPhotograph) {
  kolt::writeImage(path("photo.pgm"), fixture(48, 64, 16));
  const Result r = kolt("demo --image photo.pgm --sigma 15 --profile fast --out out --frames 3");
  ASSERT_EQ(r.status, 0) << r.err;
  const kolt::Image comparison = kolt::readImage(path("out/comparison.png"));
  EXPECT_EQ(comparison.rows, 48);
  EXPECT_EQ(comparison.bitDepth, 16);
  // The window moves 2 columns a frame: 64 - 2 * 3 = 58 columns, 48 - 3 = 45 rows.
  for (const char* frame : {"out/frames/00.png", "out/frames/02.png"}) {
    EXPECT_EQ(kolt::readImage(path(frame)).rows, 45) << frame;
  }
  // Three frames are numbered 00 to 02.
  EXPECT_FALSE(fs::exists(path("out/frames/03.png")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path("out"))) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The listing does not go into subfolders, so the frames count as one entry. Without --frames
  // that entry is not asked for.
  EXPECT_EQ(names, (std::vector<std::string>{"clean.png", "comparison.png", "denoised.png", "frames", "noisy.png"}));
}

// ---------------------------------------------------------------------------
// Help, usage errors and failures.

TEST_F(KoltCli, HelpExitsZeroAndShowsExamples) {
  // The empty entry asks for the general help. The others end in a space, so that "--help" can be
  // appended directly.
  for (const char* command : {"", "denoise ", "noise ", "compare ", "demo ", "profiles "}) {
    const Result r = kolt(std::string(command) + "--help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << command;
    // General help belongs to no single command, so the usage line is looked for just in the
    // others.
    if (*command != '\0') {
      EXPECT_NE(r.out.find("kolt " + std::string(command)), std::string::npos) << r.out;
    }
  }
  // Running kolt with no arguments is a usage error, unlike asking for help.
  EXPECT_EQ(kolt("").status, 2);
}

// Each case breaks one rule, and the message must state that rule, mostly with the value as given.
// The refusals cover bad numbers, unknown names, options that exclude one another and outputs that
// would collide.
TEST_F(KoltCli, BadValuesAreUsageErrorsThatNameTheRule) {
  kolt::writeImage(path("in.png"), fixture(24, 24, 8));
  struct Case {
    const char* args;
    const char* message;
  };
  // The arguments go through a shell, so '' arrives as an empty value. The two collisions are
  // judged by where the files would land: "." is the input's own folder, and in.png and ./in.png
  // both map to out/in.png.
  const Case cases[] = {
      {"denoise in.png out.png --sigma -3", "--sigma must be a positive number, was -3"},
      {"denoise in.png out.png --sigma=0", "--sigma must be a positive number, was 0"},
      {"denoise in.png out.png --sigma nan", "--sigma must be a positive number, was nan"},
      {"denoise in.png out.png --sigma 5 --set foo=1", "unknown parameter 'foo'; the parameters are transform,"},
      {"denoise in.png out.png --sigma 5 --set searchRadius", "--set must be name=value"},
      {"denoise in.png out.png --sigma 5 --set refStep=two", "refStep must be an integer, was 'two'"},
      {"denoise in.png out.png --sigma 5 --set transform=fft", "transform must be firstFixedPair"},
      {"denoise in.png out.png --sigma 5 --set threads=-2", "threads must be at least 0"},
      {"denoise in.png out.png --sigma 5 --set maxGroupSize=0", "maxGroupSize"},
      // Refused before any work, not found out after it.
      {"denoise in.png out.png --sigma 5 --set refStep=9", "refStep must be at most blockSize = 8"},
      {"denoise in.png out.png --sigma 5 --set thresholdFactor=nan", "thresholdFactor must be a finite number"},
      {"denoise in.png out.png --sigma 5 --set searchRadius=40", "searchRadius must be at most the image's block rows"},
      {"denoise in.png out.png --sigma 5 --set predictiveRadius=1048576", "predictiveRadius is too large"},
      {"denoise in.png out.png --sigma 5 --profile best", "--profile must be one of default, quality"},
      {"denoise in.png out.png --sigma 5 --threads -1", "--threads must be a whole number of at least 0, was -1"},
      {"denoise in.png out.png --sigma 5 --estimate-sigma", "excludes"},
      {"denoise in.png out.png --sigma ''", "--sigma must be a positive number, was empty"},
      {"denoise in.png out.png --sigma 5 --threads ''", "--threads must be a whole number of at least 0, was empty"},
      {"denoise in.png out.png --sigma 5 --jobs 0", "--jobs must be a whole number of at least 1, was 0"},
      {"denoise in.png out.png --sigma 5 --max-pixels ''", "--max-pixels must be a whole number of at least 1"},
      {"denoise in.png in.png in.png --sigma 5", "several inputs need --out-dir DIR"},
      {"denoise in.png out.png --sigma 5 --suffix -d", "--suffix needs --out-dir"},
      {"denoise in.png --estimate-sigma --out-dir out", "--estimate-sigma writes nothing"},
      {"denoise in.png --sigma 5 --out-dir .", "'in.png' would be written over itself"},
      {"denoise in.png ./in.png --sigma 5 --out-dir out", "two inputs would be written to 'out/in.png'"},
      {"denoise in.png out.txt --sigma 5", "OUT must end in .png, .tif, .tiff, .pgm or .ppm, was 'out.txt'"},
      {"denoise in.png --sigma 5", "OUT is required"},
      {"denoise in.png out.png --sigma 5 --bogus", "--bogus"},
      {"noise in.png out.png", "--sigma is required"},
      {"noise in.png out.png --sigma 5 --seed -1", "--seed must be a whole number from 0"},
      {"demo --out out --sigma 0", "--sigma must be a positive number, was 0"},
      {"profiles --sigma x", "--sigma must be a positive number, was x"},
      {"frobnicate", "frobnicate"},
  };
  for (const auto& c : cases) {
    const Result r = kolt(c.args);
    // Status 2 marks a mistake in the command line; a file that cannot be read or written gives 1.
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    // A usage error also has to tell the user where to read more.
    EXPECT_NE(r.err.find("--help"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.args;
    // The output folder must not be created either, since the refusal comes before any work.
    EXPECT_FALSE(fs::exists(path("out"))) << c.args;
  }
}

// The command lines here are well formed and the fault lies in the files or the folders, so the
// status is 1 and not 2.
TEST_F(KoltCli, FailuresExitOneAndLeaveNoOutput) {
  // One row of five pixels: a valid image, but too thin to denoise.
  kolt::writeImage(path("tiny.png"), fixture(1, 5, 8));
  std::ofstream(path("damaged.png"), std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
  struct Case {
    const char* args;
    const char* message;
  };
  // The tiny picture appears twice. With a folder that does not exist, the complaint is about the
  // output, which is checked before the input.
  const Case cases[] = {
      {"denoise missing.png out.png --sigma 10", "missing.png"},
      {"denoise damaged.png out.png --sigma 10", "damaged.png"},
      {"denoise tiny.png out.png --sigma 10", "denoising needs at least 2 pixels on each side"},
      {"denoise tiny.png nowhere/out.png --sigma 10", "'nowhere' does not exist"},
      {"noise missing.png out.png --sigma 10", "missing.png"},
      {"compare missing.png tiny.png", "missing.png"},
      {"demo --image missing.png --out out", "missing.png"},
  };
  for (const auto& c : cases) {
    const Result r = kolt(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.args;
    EXPECT_FALSE(fs::exists(path("out"))) << c.args;
  }
  // A failed run leaves an existing OUT as it was.
  std::ofstream(path("kept.png")) << "old";
  // The output is replaced only by a finished result, so its old contents survive a failure.
  EXPECT_EQ(kolt("denoise tiny.png kept.png --sigma 10").status, 1);
  EXPECT_EQ(readFile(path("kept.png")), "old");
}

}  // namespace

// ---------------------------------------------------------------------------
// Counts under var = a * signal + b.

namespace {

// Mean squared error after both sides are multiplied by `scale`, which turns stored values into
// counts: 65535 for a 16-bit PNG read as 0..1, and 1 for a TIFF that holds counts directly. `y`
// needs at least as many values as `x`, and `x` must not be empty.
double meanSquare(const std::vector<double>& x, const std::vector<double>& y, double scale) {
  double s = 0;
  for (std::size_t k = 0; k < x.size(); ++k) s += (x[k] * scale - y[k] * scale) * (x[k] * scale - y[k] * scale);
  return s / static_cast<double>(x.size());
}

// A FITS file by hand: 16-bit counts of `image` (0..1) times `peak`, with an
// OBJECT keyword that must survive the round trip.
void writeFits(const std::string& path, const kolt::Image& image, double peak) {
  std::string header;
  // A FITS header is a run of 80-character cards without line breaks, so each text is padded with
  // blanks. It must not be longer than 80, or the unsigned difference would wrap round to a huge
  // length.
  const auto card = [&](const std::string& text) { header += text + std::string(80 - text.size(), ' '); };
  card("SIMPLE  =                    T");
  card("BITPIX  =                   16");
  card("NAXIS   =                    2");
  // Numbers end in column 30: ten characters of keyword, then a field of 20 aligned to the right.
  // For 64 that is 18 blanks and the two digits.
  card("NAXIS1  = " + std::string(20 - std::to_string(image.cols).size(), ' ') + std::to_string(image.cols));
  card("NAXIS2  = " + std::string(20 - std::to_string(image.rows).size(), ' ') + std::to_string(image.rows));
  card("OBJECT  = 'kolt-test'");
  card("END");
  // Header and data each fill whole blocks of 2880 bytes. Seven cards take 560, so 2320 blanks
  // follow; the outer remainder adds nothing when a block is already full.
  header += std::string((2880 - header.size() % 2880) % 2880, ' ');
  std::string data;
  // NAXIS1, the columns, varies fastest in FITS, while the image is stored column by column. The
  // loops therefore go along rows and the index jumps by `rows`.
  for (int i = 0; i < image.rows; ++i) {
    for (int j = 0; j < image.cols; ++j) {
      // Samples are signed 16-bit integers, so `peak` times the largest pixel must not exceed
      // 32767.
      const auto v = static_cast<int16_t>(std::lround(peak * image.pixels[i + static_cast<std::size_t>(j) * image.rows]));
      // High byte first, as FITS demands: 258 is written as 1, 2.
      data += static_cast<char>((v >> 8) & 0xff);
      data += static_cast<char>(v & 0xff);
    }
  }
  // Data is padded with zero bytes where the header took blanks. 48 x 64 samples take 6144 bytes
  // and need 2496 more to fill three blocks.
  data += std::string((2880 - data.size() % 2880) % 2880, '\0');
  std::ofstream(path, std::ios::binary) << header << data;
}

}  // namespace

// Makes counts with `noise --poisson`, denoises them with the model given or estimated, and
// measures the result against the true signal. It covers counts stored directly as floats and
// counts stored as 16-bit integers.
TEST_F(KoltCli, PoissonGaussianCountsInFloatTiffAndSixteenBitPng) {
  const kolt::Image clean = fixture(64, 64, 16);
  kolt::writeImage(path("clean.png"), clean);
  const struct {
    const char* file;
    double scale;  // of the file's pixels to counts
    // Poisson noise has a variance equal to the signal, so a is 1; read noise of deviation 1 adds
    // b = 1. The empty entries leave both to be estimated.
    const char* options;
    const char* says;
  } cases[] = {
      {"counts.tif", 1.0, "--gain 1 --read-noise-variance 1 -v", "given: a 1.000000, b 1.000000"},
      {"counts.tif", 1.0, "", "estimated: a "},
      {"counts.png", 65535.0, "", "estimated: a "},
  };
  for (const auto& c : cases) {
    // Read noise is added for the TIFF alone, which the given b of 1 relies on.
    const std::string noise = std::string("noise clean.png ") + c.file + " --poisson 20" +
                              (std::string(c.file) == "counts.tif" ? " --read-noise 1" : "");
    ASSERT_EQ(kolt(noise).status, 0) << noise;
    const Result d = kolt(std::string("denoise ") + c.file + " out-" + c.file + " --noise poisson-gaussian " + c.options);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find(c.says), std::string::npos) << d.out;
    const kolt::Image noisy = kolt::readImageFile(path(c.file)), out = kolt::readImageFile(path("out-" + std::string(c.file)));
    EXPECT_EQ(out.bitDepth, noisy.bitDepth);
    std::vector<double> truth(clean.pixels.size());
    // --poisson 20 sets the count of the brightest pixel, so the clean picture is divided by its
    // own maximum to get the expected counts.
    const double top = *std::max_element(clean.pixels.begin(), clean.pixels.end());
    // A pixel at half the maximum expects 10 counts: 10.0 in the TIFF, and 10 / 65535 in the PNG
    // once it is read as 0..1.
    for (std::size_t k = 0; k < truth.size(); ++k) truth[k] = clean.pixels[k] * 20 / top / c.scale;
    // Both errors are in counts, and denoising has to leave less than a third of the noisy one.
    EXPECT_LT(meanSquare(out.pixels, truth, c.scale), meanSquare(noisy.pixels, truth, c.scale) / 3) << c.file << " " << c.options;
  }
}

TEST_F(KoltCli, PoissonGaussianFitsKeepsItsHeader) {
  // Counts up to about 30, in 48 rows and 64 columns, so that swapped axes would show in the
  // header.
  writeFits(path("frame.fits"), fixture(48, 64, 16), 30);
  const Result d = kolt("denoise frame.fits out.fits --noise poisson-gaussian --gain 1 --read-noise-variance 0");
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string out = readFile(path("out.fits"));
  EXPECT_EQ(out.substr(0, 9), "SIMPLE  =");
  // kolt has no use for this keyword, so finding it shows that the header was carried over and not
  // written anew from the image's size.
  EXPECT_NE(out.find("OBJECT  = 'kolt-test'"), std::string::npos);
  EXPECT_NE(out.find("NAXIS1  =                   64"), std::string::npos);
  // The same header cards and as many samples fill the same number of blocks, so the two sizes
  // must match: 2880 + 8640 = 11520 bytes.
  EXPECT_EQ(out.size(), readFile(path("frame.fits")).size());
  // FITS in, FITS out only.
  EXPECT_EQ(kolt("denoise frame.fits out.png --noise poisson-gaussian").status, 2);
}

TEST_F(KoltCli, PoissonGaussianBadValuesNameTheOption) {
  kolt::writeImage(path("a.png"), fixture(24, 24, 16));
  // Includes pairs that are wrong just in combination: gain and read noise both 0 would mean no
  // noise at all, --sigma belongs to the other model, and --gain has no meaning without this one.
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"--noise poisson-gaussian --gain -1", "--gain must be a finite number of at least 0, was '-1'"},
      {"--noise poisson-gaussian --read-noise-variance nan", "--read-noise-variance must be a finite number"},
      {"--noise poisson-gaussian --gain 0 --read-noise-variance 0", "must not both be 0"},
      {"--noise poisson-gaussian --sigma 5", "not --sigma"},
      {"--noise poisson --gain 1", "--noise must be gaussian or poisson-gaussian"},
      {"--gain 1", "need --noise poisson-gaussian"},
  };
  for (const auto& c : cases) {
    const Result r = kolt(std::string("denoise a.png b.png ") + c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(fs::exists(path("b.png"))) << c.args;
  }
  // The same kind of rule holds for the noise command: read noise is an addition to Poisson counts
  // and is refused without them.
  const Result n = kolt("noise a.png b.tif --read-noise 1");
  EXPECT_EQ(n.status, 2);
  EXPECT_NE(n.err.find("--read-noise needs --poisson"), std::string::npos) << n.err;
}

TEST_F(KoltCli, PoissonGaussianTakesTheModelFromTheNoiseProfileTag) {
  // A 16-bit grey TIFF whose NoiseProfile says var = S x + O on 0..1: in
  // counts a = 65535 S and b = 65535^2 O.
  kolt::registerNoiseProfileTag();
  // The tag has to be registered before the file is opened and the tag set, as libtiff refuses to
  // set one it does not know.
  const int rows = 48, cols = 48;
  TIFF* tif = TIFFOpen(path("raw.tif").c_str(), "w");
  ASSERT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, cols);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Puts the whole picture in one strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  // S = 2 / 65535 gives a = 65535 S = 2, and O = 9 / 65535^2 gives b = 9, the round numbers
  // expected in the output.
  const double profile[2] = {2.0 / 65535, 9.0 / (65535.0 * 65535.0)};
  // The number of values comes first, then the pointer to them: one pair of S and O.
  TIFFSetField(tif, kolt::kNoiseProfileTag, 2u, profile);
  std::vector<uint16_t> row(cols);
  for (int i = 0; i < rows; ++i) {
    // Even counts from 100 to 132 in a repeating pattern. The picture serves just to carry the
    // tag; its pixels were not drawn from that noise model.
    for (int j = 0; j < cols; ++j) row[j] = static_cast<uint16_t>(100 + 2 * ((i * 7 + j * 13) % 17));
    ASSERT_EQ(TIFFWriteScanline(tif, row.data(), i, 0), 1);
  }
  TIFFClose(tif);
  const Result d = kolt("denoise raw.tif out.tif --noise poisson-gaussian");
  ASSERT_EQ(d.status, 0) << d.err;
  // The origin of the model is reported without -v, so the user can see that nothing was
  // estimated.
  EXPECT_NE(d.out.find("from the NoiseProfile tag: a 2.000000, b 9.000000"), std::string::npos) << d.out;
  // Given values win over the tag.
  const Result g = kolt("denoise raw.tif out.tif --noise poisson-gaussian --gain 1 --read-noise-variance 0 -v");
  // 1 and 0 differ from the tag's 2 and 9, so the line shows which source was used.
  EXPECT_NE(g.out.find("given: a 1.000000, b 0.000000"), std::string::npos) << g.out;
}
