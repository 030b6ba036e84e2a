/*
 * Turns a noisy image and its settings into an estimate, in one or two filtering stages and, where
 * asked, over several halved scales. Both denoise overloads fit the settings to the image size and
 * noise, check the pixels, settle the clipping question and hand over to estimate, which adapts
 * the settings to the content and runs estimateOneScale once or once per scale. Each scale runs
 * basicEstimateInto, which packs the settings into the core's input array, and then secondStage
 * with that result as pilot unless one stage is asked for. Colour is moved into a decorrelated
 * space before estimate and back after it. The settings a caller chose are tracked by name
 * throughout, because refits may replace only the others. Core status codes leave as exceptions.
 */
#include "kolt/api/denoise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>

#include "kolt/api/checks.h"
#include "kolt/api/module_inputs.h"
#include "kolt/api/multiscale.h"
#include "kolt/api/profiles.h"
#include "kolt/api/threshold_risk.h"
#include "kolt/core/arguments.h"
#include "kolt/core/pixel_ranges.h"
#include "kolt/engine/denoiser.h"
#include "kolt/frontend/clipping.h"
#include "kolt/frontend/matrices.h"
#include "kolt/wiener/wiener_stage.h"

namespace kolt {

using namespace detail;

namespace {

// The basic estimate of `channels` planes (1, or 3 of a decorrelated colour
// space with channel c's noise level sigmas[c]) into `output` (image.size()
// values, which every engine zeros before it adds to them).
void basicEstimateInto(std::span<const double> image, int rows, int cols, int channels, const double* sigmas,
                       const DenoiseSettings& settings, const CancellationCheck& cancellation, double* output,
                       GroupBook* groups = nullptr) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  // Quotient and remainder together demand exactly rows * cols * channels values without forming
  // that product. For 4 x 5 with 3 channels, 60 values pass (60 / 3 = 20, remainder 0), while 61
  // also give 20 but are refused for the remainder 1.
  if (image.size() / static_cast<std::size_t>(channels) != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) ||
      image.size() % static_cast<std::size_t>(channels) != 0) {
    throw DenoiseError(channels == 1 ? "the image must have rows * cols pixels"
                                     : "the image must have rows * cols * channels values");
  }
  for (int c = 0; c < channels; ++c) {
    if (!std::isfinite(sigmas[c]) || sigmas[c] < 0) throw DenoiseError("sigma must be a finite number of at least 0");
  }
  const double sigma = sigmas[0];
  if (settings.groupTransform != GroupTransformKind::haar && settings.maxGroupSize > 64) {
    throw DenoiseError("maxGroupSize must be at most 64 with supplied group matrices");
  }
  // Has to live until the engine returns: source below keeps a pointer to it, and the group matrix
  // lookup handed to the engines goes through source.
  const ModuleInputs in = buildModuleInputs(settings);
  const int n = settings.blockSize;

  Scalars scalars;
  scalars.values[kInRefStep] = settings.refStep;
  scalars.values[kInBlockSize] = n;
  scalars.values[kInMaxGroupSize] = settings.maxGroupSize;
  // The supplied-group-transform path always matches on prefiltered spectra;
  // a zero factor there keeps every non-zero coefficient.
  scalars.values[kInPrefilterFactor] = settings.prefilterFactor;
  scalars.values[kInThresholdFactor] = settings.thresholdFactor;
  scalars.values[kInMatchThreshold] = settings.matchThreshold;
  scalars.values[kInSearchRadius] = settings.searchRadius;
  scalars.values[kInNoiseSigma] = sigma;
  scalars.values[kInStepSwitchCount] = settings.stepSwitchCount;
  scalars.values[kInPredictiveRadius] = settings.predictiveRadius;
  // The period is fitted to the number of block columns, not of pixels: 512 columns with 8 x 8
  // blocks have 505 block positions.
  scalars.values[kInFullSearchPeriod] =
      settings.fullSearchPeriod == 0 ? fittedSearchPeriod(cols - n + 1) : settings.fullSearchPeriod;

