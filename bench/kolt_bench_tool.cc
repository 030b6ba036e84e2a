// The kolt side of bench/quality_speed.py: denoises a raw image file so that
// kolt gets exactly the unclipped double noisy input the other methods get.
//
//   kolt_bench_tool --list-profiles
//   kolt_bench_tool --usable-cpus      (what threads = 0 takes here)
//   kolt_bench_tool --input noisy.f64 --rows R --cols C --sigma 25 [--order row|col]
//                   [--profile default] [--set name=value]... [--repeat N]
//                   [--output denoised.f64] [--print-settings] [--channels 3]
//                   [--profile-sigma S] [--second-stage pilot.f64]
//
// Files are raw little-endian IEEE-754 float64 pixels on the 0..1 scale, no
// header, R * C values. --order row (the default, numpy's C order): pixel
// (i, j) is value i * C + j; --order col (MATLAB's order): value i + j * R.
// --channels 3 reads colour: row order is numpy's H x W x 3 (pixel (i, j) of
// channel c at (i * C + j) * 3 + c), col order the planes R, G, B one after
// another. --profile-sigma (0..255) is the noise level the profile's settings
// follow (default --sigma).
// The output is written in the order of the input. --sigma is on the 0..255
// scale. Each of the N denoise calls prints one line "denoise_seconds=<t>",
// the wall time of that call alone (no file or settings work); the output is
// the last call's. --print-settings prints the settings used as name=value
// lines first, the way the report records what the tool was asked. Last comes
// "peak_rss_kib=<n>", the process's resident high-water mark since it started
// (Linux only): a parent's rusage of the child would also count the pages of
// the parent it was forked from.
// --second-stage times the second stage alone ("second_stage_seconds=<t>
// second_stage_cpu_seconds=<processor seconds>"),
// guided by the given pilot (a first-stage output of the same image, same
// size and order, e.g. from --set stages=1 --output): the image and the pilot
// are moved into the colour space as a colour call moves them, and the output
// is the second stage's, in that space.

#include <CLI/CLI.hpp>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/core/cpu_count.h"
#include "kolt/frontend/colour.h"

namespace {

constexpr int kUsageError = 2;

// Thrown for a bad file or argument; main prints it and exits with kUsageError.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::uint64_t byteSwap(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int k = 0; k < 8; ++k) r = (r << 8) | ((v >> (8 * k)) & 0xffu);
  return r;
}

// The stored bytes are little-endian whatever the host is.
double fromLittleEndian(std::uint64_t bits) {
  if constexpr (std::endian::native == std::endian::big) bits = byteSwap(bits);
  return std::bit_cast<double>(bits);
}

std::uint64_t toLittleEndian(double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  if constexpr (std::endian::native == std::endian::big) bits = byteSwap(bits);
  return bits;
}

// Index in the denoiser's planar column-major image of file value k.
std::size_t planarIndex(std::size_t k, std::size_t height, std::size_t width, int channels, bool rowMajor) {
  if (!rowMajor) return k;
  const std::size_t c = k % static_cast<std::size_t>(channels), pixel = k / static_cast<std::size_t>(channels);
  return c * height * width + (pixel % width) * height + pixel / width;
}

// Reads rows * cols * channels values and returns them planar column-major, as the denoiser takes them.
std::vector<double> readRaw(const std::string& path, int rows, int cols, int channels, bool rowMajor) {
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw ToolError("--input: cannot read '" + path + "': " + ec.message());
  if (size != count * 8) {
    throw ToolError("--input: '" + path + "' has " + std::to_string(size) + " bytes; --rows " +
                    std::to_string(rows) + " --cols " + std::to_string(cols) + " --channels " +
                    std::to_string(channels) + " need " + std::to_string(count * 8) + " (8 per value)");
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint64_t> raw(count);
  if (!in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(count * 8))) {
    throw ToolError("--input: reading '" + path + "' failed");
  }
  const std::size_t height = static_cast<std::size_t>(rows), width = static_cast<std::size_t>(cols);
  std::vector<double> image(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double v = fromLittleEndian(raw[k]);
    if (!std::isfinite(v)) throw ToolError("--input: value " + std::to_string(k) + " of '" + path + "' is not finite");
    image[planarIndex(k, height, width, channels, rowMajor)] = v;
  }
  return image;
}

void writeRaw(const std::string& path, const std::vector<double>& image, int rows, int cols, int channels,
              bool rowMajor) {
  const std::size_t count = image.size();
  const std::size_t height = static_cast<std::size_t>(rows), width = static_cast<std::size_t>(cols);
  std::vector<std::uint64_t> raw(count);
  for (std::size_t k = 0; k < count; ++k) {
    raw[k] = toLittleEndian(image[planarIndex(k, height, width, channels, rowMajor)]);
  }
  // Written beside the target and renamed over it, so a failed run leaves no partial file.
  const std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw ToolError("--output: cannot create '" + temp + "'");
    out.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(count * 8));
    out.close();
    if (!out) {
      std::filesystem::remove(temp);
      throw ToolError("--output: writing '" + temp + "' failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp);
    throw ToolError("--output: cannot rename '" + temp + "' to '" + path + "': " + ec.message());
  }
}

