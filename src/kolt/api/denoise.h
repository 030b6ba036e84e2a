#pragma once
// The denoiser as people call it: an image, a noise level and a named profile
// in, the estimate out.  Builds the module's eighteen inputs and runs the
// same core as the MEX module, with the same argument checks.

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kolt/core/host.h"
#include "kolt/frontend/colour.h"

namespace kolt {

// A bad setting, profile or image; the message names it and the rule.
class DenoiseError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The call was stopped by its cancellation check.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the denoising was cancelled"; }
};

enum class BlockTransformKind {
  firstFixedPair,   // 8 x 8 two-level wavelet pair (fast butterflies)
  secondFixedPair,  // 8 x 8 three-level wavelet pair (fast butterflies)
  dct,              // orthonormal DCT-II of any block size (matrix products)
};

enum class GroupTransformKind {
  haar,         // built-in Haar transform along the group
  haarMatrices, // Haar as caller-supplied matrices (8 x 8 blocks, prefiltered matching)
  dctMatrices,  // DCT-II as caller-supplied matrices (8 x 8 blocks, prefiltered matching)
};

// The largest noise level (standard deviation, 0..1 scale) the calls take:
// a hundred times the full range; beyond, the settings that follow sigma
// would overflow.
inline constexpr double kMaxSigma = 100.0;

// Every parameter of the estimate a caller may set; sigma is on the 0..1 scale.
struct DenoiseSettings {
  int blockSize = 8;
  BlockTransformKind transform = BlockTransformKind::firstFixedPair;
  GroupTransformKind groupTransform = GroupTransformKind::haar;
  int refStep = 3;
  int maxGroupSize = 16;
  int searchRadius = 12;
  int stepSwitchCount = 8;
  int predictiveRadius = 2;
  int fullSearchPeriod = 1;  // 0: about 8, fitted to the image (see fittedSearchPeriod)
  double thresholdFactor = 0.94;
  double matchThreshold = 2.95;
  double prefilterFactor = 0.0;
  double kaiserBeta = 2.0;
  double thresholdScale = 1.0;  // the same multiplier for every coefficient
  int threads = 0;              // 0: every CPU the process may use (usableCpuCount)
  // 2: the basic estimate above serves as pilot for a second, Wiener stage
  // on the noisy image; 1: the basic estimate is the result.
  int stages = 2;
  // The second stage: blocks of wienerBlockSize (8 by the fast DCT, others by
  // a DCT matrix), groups of up to wienerMaxGroupSize found on the pilot within
  // wienerSearchRadius, a block joining when its mean squared difference per
  // pixel (0..1 scale) is below wienerMatchThreshold, references every
  // wienerRefStep pixels, aggregation under a Kaiser window of wienerKaiserBeta.
  int wienerBlockSize = 8;
  int wienerSearchRadius = 16;
  int wienerMaxGroupSize = 32;
  double wienerMatchThreshold = 0.006;
  int wienerRefStep = 3;
  double wienerKaiserBeta = 3.0;
  // 1: the noisy image was clipped to 0..1 after the noise was added, as
  // every integer photograph is; the result's bias from the clipping is
  // undone.  0 for noise that was never clipped.  Not chosen, 0 becomes 1
  // when the image shows clipping (looksClipped in kolt/frontend/
  // clipping.h: every value in 0..1, one in a thousand at 0 or 1), a
  // stack's on up to 16 of its frames (framesClipCorrection); not on the
  // exact engine, which keeps the noise model it is given.
  int clipCorrection = 0;
  // Strong noise: the image halved this many times (0 to 8), each level
  // denoised at half the noise of the one above and taking over its lowest
  // frequencies, which blocks cannot see (kolt/api/multiscale.h).
  int coarsePasses = 0;
  // 1: the profile's settings adapt to the noisy image (adaptToContent in
  // kolt/api/profiles.h): an image that is flat at its noise level gets the
  // coarse passes at every sigma and 12 x 12 second-stage blocks, a grey one
  // that is not a lower threshold where the coarse passes run and, below
  // them, of the profile's threshold and 10 and 20 % below it the one whose
  // risk measured on a sample of the image is least (kolt/api/
  // threshold_risk.h; thresholdRisk 0: not measured).  Settings the caller
  // chose are left alone.  0: the profile's settings as they are.
  int adaptToContent = 0;
  // 1 (every profile's value): where adaptToContent measures the
  // threshold's risk, it does, and when chosen also with a chosen
  // threshold; 0: the threshold is not measured (noise whose level is not
  // one sigma everywhere, which the measurement assumes).
  int thresholdRisk = 0;
  // The exact engine: the bits of kolt_thr_double (extended sums, one serial
  // order).  The fast engine (the default) computes in double on bands of
  // reference rows, within 0.01 dB of it, several times faster.
  bool exact = false;
  // Colour images are denoised in this decorrelated space: groups are found
  // on its first channel and shared by the other two.
  ColourSpace colourSpace = ColourSpace::opponent;
  // The settings the caller chose rather than took from a profile, by name
  // (applySetting adds each name it sets; a caller who assigns a field
  // directly adds its name too).  Only a profile's values are fitted to an
  // image too small for them; a chosen value is used as it is or refused.
  std::vector<std::string> chosen;
};

// The profiles, in the order `--help` lists them.
std::vector<std::string> profileNames();
// One line describing the profile.
std::string profileDescription(std::string_view profile);

// The settings of a profile for noise of standard deviation sigma (0..1
// scale); some parameters follow sigma.  Throws DenoiseError for an unknown
// profile.
DenoiseSettings profileSettings(std::string_view profile, double sigma);

