#include "kolt/stack/stack_denoiser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kolt/core/fixed_size.h"
#include "kolt/stack/plane_distance.h"
#include "kolt/filtering/collaborative_threshold.h"
#include "kolt/transforms/block_transform.h"
#include "kolt/transforms/dct8.h"
#include "kolt/transforms/fixed_pairs.h"
#include "kolt/transforms/group_transform.h"
#include "kolt/wiener/wiener_weights.h"

namespace kolt {

namespace {

constexpr int kMaxGroup = 64;
constexpr int kMaxChannels = 3;
// Reference columns per unit of work: fixed, so that the order in which the
// units' sums are added, and so the bits, do not depend on the thread count.
constexpr int kChunkColumns = 8;

int powerOfTwoAtMost(int n) {
  int g = 1;
  while (g * 2 <= n) g *= 2;
  return g;
}

struct Candidate {
  double distance;
  std::int32_t plane, col, row;
  bool operator<(const Candidate& o) const {
    if (distance != o.distance) return distance < o.distance;
    if (plane != o.plane) return plane < o.plane;
    if (col != o.col) return col < o.col;
    return row < o.row;
  }
};

// The planes a unit of work reads: `source[q]` is plane first + q of the
// matching image (channel 0), nullptr beyond the stack's ends; `data[q]` the
// filtered images (all channels), `guide[q]` the Wiener stage's pilot.
struct PlaneWindow {
  std::int64_t first = 0;
  std::vector<const double*> source, data, guide;
};

// Where a unit of work adds its groups: the 2 temporalRadius + 1 planes
// around the reference plane, columns col0 ... col0 + width - 1, numerators
// (channels) then weights (channels) for each plane.
struct UnitSums {
  std::int64_t col0 = 0, width = 0;
  std::vector<double> values;
};

// The k least candidates seen, in order.  The order is total (no two
// candidates are equal), so the list does not depend on the order in which
// candidates arrive.
class TopList {
 public:
  void reset(std::size_t k) {
    k_ = k;
    items_.clear();
  }
  // No candidate at or above this distance can enter.
  double bound(double threshold) const {
    if (items_.size() < k_) return threshold;
    return std::min(threshold, std::nextafter(items_.back().distance, INFINITY));
  }
  void offer(const Candidate& c) {
    if (items_.size() == k_) {
      if (k_ == 0 || !(c < items_.back())) return;
      items_.pop_back();
    }
    // Moved in from the back, where most entrants stop.
    items_.push_back(c);
    std::size_t i = items_.size() - 1;
    for (; i > 0 && c < items_[i - 1]; --i) items_[i] = items_[i - 1];
    items_[i] = c;
  }
  const std::vector<Candidate>& items() const { return items_; }

 private:
  std::size_t k_ = 0;
  std::vector<Candidate> items_;
};

class Worker {
 public:
  explicit Worker(const StackParams& p) : p_(p) {
    const int n = std::max(p.blockSize, p.wienerBlockSize);
    const std::size_t area = static_cast<std::size_t>(n) * n;
    for (auto* v : {&spectra_, &pilotSpectra_, &coefficients_, &pilotCoefficients_}) v->resize(area * kMaxGroup);
    block_.resize(area);
    scratch_.resize(2 * area);
    weights_.resize(area);
    const int reach = drift();
    visited_.assign(static_cast<std::size_t>(2 * reach + 1) * (2 * reach + 1), 0);
    reference_.resize(area);
  }

  int drift() const {
    return std::max(p_.searchRadius, p_.wienerSearchRadius) + p_.temporalRadius * p_.trackingRadius;
  }

  // The groups of the reference plane's block columns `cols` (grid
  // positions), all reference rows, added into `sums`.
  void runUnit(bool wiener, std::int64_t t, const PlaneWindow& window, const std::vector<std::int32_t>& rowGrid,
               const std::int32_t* cols, int colCount, UnitSums& sums) {
    const int n = wiener ? p_.wienerBlockSize : p_.blockSize;
    std::fill(sums.values.begin(), sums.values.end(), 0.0);
    for (int k = 0; k < colCount; ++k) {
      for (const std::int32_t r : rowGrid) {
        const int g = match(wiener, t, window, r, cols[k], n);
        if (wiener) {
          wienerGroup(window, g, n, sums);
        } else {
          thresholdGroup(window, g, n, sums);
        }
      }
    }
  }

