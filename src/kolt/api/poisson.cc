#include "kolt/api/poisson.h"
#include "kolt/api/poisson_passes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "kolt/core/pixel_ranges.h"
#include "kolt/engine/denoiser.h"
#include "kolt/frontend/noise.h"

namespace kolt {
namespace {

// The risk's perturbation: its seed and its size against the unit noise.
constexpr std::uint64_t kRiskSeed = 20;
constexpr double kRiskStep = 0.05;
// How much coarser the other passes' first bin is.
constexpr int kCoarserBins = 2;
// Below this mean count the automatic passes of the default and fast
// profiles are about half of them (the first bin cut so that the last pass
// is on whole pixels), without the mix of bins, unless the scene is sparse
// and bright (see kSparseDispersion). On the photographs from 1.0 to 1.3
// counts (256 x 256: five of the eight at peak 2, two held-out ones at peak
// 4) the mix bought 0.05 / 0.11 dB on average (Poisson / with read noise)
// over the short passes on the lighter grid below, for 9 to 21 times one
// pass against about one; smooth ones gained from the short passes, text
// and rocket lost up to 0.5 dB, every image staying above its best peer.
constexpr double kShortPassesBelow = 1.3;
// Below this the short passes run on the fast profile's search: it lost
// nothing at one count, but 0.4 dB on a held-out photograph at 1.17 counts
// (rocket), which the default profile's lighter grid (below) keeps.
constexpr double kFastProfileBelow = 1.0;
// The default profile's grid on the automatic passes from kFastProfileBelow
// to kSparserGridBelow counts: every fifth reference block in the first
// stage and every seventh in the Wiener stage, whose matching is most of a
// pass's time. On the twelve photographs at peaks 2 to 8 it lost 0.02 to
// 0.08 dB on average against the profile's grid for 0.4 to 0.5 of the
// time. From 5 counts (two passes) it lost up to 0.4 dB on fine print (a
// scanned page, never tuned on), where the profile's grid stays.
constexpr double kSparserGridBelow = 5.0;
constexpr const char* kLightRefStep = "5";
constexpr const char* kLightWienerRefStep = "7";
// E[y^2] / E[y]^2 of the counts (one plus the squared coefficient of
// variation of the scene, whatever its peak): 1.0 to 1.5 on the
// photographs, 2.7 on a deep-sky frame (dark sky, small bright galaxies)
// whose bright parts need the long passes with the mix of bins (it fell
// below its best peer at peaks 4 and 8 without them).
constexpr double kSparseDispersion = 2.0;
// Below this mean count sparse scenes take the short passes too: on
// synthetic star fields, fluorescence-like spots and a CCD frame of a galaxy
// the long mix lost 0.2 to 1.1 dB to them there (from 0.07 counts on it won
// by up to 4 dB); no photograph has so few counts at peak 1.
constexpr double kSparseFrom = 0.06;
// The side of the centre the risks are measured on: on 512 x 512 crops of
// the photographs their choice matched the whole image's, on 256 x 256 ones
// it lost 0.2 dB on average.
constexpr int kRiskSide = 512;

// Sums of bin x bin pixels of one plane; a bin cut by the image's edge is
// scaled to a full bin's sum.
std::vector<double> binSums(std::span<const double> plane, int rows, int cols, int bin, int& binRows, int& binCols) {
  binRows = (rows + bin - 1) / bin;
  binCols = (cols + bin - 1) / bin;
  std::vector<double> sums(static_cast<std::size_t>(binRows) * binCols, 0.0);
  std::vector<int> counts(sums.size(), 0);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      const std::size_t b = static_cast<std::size_t>(i / bin) + static_cast<std::size_t>(j / bin) * binRows;
      sums[b] += plane[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows];
      ++counts[b];
    }
  }
  for (std::size_t b = 0; b < sums.size(); ++b) sums[b] *= double(bin) * bin / counts[b];
  return sums;
}

