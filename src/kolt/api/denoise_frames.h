#pragma once
// The denoiser on a stack of planes (frames of a sequence, slices of a
// volume) as people call it: the frames, a noise level and a profile in, the
// estimates out, each frame's groups drawn from the frames around it too.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kolt/api/denoise.h"
#include "kolt/stack/stack_denoiser.h"

namespace kolt {

class ScaledStack;

// How far a group reaches across the stack, and how its search follows the content.
struct FrameSettings {
  int temporalRadius = -1;  // planes each side; -1: the profile's (defaultTemporalRadius)
  int trackedMatches = 2;   // a plane's best positions the next plane's search starts from
  int trackingRadius = 2;   // pixels searched each side of each of them
  // Only frames firstKept ... lastKept (-1: the last) are estimated, the work
  // no other frame's estimate needs left out; the others come out as zeros
  // (for a task that cuts off its overlap, as the Dask call does).
  int firstKept = 0;
  int lastKept = -1;
  // The stack's flat share (0..1) its settings adapt to (adaptToContent);
  // -1: measured from its frames (framesFlatShare).  A task given part of a
  // stack takes the whole stack's, so that its bits stay the local call's.
  double flatShare = -1;
  // The stack index of the first frame given, for part of a stack: the
  // sums are added in blocks of kSumBlockPlanes reference frames counted
  // from the stack's first, so a part given its index adds as the whole does.
  int firstIndex = 0;
  // Still content (see StackParams::stillFactor): a group whose
  // surroundings sit still in every frame within reach is averaged over
  // them; 0: never.
  double stillFactor = 1.05;
};

// The mean flat share (flatFraction) of the first channel, in the channels'
// space, of up to 16 frames spread evenly over the stack, first and last
// included: the share a stack's settings adapt to.  `sigmas` as for
// denoiseFrames.
double framesFlatShare(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                       std::span<const double> sigmas, const DenoiseSettings& settings);

// The temporal radius a profile uses.
int defaultTemporalRadius(std::string_view profile);

// Sets one of FrameSettings by name ("temporalRadius", "trackedMatches",
// "trackingRadius"); false when `name` is none of them.  Throws DenoiseError
// for a value that is not a whole number in range.
bool applyFrameSetting(FrameSettings& frames, std::string_view name, std::string_view value);
std::vector<std::string> frameSettingNames();

// A stack streamed through frame by frame.  Frames are grey (channels 1) or
// colour (3 planes R, G, B one after another), each rows x cols column-major
// on the 0..1 scale; estimates come out in order, on 0..1, as soon as the
// frames they need are in.  The settings are checked, and DenoiseError
// thrown, on construction.  A stack of one frame gets the single-image call's
// result.  Memory: about 8 temporalRadius + 1 frames, whatever the length.
class FrameDenoiser {
 public:
  FrameDenoiser(int rows, int cols, int channels, std::span<const double> sigmas, const DenoiseSettings& settings,
                const FrameSettings& frames);
  ~FrameDenoiser();
  FrameDenoiser(const FrameDenoiser&) = delete;
  FrameDenoiser& operator=(const FrameDenoiser&) = delete;

  // Throws DenoiseError for a frame of the wrong size or with a non-finite
  // value (naming the frame), Cancelled when the check says so.
  void push(std::span<const double> frame, const CancellationCheck& cancellation = {});
  void finish(const CancellationCheck& cancellation = {});
  // The next estimate, when one is ready.
  bool pop(std::vector<double>& frame);

  std::int64_t framesIn() const { return pushed_; }
  int temporalRadius() const { return temporalRadius_; }

 private:
  void start(std::span<const double> second);
  void deliver(std::vector<double> estimate);

