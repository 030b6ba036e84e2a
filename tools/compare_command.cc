// kolt compare: PSNR and SSIM of two images.

#include <CLI/CLI.hpp>

#include <stdexcept>
#include <filesystem>
#include <iostream>
#include <memory>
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

int compareCommand(const CompareCommand& c) {
  const Image a = readImage(c.a, c.luma);
  const Image b = readImage(c.b, c.luma);
  if (a.rows != b.rows || a.cols != b.cols) {
    throw std::runtime_error("the images must have the same size, but '" + c.a + "' is " + sizeName(a) +
                             " and '" + c.b + "' is " + sizeName(b) + " pixels");
  }
  std::cout << "PSNR: " << psnrText(psnr(a.pixels, b.pixels)) << "\n"
            << "SSIM: " << ssimText(a, b) << "\n";
  return 0;
}

}  // namespace

Command addCompareCommand(CLI::App& app) {
  auto args = std::make_shared<CompareCommand>();
  CompareCommand& compareArgs = *args;
  CLI::App* cmp = app.add_subcommand("compare", "Print the PSNR (dB) and SSIM of two images of the same size");
  cmp->add_option("A", compareArgs.a, "Reference image, e.g. the clean original")->required()->type_name("FILE");
  cmp->add_option("B", compareArgs.b, "Image to measure against it")->required()->type_name("FILE");
  cmp->add_flag("--luma", compareArgs.luma, "Accept colour input, converted to grey (ITU-R BT.709 luma)");
  cmp->footer(
      "Both images are scaled to 0..1 first, so an 8-bit and a 16-bit file can be compared.\n"
      "Example:\n"
      "  kolt compare clean.png denoised.png\n\n" + std::string(kExitFooter));
  return {cmp, [args] { return compareCommand(*args); }};
}

}  // namespace kolt::tools
