// kolt: denoise grey-scale photographs from the command line, add synthetic
// noise, compare images and run the demo.

#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_values.h"
#include "demo_scene.h"
#include "denoise_frames_command.h"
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

// The depth a file of `format` is written at for an image of `bitDepth`:
// only TIFF holds floating-point samples, the others get 16 bits instead.
int depthFor(ImageFormat format, int bitDepth) {
  return bitDepth == 32 && format != ImageFormat::tiff ? 16 : bitDepth;
}

// What must hold of an output path before any work is done, so that a long
// run does not end in "cannot write": a folder that exists and can be written
// to, no folder in the file's place, and no read-only file unless `force`.
void checkOutputFolder(const std::string& path, bool force) {
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code error;
  if (fs::is_directory(target, error)) throw std::runtime_error("cannot write '" + path + "': it is a folder");
  if (!fs::is_directory(folder, error)) {
    throw std::runtime_error("cannot write '" + path + "': the folder '" + folder.string() + "' does not exist");
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    throw std::runtime_error("cannot write '" + path + "': the folder '" + folder.string() +
                             "' is not writable (" + std::strerror(errno) + ")");
  }
  const fs::file_status status = fs::status(target, error);
  if (!force && fs::exists(status) &&
      ((status.permissions() & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) ==
           fs::perms::none ||
       ::access(path.c_str(), W_OK) != 0)) {
    throw std::runtime_error("'" + path + "' exists and is read-only; pass --force to replace it");
  }
}

// OUT must name a format, checked as a usage error before anything else.
ImageFormat outputFormat(const std::string& what, const std::string& path) {
  try {
    return imageFormatFromPath(path);
  } catch (const ImageError&) {
    throw UsageError(what + " must end in .png, .tif, .tiff, .pgm or .ppm, was '" + path + "'");
  }
}

// The signal that asked the run to stop (SIGINT, SIGTERM, SIGHUP), 0 while
// none has: set by the handler, polled by the denoiser between reference rows
// and by the tool between steps. Lock-free, so a handler may set it.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

bool stopRequested(void*) { return stopSignal != 0; }

// Ends the work on a file once a signal asked for it.
void checkStop() {
  if (stopSignal != 0) throw Cancelled();
}

// The estimate, with a progress line on a terminal for large images; stops
// within a reference row when a signal comes.
std::vector<double> runDenoise(const Image& image, double sigma255, const DenoiseSettings& settings,
                               bool progress = true) {
  const ProgressLine line("denoising " + sizeName(image) + " pixels",
                          progress && wantsProgress(static_cast<long long>(image.rows) * image.cols));
  return denoise(image.pixels, image.rows, image.cols, sigma255 / 255.0, settings,
                 CancellationCheck{nullptr, stopRequested});
}

// Floating-point samples are taken as they are; far outside 0..1 they are
// probably on another scale, where --sigma and the profiles mean little and
// the estimate, which the engine clips to 0..1, loses everything outside.
void warnAboutFloatRange(const std::string& name, const Image& image, std::ostream& out) {
  if (image.bitDepth != 32 || image.pixels.empty()) return;
  const auto [low, high] = std::minmax_element(image.pixels.begin(), image.pixels.end());
  if (*low < -0.5 || *high > 1.5) {
    out << "warning: '" << name << "' holds floating-point values from " << formatNumber(*low, 3) << " to "
        << formatNumber(*high, 3) << "; they are taken unscaled, with 0..1 the expected range: the denoiser's "
        << "estimate is clipped to 0..1 and sigma is on the 0..255 scale of 0..1; scale the image to 0..1 first\n";
  }
}

// ---------------------------------------------------------------------------
// kolt denoise

struct DenoiseCommand {
  std::vector<std::string> files;  // IN OUT, or IN... with --out-dir
  std::string outDir, suffix, sigma, profile = "default", threads, jobs, maxPixels;
  std::vector<std::string> sets;
  bool sigmaGiven = false, threadsGiven = false, jobsGiven = false, maxPixelsGiven = false;
  bool luma = false, estimate = false, verbose = false, force = false, exact = false;
};

