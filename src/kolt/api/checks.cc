#include "kolt/api/checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kolt/api/profiles.h"
#include "kolt/api/settings.h"

namespace kolt {
namespace detail {

namespace {

std::string valueText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

}  // namespace

std::string imageText(int rows, int cols) {
  return "the " + std::to_string(rows) + " x " + std::to_string(cols) + " image (rows x columns)";
}

void checkSigmaNotTooLarge(double sigma) {
  if (sigma > kMaxSigma) {
    throw DenoiseError("sigma too large: at most " + valueText(kMaxSigma) + " on the 0..1 scale (" +
                       valueText(kMaxSigma * 255) + " on the 0..255 scale), was " + valueText(sigma));
  }
}

void checkWienerSettings(DenoiseSettings& s, int rows, int cols) {
  const auto fail = [](const std::string& message) { throw DenoiseError(message); };
  const int n = s.wienerBlockSize;
  if (n < 1 || n > 32) fail("wienerBlockSize must be from 1 to 32, was " + std::to_string(n));
  if (n > rows || n > cols) {
    if (isChosen(s, "wienerBlockSize")) {
      fail("wienerBlockSize must not exceed the image's rows and columns, was " + std::to_string(n));
    }
    s.wienerBlockSize = std::min(rows, cols);
    if (!isChosen(s, "wienerRefStep")) s.wienerRefStep = std::min(s.wienerRefStep, s.wienerBlockSize);
  }
  if (s.wienerSearchRadius < 0) fail("wienerSearchRadius must be at least 0, was " + std::to_string(s.wienerSearchRadius));
  if (s.wienerMaxGroupSize < 1 || s.wienerMaxGroupSize > 64) {
    fail("wienerMaxGroupSize must be from 1 to 64, was " + std::to_string(s.wienerMaxGroupSize));
  }
  if (s.wienerRefStep < 1) fail("wienerRefStep must be at least 1, was " + std::to_string(s.wienerRefStep));
  // A step beyond the block leaves pixels that no reference block covers.
  if (std::min(s.wienerRefStep, std::max(rows, cols) - s.wienerBlockSize) > s.wienerBlockSize) {
    fail("wienerRefStep must be at most wienerBlockSize = " + std::to_string(s.wienerBlockSize) + ", was " +
         std::to_string(s.wienerRefStep));
  }
  if (!(s.wienerMatchThreshold >= 0) || !std::isfinite(s.wienerMatchThreshold)) {
    fail("wienerMatchThreshold must be a finite number of at least 0");
  }
  if (!(s.wienerKaiserBeta >= 0 && s.wienerKaiserBeta <= 700)) fail("wienerKaiserBeta must be a number from 0 to 700");
}

}  // namespace detail

using namespace detail;

int fittedSearchPeriod(int blockCols) {
  for (int distance = 0; distance <= 8; ++distance) {
    for (int period : {8 - distance, 8 + distance}) {
      if (period >= 4 && period <= 16 && blockCols > 1 && (blockCols - 1) % period == 0) return period;
    }
  }
  return 8;
}

namespace {


// The rules that do not depend on the image, checked before anything is fitted.
void checkValues(const DenoiseSettings& s) {
  if (s.blockSize < 1 || s.blockSize > 64) {
    throw DenoiseError("blockSize must be from 1 to 64, was " + std::to_string(s.blockSize));
  }
  // NaN or a negative value here switches thresholding or matching off
  // without a word.
  for (const auto& r : kRealSettings) {
    if (r.field == &DenoiseSettings::kaiserBeta) continue;  // its own range, checked with the window
    const double v = s.*r.field;
    if (!(std::isfinite(v) && v >= 0)) {
      throw DenoiseError(std::string(r.name) + " must be a finite number of at least 0, was " + valueText(v));
    }
  }
  struct Minimum {
    const char* name;
    int DenoiseSettings::*field;
    int least;
    const char* remark;
  };
  constexpr Minimum kMinimums[] = {
      {"refStep", &DenoiseSettings::refStep, 1, ""},
      {"maxGroupSize", &DenoiseSettings::maxGroupSize, 1, ""},
      {"searchRadius", &DenoiseSettings::searchRadius, 0, ""},
      {"stepSwitchCount", &DenoiseSettings::stepSwitchCount, 0, ""},
      {"predictiveRadius", &DenoiseSettings::predictiveRadius, 0, ""},
      {"fullSearchPeriod", &DenoiseSettings::fullSearchPeriod, 0, " (0 fits it to the image)"},
  };
  for (const auto& m : kMinimums) {
    const int v = s.*m.field;
    if (v < m.least) {
      // fullSearchPeriod's 0 is a request, not a period.
      const int shown = m.field == &DenoiseSettings::fullSearchPeriod ? 1 : m.least;
      throw DenoiseError(std::string(m.name) + " must be at least " + std::to_string(shown) + ", was " +
                         std::to_string(v) + m.remark);
    }
  }
  if (s.threads < 0) throw DenoiseError("threads must be 0 (one per core) or more, was " + std::to_string(s.threads));
}

// A profile's block, larger than the image, shrinks to the image's smaller
// side; what follows the block size follows it unless the caller chose it.
void fitBlock(FittedSettings& fitted, int rows, int cols, double sigma) {
  DenoiseSettings& s = fitted.settings;
  const int side = std::min(rows, cols);
  if (s.blockSize <= side) return;
  const std::string image = imageText(rows, cols);
  // A 1 x 1 block has no coefficient but its mean: nothing would be denoised.
  if (side < 2) throw DenoiseError(image + " is too small: denoising needs at least 2 rows and 2 columns");
  if (isChosen(s, "blockSize")) {
    throw DenoiseError("blockSize must be at most the image's smaller side, " + std::to_string(side) + ", for " +
                       image + ", was " + std::to_string(s.blockSize));
  }
  if (s.transform != BlockTransformKind::dct && isChosen(s, "transform")) {
    throw DenoiseError(image + " is smaller than the 8 x 8 blocks of transform=" + transformName(s.transform) +
                       "; choose transform=dct, or leave transform to the profile, to have the block fitted");
  }
  if (s.groupTransform != GroupTransformKind::haar && isChosen(s, "groupTransform")) {
    throw DenoiseError(image + " is smaller than the 8 x 8 blocks of groupTransform=" +
                       groupTransformName(s.groupTransform) +
                       "; choose groupTransform=haar, or leave it to the profile, to have the block fitted");
  }
  const int from = s.blockSize;
  s.blockSize = side;
  s.transform = BlockTransformKind::dct;  // the fixed pairs are 8 x 8, and side < 8 when they were in use
  s.groupTransform = GroupTransformKind::haar;
  const DenoiseSettings followed = followSigma(s, sigma);
  if (!isChosen(s, "thresholdFactor")) s.thresholdFactor = followed.thresholdFactor;
  if (!isChosen(s, "matchThreshold")) s.matchThreshold = followed.matchThreshold;
  if (!isChosen(s, "refStep")) s.refStep = std::min(s.refStep, side);
  fitted.notes.push_back(image + " is smaller than the profile's " + std::to_string(from) + " x " +
                         std::to_string(from) + " blocks: using " + std::to_string(side) + " x " +
                         std::to_string(side) + " blocks on the DCT");
}

// The grid steps by refStep, or by blockSize - 1 after a group that keeps
// fewer than stepSwitchCount coefficients; the first and the last block row
// and column always hold reference blocks.  A group keeps at least 1 and at
// most G (blockArea + 1) coefficients (G its largest size), so refStep is in
// force somewhere unless stepSwitchCount exceeds that.  A step larger than
// blockSize leaves the pixels between two reference blocks uncovered.
void checkCoverage(const DenoiseSettings& s, int rows, int cols) {
  const std::int64_t n = s.blockSize;
  std::int64_t largestGroup = 1;
  while (largestGroup * 2 <= s.maxGroupSize && largestGroup < 64) largestGroup *= 2;
  const bool refStepUsed = s.stepSwitchCount <= largestGroup * (n * n + 1);
  // Between the first and the last reference block a step spans at most the
  // distance between them.
  const std::int64_t widestStep = std::min<std::int64_t>(s.refStep, std::max(rows, cols) - n);
  if (refStepUsed && widestStep > n) {
    throw DenoiseError("refStep must be at most blockSize = " + std::to_string(n) + " for " + imageText(rows, cols) +
                       ", was " + std::to_string(s.refStep) +
                       ": a larger step leaves pixels that no reference block covers");
  }
}

}  // namespace

// One NaN or infinity would spread over every group it joins.
void checkImage(std::span<const double> image, int rows, int cols) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  if (image.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)) {
    throw DenoiseError("the image must have rows * cols pixels");
  }
  for (std::size_t k = 0; k < image.size(); ++k) {
    if (std::isfinite(image[k])) continue;
    const std::size_t r = static_cast<std::size_t>(rows);
    throw DenoiseError("the image must hold finite values; the pixel at row " + std::to_string(k % r + 1) +
                       ", column " + std::to_string(k / r + 1) + " (counting from 1) is " +
                       (std::isnan(image[k]) ? "NaN" : image[k] > 0 ? "Inf" : "-Inf"));
  }
}

