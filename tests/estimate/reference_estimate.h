#pragma once
// A slow, plain version of the whole estimate that works on image positions:
// every block position is computed up front, windows are ranges of image rows
// and columns, and the band is a range of rows.  No ring of slots, no cache
// indices, no visited flags.  It uses the same spatial and group transforms
// and the same arithmetic, so the production routines must match it bit for bit.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "estimate_fixture.h"
#include "kolt/core/precision.h"
#include "kolt/transforms/block_transform.h"
#include "kolt/transforms/fixed_pairs.h"
#include "kolt/transforms/group_transform.h"

namespace kolt::test {

struct ReferenceOptions {
  SpatialTransform transform = SpatialTransform::matrix;
  bool prefiltered = false;
  bool suppliedGroups = false;
  bool reciprocalMeanThreshold = false;  // the 7 x 7 and 11 x 11 routines
};

struct ReferenceEstimate {
  std::vector<double> output;
  std::vector<Visit> visits;
  // Smallest | |transformed mean| - meanThreshold | / meanThreshold over every
  // tested transformed mean: how close the mean threshold came to mattering.
  double closestMeanGap = INFINITY;
};

class ReferenceEstimator {
 public:
  ReferenceEstimator(const Problem& problem, ReferenceOptions options)
      : pb_(problem), p_(problem.params()), opt_(options) {
    n_ = p_.blockSize;
    area_ = n_ * n_;
    H_ = p_.rows - n_ + 1;
    W_ = p_.cols - n_ + 1;
    R_ = p_.searchRadius;
    S_ = 2 * R_ + 1;
  }

  ReferenceEstimate run() {
    computeBlocks();
    const std::size_t pixels = static_cast<std::size_t>(p_.rows) * p_.cols;
    result_.output.assign(pixels, 0.0);
    weight_.assign(pixels, 0.0);
    const int G = p_.maxGroupSize;
    listDist_.assign(G, kEmpty);
    listPos_.assign(G, Pos{});

    int rowCounter = p_.refStep - 1;
    step_ = p_.refStep;
    for (int r = 0; r < H_; ++r) {
      ++rowCounter;
      if (!(rowCounter >= step_ || r == H_ - 1)) continue;
      rowCounter = 0;
      int previous = 0;
      int colCounter = step_ - 1;
      for (int c = 0; c < W_; ++c) {
        ++colCounter;
        if (!(colCounter >= step_ || c == W_ - 1)) continue;
        const int g = match(r, c, previous);
        const double kept = threshold(g);
        aggregate(g, kept);
        result_.visits.push_back({r, c, g, kept, step_});
        previous = g;
        colCounter = 0;
      }
    }
    for (std::size_t i = 0; i < pixels; ++i) result_.output[i] = result_.output[i] / weight_[i];
    return result_;
  }

 private:
  struct Pos {
    int x = 0, y = 0;
  };
  struct Block {
    double mean = 0;
    std::vector<double> spectrum;
    std::vector<bool> listed;
  };
  static constexpr double kEmpty = 1048576.0;

  Block& at(Pos q) { return blocks_[static_cast<std::size_t>(q.x) * W_ + q.y]; }

  void forward(const double* in, double* out) {
    std::vector<double> scratch(area_);
    if (opt_.transform == SpatialTransform::matrix) {
      forwardBlockTransform(in, p_.forwardMatrix, BlockSide<kRuntimeSize>(n_), scratch.data(), out);
    } else if (opt_.transform == SpatialTransform::twoLevelPair) {
      forwardFixedPairTransform<false>(in, scratch.data(), out);
    } else {
      forwardFixedPairTransform<true>(in, scratch.data(), out);
    }
  }

  void inverse(const double* in, double* out) {
    std::vector<double> scratch(area_);
    if (opt_.transform == SpatialTransform::matrix) {
      inverseBlockTransform(in, p_.inverseMatrix, BlockSide<kRuntimeSize>(n_), scratch.data(), out);
    } else if (opt_.transform == SpatialTransform::twoLevelPair) {
      inverseFixedPairTransform<false>(in, scratch.data(), out);
    } else {
      inverseFixedPairTransform<true>(in, scratch.data(), out);
    }
  }

