#pragma once
// `kolt denoise-frames`: a sequence of frames or the slices of a volume, from
// a multi-page TIFF or a list or folder of image files, denoised together and
// streamed through in memory bounded by the temporal radius.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "kolt/core/host.h"

namespace kolt::tools {

struct FramesCommand {
  std::vector<std::string> inputs;  // IN.tif OUT.tif, or frames (files or one folder) with --out-dir
  std::string outDir, sigma, profile = "default", threads, temporalRadius;
  std::vector<std::string> sets;
  bool verbose = false;
};

// Adds the command and its options to `app`.
CLI::App* addDenoiseFramesCommand(CLI::App& app, FramesCommand& args, const std::string& exitFooter);

// Runs it; throws UsageError, DenoiseError, ImageError or Cancelled (asked
// through `stop` between frames and within them), which the tool reports.
int denoiseFramesCommand(const FramesCommand& c, const CancellationCheck& stop);

}  // namespace kolt::tools
