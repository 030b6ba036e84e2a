// kolt demo: noise and denoise a test scene and write the pictures.

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli_values.h"
#include "demo_scene.h"
#include "kolt/api/denoise.h"
#include "kolt/api/denoise_frames.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"
#include "signals.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

// Fixed, so that repeated runs give the same noise. The still picture uses this seed itself and
// frame t of the sequence uses kDemoSeed + 1 + t, so no two of them share a seed.
constexpr std::uint64_t kDemoSeed = 1;
// Width in pixels of the white strips between the pictures of a comparison.
constexpr int kDemoGap = 8;

// Sigma and the frame count stay text until demoCommand parses them, so that a bad value is
// reported by the shared checks under the option's name. An empty image selects the built-in
// scene, and frames "0" means no moving sequence.
struct DemoCommand {
  std::string out = "demo-output", image, profile = "default", sigma = "25", frames = "0";
};

// A folder of files being written, removed with whatever it holds.
struct Staging {
  fs::path path;
  // Creates one level only, so the parent folder must exist already.
  explicit Staging(fs::path p) : path(std::move(p)) { fs::create_directory(path); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    // The overload with an error code is used because the destructor may run while an exception is
    // unwinding, when a second one would end the program.
    std::error_code error;
    fs::remove_all(path, error);
  }
};

// Frame t of the moving sequence: a window of the picture, moved one row
// down and two columns right per frame (whole pixels, so every frame is clean).
Image windowAt(const Image& picture, int t, int side) {
  // Here i is the row and j the column, in column order. Frame 3 starts at row 3, column 6 of the
  // picture. Nothing is checked against the picture's edge: the caller has to choose a side that
  // leaves room for the last frame's shift.
  Image frame{side, side, picture.bitDepth, std::vector<double>(static_cast<std::size_t>(side) * side)};
  for (int j = 0; j < side; ++j) {
    for (int i = 0; i < side; ++i) {
      frame.pixels[i + static_cast<std::size_t>(j) * side] =
          picture.pixels[(i + t) + static_cast<std::size_t>(j + 2 * t) * picture.rows];
    }
  }
  return frame;
}

// Averages the dB figures of the frames rather than pooling their errors. Both lists must be
// equally long and not empty.
double meanPsnr(const std::vector<Image>& clean, const std::vector<Image>& estimate) {
  double sum = 0;
  for (std::size_t t = 0; t < clean.size(); ++t) sum += psnr(clean[t].pixels, estimate[t].pixels);
  return sum / static_cast<double>(clean.size());
}

