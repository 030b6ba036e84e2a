// kolt: denoise grey-scale photographs from the command line, add synthetic
// noise, compare images and run the demo.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli_values.h"
#include "demo_scene.h"
#include "kolt/api/denoise.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"
#include "kolt/frontend/noise_estimate.h"
#include "progress.h"

namespace {

using namespace kolt;
using namespace kolt::tools;
namespace fs = std::filesystem;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::uint64_t kDemoSeed = 1;
constexpr int kDemoGap = 8;

const char* const kExitFooter =
    "Noise levels (--sigma) are on the 0..255 scale for every image: 25 means a standard deviation\n"
    "of 25/255 of the full range, whether the file holds 8-bit or 16-bit samples.\n"
    "\n"
    "Exit status: 0 success, 1 runtime failure (unreadable or damaged file, cannot write, out of\n"
    "memory), 2 usage error (unknown option, bad or missing value).";

// ---------------------------------------------------------------------------
// Shared steps.

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string depthName(int bitDepth) { return std::to_string(bitDepth) + "-bit"; }

std::string sizeName(const Image& image) {
  return std::to_string(image.cols) + " x " + std::to_string(image.rows);
}

std::string formatNumber(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// OUT must name a format before any work is done, and its folder must exist,
// so that a long run does not end in "cannot write".
void checkOutputPath(const std::string& path) {
  try {
    imageFormatFromPath(path);
  } catch (const ImageError&) {
    throw UsageError("OUT must end in .png or .pgm, was '" + path + "'");
  }
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty() && !fs::is_directory(folder)) {
    throw std::runtime_error("cannot write '" + path + "': the folder '" + folder.string() + "' does not exist");
  }
}

// The estimate, with a progress line on a terminal for large images.
std::vector<double> runDenoise(const Image& image, double sigma255, const DenoiseSettings& settings) {
  const ProgressLine progress("denoising " + sizeName(image) + " pixels",
                              wantsProgress(static_cast<long long>(image.rows) * image.cols));
  return denoise(image.pixels, image.rows, image.cols, sigma255 / 255.0, settings);
}

// ---------------------------------------------------------------------------
// kolt denoise

struct DenoiseCommand {
  std::string in, out, sigma, profile = "default", threads;
  std::vector<std::string> sets;
  bool luma = false;
  bool estimate = false;
  bool exact = false;
};

int denoiseCommand(const DenoiseCommand& c) {
  checkProfile("--profile", c.profile);
  const std::optional<double> givenSigma =
      c.sigma.empty() ? std::nullopt : std::optional<double>(parsePositive("--sigma", c.sigma));
  const int threads = c.threads.empty() ? -1 : parseInteger("--threads", c.threads, 0);
  // Settings are checked before the image is read; with an estimated sigma
  // they are built again once sigma is known.
  DenoiseSettings settings = buildSettings(c.profile, givenSigma.value_or(25.0), c.sets, threads);
  checkOutputPath(c.out);
  if (givenSigma && *givenSigma < 1.0) {
    std::cerr << "note: --sigma is on the 0..255 scale; " << c.sigma << " is very weak noise (for a sigma of "
              << c.sigma << " on the 0..1 scale give --sigma " << formatNumber(*givenSigma * 255.0, 1) << ")\n";
  }

  const Image image = readImage(c.in, c.luma);
  double sigma255 = 0;
  if (givenSigma) {
    sigma255 = *givenSigma;
  } else {
    if (image.rows < 2 || image.cols < 2) {
      throw std::runtime_error("'" + c.in + "' is too small to estimate its noise; give --sigma");
    }
    sigma255 = estimateNoiseSigma(image.pixels, image.rows, image.cols) * 255.0;
    std::cout << "estimated noise sigma: " << formatNumber(sigma255, 2) << " (0..255 scale)\n" << std::flush;
    if (!(sigma255 > 0)) {
      throw std::runtime_error("'" + c.in + "' shows no measurable noise (estimated sigma 0); give --sigma");
    }
    settings = buildSettings(c.profile, sigma255, c.sets, threads);
  }
  fitSettingsToImage(settings, image.rows, image.cols, overridesSet(c.sets, "searchRadius"), "'" + c.in + "'");
  // Image files hold integers: their noise was clipped to the range.
  if (!overridesSet(c.sets, "clipCorrection")) settings.clipCorrection = 1;
  if (c.exact) settings.exact = true;

  const auto start = std::chrono::steady_clock::now();
  Image result{image.rows, image.cols, image.bitDepth, runDenoise(image, sigma255, settings)};
  const double took = seconds(start);
  writeImage(c.out, result);
  std::cout << "denoised '" << c.in << "' (" << sizeName(image) << ", " << depthName(image.bitDepth)
            << ") with profile " << c.profile << " at sigma " << formatNumber(sigma255, 2) << " in "
            << formatSeconds(took) << "; wrote '" << c.out << "'\n";
  return 0;
}

// ---------------------------------------------------------------------------
// kolt noise

struct NoiseCommand {
  std::string in, out, sigma, seed = "1";
  bool luma = false;
};

int noiseCommand(const NoiseCommand& c) {
  const double sigma255 = parsePositive("--sigma", c.sigma);
  const std::uint64_t seed = parseSeed("--seed", c.seed);
  checkOutputPath(c.out);
  const Image image = readImage(c.in, c.luma);
  const Image noisy{image.rows, image.cols, image.bitDepth, addGaussianNoise(image.pixels, sigma255 / 255.0, seed)};
  writeImage(c.out, noisy);
  std::cout << "added noise sigma " << formatNumber(sigma255, 2) << " (seed " << seed << ") to '" << c.in
            << "'; wrote '" << c.out << "' (" << depthName(image.bitDepth) << ", clipped to the range)\n";
  return 0;
}

// ---------------------------------------------------------------------------
// kolt compare

struct CompareCommand {
  std::string a, b;
  bool luma = false;
};

std::string psnrText(double value) {
  return std::isinf(value) ? std::string("inf (the images are identical)") : formatNumber(value, 2) + " dB";
}

constexpr int kSsimWindow = 11;

std::string ssimText(const Image& a, const Image& b) {
  if (a.rows < kSsimWindow || a.cols < kSsimWindow) return "n/a (needs at least 11 x 11 pixels)";
  return formatNumber(ssim(a.pixels, b.pixels, a.rows, a.cols), 4);
}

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

// ---------------------------------------------------------------------------
// kolt demo

struct DemoCommand {
  std::string out = "demo-output", image, profile = "default", sigma = "25";
};

int demoCommand(const DemoCommand& c) {
  checkProfile("--profile", c.profile);
  const double sigma255 = parsePositive("--sigma", c.sigma);
  DenoiseSettings settings = buildSettings(c.profile, sigma255, {}, -1);

  const Image clean = c.image.empty() ? renderDemoScene() : readImage(c.image, true);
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

// ---------------------------------------------------------------------------
// kolt profiles

struct ProfilesCommand {
  std::string sigma, profile;
};

int profilesCommand(const ProfilesCommand& c) {
  const bool showSettings = !c.sigma.empty();
  const double sigma255 = showSettings ? parsePositive("--sigma", c.sigma) : 0.0;
  if (!c.profile.empty()) checkProfile("--profile", c.profile);
  for (const auto& name : profileNames()) {
    if (!c.profile.empty() && name != c.profile) continue;
    std::cout << name << ": " << profileDescription(name) << "\n";
    if (!showSettings) continue;
    const std::string settings = describeSettings(profileSettings(name, sigma255 / 255.0));
    std::size_t begin = 0;
    while (begin < settings.size()) {
      const std::size_t end = settings.find('\n', begin);
      std::cout << "    " << settings.substr(begin, end - begin) << "\n";
      begin = end == std::string::npos ? settings.size() : end + 1;
    }
  }
  if (!showSettings) std::cout << "\nGive --sigma S to see each profile's settings at noise level S.\n";
  return 0;
}

// ---------------------------------------------------------------------------
// The command line.

std::string profileList() {
  std::string text;
  for (const auto& n : profileNames()) text += (text.empty() ? "" : ", ") + n;
  return text;
}

std::string settingList() {
  std::string text;
  for (const auto& n : settingNames()) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// A comma-separated list broken into lines of at most 96 characters, the
// lines after the first indented by `indent`.
std::string wrapList(const std::string& list, std::size_t indent) {
  std::string out, line;
  std::size_t begin = 0;
  while (begin < list.size()) {
    std::size_t end = list.find(", ", begin);
    end = end == std::string::npos ? list.size() : end + 2;
    const std::string item = list.substr(begin, end - begin);
    if (!line.empty() && indent + line.size() + item.size() > 96) {
      line.pop_back();  // the space after the comma
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    line += item;
    begin = end;
  }
  return out + line;
}

// The subcommand the error came from, for the hint that follows it.
std::string commandName(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) return "kolt " + sub->get_name();
  return "kolt";
}

int fail(const std::string& command, const std::string& message, int status) {
  std::cerr << command << ": error: " << message << "\n";
  if (status == kExitUsage) std::cerr << "Run '" << command << " --help' for usage.\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kolt removes white Gaussian noise from grey-scale photographs (PNG 8/16-bit, binary PGM)\n"
      "by block matching and collaborative hard thresholding.\n"
      "Start with 'kolt demo', then 'kolt denoise --help'.",
      "kolt"};
  app.footer(kExitFooter);
  app.require_subcommand(1);
  app.get_formatter()->column_width(30);

  DenoiseCommand denoiseArgs;
  CLI::App* den = app.add_subcommand("denoise", "Denoise an image file");
  den->add_option("IN", denoiseArgs.in, "Noisy input image (.png or .pgm)")->required()->type_name("FILE");
  den->add_option("OUT", denoiseArgs.out, "Output image (.png or .pgm), written at the input's bit depth")->required()->type_name("FILE");
  CLI::Option* sigmaOpt =
      den->add_option("--sigma,-s", denoiseArgs.sigma,
                      "Noise standard deviation on the 0..255 scale; estimated from the image when left out")
          ->type_name("S");
  den->add_option("--profile,-p", denoiseArgs.profile, "Named set of parameters: " + profileList())
      ->type_name("P")
      ->capture_default_str();
  den->add_option("--set", denoiseArgs.sets, "Override one parameter of the profile (repeatable); names below")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  den->add_option("--threads", denoiseArgs.threads, "Worker threads, 0 for all cores (default 0)")->type_name("N");
  den->add_flag("--exact", denoiseArgs.exact,
                "Run the exact engine: the bits of the kolt_thr_double module, several times slower");
  den->add_flag("--luma", denoiseArgs.luma, "Accept colour input, converted to grey (ITU-R BT.709 luma)");
  den->add_flag("--estimate-sigma", denoiseArgs.estimate, "Estimate the noise level from the image and print it")
      ->excludes(sigmaOpt);
  den->footer(
      "Examples:\n"
      "  kolt denoise noisy.png clean.png --sigma 25\n"
      "  kolt denoise scan.pgm out.pgm --sigma 10 --profile quality --set searchRadius=10\n"
      "  kolt denoise photo.png out.png            (estimates sigma and prints it)\n"
      "  kolt denoise noisy.png basic.png --sigma 25 --set stages=1   (the basic estimate alone)\n"
      "\n"
      "Parameters for --set: " + wrapList(settingList(), 22) + "\n"
      "'kolt profiles --sigma S' lists every profile's values at noise level S.\n"
      "OUT is written only when denoising succeeds; a failed run leaves no file behind.\n\n" + kExitFooter);

  NoiseCommand noiseArgs;
  CLI::App* noi = app.add_subcommand("noise", "Add white Gaussian noise to an image (for experiments)");
  noi->add_option("IN", noiseArgs.in, "Input image (.png or .pgm)")->required()->type_name("FILE");
  noi->add_option("OUT", noiseArgs.out, "Noisy output image, at the input's bit depth, clipped to its range")
      ->required()->type_name("FILE");
  noi->add_option("--sigma,-s", noiseArgs.sigma, "Noise standard deviation on the 0..255 scale")
      ->type_name("S")
      ->required();
  noi->add_option("--seed", noiseArgs.seed, "Seed of the noise; the same seed gives the same noise on every machine")
      ->type_name("N")
      ->capture_default_str();
  noi->add_flag("--luma", noiseArgs.luma, "Accept colour input, converted to grey (ITU-R BT.709 luma)");
  noi->footer(
      "Example:\n"
      "  kolt noise clean.png noisy.png --sigma 25 --seed 7\n\n" + std::string(kExitFooter));

  CompareCommand compareArgs;
  CLI::App* cmp = app.add_subcommand("compare", "Print the PSNR (dB) and SSIM of two images of the same size");
  cmp->add_option("A", compareArgs.a, "Reference image, e.g. the clean original")->required()->type_name("FILE");
  cmp->add_option("B", compareArgs.b, "Image to measure against it")->required()->type_name("FILE");
  cmp->add_flag("--luma", compareArgs.luma, "Accept colour input, converted to grey (ITU-R BT.709 luma)");
  cmp->footer(
      "Both images are scaled to 0..1 first, so an 8-bit and a 16-bit file can be compared.\n"
      "Example:\n"
      "  kolt compare clean.png denoised.png\n\n" + std::string(kExitFooter));

  DemoCommand demoArgs;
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

  ProfilesCommand profilesArgs;
  CLI::App* pro = app.add_subcommand("profiles", "List the profiles and, with --sigma, their parameters");
  pro->add_option("--sigma,-s", profilesArgs.sigma, "Show the parameters each profile uses at this noise level")
      ->type_name("S");
  pro->add_option("--profile,-p", profilesArgs.profile, "Show this profile only")->type_name("P");
  pro->footer(
      "Example:\n"
      "  kolt profiles --sigma 25\n\n" + std::string(kExitFooter));

  if (argc <= 1) {
    std::cerr << app.help();
    return kExitUsage;
  }
  std::string commands;
  bool known = false;
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
    known = known || sub->get_name() == argv[1];
  }
  if (argv[1][0] != '-' && !known) {
    return fail("kolt", std::string("unknown command '") + argv[1] + "'; the commands are " + commands, kExitUsage);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    return fail(commandName(app), e.what(), kExitUsage);
  }

  const std::string command = commandName(app);
  try {
    if (den->parsed()) return denoiseCommand(denoiseArgs);
    if (noi->parsed()) return noiseCommand(noiseArgs);
    if (cmp->parsed()) return compareCommand(compareArgs);
    if (dem->parsed()) return demoCommand(demoArgs);
    if (pro->parsed()) return profilesCommand(profilesArgs);
  } catch (const UsageError& e) {
    return fail(command, e.what(), kExitUsage);
  } catch (const DenoiseError& e) {
    return fail(command, e.what(), kExitUsage);
  } catch (const std::bad_alloc&) {
    return fail(command, "out of memory; try a smaller image or a profile with smaller searchRadius", kExitFailure);
  } catch (const fs::filesystem_error& e) {
    return fail(command, e.code().message() + ": '" + e.path1().string() + "'", kExitFailure);
  } catch (const std::exception& e) {
    return fail(command, e.what(), kExitFailure);
  }
  return kExitUsage;
}
