// kolt denoise: denoise one file, or several into a folder.

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "cli_values.h"
#include "kolt/api/denoise.h"
#include "kolt/core/cpu_count.h"
#include "kolt/frontend/image_io.h"
#include "kolt/frontend/noise_estimate.h"
#include "poisson_denoise.h"
#include "progress.h"
#include "signals.h"
#include "commands.h"

namespace kolt::tools {
namespace {

namespace fs = std::filesystem;

// Floating-point samples are taken as they are; far outside 0..1 they are
// probably on another scale, where --sigma and the profiles mean little and
// the estimate, which the engine clips to 0..1, loses everything outside.
void warnAboutFloatRange(const std::string& name, const Image& image, std::ostream& out) {
  // The empty test has to come before the search: on an empty range minmax_element returns the end
  // iterator twice, and reading through it below would be undefined.
  if (image.bitDepth != 32 || image.pixels.empty()) return;
  const auto [low, high] = std::minmax_element(image.pixels.begin(), image.pixels.end());
  // The limits leave half a unit of slack on both sides, so an image running from -0.2 to 1.3, as
  // overshoot from earlier filtering may give, passes quietly, while one that reaches 200 is
  // reported.
  if (*low < -0.5 || *high > 1.5) {
    out << "warning: '" << name << "' holds floating-point values from " << formatNumber(*low, 3) << " to "
        << formatNumber(*high, 3) << "; they are taken unscaled, with 0..1 the expected range: the denoiser's "
        << "estimate is clipped to 0..1 and sigma is on the 0..255 scale of 0..1; scale the image to 0..1 first\n";
  }
}

// The command line as typed. CLI11 fills it through the references bound in addDenoiseCommand;
// numbers stay text until denoiseCommand parses them, so that a bad value is reported under its
// option's name. After parsing it is only read, which lets the batch workers share it without a
// lock.
struct DenoiseCommand {
  std::vector<std::string> files;  // IN OUT, or IN... with --out-dir
  std::string outDir, suffix, sigma, profile = "default", threads, jobs, maxPixels;
  std::vector<std::string> sets;
  std::string noise = "gaussian", gain, readNoiseVariance;
  // These come from the option counts once parsing is over. They keep a missing option apart from
  // a given one: without --threads the count passed on is -1, while --threads 0 passes 0.
  bool sigmaGiven = false, threadsGiven = false, jobsGiven = false, maxPixelsGiven = false;
  bool luma = false, estimate = false, verbose = false, force = false, exact = false;
};

// One input and where its result goes.
struct DenoiseJob {
  // An empty out means either that nothing is written (--estimate-sigma) or that the input's name
  // shows no image type; in the second case denoiseFile fills it in after reading the content.
  std::string in, out;
  // planJobs may set this before any work starts. A batch worker then skips the file but still
  // reports it, and the summary counts it as failed.
  std::string failure;  // set when the job failed, with the reason
  double seconds = 0;
};

// What stays the same for every file of a run, checked before the first one.
struct DenoisePlan {
  // Empty when --sigma was not given, which is what sends denoiseFile down its estimating branch
  // for each image.
  std::optional<double> sigma;  // the one given, or the root mean square of three
  std::optional<std::array<double, 3>> rgbSigmas;  // --sigma R,G,B
  DenoiseSettings settings;  // at the given sigma, or 25 until one is estimated
  std::uint64_t maxPixels = kDefaultMaxPixels;
};

// Reads, denoises and writes one file; throws on any failure.
void denoiseFile(const DenoiseCommand& c, const DenoisePlan& plan, DenoiseJob& job, Console& console, int threads) {
  // Checked before and again after the read, since a large file can take a while and a signal in
  // between should not lead on into the denoising.
  checkStop();
  const Image image = readImageFile(job.in, plan.maxPixels);
  checkStop();
  // Colour is denoised as colour; RGB with equal channels as grey; --luma
  // turns colour to grey.
  const bool colour = image.channels >= 3 && !c.luma && !isGreyColour(image);
  // Three equal channels hold the same noise three times: the grey path
  // takes the one level R, G and B's levels describe together.
  const bool equalChannels = image.channels >= 3 && !c.luma && !colour;
  // Three levels cannot be mapped onto a single grey channel, so this is an error of usage. An RGB
  // image with equal channels is let through, because the root mean square in plan.sigma stands
  // for its three levels.
  if (plan.rgbSigmas && !colour && !equalChannels) {
    throw UsageError("--sigma with three values (R,G,B) needs a colour image without --luma; '" + job.in +
                     "' is denoised as grey");
  }
  // Before any figure drawn from them: a NaN would only confuse the range warning.
  checkFinite(job.in, image);
  // For colour this stays an empty image: the colour branch works from image.pixels directly, and
  // grey must not be used there.
  const Image grey = colour ? Image{} : greyPlane(image, job.in, c.luma);
  // Pixels are stored plane after plane, so this is both the length of one channel and the step to
  // the next. At 100 x 200 it is 20000: G starts at index 20000, B at 40000 and an alpha of RGBA
  // at 60000. The cast comes first so that the product is not computed in int.
  const std::size_t plane = static_cast<std::size_t>(image.rows) * image.cols;
  const std::string prefix = console.several() ? "'" + job.in + "': " : "";
  {
    // The warning is gathered in a string and handed to the console as one message, as several
    // workers may be reporting through the same console.
    std::ostringstream warning;
    warnAboutFloatRange(job.in, image, warning);
    if (!warning.str().empty()) console.err(warning.str());
  }
  if (image.pages > 1) {
    console.err(prefix + "note: '" + job.in + "' holds " + std::to_string(image.pages) +
                " pages; only the first is denoised ('kolt denoise-frames' denoises every page, as frames of "
                "one sequence)\n");
  }
  if (plan.rgbSigmas && equalChannels) {
    console.err(prefix + "note: '" + job.in + "' has three equal channels and is denoised as grey, at sigma " +
                formatNumber(*plan.sigma, 2) + ", the root mean square of the R,G,B levels given\n");
  }
  double sigma255 = 0;
  // On the 0..255 scale; R, G, B for colour (all sigma255 unless given or estimated apart).
  std::array<double, 3> rgb255{};
  DenoiseSettings settings = plan.settings;
  // With a given sigma, plan.settings already fits and is used as copied. A single level is
  // repeated for R, G and B, so the colour branch can read rgb255 in either case.
  if (plan.sigma) {
    sigma255 = *plan.sigma;
    rgb255 = plan.rgbSigmas.value_or(std::array<double, 3>{sigma255, sigma255, sigma255});
  } else {
    // The size limit concerns the estimate alone, so a one-pixel-wide image still gets past this
    // point when --sigma is given.
    if (image.rows < 2 || image.cols < 2) {
      throw std::runtime_error("'" + job.in + "' is too small to estimate its noise; give --sigma");
    }
    if (colour) {
      // Each of R, G and B on its own: their noise levels often differ.
      for (int k = 0; k < 3; ++k) {
        // The subspan picks one plane out of the planar pixels, so the estimator sees a plain grey
        // image of the same size. Its result is on 0..1, hence the factor 255.
        rgb255[k] = estimateNoiseSigma(std::span<const double>(image.pixels).subspan(k * plane, plane), image.rows,
                                       image.cols) *
                    255.0;
      }
      // The root mean square averages variances, not sigmas: levels 20, 25 and 30 give sqrt(1925 /
      // 3), about 25.33. This one figure serves where a single level is needed, such as building
      // the settings; the denoiser itself gets the three.
      sigma255 = std::sqrt((rgb255[0] * rgb255[0] + rgb255[1] * rgb255[1] + rgb255[2] * rgb255[2]) / 3.0);
      console.out(prefix + "estimated noise sigma: " + formatNumber(rgb255[0], 2) + "," + formatNumber(rgb255[1], 2) +
                  "," + formatNumber(rgb255[2], 2) + " (R,G,B; 0..255 scale)\n");
    } else {
      sigma255 = estimateNoiseSigma(grey.pixels, grey.rows, grey.cols) * 255.0;
      console.out(prefix + "estimated noise sigma: " + formatNumber(sigma255, 2) + " (0..255 scale)\n");
    }
    // Written as a negation so that a NaN is refused along with 0. For colour the test is on the
    // combined level: estimates of 0, 0 and 6 give about 3.46 and go on.
    if (!(sigma255 > 0)) {
      throw std::runtime_error("'" + job.in + "' shows no measurable noise (estimated sigma 0); give --sigma");
    }
    // The estimate has been printed by now, so --estimate-sigma ends here, before an output name
    // is worked out or a folder checked. This point is reached in that mode because the option
    // excludes --sigma and plan.sigma is therefore empty.
    if (c.estimate) return;
    // The settings in the plan were built for a placeholder level of 25, so they are built anew
    // from the profile at the level just measured, with the same --set overrides on top.
    settings = buildSettings(c.profile, sigma255, c.sets, threads);
  }
  // In a batch this file's share of the threads replaces the total that the plan's settings carry;
  // for a single file both are the same number.
  settings.threads = threads;
  // The fourth argument tells whether the user chose searchRadius by --set. The step follows
  // buildSettings because a rebuild would undo what is fitted here.
  fitSettingsToImage(settings, image.rows, image.cols, overridesSet(c.sets, "searchRadius"), "'" + job.in + "'");
  // Called for its notes alone; the settings it returns are dropped. It takes sigma on 0..1, so 25
  // becomes about 0.098.
  for (const std::string& note : settingsForImage(settings, image.rows, image.cols, sigma255 / 255.0).notes) {
    console.err(prefix + "note: " + note + "\n");
  }
  // Integer samples hold their noise clipped to the range.
  if (!overridesSet(c.sets, "clipCorrection") && image.bitDepth != 32) settings.clipCorrection = 1;
  // Checked per image because only now is it known whether the file is denoised as colour. With
  // --luma, or with equal channels, colour is false and the exact engine may run.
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
    // The whole file name is kept rather than its stem, because whatever follows its last dot is
    // no image extension: an input called scan.v2 with suffix -x starts its output name with
    // scan.v2-x.
    job.out = (fs::path(c.outDir) / (fs::path(job.in).filename().string() + c.suffix + imageFormatExtension(format)))
                  .string();
    // planJobs could not make this check for lack of a name, so it is made here, still ahead of
    // the costly denoising step.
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
                       " on the 0..255 scale\n" + prefix + "threads: " +
                       (threads > 0 ? std::to_string(threads)
                                    : std::to_string(usableCpuCount()) + " (every CPU this process may use)") +
                       "\n" + prefix + "profile " + c.profile + ", settings in force:\n";
    // The description is split into lines so that each one gets the file's prefix, which keeps the
    // blocks of several files apart in the output.
    std::istringstream lines(describeSettings(settings));
    for (std::string line; std::getline(lines, line);) text += prefix + "    " + line + "\n";
    console.out(text);
  }