  ArgumentArray inputs[kInputCount];
  // Every input starts as a 1 x 1 real array pointing at its own slot in scalars; the image,
  // matrix and cell entries are then overwritten. The loop must therefore come first, and scalars
  // must outlive the call.
  for (int k = 0; k < kInputCount; ++k) {
    inputs[k].arrayClass = ArrayClass::real;
    inputs[k].rows = inputs[k].cols = inputs[k].count = 1;
    inputs[k].data = &scalars.values[k];
  }
  // The core only reads the image: the caller's pixels serve as they are.
  inputs[kInImage].rows = static_cast<std::size_t>(rows);
  inputs[kInImage].cols = static_cast<std::size_t>(cols);
  // Only one plane is described even for colour, so that the count agrees with rows * cols when
  // prepareCall looks at it; the other planes are attached after the checks.
  inputs[kInImage].count = image.size() / static_cast<std::size_t>(channels);  // channel 0's plane
  inputs[kInImage].data = image.data();
  const std::size_t side = static_cast<std::size_t>(n);
  inputs[kInForwardMatrix] = realArray(in.forwardMatrix, side, side);
  inputs[kInInverseMatrix] = realArray(in.inverseMatrix, side, side);
  inputs[kInThresholdScale] = realArray(in.thresholdScale, side, side);
  inputs[kInAggregationWindow] = realArray(in.aggregationWindow, side, side);
  // An unused group matrix list is passed as an empty real array (0 x 0), a used one as a 1 x N
  // cell. The cell entry carries no data pointer: its elements are reached through
  // view.cellElement with source as context.
  for (int k : {kInGroupForward, kInGroupInverse}) {
    const auto& cells = k == kInGroupForward ? in.groupForward : in.groupInverse;
    ArgumentArray cell;
    cell.arrayClass = cells.empty() ? ArrayClass::real : ArrayClass::cell;
    cell.rows = cells.empty() ? 0 : 1;
    cell.cols = cells.size();
    cell.count = cells.size();
    inputs[k] = cell;
  }

  CellSource source{&in};
  ArgumentView view;
  view.inputs = std::span<const ArgumentArray>(inputs, kInputCount);
  view.cellContext = &source;
  view.cellElement = lookupCell;

  PreparedCall call;
  // A negative error->input means that no single parameter is to blame, and the detail then stands
  // alone as the message.
  if (const auto error = prepareCall(view, call)) {
    // The rule as the module states it, under the parameter's own name.
    const std::string what = error->input >= 0 ? inputName(error->input) : "";
    throw DenoiseError(what.empty() ? std::string(error->detail) : what + " " + error->detail);
  }
  GroupMatrixLookup lookup{&source, lookupMatrix};
  const Engine engine = settings.exact ? Engine::exact : Engine::fast;
  // A book is taken up only by a grey run on the fast engine. In the other cases the argument has
  // no effect and the groups are searched for as usual.
  if (engine == Engine::fast && channels == 1) call.params.groupBook = groups;
  DenoiseStatus status;
  if (channels == 1) {
    status = runDenoiser(call.params, call.path, output, standardAllocator(), lookup, settings.threads, engine,
                         cancellation);
  } else {
    // Every channel's arguments are channel 0's but for its plane and its noise level.
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    // The checked parameters are copied three times, and only the plane pointer and noise level
    // differ. With planes of 20 pixels, channel 2 starts at value 40. This branch does not look at
    // engine, so the exact engine has to be refused for colour before this point, as the colour
    // denoise does.
    DenoiseParams perChannel[3] = {call.params, call.params, call.params};
    for (int c = 0; c < 3; ++c) {
      perChannel[c].image = image.data() + c * plane;
      perChannel[c].noiseSigma = sigmas[c];
    }
    status = runColourDenoiser(perChannel, call.path, output, standardAllocator(), lookup, settings.threads,
                               cancellation);
  }
  // Only a finished run returns normally. The other outcomes become exceptions, so a caller need
  // not look at output after a cancelled run or a failed allocation.
  switch (status) {
    case DenoiseStatus::done: break;
    case DenoiseStatus::cancelled: throw Cancelled();
    case DenoiseStatus::workMemoryUnavailable: throw std::bad_alloc();
  }
}

// Every value onto 0..1, by pixel ranges on the call's threads.
void clampOnThreads(std::vector<double>& values, int threads) {
  double* v = values.data();
  // Each value depends on itself alone, so the result is the same however the ranges are cut or
  // ordered.
  forPixelRanges(values.size(), threads, [v](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) v[i] = std::clamp(v[i], 0.0, 1.0);
  });
}

