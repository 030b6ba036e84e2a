#include "kolt/frontend/poisson_estimate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {
namespace {

constexpr int kBlockTiles = 4;      // 8 x 8 pixel blocks
constexpr int kLevels = 16;         // level bins of equal count, first fit
constexpr double kFlatShare = 0.3;  // flattest share of each bin measured, first fit
// Then the blocks whose side details are within one standard error of the
// noise the fit predicts, in this many bins: on 256 x 256 crops of 12
// photographs (3 noise draws, peaks 4 to 64) a was off by more than 10 % in
// 73 of 360 cases against 112 with the first fit alone, sqrt(b) by more
// than 20 % in 27 of 180 against 49 (the 8 x 8 fit alone, before the 6 x 6
// one was averaged in).
constexpr int kAcceptedLevels = 64;
constexpr int kRefinements = 3;
constexpr double kOutlier = 4.0;    // standard errors off the line
constexpr double kSaturatedShare = 1e-3;
constexpr std::size_t kMinSaturated = 16;
constexpr double kClipMargin = 3.0;

// A block's level, a mean square of details that finds whether it is flat
// (`select`, of selectDof values) and another that measures its noise
// (`measure`, of measureDof values), independent of the first under white
// noise so that choosing flat blocks does not bias the measure.
struct Block {
  double mean = 0;
  double select = 0;
  double measure = 0;
  int selectDof = 0, measureDof = 0;
  bool atLow = false, atHigh = false;
};

// The small blocks' side: an orthonormal basis of discrete polynomials of
// degree 0..5 along each axis; a block's coefficients of total degree 2 to 4
// find whether it is flat (12 values), those of degree 5 and more measure it
// (21 values, blind to any polynomial of degree 4 or less in the scene).
constexpr int kSmall = 6;
constexpr int kSmallSelectFrom = 2, kSmallMeasureFrom = 5;

using SmallBasis = std::array<std::array<double, kSmall>, kSmall>;  // [degree][position]

SmallBasis smallBasis() {
  SmallBasis q{};
  for (int k = 0; k < kSmall; ++k) {
    for (int x = 0; x < kSmall; ++x) q[k][x] = std::pow(x - (kSmall - 1) / 2.0, k);
    // Gram-Schmidt twice: the monomials of 6 points are far from orthogonal.
    for (int pass = 0; pass < 2; ++pass) {
      for (int j = 0; j < k; ++j) {
        double dot = 0;
        for (int x = 0; x < kSmall; ++x) dot += q[k][x] * q[j][x];
        for (int x = 0; x < kSmall; ++x) q[k][x] -= dot * q[j][x];
      }
    }
    double norm = 0;
    for (int x = 0; x < kSmall; ++x) norm += q[k][x] * q[k][x];
    for (int x = 0; x < kSmall; ++x) q[k][x] /= std::sqrt(norm);
  }
  return q;
}

struct Level {
  double mean = 0, variance = 0;
  double count = 0;  // diagonal details in the measure
};

struct Line {
  double a = 0, b = 0;
};

// A start no single level can move far: Theil-Sen (the median of the
// pairwise slopes, the intercept the median of the residuals).
Line medianLine(const std::vector<Level> &levels) {
  std::vector<double> slopes, residuals;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    for (std::size_t j = i + 1; j < levels.size(); ++j) {
      const double dm = levels[j].mean - levels[i].mean;
      if (dm > 0) slopes.push_back((levels[j].variance - levels[i].variance) / dm);
    }
  }
  const auto median = [](std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  Line line{slopes.empty() ? 0.0 : std::max(median(slopes), 0.0), 0};
  for (const Level &l : levels) residuals.push_back(l.variance - line.a * l.mean);
  line.b = std::max(median(residuals), 0.0);
  return line;
}

// Weighted least squares of variance on level from `start`, a and b kept
// >= 0; weights follow the variance of a mean of `count` squared details of
// a Gaussian, 2 var^2 / count, var from the previous fit (never from the
// measure itself, which would favour the levels that came out low).
Line fitLine(const std::vector<Level> &levels, const std::vector<char> &use, Line line) {
  for (int pass = 0; pass < 4; ++pass) {
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (!use[i]) continue;
      const Level &l = levels[i];
      const double model = std::max(line.a * l.mean + line.b, 1e-300 + 1e-9 * l.variance);
      const double w = l.count / (model * model);
      sw += w;
      sx += w * l.mean;
      sy += w * l.variance;
      sxx += w * l.mean * l.mean;
      sxy += w * l.mean * l.variance;
    }
    if (sw == 0) return line;
    const double det = sw * sxx - sx * sx;
    Line next;
    if (det > 1e-12 * sw * sxx) {
      next.a = (sw * sxy - sx * sy) / det;
      next.b = (sy - next.a * sx) / sw;
    } else {
      next = {0, sy / sw};
    }
    if (next.b < 0) next = {sxx > 0 ? std::max(sxy / sxx, 0.0) : 0.0, 0};
    if (next.a < 0) next = {0, std::max(sy / sw, 0.0)};
    line = next;
  }
  return line;
}

