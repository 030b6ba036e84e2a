/*
 * Denoises a sequence of equally sized grey or three-plane frames, streamed frame by frame, as one
 * whole stack, or in parts. FrameDenoiser holds the first frame until a second arrives, because
 * the content and clipping measurements look at both, then builds a ScaledStack, feeds it frames
 * in the channels' space and turns its estimates back into ordered output frames. Callers push,
 * pop whatever is ready, call finish once and pop the rest. denoiseFrames measures over the whole
 * stack first and then drives the same stream. FramesPart rebuilds the same levels and parameters
 * from the same helpers, so that sums for a range of planes can be computed separately and joined
 * level by level.
 */
#include "kolt/api/denoise_frames.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>

#include "kolt/api/multiscale.h"
#include "kolt/api/profiles.h"
#include "kolt/engine/denoiser.h"
#include "kolt/frontend/clipping.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/noise_estimate.h"
#include "kolt/stack/stack_denoiser.h"

namespace kolt {

namespace {

// The stack's own-plane searches: the neighbouring planes bring the matches
// a wide window would, at a fraction of its cost (a narrower first-stage
// window measured as good or a little better on sequences).
constexpr int kStackWienerRadius = 8;
constexpr int kStackSearchRadius = 6;
// The second stage matches on the pilot, and a stack's pilot is cleaner
// than a lone image's: below sigma 30 a tighter match (mean squared
// difference a pixel, 0..1 scale) keeps texture's groups from mixing in
// near misses (camera and coins, moving: +0.05 to +0.4 dB at sigma 10 and
// 25, held out up to +0.4), at sigma 50 the profile's 0.006 still measures
// best (0.002 lost up to 0.16 dB), so the threshold follows the noise's
// variance from this floor.  Coarse levels keep the top level's.
constexpr double kStackWienerMatchFloor = 0.002;
// Takes over from the floor where 0.16 * level * level passes 0.002, that is from a level of about
// 0.112 on the 0..1 scale.
constexpr double kStackWienerMatchPerVariance = 0.16;

// One whole-number setting: the text name used for parsing and in messages, the member it fills,
// and its inclusive bounds. The member pointer lets a single loop check, parse or list them.
struct FrameRule {
  const char* name;
  int FrameSettings::*field;
  int low, high;
};
// A whole-number setting added here is range-checked, parsed and listed without further code. The
// lower bound of temporalRadius is 0 although -1 is accepted too; checkFrameSettings makes that
// exception itself.
constexpr FrameRule kFrameRules[] = {
    {"temporalRadius", &FrameSettings::temporalRadius, 0, 16},
    {"trackedMatches", &FrameSettings::trackedMatches, 1, 16},
    {"trackingRadius", &FrameSettings::trackingRadius, 0, 16},
    {"firstKept", &FrameSettings::firstKept, 0, std::numeric_limits<int>::max()},
    {"lastKept", &FrameSettings::lastKept, -1, std::numeric_limits<int>::max()},
    {"firstIndex", &FrameSettings::firstIndex, 0, std::numeric_limits<int>::max()},
};

// Throws DenoiseError at the first rule broken and changes nothing. The pairwise rule on firstKept
// and lastKept lives here, as the table can only hold fixed bounds.
void checkFrameSettings(const FrameSettings& f) {
  // Written as a negated range test so that NaN, for which every ordered comparison is false, is
  // refused; the same holds for stillFactor below.
  if (f.flatShare != -1 && !(f.flatShare >= 0 && f.flatShare <= 1)) {
    throw DenoiseError("flatShare must be -1 (measured) or from 0 to 1, was " + std::to_string(f.flatShare));
  }
  if (!(f.stillFactor >= 0 && f.stillFactor <= 16)) {
    throw DenoiseError("stillFactor must be from 0 to 16, was " + std::to_string(f.stillFactor));
  }
  // Runs before the table's bounds, so firstKept may still be negative here; the loop below
  // catches that. With firstKept 5, a lastKept of 3 throws, while 5 keeps a single frame.
  if (f.lastKept != -1 && f.lastKept < f.firstKept) {
    throw DenoiseError("lastKept must be -1 (the last frame) or at least firstKept (" + std::to_string(f.firstKept) +
                       "), was " + std::to_string(f.lastKept));
  }
  for (const FrameRule& rule : kFrameRules) {
    const int value = f.*rule.field;
    // FrameDenoiser replaces -1 before it checks, so this exception serves applyFrameSetting,
    // whose candidate may still hold -1.
    if (rule.field == &FrameSettings::temporalRadius && value == -1) continue;  // the profile's
    if (value < rule.low || value > rule.high) {
      throw DenoiseError(std::string(rule.name) + " must be from " + std::to_string(rule.low) + " to " +
                         std::to_string(rule.high) + ", was " + std::to_string(value));
    }
  }
}

// Settings already fitted to the image (settingsForImage) as the stack uses
// them: narrower own-plane searches, blocks that fit the frames, colour's
// threshold cap.  Throws DenoiseError for what the stack cannot take.
DenoiseSettings fitForStack(DenoiseSettings s, int rows, int cols, int channels) {
  if (s.stages != 1 && s.stages != 2) {
    throw DenoiseError("stages must be 1 or 2, was " + std::to_string(s.stages));
  }
  if (s.clipCorrection != 0 && s.clipCorrection != 1) {
    throw DenoiseError("clipCorrection must be 0 or 1, was " + std::to_string(s.clipCorrection));
  }
  // Only ever narrows: a derived radius of 16 becomes 6 and one of 4 stays 4. A radius the caller
  // chose is left as it is.
  if (!isChosen(s, "searchRadius")) s.searchRadius = std::min(s.searchRadius, kStackSearchRadius);
  if (s.blockSize > 16)
    throw DenoiseError("blockSize must be at most 16 for frames, was " + std::to_string(s.blockSize));
  if (s.stages == 2) {
    // A size the caller chose is refused when it does not fit, but a derived one shrinks to the
    // shorter side. For 5 x 40 frames a derived 8 becomes 5. The step is held to the new size as
    // well, because steps longer than a block would leave pixels between blocks uncovered.
    if (s.wienerBlockSize > std::min(rows, cols)) {
      if (isChosen(s, "wienerBlockSize")) {
        throw DenoiseError(
            "wienerBlockSize must not exceed the frames' rows "
            "and columns, was " +
            std::to_string(s.wienerBlockSize));
      }
      s.wienerBlockSize = std::min(rows, cols);
      s.wienerRefStep = std::min(s.wienerRefStep, s.wienerBlockSize);
    }
    if (s.wienerBlockSize < 1 || s.wienerBlockSize > 16) {
      throw DenoiseError("wienerBlockSize must be from 1 to 16 for frames, was " + std::to_string(s.wienerBlockSize));
    }
    if (!isChosen(s, "wienerSearchRadius")) {
      s.wienerSearchRadius = std::min(s.wienerSearchRadius, kStackWienerRadius);
    }
  }
  // The cap applies to the product of the factor and sqrt(2 ln(n * n)), so the factor is
  // multiplied by the root, capped, and divided back. For 8 x 8 blocks the root is sqrt(2 ln 64),
  // about 2.88. The floor of 2 inside the logarithm keeps a 1 x 1 block from giving a root of 0
  // and a division by zero.
  if (channels == 3 && !isChosen(s, "thresholdFactor")) {
    const double root = std::sqrt(2.0 * std::log(std::max(double(s.blockSize) * s.blockSize, 2.0)));
    s.thresholdFactor = std::min(s.thresholdFactor * root, detail::kColourThresholdCap) / root;
  }
  return s;
}

// The stream's parameters for settings fitted by fitForStack; `inputs`
// keeps the window and matrices the parameters point into.
StackParams stackParamsFor(const DenoiseSettings& s, int rows, int cols, int channels,
                           const std::vector<double>& sigmas, const FrameSettings& frames,
                           std::vector<std::vector<double>>& inputs) {
  // The returned parameters hold raw pointers into `inputs`, so the caller must keep `inputs`
  // alive and unchanged for as long as the parameters are used. `sigmas` needs one value per
  // channel, already in the channels' space.
  const ModuleInputs module = buildModuleInputs(s);
  StackParams p;
  p.rows = rows;
  p.cols = cols;
  p.channels = channels;
  for (int k = 0; k < channels; ++k) p.sigmas[k] = sigmas[static_cast<std::size_t>(k)];
  p.temporalRadius = frames.temporalRadius;
  p.trackedMatches = frames.trackedMatches;
  p.trackingRadius = frames.trackingRadius;
  p.stillFactor = frames.stillFactor;
  p.firstKept = frames.firstKept;
  // A negative lastKept means no upper end, expressed as the largest index so that a plain
  // comparison is enough.
  p.lastKept = frames.lastKept < 0 ? INT64_MAX : frames.lastKept;
  p.firstIndex = frames.firstIndex;
  p.threads = resolveThreadCount(s.threads);
  p.blockSize = s.blockSize;
  inputs = {module.forwardMatrix, module.inverseMatrix, module.aggregationWindow};
  switch (s.transform) {
    case BlockTransformKind::firstFixedPair:
      p.transform = StackTransform::twoLevelPair;
      break;
    case BlockTransformKind::secondFixedPair:
      p.transform = StackTransform::threeLevelPair;
      break;
    case BlockTransformKind::dct:
      p.transform = StackTransform::matrix;
      break;
  }
  p.forwardMatrix = inputs[0].data();
  p.inverseMatrix = inputs[1].data();
  p.window = inputs[2].data();
  p.refStep = s.refStep;
  p.searchRadius = s.searchRadius;
  p.maxGroupSize = s.maxGroupSize;
  p.matchThreshold = s.matchThreshold;
  // The scale comes in after fitForStack has capped the factor for colour, so the cap does not
  // take it into account.
  p.thresholdFactor = s.thresholdFactor * s.thresholdScale;
  p.stages = s.stages;
  // Growing `inputs` after pointers were taken from it is fine: the outer vector may reallocate,
  // but the inner vectors are moved and keep their heap buffers. The order of the pushes matters,
  // as the window is read back as entry 3 and the matrix as entry 4.
  if (s.stages == 2) {
    const int n = s.wienerBlockSize;
    inputs.push_back(kaiserWindow(n, s.wienerKaiserBeta));
    inputs.push_back(dctMatrix(n));
    p.wienerBlockSize = n;
    p.wienerWindow = inputs[3].data();
    p.wienerDct = inputs[4].data();
    p.wienerRefStep = s.wienerRefStep;
    p.wienerSearchRadius = s.wienerSearchRadius;
    p.wienerMaxGroupSize = s.wienerMaxGroupSize;
    p.wienerMatchThreshold = s.wienerMatchThreshold;
  }
  // The last gate, on the complete parameters: a non-empty text is the reason for refusal and
  // becomes the error type this API throws.
  if (const std::string error = stackParamsError(p); !error.empty()) throw DenoiseError(error);
  return p;
}

// The settings of the coarse level below a level of rows x cols at `depth`
// (0: the frames' own), when the stack's settings `top` take one there.
std::optional<DenoiseSettings> coarseLevelBelow(const DenoiseSettings& top, int rows, int cols, int channels,
                                                double level, int depth) {
  // Odd sides round up, so 65 becomes 33. `depth` counts the level above, so with coarsePasses 1 a
  // level is added at depth 0 and none at depth 1. `level` stays the noise of the full-size frames
  // at every depth; the depth is passed along beside it.
  const int halfRows = (rows + 1) / 2, halfCols = (cols + 1) / 2;
  if (depth >= top.coarsePasses || std::min(halfRows, halfCols) < kCoarsePassMinSide) return std::nullopt;
  return fitForStack(coarseLevelSettings(top, halfRows, halfCols, channels, level, depth + 1), halfRows, halfCols,
                     channels);
}

std::string frameText(std::int64_t index) { return "frame " + std::to_string(index); }

}  // namespace

// One scale of the stack and, below it, the coarse levels the settings ask
// for: every plane goes in halved to the level below too, and a plane's
// estimate comes out once the level below has given its own, from which it
// takes its lowest frequencies (as the single-image call's coarse passes do).
// All in the channels' space, before clipping and the colour's way back.
class ScaledStack {
 public:
  // `settings` belongs to this scale while `top` is handed down unchanged, so each coarser level
  // is derived from the full-size settings and not from its neighbour's. The constructor recurses
  // until coarseLevelBelow returns nothing.
  ScaledStack(int rows, int cols, int channels, const std::vector<double>& sigmas, const DenoiseSettings& settings,
              const FrameSettings& frames, const DenoiseSettings& top, double level, int depth)
      : rows_(rows), cols_(cols), channels_(channels) {
    stream_ = std::make_unique<StackStream>(stackParamsFor(settings, rows, cols, channels, sigmas, frames, inputs_));
    if (const auto coarse = coarseLevelBelow(top, rows, cols, channels, level, depth)) {
      // The mean of four independent samples has half their deviation, so each level down works
      // with half the noise: 0.1, then 0.05, then 0.025.
      std::vector<double> halved = sigmas;
      for (double& v : halved) v /= 2;
      coarse_ = std::make_unique<ScaledStack>((rows + 1) / 2, (cols + 1) / 2, channels, halved, *coarse, frames, top,
                                              level, depth + 1);
    }
  }

