#include "kolt/api/denoise.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <sstream>

#include "kolt/api/multiscale.h"
#include "kolt/core/arguments.h"
#include "kolt/engine/denoiser.h"
#include "kolt/frontend/clipping.h"
#include "kolt/frontend/matrices.h"
#include "kolt/wiener/wiener_stage.h"

namespace kolt {

namespace {

constexpr double kDefaultPeak = 255.0;

// The hard threshold in units of sigma that measurement favours: it grows
// slowly with the noise level (sigma on the 0..255 scale).
double thresholdInSigmas(double sigma255) { return std::min(2.6 + 0.016 * sigma255, 3.2); }

// Colour measures best with the same threshold up to 2.85 sigma (reached at
// sigma 15.6): 0.05-0.1 dB better from sigma 25 on than the grey curve's
// 3.2 (docs/colour.md), the same below.
constexpr double kColourThresholdCap = 2.85;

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
    {"default", "8 x 8 blocks on the two-level wavelet pair, then the Wiener stage, and from sigma 30 two "
                "coarse passes: good at every noise level"},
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
constexpr double kCoarsePassesFrom = 30.0;
constexpr int kCoarseLevels = 2;

enum class WienerCost { normal, quality, fast };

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

DenoiseSettings followSigma(DenoiseSettings s, double sigma, WienerCost cost = WienerCost::normal,
                            double coarseFrom = kCoarsePassesFrom) {
  const int area = s.blockSize * s.blockSize;
  s.thresholdFactor = thresholdInSigmas(sigma * kDefaultPeak) / std::sqrt(2.0 * std::log(double(area)));
  s.matchThreshold = matchThresholdFor(sigma, area);
  wienerFollowSigma(s, sigma, cost, coarseFrom);
  return s;
}

template <typename T>
T parseNumber(std::string_view name, std::string_view text) {
  T value{};
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc{} || end != last || text.empty()) {
    throw DenoiseError(std::string(name) + " must be " +
                       (std::is_integral_v<T> ? "an integer" : "a number") + ", was '" + std::string(text) + "'");
  }
  return value;
}

struct IntSetting {
  const char* name;
  int DenoiseSettings::*field;
};
struct RealSetting {
  const char* name;
  double DenoiseSettings::*field;
};

constexpr IntSetting kIntSettings[] = {
    {"blockSize", &DenoiseSettings::blockSize},
    {"refStep", &DenoiseSettings::refStep},
    {"maxGroupSize", &DenoiseSettings::maxGroupSize},
    {"searchRadius", &DenoiseSettings::searchRadius},
    {"stepSwitchCount", &DenoiseSettings::stepSwitchCount},
    {"predictiveRadius", &DenoiseSettings::predictiveRadius},
    {"fullSearchPeriod", &DenoiseSettings::fullSearchPeriod},
    {"threads", &DenoiseSettings::threads},
    {"stages", &DenoiseSettings::stages},
    {"wienerBlockSize", &DenoiseSettings::wienerBlockSize},
    {"wienerSearchRadius", &DenoiseSettings::wienerSearchRadius},
    {"wienerMaxGroupSize", &DenoiseSettings::wienerMaxGroupSize},
    {"wienerRefStep", &DenoiseSettings::wienerRefStep},
    {"clipCorrection", &DenoiseSettings::clipCorrection},
    {"coarsePasses", &DenoiseSettings::coarsePasses},
};
constexpr RealSetting kRealSettings[] = {
    {"thresholdFactor", &DenoiseSettings::thresholdFactor},
    {"matchThreshold", &DenoiseSettings::matchThreshold},
    {"prefilterFactor", &DenoiseSettings::prefilterFactor},
    {"kaiserBeta", &DenoiseSettings::kaiserBeta},
    {"thresholdScale", &DenoiseSettings::thresholdScale},
    {"wienerMatchThreshold", &DenoiseSettings::wienerMatchThreshold},
    {"wienerKaiserBeta", &DenoiseSettings::wienerKaiserBeta},
};

const char* transformName(BlockTransformKind kind) {
  switch (kind) {
    case BlockTransformKind::firstFixedPair: return "firstFixedPair";
    case BlockTransformKind::secondFixedPair: return "secondFixedPair";
    case BlockTransformKind::dct: return "dct";
  }
  return "?";
}

const char* groupTransformName(GroupTransformKind kind) {
  switch (kind) {
    case GroupTransformKind::haar: return "haar";
    case GroupTransformKind::haarMatrices: return "haarMatrices";
    case GroupTransformKind::dctMatrices: return "dctMatrices";
  }
  return "?";
}

ArgumentArray realArray(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
  ArgumentArray a;
  a.arrayClass = ArrayClass::real;
  a.rows = rows;
  a.cols = cols;
  a.count = rows * cols;
  a.data = values.data();
  return a;
}

struct Scalars {
  double values[kInputCount] = {};
};

struct CellSource {
  const ModuleInputs* inputs;
};

ArgumentArray lookupCell(const void* context, int input, std::size_t index) {
  const ModuleInputs& in = *static_cast<const CellSource*>(context)->inputs;
  const auto& cells = input == kInGroupForward ? in.groupForward : in.groupInverse;
  if (index >= cells.size()) return {};
  const std::size_t n = static_cast<std::size_t>(std::llround(std::sqrt(double(cells[index].size()))));
  return realArray(cells[index], n, n);
}

const double* lookupMatrix(const void* context, int input, std::size_t index) {
  const ModuleInputs& in = *static_cast<const CellSource*>(context)->inputs;
  return (input == kInGroupForward ? in.groupForward : in.groupInverse)[index].data();
}

}  // namespace