// The line through `levels` from a Theil-Sen start, levels more than
// kOutlier standard errors off it left out (`used` says how many stay).
Line robustLine(const std::vector<Level> &levels, int &used) {
  std::vector<char> use(levels.size(), 1);
  Line line = medianLine(levels);
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const double model = std::max(line.a * levels[i].mean + line.b, 1e-300);
      const double se = model * std::sqrt(2.0 / levels[i].count);
      const bool keep = std::fabs(levels[i].variance - model) <= kOutlier * se;
      changed = changed || keep != static_cast<bool>(use[i]);
      use[i] = keep;
    }
    if (std::count(use.begin(), use.end(), 1) < 3) std::fill(use.begin(), use.end(), 1);
    if (!changed && round > 0) break;
    line = fitLine(levels, use, line);
  }
  used = static_cast<int>(std::count(use.begin(), use.end(), 1));
  return line;
}

}  // namespace

PoissonGaussianEstimate estimatePoissonGaussian(std::span<const double> pixels, int rows, int cols) {
  return estimatePoissonGaussian(pixels, rows, cols, 1);
}

PoissonGaussianEstimate estimatePoissonGaussian(std::span<const double> pixels, int rows, int cols,
                                                std::int64_t planes) {
  if (planes < 1)
    throw std::invalid_argument("estimating a and b needs at least one image, got " + std::to_string(planes));
  if (rows < 16 || cols < 16) {
    throw std::invalid_argument("estimating a and b needs an image of at least 16 x 16 pixels, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  }
  const auto ur = static_cast<std::size_t>(rows);
  const std::size_t planeSize = ur * static_cast<std::size_t>(cols);
  if (pixels.size() != planeSize * static_cast<std::size_t>(planes)) {
    throw std::invalid_argument("estimating a and b needs rows x cols pixels per image, got " +
                                std::to_string(pixels.size()));
  }
  double low = pixels[0], high = pixels[0];
  for (std::size_t k = 0; k < pixels.size(); ++k) {
    if (!std::isfinite(pixels[k])) {
      throw std::invalid_argument("estimating a and b needs finite pixels; pixel (" + std::to_string(k % ur) + ", " +
                                  std::to_string(k % planeSize / ur) + ")" +
                                  (planes > 1 ? " of image " + std::to_string(k / planeSize) : std::string()) +
                                  " is not");
    }
    low = std::min(low, pixels[k]);
    high = std::max(high, pixels[k]);
  }
  if (low == high) throw std::invalid_argument("estimating a and b needs an image that is not constant");
  std::size_t nLow = 0, nHigh = 0;
  for (double v : pixels) {
    nLow += v == low;
    nHigh += v == high;
  }
  const auto saturated = [&](std::size_t n) {
    return n >= kMinSaturated && static_cast<double>(n) >= kSaturatedShare * static_cast<double>(pixels.size());
  };
  PoissonGaussianEstimate out;
  out.clippedHigh = saturated(nHigh);
  const bool manyLow = saturated(nLow);

  // 8 x 8 blocks of 2 x 2 Haar tiles: side details find, diagonal ones measure.
  const int tileRows = rows / 2, tileCols = cols / 2;
  const int blockRows = tileRows / kBlockTiles, blockCols = tileCols / kBlockTiles;
  const std::size_t planeBlocks = static_cast<std::size_t>(blockRows) * static_cast<std::size_t>(blockCols);
  std::vector<Block> haar(planeBlocks * static_cast<std::size_t>(planes));
  for (std::int64_t t = 0; t < planes; ++t) {
    const auto px = [&](int i, int j) {
      return pixels[static_cast<std::size_t>(t) * planeSize + static_cast<std::size_t>(i) +
                    static_cast<std::size_t>(j) * ur];
    };
    for (int tj = 0; tj < blockCols * kBlockTiles; ++tj) {
      for (int ti = 0; ti < blockRows * kBlockTiles; ++ti) {
        const double p = px(2 * ti, 2 * tj), q = px(2 * ti, 2 * tj + 1);
        const double r = px(2 * ti + 1, 2 * tj), s = px(2 * ti + 1, 2 * tj + 1);
        const double h = (p + q - r - s) * 0.5, v = (p - q + r - s) * 0.5, d = (p - q - r + s) * 0.5;
        Block &block = haar[static_cast<std::size_t>(t) * planeBlocks + static_cast<std::size_t>(ti / kBlockTiles) +
                            static_cast<std::size_t>(tj / kBlockTiles) * static_cast<std::size_t>(blockRows)];
        block.mean += (p + q + r + s) * 0.25;
        block.select += (h * h + v * v) * 0.5;
        block.measure += d * d;
        ++block.measureDof;
        block.atLow = block.atLow || std::min({p, q, r, s}) == low;
        block.atHigh = block.atHigh || std::max({p, q, r, s}) == high;
      }
    }
  }
  for (Block &b : haar) {
    b.mean /= b.measureDof;
    b.select /= b.measureDof;
    b.measure /= b.measureDof;
    b.selectDof = 2 * b.measureDof;
  }

  // 6 x 6 blocks in the discrete polynomial basis (see kSmall).
  const SmallBasis basis = smallBasis();
  const int smallRows = rows / kSmall, smallCols = cols / kSmall;
  std::vector<Block> small;
  small.reserve(static_cast<std::size_t>(smallRows) * static_cast<std::size_t>(smallCols) *
                static_cast<std::size_t>(planes));
  for (std::int64_t t = 0; t < planes; ++t) {
    for (int bj = 0; bj < smallCols; ++bj) {
      for (int bi = 0; bi < smallRows; ++bi) {
        Block block;
        double x[kSmall][kSmall], half[kSmall][kSmall];  // [column][row]; then [column][row degree]
        for (int j = 0; j < kSmall; ++j) {
          for (int i = 0; i < kSmall; ++i) {
            const double v = pixels[static_cast<std::size_t>(t) * planeSize +
                                    static_cast<std::size_t>(bi * kSmall + i) +
                                    static_cast<std::size_t>(bj * kSmall + j) * ur];
            x[j][i] = v;
            block.mean += v;
            block.atLow = block.atLow || v == low;
            block.atHigh = block.atHigh || v == high;
          }
          for (int u = 0; u < kSmall; ++u) {
            double c = 0;
            for (int i = 0; i < kSmall; ++i) c += basis[u][i] * x[j][i];
            half[j][u] = c;
          }
        }
        for (int u = 0; u < kSmall; ++u) {
          for (int w = 0; w < kSmall; ++w) {
            double c = 0;
            for (int j = 0; j < kSmall; ++j) c += basis[w][j] * half[j][u];
            if (u + w >= kSmallMeasureFrom) {
              block.measure += c * c;
              ++block.measureDof;
            } else if (u + w >= kSmallSelectFrom) {
              block.select += c * c;
              ++block.selectDof;
            }
          }
        }
        block.mean /= kSmall * kSmall;
        block.select /= block.selectDof;
        block.measure /= block.measureDof;
        small.push_back(block);
      }
    }
  }

  // The fit, leaving out the blocks at the clips `excludeLow` says, and
  // those whose mean lies within kClipMargin noise deviations (by `near`,
  // the fit before) of a clip: their noise is cut though no pixel shows it.
  const auto fit = [&](const std::vector<Block> &blocks, bool excludeLow, const PoissonGaussian &near,
                       PoissonGaussianEstimate &result) {
    std::vector<const Block *> kept;
    for (const Block &b : blocks) {
      if ((out.clippedHigh && b.atHigh) || (excludeLow && b.atLow)) continue;
      const double sd = std::sqrt(std::max(near.gain * b.mean + near.readNoiseVariance, 0.0));
      if ((out.clippedHigh && high - b.mean < kClipMargin * sd) || (excludeLow && b.mean - low < kClipMargin * sd)) {
        continue;
      }
      kept.push_back(&b);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Block *x, const Block *y) { return x->mean < y->mean; });
    std::vector<Level> levels;
    int measured = 0;
    const std::size_t n = kept.size();
    const int bins = static_cast<int>(std::min<std::size_t>(kLevels, n / 8));
    for (int l = 0; l < bins; ++l) {
      std::vector<const Block *> bin(kept.begin() + static_cast<std::ptrdiff_t>(n * l / bins),
                                     kept.begin() + static_cast<std::ptrdiff_t>(n * (l + 1) / bins));
      std::stable_sort(bin.begin(), bin.end(), [](const Block *x, const Block *y) { return x->select < y->select; });
      const std::size_t take =
          std::max<std::size_t>(2, static_cast<std::size_t>(kFlatShare * static_cast<double>(bin.size())));
      Level level;
      for (std::size_t i = 0; i < std::min(take, bin.size()); ++i) {
        level.mean += bin[i]->mean * bin[i]->measureDof;
        level.variance += bin[i]->measure * bin[i]->measureDof;
        level.count += bin[i]->measureDof;
        ++measured;
      }
      level.mean /= level.count;
      level.variance /= level.count;
      levels.push_back(level);
    }
    // Everything near a clip: the fit before stands.
    if (levels.empty()) return;
    int used = 0;
    Line line = robustLine(levels, used);
    // The blocks as flat as noise of the fitted line would leave them (their
    // side details' mean square, of 2 x tiles values, within one standard
    // error of it), binned by level again: flat images give far more than
    // the fixed share, textured ones fewer.
    for (int round = 0; round < kRefinements; ++round) {
      std::vector<const Block *> flat;
      for (const Block *b : kept) {
        const double model = line.a * b->mean + line.b;
        if (b->select <= model * (1 + std::sqrt(2.0 / b->selectDof))) flat.push_back(b);
      }
      const int accepted = static_cast<int>(std::min<std::size_t>(kAcceptedLevels, flat.size() / 8));
      if (accepted < kLevels) break;
      std::vector<Level> finer;
      for (int l = 0; l < accepted; ++l) {
        Level level;
        for (std::size_t i = flat.size() * l / accepted; i < flat.size() * (l + 1) / accepted; ++i) {
          level.mean += flat[i]->mean * flat[i]->measureDof;
          level.variance += flat[i]->measure * flat[i]->measureDof;
          level.count += flat[i]->measureDof;
        }
        level.mean /= level.count;
        level.variance /= level.count;
        finer.push_back(level);
      }
      line = robustLine(finer, used);
      measured = static_cast<int>(flat.size());
    }
    result.model = PoissonGaussian{line.a, line.b, 0.0};
    result.levels = used;
    result.blocks = measured;
  };
  // Counts hold zeros without any clipping; a low end elsewhere, or zeros
  // piled up above the ones under read noise, is a clip.
  const bool counts =
      low == 0 && std::all_of(pixels.begin(), pixels.end(), [](double v) { return v == std::floor(v); });
  const auto ones = static_cast<std::size_t>(std::count(pixels.begin(), pixels.end(), 1.0));
  const auto estimate = [&](const std::vector<Block> &blocks) {
    PoissonGaussianEstimate e;
    e.clippedHigh = out.clippedHigh;
    fit(blocks, false, PoissonGaussian{0, 0, 0}, e);
    if (e.clippedHigh) fit(blocks, false, e.model, e);
    const bool pileUp = nLow > ones && e.model.readNoiseVariance > 0.25 * e.model.gain * e.model.gain;
    if (manyLow && (!counts || pileUp)) {
      e.clippedLow = true;
      for (int pass = 0; pass < 2; ++pass) fit(blocks, true, e.model, e);
    }
    return e;
  };
  out = estimate(haar);
  const PoissonGaussianEstimate fine = estimate(small);
  out.smallBlocks = fine.blocks;
  // The two measures see partly different details of partly different
  // blocks, so their errors are partly independent: their mean (a, and
  // sqrt(b)) is the estimate. One that found no level leaves the other.
  if (out.levels == 0) {
    out.model = fine.model;
    out.clippedLow = fine.clippedLow;
  } else if (fine.levels > 0) {
    const double rootB =
        0.5 * (std::sqrt(out.model.readNoiseVariance) + std::sqrt(fine.model.readNoiseVariance));
    out.model = PoissonGaussian{0.5 * (out.model.gain + fine.model.gain), rootB * rootB, 0.0};
    out.clippedLow = out.clippedLow || fine.clippedLow;
  }
  return out;
}

}  // namespace kolt
