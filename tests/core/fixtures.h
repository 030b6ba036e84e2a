#pragma once
// Small inputs that the core's tests build for themselves: host arrays held in
// std::vectors and described through an ArgumentView, a valid eighteen-input
// call for every processing path, the block matrices that select the paths,
// and allocators that count or fail.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "kolt/core/arguments.h"
#include "kolt/core/denoise_params.h"
#include "kolt/core/host.h"
#include "kolt/transforms/fixed_pairs.h"

namespace kolt::fixtures {

// ---------------------------------------------------------------------------
// Host arrays

// One array as a host would hand it over.  Double arrays keep their data in
// `values` (column-major), cell arrays their elements in `elements` (linear
// order).  `rows` and `cols` are free to disagree with the data, so that a test
// can describe an array far larger than it stores (the core must reject it
// before reading).
struct HostArray {
  ArrayClass arrayClass = ArrayClass::real;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t dimensionCount = 2;
  bool complex = false;
  bool sparse = false;
  std::vector<double> values;
  std::vector<HostArray> elements;

  std::size_t count() const { return rows * cols; }
};

inline HostArray matrix(std::vector<double> values, std::size_t rows, std::size_t cols) {
  HostArray a;
  a.rows = rows;
  a.cols = cols;
  a.values = std::move(values);
  return a;
}

// A column of values (rows = values.size(), one column).
inline HostArray column(std::vector<double> values) {
  const std::size_t n = values.size();
  return matrix(std::move(values), n, 1);
}

inline HostArray scalar(double value) { return matrix({value}, 1, 1); }

// A double array with no elements, 0 x 0 unless stated.
inline HostArray emptyArray(std::size_t rows = 0, std::size_t cols = 0) { return matrix({}, rows, cols); }

inline HostArray cellArray(std::vector<HostArray> elements) {
  HostArray a;
  a.arrayClass = ArrayClass::cell;
  a.rows = 1;
  a.cols = elements.size();
  a.elements = std::move(elements);
  return a;
}

// An array of another class (single, int32, char, ...) with the given shape.
inline HostArray otherClass(std::size_t rows = 1, std::size_t cols = 1) {
  HostArray a;
  a.arrayClass = ArrayClass::other;
  a.rows = rows;
  a.cols = cols;
  return a;
}

inline ArgumentArray describe(const HostArray& a) {
  ArgumentArray d;
  d.arrayClass = a.arrayClass;
  d.complex = a.complex;
  d.sparse = a.sparse;
  d.dimensionCount = a.dimensionCount;
  d.rows = a.rows;
  d.cols = a.cols;
  d.count = a.arrayClass == ArrayClass::cell ? a.elements.size() : a.count();
  if (a.arrayClass == ArrayClass::real && !a.values.empty()) d.data = a.values.data();
  return d;
}

// The inputs of one call.  view() and groupMatrices() point into the list:
// keep it alive and unchanged (and do not copy it) while they are in use.
class ArgumentList {
 public:
  explicit ArgumentList(std::size_t count = kInputCount) : inputs(count) {}
  ArgumentList(const ArgumentList&) = delete;
  ArgumentList& operator=(const ArgumentList&) = delete;
  ArgumentList(ArgumentList&&) = default;
  ArgumentList& operator=(ArgumentList&&) = default;

  HostArray& operator[](int k) { return inputs[static_cast<std::size_t>(k)]; }
  const HostArray& operator[](int k) const { return inputs[static_cast<std::size_t>(k)]; }

  ArgumentView view() {
    descriptions_.clear();
    for (const HostArray& a : inputs) descriptions_.push_back(describe(a));
    ArgumentView v;
    v.inputs = std::span<const ArgumentArray>(descriptions_.data(), descriptions_.size());
    v.cellContext = this;
    v.cellElement = &lookUpElement;
    return v;
  }

  GroupMatrixLookup groupMatrices() const {
    GroupMatrixLookup lookup;
    lookup.context = this;
    lookup.matrixData = [](const void* context, int input, std::size_t index) -> const double* {
      const HostArray* element = static_cast<const ArgumentList*>(context)->element(input, index);
      return element != nullptr && !element->values.empty() ? element->values.data() : nullptr;
    };
    return lookup;
  }

  std::vector<HostArray> inputs;

 private:
  const HostArray* element(int input, std::size_t index) const {
    if (input < 0 || static_cast<std::size_t>(input) >= inputs.size()) return nullptr;
    const HostArray& cell = inputs[static_cast<std::size_t>(input)];
    if (cell.arrayClass != ArrayClass::cell || index >= cell.elements.size()) return nullptr;
    return &cell.elements[index];
  }

  static ArgumentArray lookUpElement(const void* context, int input, std::size_t index) {
    const HostArray* e = static_cast<const ArgumentList*>(context)->element(input, index);
    return e != nullptr ? describe(*e) : ArgumentArray{};
  }

  std::vector<ArgumentArray> descriptions_;
};

// ---------------------------------------------------------------------------
// Numbers

inline std::vector<double> randomValues(std::size_t count, std::uint64_t seed, double low = -1.0,
                                        double high = 1.0) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> distribution(low, high);
  std::vector<double> v(count);
  for (double& x : v) x = distribution(generator);
  return v;
}