std::vector<double> basicEstimate(std::span<const double> image, int rows, int cols, int channels,
                                  const double* sigmas, const DenoiseSettings& settings,
                                  const CancellationCheck& cancellation, GroupBook* groups = nullptr) {
  std::vector<double> output = zerosOnThreads(image.size(), resolveThreadCount(settings.threads));
  basicEstimateInto(image, rows, cols, channels, sigmas, settings, cancellation, output.data(), groups);
  return output;
}

// The groups and spectra of one sample's first stages, found by the first
// and taken by the others: they differ in the threshold alone.
class SampleGroups {
 public:
  // Returns the book for this sample, set up afresh when the address or size differs from the last
  // call. Those three values are the whole key: between calls that share them, the pixels,
  // blockSize and maxGroupSize must stay the same, or the stored groups would not fit the run. The
  // pointer refers to a member, so it is good only while this object lives, and the next new
  // sample refills the same book.
  GroupBook* forSample(std::span<const double> sample, int rows, int cols, const DenoiseSettings& s) {
    const int blockRows = rows - s.blockSize + 1, blockCols = cols - s.blockSize + 1;
    // No block fits into the sample, so there are no positions to record; the null book makes
    // basicEstimateInto run without one.
    if (blockRows < 1 || blockCols < 1) return nullptr;
    if (sample.data() != sample_ || rows != rows_ || cols != cols_) {
      sample_ = sample.data();
      rows_ = rows;
      cols_ = cols;
      // One entry per block position. A 100 x 100 sample with 8 x 8 blocks has 93 * 93 = 8649
      // positions, hence 8649 * 16 = 138384 member slots for groups of 16 and 8649 * 64 = 553536
      // spectrum values.
      const std::size_t positions = static_cast<std::size_t>(blockRows) * static_cast<std::size_t>(blockCols);
      book_.blockCols = blockCols;
      book_.slots = std::min(s.maxGroupSize, 64);
      // The sizes are reset for each new sample, whereas members_ may keep entries of the previous
      // one. A member slot therefore means something only as far as its position's size says so.
      sizes_.assign(positions, 0);
      members_.resize(positions * static_cast<std::size_t>(book_.slots));
      book_.sizes = sizes_.data();
      book_.members = members_.data();
      // Written before they are read: left as allocated.
      spectra_ = std::make_unique_for_overwrite<float[]>(positions * static_cast<std::size_t>(s.blockSize * s.blockSize));
      means_ = std::make_unique_for_overwrite<double[]>(positions);
      // A fresh array starts all row states at zero, which marks nothing as found yet for the new
      // sample. Atomics can be neither copied nor moved, so a vector refilled with assign, as
      // sizes_ is, would not compile.
      rowStates_ = std::make_unique<std::atomic<std::uint8_t>[]>(static_cast<std::size_t>(blockRows));
      book_.spectra = spectra_.get();
      book_.means = means_.get();
      book_.rowStates = rowStates_.get();
    }
    return &book_;
  }

 private:
  const double* sample_ = nullptr;
  int rows_ = 0, cols_ = 0;
  // Holds plain pointers into the containers below, which own the memory. Whenever one of them is
  // resized or replaced, its pointer here must be set again, as forSample does.
  GroupBook book_;
  std::vector<std::uint8_t> sizes_;
  std::vector<std::int32_t> members_;
  std::unique_ptr<float[]> spectra_;
  std::unique_ptr<double[]> means_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> rowStates_;
};

}  // namespace

