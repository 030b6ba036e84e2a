// kolt noise: add white Gaussian noise to an image.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_values.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise.h"
#include "poisson_denoise.h"
#include "signals.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

struct NoiseCommand {
  std::string in, out, sigma, seed = "1", poisson, readNoise;
  bool luma = false;
};

// Counts: the image scaled to a maximum of PEAK, Poisson deviates plus read
// noise, written as float TIFF (unscaled) or 16-bit samples holding the counts.
int poissonNoiseCommand(const NoiseCommand& c) {
  const double peak = parsePositive("--poisson", c.poisson);
  const double read = c.readNoise.empty() ? 0.0 : parseNonNegative("--read-noise", c.readNoise);
  const std::uint64_t seed = parseSeed("--seed", c.seed);
  const ImageFormat format = outputFormat("OUT", c.out);
  checkOutputFolder(c.out, false);
  Image image = readImage(c.in, c.luma);
  const double top = *std::max_element(image.pixels.begin(), image.pixels.end());
  if (!(top > 0)) throw std::runtime_error("'" + c.in + "' is black everywhere: there is nothing to scale to --poisson");
  for (double& v : image.pixels) v *= peak / top;
  const int depth = format == ImageFormat::tiff ? 32 : 16;
  Image noisy{image.rows, image.cols, depth, addPoissonGaussianNoise(image.pixels, {1.0, read * read, 0.0}, seed)};
  if (depth == 16) {
    for (double& v : noisy.pixels) v /= 65535.0;
  }
  checkStop();
  writeImage(c.out, noisy, format);
  std::cout << "made counts of peak " << formatNumber(peak, 2) << " (Poisson, gain 1" << (read > 0 ? ", read-noise sigma " + formatNumber(read, 3) : std::string())
            << ", seed " << seed << ") from '" << c.in << "'; wrote '" << c.out << "' ("
            << (depth == 32 ? "32-bit float counts, unclipped" : "16-bit counts, clipped at 0") << ")\n";
  return 0;
}

int noiseCommand(const NoiseCommand& c) {
  if (!c.poisson.empty()) {
    if (!c.sigma.empty()) throw UsageError("give --sigma (Gaussian) or --poisson PEAK, not both");
    return poissonNoiseCommand(c);
  }
  if (!c.readNoise.empty()) throw UsageError("--read-noise needs --poisson PEAK");
  if (c.sigma.empty()) throw UsageError("--sigma is required (or --poisson PEAK for counts)");
  const double sigma255 = parseSigma("--sigma", c.sigma);
  const std::uint64_t seed = parseSeed("--seed", c.seed);
  const ImageFormat format = outputFormat("OUT", c.out);
  checkOutputFolder(c.out, false);
  const Image image = readImage(c.in, c.luma);
  const int depth = depthFor(format, image.bitDepth);
  const Image noisy{image.rows, image.cols, depth, addGaussianNoise(image.pixels, sigma255 / 255.0, seed)};
  checkStop();
  writeImage(c.out, noisy, format);
  std::cout << "added noise sigma " << formatNumber(sigma255, 2) << " (seed " << seed << ") to '" << c.in
            << "'; wrote '" << c.out << "' ("
            << (depth == 32 ? std::string("32-bit float, unclipped") : depthName(depth) + ", clipped to the range")
            << ")\n";
  return 0;
}

}  // namespace

Command addNoiseCommand(CLI::App& app) {
  auto args = std::make_shared<NoiseCommand>();
  NoiseCommand& noiseArgs = *args;
  CLI::App* noi = app.add_subcommand("noise", "Add white Gaussian noise to an image (for experiments)");
  noi->add_option("IN", noiseArgs.in, "Input image (PNG, TIFF, PGM or PPM)")->required()->type_name("FILE");
  noi->add_option("OUT", noiseArgs.out, "Noisy output image, at the input's bit depth, clipped to its range")
      ->required()->type_name("FILE");
  noi->add_option("--sigma,-s", noiseArgs.sigma, "Noise standard deviation on the 0..255 scale")
      ->type_name("S");
  noi->add_option("--poisson", noiseArgs.poisson,
                  "Photon counts instead: the image scaled to a maximum of PEAK counts, Poisson noise (gain 1)")
      ->type_name("PEAK");
  noi->add_option("--read-noise", noiseArgs.readNoise, "With --poisson: Gaussian read noise of sigma S counts")
      ->type_name("S");
  noi->add_option("--seed", noiseArgs.seed, "Seed of the noise; the same seed gives the same noise on every machine")
      ->type_name("N")
      ->capture_default_str();
  noi->add_flag("--luma", noiseArgs.luma, "Accept colour input, converted to grey (ITU-R BT.709 luma)");
  noi->footer(
      "Example:\n"
      "  kolt noise clean.png noisy.png --sigma 25 --seed 7\n"
      "  kolt noise clean.png counts.tif --poisson 4 --read-noise 0.4   (float counts)\n\n" + std::string(kExitFooter));
  return {noi, [args] { return noiseCommand(*args); }};
}

}  // namespace kolt::tools
