// kolt denoise-frames: a sequence of frames or the slices of a volume, from
// a multi-page TIFF or a list or folder of image files, denoised together and
// streamed through in memory bounded by the temporal radius.

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <iostream>
#include <optional>
#include <sstream>

#include "cli_values.h"
#include "commands.h"
#include "kolt/api/denoise_frames.h"
#include "kolt/api/poisson_frames.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/tiff_pages.h"
#include "poisson_denoise.h"
#include "progress.h"
#include "signals.h"

namespace kolt::tools {

namespace {

namespace fs = std::filesystem;

// The arguments as typed, filled by CLI11. An empty outDir selects page mode, one TIFF in and one
// out; a set one selects file mode. Empty text in the number fields means that the option was left
// out.
struct FramesCommand {
  std::vector<std::string> inputs;  // IN.tif OUT.tif, or frames (files or one folder) with --out-dir
  std::string outDir, sigma, profile = "default", threads, temporalRadius;
  std::string noise = "gaussian", gain, readNoiseVariance;
  std::vector<std::string> sets;
  bool verbose = false;
};

// Frames the noise level is estimated on, spread evenly over the sequence.
constexpr int kSigmaFrames = 16;

// The lookup throws for a name without a known image extension, and that is turned into false
// here. Only the name is judged; the file is not opened.
bool isImageName(const fs::path& path) {
  try {
    imageFormatFromPath(path.string());
    return true;
  } catch (const ImageError&) {
    return false;
  }
}

// Where the frames come from: the pages of one TIFF, or image files in order.
class FrameSource {
 public:
  // Settles the mode for good: with pages the reader is set and files_ stays empty, otherwise the
  // reverse. The other methods tell the modes apart by whether reader_ holds a value.
  explicit FrameSource(const std::vector<std::string>& inputs, bool pages) {
    if (pages) {
      reader_.emplace(inputs[0]);
      name_ = inputs[0];
      count_ = reader_->pages();
      return;
    }
    // Only a lone folder is searched, and not its subfolders. A folder among several names is kept
    // as a name and fails when it is read.
    if (inputs.size() == 1 && fs::is_directory(inputs[0])) {
      for (const auto& entry : fs::directory_iterator(inputs[0])) {
        if (entry.is_regular_file() && isImageName(entry.path())) files_.push_back(entry.path().string());
      }
      // A directory is listed in no particular order, so the frames are sorted by path. The order
      // is that of the characters, which puts f10.png before f2.png; numbers need leading zeros to
      // follow time.
      std::sort(files_.begin(), files_.end());
      if (files_.empty()) throw UsageError("folder '" + inputs[0] + "' holds no PNG, TIFF, PGM or PPM files");
    } else {
      // Names given one by one keep the order of the command line, since that order is the
      // sequence.
      files_ = inputs;
    }
    count_ = static_cast<int>(files_.size());
  }

  int count() const { return count_; }
  std::string name(int k) const {
    // Frames count from 0 inside and pages from 1 for the reader of a message, hence k + 1.
    return reader_ ? "'" + name_ + "' page " + std::to_string(k + 1) : "'" + files_[static_cast<std::size_t>(k)] + "'";
  }
  // For file mode only: in page mode files_ is empty and an index into it would be out of range.
  const std::string& file(int k) const { return files_[static_cast<std::size_t>(k)]; }
  // Nothing is cached, so asking twice reads the frame twice, and the caller decides how many
  // frames are in memory.
  Image read(int k) { return reader_ ? reader_->read(k) : readImageFile(files_[static_cast<std::size_t>(k)]); }

