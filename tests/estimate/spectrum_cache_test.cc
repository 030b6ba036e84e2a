// The band of block rows: means, mean-removed spectra, significance lists,
// and the ring seams as the cache moves down the image.

#include "kolt/matching/spectrum_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "estimate_fixture.h"
#include "kolt/engine/path_routines.h"
#include "kolt/core/precision.h"

namespace kolt::test {
namespace {

using General = GeneralRoutine<kRuntimeSize>;
using Prefiltered = PrefilteredRoutine<kRuntimeSize>;

// The mean of block (r, c), summed row by row in extended precision.
Extended plainMean(const Problem& p, int r, int c) {
  Extended sum = 0;
  for (int a = 0; a < p.blockSize; ++a) {
    for (int b = 0; b < p.blockSize; ++b) sum += p.image[(r + a) + static_cast<std::size_t>(c + b) * p.rows];
  }
  return sum / (p.blockSize * p.blockSize);
}

// With identity matrices the spectrum is the mean-removed block itself.
TEST(SpectrumCache, MeanIsExtendedAndRemovedBeforeRounding) {
  Problem problem(2, 2, 2);
  problem.forward = identity(2);
  // Summed in double, 1 + 2^-53 + 2^-53 is 1; in extended it is 1 + 2^-52.
  problem.image = {1.0, 0x1p-53, 0x1p-53, 0.0};
  problem.scalars.searchRadius = 0;
  Workbench<General> bench(problem, ProcessingPath::general);
  fillCacheRow(bench.ctx, 0, 0);
  const Extended mean = plainMean(problem, 0, 0);
  EXPECT_EQ(bench.ctx.cache.blockMeans[0], static_cast<double>(mean));
  if (kHasWideExtended) {
    EXPECT_EQ(bench.ctx.cache.blockMeans[0], 0.25 + 0x1p-54);
  }
  // Block layout: row a, column b at a * n + b, from the column-major image.
  const double pixel[4] = {1.0, 0x1p-53, 0x1p-53, 0.0};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bench.ctx.cache.spectra[k], static_cast<double>(pixel[k] - mean)) << k;
}

// Every block of a row, in block layout, against the matrix product written out.
TEST(SpectrumCache, RowOfBlocksMatchesPlainTransform) {
  Problem problem(6, 9, 3);
  problem.image = texturedImage(6, 9, 17);
  Uniform u(3);
  for (double& t : problem.forward) t = u.next() - 0.5;  // not symmetric, not orthogonal
  problem.scalars.searchRadius = 1;
  Workbench<General> bench(problem, ProcessingPath::general);
  fillCacheRow(bench.ctx, 2, 1);
  const int n = 3, W = 7;
  for (int c = 0; c < W; ++c) {
    const Extended mean = plainMean(problem, 2, c);
    double X[9];
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) X[a * n + b] = static_cast<double>(problem.image[(2 + a) + (c + b) * 6] - mean);
    }
    const double* spectrum = bench.ctx.cache.spectra + (1 * W + c) * 9;
    for (int u0 = 0; u0 < n; ++u0) {
      for (int v0 = 0; v0 < n; ++v0) {
        double expected = 0;  // sum_k,l T(u,k) X(k,l) T(v,l)
        for (int k = 0; k < n; ++k) {
          for (int l = 0; l < n; ++l) {
            expected += problem.forward[u0 + k * n] * X[k * n + l] * problem.forward[v0 + l * n];
          }
        }
        EXPECT_NEAR(spectrum[u0 * n + v0], expected, 1e-14) << "column " << c;
      }
    }
    EXPECT_EQ(bench.ctx.cache.blockMeans[1 * W + c], static_cast<double>(mean));
  }
}