// A grey-scale image on [0, 1], column-major: smooth shapes, an edge, and noise.
inline std::vector<double> testImage(int rows, int cols, std::uint64_t seed = 1, double noise = 0.08) {
  std::mt19937_64 generator(seed);
  std::normal_distribution<double> gaussian(0.0, noise);
  std::vector<double> image(static_cast<std::size_t>(rows) * cols);
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      double v = 0.45 + 0.25 * std::sin(0.35 * i) * std::cos(0.22 * j) + (j > cols / 2 ? 0.2 : 0.0);
      v += gaussian(generator);
      image[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * rows] = v < 0 ? 0 : (v > 1 ? 1 : v);
    }
  }
  return image;
}

// ---------------------------------------------------------------------------
// Square matrices, column-major: element (r, c) at r + c * n.

inline std::vector<double> identityMatrix(int n) {
  std::vector<double> m(static_cast<std::size_t>(n) * n, 0.0);
  for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i) * n + i] = 1.0;
  return m;
}

// The orthonormal DCT-II: (u, x) = c(u) cos((2x + 1) u pi / 2n).
inline std::vector<double> dctMatrix(int n) {
  const long double pi = 3.141592653589793238462643383279502884L;
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int u = 0; u < n; ++u) {
    const long double scale = std::sqrt((u == 0 ? 1.0L : 2.0L) / n);
    for (int x = 0; x < n; ++x) {
      m[static_cast<std::size_t>(u) + static_cast<std::size_t>(x) * n] =
          static_cast<double>(scale * std::cos((2 * x + 1) * u * pi / (2 * n)));
    }
  }
  return m;
}

inline std::vector<double> transpose(const std::vector<double>& m, int n) {
  std::vector<double> t(m.size());
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) t[static_cast<std::size_t>(c) + static_cast<std::size_t>(r) * n] = m[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n];
  return t;
}

// (A^-1)^T, the inverse-transform matrix that undoes forward matrix A
// (Gauss-Jordan with partial pivoting in long double).
inline std::vector<double> inverseTranspose(const std::vector<double>& a, int n) {
  const std::size_t w = static_cast<std::size_t>(2 * n);
  std::vector<long double> g(static_cast<std::size_t>(n) * w, 0.0L);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) g[r * w + c] = a[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n];
    g[r * w + n + r] = 1.0L;
  }
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(g[r * w + col]) > std::fabs(g[pivot * w + col])) pivot = r;
    for (std::size_t c = 0; c < w; ++c) std::swap(g[col * w + c], g[pivot * w + c]);
    const long double p = g[col * w + col];
    for (std::size_t c = 0; c < w; ++c) g[col * w + c] /= p;
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const long double f = g[r * w + col];
      for (std::size_t c = 0; c < w; ++c) g[r * w + c] -= f * g[col * w + c];
    }
  }
  // inverse(r, c) = g[r][n + c]; the result's (r, c) is inverse(c, r).
  std::vector<double> result(static_cast<std::size_t>(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c)
      result[static_cast<std::size_t>(r) + static_cast<std::size_t>(c) * n] = static_cast<double>(g[c * w + n + r]);
  return result;
}

namespace detail {
inline std::vector<double> fromRows(const long double (&rows)[8][8]) {
  std::vector<double> m(64);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) m[static_cast<std::size_t>(r + 8 * c)] = static_cast<double>(rows[r][c]);
  return m;
}

// A2 by rows, from the routines' own constants.
inline void twoLevelRows(long double (&m)[8][8]) {
  const long double a = fixed_pair::kA, b = fixed_pair::kB, s = fixed_pair::kS;
  const long double rows[8][8] = {
      {b - a, b + a, b + a, b - a, a, -a, -a, a},
      {a, -a, -a, a, b - a, b + a, b + a, b - a},
      {b + a, b - a, a - b, -(b + a), -a, a, -a, a},
      {-a, a, -a, a, b + a, b - a, a - b, -(b + a)},
      {s, -s, 0, 0, 0, 0, 0, 0},
      {0, 0, s, -s, 0, 0, 0, 0},
      {0, 0, 0, 0, s, -s, 0, 0},
      {0, 0, 0, 0, 0, 0, s, -s},
  };
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) m[r][c] = rows[r][c];
}

// A3 by rows: rows 2 to 7 of A2, row 0 = s (row 0 + row 1), row 1 = s (row 1 - row 0).
inline void threeLevelRows(long double (&m)[8][8]) {
  long double two[8][8];
  twoLevelRows(two);
  const long double s = fixed_pair::kS;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) m[r][c] = two[r][c];
  for (int c = 0; c < 8; ++c) {
    m[0][c] = s * (two[0][c] + two[1][c]);
    m[1][c] = s * (two[1][c] - two[0][c]);
  }
}
}  // namespace detail

// A2, the forward matrix of the first fixed pair; it selects that pair.
inline std::vector<double> firstPairMatrix() {
  long double m[8][8];
  detail::twoLevelRows(m);
  return detail::fromRows(m);
}