  // The clock starts after reading, estimating and checking, so job.seconds covers the denoising
  // step and not the file access.
  const auto start = std::chrono::steady_clock::now();
  if (colour) {
    // Takes the first three planes only. An alpha plane lies behind them and must not reach the
    // denoiser as a fourth colour.
    std::vector<double> rgb(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(3 * plane));
    const ProgressLine line("denoising " + sizeName(image) + " pixels",
                            !console.several() && wantsProgress(static_cast<long long>(plane)));
    const double sigmas[3] = {rgb255[0] / 255.0, rgb255[1] / 255.0, rgb255[2] / 255.0};
    // The three levels go in apart, on 0..1 like the pixels. The check passed last lets a signal
    // end the call early instead of after the whole image.
    const std::vector<double> denoised =
        denoise(rgb, image.rows, image.cols, 3, sigmas, settings, CancellationCheck{nullptr, stopRequested});
    job.seconds = seconds(start);
    // The input's channels: the denoised R, G, B and its alpha untouched. A
    // grey format takes the luma of the result.
    Image result = image;
    // The result starts as a copy of the input, and exactly the first three planes are
    // overwritten. That is how an alpha plane behind them comes through unchanged.
    std::copy(denoised.begin(), denoised.end(), result.pixels.begin());
    if (format == ImageFormat::pgm) {
      result = greyPlane(result, job.out, true);
    } else if (format == ImageFormat::ppm && hasAlpha(image)) {
      console.err("note: '" + job.out + "' holds no alpha channel; the input's is left out\n");
      // Shortening to three planes cuts off just the alpha, since it is stored last. The pixel
      // count and the channel count have to change together or the image no longer matches its own
      // size.
      result.pixels.resize(3 * plane);
      result.channels = 3;
    }
    result.bitDepth = depthFor(format, image.bitDepth);
    // The last chance to stop before the output is touched: a signal that arrived during the
    // denoising must not end in a written file.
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
  // This call takes sigma on 0..255 as it stands, unlike the colour call above, which is given
  // levels divided by 255.
  const std::vector<double> denoised = runDenoise(grey, sigma255, settings, !console.several());
  job.seconds = seconds(start);

  // Back in the channels it came in: grey into every colour channel, alpha
  // untouched; a luma conversion stays grey. PGM holds grey, PPM colour.
  const bool converted = image.channels >= 3 && !isGreyColour(image);
  // A colour image turned grey by --luma becomes 1 channel, or 2 with alpha; otherwise the input's
  // count stays. The format then has the last word: RGBA under --luma gives 2 channels, but 3 when
  // the output is PPM, and the alpha is dropped with a note.
  int channels = converted ? (hasAlpha(image) ? 2 : 1) : image.channels;
  if (format == ImageFormat::pgm) channels = 1;
  if (format == ImageFormat::ppm) channels = 3;
  if (hasAlpha(image) && channels != 2 && channels != 4) {
    console.err("note: '" + job.out + "' holds no alpha channel; the input's is left out\n");
  }
  // The original image goes in as well as the grey result, because the alpha has to come from it.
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
  // Handled first, as this mode needs no second name: with IN OUT rules, a lone input would be
  // refused below.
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
    // Called for its check alone, so that an output name without a usable image type fails before
    // the input is read.
    outputFormat("OUT", c.files[1]);
    checkOutputFolder(c.files[1], c.force);
    return {{c.files[0], c.files[1], "", 0}};
  }
  // The outputs stay in --out-dir: a suffix is part of a name, never a path.
  if (c.suffix.find('/') != std::string::npos) {
    throw UsageError("--suffix must not contain '/': the outputs stay in --out-dir, was '" + c.suffix + "'");
  }
  // The calls that take this error code report trouble through it and return false instead of
  // throwing, so a path that cannot be looked up does not end the planning here.
  std::error_code error;
  if (fs::exists(c.outDir, error) && !fs::is_directory(c.outDir, error)) {
    throw UsageError("--out-dir must be a folder, but '" + c.outDir + "' is a file");
  }
  // Holds resolved paths, not the text typed, so two spellings of one output file still collide.
  std::set<std::string> outputs;
  for (const auto& in : c.files) {
    DenoiseJob job{in, "", "", 0};
    const fs::path name = fs::path(in).filename();
    // The same name and type as the input; an input whose name says no image
    // type gets the one its content shows, once it is read.
    bool known = true;
    // The type lookup reports an unknown extension by throwing, so the exception is the answer
    // here and not an error of the run.
    try {
      imageFormatFromPath(in);
    } catch (const ImageError&) {
      known = false;
    }
    if (known) {
      // Stem, suffix and extension are joined again: shots/a.png with --out-dir clean and --suffix
      // -denoised gives clean/a-denoised.png. Folders of the input are dropped, so x/a.png and
      // y/a.png meet at the same output and are refused just below.
      job.out = (fs::path(c.outDir) / (name.stem().string() + c.suffix + name.extension().string())).string();
      if (!outputs.insert(fs::weakly_canonical(job.out, error).string()).second) {
        throw UsageError("two inputs would be written to '" + job.out + "'; give them different names");
      }
      // Compares the files themselves and not their names, so an output that reaches the input
      // through a link is caught too. When the output does not exist yet, the call fails into the
      // error code and returns false, which is the normal case.
      if (fs::exists(in, error) && fs::equivalent(in, job.out, error)) {
        throw UsageError("'" + in + "' would be written over itself; give --suffix or another --out-dir");
      }
    }
    jobs.push_back(job);
  }
  // Made only after the loop above has accepted the whole list, so that a usage error found there
  // leaves no new folder behind.
  fs::create_directories(c.outDir);
  for (auto& job : jobs) {
    if (job.out.empty()) continue;
    try {
      checkOutputFolder(job.out, c.force);
    } catch (const std::exception& e) {
      // One unusable output is stored with its job instead of ending the run, and the other files
      // still go ahead.
      job.failure = e.what();
    }
  }
  return jobs;
}

// Checks the options from the cheapest to the costliest, then runs one file directly or several
// through workers. Usage errors that can be seen without an image are thrown before the first one
// is opened.
int denoiseCommand(const DenoiseCommand& c) {
  checkProfile("--profile", c.profile);
  if (c.noise != "gaussian" && c.noise != "poisson-gaussian") {
    throw UsageError("--noise must be gaussian or poisson-gaussian, was '" + c.noise + "'");
  }
  if (c.noise == "gaussian" && (!c.gain.empty() || !c.readNoiseVariance.empty())) {
    throw UsageError("--gain and --read-noise-variance need --noise poisson-gaussian");
  }
  if (c.noise == "poisson-gaussian") {
    // These options belong to the model with a single sigma. They are refused rather than ignored,
    // so that nobody believes they took effect; past this block the Poisson path returns and never
    // meets the code below.
    if (c.sigmaGiven || c.estimate || c.exact || c.luma) {
      throw UsageError("--noise poisson-gaussian takes --gain and --read-noise-variance, not --sigma, "
                       "--estimate-sigma, --exact or --luma");
    }
    if (c.files.size() != 2 || !c.outDir.empty()) {
      throw UsageError("--noise poisson-gaussian takes one IN and one OUT");
    }
    PoissonFileRequest r;
    r.in = c.files[0];
    r.out = c.files[1];
    r.profile = c.profile;
    r.sets = c.sets;
    if (!c.gain.empty()) r.gain = parseNonNegative("--gain", c.gain);
    if (!c.readNoiseVariance.empty()) r.readNoiseVariance = parseNonNegative("--read-noise-variance", c.readNoiseVariance);
    r.threads = c.threadsGiven ? parseInteger("--threads", c.threads, 0) : -1;
    r.verbose = c.verbose;
    r.force = c.force;
    return denoisePoissonFile(r);
  }
  DenoisePlan plan;
  const std::vector<double> levels = c.sigmaGiven ? parseSigmas("--sigma", c.sigma) : std::vector<double>{};
  if (!levels.empty()) {
    if (levels.size() == 3) {
      plan.rgbSigmas = std::array<double, 3>{levels[0], levels[1], levels[2]};
      // The combined level is stored beside the three: the settings are built from one number, and
      // an RGB image with equal channels is denoised at it.
      plan.sigma = std::sqrt((levels[0] * levels[0] + levels[1] * levels[1] + levels[2] * levels[2]) / 3.0);
    } else {
      plan.sigma = levels[0];
    }
  }
  const int threads = c.threadsGiven ? parseInteger("--threads", c.threads, 0) : -1;
  const int jobsWanted = c.jobsGiven ? parseInteger("--jobs", c.jobs, 1) : 0;
  if (c.maxPixelsGiven) plan.maxPixels = parseCount("--max-pixels", c.maxPixels);
  // Settings are checked before any image is read; with an estimated sigma
  // they are built again once it is known.
  plan.settings = buildSettings(c.profile, plan.sigma.value_or(25.0), c.sets, threads);
  // Every level below 1 looks like the 0..1 scale.
  static const char* const kChannels[] = {" (R)", " (G)", " (B)"};
  for (std::size_t k = 0; k < levels.size(); ++k) {
    if (levels[k] >= 1.0) continue;
    // A value below 1 is noted and still used as given. For 0.1 the note proposes 25.5, which is
    // 0.1 * 255.
    const std::string given = shortestText(levels[k]);
    std::cerr << "note: --sigma is on the 0..255 scale; " << given << (levels.size() == 3 ? kChannels[k] : "")
              << " is very weak noise (for a sigma of " << given << " on the 0..1 scale give "
              << formatNumber(levels[k] * 255.0, 1) << ")\n";
  }
  std::vector<DenoiseJob> jobs = planJobs(c);

  const int cores = usableCpuCount();
  // A count of 0 or below stands for every usable CPU, so it is turned into a real number here,
  // before shares are divided out of it.
  const int totalThreads = plan.settings.threads > 0 ? plan.settings.threads : cores;
  const bool several = jobs.size() > 1;
  Console console(several);
  if (!several) {
    DenoiseJob& job = jobs.front();
    // With one file there is no summary to collect failures, so a stored one is thrown on.
    if (!job.failure.empty()) throw std::runtime_error(job.failure);
    denoiseFile(c, plan, job, console, plan.settings.threads);
    return 0;
  }

  // --jobs N: N files at once, the threads split evenly; otherwise each file
  // takes the share its size asks for (see threadsForImage).
  const int workerCount = std::min<int>(static_cast<int>(jobs.size()), jobsWanted > 0 ? jobsWanted : totalThreads);
  // 8 threads and --jobs 3 give 2 threads a file; the division rounds down. With --jobs 16 it
  // would give 0, so the share is raised to 1.
  const int fixedShare = jobsWanted > 0 ? std::max(1, totalThreads / jobsWanted) : 0;
  // The budget has to cover the fixed shares of all workers at once: 16 workers with 1 thread each
  // on 8 threads need 16, or they could not run together as --jobs asks.
  ThreadShare share(std::max(totalThreads, fixedShare * workerCount));
  const auto start = std::chrono::steady_clock::now();
  BatchProgress progress(static_cast<int>(jobs.size()), isatty(STDERR_FILENO) == 1);
  console.setProgress(&progress);
  std::atomic<std::size_t> next{0};
  int done = 0;
  auto worker = [&] {
    // The atomic counter hands each index to one worker, so a job's fields are written without a
    // lock. A worker ends when its index is past the list.
    for (std::size_t k = next++; k < jobs.size(); k = next++) {
      DenoiseJob& job = jobs[k];
      if (job.failure.empty()) {
        try {
          // Only the header is read for the size, before threads are claimed. A file that fails
          // here has taken nothing from the budget and so has nothing to give back.
          const Image header = readImageHeader(job.in, plan.maxPixels);
          const int fileThreads =
              fixedShare > 0 ? fixedShare
                             : threadsForImage(static_cast<long long>(header.rows) * header.cols, totalThreads);
          share.take(fileThreads);
          // The inner block exists to return the claimed threads when the file fails; it then
          // rethrows so that the handlers further out record the reason. Without it each failure
          // would shrink the budget for the files that follow.
          try {
            denoiseFile(c, plan, job, console, fileThreads);
          } catch (...) {
            share.give(fileThreads);
            throw;
          }
          share.give(fileThreads);
        } catch (const std::bad_alloc&) {
          // This handler must stand before the one for std::exception, which is a base of
          // bad_alloc and would otherwise take it and lose the advice.
          job.failure = "out of memory; try --jobs 1 or a profile with smaller searchRadius";
        } catch (const std::exception& e) {
          job.failure = e.what();
        }
      }
      // After a signal, what failed failed because of it: no message, no more files.
      if (stopSignal != 0) return;
      if (!job.failure.empty()) console.err("kolt denoise: error: " + job.failure + "\n");
      // done is a plain int shared by the workers, so it is raised and shown under the console's
      // lock; that also keeps the count from stepping backwards on screen.
      std::lock_guard lock(console.mutex());
      progress.update(++done, seconds(start));
    }
  };
  std::vector<std::thread> workers;
  // Counting starts at 1 because the calling thread works as well: 4 workers mean 3 new threads.
  for (int w = 1; w < workerCount; ++w) workers.emplace_back(worker);
  worker();
  for (auto& w : workers) w.join();
  // The console's pointer is taken back once the workers have joined, so that it does not outlive
  // the local progress object.
  console.setProgress(nullptr);
  progress.clear();
  // Workers return quietly after a signal, so it is acted on here, ahead of the summary, which
  // would otherwise count files that were never started as done.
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

}  // namespace

// Declares the subcommand and returns it with the function that runs it. CLI11 keeps references to
// the fields and writes them during parsing, long after this function has returned, so the
// arguments live in a shared_ptr that the returned lambda holds.
Command addDenoiseCommand(CLI::App& app) {
  auto args = std::make_shared<DenoiseCommand>();
  DenoiseCommand& denoiseArgs = *args;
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
                  "With --out-dir: add this to each output's name before its extension, e.g. -denoised (no '/')")
      ->type_name("S");
  CLI::Option* sigmaOpt =
      den->add_option("--sigma,-s", denoiseArgs.sigma,
                      "Noise standard deviation on the 0..255 scale, or R,G,B for colour (e.g. 20,25,30); "
                      "estimated from each image (each of R, G, B) when left out")
          ->type_name("S");
  den->add_option("--profile,-p", denoiseArgs.profile, "Named set of parameters: " + profileList())
      ->type_name("P")
      ->capture_default_str();
  // CLI11 lets a vector option take several values in a row. Limiting it to one per --set keeps a
  // file name that follows from being read as another override.
  den->add_option("--set", denoiseArgs.sets, "Override one parameter of the profile (repeatable); names below")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  CLI::Option* threadsOpt =
      den->add_option("--threads", denoiseArgs.threads, "Worker threads in all, 0 for every CPU this process may use (default 0)")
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
  den->add_option("--noise", denoiseArgs.noise,
                  "gaussian (white, one sigma) or poisson-gaussian (var = gain * signal + read-noise variance, "
                  "for counts: 16-bit or float TIFF, 16-bit PNG, FITS)")
      ->type_name("KIND")
      ->capture_default_str();
  den->add_option("--gain", denoiseArgs.gain,
                  "Poisson-Gaussian: a of var = a * signal + b, in the data's units (counts for integers); "
                  "without it from the file's DNG NoiseProfile tag, else estimated")
      ->type_name("A");
  den->add_option("--read-noise-variance", denoiseArgs.readNoiseVariance,
                  "Poisson-Gaussian: b of var = a * signal + b (read-noise sigma squared), in the data's units")
      ->type_name("B");
  den->add_flag("--force", denoiseArgs.force, "Replace an existing output file even when it is read-only");
  den->add_flag("--verbose,-v", denoiseArgs.verbose,
                "Print the image size, sigma, the settings in force and the time of the denoising step");
  // The exclusion is more than tidiness: denoiseFile estimates only when no sigma was given, and
  // this mode relies on reaching that branch.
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
      "  kolt denoise counts.fits out.fits --noise poisson-gaussian --gain 1 --read-noise-variance 4\n"
      "  kolt denoise raw.tif out.tif --noise poisson-gaussian -v   (a, b from NoiseProfile or estimated)\n"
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
      "written back as it came (three levels R,G,B give their root mean square, with a note); alpha\n"
      "passes through untouched. A multi-page TIFF: only the first page is denoised, with a note.\n"
      "Every pixel must be finite: a NaN or Inf is a runtime failure naming the pixel.\n"
      "\n"
      "Several inputs: one file after another or several at once, sharing the threads; a progress line\n"
      "on a terminal, a summary at the end. A file that fails is reported and the others go on; the\n"
      "exit status is then 1.\n"
      "\n"
      "The output is checked before any work (its folder must exist and be writable; a read-only file is\n"
      "replaced only with --force), written only when denoising succeeds, and a failed or interrupted\n"
      "run (Ctrl-C, SIGTERM, a file size limit) leaves no file behind. An output that is a symbolic link\n"
      "is followed: the file it names is replaced, the link stays.\n\n" + kExitFooter);

  return {den, [args, sigmaOpt, threadsOpt, jobsOpt, maxPixelsOpt] {
    // The counts are right only after parsing, so they are read inside the lambda and not when the
    // options are declared.
    args->sigmaGiven = sigmaOpt->count() > 0;
    args->threadsGiven = threadsOpt->count() > 0;
    args->jobsGiven = jobsOpt->count() > 0;
    args->maxPixelsGiven = maxPixelsOpt->count() > 0;
    return denoiseCommand(*args);
  }};
}

}  // namespace kolt::tools