 private:
  // Candidates of plane q of the window in the given boxes of block origins
  // around (r0, c0), each visited once; those below the threshold go to `out`.
  // The boxes are marked first, then each column's runs of marked origins are
  // measured in one call.
  void searchPlane(const PlaneWindow& w, int q, const double* ref, std::int32_t r0, std::int32_t c0, int n,
                   double threshold, const Candidate* centres, int centreCount, int radius, TopList& out,
                   TopList& group, const Candidate& self) {
    const double* image = w.source[q];
    const int reach = drift();
    const int side = 2 * reach + 1;
    const std::int64_t maxRow = p_.rows - n, maxCol = p_.cols - n;
    const std::int64_t plane = w.first + q;
    std::int64_t cLow = maxCol + 1, cHigh = -1;
    for (int k = 0; k < centreCount; ++k) {
      const std::int64_t rFirst = std::max<std::int64_t>({0, centres[k].row - radius, r0 - reach});
      const std::int64_t rLast = std::min<std::int64_t>({maxRow, centres[k].row + radius, r0 + reach});
      const std::int64_t cFirst = std::max<std::int64_t>({0, centres[k].col - radius, c0 - reach});
      const std::int64_t cLast = std::min<std::int64_t>({maxCol, centres[k].col + radius, c0 + reach});
      if (rFirst > rLast || cFirst > cLast) continue;
      cLow = std::min(cLow, cFirst);
      cHigh = std::max(cHigh, cLast);
      for (std::int64_t c = cFirst; c <= cLast; ++c) {
        char* mark = visited_.data() + (c - c0 + reach) * side + (rFirst - r0 + reach);
        std::fill(mark, mark + (rLast - rFirst + 1), char{1});
      }
    }
    const std::int64_t rLow = std::max<std::int64_t>(0, r0 - reach), rHigh = std::min<std::int64_t>(maxRow, r0 + reach);
    for (std::int64_t c = cLow; c <= cHigh; ++c) {
      char* column = visited_.data() + (c - c0 + reach) * side;
      const std::int64_t shift = reach - r0;  // column[r + shift] marks origin row r
      std::int64_t r = rLow;
      while (r <= rHigh) {
        if (!column[r + shift]) {
          ++r;
          continue;
        }
        std::int64_t end = r;
        while (end <= rHigh && column[end + shift]) column[shift + end++] = 0;
        const int count = static_cast<int>(end - r);
        distances_.resize(static_cast<std::size_t>(count));
        // A run's bound is the lists' as the run starts: a candidate rejected
        // by it could have entered neither.
        const double bound = std::max(out.bound(threshold), group.bound(threshold));
        planeDistances(ref, image + r + c * p_.rows, p_.rows, n, count, bound, distances_.data());
        for (int k = 0; k < count; ++k) {
          if (distances_[k] < bound) {
            const Candidate candidate{distances_[k], static_cast<std::int32_t>(plane), static_cast<std::int32_t>(c),
                                      static_cast<std::int32_t>(r + k)};
            out.offer(candidate);
            if (!(candidate.plane == self.plane && candidate.row == self.row && candidate.col == self.col)) {
              group.offer(candidate);
            }
          }
        }
        r = end;
      }
    }
  }

  // Fills members_ with the group of the reference block (r0, c0) of plane
  // t and returns its size.
  int match(bool wiener, std::int64_t t, const PlaneWindow& w, std::int32_t r0, std::int32_t c0, int n) {
    const int own = static_cast<int>(t - w.first);
    // The first stage matches on the noisy planes, the second on the pilot.
    const std::vector<const double*>& images = w.source;
    const PlaneWindow* search = &w;
    const double* origin = images[own] + r0 + std::int64_t{c0} * p_.rows;
    for (int b = 0; b < n; ++b) std::copy(origin + b * p_.rows, origin + b * p_.rows + n, reference_.data() + b * n);
    const double* ref = reference_.data();
    const double threshold = wiener ? p_.wienerMatchThreshold * n * n : p_.matchThreshold;
    const int maxGroup = wiener ? p_.wienerMaxGroupSize : p_.maxGroupSize;
    const int radius = wiener ? p_.wienerSearchRadius : p_.searchRadius;
    const Candidate self{0, static_cast<std::int32_t>(t), c0, r0};
    // Each plane's list only keeps the positions the next plane's search
    // starts from; every candidate also goes straight to the group's list.
    const std::size_t keep = static_cast<std::size_t>(p_.trackedMatches);
    // The reference leads its group whatever ties it has (and whatever the threshold).
    group_.reset(static_cast<std::size_t>(maxGroup));
    group_.offer({-1, self.plane, c0, r0});
    own_.reset(keep);
    searchPlane(*search, own, ref, r0, c0, n, threshold, &self, 1, radius, own_, group_, self);
    for (const int direction : {-1, 1}) {
      // Each plane's search starts from the best positions of the last plane that had any.
      centres_.assign(own_.items().begin(), own_.items().end());
      if (centres_.empty()) centres_.push_back(self);
      for (int d = 1; d <= p_.temporalRadius; ++d) {
        const int q = own + direction * d;
        if (q < 0 || q >= static_cast<int>(images.size()) || images[q] == nullptr) break;
        tracked_.reset(keep);
        const int count = static_cast<int>(centres_.size());
        searchPlane(*search, q, ref, r0, c0, n, threshold, centres_.data(), count, p_.trackingRadius, tracked_, group_,
                    self);
        if (!tracked_.items().empty()) centres_.assign(tracked_.items().begin(), tracked_.items().end());
      }
    }
    const std::vector<Candidate>& all = group_.items();
    const int g = powerOfTwoAtMost(static_cast<int>(all.size()));
    members_.assign(all.begin(), all.begin() + g);
    return g;
  }