int fittedSearchPeriod(int blockCols) {
  for (int distance = 0; distance <= 8; ++distance) {
    for (int period : {8 - distance, 8 + distance}) {
      if (period >= 4 && period <= 16 && blockCols > 1 && (blockCols - 1) % period == 0) return period;
    }
  }
  return 8;
}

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
  if (profile == "default") return followSigma(s, sigma);
  if (profile == "quality") {
    s.refStep = 2;
    s.stepSwitchCount = 1;
    return followSigma(s, sigma, WienerCost::quality);
  }
  if (profile == "dct") {
    s.transform = BlockTransformKind::dct;
    return followSigma(s, sigma, WienerCost::normal, 20.0);
  }
  if (profile == "fast") {
    // Every eighth block column gets the full search; the reference blocks
    // between look only one pixel around the previous group's members.
    s.refStep = 5;
    s.searchRadius = 5;
    s.fullSearchPeriod = 0;  // about every eighth column, fitted to the width
    s.predictiveRadius = 1;
    return followSigma(s, sigma, WienerCost::fast, 20.0);
  }
  if (profile == "large") {
    s.blockSize = 11;
    s.transform = BlockTransformKind::dct;
    s.searchRadius = 16;
    s.refStep = 4;
    s.kaiserBeta = 2.0;
    s.prefilterFactor = 2.0;
    return followSigma(s, sigma, WienerCost::normal, 20.0);
  }
  std::string known;
  for (const auto& p : kProfiles) known += std::string(known.empty() ? "" : ", ") + p.name;
  throw DenoiseError("unknown profile '" + std::string(profile) + "'; the profiles are " + known);
}

std::vector<std::string> settingNames() {
  std::vector<std::string> names{"transform", "groupTransform", "exact", "colourSpace"};
  for (const auto& s : kIntSettings) names.emplace_back(s.name);
  for (const auto& s : kRealSettings) names.emplace_back(s.name);
  return names;
}

namespace {

void setByName(DenoiseSettings& settings, std::string_view name, std::string_view value) {
  if (name == "transform") {
    for (auto kind : {BlockTransformKind::firstFixedPair, BlockTransformKind::secondFixedPair, BlockTransformKind::dct}) {
      if (value == transformName(kind)) {
        settings.transform = kind;
        return;
      }
    }
    throw DenoiseError("transform must be firstFixedPair, secondFixedPair or dct, was '" + std::string(value) + "'");
  }
  if (name == "groupTransform") {
    for (auto kind : {GroupTransformKind::haar, GroupTransformKind::haarMatrices, GroupTransformKind::dctMatrices}) {
      if (value == groupTransformName(kind)) {
        settings.groupTransform = kind;
        return;
      }
    }
    throw DenoiseError("groupTransform must be haar, haarMatrices or dctMatrices, was '" + std::string(value) + "'");
  }
  if (name == "colourSpace") {
    if (!parseColourSpace(value, settings.colourSpace)) {
      throw DenoiseError("colourSpace must be opponent or luma, was '" + std::string(value) + "'");
    }
    return;
  }
  if (name == "exact") {
    if (value == "true" || value == "1") {
      settings.exact = true;
    } else if (value == "false" || value == "0") {
      settings.exact = false;
    } else {
      throw DenoiseError("exact must be true, false, 1 or 0, was '" + std::string(value) + "'");
    }
    return;
  }
  for (const auto& s : kIntSettings) {
    if (name == s.name) {
      settings.*s.field = parseNumber<int>(name, value);
      return;
    }
  }
  for (const auto& s : kRealSettings) {
    if (name == s.name) {
      settings.*s.field = parseNumber<double>(name, value);
      return;
    }
  }
  std::string known;
  for (const auto& n : settingNames()) known += (known.empty() ? "" : ", ") + n;
  throw DenoiseError("unknown parameter '" + std::string(name) + "'; the parameters are " + known);
}

}  // namespace

