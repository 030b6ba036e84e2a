#include "kolt/api/profiles.h"

#include <algorithm>
#include <cmath>

namespace kolt {
namespace detail {

double thresholdInSigmas(double sigma255) { return std::min(2.6 + 0.016 * sigma255, 3.2); }

namespace {

// matchThreshold is compared with a raw sum of squared differences over the
// block; two blocks that differ by noise alone lie about 2 sigma^2 blockArea
// apart, so the threshold must follow sigma or groups stop filling at high noise.
double matchThresholdFor(double sigma, int blockArea) {
  return std::max(2.95 * blockArea / 64.0, 3.0 * 2.0 * sigma * sigma * blockArea);
}

struct ProfileInfo {
  const char* name;
  const char* description;
};

constexpr ProfileInfo kProfiles[] = {
    {"default", "8 x 8 blocks on the two-level wavelet pair, then the Wiener stage, and from sigma 30 (below "
                "it on flat images) coarse passes: good at every noise level"},
    {"quality", "as default on a regular grid twice as dense and a wider Wiener search: up to 0.07 dB better, "
                "about twice as slow"},
    {"dct", "as default on the orthonormal 8 x 8 DCT"},
    {"fast", "as default on a sparser grid with a small window and the predictive search, and a small Wiener "
             "stage: about four times as fast, 0.2-0.7 dB lower"},
    {"large", "11 x 11 DCT blocks with prefiltered matching: better at strong noise on smooth areas and "
              "regular texture, worse on fine detail; three to four times slower"},
};

// The default profile, which the others vary.  Measured on the test
// photographs (docs/profiles.md): a search window of 8 matches better than a
// wider one as well as faster; a grid that thins out only where a group keeps
// almost nothing (stepSwitchCount 2) holds up at strong noise, where 8 lets
// the grid thin out over every flat area; Kaiser beta 2.5 is a little better
// than 2 at every noise level.
DenoiseSettings defaultProfile() {
  DenoiseSettings s;
  s.refStep = 3;
  s.maxGroupSize = 16;
  s.searchRadius = 8;
  s.stepSwitchCount = 2;
  s.kaiserBeta = 2.5;
  return s;
}

// The second stage measured on the test photographs (docs/profiles.md,
// docs/benchmarks/strong-noise.md): 8 x 8 blocks in groups of up to 32 from
// radius 16 at every sigma.  Strong noise is the coarse passes' part: two
// levels from sigma 30 (0..255 scale) gain more than the 12 x 12 blocks in
// groups of 64 used before, most on smooth pictures, for a third of their
// time.  The profiles whose second stage fell below their first on smooth
// pictures from sigma 20 (dct, fast, large) take them from there.  Below
// sigma 30 they would cost the default a third more time; in quality they
// gained 0.1-0.3 dB there but let its second stage fall below its first.
constexpr int kCoarseLevels = 2;
constexpr double kCoarsePassesFromSmoothLosses = 20.0;

void wienerFollowSigma(DenoiseSettings& s, double sigma, WienerCost cost, double coarseFrom) {
  s.coarsePasses = sigma * kDefaultPeak >= coarseFrom ? kCoarseLevels : 0;
  s.wienerBlockSize = 8;
  s.wienerMaxGroupSize = 32;
  s.wienerSearchRadius = 16;
  s.wienerRefStep = 3;
  switch (cost) {
    case WienerCost::normal: break;
    case WienerCost::quality:
      s.wienerMaxGroupSize = 64;
      s.wienerSearchRadius = 24;
      break;
    case WienerCost::fast:
      // The matching dominates: a small window and a sparse grid.
      s.wienerBlockSize = 8;
      s.wienerMaxGroupSize = 16;
      s.wienerSearchRadius = 6;
      s.wienerRefStep = 5;
      break;
  }
}

}  // namespace

DenoiseSettings followSigma(DenoiseSettings s, double sigma, WienerCost cost, double coarseFrom) {
  const int area = s.blockSize * s.blockSize;
  s.thresholdFactor = thresholdInSigmas(sigma * kDefaultPeak) / std::sqrt(2.0 * std::log(double(area)));
  s.matchThreshold = matchThresholdFor(sigma, area);
  wienerFollowSigma(s, sigma, cost, coarseFrom);
  return s;
}

// Measured on the seven photographs of data/images and checked on the five
// of data/images/heldout (docs/benchmarks/strong-noise.md).  Below the
// profile's coarse passes, flat images (clock; held out: cell) lose to a TV
// denoiser at sigma 10-25; the coarse passes, a third level and 12 x 12
// second-stage blocks, which see more of a smooth area's low frequencies,
// lift them.  Of the seven only clock is that flat there (share 0.84 or
// more, the others 0.72 or less), so the others pay nothing.  Where the
// coarse passes run they remove the flat areas' residue that a high
// threshold held back, so on images that are not almost all flat (clock
// 0.98 or more, the others 0.82 or less) a threshold 10 % lower keeps more
// detail: +0.07-0.09 dB on the six; 12 x 12 blocks there lost on detail.
// That brings the grey threshold to colour's cap (kColourThresholdCap), so
// colour, where a lower one lost 0.1-0.25 dB, keeps its own.
constexpr int kFlatCoarseLevels = 3;
constexpr int kFlatWienerBlockSize = 12;
constexpr double kDetailedShare = 0.9;
constexpr double kDetailedThresholdScale = 0.9;

DenoiseSettings adaptToContent(DenoiseSettings s, double flatShare, double sigma, int channels) {
  if (s.adaptToContent != 1) return s;
  if (sigma * kDefaultPeak < kCoarsePassesFrom) {
    if (flatShare < kFlatImageShare) return s;
    if (!isChosen(s, "coarsePasses")) s.coarsePasses = std::max(s.coarsePasses, kFlatCoarseLevels);
    // The small second stage of `fast` stays small.
    if (!isChosen(s, "wienerBlockSize") && s.wienerBlockSize == 8 && s.wienerMaxGroupSize >= 32) {
      s.wienerBlockSize = kFlatWienerBlockSize;
    }
  } else if (channels == 1 && s.coarsePasses > 0 && flatShare < kDetailedShare && !isChosen(s, "thresholdScale")) {
    s.thresholdScale *= kDetailedThresholdScale;
  }
  return s;
}

// Measured on the seven photographs of data/images (docs/benchmarks/
// strong-noise.md): the threshold that suits the noise level suits regular
// texture and smooth areas, but removes grain and fine irregular detail of
// about the noise's amplitude (grass, star fields), where 10-20 % lower is
// better by up to 0.4 dB.  Flat images take the flat rule instead, colour
// keeps its capped threshold, and from the coarse passes on the lower
// threshold above applies.
bool measuresThresholdRisk(const DenoiseSettings& s, double flatShare, double sigma, int channels) {
  // A chosen threshold is left alone unless the caller asked for the
  // measurement too (a profile's settings given back give the profile's result).
  const bool thresholdLeft =
      !isChosen(s, "thresholdRisk") && (isChosen(s, "thresholdScale") || isChosen(s, "thresholdFactor"));
  return s.adaptToContent == 1 && s.thresholdRisk == 1 && channels == 1 && sigma * kDefaultPeak < kCoarsePassesFrom &&
         flatShare < kFlatImageShare && !thresholdLeft;
}

}  // namespace detail

using namespace detail;

std::vector<std::string> profileNames() {
  std::vector<std::string> names;
  for (const auto& p : kProfiles) names.emplace_back(p.name);
  return names;
}

std::string profileDescription(std::string_view profile) {
  for (const auto& p : kProfiles) {
    if (profile == p.name) return p.description;
  }
  return {};
}

DenoiseSettings profileSettings(std::string_view profile, double sigma) {
  DenoiseSettings s = defaultProfile();
  s.adaptToContent = 1;
  s.thresholdRisk = 1;
  if (profile == "default") return followSigma(s, sigma);
  if (profile == "quality") {
    s.refStep = 2;
    s.stepSwitchCount = 1;
    return followSigma(s, sigma, WienerCost::quality);
  }
  if (profile == "dct") {
    s.transform = BlockTransformKind::dct;
    return followSigma(s, sigma, WienerCost::normal, kCoarsePassesFromSmoothLosses);
  }
  if (profile == "fast") {
    // Every eighth block column gets the full search; the reference blocks
    // between look only one pixel around the previous group's members.
    s.refStep = 5;
    s.searchRadius = 5;
    s.fullSearchPeriod = 0;  // about every eighth column, fitted to the width
    s.predictiveRadius = 1;
    return followSigma(s, sigma, WienerCost::fast, kCoarsePassesFromSmoothLosses);
  }
  if (profile == "large") {
    s.blockSize = 11;
    s.transform = BlockTransformKind::dct;
    s.searchRadius = 16;
    s.refStep = 4;
    s.kaiserBeta = 2.0;
    s.prefilterFactor = 2.0;
    return followSigma(s, sigma, WienerCost::normal, kCoarsePassesFromSmoothLosses);
  }
  std::string known;
  for (const auto& p : kProfiles) known += std::string(known.empty() ? "" : ", ") + p.name;
  throw DenoiseError("unknown profile '" + std::string(profile) + "'; the profiles are " + known);
}

}  // namespace kolt