// The picture moving under a window for `count` frames, each with noise of
// its own, denoised frame by frame and as a stack; frames/NN.png shows
// noisy | per frame | stack.
void framesDemo(const Image& picture, int count, double sigma255, const DenoiseSettings& settings,
                const fs::path& dir) {
  // Leaves room for the whole movement: the last frame is shifted by count - 1 rows and twice as
  // many columns. A 384 x 384 picture keeps the full 256 with 8 frames, shrinks to 184 with 100,
  // and is refused with 185, where only 14 would remain.
  const int side = std::min({256, picture.rows - count, picture.cols - 2 * count});
  if (side < 16) throw UsageError("--frames " + std::to_string(count) + " is too many for this picture");
  std::vector<Image> clean, noisy, alone, stacked;
  std::vector<double> all;
  for (int t = 0; t < count; ++t) {
    clean.push_back(windowAt(picture, t, side));
    // Rounded to the file's depth before denoising, so both methods work on exactly the samples
    // that the written picture shows.
    noisy.push_back(Image{side, side, picture.bitDepth,
                          quantize(addGaussianNoise(clean[t].pixels, sigma255 / 255.0, kDemoSeed + 1 + t),
                                   picture.bitDepth)});
    // The stack is one long vector, frame after frame, in the order in which the estimate is cut
    // up again below.
    all.insert(all.end(), noisy[t].pixels.begin(), noisy[t].pixels.end());
  }
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < count; ++t) {
    // Lets a stop request take effect between frames; runDenoise itself watches for one within a
    // frame.
    checkStop();
    alone.push_back(Image{side, side, picture.bitDepth, quantize(runDenoise(noisy[t], sigma255, settings, false),
                                                               picture.bitDepth)});
  }
  const double aloneSeconds = seconds(start);
  const auto stackStart = std::chrono::steady_clock::now();
  // A single level, as the frames have one channel, on the 0..1 scale of the pixels.
  const std::vector<double> sigmas{sigma255 / 255.0};
  const std::vector<double> estimate = denoiseFrames(all, side, side, 1, count, sigmas, settings, FrameSettings{},
                                                     CancellationCheck{nullptr, stopRequested});
  const double stackSeconds = seconds(stackStart);
  // Samples per frame: frame t of the estimate runs from t * size up to (t + 1) * size. Being a
  // std::size_t, it also keeps those products out of int arithmetic.
  const std::size_t size = static_cast<std::size_t>(side) * side;
  fs::create_directories(dir / "frames");
  for (int t = 0; t < count; ++t) {
    stacked.push_back(Image{side, side, picture.bitDepth,
                            quantize(std::vector<double>(estimate.begin() + t * size, estimate.begin() + (t + 1) * size),
                                     picture.bitDepth)});
    char name[32];
    std::snprintf(name, sizeof name, "%02d.png", t);
    writeImage((dir / "frames" / name).string(), sideBySide(noisy[t], alone[t], stacked[t], kDemoGap));
  }
  std::cout << "\nmoving sequence: " << count << " frames of " << side << " x " << side
            << " (the scene moving 1 row and 2 columns a frame), noise of its own in each\n"
            << "             mean PSNR\n"
            << "  noisy      " << formatNumber(meanPsnr(clean, noisy), 2) << " dB\n"
            << "  per frame  " << formatNumber(meanPsnr(clean, alone), 2) << " dB   (" << formatSeconds(aloneSeconds)
            << ")\n"
            << "  stack      " << formatNumber(meanPsnr(clean, stacked), 2) << " dB   (" << formatSeconds(stackSeconds)
            << ", temporal radius " << defaultTemporalRadius("default") << ")\n"
            << "wrote frames/00.png ... (noisy | per frame | stack) to '" << dir.string() << "'\n";
}