std::vector<double> secondStage(std::span<const double> image, std::span<const double> pilot, int rows, int cols,
                                int channels, const double* sigmas, const DenoiseSettings& settings,
                                const CancellationCheck& cancellation) {
  if (pilot.size() != image.size()) throw DenoiseError("the pilot must have as many values as the image");
  const int n = settings.wienerBlockSize;
  const std::vector<double> window = kaiserWindow(n, settings.wienerKaiserBeta);
  // For 8 x 8 blocks the matrix stays empty and p.dctMatrix null, which selects the stage's own
  // DCT. Both window and matrix are handed over as raw pointers and must live until runWienerStage
  // returns.
  const std::vector<double> matrix = n == 8 ? std::vector<double>() : dctMatrix(n);
  WienerParams p;
  p.noisy = image.data();
  p.pilot = pilot.data();
  p.rows = rows;
  p.cols = cols;
  p.channels = channels;
  p.sigma = sigmas[0];
  // Colour: each channel's own noise level and weights.
  p.channelSigmas = channels > 1 ? sigmas : nullptr;
  p.blockSize = n;
  p.searchRadius = settings.wienerSearchRadius;
  p.maxGroupSize = settings.wienerMaxGroupSize;
  p.matchThreshold = settings.wienerMatchThreshold;
  p.refStep = settings.wienerRefStep;
  p.window = window.data();
  p.dctMatrix = matrix.empty() ? nullptr : matrix.data();
  const int threads = resolveThreadCount(settings.threads);
  std::vector<double> output = zerosOnThreads(image.size(), threads);
  // A false result means the run was cancelled. Cancelled derives from std::exception and not from
  // std::invalid_argument, so it passes the catch below unchanged, while the stage's complaints
  // about its arguments become DenoiseError like all others here.
  try {
    if (!runWienerStage(p, output.data(), threads, cancellation)) throw Cancelled();
  } catch (const std::invalid_argument& error) {
    throw DenoiseError(error.what());
  }
  return output;
}