// One input and where its result goes.
struct DenoiseJob {
  std::string in, out;
  std::string failure;  // set when the job failed, with the reason
  double seconds = 0;
};

// What stays the same for every file of a run, checked before the first one.
struct DenoisePlan {
  std::optional<double> sigma;  // the one given, or the root mean square of three
  std::optional<std::array<double, 3>> rgbSigmas;  // --sigma R,G,B
  DenoiseSettings settings;  // at the given sigma, or 25 until one is estimated
  std::uint64_t maxPixels = kDefaultMaxPixels;
};

// Output of the threads denoising files at once, one whole message at a time.
class Console {
 public:
  explicit Console(bool several) : several_(several) {}
  void out(const std::string& text) { write(std::cout, text); }
  void err(const std::string& text) { write(std::cerr, text); }
  bool several() const { return several_; }
  void setProgress(BatchProgress* progress) { progress_ = progress; }
  std::mutex& mutex() { return mutex_; }

 private:
  void write(std::ostream& stream, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (progress_ != nullptr) progress_->clear();
    stream << text << std::flush;
    if (progress_ != nullptr) progress_->redraw();
  }
  bool several_;
  BatchProgress* progress_ = nullptr;
  std::mutex mutex_;
};

// Reads, denoises and writes one file; throws on any failure.
void denoiseFile(const DenoiseCommand& c, const DenoisePlan& plan, DenoiseJob& job, Console& console, int threads) {
  checkStop();
  const Image image = readImageFile(job.in, plan.maxPixels);
  checkStop();
  // Colour is denoised as colour; RGB with equal channels as grey; --luma
  // turns colour to grey.
  const bool colour = image.channels >= 3 && !c.luma && !isGreyColour(image);
  if (plan.rgbSigmas && !colour) {
    throw UsageError("--sigma with three values (R,G,B) needs a colour image without --luma; '" + job.in +
                     "' is denoised as grey");
  }
  const Image grey = colour ? Image{} : greyPlane(image, job.in, c.luma);
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  {
    std::ostringstream warning;
    warnAboutFloatRange(job.in, image, warning);
    if (!warning.str().empty()) console.err(warning.str());
  }
  const std::string prefix = console.several() ? "'" + job.in + "': " : "";
  double sigma255 = 0;
  // On the 0..255 scale; R, G, B for colour (all sigma255 unless given or estimated apart).
  std::array<double, 3> rgb255{};
  DenoiseSettings settings = plan.settings;
  if (plan.sigma) {
    sigma255 = *plan.sigma;
    rgb255 = plan.rgbSigmas.value_or(std::array<double, 3>{sigma255, sigma255, sigma255});
  } else {
    if (image.rows < 2 || image.cols < 2) {
      throw std::runtime_error("'" + job.in + "' is too small to estimate its noise; give --sigma");
    }
    if (colour) {
      // Each of R, G and B on its own: their noise levels often differ.
      for (int k = 0; k < 3; ++k) {
        rgb255[k] = estimateNoiseSigma(std::span<const double>(image.pixels).subspan(k * plane, plane), image.rows,
                                       image.cols) *
                    255.0;
      }
      sigma255 = std::sqrt((rgb255[0] * rgb255[0] + rgb255[1] * rgb255[1] + rgb255[2] * rgb255[2]) / 3.0);
      console.out(prefix + "estimated noise sigma: " + formatNumber(rgb255[0], 2) + "," + formatNumber(rgb255[1], 2) +
                  "," + formatNumber(rgb255[2], 2) + " (R,G,B; 0..255 scale)\n");
    } else {
      sigma255 = estimateNoiseSigma(grey.pixels, grey.rows, grey.cols) * 255.0;
      console.out(prefix + "estimated noise sigma: " + formatNumber(sigma255, 2) + " (0..255 scale)\n");
    }
    if (!(sigma255 > 0)) {
      throw std::runtime_error("'" + job.in + "' shows no measurable noise (estimated sigma 0); give --sigma");
    }
    if (c.estimate) return;
    settings = buildSettings(c.profile, sigma255, c.sets, threads);
  }
  settings.threads = threads;
  fitSettingsToImage(settings, image.rows, image.cols, overridesSet(c.sets, "searchRadius"), "'" + job.in + "'");
  for (const std::string& note : settingsForImage(settings, image.rows, image.cols, sigma255 / 255.0).notes) {
    console.err(prefix + "note: " + note + "\n");
  }
  // Integer samples hold their noise clipped to the range.
  if (!overridesSet(c.sets, "clipCorrection") && image.bitDepth != 32) settings.clipCorrection = 1;
  if (c.exact) {
    if (colour) {
      throw UsageError("--exact runs grey images only; '" + job.in + "' is colour (use --luma for grey)");
    }
    settings.exact = true;
  }

  // The output's format: the one its name asks for; with --out-dir, an input
  // named without an image type gives its content's type to the output.
  ImageFormat format = image.format;
  if (!job.out.empty()) {
    format = imageFormatFromPath(job.out);
  } else {
    job.out = (fs::path(c.outDir) / (fs::path(job.in).filename().string() + c.suffix + imageFormatExtension(format)))
                  .string();
    checkOutputFolder(job.out, c.force);
  }
  if (c.verbose) {
    std::string text = prefix + "image: " + sizeName(image) + " pixels, " + std::to_string(image.channels) +
                       (image.channels == 1 ? " channel, " : " channels, ") +
                       (image.bitDepth == 32 ? std::string("32-bit floating point") : depthName(image.bitDepth)) +
                       "\n" + prefix + "sigma: " +
                       (colour ? formatNumber(rgb255[0], 2) + "," + formatNumber(rgb255[1], 2) + "," +
                                     formatNumber(rgb255[2], 2) + " (R,G,B)"
                               : formatNumber(sigma255, 2)) +
                       (plan.sigma ? " (given)" : " (estimated)") +
                       " on the 0..255 scale\n" + prefix + "profile " + c.profile + ", settings in force:\n";
    std::istringstream lines(describeSettings(settings));
    for (std::string line; std::getline(lines, line);) text += prefix + "    " + line + "\n";
    console.out(text);
  }

  const auto start = std::chrono::steady_clock::now();
  if (colour) {
    std::vector<double> rgb(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(3 * plane));
    const ProgressLine line("denoising " + sizeName(image) + " pixels",
                            !console.several() && wantsProgress(static_cast<long long>(plane)));
    const double sigmas[3] = {rgb255[0] / 255.0, rgb255[1] / 255.0, rgb255[2] / 255.0};
    const std::vector<double> denoised =
        denoise(rgb, image.rows, image.cols, 3, sigmas, settings, CancellationCheck{nullptr, stopRequested});
    job.seconds = seconds(start);
    // The input's channels: the denoised R, G, B and its alpha untouched. A
    // grey format takes the luma of the result.
    Image result = image;
    std::copy(denoised.begin(), denoised.end(), result.pixels.begin());
    if (format == ImageFormat::pgm) {
      result = greyPlane(result, job.out, true);
    } else if (format == ImageFormat::ppm && hasAlpha(image)) {
      console.err("note: '" + job.out + "' holds no alpha channel; the input's is left out\n");
      result.pixels.resize(3 * plane);
      result.channels = 3;
    }
    result.bitDepth = depthFor(format, image.bitDepth);
    checkStop();
    writeImage(job.out, result, format);
    std::string done = "denoised '" + job.in + "' (" + sizeName(image) + ", colour, " +
                       (image.bitDepth == 32 ? std::string("32-bit float") : depthName(image.bitDepth)) +
                       ") with profile " + c.profile + " at sigma " + formatNumber(rgb255[0], 2) + "," +
                       formatNumber(rgb255[1], 2) + "," + formatNumber(rgb255[2], 2) + " in " +
                       formatSeconds(job.seconds) + "; wrote '" + job.out + "'\n";
    if (c.verbose) done = prefix + "denoising step: " + formatNumber(job.seconds, 3) + " s\n" + done;
    console.out(done);
    return;
  }
  const std::vector<double> denoised = runDenoise(grey, sigma255, settings, !console.several());
  job.seconds = seconds(start);

  // Back in the channels it came in: grey into every colour channel, alpha
  // untouched; a luma conversion stays grey. PGM holds grey, PPM colour.
  const bool converted = image.channels >= 3 && !isGreyColour(image);
  int channels = converted ? (hasAlpha(image) ? 2 : 1) : image.channels;
  if (format == ImageFormat::pgm) channels = 1;
  if (format == ImageFormat::ppm) channels = 3;
  if (hasAlpha(image) && channels != 2 && channels != 4) {
    console.err("note: '" + job.out + "' holds no alpha channel; the input's is left out\n");
  }
  Image result = withChannels(image, denoised, channels);
  result.bitDepth = depthFor(format, image.bitDepth);
  checkStop();
  writeImage(job.out, result, format);
  std::string done = "denoised '" + job.in + "' (" + sizeName(image) + ", " +
                     (image.bitDepth == 32 ? std::string("32-bit float") : depthName(image.bitDepth)) +
                     ") with profile " + c.profile + " at sigma " + formatNumber(sigma255, 2) + " in " +
                     formatSeconds(job.seconds) + "; wrote '" + job.out + "'\n";
  if (c.verbose) done = prefix + "denoising step: " + formatNumber(job.seconds, 3) + " s\n" + done;
  console.out(done);
}

