/*
 * Turns one row of settings into a denoiser call that can be run repeatedly. The row first yields
 * the matrices and window, then a parameter block holding raw pointers into them and into the
 * image, and finally a run that returns a fresh output vector. The parameter block owns nothing,
 * so the image and matrices must outlive it and must not be resized. Outputs of different engines
 * or thread counts can then be compared bit by bit.
 */
#pragma once
// What the parallel-mode tests share: a table row of settings, a call that
// owns everything it lends the core, a noisy test scene and a bit comparison.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kolt/engine/band_driver.h"
#include "kolt/engine/denoiser.h"
#include "kolt/engine/path_routines.h"
#include "kolt/frontend/matrices.h"
#include "kolt/frontend/noise.h"

namespace kolt::test {

using P = ProcessingPath;

// Rows are written as positional initializers, so reordering or inserting fields silently changes
// the meaning of existing tables. The prefilter factor comes last with a default so that rows not
// needing it can leave it out.
struct Case {
  std::string name;
  ProcessingPath path;
  int rows, cols, blockSize;
  int refStep, maxGroupSize, searchRadius, stepSwitchCount, predictiveRadius, fullSearchPeriod;
  double prefilterFactor = 0.0;
};

// The matrices and windows a table row's call borrows.
struct Borrowed {
  std::vector<double> forward, inverse, scale, window;
  std::vector<std::vector<double>> groupMatrices;
  // Points into groupMatrices, so it is filled only once that vector is complete. Both stay empty
  // unless the path takes a supplied group transform.
  std::vector<const double*> groupData;

  explicit Borrowed(const Case& c) {
    const int n = c.blockSize;
    if (c.path == P::firstFixedPair) {
      forward = twoLevelPairMatrix();
      inverse = twoLevelPairInverseTranspose();
    } else if (c.path == P::secondFixedPair) {
      forward = threeLevelUnitRowMatrix();
      inverse = threeLevelPairInverseTranspose();
    } else {
      // The cosine matrix is orthonormal, so it also serves as its own inverse transpose; the
      // fixed pairs above need a separate matrix.
      forward = dctMatrix(n);
      inverse = forward;
    }
    scale.assign(n * n, 1.0);
    window = kaiserWindow(n, 2.0);
    if (c.path == P::suppliedGroupTransform) {
      groupMatrices = groupMatrixCells(GroupMatrixKind::haar, std::min(c.maxGroupSize, 64));
      for (const auto& m : groupMatrices) groupData.push_back(m.data());
    }
  }
};

// A table row's arguments on `image` with noise level sigma; the match
// threshold follows matchSigma.
inline DenoiseParams paramsFor(const Case& c, const double* image, const Borrowed& b, double sigma,
                               double matchSigma) {
  const int n = c.blockSize;
  DenoiseParams params;
  params.image = image;
  params.rows = c.rows;
  params.cols = c.cols;
  params.refStep = c.refStep;
  params.blockSize = n;
  params.maxGroupSize = c.maxGroupSize;
  params.prefilterFactor = c.prefilterFactor;
  // Dividing by sqrt(2 ln(n * n)) gives 2.7 / 2.884, or about 0.936, for n = 8. The lower limit of
  // 2 keeps the logarithm above zero for one-pixel blocks, which would otherwise divide by zero.
  params.thresholdFactor = 2.7 / std::sqrt(2.0 * std::log(double(std::max(n * n, 2))));
  // Two noisy copies of the same block differ by 2 * sigma^2 per pixel on average, and the
  // threshold is three times that sum. With matchSigma 0.08 and n = 8 it is 2.4576. It is separate
  // from sigma so that colour channels can share one threshold.
  params.matchThreshold = 3.0 * 2.0 * matchSigma * matchSigma * n * n;
  params.searchRadius = c.searchRadius;
  params.noiseSigma = sigma;
  params.stepSwitchCount = c.stepSwitchCount;
  params.forwardMatrix = b.forward.data();
  params.inverseMatrix = b.inverse.data();
  params.thresholdScale = b.scale.data();
  params.aggregationWindow = b.window.data();
  params.predictiveRadius = c.predictiveRadius;
  params.fullSearchPeriod = c.fullSearchPeriod;
  return params;
}

// Owns everything a call borrows.
struct Call {
  std::vector<double> image;
  Borrowed borrowed;
  DenoiseParams params;
  ProcessingPath path;

  // Members are initialized in declaration order, so image and borrowed must stay declared before
  // params, which takes pointers into both.
  Call(const Case& c, std::vector<double> pixels, double sigma = 0.08)
      : image(std::move(pixels)), borrowed(c), params(paramsFor(c, image.data(), borrowed, sigma, sigma)), path(c.path) {}

  // The lambda captures nothing and gets this Call through the context pointer, so the Call must
  // outlive the lookup. It may be invoked only for the supplied group transform, as groupData is
  // empty otherwise.
  GroupMatrixLookup lookup() const {
    return {this, [](const void* self, int, std::size_t index) { return static_cast<const Call*>(self)->borrowed.groupData[index]; }};
  }

  std::vector<double> run(Engine engine, int threads) const {
    // Filled with -1 so that a pixel never written stands out instead of passing for a plausible
    // zero.
    std::vector<double> out(image.size(), -1.0);
    EXPECT_EQ(runDenoiser(params, path, out.data(), standardAllocator(), lookup(), threads, engine), DenoiseStatus::done);
    return out;
  }

  // Runs a configuration chosen at compile time on one thread, bypassing the engine argument that
  // run takes.
  template <class Config>
  std::vector<double> runRoutine() const {
    std::vector<double> out(image.size(), -1.0);
    EXPECT_EQ(runPathOnBands<Config>(params, path, out.data(), standardAllocator(), lookup(), 1), DenoiseStatus::done);
    return out;
  }
};

// Smooth waves plus a checkerboard of 6 by 9 pixels with steps of 0.15 give both flat areas and
// edges. The noise level of 0.08 equals the default sigma of Call, so the two should change
// together.
inline std::vector<double> noisyScene(int rows, int cols, unsigned seed) {
  std::vector<double> clean(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j)
    for (int i = 0; i < rows; ++i)
      clean[i + j * rows] = 0.5 + 0.3 * std::sin(0.35 * i) * std::cos(0.21 * j) + ((i / 6 + j / 9) % 2) * 0.15;
  return addGaussianNoise(clean, 0.08, seed);
}

inline bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // The sizes are compared first, which keeps memcmp from reading past the shorter vector.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace kolt::test
