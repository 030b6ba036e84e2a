#include "kolt/stack/stack_denoiser.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <cstdlib>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "kolt/core/fixed_size.h"
#include "kolt/core/vector4.h"
#include "kolt/stack/plane_distance.h"
#include "kolt/filtering/collaborative_threshold.h"
#include "kolt/filtering/fast_group_kernels.h"
#include "kolt/matching/line_screen.h"
#include "kolt/matching/match_list.h"
#include "kolt/transforms/block_transform.h"
#include "kolt/transforms/dct8.h"
#include "kolt/transforms/fixed_pairs.h"
#include "kolt/transforms/group_transform.h"
#include "kolt/wiener/wiener_weights.h"

namespace kolt {

namespace {

using line_screen::kFloatLanes;
using line_screen::kRunColumns;
using line_screen::kRunStep;

constexpr int kMaxGroup = 64;
constexpr int kMaxChannels = 3;
// Reference columns per unit of work: fixed, so that the order in which the
// units' sums are added, and so the bits, do not depend on the thread count.
constexpr int kChunkColumns = 8;
// Reference rows the own-plane search by offset takes together: the lists
// of a band of a run's columns stay in the caches through the offsets.
constexpr std::ptrdiff_t kOwnBand = 24;
// Pixels around a reference's search area that its still test covers too:
// the larger the area, the sharper the test (measured on moving sequences:
// 16 loses at most 0.06 dB, at sigma 50; 8 up to 0.05 at 25; none up to 0.12).
constexpr int kStillMargin = 16;
// The reference block itself may differ by up to this times what the noise
// alone gives (or stillFactor, if larger): a small feature moving over a flat area (stars) hardly moves the
// area's sum.  Measured on a sequence of stars at sigma 50: 1.5 keeps 0.1 dB
// of the 0.25 an average over them loses; 1.2 keeps 0.2 but costs still
// scenes 0.1 to 0.26 dB.
constexpr double kBlockStillFactor = 1.5;
// A plane counts as still for none of a reference plane's blocks unless it
// does for this share of them: a scene that moves almost everywhere has
// patches of texture faint enough to pass the test, and an average there
// blurs what the tracked groups keep (a brick wall moving by sub-pixel steps
// at sigma 50 lost 1.0 dB; its planes passed for 0 to 8 % of the blocks).
constexpr double kStillShare = 0.25;
// A plane is matched in float when its largest magnitude lies in this range
// (or is 0): below, squares lose bits to float's subnormals; above, they may
// overflow.  As the single-image second stage does.
constexpr double kFloatLargest = 0x1p40, kFloatSmallest = 0x1p-40;
// planeShifts compares means over squares of this side, and takes a shift
// where it beats its start by this many times the spread the noise gives:
// measured on moving and still sequences (sigma 10 to 50), 1.5 leaves every
// still scene's result as it was, where 1 cost them up to 0.03 dB and 2 or 4
// missed a step of a pixel at sigma 50 (4: -0.6 dB on a panned clock).
constexpr int kShiftBox = 4;
constexpr double kShiftTolerance = 1.5;

// Floats before and after a plane's matching image: the own-plane screen
// reads whole vectors past a column's end and forms its candidates' lines
// shifted by up to a search radius before the plane's start.
constexpr std::int64_t kMatchPad = 128;

// Channel 0 of a plane in float, for matching, from kMatchPad on, or nothing
// when it lies outside float's comfortable range.
std::vector<float> matchingImage(const double* plane, std::int64_t size) {
  double largest = 0;
  for (std::int64_t i = 0; i < size; ++i) largest = std::max(largest, std::abs(plane[i]));
  if (largest > kFloatLargest || (largest != 0 && largest < kFloatSmallest)) return {};
  std::vector<float> image(static_cast<std::size_t>(size + 2 * kMatchPad), 0.0f);
  std::copy(plane, plane + size, image.begin() + kMatchPad);
  return image;
}

// The largest float below `bound` (a float distance is below the bound
// exactly when it is at most this).
float floatBelow(double bound) {
  const float f = static_cast<float>(bound);
  if (static_cast<double>(f) < bound) return f;
  // One step of the bits down for positive values (infinity included), the library call otherwise.
  if (f > 0) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) - 1);
  return std::nextafter(f, -INFINITY);
}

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

// A whole-pixel shift between two planes: plane q's pixel (i + rows, j +
// cols) shows what the reference plane's (i, j) does.
struct PlaneShift {
  int rows = 0, cols = 0;
};

// The planes a unit of work reads: `source[q]` is plane first + q of the
// matching image (channel 0), nullptr beyond the stack's ends, and match[q]
// the same in float (nullptr where the plane lies outside float's
// comfortable range: the double sums then); `data[q]` the filtered images
// (all channels), `guide[q]` the Wiener stage's pilot.
struct PlaneWindow {
  std::int64_t first = 0;
  std::vector<const double*> source, data, guide;
  std::vector<const float*> match;
  // Per reference grid position (row index + rowCount * column index): bit q
  // set where the window's plane q is still around it (see stillMasks).
  const std::uint64_t* still = nullptr;
  std::int64_t rowCount = 0;
  // The mean of the present planes (all channels), of the filtered images
  // and of the pilot: what a still group's members are taken from.
  const double* meanData = nullptr;
  const double* meanGuide = nullptr;
  // The same along each plane's shift (see planeShifts), where any is not 0:
  // still content seen through a pan or a drift.
  const std::uint64_t* shiftedStill = nullptr;
  const double* shiftedMeanData = nullptr;
  const double* shiftedMeanGuide = nullptr;
  const PlaneShift* shifts = nullptr;
};

// Where a unit of work adds its groups: the 2 temporalRadius + 1 planes
// around the reference plane, columns col0 ... col0 + width - 1, numerators
// (channels) then weights (channels) for each plane; after them the same for
// the still groups' estimates, which go to every present plane, and, where
// the planes are shifted, for those still along the shifts.
// Memory for large sums buffers, on huge pages where the system offers them
// on request: a group's blocks touch a page per column of each plane they
// reach, more pages than the translation buffers hold.
template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr std::size_t kPage = std::size_t{1} << 21;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + kPage - 1) / kPage * kPage;
    void* p = std::aligned_alloc(kPage, bytes);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__)
    madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const { return true; }
};

// A unit's columns lie an odd number of cache lines apart: a block's
// columns then fall in different cache sets, where rows a power of two
// apart would put them all in one.
inline std::int64_t unitStride(std::int64_t rows) {
  const std::int64_t lines = (rows + 7) / 8;
  return 8 * (lines % 2 == 0 ? lines + 1 : lines);
}

struct UnitSums {
  std::int64_t col0 = 0, width = 0, stride = 0;
  std::vector<double, LargePageAllocator<double>> values;
  bool anyStill = false, anyShifted = false;
};

