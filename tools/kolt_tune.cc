// kolt_tune: one measurement behind docs/profiles.md.  Adds noise of a given
// sigma and seed to a clean photograph, denoises it with a profile (and any
// overrides), and prints PSNR, SSIM and the time as one JSON line.  The noisy
// image stays unrounded and unclipped, so the figures measure the denoiser
// alone; scripts/tune_profiles.py runs many of these in parallel.

#include <CLI/CLI.hpp>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "cli_values.h"
#include "kolt/api/denoise.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/metrics.h"
#include "kolt/frontend/noise.h"

namespace {

// Processor time of the whole process: unlike the wall clock it hardly
// depends on what else the machine runs, which matters when many
// measurements share it.
double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kolt;
  using namespace kolt::tools;

  CLI::App app{"Measures one profile on one photograph at one noise level; prints a JSON line.", "kolt_tune"};
  std::string imagePath, sigmaText, seedText = "1", profile = "default", repeatText = "1", threadsText = "1";
  std::vector<std::string> sets;
  app.add_option("IMAGE", imagePath, "Clean grey-scale photograph")->required()->type_name("FILE");
  app.add_option("--sigma", sigmaText, "Noise standard deviation, 0..255 scale")->required()->type_name("S");
  app.add_option("--seed", seedText, "Noise seed")->type_name("N")->capture_default_str();
  app.add_option("--profile", profile, "Profile")->type_name("P")->capture_default_str();
  app.add_option("--set", sets, "Override a parameter (repeatable)")->type_name("NAME=VALUE")->allow_extra_args(false);
  app.add_option("--threads", threadsText, "Worker threads (0: every CPU this process may use); one keeps parallel measurements apart")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--repeat", repeatText, "Runs to time; the fastest counts")->type_name("R")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "kolt_tune: error: " << e.what() << "\n";
    return 2;
  }

  try {
    checkProfile("--profile", profile);
    const double sigma255 = parsePositive("--sigma", sigmaText);
    const std::uint64_t seed = parseSeed("--seed", seedText);
    const int repeat = parseInteger("--repeat", repeatText, 1);
    const int threads = parseInteger("--threads", threadsText, 0);
    DenoiseSettings settings = buildSettings(profile, sigma255, sets, threads);
    const Image clean = readImage(imagePath);
    fitSettingsToImage(settings, clean.rows, clean.cols, overridesSet(sets, "searchRadius"), imagePath);
    const std::vector<double> noisy = addGaussianNoise(clean.pixels, sigma255 / 255.0, seed);

    std::vector<double> estimate;
    double best = std::numeric_limits<double>::infinity();
    double bestProcessor = best;
    for (int r = 0; r < repeat; ++r) {
      const auto start = std::chrono::steady_clock::now();
      const double startProcessor = processSeconds();
      estimate = denoise(noisy, clean.rows, clean.cols, sigma255 / 255.0, settings);
      bestProcessor = std::min(bestProcessor, processSeconds() - startProcessor);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf(
        "{\"image\": \"%s\", \"profile\": \"%s\", \"sigma\": %g, \"seed\": %llu, \"psnr\": %.4f, "
        "\"ssim\": %.5f, \"noisyPsnr\": %.4f, \"seconds\": %.4f, \"processorSeconds\": %.4f, \"megapixels\": %.6f}\n",
        std::filesystem::path(imagePath).filename().string().c_str(), profile.c_str(), sigma255,
        static_cast<unsigned long long>(seed), psnr(clean.pixels, estimate), ssim(clean.pixels, estimate, clean.rows, clean.cols),
        psnr(clean.pixels, noisy), best, bestProcessor, static_cast<double>(clean.rows) * clean.cols / 1e6);
  } catch (const UsageError& e) {
    std::cerr << "kolt_tune: error: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kolt_tune: error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