  int rows_, cols_, channels_;
  std::vector<double> sigmas_;      // as given: one, or one per channel
  std::vector<double> rgbSigmas_;   // per channel of the input
  DenoiseSettings requested_;  // as the caller gave them
  DenoiseSettings settings_;   // fitted to the frames' size, for the stack
  FrameSettings frames_;
  int temporalRadius_ = 0;
  std::int64_t pushed_ = 0, delivered_ = 0;
  std::vector<double> first_;  // held until a second frame shows that this is a stack
  double level_ = 0;            // the noise level the settings were fitted at
  std::unique_ptr<ScaledStack> stream_;
  std::vector<std::vector<double>> ready_;
  std::size_t readyFirst_ = 0;
  bool finished_ = false;
};

// A stack cut into parts along its frames, each part's work done alone (the
// Dask call's tasks), giving the whole stack's bits: each stage runs on the
// reference frames of its part only, from the part's frames and the r each
// side, and hands out the estimates of the frames whose references all lay
// in the part and the sums of the others (their pieces), which the parts
// around add to (foldedEstimate adds the pieces in order).  Parts must be
// whole blocks of kSumBlockPlanes frames.  `frames.flatShare` must be given
// where the settings adapt to content (the whole stack's, framesFlatShare).
//
// Where the settings take coarse levels, each level is a stack of its own
// (the frames halved `level` times, as the local call halves them) that is
// cut into the same parts; a frame is then its estimates at every level
// put together (frameOf), as the local call puts each frame together with
// its halved twin's estimate.
class FramesPart {
 public:
  FramesPart(int rows, int cols, int channels, std::span<const double> sigmas, const DenoiseSettings& settings,
             const FrameSettings& frames, std::int64_t count);
  ~FramesPart();
  // The scales a frame is estimated at: 1 + its coarse levels.
  int levels() const { return static_cast<int>(levels_.size()); }
  int stages(int level = 0) const { return levelAt(level).params.stages; }
  int temporalRadius() const { return levels_.front().params.temporalRadius; }
  int rows(int level) const { return levelAt(level).rows; }
  int cols(int level) const { return levelAt(level).cols; }

  // The first stage of reference frames refFirst ... refLast (stack indices)
  // at `level`, on `given` frames (as FrameDenoiser takes them, whole: each
  // level halves them itself) from stack index `first`; the estimates are
  // pilots, in the channels' space, at the level's size.
  std::vector<StackPartPlane> pilotSums(std::span<const double> frames, std::int64_t first, std::int64_t given,
                                        std::int64_t refFirst, std::int64_t refLast, int level = 0,
                                        const CancellationCheck& cancellation = {}) const;
  // The second stage, with the level's pilots of the same frames.
  std::vector<StackPartPlane> finalSums(std::span<const double> frames, std::span<const double> pilots,
                                        std::int64_t first, std::int64_t given, std::int64_t refFirst,
                                        std::int64_t refLast, int level = 0,
                                        const CancellationCheck& cancellation = {}) const;
  // A frame's estimates of the last stage, one per level (finest first),
  // made into the frame denoiseFrames gives: each level takes its lowest
  // frequencies from the level below, then colour back, clipping bias, 0..1.
  std::vector<double> frameOf(std::vector<std::vector<double>> estimates) const;

 private:
  // One scale: its size, settings and the stream's parameters.
  struct Level {
    int rows = 0, cols = 0;
    DenoiseSettings settings;
    std::vector<std::vector<double>> inputs;  // what params points into
    StackParams params;
  };
  const Level& levelAt(int level) const;
  std::vector<StackPartPlane> sums(bool wiener, std::span<const double> frames, std::span<const double> pilots,
                                   std::int64_t first, std::int64_t given, std::int64_t refFirst,
                                   std::int64_t refLast, int level, const CancellationCheck& cancellation) const;

  int rows_, cols_, channels_;
  std::int64_t count_;
  std::vector<double> rgbSigmas_;
  DenoiseSettings settings_;  // the finest level's, as the local call's
  std::vector<Level> levels_;  // finest first
};

// All frames at once: `frames` holds `count` frames one after another (each
// as FrameDenoiser takes them); the result has the same layout.
std::vector<double> denoiseFrames(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                                  std::span<const double> sigmas, const DenoiseSettings& settings,
                                  const FrameSettings& frameSettings, const CancellationCheck& cancellation = {});

// The clipCorrection a stack call runs with: the settings' own where chosen,
// else 1 where the values of the frames framesFlatShare looks at show
// clipping together (looksClipped in kolt/frontend/clipping.h; the frames as
// given, R, G, B for colour).  A streamed stack (FrameDenoiser) looks at its
// first two frames; a part of a stack (FramesPart) takes it as given, the
// whole stack's.
int framesClipCorrection(std::span<const double> frames, int rows, int cols, int channels, std::int64_t count,
                         const DenoiseSettings& settings);

// One noise level for the whole stack (one per channel for colour): the mean
// of the single-image estimates of up to 16 frames spread evenly over it.
std::vector<double> estimateFramesSigma(std::span<const double> frames, int rows, int cols, int channels,
                                        std::int64_t count);

}  // namespace kolt