  void extract(const double* image, const Candidate& m, int n, double* block) const {
    // Row-major block: element a * n + b is row a, column b.
    for (int b = 0; b < n; ++b) {
      const double* source = image + m.row + (std::int64_t{m.col} + b) * p_.rows;
      for (int a = 0; a < n; ++a) block[a * n + b] = source[a];
    }
  }

  const double* planeData(const PlaneWindow& w, const std::vector<const double*>& images, const Candidate& m,
                          int ch) const {
    return images[static_cast<std::size_t>(m.plane - w.first)] + ch * p_.rows * p_.cols;
  }

  static void groupForward(double* x, double* y, int g, int area, double* scratch) {
    if (area == 64) {
      haarForwardBatch<64>(x, y, g);
    } else if (area == 144) {
      haarForwardBatch<144>(x, y, g);
    } else {
      for (int k = 0; k < area; ++k) {
        for (int j = 0; j < g; ++j) scratch[j] = x[j * area + k];
        haarForward(scratch, scratch + kMaxGroup, g);
        for (int j = 0; j < g; ++j) y[j * area + k] = scratch[kMaxGroup + j];
      }
    }
  }

  static void groupInverse(double* x, double* y, int g, int area, double* scratch) {
    if (area == 64) {
      haarInverseBatch<64>(x, y, g);
    } else if (area == 144) {
      haarInverseBatch<144>(x, y, g);
    } else {
      for (int k = 0; k < area; ++k) {
        for (int j = 0; j < g; ++j) scratch[j] = x[j * area + k];
        haarInverse(scratch, scratch + kMaxGroup, g);
        for (int j = 0; j < g; ++j) y[j * area + k] = scratch[kMaxGroup + j];
      }
    }
  }

  void spatialForward(const double* block, double* spectrum, int n) {
    switch (p_.transform) {
      case StackTransform::twoLevelPair: forwardFixedPairTransform<false, double>(block, scratch_.data(), spectrum); break;
      case StackTransform::threeLevelPair: forwardFixedPairTransform<true, double>(block, scratch_.data(), spectrum); break;
      case StackTransform::matrix:
        forwardBlockTransform<kRuntimeSize, double>(block, p_.forwardMatrix, BlockSide<kRuntimeSize>(n),
                                                    scratch_.data(), spectrum);
        break;
    }
  }

  void spatialInverse(const double* spectrum, double* block, int n) {
    switch (p_.transform) {
      case StackTransform::twoLevelPair: inverseFixedPairTransform<false, double>(spectrum, scratch_.data(), block); break;
      case StackTransform::threeLevelPair: inverseFixedPairTransform<true, double>(spectrum, scratch_.data(), block); break;
      case StackTransform::matrix:
        inverseBlockTransform<kRuntimeSize, double>(spectrum, p_.inverseMatrix, BlockSide<kRuntimeSize>(n),
                                                    scratch_.data(), block);
        break;
    }
  }

  // The orthonormal DCT of a row-major block (8 by the fast butterflies).
  void dctForward(const double* block, double* spectrum, int n) {
    if (n == 8) {
      double* t = scratch_.data();
      dct8ForwardBatch<8>(block, t);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) t[64 + j * 8 + i] = t[i * 8 + j];
      dct8ForwardBatch<8>(t + 64, spectrum);
    } else {
      forwardBlockTransform<kRuntimeSize, double>(block, p_.wienerDct, BlockSide<kRuntimeSize>(n), scratch_.data(),
                                                  spectrum);
    }
  }

  void dctInverse(const double* spectrum, double* block, int n) {
    if (n == 8) {
      double* t = scratch_.data();
      dct8InverseBatch<8>(spectrum, t);
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) t[64 + j * 8 + i] = t[i * 8 + j];
      dct8InverseBatch<8>(t + 64, block);
    } else {
      inverseBlockTransform<kRuntimeSize, double>(spectrum, p_.wienerDct, BlockSide<kRuntimeSize>(n), scratch_.data(),
                                                  block);
    }
  }

