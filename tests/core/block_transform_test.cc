// The separable block transform by the caller's matrices: orientation, sums
// and rounding points, and the specialised kernels against the runtime-size one.

#include "kolt/transforms/block_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fixtures.h"
#include "kolt/core/precision.h"

namespace kolt {
namespace {

using Kernel = void (*)(const double* input, const double* matrix, int n, double* scratch, double* output);

template <int N>
void forwardAt(const double* input, const double* matrix, int n, double* scratch, double* output) {
  forwardBlockTransform<N>(input, matrix, BlockSide<N>(n), scratch, output);
}

template <int N>
void inverseAt(const double* input, const double* matrix, int n, double* scratch, double* output) {
  inverseBlockTransform<N>(input, matrix, BlockSide<N>(n), scratch, output);
}

struct Kernels {
  const char* name;
  Kernel forward;
  Kernel inverse;
};

// The runtime-size kernel and, where one exists, the kernel specialised for n.
std::vector<Kernels> kernelsFor(int n) {
  std::vector<Kernels> k = {{"runtime size", forwardAt<kRuntimeSize>, inverseAt<kRuntimeSize>}};
  if (n == 2) k.push_back({"size 2", forwardAt<2>, inverseAt<2>});
  if (n == 7) k.push_back({"size 7", forwardAt<7>, inverseAt<7>});
  if (n == 8) k.push_back({"size 8", forwardAt<8>, inverseAt<8>});
  if (n == 11) k.push_back({"size 11", forwardAt<11>, inverseAt<11>});
  return k;
}

constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

std::vector<double> run(Kernel kernel, const std::vector<double>& input, const std::vector<double>& matrix, int n) {
  std::vector<double> scratch(input.size(), kUnset), output(input.size(), kUnset);
  kernel(input.data(), matrix.data(), n, scratch.data(), output.data());
  return output;
}

TEST(BlockTransform, TwoByTwoOrientation) {
  const std::vector<double> forward = {1, 0, 1, 1};  // T(0, 1) = 1, T(1, 0) = 0
  const std::vector<double> block = {1, 2, 3, 4};    // rows (1, 2) and (3, 4)
  for (const Kernels& k : kernelsFor(2)) {
    const auto spectrum = run(k.forward, block, forward, 2);
    EXPECT_EQ(spectrum, (std::vector<double>{10, 6, 7, 4})) << k.name;
    EXPECT_EQ(run(k.inverse, spectrum, {1, -1, 0, 1}, 2), block) << k.name << ": inverse by the transposed inverse";
    EXPECT_EQ(run(k.inverse, spectrum, forward, 2), (std::vector<double>{10, 16, 17, 27})) << k.name;
  }
}

TEST(BlockTransform, IdentityMatricesLeaveBlocksUnchanged) {
  for (int n : {1, 2, 3, 7, 8, 11}) {
    const auto identity = fixtures::identityMatrix(n);
    const auto block = fixtures::randomValues(std::size_t(n) * n, 100 + n);
    for (const Kernels& k : kernelsFor(n)) {
      EXPECT_EQ(run(k.forward, block, identity, n), block) << k.name << ", n = " << n;
      EXPECT_EQ(run(k.inverse, block, identity, n), block) << k.name << ", n = " << n;
    }
  }
}

TEST(BlockTransform, OneByOneScalesBySquare) {
  EXPECT_EQ(run(forwardAt<kRuntimeSize>, {2.0}, {3.0}, 1), std::vector<double>{18.0});
  EXPECT_EQ(run(forwardAt<kRuntimeSize>, {0.0}, {3.0}, 1), std::vector<double>{0.0});  // a block with its mean removed
  EXPECT_EQ(run(inverseAt<kRuntimeSize>, {2.0}, {-3.0}, 1), std::vector<double>{18.0});
}

TEST(BlockTransform, OrthonormalMatrixReconstructs) {
  for (int n = 1; n <= 16; ++n) {
    const auto dct = fixtures::dctMatrix(n);
    const auto block = fixtures::randomValues(std::size_t(n) * n, 200 + n);
    for (const Kernels& k : kernelsFor(n)) {
      const auto back = run(k.inverse, run(k.forward, block, dct, n), dct, n);
      for (std::size_t i = 0; i < block.size(); ++i) {
        ASSERT_NEAR(back[i], block[i], 1e-14) << k.name << ", n = " << n << ", element " << i;
      }
    }
  }
}

// Each case puts the interesting weights in row 0 of T (forward) or column 0
// of Ti (inverse), applied to a block of ones; element 0 of the result shows
// how the sums were formed.
TEST(BlockTransform, SumsRunOverKAscendingInExtendedPrecision) {
  const double t60 = std::ldexp(1.0, -60), t70 = std::ldexp(1.0, -70);
  struct Case {
    const char* what;
    std::vector<double> weights;  // T(0, k) or Ti(k, 0) for k = 0, 1, 2
    double expected;
  };
  const Case cases[] = {
      // Ascending, (1 - 1) + t keeps t in both steps; descending would lose it.
      {"ascending order", {1.0, -1.0, t70}, std::ldexp(1.0, -140)},
      // 1 + 2^-60 - 1 is 2^-60 only in extended precision; the second step
      // then gives 2^-60 + 2^-120 - 2^-60.
      {"extended accumulator", {1.0, t60, -1.0}, kHasWideExtended ? std::ldexp(1.0, -120) : 0.0},
  };
  const std::vector<double> ones(9, 1.0);
  for (const Case& c : cases) {
    std::vector<double> forward(9, 0.0), inverse(9, 0.0);
    for (int k = 0; k < 3; ++k) {
      forward[std::size_t(0 + k * 3)] = c.weights[std::size_t(k)];  // T(0, k)
      inverse[std::size_t(k + 0 * 3)] = c.weights[std::size_t(k)];  // Ti(k, 0)
    }
    for (const Kernels& k : kernelsFor(3)) {
      const auto spectrum = run(k.forward, ones, forward, 3);
      const auto block = run(k.inverse, ones, inverse, 3);
      EXPECT_EQ(spectrum[0], c.expected) << k.name << ", forward, " << c.what;
      EXPECT_EQ(block[0], c.expected) << k.name << ", inverse, " << c.what;
      for (std::size_t i = 1; i < 9; ++i) {
        EXPECT_EQ(spectrum[i], 0.0) << k.name << ", forward, " << c.what << ", element " << i;
        EXPECT_EQ(block[i], 0.0) << k.name << ", inverse, " << c.what << ", element " << i;
      }
    }
  }
}

// The intermediate product is rounded to double before the second step: an
// intermediate 1 + 2^-60 becomes 1, and a later difference with 1 is 0.
TEST(BlockTransform, IntermediateIsRoundedToDouble) {
  const double t = std::ldexp(1.0, -60);
  for (const Kernels& k : kernelsFor(2)) {
    // T rows (1, 2^-60) and (1, -1); block rows (1, 1) and (1, 0).
    EXPECT_EQ(run(k.forward, {1, 1, 1, 0}, {1, 1, t, -1}, 2), (std::vector<double>{1, t, 0, -1})) << k.name;
    // Ti columns (1, 2^-60) and (1, -1); spectrum columns (1, 1) and (1, 0).
    EXPECT_EQ(run(k.inverse, {1, 1, 1, 0}, {1, t, 1, -1}, 2), (std::vector<double>{1, 0, t, -1})) << k.name;
  }
}

// The specialised kernels must give the runtime kernel's bits, not just its values.
TEST(BlockTransform, SpecialisedKernelsMatchRuntimeSizeBitForBit) {
  for (int n : {7, 8, 11}) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      const std::size_t area = std::size_t(n) * n;
      const auto block = fixtures::randomValues(area, seed * 31 + n, -0.5, 0.5);
      const auto matrix = fixtures::randomValues(area, seed * 37 + n, -2.0, 2.0);
      const auto kernels = kernelsFor(n);
      ASSERT_EQ(kernels.size(), 2u);
      const auto f0 = run(kernels[0].forward, block, matrix, n), f1 = run(kernels[1].forward, block, matrix, n);
      const auto i0 = run(kernels[0].inverse, block, matrix, n), i1 = run(kernels[1].inverse, block, matrix, n);
      EXPECT_EQ(std::memcmp(f0.data(), f1.data(), area * sizeof(double)), 0) << "forward, n = " << n << ", seed " << seed;
      EXPECT_EQ(std::memcmp(i0.data(), i1.data(), area * sizeof(double)), 0) << "inverse, n = " << n << ", seed " << seed;
    }
  }
}

}  // namespace
}  // namespace kolt
