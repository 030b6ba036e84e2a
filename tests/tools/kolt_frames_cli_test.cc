// `kolt denoise-frames` run as a program: a multi-page TIFF comes back as
// one with the library's bits, a folder of frames into --out-dir, and a bad
// frame or Ctrl-C leaves no output at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kolt/api/denoise_frames.h"
#include "kolt/api/poisson_frames.h"
#include "kolt/frontend/noise.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/tiff_pages.h"
#include "temporary_folder.h"

// Each test writes its input frames into the fixture's folder, runs the built program on them and
// judges it by exit status, captured text and the files left behind. The two stack tests also call
// the library in-process on the same samples and demand exact equality, so inputs are first
// rounded to what the file format can hold. Most runs go through a shell helper that blocks until
// the program ends; the interrupt test spawns the program directly because it needs its process id
// while it runs.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// count noisy 8-bit frames of a drifting pattern.
std::vector<kolt::Image> noisyFrames(int count, int rows, int cols, int channels) {
  // The fixed seed gives the same noise on every run of a build, so a failure can be reproduced.
  std::mt19937 rng(4);
  std::normal_distribution<double> gauss(0.0, 20.0 / 255);
  std::vector<kolt::Image> frames;
  for (int t = 0; t < count; ++t) {
    kolt::Image image{rows, cols, 8, std::vector<double>(static_cast<std::size_t>(rows) * cols * channels), channels};
    for (int c = 0; c < channels; ++c)
      for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) {
          const double v = 0.5 + 0.3 * std::sin(0.3 * (i + t)) * std::cos(0.2 * (j + 2 * t)) - 0.1 * c + gauss(rng);
          // Samples are stored column by column, one whole channel after another: with 24 rows and
          // 30 columns, i=2, j=1, c=1 lands at 2 + 24 + 720 = 746. Rounding to a multiple of 1/255
          // (0.5 becomes 128/255) lets an 8-bit file hold the sample without loss, which the exact
          // comparison with the library relies on.
          image.pixels[i + static_cast<std::size_t>(j) * rows + static_cast<std::size_t>(c) * rows * cols] =
              std::floor(std::clamp(v, 0.0, 1.0) * 255 + 0.5) / 255;
        }
    frames.push_back(image);
  }
  return frames;
}