// A constant image has zero spectra and the constant as every mean; one-pixel
// blocks have zero spectra and the pixel as mean; a NaN pixel makes the mean
// and the whole spectrum NaN and is never listed.
TEST(SpectrumCache, ConstantOnePixelAndNaNBlocks) {
  {
    Problem problem(5, 6, 3);
    problem.image.assign(30, 0.3);
    problem.scalars.searchRadius = 0;
    Workbench<General> bench(problem, ProcessingPath::general);
    fillCacheRow(bench.ctx, 1, 0);
    for (int s = 0; s < 4; ++s) {
      EXPECT_EQ(bench.ctx.cache.blockMeans[s], 0.3);
      for (int k = 0; k < 9; ++k) EXPECT_EQ(bench.ctx.cache.spectra[s * 9 + k], 0.0);
    }
  }
  {
    Problem problem(3, 4, 1);
    problem.image = texturedImage(3, 4, 1);
    problem.forward = {0.7};
    problem.scalars.searchRadius = 0;
    Workbench<General> bench(problem, ProcessingPath::general);
    fillCacheRow(bench.ctx, 2, 0);
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(bench.ctx.cache.blockMeans[c], problem.image[2 + c * 3]);
      EXPECT_EQ(bench.ctx.cache.spectra[c], 0.0);
    }
  }
  {
    Problem problem(4, 5, 2);
    problem.image = texturedImage(4, 5, 1);
    problem.image[1 + 2 * 4] = NAN;  // row 1, column 2
    problem.scalars.searchRadius = 0;
    problem.scalars.prefilterFactor = 1.0;
    problem.scale.assign(4, -1.0);  // would list every finite coefficient
    Workbench<Prefiltered> bench(problem, ProcessingPath::prefilteredMatching);
    fillCacheRow(bench.ctx, 1, 0);  // blocks of row 1: columns 1 and 2 hold the NaN
    for (int c = 0; c < 4; ++c) {
      const bool hasNaN = c == 1 || c == 2;
      EXPECT_EQ(std::isnan(bench.ctx.cache.blockMeans[c]), hasNaN) << c;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(std::isnan(bench.ctx.cache.spectra[c * 4 + k]), hasNaN) << c;
      EXPECT_EQ(bench.ctx.cache.significantLists[c * 5], hasNaN ? 0 : 4) << c;
    }
  }
}

// The list holds the positions strictly outside (-t, t), t = noiseSigma *
// prefilterFactor * thresholdScale[k], in increasing order after the count.
TEST(SpectrumCache, SignificanceLists) {
  struct Case {
    const char* what;
    double prefilterFactor;
    std::vector<double> scale;
    std::vector<int> listed;
  };
  // Identity transform: the spectrum is the block minus its mean (0 here),
  // coefficients 0.25, -0.25, 0.5, -0.5 in block layout, then 0, 0.
  const Case cases[] = {
      {"equal to t or -t is not listed", 0.5, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 3}},
      {"per-position multipliers", 0.5, {0.5, 1, 4, 1, 1, 1, 1, 1, 1}, {0, 3}},
      {"zero factor lists every non-zero value", 0.0, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 2, 3}},
      {"a negative threshold lists zeros too", 0.5, {1, 1, 1, 1, 1, -1, 1, 1, -0.5}, {2, 3, 5, 8}},
      {"NaN factor lists nothing", NAN, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {}},
      {"a zero multiplier lists non-zero values", 0.5, {0, 0, 1, 1, 0, 1, 1, 1, 1}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    Problem problem(3, 3, 3);
    problem.forward = identity(3);
    // Column-major image of the block rows (0.25, -0.25, 0.5), (-0.5, 0, 0), (0, 0, 0).
    problem.image = {0.25, -0.5, 0.0, -0.25, 0.0, 0.0, 0.5, 0.0, 0.0};
    problem.scale = c.scale;
    problem.scalars.searchRadius = 0;
    problem.scalars.noiseSigma = 0.5;
    problem.scalars.prefilterFactor = c.prefilterFactor;  // t = 0.25 * scale
    Workbench<Prefiltered> bench(problem, ProcessingPath::prefilteredMatching);
    fillCacheRow(bench.ctx, 0, 0);
    ASSERT_EQ(bench.ctx.cache.blockMeans[0], 0.0);
    const std::uint8_t* record = bench.ctx.cache.significantLists;
    std::vector<int> listed(record + 1, record + 1 + record[0]);
    EXPECT_EQ(listed, c.listed) << c.what;
  }
}