namespace {

// Both stages on `channels` planes, channel c with noise level sigmas[c].
std::vector<double> estimateOneScale(std::span<const double> image, int rows, int cols, int channels,
                                     const double* sigmas, const DenoiseSettings& settings,
                                     const CancellationCheck& cancellation) {
  if (settings.stages != 1 && settings.stages != 2) {
    throw DenoiseError("stages must be 1 or 2, was " + std::to_string(settings.stages));
  }
  if (settings.clipCorrection != 0 && settings.clipCorrection != 1) {
    throw DenoiseError("clipCorrection must be 0 or 1, was " + std::to_string(settings.clipCorrection));
  }
  if (settings.stages == 1) return basicEstimate(image, rows, cols, channels, sigmas, settings, cancellation);
  DenoiseSettings wiener = settings;
  // The second stage's settings are checked before the first stage runs, so a bad one is refused
  // before the costly work. An empty image skips this check and is refused by basicEstimateInto
  // with a message about the image.
  if (rows >= 1 && cols >= 1) checkWienerSettings(wiener, rows, cols);
  // Left as allocated: the engine zeros it on all its threads, and a
  // vector's zeros would touch every fresh page on this one alone.
  const std::unique_ptr<double[]> pilot = std::make_unique_for_overwrite<double[]>(image.size());
  basicEstimateInto(image, rows, cols, channels, sigmas, settings, cancellation, pilot.get());
  // The second stage filters the noisy image again; the pilot only guides it. Passing the pilot as
  // the image would filter what the first stage has already smoothed.
  return secondStage(image, std::span<const double>(pilot.get(), image.size()), rows, cols, channels, sigmas, wiener,
                     cancellation);
}

// `requested` (fitted at noise `level`) as adaptToContent fits it to the
// noisy image: its flat share and, where measured, its threshold's risk.
DenoiseSettings adaptedToImage(std::span<const double> image, int rows, int cols, int channels, const double* sigmas,
                               double level, const DenoiseSettings& requested, const CancellationCheck& cancellation) {
  if (requested.adaptToContent != 0 && requested.adaptToContent != 1) {
    throw DenoiseError("adaptToContent must be 0 or 1, was " + std::to_string(requested.adaptToContent));
  }
  if (requested.thresholdRisk != 0 && requested.thresholdRisk != 1) {
    throw DenoiseError("thresholdRisk must be 0 or 1, was " + std::to_string(requested.thresholdRisk));
  }
  // Colour: the first channel, the brightness in either colour space, shows the flat areas.
  const std::span<const double> first = image.first(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  // With adaptToContent at 0 the share is not measured and 0.0 stands in for it. Taking the first
  // plane needs at least rows * cols values, so the image size must have been checked before this
  // function is called.
  const double flatShare = requested.adaptToContent == 1
                               ? flatFraction(first, rows, cols, sigmas[0], resolveThreadCount(requested.threads))
                               : 0.0;
  DenoiseSettings settings = adaptToContent(requested, flatShare, level, channels);
  if (measuresThresholdRisk(settings, flatShare, level, channels)) {
    // Declared outside the lambda so that the trials at different threshold scales share one book;
    // inside it, every trial would search for its groups again.
    SampleGroups groups;
    const auto firstStage = [&](std::span<const double> sample, int r, int c, double noise, double scale) {
      // The sample is a single plane even for a colour image, hence channels = 1 in the refit. The
      // settings are refitted to the sample's size and noise, and the trial's scale multiplies the
      // scale already set: 1.0 tried at 0.9 runs at 0.9. Stages and coarse passes are switched
      // off, as the first stage alone is measured.
      DenoiseSettings s = settingsAtNoise(settings, r, c, 1, level, noise);
      s.stages = 1;
      s.coarsePasses = 0;
      s.thresholdScale = settings.thresholdScale * scale;
      return basicEstimate(sample, r, c, 1, &noise, s, cancellation, groups.forSample(sample, r, c, s));
    };
    // firstStage reads settings.thresholdScale by reference, and the product is stored only after
    // the measurement has returned. All trials thus start from the same base, and the winning
    // scale is applied once.
    settings.thresholdScale *=
        measureThresholdRisk(first, rows, cols, sigmas[0], kRiskScales, firstStage, settings.clipCorrection == 1).scale;
  }
  return settings;
}

// The estimate with its coarse passes (settings.coarsePasses levels); `level`
// is the noise level the settings were fitted at.  Each coarse level refits
// what follows sigma to its halved noise, a value the caller chose in
// proportion to the profile's: a profile's settings given back as chosen ones
// give the profile's result.
std::vector<double> estimate(std::span<const double> image, int rows, int cols, int channels, const double* sigmas,
                             double level, const DenoiseSettings& requested, const CancellationCheck& cancellation) {
  const DenoiseSettings settings =
      adaptedToImage(image, rows, cols, channels, sigmas, level, requested, cancellation);
  // Checked after the adaptation, which can change the number of passes, so that the range holds
  // for the value really used.
  if (settings.coarsePasses < 0 || settings.coarsePasses > 8) {
    throw DenoiseError("coarsePasses must be from 0 to 8, was " + std::to_string(settings.coarsePasses));
  }
  if (settings.coarsePasses == 0) return estimateOneScale(image, rows, cols, channels, sigmas, settings, cancellation);
  // Depth 0 is the full image and takes the adapted settings unchanged; deeper levels are refitted
  // from those same settings, not from the level above. The content is therefore measured once,
  // and its outcome carries over to every scale.
  const auto atScale = [&](std::span<const double> scaled, int r, int c, const std::vector<double>& scaledSigmas,
                           int depth) {
    if (depth == 0) return estimateOneScale(scaled, r, c, channels, scaledSigmas.data(), settings, cancellation);
    const DenoiseSettings s = coarseLevelSettings(settings, r, c, channels, level, depth);
    return estimateOneScale(scaled, r, c, channels, scaledSigmas.data(), s, cancellation);
  };
  return estimateWithCoarsePasses(image, rows, cols, channels, std::vector<double>(sigmas, sigmas + channels),
                                  settings.coarsePasses, atScale);
}

}  // namespace

namespace detail {

bool clippingLeftToImage(const DenoiseSettings& settings) {
  return settings.clipCorrection == 0 && !isChosen(settings, "clipCorrection") && !settings.exact;
}

// Can only turn an unchosen 0 into 1, never the reverse. The test on the settings comes first, so
// the pixels are not scanned when the answer is already fixed.
DenoiseSettings withClippingSeen(DenoiseSettings settings, std::span<const double> image) {
  if (clippingLeftToImage(settings) && looksClipped(image)) settings.clipCorrection = 1;
  return settings;
}

DenoiseSettings settingsAtNoise(const DenoiseSettings& settings, int rows, int cols, int channels, double level,
                                double sigma) {
  // The top level checked the caller's values; a coarse level fits them to
  // its smaller image as it would a profile's.
  DenoiseSettings unchosen = settings;
  // With no names left in chosen, settingsForImage may fit every value instead of refusing it.
  // This is why the tests below ask the original settings, and not s, what the caller chose.
  unchosen.chosen.clear();
  DenoiseSettings s = settingsForImage(unchosen, rows, cols, sigma).settings;
  const double area = double(s.blockSize) * s.blockSize;
  // The threshold in sigmas is divided by sqrt(2 ln(area)): for 8 x 8 blocks that is sqrt(2 ln
  // 64), about 2.884, so 2.7 sigmas give a factor of about 0.936. The floor of 2 on the area keeps
  // 1 x 1 blocks from dividing by ln 1 = 0. More than one channel caps the threshold first.
  const auto thresholdAt = [&](double noise) {
    const double lambda = thresholdInSigmas(noise * kDefaultPeak);
    return (channels == 1 ? lambda : std::min(lambda, kColourThresholdCap)) /
           std::sqrt(2.0 * std::log(std::max(area, 2.0)));
  };
  // The ratio first: a chosen value equal to the profile's gives its refit exactly.
  s.thresholdFactor = thresholdAt(sigma);
  // A chosen factor keeps its proportion to the fitted one. Chosen as 1.2 where the fit at level
  // gives 0.8, it is 1.5 times the fit, so a fit of 0.9 at sigma becomes 1.35.
  if (isChosen(settings, "thresholdFactor")) s.thresholdFactor *= settings.thresholdFactor / thresholdAt(level);
  // Taken only after thresholdFactor is settled, since followSigma receives the whole of s.
  const double match = followSigma(s, sigma).matchThreshold;
  s.matchThreshold = match;
  if (isChosen(settings, "matchThreshold")) {
    // Both followSigma calls start from the same s, so the ratio reflects the change of noise
    // alone. The division comes before the multiplication, so an equal chosen value gives a ratio
    // of exactly 1 and returns match itself.
    s.matchThreshold = settings.matchThreshold / followSigma(s, level).matchThreshold * match;
  }
  return s;
}

}  // namespace detail

DenoiseSettings coarseLevelSettings(const DenoiseSettings& settings, int rows, int cols, int channels, double level,
                                    int depth) {
  // ldexp divides by 2^depth without rounding in the normal range: level 0.2 at depth 3 gives
  // 0.025.
  return settingsAtNoise(settings, rows, cols, channels, level, std::ldexp(level, -depth));
}

int clipCorrectionFor(std::span<const double> image, const DenoiseSettings& settings) {
  return withClippingSeen(settings, image).clipCorrection;
}

double adaptedThresholdScale(std::span<const double> image, int rows, int cols, double sigma,
                             const DenoiseSettings& requested) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  const DenoiseSettings fitted = settingsForImage(requested, rows, cols, sigma).settings;
  // The steps up to adaptedToImage must stay the same as in the grey denoise, or tiles given this
  // scale would differ from a whole-image run. The empty cancellation check means that the
  // measurement here cannot be stopped.
  checkImage(image, rows, cols);
  const DenoiseSettings settings = withClippingSeen(fitted, image);
  return adaptedToImage(image, rows, cols, 1, &sigma, sigma, settings, {}).thresholdScale;
}