void applySetting(DenoiseSettings& settings, std::string_view name, std::string_view value) {
  setByName(settings, name, value);
  if (!isChosen(settings, name)) settings.chosen.emplace_back(name);
}

bool isChosen(const DenoiseSettings& settings, std::string_view name) {
  return std::find(settings.chosen.begin(), settings.chosen.end(), name) != settings.chosen.end();
}

std::string describeSettings(const DenoiseSettings& settings) {
  std::ostringstream out;
  out.precision(17);
  out << "transform=" << transformName(settings.transform) << "\n";
  out << "groupTransform=" << groupTransformName(settings.groupTransform) << "\n";
  out << "exact=" << (settings.exact ? "true" : "false") << "\n";
  out << "colourSpace=" << colourSpaceName(settings.colourSpace) << "\n";
  for (const auto& s : kIntSettings) out << s.name << "=" << settings.*s.field << "\n";
  for (const auto& s : kRealSettings) out << s.name << "=" << settings.*s.field << "\n";
  return out.str();
}

ModuleInputs buildModuleInputs(const DenoiseSettings& s) {
  const int n = s.blockSize;
  if (n < 1 || n > 64) throw DenoiseError("blockSize must be from 1 to 64, was " + std::to_string(n));
  if (s.transform != BlockTransformKind::dct && n != 8) {
    throw DenoiseError(std::string("blockSize must be 8 with transform=") + transformName(s.transform) +
                       ", was " + std::to_string(n) + "; use transform=dct for other sizes");
  }
  if (s.groupTransform != GroupTransformKind::haar && n != 8) {
    throw DenoiseError(std::string("blockSize must be 8 with groupTransform=") + groupTransformName(s.groupTransform) +
                       ", was " + std::to_string(n));
  }
  // Beyond 700 the window's Bessel function overflows a double.
  if (!(s.kaiserBeta >= 0 && s.kaiserBeta <= 700)) {
    throw DenoiseError("kaiserBeta must be a number from 0 to 700");
  }
  ModuleInputs in;
  switch (s.transform) {
    case BlockTransformKind::firstFixedPair:
      in.forwardMatrix = twoLevelPairMatrix();
      in.inverseMatrix = twoLevelPairInverseTranspose();
      break;
    case BlockTransformKind::secondFixedPair:
      in.forwardMatrix = threeLevelUnitRowMatrix();
      in.inverseMatrix = threeLevelPairInverseTranspose();
      break;
    case BlockTransformKind::dct:
      in.forwardMatrix = dctMatrix(n);
      in.inverseMatrix = in.forwardMatrix;
      break;
  }
  in.thresholdScale.assign(static_cast<std::size_t>(n * n), s.thresholdScale);
  in.aggregationWindow = kaiserWindow(n, s.kaiserBeta);
  if (s.groupTransform != GroupTransformKind::haar && s.maxGroupSize >= 1) {
    const auto kind = s.groupTransform == GroupTransformKind::haarMatrices ? GroupMatrixKind::haar : GroupMatrixKind::dct;
    const int cells = std::min(s.maxGroupSize, 64);
    in.groupForward = groupMatrixCells(kind, cells);
    // Orthonormal matrices: the inverse step multiplies by the transpose of
    // what it is given, so the forward matrix serves as its own inverse input.
    in.groupInverse = in.groupForward;
  }
  return in;
}

namespace {

std::string imageText(int rows, int cols) {
  return "the " + std::to_string(rows) + " x " + std::to_string(cols) + " image (rows x columns)";
}

std::string valueText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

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

namespace {

// The basic estimate of `channels` planes (1, or 3 of a decorrelated colour
// space with channel c's noise level sigmas[c]).
std::vector<double> basicEstimate(std::span<const double> image, int rows, int cols, int channels,
                                  const double* sigmas, const DenoiseSettings& settings,
                                  const CancellationCheck& cancellation) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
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
  scalars.values[kInFullSearchPeriod] =
      settings.fullSearchPeriod == 0 ? fittedSearchPeriod(cols - n + 1) : settings.fullSearchPeriod;