FittedSettings settingsForImage(const DenoiseSettings& settings, int rows, int cols, double sigma) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  if (!std::isfinite(sigma) || sigma < 0) throw DenoiseError("sigma must be a finite number of at least 0");
  checkSigmaNotTooLarge(sigma);
  checkValues(settings);
  FittedSettings fitted{settings, {}};
  fitBlock(fitted, rows, cols, sigma);
  DenoiseSettings& s = fitted.settings;
  // The search window cannot reach beyond the image's block rows (the cache
  // holds at most that many); a profile's radius is cut to fit small images.
  const int blockRows = rows - s.blockSize + 1;
  if (s.searchRadius > blockRows) {
    if (isChosen(s, "searchRadius")) {
      throw DenoiseError("searchRadius must be at most the image's block rows, rows - blockSize + 1 = " +
                         std::to_string(blockRows) + " for " + imageText(rows, cols) + ", was " +
                         std::to_string(s.searchRadius));
    }
    s.searchRadius = blockRows;
  }
  checkCoverage(s, rows, cols);
  // The second stage's blocks shrink to the image in the same way.
  const int side = std::min(rows, cols);
  if (s.stages == 2 && s.wienerBlockSize > side && side >= 2 && !isChosen(s, "wienerBlockSize")) {
    fitted.notes.push_back(imageText(rows, cols) + " is smaller than the second stage's " +
                           std::to_string(s.wienerBlockSize) + " x " + std::to_string(s.wienerBlockSize) +
                           " blocks: using " + std::to_string(side) + " x " + std::to_string(side));
    s.wienerBlockSize = side;
    // A step beyond the fitted block would leave pixels uncovered.
    if (!isChosen(s, "wienerRefStep")) s.wienerRefStep = std::min(s.wienerRefStep, side);
  }
  return fitted;
}

}  // namespace kolt