// A3, the second fixed pair's own forward matrix (it does not select the pair).
inline std::vector<double> secondPairMatrix() {
  long double m[8][8];
  detail::threeLevelRows(m);
  return detail::fromRows(m);
}

// The three-level matrix with unit rows, every detail first half minus second
// half: A3 with row 0 scaled to unit length and row 1 to minus unit length.
// It selects the second fixed pair.
inline std::vector<double> threeLevelUnitRowMatrix() {
  long double m[8][8];
  detail::threeLevelRows(m);
  for (int r = 0; r < 2; ++r) {
    long double norm = 0;
    for (int c = 0; c < 8; ++c) norm += m[r][c] * m[r][c];
    norm = std::sqrt(norm);
    for (int c = 0; c < 8; ++c) m[r][c] = (r == 0 ? m[r][c] : -m[r][c]) / norm;
  }
  return detail::fromRows(m);
}

// ---------------------------------------------------------------------------
// Calls

// Cell elements n - 1 for n = 1, 2, 4, ... up to maxGroupSize hold the n x n
// orthonormal DCT (forward y = F v, inverse y = B^T w: the same matrix undoes
// itself); the elements between are empty, as {} leaves them.
inline HostArray groupMatrixCell(int maxGroupSize) {
  int largest = 1;
  while (largest * 2 <= maxGroupSize) largest *= 2;
  std::vector<HostArray> elements(static_cast<std::size_t>(largest), emptyArray());
  for (int n = 1; n <= largest; n *= 2) {
    elements[static_cast<std::size_t>(n - 1)] = matrix(dctMatrix(n), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  return cellArray(std::move(elements));
}

// A valid call of `path`.  blockSize must be 8 on the fixed-pair and
// supplied-group-transform paths and at most 15 on the prefiltered path.
// The forward matrix is the orthonormal DCT, A2 on the first fixed-pair path
// and the unit-row three-level matrix on the second; the inverse matrix undoes it.
inline ArgumentList validCall(ProcessingPath path, int blockSize = 5, int rows = 16, int cols = 19) {
  ArgumentList a;
  const int n = blockSize;
  const std::size_t area = static_cast<std::size_t>(n) * n;
  const int maxGroupSize = 8;
  a[kInImage] = matrix(testImage(rows, cols), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
  a[kInGroupForward] = path == ProcessingPath::suppliedGroupTransform ? groupMatrixCell(maxGroupSize) : emptyArray();
  a[kInRefStep] = scalar(3);
  a[kInBlockSize] = scalar(n);
  a[kInMaxGroupSize] = scalar(maxGroupSize);
  const bool prefiltered = path == ProcessingPath::prefilteredMatching || path == ProcessingPath::suppliedGroupTransform;
  a[kInPrefilterFactor] = scalar(prefiltered ? 2.0 : 0.0);
  a[kInThresholdFactor] = scalar(1.1);
  a[kInMatchThreshold] = scalar(0.05 * static_cast<double>(area));
  a[kInSearchRadius] = scalar(3);
  a[kInNoiseSigma] = scalar(0.08);
  a[kInStepSwitchCount] = scalar(4);
  std::vector<double> forward = path == ProcessingPath::firstFixedPair    ? firstPairMatrix()
                                : path == ProcessingPath::secondFixedPair ? threeLevelUnitRowMatrix()
                                                                          : dctMatrix(n);
  std::vector<double> inverse = inverseTranspose(forward, n);
  a[kInForwardMatrix] = matrix(std::move(forward), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  a[kInInverseMatrix] = matrix(std::move(inverse), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  a[kInGroupInverse] = path == ProcessingPath::suppliedGroupTransform ? groupMatrixCell(maxGroupSize) : emptyArray();
  a[kInThresholdScale] = column(std::vector<double>(area, 1.0));
  a[kInAggregationWindow] = column(std::vector<double>(area, 1.0));
  a[kInPredictiveRadius] = scalar(2);
  a[kInFullSearchPeriod] = scalar(3);
  return a;
}

// ---------------------------------------------------------------------------
// Allocators

// Counts the calls and remembers the last block; refuses every request when
// `fail` is set.
struct CountingAllocator {
  int allocations = 0;
  int releases = 0;
  std::size_t lastBytes = 0;
  void* lastBlock = nullptr;
  void* releasedBlock = nullptr;
  bool fail = false;

  HostAllocator allocator() {
    HostAllocator h;
    h.context = this;
    h.allocate = [](void* context, std::size_t bytes) -> void* {
      auto& self = *static_cast<CountingAllocator*>(context);
      ++self.allocations;
      self.lastBytes = bytes;
      self.lastBlock = self.fail ? nullptr : std::malloc(bytes);
      return self.lastBlock;
    };
    h.release = [](void* context, void* block) {
      auto& self = *static_cast<CountingAllocator*>(context);
      ++self.releases;
      self.releasedBlock = block;
      std::free(block);
    };
    return h;
  }
};

}  // namespace kolt::fixtures