 private:
  std::optional<TiffPageReader> reader_;
  std::string name_;
  std::vector<std::string> files_;
  int count_ = 0;
};

// The outputs of a folder run go to a hidden folder beside them and move in
// only once every frame is done, so that an error or Ctrl-C leaves none.
class StagedFolder {
 public:
  // The hidden folder lies inside the target, so that moving a finished file is a rename within
  // one folder tree and needs no copy. The process id in its name keeps two runs on the same
  // target apart.
  explicit StagedFolder(const fs::path& dir) : dir_(dir), stage_(dir / (".kolt-frames-" + std::to_string(::getpid()))) {
    fs::create_directories(stage_);
  }
  // Runs after a commit as well as on an error: it clears either the emptied folder or the
  // unfinished frames. The error code form is used because an exception leaving a destructor would
  // end the program.
  ~StagedFolder() {
    std::error_code ignored;
    fs::remove_all(stage_, ignored);
  }
  fs::path path(const std::string& name) const { return stage_ / name; }
  // Moves the files in the order they were added. A file of the same name already in the target is
  // replaced, as rename does on POSIX.
  void commit() {
    for (const auto& name : names_) fs::rename(stage_ / name, dir_ / name);
  }
  // To be called once the file is written under path(name), because commit renames every name on
  // this list and throws on one that is not there.
  void add(const std::string& name) { names_.push_back(name); }

