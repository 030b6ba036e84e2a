// Runs the built `kolt` program as a user would and checks its files, its
// messages and its exit status.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kolt/frontend/image_io.h"

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first number after `label` in `text`, NaN when there is none.
double numberAfter(const std::string& text, const std::string& label) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s*([-+0-9.]+|inf))"))) return std::nan("");
  return m[1] == "inf" ? INFINITY : std::stod(m[1]);
}

// A small grey test picture: a gradient, a bright square and a thin dark line.
kolt::Image fixture(int rows, int cols, int bitDepth) {
  kolt::Image image{rows, cols, bitDepth, std::vector<double>(static_cast<std::size_t>(rows) * cols)};
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      double v = 0.2 + 0.5 * (i + j) / (rows + cols);
      if (i > rows / 4 && i < rows / 2 && j > cols / 4 && j < cols / 2) v = 0.85;
      if (j == 3 * cols / 4) v = 0.1;
      image.pixels[i + static_cast<std::size_t>(j) * rows] = v;
    }
  }
  return image;
}

class KoltCli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kolt_cli_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs `kolt args` in the temporary folder.
  Result kolt(const std::string& args) const {
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    const std::string command = "cd '" + dir_.string() + "' && '" KOLT_CLI_PATH "' " + args + " >'" + out +
                                "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Round trips through noise, denoise and compare in every file kind.

struct FileKind {
  const char* extension;
  int bitDepth;
};

class KoltCliRoundTrip : public KoltCli, public ::testing::WithParamInterface<FileKind> {};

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
  EXPECT_EQ(readFile(path(denoised)).substr(0, 2) == "P5", std::string(ext) == "pgm");

  const Result before = kolt("compare " + clean + " " + noisy);
  const Result after = kolt("compare " + clean + " " + denoised);
  ASSERT_EQ(before.status, 0) << before.err;
  ASSERT_EQ(after.status, 0) << after.err;
  const double noisyPsnr = numberAfter(before.out, "PSNR:");
  EXPECT_NEAR(noisyPsnr, 20 * std::log10(255.0 / 20), 1.0) << before.out;
  EXPECT_GT(numberAfter(after.out, "PSNR:"), noisyPsnr + 3) << after.out;
  EXPECT_GT(numberAfter(after.out, "SSIM:"), numberAfter(before.out, "SSIM:")) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, KoltCliRoundTrip,
                         ::testing::Values(FileKind{"png", 8}, FileKind{"png", 16}, FileKind{"pgm", 8},
                                           FileKind{"pgm", 16}),
                         [](const ::testing::TestParamInfo<FileKind>& kind) {
                           return std::string(kind.param.extension) + std::to_string(kind.param.bitDepth);
                         });

TEST_F(KoltCli, NoiseIsReproducibleFromItsSeed) {
  kolt::writeImage(path("clean.png"), fixture(24, 24, 8));
  ASSERT_EQ(kolt("noise clean.png a.png --sigma 10 --seed 3").status, 0);
  ASSERT_EQ(kolt("noise clean.png b.png --sigma 10 --seed 3").status, 0);
  ASSERT_EQ(kolt("noise clean.png c.png --sigma 10 --seed 4").status, 0);
  EXPECT_EQ(readFile(path("a.png")), readFile(path("b.png")));
  EXPECT_NE(readFile(path("a.png")), readFile(path("c.png")));
}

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

TEST_F(KoltCli, EstimatesSigmaWhenNotGivenAndSaysSo) {
  kolt::writeImage(path("clean.png"), fixture(96, 96, 16));
  ASSERT_EQ(kolt("noise clean.png noisy.png --sigma 20").status, 0);
  for (const char* flag : {"", " --estimate-sigma"}) {
    const Result r = kolt(std::string("denoise noisy.png out.png") + flag);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(numberAfter(r.out, "estimated noise sigma:"), 20.0, 2.0) << r.out;
    EXPECT_NE(r.out.find("(0..255 scale)"), std::string::npos) << r.out;
  }
}

TEST_F(KoltCli, ColourNeedsLuma) {
  const int side = 24;
  std::string ppm = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int k = 0; k < side * side; ++k) ppm += {static_cast<char>(k % 200), char(60), static_cast<char>(k % 7 * 30)};
  std::ofstream(path("colour.ppm"), std::ios::binary) << ppm;

  const Result refused = kolt("denoise colour.ppm out.png --sigma 10");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("--luma"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(path("out.png")));
  const Result accepted = kolt("denoise colour.ppm out.png --sigma 10 --luma");
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(fs::exists(path("out.png")));
}

TEST_F(KoltCli, CompareReportsIdenticalImagesAndRefusesDifferentSizes) {
  kolt::writeImage(path("a.png"), fixture(20, 30, 8));
  kolt::writeImage(path("b.pgm"), fixture(20, 30, 16));
  kolt::writeImage(path("c.png"), fixture(30, 20, 8));
  kolt::writeImage(path("tiny.png"), fixture(8, 8, 8));

  const Result same = kolt("compare a.png a.png");
  EXPECT_EQ(same.status, 0);
  EXPECT_NE(same.out.find("PSNR: inf"), std::string::npos) << same.out;
  // An 8-bit and a 16-bit file of the same picture differ only by rounding.
  EXPECT_GT(numberAfter(kolt("compare a.png b.pgm").out, "PSNR:"), 50.0);
  EXPECT_NE(kolt("compare tiny.png tiny.png").out.find("SSIM: n/a"), std::string::npos);

  const Result mismatch = kolt("compare a.png c.png");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("same size"), std::string::npos) << mismatch.err;
  EXPECT_NE(mismatch.err.find("30 x 20"), std::string::npos) << mismatch.err;
}