  // Adds member m's filtered block of channel ch, each pixel weighted by weights_.
  void aggregate(const PlaneWindow& w, const Candidate& m, int ch, const double* block, int n, bool clip,
                 UnitSums& sums) const {
    const std::int64_t planeSize = sums.width * p_.rows;
    const std::int64_t q = m.plane - w.first;
    double* numerator = sums.values.data() + (q * 2 * p_.channels + ch) * planeSize;
    double* weight = numerator + p_.channels * planeSize;
    for (int b = 0; b < n; ++b) {
      const std::int64_t offset = m.row + (m.col + b - sums.col0) * p_.rows;
      for (int a = 0; a < n; ++a) {
        double v = block[a * n + b];
        if (clip) {
          v = v > 1.0 ? 1.0 : v;
          v = v < 0.0 ? 0.0 : v;
        }
        const double wk = weights_[a * n + b];
        numerator[offset + a] += wk * v;
        weight[offset + a] += wk;
      }
    }
  }

  void thresholdGroup(const PlaneWindow& w, int g, int n, UnitSums& sums) {
    const int area = n * n;
    double means[kMaxGroup], meanCoefficients[kMaxGroup];
    for (int ch = 0; ch < p_.channels; ++ch) {
      for (int j = 0; j < g; ++j) {
        extract(planeData(w, w.data, members_[j], ch), members_[j], n, block_.data());
        double sum = 0;
        for (int k = 0; k < area; ++k) sum += block_[k];
        means[j] = sum / area;
        for (int k = 0; k < area; ++k) block_[k] -= means[j];
        spatialForward(block_.data(), spectra_.data() + j * area, n);
      }
      groupForward(spectra_.data(), coefficients_.data(), g, area, scratch_.data());
      haarForward(means, meanCoefficients, g);
      const double base = std::sqrt(2 * std::log(static_cast<double>(area))) * p_.sigmas[ch] * p_.thresholdFactor;
      double kept = 1.0 + zeroInside(coefficients_.data(), g * area, zeroingBound(base));
      kept += zeroInside(meanCoefficients + 1, g - 1, zeroingBound(base / n));
      groupInverse(coefficients_.data(), spectra_.data(), g, area, scratch_.data());
      haarInverse(meanCoefficients, means, g);
      for (int k = 0; k < area; ++k) weights_[k] = p_.window[k] / kept;
      for (int j = 0; j < g; ++j) {
        spatialInverse(spectra_.data() + j * area, block_.data(), n);
        for (int k = 0; k < area; ++k) block_[k] += means[j];
        aggregate(w, members_[j], ch, block_.data(), n, true, sums);
      }
    }
  }

  void wienerGroup(const PlaneWindow& w, int g, int n, UnitSums& sums) {
    const int area = n * n;
    for (int ch = 0; ch < p_.channels; ++ch) {
      for (int j = 0; j < g; ++j) {
        extract(planeData(w, w.guide, members_[j], ch), members_[j], n, block_.data());
        dctForward(block_.data(), pilotSpectra_.data() + j * area, n);
        extract(planeData(w, w.data, members_[j], ch), members_[j], n, block_.data());
        dctForward(block_.data(), spectra_.data() + j * area, n);
      }
      groupForward(pilotSpectra_.data(), pilotCoefficients_.data(), g, area, scratch_.data());
      groupForward(spectra_.data(), coefficients_.data(), g, area, scratch_.data());
      const double s2 = p_.sigmas[ch] * p_.sigmas[ch];
      double squares = 0;
      for (int i = 0; i < g * area; ++i) {
        const double P2 = pilotCoefficients_[i] * pilotCoefficients_[i];
        // No noise: every weight is 1 (P^2 / P^2 would be 0 / 0 where P = 0).
        const double weight = s2 > 0 ? P2 / (P2 + s2) : 1.0;
        coefficients_[i] *= weight;
        squares += weight * weight;
      }
      const double groupWeight = 1.0 / std::max(squares, kLeastWeightSum);
      groupInverse(coefficients_.data(), spectra_.data(), g, area, scratch_.data());
      for (int k = 0; k < area; ++k) weights_[k] = p_.wienerWindow[k] * groupWeight;
      for (int j = 0; j < g; ++j) {
        dctInverse(spectra_.data() + j * area, block_.data(), n);
        aggregate(w, members_[j], ch, block_.data(), n, false, sums);
      }
    }
  }

  const StackParams& p_;
  std::vector<double> spectra_, pilotSpectra_, coefficients_, pilotCoefficients_, block_, scratch_, weights_;
  std::vector<char> visited_;
  TopList own_, tracked_, group_;
  std::vector<Candidate> members_, centres_;
  std::vector<double> reference_, distances_;
};

}  // namespace