// The threshold t = noiseSigma * prefilterFactor * thresholdScale[k] stays in
// extended precision: a coefficient equal to t rounded down to double lies
// inside (-t, t).
TEST(SpectrumCache, PrefilterThresholdIsNotRounded) {
  if (!kHasWideExtended) GTEST_SKIP() << "no type wider than double";
  const double sigma = 0.1, factor = 3.0;
  double scale = 1.0, below = 0.0;
  for (int i = 1; i < 1000; ++i) {
    scale = 1.0 + i * 1e-3;
    const Extended t = static_cast<Extended>(sigma) * factor * static_cast<Extended>(scale);
    below = static_cast<double>(t);
    if (below < t) break;
  }
  Problem problem(1, 2, 1);  // two one-pixel "blocks"; the spectrum of each is 0
  problem.forward = {1.0};
  problem.scalars.searchRadius = 0;
  problem.scalars.noiseSigma = sigma;
  problem.scalars.prefilterFactor = factor;
  problem.scale = {scale};
  Workbench<Prefiltered> bench(problem, ProcessingPath::prefilteredMatching);
  // Lists are formed from the stored spectrum; test listSignificant directly.
  const Extended base = static_cast<Extended>(sigma) * static_cast<Extended>(factor);
  std::uint8_t record[2] = {9, 9};
  double dense = -1.0;  // the thresholded copy: the value when listed, else 0
  double value = below;
  listSignificant(bench.ctx, &value, base, record, &dense);
  EXPECT_EQ(record[0], 0) << "a value below t was listed";
  EXPECT_EQ(dense, 0.0);
  value = std::nextafter(below, 1.0);
  listSignificant(bench.ctx, &value, base, record, &dense);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(dense, value);
  value = -below;
  listSignificant(bench.ctx, &value, base, record, &dense);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(dense, 0.0);
}

// As the driver moves down: after advanceCache(r) the seams are
// writeSlot = (min(r + R, H - 1) + 1) mod S and topSlot = (r - R) mod S, and
// every row of the band sits in slot row mod S with its own mean.  Slots that
// no row of the image reaches are never written.
TEST(SpectrumCache, BandAndSeamsFollowTheRows) {
  struct Case {
    int H, R;
  };
  const Case cases[] = {{9, 0}, {9, 1}, {9, 2}, {9, 4}, {5, 5}, {3, 3}, {2, 1}, {1, 0}, {1, 1}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "H=" << c.H << " R=" << c.R);
    const int n = 2, W = 3, S = 2 * c.R + 1;
    Problem problem(c.H + n - 1, W + n - 1, n);
    problem.image = texturedImage(problem.rows, problem.cols, 100 + c.H * 10 + c.R);
    problem.scalars.searchRadius = c.R;
    Workbench<General> bench(problem, ProcessingPath::general);
    auto& ctx = bench.ctx;
    const double sentinel = -123.0;
    for (int s = 0; s < S * W; ++s) ctx.cache.blockMeans[s] = sentinel;
    primeCache(ctx);
    EXPECT_EQ(ctx.cache.writeSlot, c.R);
    EXPECT_EQ(ctx.cache.topSlot, c.R);
    for (int r = 0; r < c.H; ++r) {
      advanceCache(ctx, r);
      EXPECT_EQ(ctx.cache.writeSlot, (std::min(r + c.R, c.H - 1) + 1) % S) << "r=" << r;
      EXPECT_EQ(ctx.cache.topSlot, ((r - c.R) % S + S) % S) << "r=" << r;
      for (int x = std::max(0, r - c.R); x <= std::min(c.H - 1, r + c.R); ++x) {
        for (int y = 0; y < W; ++y) {
          EXPECT_EQ(ctx.cache.blockMeans[(x % S) * W + y], static_cast<double>(plainMean(problem, x, y)))
              << "r=" << r << " row " << x;
        }
      }
    }
    for (int slot = c.H; slot < S; ++slot) {
      for (int y = 0; y < W; ++y) EXPECT_EQ(ctx.cache.blockMeans[slot * W + y], sentinel) << "slot " << slot;
    }
  }
}

}  // namespace
}  // namespace kolt::test