// Sets one parameter by its name (as in DenoiseSettings) from text, e.g.
// "searchRadius", "12"; transform takes firstFixedPair|secondFixedPair|dct and
// groupTransform haar|haarMatrices|dctMatrices, exact true|false|1|0,
// colourSpace opponent|luma.  Throws DenoiseError naming
// the parameter and the rule.
void applySetting(DenoiseSettings& settings, std::string_view name, std::string_view value);

// The names applySetting accepts.
std::vector<std::string> settingNames();

// Whether the caller chose the setting `name` (see DenoiseSettings::chosen).
bool isChosen(const DenoiseSettings& settings, std::string_view name);

// "name=value" for every parameter, one per line; numbers in the shortest
// text that reads back as the same value (2.95).
std::string describeSettings(const DenoiseSettings& settings);

// The full-search period that fullSearchPeriod = 0 asks for on an image with
// blockCols block columns: the divisor of blockCols - 1 from 4 to 16 nearest
// to 8 (the smaller of two), so that the last block column gets the full
// search and all cores can share the work; 8 when there is none.
int fittedSearchPeriod(int blockCols);

// The eighteen inputs of the module for an image of rows x cols, owned here.
struct ModuleInputs {
  std::vector<double> forwardMatrix, inverseMatrix, thresholdScale, aggregationWindow;
  std::vector<std::vector<double>> groupForward, groupInverse;  // cell elements, empty when unused
};
ModuleInputs buildModuleInputs(const DenoiseSettings& settings);

// The settings denoise runs with on an image of rows x cols with noise sigma
// (0..1 scale), and one line for each change made to fit them.  On an image
// smaller than the profile's block the block shrinks to the image (on the DCT
// for sizes other than 8, the thresholds and the grid step following it); a
// profile's searchRadius is cut to the image's block rows.  Throws
// DenoiseError, before any work, for settings that make no sense or that would
// leave pixels no reference block covers; the message names the caller's
// setting and the rule, or the image's size when the caller set none of them.
struct FittedSettings {
  DenoiseSettings settings;
  std::vector<std::string> notes;
};
FittedSettings settingsForImage(const DenoiseSettings& settings, int rows, int cols, double sigma);

// The settings of coarse level `depth` (a rows x cols image, halved depth
// times) of an estimate whose settings were fitted at noise `level`: fitted
// afresh at level / 2^depth, with the caller's chosen thresholds kept in
// proportion to the profile's.
DenoiseSettings coarseLevelSettings(const DenoiseSettings& settings, int rows, int cols, int channels, double level,
                                    int depth);

// The thresholdScale the grey denoise below runs with on `image`: the
// caller's or the profile's, as adaptToContent fits it to the image (its flat
// share, its threshold's measured risk).  What a caller denoising an image
// in tiles gives every tile, so that they share one threshold.
double adaptedThresholdScale(std::span<const double> image, int rows, int cols, double sigma,
                             const DenoiseSettings& requested);

// The clipCorrection denoise runs with on `image` (all its values, grey or
// colour): the settings' own where chosen or on the exact engine, else 1
// where the image shows clipping (looksClipped in kolt/frontend/clipping.h).
// What a caller denoising an image in tiles gives every tile.
int clipCorrectionFor(std::span<const double> image, const DenoiseSettings& settings);

// The second stage alone on `channels` planes of rows x cols (column-major,
// one plane after another; colour already in its decorrelated space),
// guided by `pilot` (a first-stage estimate of the same layout), channel c
// with noise level sigmas[c], with `settings`' Wiener fields and thread
// count (0: every CPU the process may use).  denoise's second stage is this
// call.  Throws DenoiseError for bad settings, Cancelled when stopped.
std::vector<double> secondStage(std::span<const double> image, std::span<const double> pilot, int rows, int cols,
                                int channels, const double* sigmas, const DenoiseSettings& settings,
                                const CancellationCheck& cancellation = {});

// Throws DenoiseError unless `image` holds rows x cols finite pixels; the
// message names the first pixel that is not finite.
void checkImage(std::span<const double> image, int rows, int cols);

// The estimate of `image` (rows x cols, column-major, 0..1 scale) with noise
// of standard deviation sigma (0..1 scale), with settingsForImage's settings:
// the basic estimate, and with stages = 2 the second stage on top of it.
// Throws DenoiseError for bad arguments (a non-finite pixel among them),
// std::bad_alloc when the work memory cannot be had and Cancelled when
// `cancellation` (asked on the caller's thread between reference rows) says so.
std::vector<double> denoise(std::span<const double> image, int rows, int cols, double sigma,
                            const DenoiseSettings& settings, const CancellationCheck& cancellation = {});

// The estimate of a grey (channels = 1) or colour (channels = 3) image.  A
// colour image is planar: the planes R, G and B one after another, each
// rows x cols column-major, on the 0..1 scale; the result has the same
// layout, clipped to 0..1.  `sigmas` holds one noise level for every channel
// or one per channel (R, G, B), each independent white noise.  Colour runs on
// the fast engine only (exact must be false): the image is moved into
// settings.colourSpace, each channel's noise level follows from the
// transform, groups are matched on the first channel and filter all three,
// and the result is moved back to RGB.  Errors as above.
std::vector<double> denoise(std::span<const double> image, int rows, int cols, int channels,
                            std::span<const double> sigmas, const DenoiseSettings& settings,
                            const CancellationCheck& cancellation = {});

}  // namespace kolt