 private:
  fs::path dir_, stage_;
  std::vector<std::string> names_;
};

std::vector<double> parseSigmas(const std::string& text) {
  // Splits at the commas: 20 gives one level and 20,25,30 three, while 20,25 gives two and is
  // refused below, since it fits neither grey nor RGB.
  std::vector<double> values;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) values.push_back(parsePositive("--sigma", part));
  if (values.size() != 1 && values.size() != 3) {
    throw UsageError("--sigma must be one number or three (R,G,B), was '" + text + "'");
  }
  return values;
}

// Later steps rest on this: frames are joined into one flat array with the first frame's size as
// the step, and outputs take their size and depth from the first frame too. A frame that differed
// would shift all that follow it.
void checkLike(const Image& first, const Image& frame, const std::string& name) {
  if (frame.rows != first.rows || frame.cols != first.cols || frame.channels != first.channels ||
      frame.bitDepth != first.bitDepth) {
    throw ImageError(name + " is " + std::to_string(frame.cols) + " x " + std::to_string(frame.rows) + " with " +
                     std::to_string(frame.channels) + " channel(s) of " + std::to_string(frame.bitDepth) +
                     " bits; every frame must be like the first (" + std::to_string(first.cols) + " x " +
                     std::to_string(first.rows) + ", " + std::to_string(first.channels) + ", " +
                     std::to_string(first.bitDepth) + " bits)");
  }
}

// Checks the options, opens the frames, then takes one of two ways: Poisson-Gaussian data is held
// in memory as a whole, Gaussian data is streamed through a FrameDenoiser. In both, output is
// collected aside and committed as the last step.
int denoiseFramesCommand(const FramesCommand& c) {
  const CancellationCheck stop{nullptr, stopRequested};
  checkProfile("--profile", c.profile);
  const bool pages = c.outDir.empty();
  if (pages && c.inputs.size() != 2) {
    throw UsageError("give IN.tif OUT.tif (a multi-page TIFF), or frames with --out-dir; " +
                     std::to_string(c.inputs.size()) + " names were given without --out-dir");
  }
  if (pages) {
    for (const std::string& name : c.inputs) {
      if (imageFormatFromPath(name) != ImageFormat::tiff) {
        throw UsageError("'" + name + "' must be a .tif or .tiff file (or give frames with --out-dir)");
      }
    }
  }
  if (c.noise != "gaussian" && c.noise != "poisson-gaussian") {
    throw UsageError("--noise must be gaussian or poisson-gaussian, was '" + c.noise + "'");
  }
  const bool poisson = c.noise == "poisson-gaussian";
  if (!poisson && (!c.gain.empty() || !c.readNoiseVariance.empty())) {
    throw UsageError("--gain and --read-noise-variance need --noise poisson-gaussian");
  }
  if (poisson && !c.sigma.empty()) {
    throw UsageError("--noise poisson-gaussian takes --gain and --read-noise-variance, not --sigma");
  }
  std::optional<double> gain, readNoiseVariance;
  if (!c.gain.empty()) gain = parseNonNegative("--gain", c.gain);
  if (!c.readNoiseVariance.empty()) readNoiseVariance = parseNonNegative("--read-noise-variance", c.readNoiseVariance);
  // Either one may be 0 alone, for pure read noise or pure signal noise. Both at 0 would make var
  // = a * signal + b zero for every signal.
  if (gain && readNoiseVariance && *gain == 0 && *readNoiseVariance == 0) {
    throw UsageError("--gain and --read-noise-variance must not both be 0 (that is no noise)");
  }
  std::vector<std::string> sets;
  FrameSettings frameSettings;
  // Splits --set by receiver: names that applyFrameSetting knows go into frameSettings, the rest
  // are kept whole for buildSettings. The cut is at the first '=', so a later one stays part of
  // the value.
  for (const std::string& set : c.sets) {
    const auto eq = set.find('=');
    if (eq == std::string::npos) throw UsageError("--set must be NAME=VALUE, was '" + set + "'");
    if (!applyFrameSetting(frameSettings, set.substr(0, eq), set.substr(eq + 1))) sets.push_back(set);
  }
  // Comes after the --set loop, so the dedicated option wins when both name the radius.
  if (!c.temporalRadius.empty()) {
    frameSettings.temporalRadius = parseInteger("--temporal-radius", c.temporalRadius, 0);
    if (frameSettings.temporalRadius > 16) throw UsageError("--temporal-radius must be from 0 to 16, was " + c.temporalRadius);
  }
  // A negative radius means that nobody has set one; 0 is a real choice and is kept.
  if (frameSettings.temporalRadius < 0) frameSettings.temporalRadius = defaultTemporalRadius(c.profile);
  const int threads = c.threads.empty() ? -1 : parseInteger("--threads", c.threads, 0);
  std::optional<std::vector<double>> sigmas;
  if (!c.sigma.empty()) sigmas = parseSigmas(c.sigma);
  // The root mean square, for the places that take one level: a single 20 stays 20, while 20, 25
  // and 30 give about 25.33.
  const auto level = [](const std::vector<double>& s) {
    double sum = 0;
    for (double v : s) sum += v * v;
    return std::sqrt(sum / static_cast<double>(s.size()));
  };
  // The settings' names and values, checked before any file is read.
  buildSettings(c.profile, sigmas ? level(*sigmas) : 25.0, sets, threads);

  if (!pages) {
    if (fs::exists(c.outDir) && !fs::is_directory(c.outDir)) throw UsageError("--out-dir '" + c.outDir + "' is a file");
    fs::create_directories(c.outDir);
  } else {
    // Made absolute first because a bare name such as out.tif has an empty parent path, which
    // would fail the test although the current folder exists.
    const fs::path parent = fs::absolute(c.inputs[1]).parent_path();
    if (!fs::is_directory(parent)) throw UsageError("the folder of '" + c.inputs[1] + "' does not exist");
  }

  FrameSource source(pages ? std::vector<std::string>{c.inputs[0]} : c.inputs, pages);
  const int count = source.count();
  if (count < 1) throw UsageError("there are no frames");
  // Kept for the whole run: it is the pattern for checkLike and for the outputs, and it serves as
  // frame 0 wherever the frames are walked, which saves a second read.
  const Image first = source.read(0);
  if (first.channels != 1 && first.channels != 3) {
    throw ImageError(source.name(0) + " has " + std::to_string(first.channels) +
                     " channels; frames must be grey or RGB (no alpha)");
  }
  // One of these two is set, by openOutput, according to the mode. They are declared out here so
  // that leaving the function by an exception destroys them, which for the folder removes the
  // unfinished files.
  std::optional<TiffPageWriter> pageWriter;
  std::optional<StagedFolder> folder;
  // Counts the frames written and also picks the input whose name the next output takes, so
  // estimates must be handed over in input order.
  int written = 0;
  // One estimate on 0..1 out to its page or file.
  const auto writeFrame = [&](std::vector<double> estimate) {
    Image out;
    out.rows = first.rows;
    out.cols = first.cols;
    out.channels = first.channels;
    out.bitDepth = first.bitDepth;
    out.pixels = std::move(estimate);
    if (pageWriter) {
      pageWriter->write(out);
    } else {
      const std::string name = fs::path(source.file(written)).filename().string();
      writeImage(folder->path(name).string(), out, imageFormatFromPath(name));
      folder->add(name);
    }
    ++written;
  };
  // Opening is put off until the checks and noise measurements have passed, so that a failure
  // there leaves nothing to clear up.
  const auto openOutput = [&] {
    if (pages) {
      pageWriter.emplace(c.inputs[1]);
    } else {
      folder.emplace(c.outDir);
    }
  };
  const auto commitOutput = [&] {
    if (pageWriter) {
      pageWriter->commit();
    } else {
      folder->commit();
    }
  };
  if (poisson) {
    // Every frame in memory, in the data's own units (counts for integers).
    const double unit = first.bitDepth == 8 ? 255.0 : first.bitDepth == 16 ? 65535.0 : 1.0;
    // Frame after frame, with each sample multiplied back to its own unit: 0.5 of a 16-bit frame
    // becomes 32767.5. Gain and read-noise variance are given in those units, so they would not
    // fit values on 0..1.
    std::vector<double> data;
    for (int t = 0; t < count; ++t) {
      const Image frame = t == 0 ? first : source.read(t);
      checkLike(first, frame, source.name(t));
      for (double v : frame.pixels) data.push_back(v * unit);
    }
    // The estimator is passed as a function, so that its pass over the data can be left until it
    // is needed.
    const std::vector<PoissonGaussian> models = chooseModels(
        pages ? c.inputs[0] : source.file(0), true, first.channels, unit, gain, readNoiseVariance,
        [&] { return estimateFramesPoissonGaussian(data, first.rows, first.cols, first.channels, count); }, c.verbose);
    PoissonRequest request = poissonRequestFor(c.profile, sets, threads);
    const auto start = std::chrono::steady_clock::now();
    std::vector<double> estimate =
        denoiseFramesPoisson(data, first.rows, first.cols, first.channels, count, models, request, frameSettings, {}, stop);
    // A stop during the call must not end in output made from an unfinished estimate, so it is
    // looked for before anything is opened.
    if (stop.cancelled != nullptr && stop.cancelled(stop.context)) throw Cancelled();
    openOutput();
    const std::size_t size = static_cast<std::size_t>(first.rows) * first.cols * first.channels;
    for (int t = 0; t < count; ++t) {
      // Cuts frame t out of the joined result: size counts the samples of one frame over all its
      // channels, so frame 2 covers 2 * size up to 3 * size.
      std::vector<double> frame(estimate.begin() + static_cast<std::ptrdiff_t>(t * size),
                                estimate.begin() + static_cast<std::ptrdiff_t>((t + 1) * size));
      // Back to 0..1, the scale on which an Image holds its pixels whatever its depth.
      for (double& v : frame) v /= unit;
      writeFrame(std::move(frame));
    }
    commitOutput();
    if (c.verbose) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::cerr << "denoised " << count << " frames of counts in " << formatSeconds(seconds) << "\n";
    }
    return 0;
  }
  // Up to 16 frames spread over the sequence, first and last included: what
  // the noise level and the flat share are measured on, as the stack call does.
  const int used = std::min(count, kSigmaFrames);
  // Filled by readSample on first need and shared by up to three measurements below: sigma,
  // clipping and flat share. When none of them is needed, no extra frame is read.
  std::vector<double> sample;
  const auto readSample = [&] {
    if (!sample.empty()) return;
    for (int k = 0; k < used; ++k) {
      // Steps evenly from the first frame to the last: with 100 frames and 16 samples, k = 1 gives
      // 99 / 15, so frame 6, and k = 15 gives frame 99. A single sample would divide by zero and
      // is handled apart; the wide type keeps the product from overflowing.
      const int t = used == 1 ? 0 : static_cast<int>(static_cast<long long>(k) * (count - 1) / (used - 1));
      const Image frame = t == 0 ? first : source.read(t);
      checkLike(first, frame, source.name(t));
      sample.insert(sample.end(), frame.pixels.begin(), frame.pixels.end());
    }
  };
  if (!sigmas) {
    readSample();
    std::vector<double> estimated = estimateFramesSigma(sample, first.rows, first.cols, first.channels, used);
    // From here on sigmas are on 0..255 like a --sigma typed by the user, so both sources go
    // through the same code.
    for (double& s : estimated) s *= 255.0;
    for (double s : estimated) {
      // Stricter than a test of the mean: one channel without noise is enough to refuse. The
      // negated form also catches a NaN.
      if (!(s > 0)) throw ImageError("the frames show no measurable noise (estimated sigma 0); give --sigma");
    }
    std::cerr << "estimated noise sigma:";
    for (double s : estimated) std::cerr << " " << std::round(s * 100) / 100;
    std::cerr << " (0..255 scale)\n";
    sigmas = estimated;
  }
  // The other way round is allowed: a single level may go with RGB frames.
  if (sigmas->size() == 3 && first.channels != 3) throw UsageError("--sigma R,G,B needs RGB frames");
  // Built a second time, now at the real level; the first build served to find bad names and
  // values before any file was opened.
  DenoiseSettings settings = buildSettings(c.profile, level(*sigmas), sets, threads);
  fitSettingsToImage(settings, first.rows, first.cols, overridesSet(sets, "searchRadius"), source.name(0));
  // Integer samples hold their noise clipped to the range, as every image file does.
  if (first.bitDepth != 32 && !overridesSet(sets, "clipCorrection")) settings.clipCorrection = 1;
  // Float samples: the clipping the sample shows, as the stack call sees it.
  if (count > 1 && settings.clipCorrection == 0 && !isChosen(settings, "clipCorrection")) {
    readSample();
    settings.clipCorrection = framesClipCorrection(sample, first.rows, first.cols, first.channels, used, settings);
    // Recorded as chosen so that the measured value is listed like one set by hand.
    settings.chosen.emplace_back("clipCorrection");
  }
  std::vector<double> sigma01;
  for (double s : *sigmas) sigma01.push_back(s / 255.0);
  // A negative share means not set, so a value given by the user is left alone. A single frame is
  // not measured.
  if (count > 1 && frameSettings.flatShare < 0 && settings.adaptToContent == 1) {
    readSample();
    frameSettings.flatShare = framesFlatShare(sample, first.rows, first.cols, first.channels, used, sigma01, settings);
  }
  // Swapping with an empty vector frees the memory, which clear() would keep reserved. Up to 16
  // frames would otherwise stay allocated during the whole streaming.
  std::vector<double>().swap(sample);
  FrameDenoiser denoiser(first.rows, first.cols, first.channels, sigma01, settings, frameSettings);
  if (c.verbose) {
    std::cerr << count << " frames of " << first.cols << " x " << first.rows << " x " << first.channels
              << ", temporal radius " << denoiser.temporalRadius() << "\n";
  }

