#pragma once
// The fast engine's match list for searches that offer every candidate once,
// in any order: the best candidates of one reference block by (distance,
// key), the reference itself first (the second stage keys candidates by
// position index).  plainBest beside it is the slow reference it must agree
// with.  The first stage's lists stay sorted slots (candidate_row.h): with
// 16 slots, insertion that tightens the bound at every step costs less than
// appends and selections.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace kolt {

// Candidates not above the limit are appended to a buffer of about twice the
// capacity; a full buffer keeps its best (a selection, no ordering) and the
// worst of those becomes the limit.  So a candidate costs an append rather
// than heap work, and the kept set is the best of all offered, the same set
// a heap keeps whatever the order of the offers.  Float distances (never
// negative, never NaN) are packed with the index into one integer whose
// order is theirs.
template <class Distance>
class MatchList {
 public:
  static constexpr bool kPacked = std::is_same_v<Distance, float>;
  struct Entry {
    double distance;
    std::int32_t index;
    bool operator<(const Entry& other) const {
      return distance < other.distance || (distance == other.distance && index < other.index);
    }
  };
  using Slot = std::conditional_t<kPacked, std::uint64_t, Entry>;
  // Slots a list of `capacity` needs.
  static int bufferSize(int capacity) { return 2 * capacity; }

  void reset(Slot* slots, int capacity, std::int32_t self, double threshold) {
    slots_ = slots;
    keep_ = capacity - 1;  // besides the reference
    self_ = self;
    count_ = 0;
    limit_ = capacity == 1 ? -1.0 : openLimit(threshold);
  }
  // No candidate above this can enter: the largest distance below the
  // threshold until the buffer first fills, then the worst of the best kept.
  static double openLimit(double threshold) { return std::nextafter(threshold, -INFINITY); }
  double limit() const { return limit_; }
  // Strictly below the threshold and not above the limit (the caller checks
  // d <= limit()).  Returns whether the limit changed.
  bool offer(Distance d, std::int32_t index) {
    if constexpr (kPacked) {
      slots_[count_++] = std::uint64_t{std::bit_cast<std::uint32_t>(d)} << 32 | static_cast<std::uint32_t>(index);
    } else {
      slots_[count_++] = {d, index};
    }
    if (count_ < 2 * keep_ + 1) return false;
    keepBest();
    limit_ = distance(*std::max_element(slots_, slots_ + count_));
    return true;
  }
  // Sorts the kept candidates, best first; returns how many members there
  // are, the reference included.
  int finish() {
    if (count_ > keep_) keepBest();
    std::sort(slots_, slots_ + count_);
    return count_ + 1;
  }
  // Member i of the finished list: the reference, then the candidates in order.
  std::int32_t member(int i) const {
    if (i == 0) return self_;
    if constexpr (kPacked) {
      return static_cast<std::int32_t>(slots_[i - 1] & 0xffffffffu);
    } else {
      return slots_[i - 1].index;
    }
  }

 private:
  static double distance(const Slot& slot) {
    if constexpr (kPacked) {
      return std::bit_cast<float>(static_cast<std::uint32_t>(slot >> 32));
    } else {
      return slot.distance;
    }
  }
  void keepBest() {
    selectBest(slots_, count_, keep_);
    count_ = keep_;
  }
  // Moves the k smallest of a[0 ... n - 1] (distinct keys) to the front, in
  // no order: a quickselect whose partition has no data-dependent branch
  // (each element is swapped and the boundary moves by the comparison), so
  // the keys' order costs no mispredictions.
  static void selectBest(Slot* a, int n, int k) {
    int lo = 0, hi = n;
    while (hi - lo > 8) {
      const int mid = lo + (hi - lo) / 2;
      Slot x = a[lo], y = a[mid], z = a[hi - 1];
      if (y < x) std::swap(x, y);
      if (z < y) y = z < x ? x : z;
      const Slot pivot = y;  // the median of three: neither part is empty
      int store = lo;
      for (int i = lo; i < hi; ++i) {
        const Slot v = a[i];
        a[i] = a[store];
        a[store] = v;
        store += v < pivot;
      }
      if (store == k) return;
      if (store > k) {
        hi = store;
      } else {
        lo = store;
      }
    }
    std::sort(a + lo, a + hi);
  }

  Slot* slots_ = nullptr;
  int keep_ = 0, count_ = 0;
  std::int32_t self_ = 0;
  double limit_ = INFINITY;
};

// The slow reference: the members a list of `capacity` keeps from the
// (distance, index) offers, the reference first, then by (distance, index),
// each candidate strictly below `threshold`.
template <class Distance>
std::vector<std::int32_t> plainBest(const std::vector<std::pair<Distance, std::int32_t>>& offers, int capacity,
                                    std::int32_t self, double threshold) {
  std::vector<std::pair<double, std::int32_t>> below;
  for (const auto& [d, index] : offers) {
    if (static_cast<double>(d) < threshold) below.emplace_back(static_cast<double>(d), index);
  }
  std::sort(below.begin(), below.end());
  std::vector<std::int32_t> members{self};
  for (std::size_t i = 0; i < below.size() && static_cast<int>(members.size()) < capacity; ++i) {
    members.push_back(below[i].second);
  }
  return members;
}

}  // namespace kolt