  ArgumentArray inputs[kInputCount];
  for (int k = 0; k < kInputCount; ++k) {
    inputs[k].arrayClass = ArrayClass::real;
    inputs[k].rows = inputs[k].cols = inputs[k].count = 1;
    inputs[k].data = &scalars.values[k];
  }
  // The core only reads the image: the caller's pixels serve as they are.
  inputs[kInImage].rows = static_cast<std::size_t>(rows);
  inputs[kInImage].cols = static_cast<std::size_t>(cols);
  inputs[kInImage].count = image.size() / static_cast<std::size_t>(channels);  // channel 0's plane
  inputs[kInImage].data = image.data();
  const std::size_t side = static_cast<std::size_t>(n);
  inputs[kInForwardMatrix] = realArray(in.forwardMatrix, side, side);
  inputs[kInInverseMatrix] = realArray(in.inverseMatrix, side, side);
  inputs[kInThresholdScale] = realArray(in.thresholdScale, side, side);
  inputs[kInAggregationWindow] = realArray(in.aggregationWindow, side, side);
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
  if (const auto error = prepareCall(view, call)) {
    // The rule as the module states it, under the parameter's own name.
    const std::string what = error->input >= 0 ? inputName(error->input) : "";
    throw DenoiseError(what.empty() ? std::string(error->detail) : what + " " + error->detail);
  }
  std::vector<double> output(image.size());
  GroupMatrixLookup lookup{&source, lookupMatrix};
  const Engine engine = settings.exact ? Engine::exact : Engine::fast;
  DenoiseStatus status;
  if (channels == 1) {
    status = runDenoiser(call.params, call.path, output.data(), standardAllocator(), lookup, settings.threads, engine,
                         cancellation);
  } else {
    // Every channel's arguments are channel 0's but for its plane and its noise level.
    const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    DenoiseParams perChannel[3] = {call.params, call.params, call.params};
    for (int c = 0; c < 3; ++c) {
      perChannel[c].image = image.data() + c * plane;
      perChannel[c].noiseSigma = sigmas[c];
    }
    status = runColourDenoiser(perChannel, call.path, output.data(), standardAllocator(), lookup, settings.threads,
                               cancellation);
  }
  switch (status) {
    case DenoiseStatus::done: break;
    case DenoiseStatus::cancelled: throw Cancelled();
    case DenoiseStatus::workMemoryUnavailable: throw std::bad_alloc();
  }
  return output;
}

// The second stage's rules, checked before the first stage runs.  A
// profile's block larger than the image shrinks to the image's smaller side,
// as the first stage's does; one the caller chose is refused.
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

}  // namespace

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
  if (rows >= 1 && cols >= 1) checkWienerSettings(wiener, rows, cols);
  const std::vector<double> pilot = basicEstimate(image, rows, cols, channels, sigmas, settings, cancellation);
  const int n = wiener.wienerBlockSize;
  const std::vector<double> window = kaiserWindow(n, wiener.wienerKaiserBeta);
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
  p.searchRadius = wiener.wienerSearchRadius;
  p.maxGroupSize = wiener.wienerMaxGroupSize;
  p.matchThreshold = wiener.wienerMatchThreshold;
  p.refStep = wiener.wienerRefStep;
  p.window = window.data();
  p.dctMatrix = matrix.empty() ? nullptr : matrix.data();
  std::vector<double> output(image.size());
  try {
    if (!runWienerStage(p, output.data(), resolveThreadCount(settings.threads), cancellation)) throw Cancelled();
  } catch (const std::invalid_argument& error) {
    throw DenoiseError(error.what());
  }
  return output;
}