std::vector<double> denoise(std::span<const double> image, int rows, int cols, double sigma,
                            const DenoiseSettings& requested, const CancellationCheck& cancellation) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  const DenoiseSettings fitted = settingsForImage(requested, rows, cols, sigma).settings;
  // The size and finiteness of the pixels must be settled before the clipping test and the flat
  // share read them.
  checkImage(image, rows, cols);
  const DenoiseSettings settings = withClippingSeen(fitted, image);
  std::vector<double> output = estimate(image, rows, cols, 1, &sigma, sigma, settings, cancellation);
  if (settings.clipCorrection == 1) {
    undoClippingBias(output, sigma);
  } else {
    // On 0..1 as the basic estimate is.
    clampOnThreads(output, resolveThreadCount(settings.threads));
  }
  return output;
}

std::vector<double> denoise(std::span<const double> image, int rows, int cols, int channels,
                            std::span<const double> sigmas, const DenoiseSettings& requested,
                            const CancellationCheck& cancellation) {
  if (channels != 1 && channels != 3) {
    throw DenoiseError("channels must be 1 (grey) or 3 (R, G, B planes), was " + std::to_string(channels));
  }
  // Checked before any element of sigmas is read: the grey path below takes sigmas[0], and the
  // colour path takes either one value or three.
  if (sigmas.size() != 1 && sigmas.size() != static_cast<std::size_t>(channels)) {
    throw DenoiseError("sigma must be one noise level or one per channel (" + std::to_string(channels) + "), was " +
                       std::to_string(sigmas.size()) + " values");
  }
  for (double s : sigmas) {
    if (!std::isfinite(s) || s < 0) throw DenoiseError("sigma must be finite numbers of at least 0");
    checkSigmaNotTooLarge(s);
  }
  // Grey leaves before the colour-only rules, so exact remains allowed for it; the other overload
  // checks the image size itself.
  if (channels == 1) return denoise(image, rows, cols, sigmas[0], requested, cancellation);
  if (requested.exact) throw DenoiseError("exact must be false for colour images: the exact engine is grey only");
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (image.size() / 3 != plane || image.size() % 3 != 0) {
    throw DenoiseError("the image must have rows * cols * 3 values (the R, G and B planes)");
  }
  const std::array<double, 3> rgbSigmas =
      sigmas.size() == 1 ? std::array<double, 3>{sigmas[0], sigmas[0], sigmas[0]}
                         : std::array<double, 3>{sigmas[0], sigmas[1], sigmas[2]};
  // Fitted as a profile is built for colour: at the root mean square of R, G and B's levels.
  const double level =
      std::sqrt((rgbSigmas[0] * rgbSigmas[0] + rgbSigmas[1] * rgbSigmas[1] + rgbSigmas[2] * rgbSigmas[2]) / 3.0);
  // One common level fits the settings all channels share: sigmas of 0.1, 0.1 and 0.2 give
  // sqrt(0.06 / 3), about 0.141. The separate levels are still used for filtering, through
  // channelSigmas.
  const DenoiseSettings fitted = settingsForImage(requested, rows, cols, level).settings;
  for (int c = 0; c < 3; ++c) checkImage(image.subspan(c * plane, plane), rows, cols);
  // The three planes are judged together, so they share one clipping decision.
  DenoiseSettings settings = withClippingSeen(fitted, image);
  // settingsForImage is not told the number of channels, so the colour cap is applied here, on the
  // block size it has fitted. The formula must match thresholdAt in settingsAtNoise: coarse levels
  // divide a chosen factor by that value at level, and a profile's factor given back as chosen
  // keeps its result only if the two agree.
  if (!isChosen(settings, "thresholdFactor")) {
    const double area = double(settings.blockSize) * settings.blockSize;
    settings.thresholdFactor = std::min(thresholdInSigmas(level * kDefaultPeak), kColourThresholdCap) /
                               std::sqrt(2.0 * std::log(std::max(area, 2.0)));
  }
  const ColourTransform transform = ColourTransform::of(settings.colourSpace);
  const std::array<double, 3> channelSigmas = transform.channelSigmas(rgbSigmas);
  // Pixel ranges on the call's threads; the channel image left as allocated
  // for them to fill (a vector's zeros would touch its pages on one thread).
  const int threads = resolveThreadCount(settings.threads);
  const std::int64_t planeSize = static_cast<std::int64_t>(plane);
  const std::unique_ptr<double[]> channelPlanes = std::make_unique_for_overwrite<double[]>(image.size());
  const std::span<double> channelImage(channelPlanes.get(), image.size());
  // The ranges count pixels of one plane, not values of the image, because a pixel's three values
  // lie planeSize apart and are transformed together. All ranges must be done before estimate
  // reads channelImage, whose memory starts out unset.
  forPixelRanges(plane, threads, [&](std::size_t begin, std::size_t end) {
    transform.forward(image, planeSize, channelImage, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
  });
  // The noise levels passed are those of the transformed channels, while level stays the one the
  // settings were fitted at in RGB, as the refits of the coarse levels need it.
  const std::vector<double> estimated =
      estimate(channelImage, rows, cols, 3, channelSigmas.data(), level, settings, cancellation);
  std::vector<double> output = zerosOnThreads(image.size(), threads);
  forPixelRanges(plane, threads, [&](std::size_t begin, std::size_t end) {
    transform.inverse(estimated, planeSize, output, static_cast<std::int64_t>(begin), static_cast<std::int64_t>(end));
  });
  // Clipping biased R, G and B, not the channels they were moved into.
  if (settings.clipCorrection == 1) {
    for (int c = 0; c < 3; ++c) undoClippingBias(std::span<double>(output).subspan(c * plane, plane), rgbSigmas[c]);
  }
  // Clamping comes last, since channels moved back to RGB can fall outside 0..1 and the clipping
  // correction also changes the values.
  clampOnThreads(output, threads);
  return output;
}

}  // namespace kolt