  openOutput();
  BatchProgress progress(count, ::isatty(2) != 0, "frames");
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> estimate;
  // A push may make no estimate ready, or more than one, as a frame can wait for later neighbours;
  // so this loops until pop has none left. Each estimate is moved out to the writer, and the
  // vector is filled again by the next pop.
  const auto drain = [&] {
    while (denoiser.pop(estimate)) {
      writeFrame(std::move(estimate));
      progress.update(written, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  };
  for (int t = 0; t < count; ++t) {
    if (stop.cancelled != nullptr && stop.cancelled(stop.context)) throw Cancelled();
    const Image frame = t == 0 ? first : source.read(t);
    // Repeated here for all frames, as the sample covers at most 16 of them and may not have been
    // read at all.
    checkLike(first, frame, source.name(t));
    denoiser.push(frame.pixels, stop);
    drain();
  }
  // Tells the denoiser that no more frames will come, which releases the last ones still waiting
  // for neighbours. Without the drain after it they would be missing from the output.
  denoiser.finish(stop);
  drain();
  // Looks once more for a stop that arrived during finish or the last writes. Past this point
  // commitOutput puts the results in place.
  if (stop.cancelled != nullptr && stop.cancelled(stop.context)) throw Cancelled();
  progress.clear();
  commitOutput();
  if (c.verbose) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << "denoised " << count << " frames in " << formatSeconds(seconds) << "\n";
  }
  return 0;
}

}  // namespace