// The k least candidates seen.  The order is total (no two candidates are
// equal), so the list does not depend on the order in which candidates
// arrive.  A short list (the tracked positions) is kept in order by
// insertion, a long one (a group) as a heap with its worst on top, sorted
// when taken: an entrant then costs a few steps, not a shift of half the list.
class TopList {
 public:
  // The next double up: one step of the bits for finite values from 0 on
  // (every distance), the library call otherwise (the reference's -1).
  static double nextUp(double d) {
    if (d >= 0 && d < INFINITY) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) + 1);
    return std::nextafter(d, INFINITY);
  }
  void reset(std::size_t k) {
    k_ = k;
    items_.clear();
    limit_ = INFINITY;
    sorted_ = true;
  }
  // No candidate at or above this distance can enter.
  double bound(double threshold) const { return std::min(threshold, limit_); }
  // Whether offer could keep a candidate at distance d (it keeps what it is
  // offered, threshold or not).
  bool mayEnter(double d) const { return d < limit_; }
  void offer(const Candidate& c) {
    if (k_ > kShort) {
      offerToHeap(c);
      return;
    }
    if (items_.size() == k_) {
      if (k_ == 0 || !(c < items_.back())) return;
      items_.pop_back();
    }
    // Moved in from the back, where most entrants stop.
    items_.push_back(c);
    std::size_t i = items_.size() - 1;
    for (; i > 0 && c < items_[i - 1]; --i) items_[i] = items_[i - 1];
    items_[i] = c;
    // Equal distances may still enter, by position.
    if (items_.size() == k_) limit_ = nextUp(items_.back().distance);
  }
  // The kept candidates, best first.
  const std::vector<Candidate>& items() {
    if (!sorted_) std::sort_heap(items_.begin(), items_.end());
    sorted_ = true;
    return items_;
  }

 private:
  static constexpr std::size_t kShort = 4;
  void offerToHeap(const Candidate& c) {
    if (sorted_) std::make_heap(items_.begin(), items_.end());
    sorted_ = false;
    if (items_.size() < k_) {
      items_.push_back(c);
      std::push_heap(items_.begin(), items_.end());
    } else {
      if (!(c < items_.front())) return;
      std::pop_heap(items_.begin(), items_.end());
      items_.back() = c;
      std::push_heap(items_.begin(), items_.end());
    }
    if (items_.size() == k_) limit_ = nextUp(items_.front().distance);
  }

  std::size_t k_ = 0;
  std::vector<Candidate> items_;
  double limit_ = INFINITY;
  bool sorted_ = true;
};

// Multiplies each coefficient by its Wiener weight P^2 / (P^2 + s2) (1 where
// s2 is 0: P^2 / P^2 would be 0 / 0 where P = 0) and returns the weights'
// sum of squares: four lanes, added (0 + 2) + (1 + 3), then the tail.
KOLT_FAST_CLONES double applyWienerWeights(const double* pilot, double* coefficients, int count, double s2) {
  const Double4 noise{s2, s2, s2, s2}, one{1.0, 1.0, 1.0, 1.0};
  Double4 squares{0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const Double4 p = load4(pilot + i);
    const Double4 p2 = p * p;
    const Double4 weight = s2 > 0 ? p2 / (p2 + noise) : one;
    store4(coefficients + i, load4(coefficients + i) * weight);
    squares += weight * weight;
  }
  double total = (squares[0] + squares[2]) + (squares[1] + squares[3]);
  for (; i < count; ++i) {
    const double p2 = pilot[i] * pilot[i];
    const double weight = s2 > 0 ? p2 / (p2 + s2) : 1.0;
    coefficients[i] *= weight;
    total += weight * weight;
  }
  return total;
}

// A reference's group: the reference first, then the best candidates by
// (distance, position).  Lists of 16 and more (both stages' default groups)
// take the single image's buffered match list on float distances, keyed by
// the candidate's place in the reference's reach (an order that is that of
// plane, column, row): measured on the stack, 4 to 9 % less time than sorted
// insertion, which shorter lists keep.  Either way the kept set is the best
// of all offered.
class GroupList {
 public:
  static constexpr int kBuffered = 16;  // capacities from this on

  void reset(int capacity, const Candidate& self, std::int64_t firstPlane, int reach, double threshold) {
    buffered_ = capacity >= kBuffered;
    self_ = self;
    first_ = firstPlane;
    reach_ = reach;
    side_ = 2 * std::int64_t{reach} + 1;
    if (buffered_) {
      slots_.resize(static_cast<std::size_t>(MatchList<float>::bufferSize(capacity)));
      list_.reset(slots_.data(), capacity, 0, threshold);
    } else {
      short_.reset(static_cast<std::size_t>(capacity));
      // The reference leads its group whatever ties it has (and whatever the threshold).
      short_.offer({-1, self.plane, self.col, self.row});
    }
  }
  // No candidate at or above this distance can enter.
  double bound(double threshold) const {
    return buffered_ ? TopList::nextUp(list_.limit()) : short_.bound(threshold);
  }
  void offer(const Candidate& c) {
    if (!buffered_) {
      short_.offer(c);
    } else if (c.distance <= list_.limit()) {
      const std::int64_t key = ((c.plane - first_) * side_ + (c.col - self_.col + reach_)) * side_ +
                               (c.row - self_.row + reach_);
      // Float sums are floats already; a double one (a plane outside float's
      // range) is ordered by its float, ties by place.
      list_.offer(static_cast<float>(c.distance), static_cast<std::int32_t>(key));
    }
  }
  // The members, the reference first, then by (distance, position).
  void members(std::vector<Candidate>& out) {
    if (!buffered_) {
      const std::vector<Candidate>& all = short_.items();
      out.assign(all.begin(), all.end());
      return;
    }
    const int count = list_.finish();
    out.assign(1, self_);
    for (int i = 1; i < count; ++i) {
      const std::int64_t key = list_.member(i);
      const std::int64_t row = key % side_, col = key / side_ % side_, plane = key / side_ / side_;
      out.push_back({0, static_cast<std::int32_t>(first_ + plane), static_cast<std::int32_t>(self_.col + col - reach_),
                     static_cast<std::int32_t>(self_.row + row - reach_)});
    }
  }