// VmHWM of /proc/self/status, or -1 where there is none.
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Times the second stage alone on `image` guided by `pilot` (both planar,
// R, G, B for colour), as a call with `settings` runs it; returns its output.
std::vector<double> timeSecondStage(std::vector<double> image, std::vector<double> pilot, int rows, int cols,
                                    int channels, double sigma, const kolt::DenoiseSettings& requested, int repeat) {
  const kolt::DenoiseSettings s = kolt::settingsForImage(requested, rows, cols, sigma).settings;
  std::vector<double> sigmas(static_cast<std::size_t>(channels), sigma);
  if (channels == 3) {
    const kolt::ColourTransform transform = kolt::ColourTransform::of(s.colourSpace);
    const auto channelSigmas = transform.channelSigmas({sigma, sigma, sigma});
    sigmas.assign(channelSigmas.begin(), channelSigmas.end());
    const std::int64_t plane = std::int64_t{rows} * cols;
    std::vector<double> moved(image.size());
    transform.forward(image, plane, moved);
    image.swap(moved);
    transform.forward(pilot, plane, moved);
    pilot.swap(moved);
  }
  std::vector<double> output;
  for (int k = 0; k < repeat; ++k) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpuStart = std::clock();
    output = kolt::secondStage(image, pilot, rows, cols, channels, sigmas.data(), s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Processor time too: on a shared machine the wall time includes waiting for a core.
    const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    std::printf("second_stage_seconds=%.6f second_stage_cpu_seconds=%.6f\n", took.count(), cpu);
    std::fflush(stdout);
  }
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Denoises a raw float64 image with one kolt profile and times the call"};
  bool listProfiles = false;
  bool usableCpus = false;
  bool printSettings = false;
  std::string input, output, order = "row", profile = "default", pilotPath;
  int rows = 0, cols = 0, repeat = 1, channels = 1;
  double sigma255 = -1, profileSigma255 = -1;
  std::vector<std::string> sets;
  app.add_flag("--list-profiles", listProfiles, "Print the profile names, one a line, and exit");
  app.add_flag("--usable-cpus", usableCpus, "Print the CPUs threads = 0 takes (affinity, cgroup quota) and exit");
  app.add_option("--input", input, "Raw little-endian float64 noisy image, 0..1 scale");
  app.add_option("--output", output, "Where to write the denoised raw float64 image (optional)");
  app.add_option("--rows", rows, "Image height")->check(CLI::Range(1, 1 << 20));
  app.add_option("--cols", cols, "Image width")->check(CLI::Range(1, 1 << 20));
  app.add_option("--order", order, "Pixel order of both files: row (numpy C order) or col (column-major)")
      ->check(CLI::IsMember({"row", "col"}));
  app.add_option("--profile", profile, "kolt profile");
  app.add_option("--sigma", sigma255, "Noise standard deviation on the 0..255 scale")->check(CLI::Range(0.0, 1e6));
  app.add_option("--channels", channels, "1 (grey) or 3 (colour)")->check(CLI::IsMember({1, 3}));
  app.add_option("--profile-sigma", profileSigma255, "Noise level the profile follows (0..255; default --sigma)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--set", sets, "Override one setting after the profile: name=value (repeatable)");
  app.add_option("--repeat", repeat, "Denoise this many times, printing each call's time")->check(CLI::Range(1, 1000));
  app.add_option("--second-stage", pilotPath, "Time the second stage alone, guided by this raw float64 pilot");
  app.add_flag("--print-settings", printSettings, "Print the settings used, name=value per line, before timing");
  CLI11_PARSE(app, argc, argv);

  try {
    if (listProfiles) {
      for (const auto& name : kolt::profileNames()) std::cout << name << "\n";
      return 0;
    }
    if (usableCpus) {
      std::cout << kolt::usableCpuCount() << "\n";
      return 0;
    }
    if (input.empty()) throw ToolError("--input is required (or --list-profiles)");
    if (rows < 1 || cols < 1) throw ToolError("--rows and --cols are required and must be at least 1");
    if (sigma255 < 0) throw ToolError("--sigma is required (0..255 scale)");
    const double sigma = sigma255 / 255.0;

    kolt::DenoiseSettings settings =
        kolt::profileSettings(profile, profileSigma255 >= 0 ? profileSigma255 / 255.0 : sigma);
    for (const auto& s : sets) {
      const auto eq = s.find('=');
      if (eq == std::string::npos || eq == 0) throw ToolError("--set must be name=value, was '" + s + "'");
      kolt::applySetting(settings, std::string_view(s).substr(0, eq), std::string_view(s).substr(eq + 1));
    }
    if (printSettings) std::cout << "profile=" << profile << "\n" << kolt::describeSettings(settings);

    const bool rowMajor = order == "row";
    const std::vector<double> image = readRaw(input, rows, cols, channels, rowMajor);
    std::vector<double> result;
    if (!pilotPath.empty()) {
      result = timeSecondStage(image, readRaw(pilotPath, rows, cols, channels, rowMajor), rows, cols, channels, sigma,
                               settings, repeat);
      repeat = 0;
    }
    for (int k = 0; k < repeat; ++k) {
      result.clear();
      result.shrink_to_fit();  // a repeat holds one output at a time, like a single run
      const auto start = std::chrono::steady_clock::now();
      result = kolt::denoise(image, rows, cols, channels, std::span<const double>(&sigma, 1), settings);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf("denoise_seconds=%.6f\n", took.count());
      std::fflush(stdout);
    }
    if (!output.empty()) writeRaw(output, result, rows, cols, channels, rowMajor);
    if (const long kib = peakResidentKib(); kib >= 0) std::printf("peak_rss_kib=%ld\n", kib);
    return 0;
  } catch (const ToolError& e) {
    std::cerr << "kolt_bench_tool: " << e.what() << "\n";
  } catch (const kolt::DenoiseError& e) {
    std::cerr << "kolt_bench_tool: " << e.what() << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "kolt_bench_tool: out of memory for a " << rows << " x " << cols << " image\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kolt_bench_tool: " << e.what() << "\n";
    return 1;
  }
  return kUsageError;
}
