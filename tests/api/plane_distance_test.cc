// The stack's float block distances against the double reference, and a
// candidate's sum independent of the others measured with it.
#include "kolt/stack/plane_distance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace kolt {
namespace {

// Checks the float block distances in two steps on one random image, for each block side n given
// as the parameter. Every n x n position is first measured in a single float call and compared,
// within a tolerance, with the double reference. Those float results then become the expected
// values when the same positions are measured again in shuffled batches, where they must match
// exactly.
class PlaneDistance : public ::testing::TestWithParam<int> {};

TEST_P(PlaneDistance, FloatSumsFollowTheReferenceAndDoNotDependOnTheBatch) {
  const int n = GetParam();
  // For n = 8 this is 29 x 19, so the block at (3, 1) fits and swapped rows and columns would
  // show.
  const std::int64_t rows = 3 * n + 5, cols = 2 * n + 3;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> pixel(0.0, 1.0);
  std::vector<double> image(static_cast<std::size_t>(rows * cols));
  for (double& v : image) v = pixel(rng);
  const std::vector<float> single(image.begin(), image.end());
  // The reference: the block at (3, 1), column by column.
  std::vector<double> ref(static_cast<std::size_t>(n * n));
  for (int b = 0; b < n; ++b)
    for (int a = 0; a < n; ++a) ref[static_cast<std::size_t>(b * n + a)] = image[static_cast<std::size_t>(3 + a + (1 + b) * rows)];
  const std::vector<float> refSingle(ref.begin(), ref.end());
  // Offsets into column-major pixels, for blocks wholly inside: 22 * 12 = 264 origins for n = 8.
  std::vector<std::int64_t> origins;
  for (std::int64_t c = 0; c + n <= cols; ++c)
    for (std::int64_t r = 0; r + n <= rows; ++r) origins.push_back(r + c * rows);
  const int count = static_cast<int>(origins.size());
  std::vector<double> exact(static_cast<std::size_t>(count)), all(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) planeDistancesReference(ref.data(), image.data() + origins[k], rows, n, 1, &exact[k]);
  planeDistancesFloat(refSingle.data(), single.data(), rows, n, origins.data(), count, all.data());
  // The slack grows with the distance, and the added 1 keeps it at 1e-5 when the distance is near
  // zero.
  for (int k = 0; k < count; ++k) EXPECT_NEAR(all[k], exact[k], 1e-5 * (1 + exact[k])) << "candidate " << k;
  // Shuffled, in batches of every length 1 ... 17: each candidate the same bits.
  std::vector<int> order(static_cast<std::size_t>(count));
  for (int k = 0; k < count; ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), rng);
  for (int length = 1; length <= 17; ++length) {
    for (int first = 0; first < count; first += length) {
      // The last batch may be short: 264 candidates in batches of 17 end with one of 9.
      const int m = std::min(length, count - first);
      std::vector<std::int64_t> some(static_cast<std::size_t>(m));
      for (int k = 0; k < m; ++k) some[k] = origins[order[first + k]];
      std::vector<double> part(static_cast<std::size_t>(m));
      planeDistancesFloat(refSingle.data(), single.data(), rows, n, some.data(), m, part.data());
      // order leads back to the candidate's result in the full call; equality is exact because
      // both sides are float-path results.
      for (int k = 0; k < m; ++k) ASSERT_EQ(part[k], all[order[first + k]]) << length << ": " << first + k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, PlaneDistance, ::testing::Values(8, 5, 12));

}  // namespace
}  // namespace kolt