// Bilinear interpolation between bin centres back to rows x cols.
void unbin(std::span<const double> means, int binRows, int binCols, int bin, int rows, int cols, std::span<double> out) {
  const auto coordinate = [bin](int i, int n, int& i0, double& f) {
    const double u = std::clamp((i - 0.5 * (bin - 1)) / bin, 0.0, double(n - 1));
    i0 = std::min(static_cast<int>(u), std::max(n - 2, 0));
    f = n > 1 ? u - i0 : 0.0;
  };
  for (int j = 0; j < cols; ++j) {
    int j0;
    double fj;
    coordinate(j, binCols, j0, fj);
    const int j1 = std::min(j0 + 1, binCols - 1);
    for (int i = 0; i < rows; ++i) {
      int i0;
      double fi;
      coordinate(i, binRows, i0, fi);
      const int i1 = std::min(i0 + 1, binRows - 1);
      const auto at = [&](int r, int c) { return means[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * binRows]; };
      out[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows] =
          (1 - fj) * ((1 - fi) * at(i0, j0) + fi * at(i1, j0)) + fj * ((1 - fi) * at(i0, j1) + fi * at(i1, j1));
    }
  }
}

}  // namespace

DenoiseSettings poissonSettingsAt(const PoissonRequest& request, double sigma) {
  DenoiseSettings s = profileSettings(request.profile, sigma);
  for (const auto& [name, value] : request.settings) applySetting(s, name, value);
  return s;
}

std::vector<double> runPoissonPasses(const std::vector<double>& data, const PassLayout& layout,
                                     const std::vector<PoissonGaussian>& model, const PoissonPasses& passes,
                                     const PoissonRequest& request, const std::vector<double>& dataMax,
                                     const StageRun& stages) {
  const int rows = layout.rows, cols = layout.cols, channels = layout.channels;
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const std::size_t planes = static_cast<std::size_t>(layout.frames) * static_cast<std::size_t>(channels);
  const int threads = resolveThreadCount(poissonSettingsAt(request, 0.1).threads);
  std::vector<double> previous(data.size()), mix(data.size());
  for (int pass = 0; pass < passes.passes; ++pass) {
    const double lambda =
        passes.passes == 1 ? 1.0 : 1.0 - (1.0 - passes.finalMix) * pass / double(passes.passes - 1);
    const int bin = std::max(1, passes.firstBin - pass);
    forPixelRanges(data.size(), threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        mix[k] = pass == 0 ? data[k] : lambda * data[k] + (1 - lambda) * previous[k];
      }
    });
    // The mix's noise is lambda times the data's; a bin's sum has the gain
    // and bin^2 times the read noise.
    std::vector<PoissonGaussian> passModel(channels);
    for (int c = 0; c < channels; ++c) {
      passModel[c] = PoissonGaussian{lambda * lambda * model[c].gain,
                                     lambda * lambda * model[c].readNoiseVariance * bin * bin, 0.0};
    }
    int binRows = rows, binCols = cols;
    std::vector<double> stabilised;
    if (bin == 1) {
      stabilised.resize(mix.size());
      forPixelRanges(mix.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) stabilised[k] = stabilise(mix[k], passModel[(k / plane) % channels]);
      });
    } else {
      for (std::size_t p = 0; p < planes; ++p) {
        std::vector<double> values =
            binSums(std::span<const double>(mix.data() + p * plane, plane), rows, cols, bin, binRows, binCols);
        for (double& v : values) v = stabilise(v, passModel[p % channels]);
        stabilised.insert(stabilised.end(), values.begin(), values.end());
      }
    }
    // Unit noise on the 0..1 scale the denoiser takes: the pass's own range,
    // or one fixed by the data's maxima (the same for any part of a stack).
    double low = 0, range = 0;
    if (dataMax.empty()) {
      const auto [lo, hi] = std::minmax_element(stabilised.begin(), stabilised.end());
      low = *lo;
      range = *hi - *lo;
    } else {
      for (int c = 0; c < channels; ++c) {
        range = std::max(range, stabilise(std::max(dataMax[c], 0.0) * bin * bin, passModel[c]));
      }
    }
    range = std::max(range, 1e-3);
    forPixelRanges(stabilised.size(), threads, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) stabilised[k] = (stabilised[k] - low) / range;
    });
    const double sigma = passes.noiseScale / range;
    DenoiseSettings settings = poissonSettingsAt(request, sigma);
    if (!isChosen(settings, "clipCorrection")) {
      // The stabilised data fill 0..1 from their least value: not clipped.
      settings.clipCorrection = 0;
      settings.chosen.emplace_back("clipCorrection");
    }
    if (binRows < 2 || binCols < 2) throw DenoiseError("the image is too small for firstBin " + std::to_string(bin));
    // A profile's search reach is cut to a small (binned) image.
    const int blockRows = std::min(binRows, binCols) - settings.blockSize + 1;
    if (!isChosen(settings, "searchRadius") && blockRows >= 1 && settings.searchRadius > blockRows) {
      settings.searchRadius = blockRows;
    }
    std::vector<double> estimate = stages(stabilised, binRows, binCols, sigma, settings);
    const std::size_t binPlane = static_cast<std::size_t>(binRows) * binCols;
    for (std::size_t p = 0; p < planes; ++p) {
      const int c = static_cast<int>(p % channels);
      const std::span<double> channel(estimate.data() + p * binPlane, binPlane);
      double top = 0;
      for (double& v : channel) {
        v = low + range * v;
        top = std::max(top, v);
      }
      const UnbiasedInverse inverse(passModel[c], top);
      forPixelRanges(binPlane, threads, [&](std::size_t begin, std::size_t end) {
        inverse.apply(channel.subspan(begin, end - begin), channel.subspan(begin, end - begin));
      });
      const std::span<double> out(previous.data() + p * plane, plane);
      if (bin == 1) {
        std::copy(channel.begin(), channel.end(), out.begin());
      } else {
        for (double& v : channel) v /= double(bin) * bin;
        unbin(channel, binRows, binCols, bin, rows, cols, out);
      }
      // Kept within the data's maxima, which fix the next pass's range.
      if (!dataMax.empty()) {
        for (double& v : out) v = std::min(v, dataMax[c]);
      }
    }
  }
  return previous;
}