std::string stackParamsError(const StackParams& p) {
  const auto positive = [](std::int64_t v) { return v >= 1; };
  if (!positive(p.rows) || !positive(p.cols)) return "rows and cols must be at least 1";
  if (p.channels < 1 || p.channels > kMaxChannels) return "channels must be from 1 to 3";
  for (int c = 0; c < p.channels; ++c) {
    if (!(p.sigmas[c] >= 0) || !std::isfinite(p.sigmas[c])) return "sigmas must be finite and at least 0";
  }
  if (p.temporalRadius < 0 || p.temporalRadius > 16) return "temporalRadius must be from 0 to 16";
  if (p.trackedMatches < 1 || p.trackedMatches > 16) return "trackedMatches must be from 1 to 16";
  if (p.trackingRadius < 0 || p.trackingRadius > 16) return "trackingRadius must be from 0 to 16";
  if (p.blockSize < 1 || p.blockSize > 16 || p.blockSize > p.rows || p.blockSize > p.cols) {
    return "blockSize must be from 1 to 16 and fit the plane";
  }
  if (p.transform != StackTransform::matrix && p.blockSize != 8) return "blockSize must be 8 on the fixed pairs";
  if (p.transform == StackTransform::matrix && (p.forwardMatrix == nullptr || p.inverseMatrix == nullptr)) {
    return "forwardMatrix and inverseMatrix must be given for the matrix transform";
  }
  if (p.window == nullptr) return "window must be given";
  if (p.refStep < 1 || p.refStep > p.blockSize) return "refStep must be from 1 to blockSize";
  if (p.searchRadius < 0 || p.searchRadius > 64) return "searchRadius must be from 0 to 64";
  if (p.maxGroupSize < 1 || p.maxGroupSize > kMaxGroup) return "maxGroupSize must be from 1 to 64";
  if (!(p.matchThreshold >= 0)) return "matchThreshold must be at least 0";
  if (!(p.thresholdFactor >= 0) || !std::isfinite(p.thresholdFactor)) return "thresholdFactor must be finite, >= 0";
  if (p.stages != 1 && p.stages != 2) return "stages must be 1 or 2";
  if (p.stages == 2) {
    if (p.wienerBlockSize < 1 || p.wienerBlockSize > 16 || p.wienerBlockSize > p.rows || p.wienerBlockSize > p.cols) {
      return "wienerBlockSize must be from 1 to 16 and fit the plane";
    }
    if (p.wienerWindow == nullptr) return "wienerWindow must be given";
    if (p.wienerBlockSize != 8 && p.wienerDct == nullptr) return "wienerDct must be given for blocks other than 8";
    if (p.wienerRefStep < 1 || p.wienerRefStep > p.wienerBlockSize) return "wienerRefStep must be from 1 to wienerBlockSize";
    if (p.wienerSearchRadius < 0 || p.wienerSearchRadius > 64) return "wienerSearchRadius must be from 0 to 64";
    if (p.wienerMaxGroupSize < 1 || p.wienerMaxGroupSize > kMaxGroup) return "wienerMaxGroupSize must be from 1 to 64";
    if (!(p.wienerMatchThreshold >= 0)) return "wienerMatchThreshold must be at least 0";
  }
  if (p.threads < 1) return "threads must be at least 1";
  if (p.firstIndex < 0) return "firstIndex must be at least 0";
  if (p.firstKept < 0 || p.lastKept < p.firstKept) return "firstKept must be at least 0 and lastKept at least firstKept";
  return "";
}

struct StackStream::State {
  struct Plane {
    std::vector<double> noisy;
    std::vector<SumPiece> pilotSums;  // numerators then weights, per channel, by block
    std::vector<double> pilot;
    std::vector<SumPiece> outSums;
  };

  explicit State(const StackParams& params) : p(params) {
    if (const std::string error = stackParamsError(p); !error.empty()) throw std::invalid_argument(error);
    planeSize = p.rows * p.cols;
    for (int i = 0; i < p.threads; ++i) workers.emplace_back(std::make_unique<Worker>(p));
  }

  StackParams p;
  std::int64_t planeSize = 0;
  std::map<std::int64_t, Plane> planes;
  std::int64_t count = 0, next1 = 0, nextPilot = 0, next2 = 0, nextOut = 0;
  bool finished = false;
  std::deque<std::vector<double>> ready;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<UnitSums> unitSums;
  // A part of a stack (stackPartSums) keeps apart the pieces of the planes
  // whose first reference plane lies before its own first, partFirst.
  bool part = false;
  std::int64_t partFirst = 0;