int demoCommand(const DemoCommand& c) {
  checkProfile("--profile", c.profile);
  const double sigma255 = parseSigma("--sigma", c.sigma);
  // No overrides are passed, and -1 stands for a thread count that was not given.
  DenoiseSettings settings = buildSettings(c.profile, sigma255, {}, -1);

  Image clean = c.image.empty() ? renderDemoScene() : readImage(c.image, true);
  if (clean.bitDepth == 32) {
    // The pictures are PNG: a floating-point photograph becomes 16-bit.
    clean.bitDepth = 16;
    // The samples are rounded along with the change of depth, so that the reference in memory
    // equals what clean.png will hold. Values outside 0..1 are clipped here.
    clean.pixels = quantize(clean.pixels, 16);
  }
  const std::string source = c.image.empty() ? "built-in test scene" : "'" + c.image + "'";
  // Passing false says that the user chose no search radius, so it may be cut to suit a small
  // picture. A picture too small to denoise fails here, before the output folder is created.
  fitSettingsToImage(settings, clean.rows, clean.cols, false, source);
  settings.clipCorrection = 1;  // noisy.png is clipped and rounded, as `kolt denoise` assumes
  fs::create_directories(c.out);

  // The demo denoises exactly what noisy.png holds, so that `kolt denoise`
  // on that file gives denoised.png again, and reports figures for the files
  // as written, so that `kolt compare` gives them again.
  const Image noisy{clean.rows, clean.cols, clean.bitDepth,
                    quantize(addGaussianNoise(clean.pixels, sigma255 / 255.0, kDemoSeed), clean.bitDepth)};
  std::cout << "kolt demo: " << source << ", " << sizeName(clean) << " pixels, noise sigma "
            << formatNumber(sigma255, 2) << " (0..255 scale, seed " << kDemoSeed << "), profile " << c.profile
            << "\n"
            << std::flush;
  // The clock covers the denoising and the rounding of its result, but not the noise or the
  // writing of files.
  const auto start = std::chrono::steady_clock::now();
  const Image denoised{clean.rows, clean.cols, clean.bitDepth,
                       quantize(runDenoise(noisy, sigma255, settings), clean.bitDepth)};
  const double took = seconds(start);

  const fs::path dir(c.out);
  checkStop();
  // The pictures are written into a hidden folder beside them and moved into
  // place once all four are complete: a failed write leaves no partial set.
  const std::pair<const char*, Image> pictures[] = {
      {"clean.png", clean}, {"noisy.png", noisy}, {"denoised.png", denoised},
      {"comparison.png", sideBySide(clean, noisy, denoised, kDemoGap)}};
  // All four names are checked before anything is moved, since a file cannot be renamed over a
  // folder and a failure halfway would leave a mixed set.
  for (const auto& [name, picture] : pictures) {
    if (fs::is_directory(dir / name)) {
      throw std::runtime_error("cannot write '" + (dir / name).string() + "': it is a folder");
    }
  }
  // Lies inside the output folder because a rename works only within one file system. The process
  // id keeps two runs into the same folder apart. If a write below throws, the destructor removes
  // the files finished so far.
  const Staging staging(dir / (".kolt-demo-" + std::to_string(::getpid())));
  for (const auto& [name, picture] : pictures) writeImage((staging.path / name).string(), picture);
  // The last point at which a stop leaves earlier pictures untouched; the renames that follow
  // replace files of the same names.
  checkStop();
  for (const auto& [name, picture] : pictures) fs::rename(staging.path / name, dir / name);

  // Converted to double before multiplying, so large sides cannot overflow. The built-in scene has
  // 0.147456 megapixels, so half a second is reported as 3.39 s per megapixel.
  const double megapixels = static_cast<double>(clean.rows) * clean.cols / 1e6;
  std::cout << "             PSNR       SSIM\n"
            << "  noisy      " << formatNumber(psnr(clean.pixels, noisy.pixels), 2) << " dB   "
            << ssimText(clean, noisy) << "\n"
            << "  denoised   " << formatNumber(psnr(clean.pixels, denoised.pixels), 2) << " dB   "
            << ssimText(clean, denoised) << "\n"
            << "denoising took " << formatSeconds(took) << " (" << formatNumber(took / megapixels, 2)
            << " s per megapixel)\n"
            << "wrote clean.png, noisy.png, denoised.png and comparison.png (clean | noisy | denoised) to '"
            << dir.string() << "'\n";
  // The default "0" is let through separately because parseInteger refuses anything below 2.
  const int frames = c.frames == "0" ? 0 : parseInteger("--frames", c.frames, 2);
  if (frames > 0) framesDemo(clean, frames, sigma255, settings, dir);
  return 0;
}

}  // namespace

Command addDemoCommand(CLI::App& app) {
  // Shared with the returned lambda, since parsing writes into these fields after this function
  // has ended.
  auto args = std::make_shared<DemoCommand>();
  DemoCommand& demoArgs = *args;
  CLI::App* dem = app.add_subcommand(
      "demo", "Noise and denoise a built-in test scene (or a photograph) and write the pictures");
  dem->add_option("--out,-o", demoArgs.out, "Output folder, created when missing")
      ->type_name("DIR")
      ->capture_default_str();
  dem->add_option("--image", demoArgs.image,
                  "Use this photograph instead of the test scene (colour is converted to grey)")
      ->type_name("PATH");
  dem->add_option("--profile,-p", demoArgs.profile, "Profile to denoise with: " + profileList())
      ->type_name("P")
      ->capture_default_str();
  dem->add_option("--sigma,-s", demoArgs.sigma, "Noise standard deviation on the 0..255 scale")
      ->type_name("S")
      ->capture_default_str();
  dem->add_option("--frames", demoArgs.frames,
                  "Also move the picture under a window for N frames (at least 2) and denoise them frame by "
                  "frame and as a stack, side by side in frames/")
      ->type_name("N");
  dem->footer(
      "Writes clean.png, noisy.png, denoised.png and comparison.png (clean | noisy | denoised)\n"
      "and prints PSNR and SSIM of the noisy and the denoised image and the time taken.\n"
      "Examples:\n"
      "  kolt demo\n"
      "  kolt demo --image photo.png --sigma 35 --out my-demo\n"
      "  kolt demo --frames 8\n\n" + std::string(kExitFooter));
  return {dem, [args] { return demoCommand(*args); }};
}

}  // namespace kolt::tools