namespace {

// The passes on one image (`data` without its offset, channels planes), the
// estimate of its mean in the same units.
std::vector<double> runPasses(const std::vector<double>& data, int rows, int cols, int channels,
                              const std::vector<PoissonGaussian>& model, const PoissonPasses& passes,
                              const PoissonRequest& request, const CancellationCheck& cancellation) {
  const StageRun stages = [&](const std::vector<double>& stabilised, int r, int c, double sigma,
                              const DenoiseSettings& settings) {
    const std::vector<double> sigmas(channels, sigma);
    // The passes were tuned with the profile's threshold, and after the
    // first pass the stabilised noise is no longer one sigma everywhere,
    // which the threshold's measured risk assumes.
    DenoiseSettings unmeasured = settings;
    if (!isChosen(unmeasured, "thresholdRisk")) unmeasured.thresholdRisk = 0;
    return denoise(stabilised, r, c, channels, sigmas, unmeasured, cancellation);
  };
  return runPoissonPasses(data, {rows, cols, channels, 1}, model, passes, request, {}, stages);
}

// An estimate of the mean squared error of the passes' result, measured
// where the noise is Gaussian of unit variance, after the transform of the
// data t = f(z): Stein's unbiased risk |t - m|^2 - N + 2 div, m = E[f | the
// estimate], the divergence by one random +-1 perturbation of t (Monte-Carlo
// SURE). Needs no clean image; with it the passes choose between bins.
struct Risked {
  std::vector<double> estimate;
  std::vector<double> t, mean;  // the transformed data and E[f | estimate]
  std::vector<double> change;   // of the mean per unit of the perturbation, along it
  std::vector<double> slope;    // of the data's mean against f, at the estimate
};

Risked risked(const std::vector<double>& data, int rows, int cols, int channels, const std::vector<PoissonGaussian>& model,
              const PoissonPasses& passes, const PoissonRequest& request, const CancellationCheck& cancellation) {
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  Risked out;
  out.estimate = runPasses(data, rows, cols, channels, model, passes, request, cancellation);
  std::vector<double> perturbed(data.size()), t(data.size()), signs(data.size());
  NormalSource source(kRiskSeed);
  for (int c = 0; c < channels; ++c) {
    const double s2 = model[c].readNoiseVariance / (model[c].gain * model[c].gain);
    for (std::size_t k = c * plane; k < (c + 1) * plane; ++k) {
      t[k] = stabilise(data[k], {model[c].gain, model[c].readNoiseVariance, 0.0});
      signs[k] = source.uniform() < 0.5 ? -1.0 : 1.0;
      const double moved = std::max(t[k] + kRiskStep * signs[k], 0.0);
      perturbed[k] = model[c].gain * (0.25 * moved * moved - 0.375 - s2);
    }
  }
  const std::vector<double> moved = runPasses(perturbed, rows, cols, channels, model, passes, request, cancellation);
  out.mean.resize(data.size());
  out.change.resize(data.size());
  out.slope.resize(data.size());
  for (int c = 0; c < channels; ++c) {
    const PoissonGaussian m{model[c].gain, model[c].readNoiseVariance, 0.0};
    const auto top = *std::max_element(t.begin() + c * plane, t.begin() + (c + 1) * plane);
    const UnbiasedInverse inverse(m, top + 2);
    for (std::size_t k = c * plane; k < (c + 1) * plane; ++k) {
      const double y = std::max(out.estimate[k], 0.0);
      out.mean[k] = inverse.mean(y);
      out.change[k] = signs[k] * (inverse.mean(std::max(moved[k], 0.0)) - out.mean[k]) / kRiskStep;
      // dy / df = a f / 2 of the algebraic inverse, kept off 0 at the dark end.
      out.slope[k] = 0.5 * m.gain * std::max(out.mean[k], 1.0);
    }
  }
  out.t = std::move(t);
  return out;
}

// The share w of `fine` in w fine + (1 - w) coarse of least estimated risk:
// the risk of the mix is quadratic in w (its residual; the divergence is
// linear, both estimates measured with the same perturbation), so its
// minimum over [0, 1] is found at once.  A share that moves smoothly with
// the data, where a choice of one would flip between near-equal risks.
// Each pixel's terms are weighted by dy/df squared (from the fine estimate,
// the same for both), so that the risk follows the squared error in the
// data's units rather than after the transform, which weighs the dark parts
// far more.
double fineShare(const Risked& fine, const Risked& coarse) {
  double cross = 0, spread = 0, divergence = 0;
  for (std::size_t k = 0; k < fine.t.size(); ++k) {
    const double weight = fine.slope[k] * fine.slope[k];
    const double d = fine.mean[k] - coarse.mean[k];
    cross += weight * (fine.t[k] - coarse.mean[k]) * d;
    spread += weight * d * d;
    divergence += weight * (fine.change[k] - coarse.change[k]);
  }
  if (!(spread > 0)) return 1.0;
  return std::clamp((cross - divergence) / spread, 0.0, 1.0);
}

}  // namespace

