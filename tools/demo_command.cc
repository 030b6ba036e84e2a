// kolt demo: noise and denoise a test scene and write the pictures.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_values.h"
#include "demo_scene.h"
#include "kolt/api/denoise.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"
#include "signals.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDemoSeed = 1;
constexpr int kDemoGap = 8;

struct DemoCommand {
  std::string out = "demo-output", image, profile = "default", sigma = "25";
};

int demoCommand(const DemoCommand& c) {
  checkProfile("--profile", c.profile);
  const double sigma255 = parsePositive("--sigma", c.sigma);
  DenoiseSettings settings = buildSettings(c.profile, sigma255, {}, -1);

  Image clean = c.image.empty() ? renderDemoScene() : readImage(c.image, true);
  if (clean.bitDepth == 32) {
    // The pictures are PNG: a floating-point photograph becomes 16-bit.
    clean.bitDepth = 16;
    clean.pixels = quantize(clean.pixels, 16);
  }
  const std::string source = c.image.empty() ? "built-in test scene" : "'" + c.image + "'";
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
  const auto start = std::chrono::steady_clock::now();
  const Image denoised{clean.rows, clean.cols, clean.bitDepth,
                       quantize(runDenoise(noisy, sigma255, settings), clean.bitDepth)};
  const double took = seconds(start);

  const fs::path dir(c.out);
  checkStop();
  writeImage((dir / "clean.png").string(), clean);
  writeImage((dir / "noisy.png").string(), noisy);
  writeImage((dir / "denoised.png").string(), denoised);
  writeImage((dir / "comparison.png").string(), sideBySide(clean, noisy, denoised, kDemoGap));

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
  return 0;
}

}  // namespace

Command addDemoCommand(CLI::App& app) {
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
  dem->footer(
      "Writes clean.png, noisy.png, denoised.png and comparison.png (clean | noisy | denoised)\n"
      "and prints PSNR and SSIM of the noisy and the denoised image and the time taken.\n"
      "Examples:\n"
      "  kolt demo\n"
      "  kolt demo --image photo.png --sigma 35 --out my-demo\n\n" + std::string(kExitFooter));
  return {dem, [args] { return demoCommand(*args); }};
}

}  // namespace kolt::tools