  // One reference plane of a stage: units of kChunkColumns reference columns,
  // taken in order by the threads; each unit's sums are added as soon as the
  // units before it are, so the order of the additions (and the bits) is the
  // units' whatever the thread count.  Only the caller's thread checks the
  // cancellation.
  bool runReferencePlane(bool wiener, std::int64_t t, const CancellationCheck& cancellation) {
    const int n = wiener ? p.wienerBlockSize : p.blockSize;
    const int step = wiener ? p.wienerRefStep : p.refStep;
    const std::vector<std::int32_t> rowGrid = gridPositions(p.rows - n + 1, step);
    const std::vector<std::int32_t> colGrid = gridPositions(p.cols - n + 1, step);
    const int Tr = p.temporalRadius;
    PlaneWindow window;
    window.first = t - Tr;
    for (std::int64_t s = t - Tr; s <= t + Tr; ++s) {
      const auto it = planes.find(s);
      const bool present = s >= 0 && s < count && it != planes.end();
      window.source.push_back(present ? it->second.noisy.data() : nullptr);
      window.data.push_back(present ? it->second.noisy.data() : nullptr);
      window.guide.push_back(present && wiener ? it->second.pilot.data() : nullptr);
    }
    if (wiener) window.source = window.guide;
    const int reach = workers[0]->drift();
    const std::int64_t units = (static_cast<std::int64_t>(colGrid.size()) + kChunkColumns - 1) / kChunkColumns;
    const int threadCount = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(workers.size()), units));
    const int planesSpanned = 2 * Tr + 1;
    // Two buffers a thread: one filling while the other waits its turn.
    unitSums.resize(static_cast<std::size_t>(2 * threadCount));
    std::vector<int> freeBuffers;
    for (int i = static_cast<int>(unitSums.size()) - 1; i >= 0; --i) freeBuffers.push_back(i);
    std::map<std::int64_t, int> waiting;  // finished units not yet added: unit -> buffer
    std::int64_t nextUnit = 0, added = 0;
    bool stop = false;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable bufferFreed;

    const auto compute = [&](std::int64_t u, UnitSums& sums, Worker& worker) {
      const std::size_t begin = static_cast<std::size_t>(u * kChunkColumns);
      const int colCount = static_cast<int>(std::min<std::size_t>(kChunkColumns, colGrid.size() - begin));
      sums.col0 = std::max<std::int64_t>(0, colGrid[begin] - reach);
      const std::int64_t end = std::min<std::int64_t>(p.cols, colGrid[begin + colCount - 1] + n + reach);
      sums.width = end - sums.col0;
      sums.values.resize(static_cast<std::size_t>(planesSpanned * 2 * p.channels * sums.width * p.rows));
      worker.runUnit(wiener, t, window, rowGrid, colGrid.data() + begin, colCount, sums);
    };
    const auto run = [&](int thread) {
      Worker& worker = *workers[static_cast<std::size_t>(thread)];
      for (;;) {
        std::int64_t u = 0;
        int buffer = 0;
        {
          std::unique_lock<std::mutex> guard(lock);
          bufferFreed.wait(guard, [&] { return stop || nextUnit >= units || !freeBuffers.empty(); });
          if (stop || nextUnit >= units) return;
          u = nextUnit++;
          buffer = freeBuffers.back();
          freeBuffers.pop_back();
        }
        try {
          compute(u, unitSums[static_cast<std::size_t>(buffer)], worker);
        } catch (...) {
          std::lock_guard<std::mutex> guard(lock);
          if (!failure) failure = std::current_exception();
          stop = true;
          bufferFreed.notify_all();
          return;
        }
        std::lock_guard<std::mutex> guard(lock);
        waiting[u] = buffer;
        for (auto it = waiting.find(added); it != waiting.end(); it = waiting.find(added)) {
          addUnit(wiener, t, window.first, unitSums[static_cast<std::size_t>(it->second)]);
          freeBuffers.push_back(it->second);
          waiting.erase(it);
          ++added;
        }
        bufferFreed.notify_all();
        if (thread == 0 && cancellation.cancelled != nullptr && cancellation.cancelled(cancellation.context)) {
          stop = true;
          bufferFreed.notify_all();
          return;
        }
      }
    };
    if (cancellation.cancelled != nullptr && cancellation.cancelled(cancellation.context)) return false;
    std::vector<std::thread> threads;
    for (int i = 1; i < threadCount; ++i) threads.emplace_back(run, i);
    run(0);
    for (auto& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
    return added == units;
  }

  // The piece of `pieces` that block's reference planes add into.  The
  // pieces before it are added together at once where they are all there is
  // (memory: two pieces a plane at most).
  std::vector<double>& pieceOf(std::vector<SumPiece>& pieces, std::int64_t block, std::int64_t plane) {
    if (!pieces.empty() && pieces.back().block == block) return pieces.back().values;
    const std::int64_t firstReference = std::max<std::int64_t>(0, p.firstIndex + plane - p.temporalRadius);
    if (pieces.size() >= 2 && (!part || firstReference >= partFirst)) {
      std::vector<double>& sum = pieces[0].values;
      const std::vector<double>& last = pieces[1].values;
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = sum[i] + last[i];
      pieces[0].block = pieces[1].block;
      pieces.pop_back();
    }
    pieces.push_back({block, std::vector<double>(static_cast<std::size_t>(2 * p.channels * planeSize), 0.0)});
    return pieces.back().values;
  }

  void addUnit(bool wiener, std::int64_t t, std::int64_t firstPlane, const UnitSums& sums) {
    const std::int64_t unitPlane = sums.width * p.rows;
    const std::int64_t block = (p.firstIndex + t) / kSumBlockPlanes;
    for (int q = 0; q < 2 * p.temporalRadius + 1; ++q) {
      const std::int64_t s = firstPlane + q;
      if (s < 0 || s >= count) continue;
      const auto it = planes.find(s);
      if (it == planes.end()) continue;
      std::vector<double>& target = pieceOf(wiener ? it->second.outSums : it->second.pilotSums, block, s);
      for (int k = 0; k < 2 * p.channels; ++k) {
        const double* from = sums.values.data() + (q * 2 * p.channels + k) * unitPlane;
        double* to = target.data() + k * planeSize + sums.col0 * p.rows;
        for (std::int64_t i = 0; i < unitPlane; ++i) to[i] += from[i];
      }
    }
  }

  std::vector<double> quotient(const std::vector<SumPiece>& pieces) const {
    return foldedEstimate(pieces, p.channels, planeSize);
  }

  bool advance(const CancellationCheck& cancellation) {
    const int Tr = p.temporalRadius;
    const auto within = [&](std::int64_t next, std::int64_t limit, bool allDone) {
      return next < count && (next + Tr < limit || allDone);
    };
    // What the kept planes need: final sums from the second stage's
    // references within r of them, which read the pilot within 2 r, whose
    // sums come from the first stage's references within 3 r.
    const auto needed = [&](std::int64_t s, int reach) {
      return s >= p.firstKept - std::int64_t{reach} * Tr && (s - std::int64_t{reach} * Tr <= p.lastKept);
    };
    const auto zeros = [&] { return std::vector<double>(static_cast<std::size_t>(p.channels * planeSize), 0.0); };
    const int firstReach = p.stages == 2 ? 3 : 1, pilotReach = p.stages == 2 ? 2 : 0;
    while (within(next1, count, finished)) {
      if (needed(next1, firstReach) && !runReferencePlane(false, next1, cancellation)) return false;
      ++next1;
    }
    while (within(nextPilot, next1, finished && next1 == count)) {
      Plane& plane = planes[nextPilot];
      plane.pilot = needed(nextPilot, pilotReach) ? quotient(plane.pilotSums) : zeros();
      std::vector<SumPiece>().swap(plane.pilotSums);
      if (p.stages == 1) ready.push_back(plane.pilot);
      ++nextPilot;
    }
    if (p.stages == 2) {
      while (within(next2, nextPilot, finished && nextPilot == count)) {
        if (needed(next2, 1) && !runReferencePlane(true, next2, cancellation)) return false;
        ++next2;
      }
      while (within(nextOut, next2, finished && next2 == count)) {
        Plane& plane = planes[nextOut];
        ready.push_back(needed(nextOut, 0) ? quotient(plane.outSums) : zeros());
        std::vector<SumPiece>().swap(plane.outSums);
        ++nextOut;
      }
    } else {
      next2 = nextOut = nextPilot;
    }
    // A plane is needed while a reference plane within reach of it is still
    // to come in either stage, and until its own estimate is out.
    while (!planes.empty()) {
      const std::int64_t s = planes.begin()->first;
      if (s + Tr >= next2 || s >= nextOut) break;
      planes.erase(planes.begin());
    }
    return true;
  }
};