// Measured on the tuning photographs at peaks 1 to 16 (a photograph's mean
// is about 0.45 of its peak): more passes and larger first bins pay at the
// lowest counts; from about 12 counts one pass is within 0.1 dB of two.
PoissonPasses poissonPassesFor(double meanCounts) {
  if (meanCounts < 0.65) return {8, 0.2, 5};
  if (meanCounts < 1.3) return {6, 0.3, 4};
  if (meanCounts < 2.6) return {4, 0.4, 3};
  if (meanCounts < 5) return {3, 0.5, 2};
  if (meanCounts < 12) return {2, 0.7, 1};
  return {1, 1.0, 1};
}

std::vector<PoissonGaussian> checkedPoissonModels(std::span<const PoissonGaussian> models, int channels) {
  if (channels != 1 && channels != 3) {
    throw DenoiseError("channels must be 1 (grey) or 3 (R, G, B planes), was " + std::to_string(channels));
  }
  if (models.size() != 1 && models.size() != static_cast<std::size_t>(channels)) {
    throw DenoiseError("the noise model must be given once or once per channel (" + std::to_string(channels) +
                       "), was given " + std::to_string(models.size()) + " times");
  }
  std::vector<PoissonGaussian> model(channels, models[0]);
  for (int c = 0; c < channels; ++c) {
    if (models.size() > 1) model[c] = models[c];
    try {
      checkPoissonGaussian(model[c], channels > 1 ? "channel " + std::to_string(c) + ": " : "");
    } catch (const std::invalid_argument& e) {
      throw DenoiseError(e.what());
    }
  }
  return model;
}