// The inputs and their outputs, with every output path checked.
std::vector<DenoiseJob> planJobs(const DenoiseCommand& c) {
  std::vector<DenoiseJob> jobs;
  if (c.estimate) {
    if (!c.outDir.empty()) throw UsageError("--estimate-sigma writes nothing; leave out --out-dir");
    for (const auto& f : c.files) jobs.push_back({f, "", "", 0});
    return jobs;
  }
  if (c.outDir.empty()) {
    if (c.files.size() != 2) {
      throw UsageError(c.files.size() < 2 ? "OUT is required: give IN OUT, or IN... --out-dir DIR"
                                          : "several inputs need --out-dir DIR (or give exactly IN OUT)");
    }
    if (!c.suffix.empty()) throw UsageError("--suffix needs --out-dir");
    outputFormat("OUT", c.files[1]);
    checkOutputFolder(c.files[1], c.force);
    return {{c.files[0], c.files[1], "", 0}};
  }
  std::error_code error;
  if (fs::exists(c.outDir, error) && !fs::is_directory(c.outDir, error)) {
    throw UsageError("--out-dir must be a folder, but '" + c.outDir + "' is a file");
  }
  std::set<std::string> outputs;
  for (const auto& in : c.files) {
    DenoiseJob job{in, "", "", 0};
    const fs::path name = fs::path(in).filename();
    // The same name and type as the input; an input whose name says no image
    // type gets the one its content shows, once it is read.
    bool known = true;
    try {
      imageFormatFromPath(in);
    } catch (const ImageError&) {
      known = false;
    }
    if (known) {
      job.out = (fs::path(c.outDir) / (name.stem().string() + c.suffix + name.extension().string())).string();
      if (!outputs.insert(fs::weakly_canonical(job.out, error).string()).second) {
        throw UsageError("two inputs would be written to '" + job.out + "'; give them different names");
      }
      if (fs::exists(in, error) && fs::equivalent(in, job.out, error)) {
        throw UsageError("'" + in + "' would be written over itself; give --suffix or another --out-dir");
      }
    }
    jobs.push_back(job);
  }
  fs::create_directories(c.outDir);
  for (auto& job : jobs) {
    if (job.out.empty()) continue;
    try {
      checkOutputFolder(job.out, c.force);
    } catch (const std::exception& e) {
      job.failure = e.what();
    }
  }
  return jobs;
}