class KoltFramesCli : public kolt::test_support::TemporaryFolderTest {
 protected:
  // Runs inside the test folder, so args can use bare file names; they reach the shell unquoted
  // and are split at spaces. Each call overwrites out.txt and err.txt, so out() and err() describe
  // the latest run only. Returns the exit status, or -1 if the shell did not exit normally.
  int kolt(const std::string& args) const {
    const std::string command = "cd '" + dir_.string() + "' && '" KOLT_CLI_PATH "' denoise-frames " + args +
                                " > out.txt 2> err.txt";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string out() const {
    std::ifstream in(dir_ / "out.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string err() const {
    std::ifstream in(dir_ / "err.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void writeStack(const std::string& name, const std::vector<kolt::Image>& frames) const {
    kolt::TiffPageWriter writer(path(name));
    for (const auto& f : frames) writer.write(f);
    writer.commit();
  }

  // Only the expected names in the folder: no temporary or staged leftovers.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so sort before comparing with an expected list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(KoltFramesCli, MultiPageTiffComesBackAsOneWithTheLibrarysBits) {
  for (const int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const auto frames = noisyFrames(5, 24, 30, channels);
    writeStack("in.tif", frames);
    ASSERT_EQ(kolt("in.tif out.tif --sigma 20 --temporal-radius 1 --threads 2"), 0) << err();
    kolt::TiffPageReader reader(path("out.tif"));
    ASSERT_EQ(reader.pages(), 5);
    // The library takes sigma on the 0 to 1 scale of the pixels, while the command line takes it
    // on the 8-bit scale: --sigma 20 is 20/255, about 0.078. These settings must mirror the
    // command's, or the bits differ.
    kolt::DenoiseSettings settings = kolt::profileSettings("default", 20.0 / 255);
    settings.clipCorrection = 1;
    kolt::FrameSettings stack;
    stack.temporalRadius = 1;
    std::vector<double> all;
    // Frames are laid end to end, so sample k of frame t is at t * size + k, where size is 720 for
    // one channel and 2160 for three.
    for (const auto& f : frames) all.insert(all.end(), f.pixels.begin(), f.pixels.end());
    const std::vector<double> sigmas{20.0 / 255};
    const std::vector<double> expected = kolt::denoiseFrames(all, 24, 30, channels, 5, sigmas, settings, stack);
    const std::size_t size = frames[0].pixels.size();
    for (int t = 0; t < 5; ++t) {
      const kolt::Image page = reader.read(t);
      ASSERT_EQ(page.channels, channels);
      for (std::size_t k = 0; k < size; ++k) {
        // The library's result is unrounded, so it gets the clamp and rounding of an 8-bit page
        // first: 1.02 becomes 1.
        ASSERT_EQ(page.pixels[k], std::floor(std::clamp(expected[t * size + k], 0.0, 1.0) * 255 + 0.5) / 255)
            << "page " << t << " sample " << k;
      }
    }
  }
}

TEST_F(KoltFramesCli, FolderOfFramesIntoOutDirAndBadFramesLeaveNothing) {
  const auto frames = noisyFrames(4, 20, 22, 1);
  fs::create_directory(path("in"));
  for (int t = 0; t < 4; ++t) kolt::writeImage(path("in/f" + std::to_string(t) + ".png"), frames[t]);
  ASSERT_EQ(kolt("in --out-dir out --sigma 20"), 0) << err();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(fs::exists(path("out/f" + std::to_string(t) + ".png")));
  // Counting the entries as well rules out extra files beside the four expected ones.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 4);

  struct Case {
    const char* name;
    const char* args;
    int status;
    const char* message;
  };
  kolt::writeImage(path("in/f9.png"), noisyFrames(1, 21, 22, 1)[0]);  // last, of another size
  // Status 2 goes with arguments that are refused, status 1 with a bad frame found among the
  // input.
  const Case cases[] = {
      {"frame of another size", "in --out-dir bad --sigma 20", 1, "every frame must be like the first"},
      {"radius", "in --out-dir bad --sigma 20 --temporal-radius 17", 2, "--temporal-radius must be from 0 to 16"},
      {"not a tiff", "in/f0.png out.png --sigma 20", 2, "must be a .tif"},
      {"unknown setting", "in --out-dir bad --sigma 20 --set nonsense=1", 2, "nonsense"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kolt(c.args), c.status);
    EXPECT_NE(err().find(c.message), std::string::npos) << err();
    EXPECT_FALSE(fs::exists(path("out.png")));
    // The folder itself may or may not have been created, and either is accepted as long as it is
    // empty. is_empty throws on a missing path, hence the check first.
    if (fs::exists(path("bad"))) {
      EXPECT_TRUE(fs::is_empty(path("bad")));
    }
  }
}

TEST_F(KoltFramesCli, PoissonGaussianCountsGetTheLibrarysStackOfCounts) {
  // A float TIFF of counts (Poisson, gain 1, read noise variance 1).
  const int rows = 24, cols = 30, count = 5;
  const kolt::PoissonGaussian model{1.0, 1.0, 0.0};
  std::vector<kolt::Image> frames;
  std::vector<double> all;
  for (int t = 0; t < count; ++t) {
    std::vector<double> y(static_cast<std::size_t>(rows) * cols);
    for (int j = 0; j < cols; ++j)
      for (int i = 0; i < rows; ++i) y[i + static_cast<std::size_t>(j) * rows] = 12 + 8 * std::sin(0.3 * (i + t) + 0.2 * j);
    kolt::Image image{rows, cols, 32, kolt::addPoissonGaussianNoise(y, model, 9 + t), 1};
    // Without this the library would see digits that the file has lost, and the exact comparison
    // below could fail.
    for (double& v : image.pixels) v = static_cast<float>(v);  // as the file holds them
    all.insert(all.end(), image.pixels.begin(), image.pixels.end());
    frames.push_back(image);
  }
  writeStack("counts.tif", frames);
  ASSERT_EQ(kolt("counts.tif out.tif --noise poisson-gaussian --gain 1 --read-noise-variance 1 --temporal-radius 1 "
                 "--threads 2 -v"), 0) << err();
  EXPECT_NE(out().find("given: a 1.000000, b 1.000000"), std::string::npos) << out();
  kolt::PoissonRequest request;
  request.settings = {{"threads", "2"}};
  kolt::FrameSettings stack;
  stack.temporalRadius = 1;
  // The braces pass a view of one model, shared by the whole stack.
  const std::vector<double> expected = kolt::denoiseFramesPoisson(all, rows, cols, 1, count, {&model, 1}, request, stack);
  kolt::TiffPageReader reader(path("out.tif"));
  ASSERT_EQ(reader.pages(), count);
  const std::size_t size = frames[0].pixels.size();
  for (int t = 0; t < count; ++t) {
    const kolt::Image page = reader.read(t);
    for (std::size_t k = 0; k < size; ++k) {
      // Counts go well above 1, so here there is no clamp or 8-bit rounding, only the narrowing to
      // float.
      ASSERT_EQ(page.pixels[k], static_cast<float>(expected[t * size + k])) << "page " << t << " sample " << k;
    }
  }
  // Left out, the model is estimated from the frames and printed.
  ASSERT_EQ(kolt("counts.tif est.tif --noise poisson-gaussian"), 0) << err();
  EXPECT_NE(out().find("estimated: a "), std::string::npos) << out();

  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"--noise poisson-gaussian --gain -1", "--gain must be a finite number of at least 0, was '-1'"},
      {"--noise poisson-gaussian --gain 0 --read-noise-variance 0", "must not both be 0"},
      {"--noise poisson-gaussian --sigma 5", "not --sigma"},
      {"--noise poisson --gain 1", "--noise must be gaussian or poisson-gaussian"},
      {"--read-noise-variance 1", "need --noise poisson-gaussian"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kolt(std::string("counts.tif bad.tif ") + c.args), 2) << c.args;
    EXPECT_NE(err().find(c.message), std::string::npos) << c.args << ": " << err();
    EXPECT_FALSE(fs::exists(path("bad.tif"))) << c.args;
  }
}

TEST_F(KoltFramesCli, CtrlCLeavesNoOutput) {
  // Forty frames on a single thread keep the program busy long enough for the signal to arrive
  // before it finishes.
  writeStack("long.tif", noisyFrames(40, 160, 160, 1));
  pid_t pid = 0;
  const std::string in = path("long.tif"), out = path("out.tif");
  // Spawned without a shell, so pid is the program itself and no out.txt or err.txt adds to the
  // names counted below. There is no cd either, hence the full paths. The list must end in a null
  // pointer.
  const char* argv[] = {KOLT_CLI_PATH, "denoise-frames", in.c_str(), out.c_str(), "--sigma", "20", "--threads", "1",
                        nullptr};
  ASSERT_EQ(posix_spawn(&pid, KOLT_CLI_PATH, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Once the output's temporary file is there the work is under way (and the
  // handlers installed, however slowly a sanitized build starts).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The folder starts with long.tif alone, so a second name means output has begun. After 60
  // seconds the loop gives up and the signal is sent anyway.
  while (names().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The program has to catch the signal and exit by itself; being killed by it would fail here.
  // 130 is the shell convention of 128 plus SIGINT's number, 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(names(), (std::vector<std::string>{"long.tif"}));
}

}  // namespace