  void computeBlocks() {
    blocks_.assign(static_cast<std::size_t>(std::max(H_, 0)) * std::max(W_, 0), Block{});
    const Extended prefilter = static_cast<Extended>(p_.noiseSigma) * static_cast<Extended>(p_.prefilterFactor);
    for (int x = 0; x < H_; ++x) {
      for (int y = 0; y < W_; ++y) {
        std::vector<double> pixels(area_);
        Extended sum = 0;
        for (int a = 0; a < n_; ++a) {
          for (int b = 0; b < n_; ++b) {
            pixels[a * n_ + b] = p_.image[(x + a) + static_cast<std::size_t>(y + b) * p_.rows];
            sum += pixels[a * n_ + b];
          }
        }
        const Extended mean = sum / area_;
        for (double& v : pixels) v = static_cast<double>(v - mean);
        Block& block = at({x, y});
        block.spectrum.assign(area_, 0.0);
        forward(pixels.data(), block.spectrum.data());
        block.mean = static_cast<double>(mean);
        block.listed.assign(area_, false);
        for (int k = 0; k < area_; ++k) {
          const Extended t = prefilter * static_cast<Extended>(p_.thresholdScale[k]);
          const Extended v = block.spectrum[k];
          block.listed[k] = v > t || v < -t;
        }
      }
    }
  }

  bool distance(Pos ref, Pos cand, double bound, Extended& D) {
    const Block& A = at(ref);
    const Block& B = at(cand);
    const Extended d = static_cast<Extended>(A.mean) - B.mean;
    D = d * d * static_cast<Extended>(area_);
    for (int k = 0; k < area_; ++k) {
      if (opt_.prefiltered) {
        if (!A.listed[k] && !B.listed[k]) continue;
        const Extended a = A.listed[k] ? A.spectrum[k] : 0.0;
        const Extended b = B.listed[k] ? B.spectrum[k] : 0.0;
        D += (a - b) * (a - b);
      } else {
        const Extended diff = static_cast<Extended>(A.spectrum[k]) - B.spectrum[k];
        D += diff * diff;
      }
    }
    return D < static_cast<Extended>(bound);
  }

  void evaluate(Pos ref, Pos cand) {
    if (cand.x == ref.x && cand.y == ref.y) return;
    const int G = p_.maxGroupSize;
    const double bound = p_.matchThreshold > listDist_[0] ? listDist_[0] : p_.matchThreshold;
    Extended D;
    if (!distance(ref, cand, bound, D)) return;
    if (G == 1) return;
    listDist_[0] = static_cast<double>(D);
    listPos_[0] = cand;
    ++inserted_;
    for (int i = 0; i < G - 2 && listDist_[i + 1] > listDist_[i]; ++i) {
      std::swap(listDist_[i], listDist_[i + 1]);
      std::swap(listPos_[i], listPos_[i + 1]);
    }
  }

  int match(int r, int c, int previous) {
    const int G = p_.maxGroupSize;
    std::fill(listDist_.begin(), listDist_.end(), kEmpty);
    inserted_ = 0;
    const Pos ref{r, c};
    const int bandTop = std::max(0, r - R_), bandBottom = std::min(H_ - 1, r + R_);
    if (c % p_.fullSearchPeriod == 0) {
      for (int x = bandTop; x <= bandBottom; ++x) {
        for (int y = std::max(0, c - R_); y <= std::min(W_ - 1, c + R_); ++y) evaluate(ref, {x, y});
      }
    } else {
      // Rows within predictiveRadius of the member that are in the band and
      // do not pass an end of the ring (the member's slot is x mod bandRows).
      const int pr = p_.predictiveRadius;
      std::vector<Pos> queue;
      std::vector<bool> queued(blocks_.size(), false);
      for (int j = 0; j < previous; ++j) {
        const Pos m = listPos_[G - 1 - j];
        const int slot = m.x % S_;
        const int low = std::max({bandTop, m.x - pr, m.x - slot});
        const int high = std::min({bandBottom, m.x + pr, m.x + (S_ - 1 - slot)});
        for (int y = std::max(0, m.y + step_ - pr); y <= std::min(W_ - 1, m.y + step_ + pr); ++y) {
          for (int x = low; x <= high; ++x) {
            const std::size_t key = static_cast<std::size_t>(x) * W_ + y;
            if (!queued[key]) {
              queued[key] = true;
              queue.push_back({x, y});
            }
          }
        }
      }
      for (const Pos q : queue) evaluate(ref, q);
    }
    listDist_[G - 1] = 0.0;
    listPos_[G - 1] = ref;
    // Slots that received a candidate, counted from the reference's neighbour.
    const int filled = std::min(inserted_, G - 1);
    int matchCount = 1;
    for (int i = G - 2; i >= G - 1 - filled; --i) {
      if (!(listDist_[i] < p_.matchThreshold)) break;
      ++matchCount;
    }
    int g = 1;
    while (g * 2 <= matchCount && g < 64) g *= 2;
    return g;
  }

  void groupForward(std::vector<double> v, double* out, int g) {
    if (opt_.suppliedGroups) {
      groupMatrixForward(pb_.groupForward[g - 1].data(), v.data(), out, g);
    } else {
      haarForward(v.data(), out, g);
    }
  }
  void groupInverse(std::vector<double> v, double* out, int g) {
    if (opt_.suppliedGroups) {
      groupMatrixInverse(pb_.groupInverse[g - 1].data(), v.data(), out, g);
    } else {
      haarInverse(v.data(), out, g);
    }
  }