namespace {

// The mean photon count of every plane of `data` (with its offset);
// infinite for Gaussian noise alone (a = 0).
double meanCounts(std::span<const double> data, const PassLayout& layout, const std::vector<PoissonGaussian>& model) {
  const std::size_t plane = static_cast<std::size_t>(layout.rows) * static_cast<std::size_t>(layout.cols);
  double counts = 0;
  for (int c = 0; c < layout.channels; ++c) {
    double sum = 0;
    for (std::int64_t t = 0; t < layout.frames; ++t) {
      const std::size_t first = (static_cast<std::size_t>(t) * layout.channels + c) * plane;
      for (std::size_t k = 0; k < plane; ++k) sum += data[first + k] - model[c].offset;
    }
    // Gaussian noise alone (a = 0) has no counts: one pass.
    counts += model[c].gain > 0 ? sum / double(plane) / double(layout.frames) / model[c].gain
                                : std::numeric_limits<double>::infinity();
  }
  return counts / layout.channels;
}

// The largest over the channels of E[y^2] / E[y]^2 of the counts y (with
// its offset, a > 0), from E[z^2] = y^2 + y + b / a^2 for counts z.
double countDispersion(std::span<const double> data, int rows, int cols, const std::vector<PoissonGaussian>& model) {
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  double worst = 0;
  for (std::size_t c = 0; c < model.size(); ++c) {
    const PoissonGaussian& m = model[c];
    if (!(m.gain > 0)) continue;
    double sum = 0, squares = 0;
    for (std::size_t k = c * plane; k < (c + 1) * plane; ++k) {
      const double counts = (data[k] - m.offset) / m.gain;
      sum += counts;
      squares += counts * counts;
    }
    const double mean = sum / double(plane);
    const double square = squares / double(plane) - mean - m.readNoiseVariance / (m.gain * m.gain);
    if (mean > 0) worst = std::max(worst, square / (mean * mean));
  }
  return worst;
}

// About half of `plan`'s passes, the first bin cut so that the last pass is
// on whole pixels.
PoissonPasses shortPasses(const PoissonPasses& plan) {
  PoissonPasses out = plan;
  out.passes = std::max(2, (plan.passes + 1) / 2);
  out.firstBin = std::min(plan.firstBin, out.passes);
  return out;
}

}  // namespace

PoissonPasses automaticPasses(std::span<const double> data, const PassLayout& layout,
                              const std::vector<PoissonGaussian>& model) {
  return poissonPassesFor(meanCounts(data, layout, model));
}

void checkPoissonPasses(const PoissonPasses& passes) {
  if (passes.passes < 1 || passes.passes > 64 || !(passes.finalMix > 0 && passes.finalMix <= 1) ||
      passes.firstBin < 1 || passes.firstBin > 16 || !(passes.noiseScale > 0 && passes.noiseScale < 10)) {
    throw DenoiseError("passes must be 1 to 64, finalMix in (0, 1], firstBin 1 to 16 and noiseScale in (0, 10)");
  }
}