// How the threads are shared among files. Small images run best one per
// thread, several at once (the parallel mode has too little work on each);
// large ones best one after another with all threads, which also keeps one
// large image's work memory in use instead of several. A file of `pixels`
// gets a thread per kPixelsPerThread, at least one and at most all.
constexpr long long kPixelsPerThread = 1LL << 18;

int threadsForImage(long long pixels, int total) {
  return static_cast<int>(std::clamp<long long>(pixels / kPixelsPerThread, 1, total));
}

// The threads free for files, taken first come first served, so that a large
// file waiting for all of them is not overtaken by a stream of small ones.
class ThreadShare {
 public:
  explicit ThreadShare(int total) : free_(total) {}
  void take(int n) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    ready_.wait(lock, [&] { return ticket == serving_ && free_ >= n; });
    ++serving_;
    free_ -= n;
    ready_.notify_all();
  }
  void give(int n) {
    {
      std::lock_guard lock(mutex_);
      free_ += n;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int free_;
  std::uint64_t nextTicket_ = 0, serving_ = 0;
};

int denoiseCommand(const DenoiseCommand& c) {
  checkProfile("--profile", c.profile);
  DenoisePlan plan;
  if (c.sigmaGiven) {
    if (c.sigma.find(',') != std::string::npos) {
      // R,G,B: three positive numbers.
      std::array<double, 3> rgb{};
      std::size_t start = 0;
      for (int k = 0; k < 3; ++k) {
        const std::size_t comma = c.sigma.find(',', start);
        if ((k < 2) != (comma != std::string::npos)) {
          throw UsageError("--sigma must be one number or three (R,G,B) separated by commas, was '" + c.sigma + "'");
        }
        rgb[k] = parsePositive("--sigma", std::string_view(c.sigma).substr(start, comma == std::string::npos
                                                                                     ? std::string::npos
                                                                                     : comma - start));
        start = comma + 1;
      }
      plan.rgbSigmas = rgb;
      plan.sigma = std::sqrt((rgb[0] * rgb[0] + rgb[1] * rgb[1] + rgb[2] * rgb[2]) / 3.0);
    } else {
      plan.sigma = parsePositive("--sigma", c.sigma);
    }
  }
  const int threads = c.threadsGiven ? parseInteger("--threads", c.threads, 0) : -1;
  const int jobsWanted = c.jobsGiven ? parseInteger("--jobs", c.jobs, 1) : 0;
  if (c.maxPixelsGiven) plan.maxPixels = parseCount("--max-pixels", c.maxPixels);
  // Settings are checked before any image is read; with an estimated sigma
  // they are built again once it is known.
  plan.settings = buildSettings(c.profile, plan.sigma.value_or(25.0), c.sets, threads);
  if (plan.sigma && *plan.sigma < 1.0) {
    std::cerr << "note: --sigma is on the 0..255 scale; " << c.sigma << " is very weak noise (for a sigma of "
              << c.sigma << " on the 0..1 scale give --sigma " << formatNumber(*plan.sigma * 255.0, 1) << ")\n";
  }
  std::vector<DenoiseJob> jobs = planJobs(c);

  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int totalThreads = plan.settings.threads > 0 ? plan.settings.threads : cores;
  const bool several = jobs.size() > 1;
  Console console(several);
  if (!several) {
    DenoiseJob& job = jobs.front();
    if (!job.failure.empty()) throw std::runtime_error(job.failure);
    denoiseFile(c, plan, job, console, plan.settings.threads);
    return 0;
  }

  // --jobs N: N files at once, the threads split evenly; otherwise each file
  // takes the share its size asks for (see threadsForImage).
  const int workerCount = std::min<int>(static_cast<int>(jobs.size()), jobsWanted > 0 ? jobsWanted : totalThreads);
  const int fixedShare = jobsWanted > 0 ? std::max(1, totalThreads / jobsWanted) : 0;
  ThreadShare share(std::max(totalThreads, fixedShare * workerCount));
  const auto start = std::chrono::steady_clock::now();
  BatchProgress progress(static_cast<int>(jobs.size()), isatty(STDERR_FILENO) == 1);
  console.setProgress(&progress);
  std::atomic<std::size_t> next{0};
  int done = 0;
  auto worker = [&] {
    for (std::size_t k = next++; k < jobs.size(); k = next++) {
      DenoiseJob& job = jobs[k];
      if (job.failure.empty()) {
        try {
          const Image header = readImageHeader(job.in, plan.maxPixels);
          const int fileThreads =
              fixedShare > 0 ? fixedShare
                             : threadsForImage(static_cast<long long>(header.rows) * header.cols, totalThreads);
          share.take(fileThreads);
          try {
            denoiseFile(c, plan, job, console, fileThreads);
          } catch (...) {
            share.give(fileThreads);
            throw;
          }
          share.give(fileThreads);
        } catch (const std::bad_alloc&) {
          job.failure = "out of memory; try --jobs 1 or a profile with smaller searchRadius";
        } catch (const std::exception& e) {
          job.failure = e.what();
        }
      }
      // After a signal, what failed failed because of it: no message, no more files.
      if (stopSignal != 0) return;
      if (!job.failure.empty()) console.err("kolt denoise: error: " + job.failure + "\n");
      std::lock_guard lock(console.mutex());
      progress.update(++done, seconds(start));
    }
  };
  std::vector<std::thread> workers;
  for (int w = 1; w < workerCount; ++w) workers.emplace_back(worker);
  worker();
  for (auto& w : workers) w.join();
  console.setProgress(nullptr);
  progress.clear();
  checkStop();

  std::vector<std::string> failed;
  for (const auto& job : jobs) {
    if (!job.failure.empty()) failed.push_back(job.in);
  }
  const std::size_t succeeded = jobs.size() - failed.size();
  std::ostringstream summary;
  summary << (c.estimate ? "estimated " : "denoised ") << succeeded << " of " << jobs.size() << " files in "
          << formatSeconds(seconds(start)) << " on " << totalThreads << (totalThreads == 1 ? " thread" : " threads");
  if (!failed.empty()) {
    summary << "; " << failed.size() << " failed:";
    for (const auto& f : failed) summary << " '" << f << "'";
  }
  summary << "\n";
  (failed.empty() ? std::cout : std::cerr) << summary.str() << std::flush;
  return failed.empty() ? 0 : kExitFailure;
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
  const ImageFormat format = outputFormat("OUT", c.out);
  checkOutputFolder(c.out, false);
  const Image image = readImage(c.in, c.luma);
  const int depth = depthFor(format, image.bitDepth);
  const Image noisy{image.rows, image.cols, depth, addGaussianNoise(image.pixels, sigma255 / 255.0, seed)};
  checkStop();
  writeImage(c.out, noisy, format);
  std::cout << "added noise sigma " << formatNumber(sigma255, 2) << " (seed " << seed << ") to '" << c.in
            << "'; wrote '" << c.out << "' ("
            << (depth == 32 ? std::string("32-bit float, unclipped") : depthName(depth) + ", clipped to the range")
            << ")\n";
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

  Image clean = c.image.empty() ? renderDemoScene() : readImage(c.image, true);
  if (clean.bitDepth == 32) {
    // The pictures are PNG: a floating-point photograph becomes 16-bit.
    clean.bitDepth = 16;
    clean.pixels = quantize(clean.pixels, 16);
  }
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
  checkStop();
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

int interrupted() {
  std::cerr << "\nkolt: interrupted; no output written for the files in progress\n";
  return 128 + stopSignal.load();
}

int fail(const std::string& command, const std::string& message, int status) {
  std::cerr << command << ": error: " << message << "\n";
  if (status == kExitUsage) std::cerr << "Run '" << command << " --help' for usage.\n";
  return status;
}

// Ctrl-C and SIGTERM stop the run: the denoiser and the tool poll the flag
// and end the work, and the temporary file of a write in progress is removed
// at once, so that its rename fails and no output appears. A second signal
// ends the process there and then. The status says which signal it was
// (130 for SIGINT, 143 for SIGTERM).
extern "C" void onTerminatingSignal(int signal) {
  removeTemporaryFiles();
  if (stopSignal != 0) ::_exit(128 + signal);
  stopSignal.store(signal);
}

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onTerminatingSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kolt removes white Gaussian noise from grey-scale photographs (PNG and TIFF of 8 or 16 bits,\n"
      "32-bit floating-point TIFF, binary PGM and PPM) by block matching and collaborative hard\n"
      "thresholding.\n"
      "Start with 'kolt demo', then 'kolt denoise --help'.",
      "kolt"};
  app.footer(kExitFooter);
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("kolt ") + KOLT_VERSION, "Print the version and exit");
  app.get_formatter()->column_width(30);

  DenoiseCommand denoiseArgs;
  CLI::App* den = app.add_subcommand("denoise", "Denoise an image file, or several into a folder");
  den->add_option("FILES", denoiseArgs.files,
                  "IN OUT: the noisy input and the output (.png, .tif, .tiff, .pgm, .ppm), written at the "
                  "input's depth and channels; or IN... with --out-dir")
      ->required()
      ->type_name("FILE");
  den->add_option("--out-dir,-o", denoiseArgs.outDir,
                  "Denoise every IN into this folder (created when missing), each under its own name and type")
      ->type_name("DIR");
  den->add_option("--suffix", denoiseArgs.suffix,
                  "With --out-dir: add this to each output's name before its extension, e.g. -denoised")
      ->type_name("S");
  CLI::Option* sigmaOpt =
      den->add_option("--sigma,-s", denoiseArgs.sigma,
                      "Noise standard deviation on the 0..255 scale, or R,G,B for colour (e.g. 20,25,30); "
                      "estimated from each image (each of R, G, B) when left out")
          ->type_name("S");
  den->add_option("--profile,-p", denoiseArgs.profile, "Named set of parameters: " + profileList())
      ->type_name("P")
      ->capture_default_str();
  den->add_option("--set", denoiseArgs.sets, "Override one parameter of the profile (repeatable); names below")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  CLI::Option* threadsOpt =
      den->add_option("--threads", denoiseArgs.threads, "Worker threads in all, 0 for all cores (default 0)")
          ->type_name("N");
  CLI::Option* jobsOpt = den->add_option(
                                "--jobs", denoiseArgs.jobs,
                                "Files denoised at once, sharing the threads evenly (default: by image size)")
                             ->type_name("N");
  CLI::Option* maxPixelsOpt =
      den->add_option("--max-pixels", denoiseArgs.maxPixels,
                      "Refuse images larger than this many pixels (default 268435456 = 2^28)")
          ->type_name("N");
  den->add_flag("--exact", denoiseArgs.exact,
                "Run the exact engine: the bits of the kolt_thr_double module, several times slower");
  den->add_flag("--luma", denoiseArgs.luma, "Denoise colour input as grey (ITU-R BT.709 luma)");
  den->add_flag("--force", denoiseArgs.force, "Replace an existing output file even when it is read-only");
  den->add_flag("--verbose,-v", denoiseArgs.verbose,
                "Print the image size, sigma, the settings in force and the time of the denoising step");
  den->add_flag("--estimate-sigma", denoiseArgs.estimate,
                "Only estimate each IN's noise level and print it; writes nothing")
      ->excludes(sigmaOpt);
  den->footer(
      "Examples:\n"
      "  kolt denoise noisy.png clean.png --sigma 25\n"
      "  kolt denoise scan.tif out.tif --sigma 10 --profile quality --set searchRadius=10\n"
      "  kolt denoise photo.png out.png            (estimates sigma and prints it)\n"
      "  kolt denoise noisy.png basic.png --sigma 25 --set stages=1   (the basic estimate alone)\n"
      "  kolt denoise shots/*.png --out-dir clean --suffix -denoised --sigma 15\n"
      "  kolt denoise photo.png --estimate-sigma\n"
      "  kolt denoise colour.png out.png --sigma 20,25,30\n"
      "\n"
      "Parameters for --set: " + wrapList(settingList(), 22) + "\n"
      "'kolt profiles --sigma S' lists every profile's values at noise level S.\n"
      "\n"
      "Images: PNG (grey, grey + alpha, RGB, RGBA; 8 or 16 bits), TIFF (grey or RGB, with or without\n"
      "alpha; 8 or 16-bit unsigned or 32-bit floating-point samples), binary PGM and PPM. Floating-point\n"
      "TIFF is taken unscaled: its values are expected on 0..1 (the estimate is clipped to 0..1), and a\n"
      "warning says when they lie far outside. Colour is denoised as colour (groups found on the\n"
      "luminance and shared by the chrominance), with one noise level or one per channel (--sigma\n"
      "R,G,B); --luma turns it to grey. RGB whose channels are equal everywhere is denoised as grey and\n"
      "written back as it came; alpha passes through untouched.\n"
      "\n"
      "Several inputs: one file after another or several at once, sharing the threads; a progress line\n"
      "on a terminal, a summary at the end. A file that fails is reported and the others go on; the\n"
      "exit status is then 1.\n"
      "\n"
      "The output is checked before any work (its folder must exist and be writable; a read-only file is\n"
      "replaced only with --force), written only when denoising succeeds, and a failed or interrupted\n"
      "run (Ctrl-C, SIGTERM) leaves no file behind.\n\n" + kExitFooter);

  NoiseCommand noiseArgs;
  CLI::App* noi = app.add_subcommand("noise", "Add white Gaussian noise to an image (for experiments)");
  noi->add_option("IN", noiseArgs.in, "Input image (PNG, TIFF, PGM or PPM)")->required()->type_name("FILE");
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

  FramesCommand framesArgs;
  CLI::App* frm = addDenoiseFramesCommand(app, framesArgs, kExitFooter);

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

  denoiseArgs.sigmaGiven = sigmaOpt->count() > 0;
  denoiseArgs.threadsGiven = threadsOpt->count() > 0;
  denoiseArgs.jobsGiven = jobsOpt->count() > 0;
  denoiseArgs.maxPixelsGiven = maxPixelsOpt->count() > 0;
  installSignalHandlers();

  const std::string command = commandName(app);
  try {
    if (den->parsed()) return denoiseCommand(denoiseArgs);
    if (noi->parsed()) return noiseCommand(noiseArgs);
    if (cmp->parsed()) return compareCommand(compareArgs);
    if (dem->parsed()) return demoCommand(demoArgs);
    if (pro->parsed()) return profilesCommand(profilesArgs);
    if (frm->parsed()) return denoiseFramesCommand(framesArgs, CancellationCheck{nullptr, stopRequested});
  } catch (const Cancelled&) {
    return interrupted();
  } catch (const UsageError& e) {
    if (stopSignal != 0) return interrupted();
    return fail(command, e.what(), kExitUsage);
  } catch (const DenoiseError& e) {
    return fail(command, e.what(), kExitUsage);
  } catch (const std::bad_alloc&) {
    return fail(command, "out of memory; try a smaller image or a profile with smaller searchRadius", kExitFailure);
  } catch (const fs::filesystem_error& e) {
    return fail(command, e.code().message() + ": '" + e.path1().string() + "'", kExitFailure);
  } catch (const std::exception& e) {
    // A write whose temporary file the signal removed fails: the signal is the news.
    if (stopSignal != 0) return interrupted();
    return fail(command, e.what(), kExitFailure);
  }
  if (stopSignal != 0) return interrupted();
  return kExitUsage;
}
