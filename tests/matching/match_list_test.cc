// The shared match list keeps, from offers in any order, what the plain rule
// keeps: the best candidates strictly below the threshold by (distance, key),
// the reference first.  Both forms of entry (float distances packed with the
// key, double ones beside it), capacities from one (the reference alone) to
// the largest group, thresholds that bind, and many equal distances, where
// only the key decides.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "kolt/matching/match_list.h"

namespace kolt {
namespace {

template <class Distance>
std::vector<std::int32_t> kept(const std::vector<std::pair<Distance, std::int32_t>>& offers, int capacity,
                               std::int32_t self, double threshold) {
  std::vector<typename MatchList<Distance>::Slot> buffer(MatchList<Distance>::bufferSize(capacity));
  MatchList<Distance> list;
  list.reset(buffer.data(), capacity, self, threshold);
  for (const auto& [d, key] : offers) {
    if (d <= list.limit()) list.offer(d, key);
  }
  const int size = list.finish();
  std::vector<std::int32_t> members;
  for (int i = 0; i < size; ++i) members.push_back(list.member(i));
  return members;
}

template <class Distance>
void checkAgainstThePlainRule() {
  std::mt19937 random(11);
  struct Case {
    int capacity, offers, levels;  // levels: distinct distances (few: many ties)
    double threshold;
  };
  const Case cases[] = {{1, 50, 1000, 1e9},  {2, 3, 1000, 1e9},    {16, 10, 1000, 1e9}, {32, 1088, 100000, 1e9},
                        {32, 1088, 7, 1e9},  {32, 1088, 1000, 40}, {64, 1088, 50, 1e9}, {64, 20, 3, 2.0},
                        {32, 1088, 1000, 0}};
  for (const Case& c : cases) {
    for (int trial = 0; trial < 20; ++trial) {
      std::uniform_int_distribution<int> level(0, c.levels - 1);
      std::vector<std::pair<Distance, std::int32_t>> offers;
      for (int i = 0; i < c.offers; ++i) {
        offers.emplace_back(static_cast<Distance>(level(random) * 0.5), static_cast<std::int32_t>(3 * i + 1));
      }
      // Nearest first, reversed and shuffled: the kept set must not depend on it.
      std::shuffle(offers.begin(), offers.end(), random);
      if (trial % 3 == 1) std::sort(offers.begin(), offers.end());
      if (trial % 3 == 2) std::sort(offers.rbegin(), offers.rend());
      const std::vector<std::int32_t> expected = plainBest(offers, c.capacity, -5, c.threshold);
      ASSERT_EQ(kept(offers, c.capacity, -5, c.threshold), expected)
          << "capacity " << c.capacity << " offers " << c.offers << " levels " << c.levels << " trial " << trial;
    }
  }
}

TEST(MatchList, KeepsThePlainRulesBestFromAnyOrder) {
  checkAgainstThePlainRule<float>();
  checkAgainstThePlainRule<double>();
}

}  // namespace
}  // namespace kolt