std::vector<double> denoisePoisson(std::span<const double> image, int rows, int cols, int channels,
                                   std::span<const PoissonGaussian> models, const PoissonRequest& request,
                                   const CancellationCheck& cancellation) {
  const std::vector<PoissonGaussian> model = checkedPoissonModels(models, channels);
  if (rows < 2 || cols < 2) {
    throw DenoiseError("image is " + std::to_string(rows) + " x " + std::to_string(cols) +
                       " pixels; denoising needs at least 2 pixels on each side");
  }
  const std::size_t plane = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (image.size() != plane * channels) {
    throw DenoiseError("the image must have rows * cols * channels = " + std::to_string(plane * channels) +
                       " values, was " + std::to_string(image.size()));
  }
  for (int c = 0; c < channels; ++c) checkImage(image.subspan(c * plane, plane), rows, cols);
  // The settings are checked before any work (at the first pass's level).
  settingsForImage(poissonSettingsAt(request, 0.1), rows, cols, 0.1);

  const bool chooseBins = request.passes.passes <= 0;
  const double counts = chooseBins ? meanCounts(image, {rows, cols, channels, 1}, model) : 0.0;
  PoissonPasses passes = chooseBins ? poissonPassesFor(counts) : request.passes;
  checkPoissonPasses(passes);
  // Below kShortPassesBelow, for the profiles that do not ask for more work
  // than the default's: the short passes, unless the scene is sparse and
  // bright, which keeps the long mix of bins.
  const bool several = chooseBins && !request.mixBins && passes.passes > 1;
  const bool low = several && counts < kShortPassesBelow;
  const bool cheapProfile = request.profile == "default" || request.profile == "fast";
  const bool quick =
      low && cheapProfile && (counts < kSparseFrom || countDispersion(image, rows, cols, model) < kSparseDispersion);
  const bool mixed = chooseBins && passes.passes > 1 && (request.mixBins || (low && !quick));
  if (quick) passes = shortPasses(passes);
  PoissonRequest passRequest = request;
  if (quick && counts < kFastProfileBelow) {
    passRequest.profile = "fast";
  } else if (several && !mixed && request.profile == "default" && counts < kSparserGridBelow) {
    const auto chosen = [&](std::string_view name) {
      return std::any_of(request.settings.begin(), request.settings.end(),
                         [&](const auto& setting) { return setting.first == name; });
    };
    if (!chosen("refStep")) passRequest.settings.emplace_back("refStep", kLightRefStep);
    if (!chosen("wienerRefStep")) passRequest.settings.emplace_back("wienerRefStep", kLightWienerRefStep);
  }

  // The data without its offset.
  std::vector<double> data(image.size());
  for (int c = 0; c < channels; ++c) {
    for (std::size_t k = 0; k < plane; ++k) data[c * plane + k] = image[c * plane + k] - model[c].offset;
  }
  std::vector<double> previous;
  if (mixed) {
    // The chosen passes and the same on coarser bins; smooth images gain
    // most from the coarse ones, detailed ones lose: the lower risk wins.
    // On a larger image the risks are measured on its centre alone, and the
    // passes chosen run once on the whole: four runs on the centre cost
    // less than the runs on the whole they replace.
    PoissonPasses coarse = passes;
    coarse.firstBin = std::min(passes.firstBin + kCoarserBins, 16);
    const int cropRows = std::min(rows, kRiskSide), cropCols = std::min(cols, kRiskSide);
    const bool whole = cropRows == rows && cropCols == cols;
    std::vector<double> centre;
    if (!whole) {
      const int top = (rows - cropRows) / 2, left = (cols - cropCols) / 2;
      for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < cropCols; ++j) {
          const auto column = data.begin() + static_cast<std::ptrdiff_t>(c * plane + (left + j) * static_cast<std::size_t>(rows) + top);
          centre.insert(centre.end(), column, column + cropRows);
        }
      }
    }
    const std::vector<double>& measured = whole ? data : centre;
    const Risked fine = risked(measured, cropRows, cropCols, channels, model, passes, request, cancellation);
    const Risked other = risked(measured, cropRows, cropCols, channels, model, coarse, request, cancellation);
    const double w = fineShare(fine, other);
    const auto run = [&](const Risked& measuredRun, const PoissonPasses& p) {
      return whole ? measuredRun.estimate : runPasses(data, rows, cols, channels, model, p, request, cancellation);
    };
    if (w == 1.0) {
      previous = run(fine, passes);
    } else if (w == 0.0) {
      previous = run(other, coarse);
    } else {
      previous = run(fine, passes);
      const std::vector<double> coarser = run(other, coarse);
      for (std::size_t k = 0; k < previous.size(); ++k) previous[k] = w * previous[k] + (1 - w) * coarser[k];
    }
  } else {
    previous = runPasses(data, rows, cols, channels, model, passes, passRequest, cancellation);
  }
  for (int c = 0; c < channels; ++c) {
    for (std::size_t k = 0; k < plane; ++k) previous[c * plane + k] += model[c].offset;
  }
  return previous;
}

}  // namespace kolt
