// The stack's float block distances against the double reference, and a
// candidate's sum independent of the run it is measured in.
#include "kolt/stack/plane_distance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kolt {
namespace {

struct Case {
  int n;
  std::int64_t rows;  // 12: fewer than 8 block origins a column, the lone path
};

class PlaneDistance : public ::testing::TestWithParam<Case> {};

TEST_P(PlaneDistance, FloatSumsFollowTheReferenceAndDoNotDependOnTheRun) {
  const auto [n, rows] = GetParam();
  const std::int64_t cols = 3 * n;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> pixel(0.0, 1.0);
  std::vector<double> image(static_cast<std::size_t>(rows * cols));
  for (double& v : image) v = pixel(rng);
  const std::vector<float> single(image.begin(), image.end());
  const std::int64_t maxRow = rows - n;
  const int col = n / 2;  // block origin column of the candidates
  // The reference: the block at (3, 1), column by column.
  std::vector<double> ref(static_cast<std::size_t>(n * n));
  for (int b = 0; b < n; ++b)
    for (int a = 0; a < n; ++a) ref[static_cast<std::size_t>(b * n + a)] = image[static_cast<std::size_t>(3 + a + (1 + b) * rows)];
  const std::vector<float> refSingle(ref.begin(), ref.end());
  const int count = static_cast<int>(maxRow + 1);
  std::vector<double> exact(static_cast<std::size_t>(count)), whole(static_cast<std::size_t>(count));
  planeDistancesReference(ref.data(), image.data() + col * rows, rows, n, count, exact.data());
  planeDistancesFloat(refSingle.data(), single.data() + col * rows, rows, n, 0, maxRow, count, whole.data());
  for (int k = 0; k < count; ++k) EXPECT_NEAR(whole[k], exact[k], 1e-5 * (1 + exact[k])) << "origin row " << k;
  // Every shorter run, from every start, gives each candidate the same bits.
  for (int first = 0; first < count; ++first) {
    for (int length = 1; first + length <= count; ++length) {
      std::vector<double> part(static_cast<std::size_t>(length));
      planeDistancesFloat(refSingle.data(), single.data() + col * rows, rows, n, first, maxRow, length, part.data());
      for (int k = 0; k < length; ++k) ASSERT_EQ(part[k], whole[first + k]) << first << " + " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, PlaneDistance,
                         ::testing::Values(Case{8, 40}, Case{8, 12}, Case{5, 30}, Case{12, 40}));

}  // namespace
}  // namespace kolt