 private:
  bool buffered_ = false;
  Candidate self_{};
  std::int64_t first_ = 0, reach_ = 0, side_ = 1;
  TopList short_;
  MatchList<float> list_;
  std::vector<MatchList<float>::Slot> slots_;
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
    reference_.resize(area);
    floatReference_.resize(area);
    window_ = columnOrder(p.window, p.blockSize);
    unitScale_.assign(area, 1.0);
    batch_.resize(8 * kMaxGroup);
    keptFlags_.resize(area);
    if (p.stages == 2) wienerWindow_ = columnOrder(p.wienerWindow, p.wienerBlockSize);
  }

  // A row-major n x n table in the blocks' column order.
  static std::vector<double> columnOrder(const double* table, int n) {
    std::vector<double> out(static_cast<std::size_t>(n) * n);
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) out[static_cast<std::size_t>(b * n + a)] = table[a * n + b];
    return out;
  }

  int drift() const {
    return std::max(p_.searchRadius, p_.wienerSearchRadius) + p_.temporalRadius * p_.trackingRadius;
  }

  // The groups of the reference plane's block columns `cols` (grid
  // positions), all reference rows, added into `sums`.
  void runUnit(bool wiener, std::int64_t t, const PlaneWindow& window, const std::vector<std::int32_t>& rowGrid,
               const std::int32_t* cols, std::int64_t firstColumn, int colCount, UnitSums& sums) {
    const int n = wiener ? p_.wienerBlockSize : p_.blockSize;
    std::fill(sums.values.begin(), sums.values.end(), 0.0);
    // A float own plane is searched a run of columns at a time, by offset.
    const bool byOffset = p_.ownPlaneByOffset && window.match[static_cast<std::size_t>(t - window.first)] != nullptr;
    for (int k0 = 0; k0 < colCount; k0 += kRunColumns) {
      const int kc = std::min(kRunColumns, colCount - k0);
      if (byOffset) matchOwnRun(wiener, t, window, rowGrid, cols + k0, kc, n);
      for (int k = k0; k < k0 + kc; ++k) {
        for (std::size_t i = 0; i < rowGrid.size(); ++i) {
          const std::int32_t r = rowGrid[i];
          const std::int64_t bit = static_cast<std::int64_t>(i) + window.rowCount * (firstColumn + k);
          stillBits_ = window.still == nullptr ? 0 : window.still[bit];
          shiftedBits_ = window.shiftedStill == nullptr ? 0 : window.shiftedStill[bit];
          int g = 0;
          if (byOffset) {
            const std::size_t at = static_cast<std::size_t>(k - k0) * rowGrid.size() + i;
            takeReference(window, t, r, cols[k], n);
            g = track(wiener, t, window, r, cols[k], n, runOwn_[at], runGroup_[at]);
          } else {
            g = match(wiener, t, window, r, cols[k], n);
          }
          if (wiener) {
            wienerGroup(window, g, n, sums);
          } else {
            thresholdGroup(window, g, n, sums);
          }
        }
      }
    }
  }

 private:
  // Candidates of plane q of the window in the given boxes of block origins
  // around (r0, c0), each visited once; those below the threshold go to `out`.
  // Column by column, each column's boxes merged into runs of rows; the
  // distances of all of them at once (eight at a time, from anywhere), then
  // each candidate decided in that order against the lists as they stand.
  void searchPlane(const PlaneWindow& w, int q, const double* ref, std::int32_t r0, std::int32_t c0, int n,
                   double threshold, const Candidate* centres, int centreCount, int radius, TopList& out,
                   GroupList& group, const Candidate& self) {
    const double* image = w.source[q];
    const float* floatImage = w.match[q];
    const bool inFloat = floatImage != nullptr && w.match[static_cast<std::size_t>(self.plane - w.first)] != nullptr;
    const int reach = drift();
    const std::int64_t maxRow = p_.rows - n, maxCol = p_.cols - n;
    const std::int64_t plane = w.first + q;
    std::int64_t cLow = maxCol + 1, cHigh = -1;
    boxes_.clear();
    for (int k = 0; k < centreCount; ++k) {
      const std::int64_t rFirst = std::max<std::int64_t>({0, centres[k].row - radius, r0 - reach});
      const std::int64_t rLast = std::min<std::int64_t>({maxRow, centres[k].row + radius, r0 + reach});
      const std::int64_t cFirst = std::max<std::int64_t>({0, centres[k].col - radius, c0 - reach});
      const std::int64_t cLast = std::min<std::int64_t>({maxCol, centres[k].col + radius, c0 + reach});
      if (rFirst > rLast || cFirst > cLast) continue;
      cLow = std::min(cLow, cFirst);
      cHigh = std::max(cHigh, cLast);
      boxes_.push_back({rFirst, rLast, cFirst, cLast});
    }
    origins_.clear();
    originRows_.clear();
    originCols_.clear();
    for (std::int64_t c = cLow; c <= cHigh; ++c) {
      // The boxes over this column, by first row (insertion: a handful).
      spans_.clear();
      for (const Box& box : boxes_) {
        if (box.cFirst > c || box.cLast < c) continue;
        spans_.push_back({box.rFirst, box.rLast});
        for (std::size_t i = spans_.size() - 1; i > 0 && spans_[i].first < spans_[i - 1].first; --i) {
          std::swap(spans_[i], spans_[i - 1]);
        }
      }
      for (std::size_t i = 0; i < spans_.size();) {
        std::int64_t first = spans_[i].first, last = spans_[i].second;
        for (++i; i < spans_.size() && spans_[i].first <= last + 1; ++i) last = std::max(last, spans_[i].second);
        for (std::int64_t r = first; r <= last; ++r) {
          origins_.push_back(r + c * p_.rows);
          originRows_.push_back(static_cast<std::int32_t>(r));
          originCols_.push_back(static_cast<std::int32_t>(c));
        }
      }
    }
    const int count = static_cast<int>(origins_.size());
    distances_.resize(static_cast<std::size_t>(count));
    if (inFloat) {
      planeDistancesFloat(floatReference_.data(), floatImage, p_.rows, n, origins_.data(), count, distances_.data());
    } else {
      for (int k = 0; k < count; ++k) planeDistancesReference(ref, image + origins_[k], p_.rows, n, 1, &distances_[k]);
    }
    // A candidate at or above both lists' bounds could have entered neither.
    double bound = std::max(out.bound(threshold), group.bound(threshold));
    for (int k = 0; k < count; ++k) {
      if (!(distances_[k] < bound)) continue;
      const Candidate candidate{distances_[k], static_cast<std::int32_t>(plane), originCols_[k], originRows_[k]};
      if (out.mayEnter(candidate.distance)) out.offer(candidate);
      if (!(candidate.plane == self.plane && candidate.row == self.row && candidate.col == self.col)) {
        group.offer(candidate);
      }
      bound = std::max(out.bound(threshold), group.bound(threshold));
    }
  }

  // Fills members_ with the group of the reference block (r0, c0) of plane
  // t and returns its size.
  int match(bool wiener, std::int64_t t, const PlaneWindow& w, std::int32_t r0, std::int32_t c0, int n) {
    const int own = static_cast<int>(t - w.first);
    takeReference(w, t, r0, c0, n);
    const double threshold = wiener ? p_.wienerMatchThreshold * n * n : p_.matchThreshold;
    const int maxGroup = wiener ? p_.wienerMaxGroupSize : p_.maxGroupSize;
    const int radius = wiener ? p_.wienerSearchRadius : p_.searchRadius;
    const Candidate self{0, static_cast<std::int32_t>(t), c0, r0};
    // Each plane's list only keeps the positions the next plane's search
    // starts from; every candidate also goes straight to the group's list.
    // The reference leads its group whatever ties it has (and whatever the threshold).
    group_.reset(maxGroup, self, w.first, drift(), threshold);
    own_.reset(static_cast<std::size_t>(p_.trackedMatches));
    searchPlane(w, own, reference_.data(), r0, c0, n, threshold, &self, 1, radius, own_, group_, self);
    return track(wiener, t, w, r0, c0, n, own_, group_);
  }

  // The reference block (r0, c0) of plane t, in double and (a float plane) in float.
  void takeReference(const PlaneWindow& w, std::int64_t t, std::int32_t r0, std::int32_t c0, int n) {
    const std::size_t own = static_cast<std::size_t>(t - w.first);
    // The first stage matches on the noisy planes, the second on the pilot.
    const double* origin = w.source[own] + r0 + std::int64_t{c0} * p_.rows;
    for (int b = 0; b < n; ++b) std::copy(origin + b * p_.rows, origin + b * p_.rows + n, reference_.data() + b * n);
    if (const float* own32 = w.match[own]; own32 != nullptr) {
      const float* at = own32 + r0 + std::int64_t{c0} * p_.rows;
      for (int b = 0; b < n; ++b) std::copy(at + b * p_.rows, at + b * p_.rows + n, floatReference_.data() + b * n);
    }
  }

  // The rest of the group of reference (r0, c0) of plane t, whose own-plane
  // search left ownList (its best positions) and group: the still group, or
  // the tracked search through the other planes.  Fills members_ and
  // returns the group's size.
  int track(bool wiener, std::int64_t t, const PlaneWindow& w, std::int32_t r0, std::int32_t c0, int n,
            TopList& ownList, GroupList& group) {
    const int own = static_cast<int>(t - w.first);
    const std::vector<const double*>& images = w.source;
    const double threshold = wiener ? p_.wienerMatchThreshold * n * n : p_.matchThreshold;
    const Candidate self{0, static_cast<std::int32_t>(t), c0, r0};
    const std::size_t keep = static_cast<std::size_t>(p_.trackedMatches);
    if (stillPlanes(w, own)) return stillMembers(w, n, group);
    for (const int direction : {-1, 1}) {
      // Each plane's search starts from the best positions of the last plane that had any.
      centres_.assign(ownList.items().begin(), ownList.items().end());
      if (centres_.empty()) centres_.push_back(self);
      for (int d = 1; d <= p_.temporalRadius; ++d) {
        const int q = own + direction * d;
        if (q < 0 || q >= static_cast<int>(images.size()) || images[q] == nullptr) break;
        tracked_.reset(keep);
        const int count = static_cast<int>(centres_.size());
        searchPlane(w, q, reference_.data(), r0, c0, n, threshold, centres_.data(), count, p_.trackingRadius, tracked_,
                    group, self);
        if (!tracked_.items().empty()) centres_.assign(tracked_.items().begin(), tracked_.items().end());
      }
    }
    group.members(members_);
    const int g = powerOfTwoAtMost(static_cast<int>(members_.size()));
    members_.resize(static_cast<std::size_t>(g));
    return g;
  }

  // The own-plane searches of the references on columns cols[0 ... kc - 1]
  // (kc at most kRunColumns) of plane t, every reference row, into
  // runOwn_ and runGroup_ (column c's row i at c rows + i): one pass over
  // each offset of the search window, whose float sums the column's
  // references share (and a regular run's columns their common lines).
  // Each offset's sums are compared with every reference's cut at once;
  // only the few that pass reach the lists, which keep the best of all
  // offered whatever the order, so they end as a search reference by
  // reference would leave them.
  void matchOwnRun(bool wiener, std::int64_t t, const PlaneWindow& w, const std::vector<std::int32_t>& rowGrid,
                   const std::int32_t* cols, int kc, int n) {
    const float* image = w.match[static_cast<std::size_t>(t - w.first)];
    const double threshold = wiener ? p_.wienerMatchThreshold * n * n : p_.matchThreshold;
    const int maxGroup = wiener ? p_.wienerMaxGroupSize : p_.maxGroupSize;
    const int radius = wiener ? p_.wienerSearchRadius : p_.searchRadius;
    const std::size_t keep = static_cast<std::size_t>(p_.trackedMatches);
    const std::int64_t rows = p_.rows, blockRows = p_.rows - n + 1, blockCols = p_.cols - n + 1;
    const std::ptrdiff_t refs = static_cast<std::ptrdiff_t>(rowGrid.size());
    // Room for whole vectors past the last row (line_screen reads them).
    const std::ptrdiff_t stride = (rows + n + 3 * kFloatLanes + 15) / 16 * 16;
    const std::ptrdiff_t words = (stride + 63) / 64;
    if (runOwn_.size() < static_cast<std::size_t>(kRunColumns * refs)) {
      runOwn_.resize(static_cast<std::size_t>(kRunColumns * refs));
      runGroup_.resize(static_cast<std::size_t>(kRunColumns * refs));
      runBounds_.resize(static_cast<std::size_t>(kRunColumns * refs));
    }
    cutRows_.assign(static_cast<std::size_t>(kRunColumns * stride), -1.0f);
    screenColumns_.resize(static_cast<std::size_t>(kRunColumns * stride));
    screenPairs_.resize(static_cast<std::size_t>(stride));
    passed_.resize(static_cast<std::size_t>(kRunColumns * words));
    refAt_.resize(static_cast<std::size_t>(rows));
    for (int c = 0; c < kc; ++c) {
      for (std::ptrdiff_t i = 0; i < refs; ++i) {
        const std::size_t at = static_cast<std::size_t>(c * refs + i);
        const Candidate self{0, static_cast<std::int32_t>(t), cols[c], rowGrid[static_cast<std::size_t>(i)]};
        TopList& own = runOwn_[at];
        GroupList& group = runGroup_[at];
        group.reset(maxGroup, self, w.first, drift(), threshold);
        own.reset(keep);
        // The reference itself, at distance 0, is its own best position.
        if (0 < std::max(own.bound(threshold), group.bound(threshold))) own.offer(self);
        runBounds_[at] = std::max(own.bound(threshold), group.bound(threshold));
        cutRows_[static_cast<std::size_t>(c * stride + self.row)] = floatBelow(runBounds_[at]);
        refAt_[static_cast<std::size_t>(self.row)] = static_cast<std::int32_t>(i);
      }
    }
    bool regular = kc == kRunColumns && (n == 8 || n == 12);
    for (int c = 1; c < kc; ++c) regular = regular && cols[c] == cols[0] + c * kRunStep;
    const int runLines = (kc - 1) * kRunStep + n;
    const float* refLines[kRunColumns * 16];
    const float* candLines[kRunColumns * 16];
    // A band of reference rows at a time, whose lists stay in the caches
    // through the offsets.
    for (std::ptrdiff_t band = 0; band < refs; band += kOwnBand) {
      const std::int32_t firstRef = rowGrid[static_cast<std::size_t>(band)];
      const std::int32_t lastRef = rowGrid[static_cast<std::size_t>(std::min(refs, band + kOwnBand) - 1)];
      // Nearest offsets first: the lists fill with good matches early, so their
      // cuts drop sooner.
      for (std::int64_t u = 0; u <= 2 * std::int64_t{radius}; ++u) {
        const std::int64_t dl = u % 2 == 0 ? u / 2 : -(u + 1) / 2;
        // The columns whose candidate column cols[c] + dl lies in the plane.
        int cLo = 0, cHi = kc - 1;
        while (cLo < kc && cols[cLo] + dl < 0) ++cLo;
        while (cHi >= cLo && cols[cHi] + dl > blockCols - 1) --cHi;
        if (cLo > cHi) continue;
        const bool together = regular && cLo == 0 && cHi == kc - 1;
        for (std::int64_t v = 0; v <= 2 * std::int64_t{radius}; ++v) {
          const std::int64_t dx = v % 2 == 0 ? v / 2 : -(v + 1) / 2;
          if (dl == 0 && dx == 0) continue;
          // The reference rows whose candidate row lies in the plane.
          const std::int64_t first = std::max<std::int64_t>(firstRef, -dx);
          const std::int64_t last = std::min<std::int64_t>(lastRef + 1, blockRows - dx);
          if (first >= last) continue;
          const auto offer = [&](int c, const float* sums) {
            const std::uint64_t* bits = passed_.data() + c * words;
            const std::int64_t span = last - first;
            for (std::int64_t word = 0; word * 64 < span; ++word) {
              for (std::uint64_t b = bits[word]; b != 0; b &= b - 1) {
                const std::int64_t x = first + word * 64 + std::countr_zero(b);
                const std::size_t at = static_cast<std::size_t>(c * refs + refAt_[static_cast<std::size_t>(x)]);
                const double d = sums[x];
                if (!(d < runBounds_[at])) continue;
                const Candidate candidate{d, static_cast<std::int32_t>(t), static_cast<std::int32_t>(cols[c] + dl),
                                          static_cast<std::int32_t>(x + dx)};
                TopList& own = runOwn_[at];
                GroupList& group = runGroup_[at];
                if (own.mayEnter(d)) own.offer(candidate);
                group.offer(candidate);
                runBounds_[at] = std::max(own.bound(threshold), group.bound(threshold));
                cutRows_[static_cast<std::size_t>(c * stride + x)] = floatBelow(runBounds_[at]);
              }
            }
          };
          if (together) {
            // Shifted so that candidate row x + dx sits at index x.
            for (int j = 0; j < runLines; ++j) {
              refLines[j] = image + (cols[0] + j) * rows;
              candLines[j] = image + (cols[0] + dl + j) * rows + dx;
            }
            planeOffsetScreen(refLines, candLines, n, true, static_cast<int>(first), static_cast<int>(last),
                              cutRows_.data(), stride, screenColumns_.data(), stride, screenPairs_.data(),
                              passed_.data(), words);
            for (int c = 0; c < kc; ++c) offer(c, screenColumns_.data() + c * stride);
            continue;
          }
          for (int c = cLo; c <= cHi; ++c) {
            for (int b = 0; b < n; ++b) {
              refLines[b] = image + (cols[c] + b) * rows;
              candLines[b] = image + (cols[c] + dl + b) * rows + dx;
            }
            planeOffsetScreen(refLines, candLines, n, false, static_cast<int>(first), static_cast<int>(last),
                              cutRows_.data() + c * stride, stride, screenColumns_.data(), stride, screenPairs_.data(),
                              passed_.data() + c * words, words);
            offer(c, screenColumns_.data());
          }
        }
      }
    }
  }

  // Whether the reference's surroundings are still in every other plane
  // within reach (stillBits_), along the planes' shifts (shiftedBits_,
  // preferred: shifted_) or where they stand: a plane that is not could hold
  // moving content, which an average would blur.  If so, each member will be
  // averaged over the planes (averaged_), and the tracked search is not
  // needed.
  bool stillPlanes(const PlaneWindow& w, int own) {
    averaged_ = 1;
    shifted_ = false;
    int present = 0, still = 0, shiftedStill = 0;
    for (int q = 0; q < static_cast<int>(w.data.size()); ++q) {
      if (q == own || w.data[static_cast<std::size_t>(q)] == nullptr) continue;
      ++present;
      still += static_cast<int>((stillBits_ >> q) & 1);
      shiftedStill += static_cast<int>((shiftedBits_ >> q) & 1);
    }
    if (present == 0) return false;
    shifted_ = w.shifts != nullptr && shiftedStill == present;
    if (!shifted_ && still < present) return false;
    averaged_ = 1 + present;
    return true;
  }

  // A still group's members: the own-plane matches, less those whose twin
  // leaves a shifted plane (they cannot be averaged); returns their number.
  int stillMembers(const PlaneWindow& w, int n, GroupList& group) {
    group.members(members_);
    if (shifted_) {
      const auto outside = [&](const Candidate& m) {
        for (int q = 0; q < static_cast<int>(w.data.size()); ++q) {
          if (w.data[static_cast<std::size_t>(q)] == nullptr) continue;
          const PlaneShift s = w.shifts[q];
          if (m.row + s.rows < 0 || m.row + s.rows > p_.rows - n || m.col + s.cols < 0 ||
              m.col + s.cols > p_.cols - n) {
            return true;
          }
        }
        return false;
      };
      members_.erase(std::remove_if(members_.begin() + 1, members_.end(), outside), members_.end());
    }
    members_.resize(static_cast<std::size_t>(powerOfTwoAtMost(static_cast<int>(members_.size()))));
    return static_cast<int>(members_.size());
  }

  // Member j's block of channel ch: from its own plane, or, for a still
  // group, from the mean of the planes.
  void load(const PlaneWindow& w, bool guide, int j, int ch, int n, double* block) {
    const Candidate& m = members_[static_cast<std::size_t>(j)];
    if (averaged_ == 1) {
      extract(planeData(w, guide ? w.guide : w.data, m, ch), m, n, block);
    } else {
      const double* mean = shifted_ ? (guide ? w.shiftedMeanGuide : w.shiftedMeanData) : (guide ? w.meanGuide : w.meanData);
      extract(mean + ch * p_.rows * p_.cols, m, n, block);
    }
  }

  // Member j's filtered block into its plane or, for a still group, into the
  // still sums, which go to every present plane (measured: 0.3 to 0.4 dB
  // better on still sequences than into the reference's plane alone).
  void place(const PlaneWindow& w, int j, int ch, const double* block, int n, bool clip, UnitSums& sums) {
    Candidate m = members_[static_cast<std::size_t>(j)];
    if (averaged_ > 1) {
      // Still along the shifts: sums of their own, which each plane takes
      // where its content lies.
      m.plane = static_cast<std::int32_t>(w.first + static_cast<std::int64_t>(w.data.size()) + (shifted_ ? 1 : 0));
      (shifted_ ? sums.anyShifted : sums.anyStill) = true;
    }
    aggregate(w, m, ch, block, n, clip, sums);
  }

  // Blocks are taken column by column, as the planes lie: the transforms
  // are separable with the same steps along both axes, so a block's
  // spectrum is then the transpose of its row-major one (to rounding), and
  // the groups filter it the same way; loads and sums run along contiguous
  // pixels.
  void extract(const double* image, const Candidate& m, int n, double* block) const {
    const double* source = image + m.row + std::int64_t{m.col} * p_.rows;
    if (n == 8) {
      // Inline, not a library call per column.
      for (int b = 0; b < 8; ++b)
        for (int a = 0; a < 8; ++a) block[b * 8 + a] = source[a + b * p_.rows];
      return;
    }
    for (int b = 0; b < n; ++b) std::copy(source + b * p_.rows, source + b * p_.rows + n, block + b * n);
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
    const std::int64_t planeSize = sums.width * sums.stride;
    const std::int64_t q = m.plane - w.first;
    double* numerator = sums.values.data() + (q * 2 * p_.channels + ch) * planeSize;
    double* weight = numerator + p_.channels * planeSize;
    for (int b = 0; b < n; ++b) {
      const std::int64_t offset = m.row + (m.col + b - sums.col0) * sums.stride;
      const double* column = block + b * n;
      const double* wk = weights_.data() + b * n;
      double* numeratorColumn = numerator + offset;
      double* weightColumn = weight + offset;
      for (int a = 0; a < n; ++a) {
        double v = column[a];
        if (clip) {
          v = v > 1.0 ? 1.0 : v;
          v = v < 0.0 ? 0.0 : v;
        }
        numeratorColumn[a] += wk[a] * v;
        weightColumn[a] += wk[a];
      }
    }
  }

  KOLT_FAST_CLONES void thresholdGroup(const PlaneWindow& w, int g, int n, UnitSums& sums) {
    const int area = n * n;
    double means[kMaxGroup], meanCoefficients[kMaxGroup];
    for (int ch = 0; ch < p_.channels; ++ch) {
      for (int j = 0; j < g; ++j) {
        load(w, false, j, ch, n, block_.data());
        double sum = 0;
        for (int k = 0; k < area; ++k) sum += block_[k];
        means[j] = sum / area;
        for (int k = 0; k < area; ++k) block_[k] -= means[j];
        spatialForward(block_.data(), spectra_.data() + j * area, n);
      }
      haarForward(means, meanCoefficients, g);
      // An average over still planes has the noise of one plane over their number.
      const double sigma = p_.sigmas[ch] / std::sqrt(static_cast<double>(averaged_));
      const double base = std::sqrt(2 * std::log(static_cast<double>(area))) * sigma * p_.thresholdFactor;
      double kept = 1.0;
      if (area % 4 == 0) {
        // The single image's fused pass: the group's Haar steps, the
        // threshold (one for every coefficient here) and the way back, four
        // positions at a time.
        const double* members[kMaxGroup];
        for (int j = 0; j < g; ++j) members[j] = spectra_.data() + j * area;
        double survivors = 0;
        fusedHaarThreshold(members, g, area, base, unitScale_.data(), batch_.data(), spectra_.data(), keptFlags_.data(),
                           survivors);
        kept += survivors;
      } else {
        groupForward(spectra_.data(), coefficients_.data(), g, area, scratch_.data());
        kept += zeroInside(coefficients_.data(), g * area, zeroingBound(base));
        groupInverse(coefficients_.data(), spectra_.data(), g, area, scratch_.data());
      }
      kept += zeroInside(meanCoefficients + 1, g - 1, zeroingBound(base / n));
      haarInverse(meanCoefficients, means, g);
      // Weights as inverse variances: an average's is averaged_ times one plane's.
      for (int k = 0; k < area; ++k) weights_[k] = window_[k] * averaged_ / kept;
      for (int j = 0; j < g; ++j) {
        spatialInverse(spectra_.data() + j * area, block_.data(), n);
        for (int k = 0; k < area; ++k) block_[k] += means[j];
        place(w, j, ch, block_.data(), n, true, sums);
      }
    }
  }

  KOLT_FAST_CLONES void wienerGroup(const PlaneWindow& w, int g, int n, UnitSums& sums) {
    const int area = n * n;
    for (int ch = 0; ch < p_.channels; ++ch) {
      for (int j = 0; j < g; ++j) {
        load(w, true, j, ch, n, block_.data());
        dctForward(block_.data(), pilotSpectra_.data() + j * area, n);
        load(w, false, j, ch, n, block_.data());
        dctForward(block_.data(), spectra_.data() + j * area, n);
      }
      groupForward(pilotSpectra_.data(), pilotCoefficients_.data(), g, area, scratch_.data());
      groupForward(spectra_.data(), coefficients_.data(), g, area, scratch_.data());
      const double s2 = p_.sigmas[ch] * p_.sigmas[ch] / averaged_;
      const double squares = applyWienerWeights(pilotCoefficients_.data(), coefficients_.data(), g * area, s2);
      const double groupWeight = averaged_ / std::max(squares, kLeastWeightSum);
      groupInverse(coefficients_.data(), spectra_.data(), g, area, scratch_.data());
      for (int k = 0; k < area; ++k) weights_[k] = wienerWindow_[k] * groupWeight;
      for (int j = 0; j < g; ++j) {
        dctInverse(spectra_.data() + j * area, block_.data(), n);
        place(w, j, ch, block_.data(), n, false, sums);
      }
    }
  }

  const StackParams& p_;
  std::vector<double> spectra_, pilotSpectra_, coefficients_, pilotCoefficients_, block_, scratch_, weights_;
  struct Box {
    std::int64_t rFirst, rLast, cFirst, cLast;
  };
  std::vector<Box> boxes_;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans_;  // one column's boxes: first and last rows
  std::vector<std::int64_t> origins_;  // a plane's candidates, in search order
  std::vector<std::int32_t> originRows_, originCols_;
  TopList own_, tracked_;
  GroupList group_;
  // The own-plane search by offset (matchOwnRun): each reference's lists
  // and bound, each column's cuts by row (below every sum where no reference
  // is), the screen's sums and bits, and the reference at each row.
  std::vector<TopList> runOwn_;
  std::vector<GroupList> runGroup_;
  std::vector<double> runBounds_;
  std::vector<float> cutRows_, screenColumns_, screenPairs_;
  std::vector<std::uint64_t> passed_;
  std::vector<std::int32_t> refAt_;
  std::vector<Candidate> members_, centres_;
  std::vector<double> reference_, distances_;
  std::vector<float> floatReference_;
  std::vector<double> window_, wienerWindow_;
  std::vector<double> unitScale_, batch_;  // the fused threshold's scales (all 1) and batch
  std::vector<std::uint8_t> keptFlags_;  // the aggregation windows in column order
  int averaged_ = 1;              // planes each member is averaged over
  std::uint64_t stillBits_ = 0;   // the reference's still planes (bit q: window plane q)
  std::uint64_t shiftedBits_ = 0;  // the same along the planes' shifts
  bool shifted_ = false;           // a still group along the shifts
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
  if (!(p.stillFactor >= 0) || !std::isfinite(p.stillFactor)) return "stillFactor must be finite and at least 0";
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
    // Channel 0 of the noisy plane and of the pilot in float (matchingImage),
    // converted once for every reference that reaches the plane.
    std::vector<float> noisyMatch, pilotMatch;
    std::vector<SumPiece> outSums;
    // The window's shifts as this plane's first stage measured them, for
    // its second (the same noisy planes give the same shifts).
    std::vector<PlaneShift> shifts;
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
  std::vector<std::uint64_t> stillMask, shiftedMask;  // see stillMasks
  std::vector<double> integral, meanData, meanGuide, shiftedMeanData, shiftedMeanGuide;
  // Per window plane, the whole-pixel shift that best lays it over the
  // reference plane (see planeShifts): where the still groups find it.
  std::vector<PlaneShift> shifts, unshifted;
  std::vector<double> columnSums_, referenceBoxes_, otherBoxes_;  // planeShifts' work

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
      const std::vector<float>* match = present ? (wiener ? &it->second.pilotMatch : &it->second.noisyMatch) : nullptr;
      window.match.push_back(match != nullptr && !match->empty() ? match->data() + kMatchPad : nullptr);
    }
    if (wiener) window.source = window.guide;
    if (p.stillFactor > 0) {
      const int radius = (wiener ? p.wienerSearchRadius : p.searchRadius) + kStillMargin;
      unshifted.assign(window.data.size(), PlaneShift{});
      stillMasks(window, Tr, n, radius, rowGrid, colGrid, unshifted, stillMask);
      window.still = stillMask.data();
      window.rowCount = static_cast<std::int64_t>(rowGrid.size());
      meanOf(window.data, Tr, unshifted, meanData);
      window.meanData = meanData.data();
      if (wiener) {
        meanOf(window.guide, Tr, unshifted, meanGuide);
        window.meanGuide = meanGuide.data();
      }
      // Measured once a plane: the second stage takes the first's.
      Plane& own = planes[t];
      if (wiener && !own.shifts.empty()) {
        shifts = own.shifts;
      } else {
        shifts = unshifted;
        planeShifts(window, Tr);
        own.shifts = shifts;
      }
      if (std::any_of(shifts.begin(), shifts.end(), [](PlaneShift s) { return s.rows != 0 || s.cols != 0; })) {
        window.shifts = shifts.data();
        stillMasks(window, Tr, n, radius, rowGrid, colGrid, shifts, shiftedMask);
        window.shiftedStill = shiftedMask.data();
        meanOf(window.data, Tr, shifts, shiftedMeanData);
        window.shiftedMeanData = shiftedMeanData.data();
        if (wiener) {
          meanOf(window.guide, Tr, shifts, shiftedMeanGuide);
          window.shiftedMeanGuide = shiftedMeanGuide.data();
        }
      }
    }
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
      // The planes, the still sums, and the still sums along the shifts.
      const int stillPlanes = window.shifts != nullptr ? 2 : 1;
      sums.stride = unitStride(p.rows);
      sums.values.resize(static_cast<std::size_t>((planesSpanned + stillPlanes) * 2 * p.channels * sums.width * sums.stride));
      sums.anyStill = false;
      sums.anyShifted = false;
      worker.runUnit(wiener, t, window, rowGrid, colGrid.data() + begin, static_cast<std::int64_t>(begin), colCount,
                     sums);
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

  // For each reference grid position, the window planes in which the area
  // its own-plane search covers (the block and `radius` pixels around)
  // differs from the reference plane by less than stillFactor times what the
  // noise alone gives (2 sigma^2 a pixel, channel 0, the noisy planes), and
  // the block itself by less than kBlockStillFactor times: bit q of
  // stillMask, unless too few blocks pass (kStillShare).  Areas rather than
  // blocks, so that the test stays sharp at strong noise; from one integral
  // image of squared differences a plane.
  void stillMasks(const PlaneWindow& window, int own, int n, int radius, const std::vector<std::int32_t>& rowGrid,
                  const std::vector<std::int32_t>& colGrid, const std::vector<PlaneShift>& along,
                  std::vector<std::uint64_t>& mask) {
    const std::int64_t R = p.rows, C = p.cols, stride = R + 1;
    mask.assign(rowGrid.size() * colGrid.size(), 0);
    integral.assign(static_cast<std::size_t>((R + 1) * (C + 1)), 0.0);
    const double* reference = window.data[static_cast<std::size_t>(own)];
    for (int q = 0; q < static_cast<int>(window.data.size()); ++q) {
      const double* other = window.data[static_cast<std::size_t>(q)];
      if (q == own || other == nullptr) continue;
      const PlaneShift shift = along[static_cast<std::size_t>(q)];
      // Pixels whose twin lies outside the other plane count 0 (no area
      // tested covers them: see span).
      const std::int64_t iFirst = std::max<std::int64_t>(0, -shift.rows), iEnd = std::min(R, R - shift.rows);
      for (std::int64_t j = 0; j < C; ++j) {
        const std::int64_t jj = j + shift.cols;
        const bool column = jj >= 0 && jj < C;
        const double* twin = column ? other + jj * R : other;
        double run = 0;
        for (std::int64_t i = 0; i < R; ++i) {
          const double d = column && i >= iFirst && i < iEnd ? reference[i + j * R] - twin[i + shift.rows] : 0.0;
          run += d * d;
          integral[(i + 1) + (j + 1) * stride] = integral[(i + 1) + j * stride] + run;
        }
      }
      const auto at = [&](std::int64_t i, std::int64_t j) { return integral[i + j * stride]; };
      std::int64_t passed = 0;
      // The area keeps its size near the edges, moved inside the part of
      // the plane both planes show: a smaller one would let more moving
      // content pass.  The block itself must lie there.
      const auto span = [&](std::int64_t origin, std::int64_t length, int margin, int by) {
        const std::int64_t low = std::max(0, -by), high = std::min(length, length - by);
        const std::int64_t side = std::min<std::int64_t>(high - low, 2 * margin + n);
        const std::int64_t from = std::clamp<std::int64_t>(origin - margin, low, high - side);
        return std::pair{from, from + side};
      };
      const auto below = [&](std::int64_t r0, std::int64_t c0, int margin, double factor) {
        const auto [c1, c2] = span(c0, C, margin, shift.cols);
        const auto [r1, r2] = span(r0, R, margin, shift.rows);
        if (margin == 0 && (c1 != c0 || r1 != r0)) return false;
        const double sum = at(r2, c2) - at(r1, c2) - at(r2, c1) + at(r1, c1);
        return sum < factor * 2 * p.sigmas[0] * p.sigmas[0] * static_cast<double>((r2 - r1) * (c2 - c1));
      };
      for (std::size_t cj = 0; cj < colGrid.size(); ++cj) {
        for (std::size_t ri = 0; ri < rowGrid.size(); ++ri) {
          if (below(rowGrid[ri], colGrid[cj], radius, p.stillFactor) &&
              below(rowGrid[ri], colGrid[cj], 0, std::max(kBlockStillFactor, p.stillFactor))) {
            mask[ri + rowGrid.size() * cj] |= std::uint64_t{1} << q;
            ++passed;
          }
        }
      }
      if (static_cast<double>(passed) < kStillShare * static_cast<double>(mask.size())) {
        for (std::uint64_t& m : mask) m &= ~(std::uint64_t{1} << q);
      }
    }
  }

  // The mean of the present planes of `images`, the reference's (own)
  // first, each shifted onto the reference plane (its edge repeated beyond
  // it: no still group reads there).
  void meanOf(const std::vector<const double*>& images, int own, const std::vector<PlaneShift>& along,
              std::vector<double>& mean) const {
    const std::int64_t R = p.rows, C = p.cols, size = p.channels * planeSize;
    const double* first = images[static_cast<std::size_t>(own)];
    mean.assign(first, first + size);
    int summed = 1;
    for (int q = 0; q < static_cast<int>(images.size()); ++q) {
      const double* plane = images[static_cast<std::size_t>(q)];
      if (q == own || plane == nullptr) continue;
      ++summed;
      const PlaneShift shift = along[static_cast<std::size_t>(q)];
      if (shift.rows == 0 && shift.cols == 0) {
        for (std::int64_t i = 0; i < size; ++i) mean[static_cast<std::size_t>(i)] += plane[i];
        continue;
      }
      for (int ch = 0; ch < p.channels; ++ch) {
        for (std::int64_t j = 0; j < C; ++j) {
          const double* column = plane + ch * planeSize + std::clamp<std::int64_t>(j + shift.cols, 0, C - 1) * R;
          double* to = mean.data() + ch * planeSize + j * R;
          for (std::int64_t i = 0; i < R; ++i) to[i] += column[std::clamp<std::int64_t>(i + shift.rows, 0, R - 1)];
        }
      }
    }
    for (double& v : mean) v /= summed;
  }

  // The whole-pixel shift of each window plane that lays it best over the
  // reference plane (channel 0, noisy planes: both stages find the same), for
  // still groups along a pan or a drift: a plane d away is searched within
  // trackingRadius of the shift found for the plane before it, by the mean
  // squared difference of kShiftBox-square means (which keep a smooth scene's
  // differences and lose most of the noise) over the reference's inner part;
  // a shift is taken only where it beats that start by more than the noise
  // could, so that a still scene keeps shift 0.
  void planeShifts(const PlaneWindow& window, int own) {
    const std::int64_t R = p.rows, C = p.cols, box = kShiftBox;
    const int step = p.trackingRadius, Tr = p.temporalRadius;
    const std::int64_t margin = std::int64_t{Tr} * step;
    // Box origins 0 ... R - box; the reference's from margin to R - box - margin.
    const std::int64_t rows = R - box + 1, cols = C - box + 1;
    if (step == 0 || rows - 2 * margin < 8 || cols - 2 * margin < 8) return;
    const auto boxMeans = [&](const double* plane, std::vector<double>& out) {
      out.assign(static_cast<std::size_t>(rows * cols), 0.0);
      columnSums_.assign(static_cast<std::size_t>(R), 0.0);
      for (std::int64_t j = 0; j < C; ++j) {
        for (std::int64_t i = 0; i < R; ++i) columnSums_[i] += plane[i + j * R];
        if (j >= box) {
          for (std::int64_t i = 0; i < R; ++i) columnSums_[i] -= plane[i + (j - box) * R];
        }
        if (j + 1 < box) continue;
        double run = 0;
        for (std::int64_t i = 0; i < box - 1; ++i) run += columnSums_[i];
        for (std::int64_t i = 0; i < rows; ++i) {
          run += columnSums_[i + box - 1];
          out[i + (j + 1 - box) * rows] = run / static_cast<double>(box * box);
          run -= columnSums_[i];
        }
      }
    };
    boxMeans(window.data[static_cast<std::size_t>(own)], referenceBoxes_);
    const auto difference = [&](PlaneShift s) {
      double total = 0;
      for (std::int64_t j = margin; j < cols - margin; j += 2) {
        const double* a = referenceBoxes_.data() + j * rows;
        const double* b = otherBoxes_.data() + (j + s.cols) * rows;
        for (std::int64_t i = margin; i < rows - margin; i += 2) {
          const double d = a[i] - b[i + s.rows];
          total += d * d;
        }
      }
      return total;
    };
    // The spread the noise gives a difference of two such sums: a box mean
    // has the noise variance over box^2, and the boxes summed overlap, about
    // box^2 / 4 of them on each pixel.
    const double sums = static_cast<double>((rows - 2 * margin + 1) / 2) * static_cast<double>((cols - 2 * margin + 1) / 2);
    const double noise = 2 * p.sigmas[0] * p.sigmas[0] / static_cast<double>(box * box);
    const double tolerance = kShiftTolerance * noise * std::sqrt(2 * sums * static_cast<double>(box * box) / 4);
    for (const int direction : {-1, 1}) {
      PlaneShift centre{};
      for (int d = 1; d <= Tr; ++d) {
        const int q = own + direction * d;
        if (q < 0 || q >= static_cast<int>(window.data.size()) || window.data[static_cast<std::size_t>(q)] == nullptr) {
          break;
        }
        boxMeans(window.data[static_cast<std::size_t>(q)], otherBoxes_);
        PlaneShift best = centre;
        double least = difference(centre) - tolerance;
        for (int dc = -step; dc <= step; ++dc) {
          for (int dr = -step; dr <= step; ++dr) {
            const PlaneShift s{centre.rows + dr, centre.cols + dc};
            if ((dr == 0 && dc == 0) || std::abs(s.rows) > d * step || std::abs(s.cols) > d * step) continue;
            const double value = difference(s);
            if (value < least) {
              least = value;
              best = s;
            }
          }
        }
        shifts[static_cast<std::size_t>(q)] = best;
        centre = best;
      }
    }
  }

  void addUnit(bool wiener, std::int64_t t, std::int64_t firstPlane, const UnitSums& sums) {
    const std::int64_t unitPlane = sums.width * sums.stride;
    const std::int64_t block = (p.firstIndex + t) / kSumBlockPlanes;
    for (int q = 0; q < 2 * p.temporalRadius + 1; ++q) {
      const std::int64_t s = firstPlane + q;
      if (s < 0 || s >= count) continue;
      const auto it = planes.find(s);
      if (it == planes.end()) continue;
      std::vector<double>& target = pieceOf(wiener ? it->second.outSums : it->second.pilotSums, block, s);
      for (int k = 0; k < 2 * p.channels; ++k) {
        const double* from = sums.values.data() + (q * 2 * p.channels + k) * unitPlane;
        const double* still = sums.values.data() + ((2 * p.temporalRadius + 1) * 2 * p.channels + k) * unitPlane;
        for (std::int64_t j = 0; j < sums.width; ++j) {
          double* to = target.data() + k * planeSize + (sums.col0 + j) * p.rows;
          const double* column = from + j * sums.stride;
          for (std::int64_t i = 0; i < p.rows; ++i) to[i] += column[i];
          if (!sums.anyStill) continue;
          const double* stillColumn = still + j * sums.stride;
          for (std::int64_t i = 0; i < p.rows; ++i) to[i] += stillColumn[i];
        }
        if (!sums.anyShifted) continue;
        // Onto the plane where its content lies (see planeShifts).
        const double* shifted = sums.values.data() + ((2 * p.temporalRadius + 2) * 2 * p.channels + k) * unitPlane;
        const PlaneShift shift = shifts[static_cast<std::size_t>(q)];
        const std::int64_t iFirst = std::max<std::int64_t>(0, -shift.rows), iEnd = std::min(p.rows, p.rows - shift.rows);
        for (std::int64_t j = 0; j < sums.width; ++j) {
          const std::int64_t jj = sums.col0 + j + shift.cols;
          if (jj < 0 || jj >= p.cols) continue;
          const double* column = shifted + j * sums.stride;
          double* into = target.data() + k * planeSize + jj * p.rows;
          for (std::int64_t i = iFirst; i < iEnd; ++i) into[i + shift.rows] += column[i];
        }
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
      if (p.stages == 2) plane.pilotMatch = matchingImage(plane.pilot.data(), planeSize);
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
    if (wiener) {
      plane.pilot.assign(pilot[q], pilot[q] + p.channels * s.planeSize);
      plane.pilotMatch = matchingImage(plane.pilot.data(), s.planeSize);
    } else {
      plane.noisyMatch = matchingImage(plane.noisy.data(), s.planeSize);
    }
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
  entry.noisyMatch = matchingImage(plane, s.planeSize);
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