Command addDenoiseFramesCommand(CLI::App& app) {
  // Shared because CLI11 writes through references to these fields after this function has
  // returned; the lambda returned at the end keeps them alive until the command runs.
  auto shared = std::make_shared<FramesCommand>();
  FramesCommand& args = *shared;
  CLI::App* cmd = app.add_subcommand("denoise-frames",
                                     "Denoise a sequence of frames or a volume's slices together, streamed");
  cmd->add_option("INPUTS", args.inputs,
                  "IN.tif OUT.tif: a multi-page TIFF, written back as one; or FRAMES... (files, or one folder "
                  "of them in name order) with --out-dir")
      ->required()
      ->type_name("FILE");
  cmd->add_option("--out-dir,-o", args.outDir, "Write each frame into this folder under its own name")
      ->type_name("DIR");
  cmd->add_option("--sigma,-s", args.sigma,
                  "Noise standard deviation on the 0..255 scale, or R,G,B; estimated from up to 16 frames when "
                  "left out")
      ->type_name("S");
  cmd->add_option("--temporal-radius,-r", args.temporalRadius,
                  "Frames searched each side of each frame, 0 to 16 (default: the profile's, 5 for default)")
      ->type_name("N");
  cmd->add_option("--profile,-p", args.profile, "Named set of parameters")->type_name("P")->capture_default_str();
  // One value per --set, so that frame names typed after it still count as inputs.
  cmd->add_option("--set", args.sets,
                  "Override one parameter (repeatable), as for 'kolt denoise', and trackedMatches, trackingRadius, "
                  "stillFactor")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  cmd->add_option("--threads", args.threads, "Worker threads, 0 for every CPU this process may use (default 0)")->type_name("N");
  cmd->add_option("--noise", args.noise,
                  "gaussian (white, one sigma) or poisson-gaussian (var = gain * signal + read-noise variance, "
                  "as for 'kolt denoise'; 16-bit or float frames)")
      ->type_name("MODEL");
  cmd->add_option("--gain", args.gain,
                  "Poisson-Gaussian: a of var = a * signal + b, in the data's units (counts for integers); from "
                  "the NoiseProfile tag, else estimated from up to 16 frames, when left out")
      ->type_name("A");
  cmd->add_option("--read-noise-variance", args.readNoiseVariance,
                  "Poisson-Gaussian: b of var = a * signal + b (read-noise sigma squared), in the data's units")
      ->type_name("B");
  cmd->add_flag("--verbose,-v", args.verbose, "Print the size, sigma and time");
  cmd->footer(
      "Examples:\n"
      "  kolt denoise-frames stack.tif clean.tif --sigma 20\n"
      "  kolt denoise-frames frames/ --out-dir clean --sigma 15 --temporal-radius 3\n"
      "  kolt denoise-frames f001.png f002.png f003.png -o clean\n"
      "  kolt denoise-frames counts.tif clean.tif --noise poisson-gaussian --gain 1 --read-noise-variance 4\n"
      "\n"
      "Frames are grey or RGB, all of one size and depth. Each frame's groups are drawn from the frames\n"
      "within the temporal radius too, the search following the content from frame to frame. The\n"
      "frames stream through: memory holds about 8 r + 1 frames whatever the length. Output is written\n"
      "only when every frame is done; an error or Ctrl-C leaves none.\n\n" + std::string(kExitFooter));
  return {cmd, [shared] { return denoiseFramesCommand(*shared); }};
}

}  // namespace kolt::tools
