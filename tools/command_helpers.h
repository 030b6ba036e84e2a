#pragma once
// What the commands of `kolt` share: exit statuses, number and size texts,
// the checks of an output path, the denoising call with its progress line and
// the lists the help texts show.

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kolt/api/denoise.h"
#include "help_text.h"
#include "kolt/frontend/image_io.h"

namespace kolt::tools {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A subcommand of `kolt` as its file registers it: run once it is parsed.
struct Command {
  CLI::App* app = nullptr;
  std::function<int()> run;
};

double seconds(std::chrono::steady_clock::time_point since);

std::string depthName(int bitDepth);

// "cols x rows".
std::string sizeName(const Image& image);

std::string formatNumber(double value, int decimals);

// The shortest text that reads back as `value`: 2.95, 1e+300.
std::string shortestText(double value);

// Throws std::runtime_error (exit status 1) naming the first pixel of `image`
// that is NaN or infinite; `name` is its file.
void checkFinite(const std::string& name, const Image& image);

// The depth a file of `format` is written at for an image of `bitDepth`:
// only TIFF holds floating-point samples, the others get 16 bits instead.
int depthFor(ImageFormat format, int bitDepth);

// What must hold of an output path before any work is done, so that a long
// run does not end in "cannot write": a folder that exists and can be written
// to, no folder in the file's place, and no read-only file unless `force`.
void checkOutputFolder(const std::string& path, bool force);

// OUT must name a format, checked as a usage error before anything else.
ImageFormat outputFormat(const std::string& what, const std::string& path);

// The estimate, with a progress line on a terminal for large images; stops
// within a reference row when a signal comes.
std::vector<double> runDenoise(const Image& image, double sigma255, const DenoiseSettings& settings,
                               bool progress = true);

std::string psnrText(double value);

// The side the SSIM window needs.
inline constexpr int kSsimWindow = 11;

// The SSIM of two images of the same size, or why there is none.
std::string ssimText(const Image& a, const Image& b);

// The profiles' and the settings' names, comma-separated.
std::string profileList();
std::string settingList();

// A comma-separated list broken into lines of at most 96 characters, the
// lines after the first indented by `indent`.
std::string wrapList(const std::string& list, std::size_t indent);

}  // namespace kolt::tools
