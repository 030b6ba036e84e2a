// kolt noise: add white Gaussian noise to an image.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli_values.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise.h"
#include "signals.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

// Numbers stay as text here; noiseCommand parses them, so a bad value is reported by the same
// helpers that the other tools use.
struct NoiseCommand {
  std::string in, out, sigma, seed = "1";
  bool luma = false;
};

// Checks the options and the output name and folder before reading the image, so a mistake there
// costs no decoding.
int noiseCommand(const NoiseCommand& c) {
  const double sigma255 = parseSigma("--sigma", c.sigma);
  const std::uint64_t seed = parseSeed("--seed", c.seed);
  const ImageFormat format = outputFormat("OUT", c.out);
  checkOutputFolder(c.out, false);
  const Image image = readImage(c.in, c.luma);
  const int depth = depthFor(format, image.bitDepth);
  // Pixels are on a 0..1 scale, so sigma is divided by 255: 25 becomes about 0.098.
  const Image noisy{image.rows, image.cols, depth, addGaussianNoise(image.pixels, sigma255 / 255.0, seed)};
  // Acts on a stop request that came during the computation, before the output is touched.
  checkStop();
  writeImage(c.out, noisy, format);
  std::cout << "added noise sigma " << formatNumber(sigma255, 2) << " (seed " << seed << ") to '" << c.in
            << "'; wrote '" << c.out << "' ("
            << (depth == 32 ? std::string("32-bit float, unclipped") : depthName(depth) + ", clipped to the range")
            << ")\n";
  return 0;
}

}  // namespace

// The options keep references into the NoiseCommand, which the parser fills after this function
// has returned. The shared pointer captured by the returned closure keeps it alive, so the Command
// must outlive the parse.
Command addNoiseCommand(CLI::App& app) {
  auto args = std::make_shared<NoiseCommand>();
  NoiseCommand& noiseArgs = *args;
  CLI::App* noi = app.add_subcommand("noise", "Add white Gaussian noise to an image (for experiments)");
  noi->add_option("IN", noiseArgs.in, "Input image (PNG, TIFF, PGM or PPM)")->required()->type_name("FILE");
  noi->add_option("OUT", noiseArgs.out, "Noisy output image, at the input's bit depth, clipped to its range")
      ->required()->type_name("FILE");
  noi->add_option("--sigma,-s", noiseArgs.sigma, "Noise standard deviation on the 0..255 scale")
      ->type_name("S")
      ->required();
  // The default shown in the help is taken from the field's current value, so the field has to be
  // initialised before this call.
  noi->add_option("--seed", noiseArgs.seed, "Seed of the noise; the same seed gives the same noise on every machine")
      ->type_name("N")
      ->capture_default_str();
  noi->add_flag("--luma", noiseArgs.luma, "Accept colour input, converted to grey (ITU-R BT.709 luma)");
  // The footer is wrapped in std::string because a literal and a char pointer cannot be added.
  noi->footer(
      "Example:\n"
      "  kolt noise clean.png noisy.png --sigma 25 --seed 7\n\n" + std::string(kExitFooter));
  return {noi, [args] { return noiseCommand(*args); }};
}

}  // namespace kolt::tools