TEST_F(KoltCli, ProfilesListsEveryProfileAndItsSettings) {
  const Result names = kolt("profiles");
  ASSERT_EQ(names.status, 0);
  for (const char* p : {"default:", "quality:", "dct:", "fast:", "large:"}) {
    EXPECT_NE(names.out.find(p), std::string::npos) << p;
  }
  EXPECT_EQ(names.out.find("searchRadius="), std::string::npos);
  const Result settings = kolt("profiles --sigma 25 --profile fast");
  ASSERT_EQ(settings.status, 0);
  EXPECT_NE(settings.out.find("fullSearchPeriod="), std::string::npos) << settings.out;
  EXPECT_EQ(settings.out.find("default:"), std::string::npos) << settings.out;
}

// ---------------------------------------------------------------------------
// The demo.

TEST_F(KoltCli, DemoWritesItsFourPicturesAndFigures) {
  const Result r = kolt("demo --out nested/demo");
  ASSERT_EQ(r.status, 0) << r.err;
  const kolt::Image clean = kolt::readImage(path("nested/demo/clean.png"));
  const kolt::Image noisy = kolt::readImage(path("nested/demo/noisy.png"));
  const kolt::Image denoised = kolt::readImage(path("nested/demo/denoised.png"));
  const kolt::Image comparison = kolt::readImage(path("nested/demo/comparison.png"));
  EXPECT_EQ(noisy.rows, clean.rows);
  EXPECT_EQ(denoised.cols, clean.cols);
  EXPECT_EQ(comparison.rows, clean.rows);
  EXPECT_GT(comparison.cols, 3 * clean.cols);

  const double noisyPsnr = numberAfter(r.out, "\n  noisy");
  const double denoisedPsnr = numberAfter(r.out, "\n  denoised");
  EXPECT_NEAR(noisyPsnr, 20 * std::log10(255.0 / 25), 1.0) << r.out;
  EXPECT_GT(denoisedPsnr, noisyPsnr + 6) << r.out;
  EXPECT_NE(r.out.find("denoising took"), std::string::npos) << r.out;
  // The figures are those of the files: compare gives them again.
  EXPECT_NEAR(numberAfter(kolt("compare nested/demo/clean.png nested/demo/denoised.png").out, "PSNR:"), denoisedPsnr,
              0.006);
}

TEST_F(KoltCli, DemoTakesAPhotograph) {
  kolt::writeImage(path("photo.pgm"), fixture(48, 64, 16));
  const Result r = kolt("demo --image photo.pgm --sigma 15 --profile fast --out out");
  ASSERT_EQ(r.status, 0) << r.err;
  const kolt::Image comparison = kolt::readImage(path("out/comparison.png"));
  EXPECT_EQ(comparison.rows, 48);
  EXPECT_EQ(comparison.bitDepth, 16);
}

// ---------------------------------------------------------------------------
// Help, usage errors and failures.

TEST_F(KoltCli, HelpExitsZeroAndShowsExamples) {
  for (const char* command : {"", "denoise ", "noise ", "compare ", "demo ", "profiles "}) {
    const Result r = kolt(std::string(command) + "--help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << command;
    if (*command != '\0') {
      EXPECT_NE(r.out.find("kolt " + std::string(command)), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(kolt("").status, 2);
}

TEST_F(KoltCli, BadValuesAreUsageErrorsThatNameTheRule) {
  kolt::writeImage(path("in.png"), fixture(24, 24, 8));
  struct Case {
    const char* args;
    const char* message;
  };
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
      {"denoise in.png out.png --sigma 5 --profile best", "--profile must be one of default, quality"},
      {"denoise in.png out.png --sigma 5 --threads -1", "--threads must be a whole number of at least 0, was -1"},
      {"denoise in.png out.png --sigma 5 --estimate-sigma", "excludes"},
      {"denoise in.png out.txt --sigma 5", "OUT must end in .png or .pgm, was 'out.txt'"},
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
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_FALSE(fs::exists(path("out.png"))) << c.args;
    EXPECT_FALSE(fs::exists(path("out"))) << c.args;
  }
}

TEST_F(KoltCli, FailuresExitOneAndLeaveNoOutput) {
  kolt::writeImage(path("tiny.png"), fixture(5, 5, 8));
  std::ofstream(path("damaged.png"), std::ios::binary) << "\x89PNG\r\n\x1a\nnot really";
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"denoise missing.png out.png --sigma 10", "missing.png"},
      {"denoise damaged.png out.png --sigma 10", "damaged.png"},
      {"denoise tiny.png out.png --sigma 10", "smaller than one 8 x 8 block"},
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
  EXPECT_EQ(kolt("denoise tiny.png kept.png --sigma 10").status, 1);
  EXPECT_EQ(readFile(path("kept.png")), "old");
}

}  // namespace