  double threshold(int g) {
    const int G = p_.maxGroupSize;
    members_.assign(g, Pos{});
    for (int j = 0; j < g; ++j) members_[j] = listPos_[G - 1 - j];
    // coefficients[k][j] after the group transform
    std::vector<std::vector<double>> coefficients(area_, std::vector<double>(g));
    for (int k = 0; k < area_; ++k) {
      std::vector<double> gather(g);
      for (int j = 0; j < g; ++j) gather[j] = at(members_[j]).spectrum[k];
      groupForward(gather, coefficients[k].data(), g);
    }
    std::vector<double> means(g), transformedMeans(g);
    for (int j = 0; j < g; ++j) means[j] = at(members_[j]).mean;
    groupForward(means, transformedMeans.data(), g);

    const Extended base = std::sqrt(2 * std::log(static_cast<Extended>(area_))) * static_cast<Extended>(p_.noiseSigma) *
                          static_cast<Extended>(p_.thresholdFactor);
    double kept = 1.0;
    std::vector<bool> keptFlag(area_, false);
    for (int k = 0; k < area_; ++k) {
      const Extended t = base * static_cast<Extended>(p_.thresholdScale[k]);
      for (int j = 0; j < g; ++j) {
        const Extended v = coefficients[k][j];
        if (-t < v && v < t) {
          coefficients[k][j] = 0.0;
        } else {
          kept += 1;
          keptFlag[k] = true;
        }
      }
    }
    const Extended tMean =
        opt_.reciprocalMeanThreshold ? base * static_cast<Extended>(1.0 / n_) : base / static_cast<Extended>(n_);
    for (int j = 1; j < g; ++j) {
      const Extended v = transformedMeans[j];
      const double gap = static_cast<double>(std::fabs(std::fabs(v) - tMean) / tMean);
      if (gap < result_.closestMeanGap) result_.closestMeanGap = gap;
      if (-tMean < v && v < tMean) {
        transformedMeans[j] = 0.0;
      } else {
        kept += 1;
      }
    }
    step_ = kept < p_.stepSwitchCount ? n_ - 1 : p_.refStep;

    filteredMeans_.assign(g, 0.0);
    groupInverse(transformedMeans, filteredMeans_.data(), g);
    std::vector<double> spectra(static_cast<std::size_t>(g) * area_, 0.0);
    for (int k = 0; k < area_; ++k) {
      if (!keptFlag[k]) continue;
      std::vector<double> column(g);
      groupInverse(coefficients[k], column.data(), g);
      for (int j = 0; j < g; ++j) spectra[static_cast<std::size_t>(j) * area_ + k] = column[j];
    }
    blocksOut_.assign(static_cast<std::size_t>(g) * area_, 0.0);
    for (int j = 0; j < g; ++j) {
      inverse(spectra.data() + static_cast<std::size_t>(j) * area_,
              blocksOut_.data() + static_cast<std::size_t>(j) * area_);
    }
    return kept;
  }

  void aggregate(int g, double kept) {
    const Extended reciprocal = 1 / static_cast<Extended>(kept);
    std::vector<double> w(area_);
    for (int k = 0; k < area_; ++k)
      w[k] = static_cast<double>(reciprocal * static_cast<Extended>(p_.aggregationWindow[k]));
    for (int j = 0; j < g; ++j) {
      const Pos m = members_[j];
      for (int a = 0; a < n_; ++a) {
        for (int b = 0; b < n_; ++b) {
          const int k = a * n_ + b;
          const std::size_t e = (m.x + a) + static_cast<std::size_t>(m.y + b) * p_.rows;
          double v = static_cast<double>(static_cast<Extended>(blocksOut_[static_cast<std::size_t>(j) * area_ + k]) +
                                         filteredMeans_[j]);
          if (v > 1.0) {
            v = 1.0;
          } else if (v < 0.0) {
            v = 0.0;
          }
          result_.output[e] = static_cast<double>(result_.output[e] + static_cast<Extended>(w[k]) * v);
          weight_[e] = static_cast<double>(weight_[e] + static_cast<Extended>(w[k]));
        }
      }
    }
  }

  const Problem& pb_;
  DenoiseParams p_;
  ReferenceOptions opt_;
  int n_, area_, H_, W_, R_, S_;
  int step_ = 0;
  int inserted_ = 0;
  std::vector<Block> blocks_;
  std::vector<double> listDist_;
  std::vector<Pos> listPos_;
  std::vector<Pos> members_;
  std::vector<double> filteredMeans_, blocksOut_;
  std::vector<double> weight_;
  ReferenceEstimate result_;
};

inline ReferenceEstimate referenceEstimate(const Problem& problem, ReferenceOptions options) {
  return ReferenceEstimator(problem, options).run();
}

}  // namespace kolt::test
