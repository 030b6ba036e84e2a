#pragma once
// Small problems for the estimate's tests: an image with its matrices and
// per-coefficient inputs, a work bench that carves the work memory for
// calling the steps one by one, and runners for whole paths.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolt/core/denoise_params.h"
#include "kolt/engine/driver.h"
#include "kolt/core/host.h"
#include "kolt/core/path_context.h"
#include "kolt/core/work_memory.h"

namespace kolt::test {

// Uniform numbers on [0, 1) that do not depend on the standard library.
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : state_(seed) {}
  double next() { return static_cast<double>(bits() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t bits() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

// Orthonormal DCT-II, column-major: element (u, x) at u + x * n.
inline std::vector<double> dct(int n) {
  std::vector<double> T(static_cast<std::size_t>(n) * n);
  for (int u = 0; u < n; ++u) {
    for (int x = 0; x < n; ++x) {
      const double c = u == 0 ? std::sqrt(1.0 / n) : std::sqrt(2.0 / n);
      T[u + x * n] = c * std::cos((2 * x + 1) * u * M_PI / (2.0 * n));
    }
  }
  return T;
}

inline std::vector<double> identity(int n) {
  std::vector<double> T(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) T[i + i * n] = 1.0;
  return T;
}

// A random image with some structure: a smooth ramp plus noise, on 0..1.
inline std::vector<double> texturedImage(int rows, int cols, std::uint64_t seed) {
  Uniform u(seed);
  std::vector<double> image(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      const double ramp = 0.5 + 0.3 * std::sin(0.45 * i + 0.2 * j);
      image[i + static_cast<std::size_t>(j) * rows] = std::fmin(1.0, std::fmax(0.0, ramp + 0.4 * (u.next() - 0.5)));
    }
  }
  return image;
}

// A random tile of period x period pixels repeated over the image: equal
// blocks everywhere, so that distances tie exactly.
inline std::vector<double> tiledImage(int rows, int cols, int period, std::uint64_t seed) {
  Uniform u(seed);
  std::vector<double> tile(static_cast<std::size_t>(period) * period);
  for (double& v : tile) v = u.next();
  std::vector<double> image(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i)
      image[i + static_cast<std::size_t>(j) * rows] = tile[(i % period) * period + j % period];
  }
  return image;
}

// The arrays of one call and its scalars; params() lends them out.
struct Problem {
  Problem(int rowCount, int colCount, int side) : rows(rowCount), cols(colCount), blockSize(side) {
    const int area = side * side;
    image.assign(static_cast<std::size_t>(rows) * cols, 0.5);
    forward = dct(side);
    inverse = forward;
    scale.assign(area, 1.0);
    window.assign(area, 1.0);
    scalars.refStep = 3;
    scalars.maxGroupSize = 16;
    scalars.prefilterFactor = 0.0;
    scalars.thresholdFactor = 1.0;
    scalars.matchThreshold = 1.0;
    scalars.searchRadius = 3;
    scalars.noiseSigma = 0.1;
    scalars.stepSwitchCount = 4;
    scalars.predictiveRadius = 1;
    scalars.fullSearchPeriod = 3;
  }
  Problem(const Problem&) = delete;
  Problem& operator=(const Problem&) = delete;

  DenoiseParams params() const {
    DenoiseParams p = scalars;
    p.image = image.data();
    p.rows = rows;
    p.cols = cols;
    p.blockSize = blockSize;
    p.forwardMatrix = forward.data();
    p.inverseMatrix = inverse.data();
    p.thresholdScale = scale.data();
    p.aggregationWindow = window.data();
    return p;
  }

  // Cell element `index` of input 1 or 13, for the supplied-group-transform path.
  GroupMatrixLookup groupLookup() const {
    GroupMatrixLookup lookup;
    lookup.context = this;
    lookup.matrixData = [](const void* context, int input, std::size_t index) -> const double* {
      const auto* self = static_cast<const Problem*>(context);
      const auto& cells = input == kInGroupForward ? self->groupForward : self->groupInverse;
      return cells.at(index).data();
    };
    return lookup;
  }

  int rows, cols, blockSize;
  std::vector<double> image, forward, inverse, scale, window;
  std::vector<std::vector<double>> groupForward, groupInverse;
  DenoiseParams scalars;  // only the scalar fields are read
};

// One processed reference block as the driver reports it.
struct Visit {
  int row, col, groupSize;
  double keptCount;
  int stepAfter;
  bool operator==(const Visit&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Visit& v) {
  return os << "(" << v.row << "," << v.col << " g=" << v.groupSize << " kept=" << v.keptCount
            << " step=" << v.stepAfter << ")";
}

struct RecordingObserver {
  void referenceBlock(int row, int col, int groupSize, double keptCount, int stepAfter) {
    visits.push_back({row, col, groupSize, keptCount, stepAfter});
  }
  std::vector<Visit> visits;
};

struct Estimate {
  std::vector<double> output;
  std::vector<Visit> visits;
};

// The whole estimate on routine Config, into an output first filled with a
// sentinel so that unwritten pixels show.
template <class Config>
Estimate runEstimate(const Problem& problem, ProcessingPath path, double sentinel = -7.0) {
  Estimate result;
  result.output.assign(static_cast<std::size_t>(problem.rows) * problem.cols, sentinel);
  RecordingObserver observer;
  const DenoiseParams params = problem.params();
  const DenoiseStatus status =
      runPath<Config>(params, path, result.output.data(), standardAllocator(), problem.groupLookup(), observer);
  EXPECT_EQ(status, DenoiseStatus::done);
  result.visits = std::move(observer.visits);
  return result;
}

// Index of the first element whose bits differ, or -1.
inline std::ptrdiff_t firstBitDifference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

inline double maxAbsDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(a[i] - b[i]);
    if (!(d <= worst)) worst = d;  // a NaN on one side only counts as infinite
  }
  return worst;
}

// The work memory of one call, carved, for driving the steps by hand.  Every
// region starts zeroed (the cache included), so a step that reads a slot no
// one wrote sees finite values and its mistake shows in the results.
template <class Config>
class Workbench {
 public:
  Workbench(const Problem& problem, ProcessingPath path)
      : params_(problem.params()),
        layout_(*layoutWorkMemory(params_, path)),
        block_(new double[layout_.totalBytes / sizeof(double) + 1]()),
        output_(static_cast<std::size_t>(problem.rows) * problem.cols, 0.0),
        memory_(carveWorkMemory(block_.get(), layout_, params_, path, output_.data(), problem.groupLookup())),
        ctx(params_, memory_, output_.data()) {}
  Workbench(const Workbench&) = delete;
  Workbench& operator=(const Workbench&) = delete;

  const DenoiseParams& params() const { return params_; }
  std::vector<double>& output() { return output_; }
  std::size_t regionBytes(Region r) const { return layout_[r].bytes; }

 private:
  DenoiseParams params_;
  WorkMemoryLayout layout_;
  std::unique_ptr<double[]> block_;
  std::vector<double> output_;
  WorkMemory memory_;

 public:
  PathContext<Config> ctx;
};

}  // namespace kolt::test