std::vector<double> foldedEstimate(const std::vector<SumPiece>& pieces, int channels, std::int64_t planeSize) {
  if (pieces.empty()) throw std::invalid_argument("foldedEstimate: a plane without sums");
  std::vector<double> sums = pieces[0].values;
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    const std::vector<double>& next = pieces[k].values;
    if (next.size() != sums.size() || !(pieces[k].block > pieces[k - 1].block)) {
      throw std::invalid_argument("foldedEstimate: pieces must be of one size and in block order");
    }
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = sums[i] + next[i];
  }
  if (sums.size() != static_cast<std::size_t>(2 * channels * planeSize)) {
    throw std::invalid_argument("foldedEstimate: pieces must hold 2 channels planes");
  }
  std::vector<double> out(static_cast<std::size_t>(channels * planeSize));
  for (int c = 0; c < channels; ++c) {
    const double* numerator = sums.data() + c * planeSize;
    const double* weight = sums.data() + (channels + c) * planeSize;
    for (std::int64_t i = 0; i < planeSize; ++i) out[c * planeSize + i] = numerator[i] / weight[i];
  }
  return out;
}

bool stackPartSums(const StackParams& params, bool wiener, const std::vector<const double*>& noisy,
                   const std::vector<const double*>& pilot, std::int64_t count, std::int64_t refFirst,
                   std::int64_t refLast, std::vector<StackPartPlane>& out, const CancellationCheck& cancellation) {
  StackStream::State s(params);
  const StackParams& p = s.p;
  const std::int64_t r = p.temporalRadius, first = p.firstIndex;
  const std::int64_t given = static_cast<std::int64_t>(noisy.size());
  if (wiener && (p.stages != 2 || pilot.size() != noisy.size())) {
    throw std::invalid_argument("stackPartSums: the second stage needs two stages and a pilot for every plane");
  }
  if (first < 0 || refFirst > refLast || refFirst < 0 || refLast >= count ||
      refFirst % kSumBlockPlanes != 0 || ((refLast + 1) % kSumBlockPlanes != 0 && refLast != count - 1)) {
    throw std::invalid_argument("stackPartSums: the references must lie in the stack and be whole blocks");
  }
  if (first > std::max<std::int64_t>(0, refFirst - r) || first + given < std::min(count, refLast + r + 1)) {
    throw std::invalid_argument("stackPartSums: the planes must hold every plane within reach of the references");
  }
  s.part = true;
  s.partFirst = refFirst;
  s.count = count - first;
  for (std::int64_t q = 0; q < given; ++q) {
    StackStream::State::Plane& plane = s.planes[q];
    plane.noisy.assign(noisy[q], noisy[q] + p.channels * s.planeSize);
    if (wiener) plane.pilot.assign(pilot[q], pilot[q] + p.channels * s.planeSize);
  }
  const std::int64_t lowest = std::max<std::int64_t>(0, refFirst - r), highest = std::min(count - 1, refLast + r);
  out.clear();
  // A plane whose reference planes all lie in the part is finished as soon
  // as its last one is done.
  const auto complete = [&](std::int64_t plane) {
    return std::max<std::int64_t>(0, plane - r) >= refFirst && std::min(count - 1, plane + r) <= refLast;
  };
  const auto release = [&](std::int64_t plane) {
    StackStream::State::Plane& entry = s.planes[plane - first];
    std::vector<SumPiece>& pieces = wiener ? entry.outSums : entry.pilotSums;
    StackPartPlane result;
    result.plane = plane;
    if (complete(plane)) {
      result.estimate = foldedEstimate(pieces, p.channels, s.planeSize);
      std::vector<SumPiece>().swap(pieces);
    } else {
      result.pieces = std::move(pieces);
    }
    out.push_back(std::move(result));
  };
  // A plane is given out once the part's last reference plane within its reach is done.
  std::int64_t next = lowest;
  for (std::int64_t t = refFirst; t <= refLast; ++t) {
    if (!s.runReferencePlane(wiener, t - first, cancellation)) return false;
    for (; next <= highest && std::min(count - 1, next + r) <= t; ++next) release(next);
  }
  for (; next <= highest; ++next) release(next);
  return true;
}

StackStream::StackStream(const StackParams& params) : state_(std::make_unique<State>(params)) {}
StackStream::~StackStream() = default;

bool StackStream::push(const double* plane, const CancellationCheck& cancellation) {
  State& s = *state_;
  if (s.finished) throw std::logic_error("StackStream::push after finish");
  State::Plane& entry = s.planes[s.count];
  entry.noisy.assign(plane, plane + s.p.channels * s.planeSize);
  ++s.count;
  return s.advance(cancellation);
}

bool StackStream::finish(const CancellationCheck& cancellation) {
  state_->finished = true;
  return state_->advance(cancellation);
}

bool StackStream::pop(std::vector<double>& plane) {
  if (state_->ready.empty()) return false;
  plane = std::move(state_->ready.front());
  state_->ready.pop_front();
  return true;
}

std::int64_t StackStream::planesIn() const { return state_->count; }
std::int64_t StackStream::planesHeld() const { return static_cast<std::int64_t>(state_->planes.size()); }

}  // namespace kolt