  // The level below gets every plane too, in the same order, because collect() pairs estimates by
  // position alone. False means the work was cancelled; the two streams may then have taken
  // different numbers of planes, so the object must not be used further.
  bool push(const std::vector<double>& plane, const CancellationCheck& cancellation) {
    if (!stream_->push(plane.data(), cancellation)) return false;
    if (coarse_ && !coarse_->push(halveImage(plane, rows_, cols_, channels_), cancellation)) return false;
    collect();
    return true;
  }

  // Both streams have to be ended before the last collect(), since planes they were still holding
  // back come out only now and need their partners from the other scale.
  bool finish(const CancellationCheck& cancellation) {
    if (!stream_->finish(cancellation)) return false;
    if (coarse_ && !coarse_->finish(cancellation)) return false;
    collect();
    return true;
  }

  bool pop(std::vector<double>& plane) {
    if (ready_.empty()) return false;
    plane = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

 private:
  // Drains both streams and joins the estimates that have a partner. The scales need not release
  // planes at the same time, so the surplus waits: with four fine and two coarse estimates, two
  // become ready and two stay in fine_.
  void collect() {
    std::vector<double> estimate;
    while (stream_->pop(estimate)) fine_.push_back(std::move(estimate));
    // At the coarsest scale there is nothing to take frequencies from, so the stream's estimates
    // are already final.
    if (!coarse_) {
      for (auto& f : fine_) ready_.push_back(std::move(f));
      fine_.clear();
      return;
    }
    while (coarse_->pop(estimate)) coarseReady_.push_back(std::move(estimate));
    while (!fine_.empty() && !coarseReady_.empty()) {
      // Changes the fine estimate in place. The coarse one came from coarse_->pop, so it already
      // carries the frequencies of any levels below it.
      takeCoarseFrequencies(fine_.front(), rows_, cols_, channels_, coarseReady_.front());
      ready_.push_back(std::move(fine_.front()));
      fine_.pop_front();
      coarseReady_.pop_front();
    }
  }

  int rows_, cols_, channels_;
  // Must be declared before stream_: members are destroyed in reverse order, so the buffers
  // outlive the stream that points into them.
  std::vector<std::vector<double>> inputs_;  // window and matrices the stream points into
  std::unique_ptr<StackStream> stream_;
  std::unique_ptr<ScaledStack> coarse_;
  // After collect() at least one of fine_ and coarseReady_ is empty. Planes in ready_ need nothing
  // more from this scale and leave in the order they were pushed.
  std::deque<std::vector<double>> fine_, coarseReady_, ready_;
};

// Measured on the camera and coins sequences (docs/benchmarks/frames.md):
// radius 5 gains 0.3 to 1.0 dB over 3, most on still scenes, for about an
// eighth more time with two tracked positions a plane (three gain nothing more).
int defaultTemporalRadius(std::string_view profile) {
  // Names not listed here, "default" among them, get 5 and no error.
  if (profile == "fast") return 1;
  if (profile == "quality") return 6;
  return 5;
}

// Returns false for a name it does not know, so a caller can try the name elsewhere, and throws
// DenoiseError for a known name with a bad value. Changes are made on a copy, so `frames` keeps
// its old values when this throws.
bool applyFrameSetting(FrameSettings& frames, std::string_view name, std::string_view value) {
  for (const auto& [label, field] : {std::pair{"flatShare", &FrameSettings::flatShare},
                                      std::pair{"stillFactor", &FrameSettings::stillFactor}}) {
    if (name != label) continue;
    double parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The whole text must be consumed: "0.5x" stops early and an empty text is an error.
    // from_chars also refuses leading blanks and a plus sign. It does read "nan" and "inf", which
    // checkFrameSettings then turns down.
    if (error != std::errc() || end != value.data() + value.size()) {
      throw DenoiseError(std::string(label) + " must be a number, was '" + std::string(value) + "'");
    }
    FrameSettings candidate = frames;
    candidate.*field = parsed;
    checkFrameSettings(candidate);
    frames = candidate;
    return true;
  }
  for (const FrameRule& rule : kFrameRules) {
    if (name != rule.name) continue;
    int parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (error != std::errc() || end != value.data() + value.size()) {
      throw DenoiseError(std::string(rule.name) + " must be a whole number, was '" + std::string(value) + "'");
    }
    FrameSettings candidate = frames;
    candidate.*rule.field = parsed;
    // A value within its bounds skips the full check, so firstKept can be set to 10 while lastKept
    // still holds 5 and is changed next; the pair is checked when a FrameDenoiser is built. Of the
    // values outside the bounds, only temporalRadius -1 passes the check.
    if (parsed < rule.low || parsed > rule.high) checkFrameSettings(candidate);
    frames = candidate;
    return true;
  }
  return false;
}

// The two real-valued settings are not in the table, so they are added by hand; another one would
// need an entry both here and in applyFrameSetting's list.
std::vector<std::string> frameSettingNames() {
  std::vector<std::string> names;
  for (const FrameRule& rule : kFrameRules) names.emplace_back(rule.name);
  names.emplace_back("flatShare");
  names.emplace_back("stillFactor");
  return names;
}

// Throws for every setting or size it refuses before any frame is taken, which is why other code
// here builds a FrameDenoiser just for its checks. requested_ keeps the caller's settings
// untouched, because start() fits them afresh and a lone frame is denoised with them as they came.
FrameDenoiser::FrameDenoiser(int rows, int cols, int channels, std::span<const double> sigmas,
                             const DenoiseSettings& settings, const FrameSettings& frames)
    : rows_(rows),
      cols_(cols),
      channels_(channels),
      sigmas_(sigmas.begin(), sigmas.end()),
      requested_(settings),
      settings_(settings),
      frames_(frames) {
  if (channels != 1 && channels != 3) {
    throw DenoiseError("channels must be 1 (grey) or 3 (R, G, B planes), was " + std::to_string(channels));
  }
  if (rows < 1 || cols < 1) throw DenoiseError("the frames must not be empty");
  if (sigmas.size() != 1 && sigmas.size() != static_cast<std::size_t>(channels)) {
    throw DenoiseError("sigma must be one noise level or one per channel (" + std::to_string(channels) + "), was " +
                       std::to_string(sigmas.size()) + " values");
  }
  for (double s : sigmas) {
    if (!std::isfinite(s) || s < 0) throw DenoiseError("sigma must be finite numbers of at least 0");
  }
  if (settings.exact) throw DenoiseError("exact must be false for frames: the exact engine takes single images");
  if (settings.groupTransform != GroupTransformKind::haar) {
    throw DenoiseError("groupTransform must be haar for frames");
  }
  if (frames_.temporalRadius < 0) frames_.temporalRadius = defaultTemporalRadius("default");
  checkFrameSettings(frames_);
  temporalRadius_ = frames_.temporalRadius;
  // One noise level is repeated for every channel, so rgbSigmas_ has exactly one entry per channel
  // from here on; deliveredFrame reads the channel count from its size.
  rgbSigmas_.assign(static_cast<std::size_t>(channels), sigmas[0]);
  if (sigmas.size() == static_cast<std::size_t>(channels)) rgbSigmas_.assign(sigmas.begin(), sigmas.end());
  // The single-image checks, on one frame's size, before any work.
  double level = 0;
  // The overall level is the root mean square over the channels: 0.1, 0.1 and 0.2 give sqrt(0.06 /
  // 3), about 0.141.
  for (double s : rgbSigmas_) level += s * s;
  level = std::sqrt(level / channels);
  // Provisional settings: they bring errors out now rather than at the second frame, and start()
  // replaces them once it has measured the content.
  settings_ = settingsForImage(settings, rows, cols, level).settings;
  if (settings_.coarsePasses < 0 || settings_.coarsePasses > 8) {
    throw DenoiseError("coarsePasses must be from 0 to 8, was " + std::to_string(settings_.coarsePasses));
  }
  settings_ = fitForStack(settings_, rows, cols, channels);
  level_ = level;
}

FrameDenoiser::~FrameDenoiser() = default;

namespace {

// The frames a stack's measurements look at: up to 16 spread evenly over it,
// first and last included; frame k of `used` (usedFrames(count)).
std::int64_t usedFrames(std::int64_t count) { return std::min<std::int64_t>(count, 16); }
// Whole-number division spreads the picks: with 100 frames and 16 used, k = 1 gives 99 / 15 = 6
// and k = 15 gives 99. With 16 frames or fewer, frame k is simply k. A single frame is handled
// apart because used - 1 would be a zero divisor.
std::int64_t usedFrame(std::int64_t k, std::int64_t used, std::int64_t count) {
  return used == 1 ? 0 : k * (count - 1) / (used - 1);
}

// The stack's settings for the stack's flat share.  Of the single image's
// adaptation the stack takes the coarse levels of flat content: measured on
// moving sequences they give nearly all of the gain (clock at sigma 25:
// +1.9 dB for 1.5 x the time), where the 12 x 12 second stage adds 0.3 dB for
// 3.4 x, and from sigma 30 the lower threshold of detailed content loses
// (brick at 50: -0.2 dB).
DenoiseSettings stackSettings(const DenoiseSettings& requested, int rows, int cols, int channels, double level,
                              double share) {
  DenoiseSettings fitted = settingsForImage(requested, rows, cols, level).settings;
  // The level is on the 0..1 scale and is brought to the default peak's scale for the comparison.
  // At or above the limit the fitted settings stay unadapted.
  if (level * detail::kDefaultPeak < detail::kCoarsePassesFrom) {
    // A share of -1, meaning nothing was measured, counts as no flat content.
    DenoiseSettings adapted = detail::adaptToContent(fitted, std::max(share, 0.0), level, channels);
    // Puts back the second stage's block size from before the adaptation, which keeps the costly
    // larger blocks out of the stack.
    adapted.wienerBlockSize = fitted.wienerBlockSize;
    fitted = adapted;
  }
  if (!isChosen(requested, "wienerMatchThreshold")) {
    // At a level of 25/255 the product is about 0.0015, so the floor of 0.002 applies; at 50/255
    // it is about 0.0062.
    fitted.wienerMatchThreshold = std::max(kStackWienerMatchFloor, kStackWienerMatchPerVariance * level * level);
  }
  return fitForStack(fitted, rows, cols, channels);
}

// The channels' noise levels, in their space.
std::vector<double> channelSigmas(const DenoiseSettings& settings, const std::vector<double>& rgbSigmas) {
  // Expects one or three levels. For three, the colour transform mixes the channels' noise, so the
  // levels have to be converted along with the pixels.
  std::vector<double> sigmas(rgbSigmas.size());
  if (rgbSigmas.size() == 3) {
    const ColourTransform transform = ColourTransform::of(settings.colourSpace);
    const std::array<double, 3> c = transform.channelSigmas({rgbSigmas[0], rgbSigmas[1], rgbSigmas[2]});
    for (int k = 0; k < 3; ++k) sigmas[static_cast<std::size_t>(k)] = c[static_cast<std::size_t>(k)];
  } else {
    sigmas[0] = rgbSigmas[0];
  }
  return sigmas;
}

// A frame moved into the channels' space the stack works in.
std::vector<double> toChannelSpace(std::span<const double> rgb, const DenoiseSettings& settings, int channels,
                                   std::size_t plane) {
  // The copy gives the result its size; for colour the transform writes over it, and a grey frame
  // goes on unchanged. `plane` is the number of values in one channel, the channels lying one
  // after another.
  std::vector<double> input(rgb.begin(), rgb.end());
  if (channels == 3) ColourTransform::of(settings.colourSpace).forward(rgb, static_cast<std::int64_t>(plane), input);
  return input;
}

// A stack estimate made into the frame the call gives: colour back, the
// clipping bias undone, 0..1.
std::vector<double> deliveredFrame(std::vector<double> out, const DenoiseSettings& settings,
                                   const std::vector<double>& rgbSigmas, std::size_t plane) {
  // The order of steps matters. Clipping happened to the R, G and B values, so its bias can only
  // be undone after the colour is back, with each channel's own RGB noise level. The clamp comes
  // last, since the earlier steps may leave values outside 0..1.
  const int channels = static_cast<int>(rgbSigmas.size());
  if (channels == 3) {
    std::vector<double> rgb(out.size());
    ColourTransform::of(settings.colourSpace).inverse(out, static_cast<std::int64_t>(plane), rgb);
    out = std::move(rgb);
  }
  for (int c = 0; c < channels; ++c) {
    std::span<double> part = std::span<double>(out).subspan(c * plane, plane);
    if (settings.clipCorrection == 1) undoClippingBias(part, rgbSigmas[static_cast<std::size_t>(c)]);
  }
  for (double& v : out) v = std::clamp(v, 0.0, 1.0);
  return out;
}

}  // namespace

// Runs once, at the second push, and fixes the settings for the rest of the stream. A flat share
// given by the caller wins over measuring; without one, and with adaptation off, it stays
// negative.
void FrameDenoiser::start(std::span<const double> second) {
  // Streamed, the stack shows no more than its first two frames here.
  std::vector<double> both(first_);
  both.insert(both.end(), second.begin(), second.end());
  double share = frames_.flatShare;
  if (share < 0 && requested_.adaptToContent == 1) {
    share = framesFlatShare(both, rows_, cols_, channels_, 2, rgbSigmas_, settings_);
  }
  DenoiseSettings requested = requested_;
  // Stored in the request before fitting, so the answer travels in settings_ as far as
  // deliveredFrame. A value the caller settled comes back unchanged.
  requested.clipCorrection = framesClipCorrection(both, rows_, cols_, channels_, 2, requested_);
  settings_ = stackSettings(requested, rows_, cols_, channels_, level_, share);
  const std::vector<double> sigmas = channelSigmas(settings_, rgbSigmas_);
  // The settings are passed twice, as this scale's own and as the top from which the coarser
  // levels are derived.
  stream_ = std::make_unique<ScaledStack>(rows_, cols_, channels_, sigmas, settings_, frames_, settings_, level_, 0);
}

// All checks come before pushed_ is raised, so a refused frame leaves the stream as it was. The
// first valid frame is only stored; the second starts the stack and sends both in. Throws
// Cancelled when the stack reports a cancellation.
void FrameDenoiser::push(std::span<const double> frame, const CancellationCheck& cancellation) {
  if (finished_) throw DenoiseError("no frame may follow the last one");
  const std::size_t plane = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  if (frame.size() != plane * static_cast<std::size_t>(channels_)) {
    throw DenoiseError(frameText(pushed_) + " must have rows * cols * channels = " + std::to_string(plane * channels_) +
                       " values, had " + std::to_string(frame.size()));
  }
  for (int c = 0; c < channels_; ++c) {
    try {
      checkImage(frame.subspan(c * plane, plane), rows_, cols_);
    } catch (const DenoiseError& error) {
      // pushed_ has not been raised yet, so it is the zero-based number of the frame being
      // checked.
      throw DenoiseError(frameText(pushed_) + ": " + error.what());
    }
  }
  ++pushed_;
  if (pushed_ == 1) {
    // Held as it came: a stack of one gets the single-image call on it.
    first_.assign(frame.begin(), frame.end());
    return;
  }
  // Reads settings_ at the moment of the call, so it must only be used once start() has set the
  // final ones; both opening frames are then converted alike.
  const auto channelSpace = [&](std::span<const double> rgb) {
    return toChannelSpace(rgb, settings_, channels_, plane);
  };
  if (!stream_) {
    start(frame);
    if (!stream_->push(channelSpace(first_), cancellation)) throw Cancelled();
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // for the whole stream.
    std::vector<double>().swap(first_);
  }
  const std::vector<double> input = channelSpace(frame);
  if (!stream_->push(input, cancellation)) throw Cancelled();
  // An estimate can lag behind its frame, so a push may yield none or several.
  std::vector<double> estimate;
  while (stream_->pop(estimate)) deliver(std::move(estimate));
}

// Estimates arrive in frame order, so a running count is enough to number them. The count starts
// at 0 with the first frame pushed, whatever firstIndex says.
void FrameDenoiser::deliver(std::vector<double> estimate) {
  const std::size_t plane = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  std::vector<double> out = deliveredFrame(std::move(estimate), settings_, rgbSigmas_, plane);
  const std::int64_t index = delivered_++;
  if (index < frames_.firstKept || (frames_.lastKept >= 0 && index > frames_.lastKept)) {
    // Frames outside the kept range come out as zeros rather than being dropped, so outputs still
    // match inputs one to one. With firstKept 2, lastKept 4 and six frames, frames 0, 1 and 5 are
    // zero.
    std::fill(out.begin(), out.end(), 0.0);
  }
  ready_.push_back(std::move(out));
}

void FrameDenoiser::finish(const CancellationCheck& cancellation) {
  if (finished_) return;
  // Set before the work, so a second call does nothing and later frames are refused even when this
  // call ends in an exception.
  finished_ = true;
  if (pushed_ == 0) return;
  if (!stream_) {
    // One frame: the single-image call, on the frame and the settings as they
    // came.
    ready_.push_back(denoise(first_, rows_, cols_, channels_, sigmas_, requested_, cancellation));
    return;
  }
  if (!stream_->finish(cancellation)) throw Cancelled();
  std::vector<double> estimate;
  while (stream_->pop(estimate)) deliver(std::move(estimate));
}

bool FrameDenoiser::pop(std::vector<double>& frame) {
  // readyFirst_ marks the next frame to hand out, so taking one shifts nothing. The emptied slots
  // stay until the last frame is taken, when the vector is cleared and the index returns to 0.
  if (readyFirst_ >= ready_.size()) return false;
  frame = std::move(ready_[readyFirst_++]);
  if (readyFirst_ == ready_.size()) {
    ready_.clear();
    readyFirst_ = 0;
  }
  return true;
}

FramesPart::FramesPart(int rows, int cols, int channels, std::span<const double> sigmas,
                       const DenoiseSettings& settings, const FrameSettings& frames, std::int64_t count)
    : rows_(rows), cols_(cols), channels_(channels), count_(count) {
  // The stack's checks, before any work.
  const FrameDenoiser check(rows, cols, channels, sigmas, settings, frames);
  if (count < 2) throw DenoiseError("a stack cut into parts must hold at least 2 frames, had " + std::to_string(count));
  // A part sees only some of the frames. If each part measured for itself, parts of one stack
  // could end up with different settings and their sums would not belong together.
  if (frames.flatShare < 0 && settings.adaptToContent == 1) {
    throw DenoiseError("flatShare must be given (the whole stack's) for part of a stack that adapts to content");
  }
  // Every plane is kept and the index starts at 0, because sums() sets the part's own first index
  // for each call and takes the reference range as arguments.
  FrameSettings f = frames;
  if (f.temporalRadius < 0) f.temporalRadius = defaultTemporalRadius("default");
  f.firstKept = 0;
  f.lastKept = -1;
  f.firstIndex = 0;
  rgbSigmas_.assign(static_cast<std::size_t>(channels), sigmas[0]);
  if (sigmas.size() == static_cast<std::size_t>(channels)) rgbSigmas_.assign(sigmas.begin(), sigmas.end());
  double level = 0;
  for (double s : rgbSigmas_) level += s * s;
  level = std::sqrt(level / channels);
  // Nothing here looks at frames, so a clipping answer found on the whole stack has to come in
  // with the settings.
  settings_ = stackSettings(settings, rows, cols, channels, level, frames.flatShare);
  // The levels ScaledStack builds, each at half the noise of the one above.
  std::vector<double> sigmasHere = channelSigmas(settings_, rgbSigmas_);
  DenoiseSettings here = settings_;
  int r = rows, c = cols;
  for (int depth = 0;; ++depth) {
    Level& scale = levels_.emplace_back();
    scale.rows = r;
    scale.cols = c;
    scale.settings = here;
    // The parameters point into scale.inputs. Moving a Level keeps those buffers in place, but the
    // parameters of a copied Level would still point into the original's.
    scale.params = stackParamsFor(here, r, c, channels, sigmasHere, f, scale.inputs);
    // Always derived from settings_, not from `here`, just as ScaledStack passes its top settings
    // down. With coarsePasses 2 and large enough sides, 256 x 200 frames give levels of 256 x 200,
    // 128 x 100 and 64 x 50.
    const auto below = coarseLevelBelow(settings_, r, c, channels, level, depth);
    if (!below) break;
    here = *below;
    r = (r + 1) / 2;
    c = (c + 1) / 2;
    for (double& v : sigmasHere) v /= 2;
  }
}

FramesPart::~FramesPart() = default;

const FramesPart::Level& FramesPart::levelAt(int level) const {
  if (level < 0 || level >= levels()) {
    throw DenoiseError("level must be from 0 to " + std::to_string(levels() - 1) + ", was " + std::to_string(level));
  }
  return levels_[static_cast<std::size_t>(level)];
}

// The shared body of both stages. `frames` holds `given` full-size frames starting at stack index
// `first`, whatever the level; `pilots` must already have the level's size. The references run
// from refFirst to refLast and may need neighbours, which is why more frames than references can
// be given.
std::vector<StackPartPlane> FramesPart::sums(bool wiener, std::span<const double> frames,
                                             std::span<const double> pilots, std::int64_t first, std::int64_t given,
                                             std::int64_t refFirst, std::int64_t refLast, int level,
                                             const CancellationCheck& cancellation) const {
  const Level& scale = levelAt(level);
  const std::size_t plane = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  const std::size_t size = plane * static_cast<std::size_t>(channels_);
  const std::size_t scaled = static_cast<std::size_t>(scale.rows) * static_cast<std::size_t>(scale.cols) * channels_;
  // With a stack of 10, first 8 and given 3 would reach index 11 and throws.
  if (given < 1 || first < 0 || first + given > count_ || frames.size() != size * static_cast<std::size_t>(given)) {
    throw DenoiseError("the part must hold rows * cols * channels * given values of frames within the stack");
  }
  if (wiener && pilots.size() != scaled * static_cast<std::size_t>(given)) {
    throw DenoiseError("the part needs a pilot at the level's size for every frame");
  }
  std::vector<std::vector<double>> input;
  std::vector<const double*> noisy, guide;
  for (std::int64_t t = 0; t < given; ++t) {
    const std::span<const double> one = frames.subspan(static_cast<std::size_t>(t) * size, size);
    for (std::size_t i = 0; i < size; ++i) {
      if (!std::isfinite(one[i])) throw DenoiseError(frameText(first + t) + " must hold finite values");
    }
    // As the local call feeds its levels: the channels' space, halved once a level.
    std::vector<double> here = toChannelSpace(one, settings_, channels_, plane);
    // Each step halves with the current sides and then rounds them up: 101 x 60 becomes 51 x 30
    // and then 26 x 15. The constructor uses the same rounding, so the result fits scale.rows and
    // scale.cols.
    for (int d = 0, r = rows_, c = cols_; d < level; ++d, r = (r + 1) / 2, c = (c + 1) / 2) {
      here = halveImage(here, r, c, channels_);
    }
    input.push_back(std::move(here));
    // The pointer stays good while `input` grows, because reallocation moves the inner vectors
    // without moving their data. The pilots are not copied; their pointers refer to the caller's
    // memory.
    noisy.push_back(input.back().data());
    if (wiener) guide.push_back(pilots.data() + static_cast<std::size_t>(t) * scaled);
  }
  // Works on a copy, so this const method leaves the level's parameters alone and only the call's
  // own first index differs.
  StackParams p = scale.params;
  p.firstIndex = first;
  std::vector<StackPartPlane> out;
  try {
    if (!stackPartSums(p, wiener, noisy, guide, count_, refFirst, refLast, out, cancellation)) throw Cancelled();
  } catch (const std::invalid_argument& error) {
    throw DenoiseError(error.what());
  }
  return out;
}

std::vector<StackPartPlane> FramesPart::pilotSums(std::span<const double> frames, std::int64_t first,
                                                  std::int64_t given, std::int64_t refFirst, std::int64_t refLast,
                                                  int level, const CancellationCheck& cancellation) const {
  // The empty pilots are never read, as sums() looks at them only for the second stage.
  return sums(false, frames, {}, first, given, refFirst, refLast, level, cancellation);
}

std::vector<StackPartPlane> FramesPart::finalSums(std::span<const double> frames, std::span<const double> pilots,
                                                  std::int64_t first, std::int64_t given, std::int64_t refFirst,
                                                  std::int64_t refLast, int level,
                                                  const CancellationCheck& cancellation) const {
  // Checked per level before sums() runs, because a one-stage level has no second-stage window or
  // matrix in its parameters.
  if (stages(level) != 2) throw DenoiseError("a one-stage stack has no second stage");
  return sums(true, frames, pilots, first, given, refFirst, refLast, level, cancellation);
}

// Expects the finished estimates of one frame, full size first and coarsest last. They are taken
// by value because the merge below changes them in place.
std::vector<double> FramesPart::frameOf(std::vector<std::vector<double>> estimates) const {
  if (estimates.size() != levels_.size()) {
    throw DenoiseError("a frame needs one estimate per level (" + std::to_string(levels()) + "), had " +
                       std::to_string(estimates.size()));
  }
  for (int d = 0; d < levels(); ++d) {
    const Level& scale = levels_[static_cast<std::size_t>(d)];
    if (estimates[static_cast<std::size_t>(d)].size() !=
        static_cast<std::size_t>(scale.rows) * static_cast<std::size_t>(scale.cols) * channels_) {
      throw DenoiseError("the estimate of level " + std::to_string(d) +
                         " must hold the level's rows * cols * channels values");
    }
  }
  // From the coarsest up, as ScaledStack hands each level's estimate to the one above.
  for (int d = levels() - 2; d >= 0; --d) {
    const Level& scale = levels_[static_cast<std::size_t>(d)];
    // With three levels, level 2 goes into level 1 and then level 1 into level 0; the other way
    // round, level 0 would miss what level 2 contributes. With one level the loop does not run.
    takeCoarseFrequencies(estimates[static_cast<std::size_t>(d)], scale.rows, scale.cols, channels_,
                          estimates[static_cast<std::size_t>(d) + 1]);
  }
  const std::size_t plane = static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_);
  return deliveredFrame(std::move(estimates.front()), settings_, rgbSigmas_, plane);
}

std::vector<double> denoiseFrames(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                                  std::span<const double> sigmas, const DenoiseSettings& settings,
                                  const FrameSettings& frameSettings, const CancellationCheck& cancellation) {
  if (count < 1) throw DenoiseError("the stack must hold at least one frame, had " + std::to_string(count));
  // Used only for its checks, and built before the measurements so that an empty sigma list or a
  // bad channel count is reported before anything reads them.
  FrameDenoiser check(rows, cols, channels, sigmas, settings, frameSettings);
  const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  if (frames.size() != size * static_cast<std::size_t>(count)) {
    throw DenoiseError("the stack must hold rows * cols * channels * frames values");
  }
  FrameSettings measured = frameSettings;
  // A share measured here over the whole stack is not negative, so start() does not measure again
  // on just the first two frames. A lone frame is skipped, as it goes to the single-image call
  // with its settings unchanged.
  if (measured.flatShare < 0 && count > 1 && settings.adaptToContent == 1) {
    measured.flatShare = framesFlatShare(frames, rows, cols, channels, count, sigmas, settings);
  }
  // Seen on the frames the flat share was measured on, as a Dask task is given it.
  DenoiseSettings seen = settings;
  if (count > 1 && detail::clippingLeftToImage(settings)) {
    seen.clipCorrection = framesClipCorrection(frames, rows, cols, channels, count, settings);
    // Marks the measured value as chosen, so that it counts as settled when start() asks
    // framesClipCorrection about its two frames.
    seen.chosen.emplace_back("clipCorrection");
  }
  FrameDenoiser denoiser(rows, cols, channels, sigmas, seen, measured);
  std::vector<double> output(frames.size());
  std::int64_t out = 0;
  std::vector<double> estimate;
  // Copies finished frames to their place by counting them, which relies on the denoiser giving
  // exactly one output per input, in order. Running it after every push keeps finished frames from
  // piling up.
  const auto collect = [&] {
    while (denoiser.pop(estimate)) {
      std::copy(estimate.begin(), estimate.end(), output.begin() + static_cast<std::ptrdiff_t>(out * size));
      ++out;
    }
  };
  for (std::int64_t t = 0; t < count; ++t) {
    denoiser.push(frames.subspan(static_cast<std::size_t>(t) * size, size), cancellation);
    collect();
  }
  denoiser.finish(cancellation);
  // Needed once more, because finish() releases the planes that were still waiting for later
  // neighbours.
  collect();
  return output;
}

// Averages the flat fraction of the first channel over at most 16 frames. For colour that is the
// first channel of the transformed space, with its own noise level.
double framesFlatShare(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                       std::span<const double> sigmas, const DenoiseSettings& settings) {
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (count < 1 || frames.size() != plane * channels * static_cast<std::size_t>(count)) {
    throw DenoiseError("the stack must hold rows * cols * channels * frames values");
  }
  if (sigmas.size() != 1 && sigmas.size() != static_cast<std::size_t>(channels)) {
    throw DenoiseError("sigma must be one noise level or one per channel");
  }
  double sigma = sigmas[0];
  if (channels == 3) {
    // A single level stands for all three channels.
    const std::array<double, 3> rgb = {sigmas[0], sigmas[sigmas.size() == 3 ? 1 : 0], sigmas[sigmas.size() == 3 ? 2 : 0]};
    sigma = ColourTransform::of(settings.colourSpace).channelSigmas(rgb)[0];
  }
  const std::int64_t used = usedFrames(count);
  double share = 0;
  std::vector<double> channelSpace(plane * channels);
  for (std::int64_t k = 0; k < used; ++k) {
    const std::int64_t t = usedFrame(k, used, count);
    std::span<const double> frame = frames.subspan(static_cast<std::size_t>(t) * plane * channels, plane * channels);
    if (channels == 3) {
      ColourTransform::of(settings.colourSpace).forward(frame, static_cast<std::int64_t>(plane), channelSpace);
      // Points the span at the shared buffer, which is overwritten for the next frame, so the
      // result must be used within this round.
      frame = channelSpace;
    }
    // Dividing each term by the number used gives the mean: 0.2, 0.4, 0.6 and 0.8 add up to a
    // share of 0.5.
    share += flatFraction(frame.first(plane), rows, cols, sigma) / static_cast<double>(used);
  }
  return share;
}

int framesClipCorrection(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                         const DenoiseSettings& settings) {
  const std::size_t values = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * channels;
  if (count < 1 || frames.size() != values * static_cast<std::size_t>(count)) {
    throw DenoiseError("the stack must hold rows * cols * channels * frames values");
  }
  // Comes after the size check, so a stack of the wrong size throws even when the caller has
  // settled the correction.
  if (!detail::clippingLeftToImage(settings)) return settings.clipCorrection;
  const std::int64_t used = usedFrames(count);
  // Views into the caller's frames, without copies; looksClipped judges them together, so the
  // stack gets one answer for all its frames.
  std::vector<std::span<const double>> parts;
  for (std::int64_t k = 0; k < used; ++k) {
    parts.push_back(frames.subspan(static_cast<std::size_t>(usedFrame(k, used, count)) * values, values));
  }
  return looksClipped(parts) ? 1 : 0;
}

// Gives one level per channel in the frames' own channels, without a colour transform, which is
// the form the `sigmas` arguments here take.
std::vector<double> estimateFramesSigma(std::span<const double> frames, int rows, int cols, int channels,
                                        std::int64_t count) {
  if (count < 1) throw DenoiseError("the stack must hold at least one frame");
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (frames.size() != plane * channels * static_cast<std::size_t>(count)) {
    throw DenoiseError("the stack must hold rows * cols * channels * frames values");
  }
  const std::int64_t used = usedFrames(count);
  std::vector<double> sigmas(static_cast<std::size_t>(channels), 0.0);
  for (std::int64_t k = 0; k < used; ++k) {
    // Evenly spread, first and last included.
    const std::int64_t t = usedFrame(k, used, count);
    for (int c = 0; c < channels; ++c) {
      // Frames follow one another with their channels as whole planes inside, so with three
      // channels, frame 2 and channel 1 start at plane 2 * 3 + 1 = 7.
      const auto image = frames.subspan((static_cast<std::size_t>(t) * channels + c) * plane, plane);
      sigmas[static_cast<std::size_t>(c)] += estimateNoiseSigma(image, rows, cols) / static_cast<double>(used);
    }
  }
  return sigmas;
}

}  // namespace kolt
