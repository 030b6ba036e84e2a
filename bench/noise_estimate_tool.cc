// The kolt side of bench/noise_estimate.py: runs the blind noise estimate on
// raw images, so that it sees exactly the double pixels the script made.
//
//   kolt_noise_estimate_tool --rows R --cols C [--repeat N] FILE...
//
// Each FILE is R * C raw little-endian IEEE-754 float64 pixels in row order
// (numpy's C order), no header. For each file one line
// "sigma=<estimate, pixel scale> seconds=<fastest of N calls>" is printed.

#include <CLI/CLI.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolt/frontend/noise_estimate.h"

namespace {

// The estimate takes column-major pixels.
std::vector<double> readRaw(const std::string& path, int rows, int cols) {
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != count * 8) {
    throw std::runtime_error("'" + path + "' is not " + std::to_string(rows) + " x " + std::to_string(cols) +
                             " float64 pixels (" + std::to_string(count * 8) + " bytes)");
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint64_t> raw(count);
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(count * 8))) {
    throw std::runtime_error("reading '" + path + "' failed");
  }
  std::vector<double> image(count);
  const auto height = static_cast<std::size_t>(rows), width = static_cast<std::size_t>(cols);
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t bits = raw[k];
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap64(bits);
    image[(k % width) * height + k / width] = std::bit_cast<double>(bits);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Blind noise estimate of raw float64 images, with its time"};
  int rows = 0, cols = 0, repeat = 1;
  std::vector<std::string> files;
  app.add_option("--rows", rows, "Image height")->required()->check(CLI::Range(2, 1 << 20));
  app.add_option("--cols", cols, "Image width")->required()->check(CLI::Range(2, 1 << 20));
  app.add_option("--repeat", repeat, "Calls per file; the fastest is printed")->check(CLI::Range(1, 1000));
  app.add_option("files", files, "Raw row-order float64 images")->required();
  CLI11_PARSE(app, argc, argv);
  try {
    for (const auto& file : files) {
      const std::vector<double> image = readRaw(file, rows, cols);
      double sigma = 0, best = 0;
      for (int k = 0; k < repeat; ++k) {
        const auto start = std::chrono::steady_clock::now();
        sigma = kolt::estimateNoiseSigma(image, rows, cols);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = k == 0 ? took : std::min(best, took);
      }
      std::printf("sigma=%.9g seconds=%.6f\n", sigma, best);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kolt_noise_estimate_tool: " << e.what() << "\n";
    return 1;
  }
}
