// The float screen may only refuse what the double sum refuses: the float sum
// of a candidate whose double sum is at most the limit never exceeds the cut,
// in any summation order, for values down to equal ones and up to the
// largest magnitude the bound was set for.  And the cut stays close enough
// to the limit to refuse most of what lies above it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kolt/matching/float_screen.h"

namespace kolt {
namespace {

double doubleSum(const std::vector<double>& u, const std::vector<double>& v) {
  double sum = 0;
  for (std::size_t k = 0; k < u.size(); ++k) {
    const double d = u[k] - v[k];
    sum += d * d;
  }
  return sum;
}

// Ascending, descending and pairwise: the orders vector code may take.
std::vector<float> floatSums(const std::vector<double>& u, const std::vector<double>& v) {
  std::vector<float> terms(u.size());
  for (std::size_t k = 0; k < u.size(); ++k) {
    const float d = static_cast<float>(u[k]) - static_cast<float>(v[k]);
    terms[k] = d * d;
  }
  float up = 0, down = 0;
  for (float t : terms) up += t;
  for (auto t = terms.rbegin(); t != terms.rend(); ++t) down += *t;
  std::vector<float> tree = terms;
  while (tree.size() > 1) {
    std::vector<float> next((tree.size() + 1) / 2);
    for (std::size_t k = 0; k < next.size(); ++k) {
      next[k] = 2 * k + 1 < tree.size() ? tree[2 * k] + tree[2 * k + 1] : tree[2 * k];
    }
    tree = next;
  }
  return {up, down, tree[0]};
}

TEST(FloatScreen, NeverRefusesASumAtOrBelowTheLimit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int terms : {1, 25, 64, 144, 1024}) {
    for (double largest : {1e-30, 1e-3, 1.0, 255.0, 1e12}) {
      const FloatScreen screen(terms, largest);
      for (int trial = 0; trial < 300; ++trial) {
        // From equal blocks to unrelated ones, values up to the largest.
        const double spread = trial % 6 == 0 ? 0.0 : std::pow(10.0, -(trial % 9));
        std::vector<double> u(terms), v(terms);
        for (int k = 0; k < terms; ++k) {
          u[k] = largest * (trial % 5 == 0 ? 1.0 - 1e-9 * unit(rng) : unit(rng));
          v[k] = std::clamp(u[k] + largest * spread * (unit(rng) - 0.5), -largest, largest);
        }
        const double limit = doubleSum(u, v);
        for (float sum : floatSums(u, v)) {
          ASSERT_LE(sum, screen.cut(limit)) << "terms " << terms << " largest " << largest << " trial " << trial;
        }
      }
    }
  }
}

TEST(FloatScreen, CutLiesCloseAboveTheLimitOnTheUnitScale) {
  // 8 x 8 blocks of pixels on 0..1: the allowance is far below the limits
  // groups are cut at (hundredths and more), so the screen refuses nearly all.
  const FloatScreen screen(64, 1.0);
  for (double limit : {0.01, 0.1, 0.384, 10.0}) {
    EXPECT_GE(screen.cut(limit), limit);
    EXPECT_LE(screen.cut(limit), limit * (1 + 1e-4) + 1e-3) << limit;
  }
}

}  // namespace
}  // namespace kolt