// The estimate with its coarse passes (settings.coarsePasses levels); `level`
// is the noise level the settings were fitted at.  Each coarse level refits
// what follows sigma, unless the caller chose it, to its halved noise.
std::vector<double> estimate(std::span<const double> image, int rows, int cols, int channels, const double* sigmas,
                             double level, const DenoiseSettings& settings, const CancellationCheck& cancellation) {
  if (settings.coarsePasses < 0 || settings.coarsePasses > 8) {
    throw DenoiseError("coarsePasses must be from 0 to 8, was " + std::to_string(settings.coarsePasses));
  }
  if (settings.coarsePasses == 0) return estimateOneScale(image, rows, cols, channels, sigmas, settings, cancellation);
  const auto atScale = [&](std::span<const double> scaled, int r, int c, const std::vector<double>& scaledSigmas,
                           int depth) {
    if (depth == 0) return estimateOneScale(scaled, r, c, channels, scaledSigmas.data(), settings, cancellation);
    const double sigma = std::ldexp(level, -depth);
    DenoiseSettings s = settingsForImage(settings, r, c, sigma).settings;
    const DenoiseSettings followed = followSigma(s, sigma);
    const double area = double(s.blockSize) * s.blockSize;
    if (!isChosen(s, "thresholdFactor")) {
      const double lambda = thresholdInSigmas(sigma * kDefaultPeak);
      s.thresholdFactor = (channels == 1 ? lambda : std::min(lambda, kColourThresholdCap)) /
                          std::sqrt(2.0 * std::log(std::max(area, 2.0)));
    }
    if (!isChosen(s, "matchThreshold")) s.matchThreshold = followed.matchThreshold;
    return estimateOneScale(scaled, r, c, channels, scaledSigmas.data(), s, cancellation);
  };
  return estimateWithCoarsePasses(image, rows, cols, channels, std::vector<double>(sigmas, sigmas + channels),
                                  settings.coarsePasses, atScale);
}

}  // namespace

std::vector<double> denoise(std::span<const double> image, int rows, int cols, double sigma,
                            const DenoiseSettings& requested, const CancellationCheck& cancellation) {
  if (rows < 1 || cols < 1) throw DenoiseError("the image must not be empty");
  const DenoiseSettings settings = settingsForImage(requested, rows, cols, sigma).settings;
  checkImage(image, rows, cols);
  std::vector<double> output = estimate(image, rows, cols, 1, &sigma, sigma, settings, cancellation);
  if (settings.clipCorrection == 1) {
    undoClippingBias(output, sigma);
  } else {
    // On 0..1 as the basic estimate is.
    for (double& v : output) v = std::clamp(v, 0.0, 1.0);
  }
  return output;
}

std::vector<double> denoise(std::span<const double> image, int rows, int cols, int channels,
                            std::span<const double> sigmas, const DenoiseSettings& requested,
                            const CancellationCheck& cancellation) {
  if (channels != 1 && channels != 3) {
    throw DenoiseError("channels must be 1 (grey) or 3 (R, G, B planes), was " + std::to_string(channels));
  }
  if (sigmas.size() != 1 && sigmas.size() != static_cast<std::size_t>(channels)) {
    throw DenoiseError("sigma must be one noise level or one per channel (" + std::to_string(channels) + "), was " +
                       std::to_string(sigmas.size()) + " values");
  }
  for (double s : sigmas) {
    if (!std::isfinite(s) || s < 0) throw DenoiseError("sigma must be finite numbers of at least 0");
  }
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
  DenoiseSettings settings = settingsForImage(requested, rows, cols, level).settings;
  for (int c = 0; c < 3; ++c) checkImage(image.subspan(c * plane, plane), rows, cols);
  if (!isChosen(settings, "thresholdFactor")) {
    const double area = double(settings.blockSize) * settings.blockSize;
    settings.thresholdFactor = std::min(thresholdInSigmas(level * kDefaultPeak), kColourThresholdCap) /
                               std::sqrt(2.0 * std::log(std::max(area, 2.0)));
  }
  const ColourTransform transform = ColourTransform::of(settings.colourSpace);
  const std::array<double, 3> channelSigmas = transform.channelSigmas(rgbSigmas);
  std::vector<double> channelImage(image.size());
  transform.forward(image, static_cast<std::int64_t>(plane), channelImage);
  const std::vector<double> estimated =
      estimate(channelImage, rows, cols, 3, channelSigmas.data(), level, settings, cancellation);
  std::vector<double> output(image.size());
  transform.inverse(estimated, static_cast<std::int64_t>(plane), output);
  // Clipping biased R, G and B, not the channels they were moved into.
  if (settings.clipCorrection == 1) {
    for (int c = 0; c < 3; ++c) undoClippingBias(std::span<double>(output).subspan(c * plane, plane), rgbSigmas[c]);
  }
  for (double& v : output) v = std::clamp(v, 0.0, 1.0);
  return output;
}

}  // namespace kolt
