// kolt compare: PSNR and SSIM of two images.

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

struct CompareCommand {
  std::string a, b;
  bool luma = false;
};

// Three channels alone do not make a picture colour: one that isGreyColour accepts takes the grey
// path.
bool isColour(const Image& image) { return image.channels >= 3 && !isGreyColour(image); }

// Channel k of `image` as an image of its own.
Image channel(const Image& image, int k) {
  // Channels lie one after another, so channel k fills the samples from k * plane up to (k + 1) *
  // plane. The caller must keep k below image.channels.
  const std::size_t plane = static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.cols);
  const auto first = image.pixels.begin() + static_cast<std::ptrdiff_t>(k * plane);
  return Image{image.rows, image.cols, image.bitDepth, std::vector<double>(first, first + static_cast<std::ptrdiff_t>(plane))};
}

// Shorter than psnrText, without unit or explanation, because three of these share one pair of
// brackets.
std::string channelPsnr(double value) { return std::isinf(value) ? std::string("inf") : formatNumber(value, 2); }

// R, G and B together (PSNR over all their samples, SSIM their mean) and each
// on its own; alpha is left out.
void compareColour(const Image& a, const Image& b) {
  const std::size_t plane = static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(a.cols);
  // The spans end after three planes, which keeps a fourth, alpha, out of the figure without
  // copying. Pooling the samples is not the same as averaging the three dB values: one identical
  // channel prints "inf" while the total stays finite as long as another differs.
  const std::span<const double> rgbA(a.pixels.data(), 3 * plane), rgbB(b.pixels.data(), 3 * plane);
  static const char* const kNames[] = {"R", "G", "B"};
  std::string psnrs, ssims;
  double ssimSum = 0;
  const bool ssimFits = a.rows >= kSsimWindow && a.cols >= kSsimWindow;
  for (int k = 0; k < 3; ++k) {
    const Image ca = channel(a, k), cb = channel(b, k);
    psnrs += std::string(k == 0 ? "" : ", ") + kNames[k] + " " + channelPsnr(psnr(ca.pixels, cb.pixels));
    if (ssimFits) {
      const double s = ssim(ca.pixels, cb.pixels, a.rows, a.cols);
      ssimSum += s;
      ssims += std::string(k == 0 ? "" : ", ") + kNames[k] + " " + formatNumber(s, 4);
    }
  }
  // When the images are too small, ssims is empty and ssimText is called only for its "n/a" text;
  // it returns before it touches the pixels, which here hold several channels.
  std::cout << "PSNR: " << psnrText(psnr(rgbA, rgbB)) << " (" << psnrs << ")\n"
            << "SSIM: " << (ssimFits ? formatNumber(ssimSum / 3, 4) + " (" + ssims + ")" : ssimText(a, b)) << "\n";
}

int compareCommand(const CompareCommand& c) {
  Image a = readImageFile(c.a);
  Image b = readImageFile(c.b);
  const bool colour = !c.luma && isColour(a) && isColour(b);
  // Otherwise grey, as the denoiser reads grey: colour only with --luma.
  if (!colour) {
    // Both images are converted even if just one of them is grey, so that the figures compare like
    // with like.
    a = greyImage(a, c.a, c.luma);
    b = greyImage(b, c.b, c.luma);
  }
  // Rows and columns are compared separately: 3 x 4 and 4 x 3 images hold equally many samples but
  // do not line up.
  if (a.rows != b.rows || a.cols != b.cols) {
    throw std::runtime_error("the images must have the same size, but '" + c.a + "' is " + sizeName(a) +
                             " and '" + c.b + "' is " + sizeName(b) + " pixels");
  }
  checkFinite(c.a, a);
  checkFinite(c.b, b);
  if (colour) {
    // Goes to the error stream, so that standard output carries the figures alone.
    if (hasAlpha(a) || hasAlpha(b)) std::cerr << "note: the alpha channel is left out of the comparison\n";
    compareColour(a, b);
    return 0;
  }
  std::cout << "PSNR: " << psnrText(psnr(a.pixels, b.pixels)) << "\n"
            << "SSIM: " << ssimText(a, b) << "\n";
  return 0;
}

}  // namespace

Command addCompareCommand(CLI::App& app) {
  // The options are bound to the fields by reference and filled when the command line is parsed,
  // after this function has returned. The returned lambda holds a share of the struct and so keeps
  // those fields alive until the command has run.
  auto args = std::make_shared<CompareCommand>();
  CompareCommand& compareArgs = *args;
  CLI::App* cmp = app.add_subcommand(
      "compare", "Print the PSNR (dB) and SSIM of two images of the same size, grey or colour");
  cmp->add_option("A", compareArgs.a, "Reference image, e.g. the clean original")->required()->type_name("FILE");
  cmp->add_option("B", compareArgs.b, "Image to measure against it")->required()->type_name("FILE");
  cmp->add_flag("--luma", compareArgs.luma, "Compare colour input as grey (ITU-R BT.709 luma)");
  cmp->footer(
      "Both images are scaled to 0..1 first, so an 8-bit and a 16-bit file can be compared.\n"
      "Two colour images are compared over R, G and B together (PSNR over all their samples, SSIM\n"
      "the mean of the channels') and channel by channel; alpha is left out.\n"
      "Example:\n"
      "  kolt compare clean.png denoised.png\n\n" + std::string(kExitFooter));
  return {cmp, [args] { return compareCommand(*args); }};
}

}  // namespace kolt::tools
