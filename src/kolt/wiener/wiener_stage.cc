#include "kolt/wiener/wiener_stage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kolt/core/fixed_size.h"
#include "kolt/transforms/dct8.h"
#include "kolt/transforms/group_transform.h"
#include "kolt/wiener/band_schedule.h"

namespace kolt {

namespace {

constexpr int kMaxBlockSize = 32;
constexpr int kMaxGroupSize = 64;

// A group whose Wiener weights square-sum below one coefficient's worth is
// weighted as if one coefficient passed whole: the weight stays finite where
// the pilot is all but zero.
constexpr double kLeastWeightSum = 1.0;

// Reference positions along one axis: 0, step, 2 step, ... and the last.
std::vector<std::int32_t> gridPositions(std::int64_t count, int step) {
  std::vector<std::int32_t> positions;
  for (std::int64_t p = 0; p < count; p += step) positions.push_back(static_cast<std::int32_t>(p));
  if (positions.back() != count - 1) positions.push_back(static_cast<std::int32_t>(count - 1));
  return positions;
}

// Where a band's sums go: `channels` numerator planes and a weight plane of
// `rowSpan` rows starting at image row firstRow, `planeSize` apart.
struct AggregationView {
  double* numerator;
  double* weight;
  std::int64_t firstRow;
  std::int64_t rowSpan;
  std::int64_t planeSize;
};

// The 2-D transform of one block: row-direction pass, transpose, column pass.
// Blocks are stored column by column (element b * n + a is row a, column b,
// as the image is); spectra row by row in frequency (u * n + v for vertical
// frequency u, horizontal v).
template <int N>
class BlockDct {
 public:
  BlockDct(BlockSide<N> side, const double* matrix) : side_(side), matrix_(matrix) {}

  void forward(const double* block, double* spectrum, double* scratch) const {
    const int n = side_.side();
    pass<false>(block, scratch + n * n);
    transpose(scratch + n * n, scratch);
    pass<false>(scratch, spectrum);
  }

  void inverse(const double* spectrum, double* block, double* scratch) const {
    const int n = side_.side();
    pass<true>(spectrum, scratch + n * n);
    transpose(scratch + n * n, scratch);
    pass<true>(scratch, block);
  }

 private:
  // out[u * n + l] = sum_i T(u, i) in[i * n + l] for T = D or D^T.
  template <bool Inverse>
  void pass(const double* in, double* out) const {
    const int n = side_.side();
    if constexpr (N == 8) {
      if constexpr (Inverse) {
        dct8InverseBatch<8>(in, out);
      } else {
        dct8ForwardBatch<8>(in, out);
      }
    } else {
      for (int u = 0; u < n; ++u) {
        double* row = out + u * n;
        for (int l = 0; l < n; ++l) row[l] = 0.0;
        for (int i = 0; i < n; ++i) {
          const double t = Inverse ? matrix_[i + u * n] : matrix_[u + i * n];
          const double* source = in + i * n;
          for (int l = 0; l < n; ++l) row[l] += t * source[l];
        }
      }
    }
  }

  void transpose(const double* in, double* out) const {
    const int n = side_.side();
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) out[j * n + i] = in[i * n + j];
    }
  }

  BlockSide<N> side_;
  const double* matrix_;
};

// Squared distance between the blocks at `a` and `b` of a column-major image
// with M rows; one running sum per block row, added up in row order, so the
// result does not depend on how the loop vectorises.
template <int N>
double blockDistance(const double* a, const double* b, std::int64_t M, BlockSide<N> side) {
  const int n = side.side();
  double sums[kMaxBlockSize] = {};
  for (int c = 0; c < n; ++c) {
    const double* x = a + c * M;
    const double* y = b + c * M;
    for (int r = 0; r < n; ++r) {
      const double d = x[r] - y[r];
      sums[r] += d * d;
    }
  }
  double total = 0;
  for (int r = 0; r < n; ++r) total += sums[r];
  return total;
}

// The Haar transform along the group for every coefficient position of the
// block, the group stored member by member (member i's coefficient k at
// i * area + k).  x is destroyed.
template <int N>
void groupHaar(bool inverse, double* x, double* y, int g, int area, double* scratch) {
  if constexpr (N == 8 || N == 12) {
    constexpr int kArea = N * N;
    if (inverse) {
      haarInverseBatch<kArea>(x, y, g);
    } else {
      haarForwardBatch<kArea>(x, y, g);
    }
  } else {
    double* in = scratch;
    double* out = scratch + kMaxGroupSize;
    for (int k = 0; k < area; ++k) {
      for (int i = 0; i < g; ++i) in[i] = x[i * area + k];
      if (inverse) {
        haarInverse(in, out, g);
      } else {
        haarForward(in, out, g);
      }
      for (int i = 0; i < g; ++i) y[i * area + k] = out[i];
    }
  }
}

struct Candidate {
  double distance;
  std::int32_t index;  // blockRow * blockCols + blockCol
  bool operator<(const Candidate& other) const {
    return distance < other.distance || (distance == other.distance && index < other.index);
  }
};

// One thread's work memory: the band of cached spectra and the group buffers.
template <int N>
class Worker {
 public:
  Worker(const WienerParams& p, BlockSide<N> side)
      : p_(p),
        side_(side),
        dct_(side, p.dctMatrix),
        n_(side.side()),
        area_(side.area()),
        C_(p.channels),
        M_(p.rows),
        blockRows_(p.rows - side.side() + 1),
        blockCols_(p.cols - side.side() + 1),
        R_(static_cast<std::int32_t>(std::min<std::int64_t>(p.searchRadius, std::max(blockRows_, blockCols_)))),
        slots_(2 * R_ + 1),
        sigma2_(p.sigma * p.sigma),
        threshold_(p.matchThreshold * area_) {
    const std::size_t perRow = static_cast<std::size_t>(blockCols_) * C_ * area_;
    pilotSpectra_.resize(perRow * slots_);
    noisySpectra_.resize(perRow * slots_);
    const std::size_t span = static_cast<std::size_t>(2 * R_ + 1);
    candidates_.reserve(span * span);
    const std::size_t group = static_cast<std::size_t>(kMaxGroupSize) * area_;
    pilotGroup_.resize(group);
    noisyGroup_.resize(group);
    transformed_.resize(group);
    filtered_.resize(group * C_);
    block_.resize(static_cast<std::size_t>(area_));
    scratch_.resize(static_cast<std::size_t>(std::max(2 * area_, 2 * kMaxGroupSize)));
    weights_.resize(static_cast<std::size_t>(area_));
    members_.resize(kMaxGroupSize);
  }

  // The groups of the reference rows in [firstRow, lastRow) of `rowGrid`.
  void processRows(const std::vector<std::int32_t>& rowGrid, const std::vector<std::int32_t>& colGrid,
                   std::int64_t firstRow, std::int64_t lastRow, const AggregationView& view) {
    for (const std::int32_t r : rowGrid) {
      if (r < firstRow || r >= lastRow) continue;
      loadRowsFor(r);
      for (const std::int32_t c : colGrid) filterGroup(r, c, view);
    }
  }

 private:
  // Makes block rows r - R ... r + R present in the ring of slots.
  void loadRowsFor(std::int32_t r) {
    const std::int64_t wantFirst = std::max<std::int64_t>(0, r - R_);
    const std::int64_t wantLast = std::min<std::int64_t>(blockRows_, std::int64_t{r} + R_ + 1);
    if (filled_ < 0 || wantFirst < filled_ - slots_ || wantFirst > filled_) filled_ = wantFirst;
    for (; filled_ < wantLast; ++filled_) fillRow(filled_);
  }

  double* pilotSpectrum(std::int64_t row, std::int64_t col, int ch) {
    return pilotSpectra_.data() + (((row % slots_) * blockCols_ + col) * C_ + ch) * area_;
  }
  double* noisySpectrum(std::int64_t row, std::int64_t col, int ch) {
    return noisySpectra_.data() + (((row % slots_) * blockCols_ + col) * C_ + ch) * area_;
  }

  void extract(const double* image, std::int64_t row, std::int64_t col) {
    for (int b = 0; b < n_; ++b) {
      const double* source = image + row + (col + b) * M_;
      for (int a = 0; a < n_; ++a) block_[b * n_ + a] = source[a];
    }
  }

  void fillRow(std::int64_t row) {
    const std::int64_t plane = p_.rows * p_.cols;
    for (std::int64_t col = 0; col < blockCols_; ++col) {
      for (int ch = 0; ch < C_; ++ch) {
        extract(p_.pilot + ch * plane, row, col);
        dct_.forward(block_.data(), pilotSpectrum(row, col, ch), scratch_.data());
        extract(p_.noisy + ch * plane, row, col);
        dct_.forward(block_.data(), noisySpectrum(row, col, ch), scratch_.data());
      }
    }
  }

  // The group of reference (r, c), reference first, then by distance.
  int findGroup(std::int32_t r, std::int32_t c) {
    const double* pilot = p_.pilot;
    const double* ref = pilot + r + std::int64_t{c} * M_;
    const std::int64_t rowFirst = std::max<std::int64_t>(0, r - R_);
    const std::int64_t rowLast = std::min<std::int64_t>(blockRows_ - 1, std::int64_t{r} + R_);
    const std::int64_t colFirst = std::max<std::int64_t>(0, c - R_);
    const std::int64_t colLast = std::min<std::int64_t>(blockCols_ - 1, std::int64_t{c} + R_);
    const std::int32_t self = static_cast<std::int32_t>(std::int64_t{r} * blockCols_ + c);
    candidates_.clear();
    candidates_.push_back({-1.0, self});
    for (std::int64_t cc = colFirst; cc <= colLast; ++cc) {
      for (std::int64_t rr = rowFirst; rr <= rowLast; ++rr) {
        const std::int32_t index = static_cast<std::int32_t>(rr * blockCols_ + cc);
        if (index == self) continue;
        const double d = blockDistance(ref, pilot + rr + cc * M_, M_, side_);
        if (d < threshold_) candidates_.push_back({d, index});
      }
    }
    const int limit = std::min<int>(p_.maxGroupSize, static_cast<int>(candidates_.size()));
    int g = 1;
    while (g * 2 <= limit) g *= 2;
    if (static_cast<int>(candidates_.size()) > g) {
      std::nth_element(candidates_.begin(), candidates_.begin() + g, candidates_.end());
    }
    std::sort(candidates_.begin(), candidates_.begin() + g);
    for (int i = 0; i < g; ++i) members_[i] = candidates_[i].index;
    return g;
  }

  void filterGroup(std::int32_t r, std::int32_t c, const AggregationView& view) {
    const int g = findGroup(r, c);
    const int area = area_;
    const std::size_t count = static_cast<std::size_t>(g) * area;
    double squares[4] = {};
    for (int ch = 0; ch < C_; ++ch) {
      for (int i = 0; i < g; ++i) {
        const std::int64_t row = members_[i] / blockCols_, col = members_[i] % blockCols_;
        std::memcpy(pilotGroup_.data() + i * area, pilotSpectrum(row, col, ch), area * sizeof(double));
        std::memcpy(noisyGroup_.data() + i * area, noisySpectrum(row, col, ch), area * sizeof(double));
      }
      // Pilot spectrum into transformed_, noisy spectrum into pilotGroup_.
      groupHaar<N>(false, pilotGroup_.data(), transformed_.data(), g, area, scratch_.data());
      groupHaar<N>(false, noisyGroup_.data(), pilotGroup_.data(), g, area, scratch_.data());
      const double* P = transformed_.data();
      double* Z = pilotGroup_.data();
      if (sigma2_ == 0.0) {
        // No noise: every weight is 1 (P^2 / P^2 would be 0 / 0 where P = 0).
        squares[0] += static_cast<double>(count);
      } else {
        // Four running sums of squares, so the loop vectorises in a fixed order.
        for (std::size_t k = 0; k < count; ++k) {
          const double p2 = P[k] * P[k];
          const double w = p2 / (p2 + sigma2_);
          Z[k] *= w;
          squares[k & 3] += w * w;
        }
      }
      groupHaar<N>(true, Z, filtered_.data() + ch * count, g, area, scratch_.data());
    }
    const double sum = (squares[0] + squares[1]) + (squares[2] + squares[3]);
    // The 1 / sigma^2 every group's weight shares cancels in the final
    // quotient; leaving it out keeps sigma = 0 finite.
    const double groupWeight = 1.0 / std::max(sum, kLeastWeightSum);
    const int n = n_;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) weights_[b * n + a] = groupWeight * p_.window[a * n + b];
    }
    for (int i = 0; i < g; ++i) {
      const std::int64_t row = members_[i] / blockCols_ - view.firstRow;
      const std::int64_t col = members_[i] % blockCols_;
      for (int ch = 0; ch < C_; ++ch) {
        dct_.inverse(filtered_.data() + ch * count + std::size_t(i) * area, block_.data(), scratch_.data());
        double* target = view.numerator + ch * view.planeSize + row + col * view.rowSpan;
        for (int b = 0; b < n; ++b) {
          for (int a = 0; a < n; ++a) target[b * view.rowSpan + a] += weights_[b * n + a] * block_[b * n + a];
        }
      }
      double* target = view.weight + row + col * view.rowSpan;
      for (int b = 0; b < n; ++b) {
        for (int a = 0; a < n; ++a) target[b * view.rowSpan + a] += weights_[b * n + a];
      }
    }
  }

  const WienerParams& p_;
  BlockSide<N> side_;
  BlockDct<N> dct_;
  int n_, area_, C_;
  std::int64_t M_, blockRows_, blockCols_;
  std::int32_t R_;
  std::int64_t slots_;
  double sigma2_, threshold_;
  std::int64_t filled_ = -1;  // next block row to load; rows filled_ - slots_ ... filled_ - 1 are present
  std::vector<double> pilotSpectra_, noisySpectra_;
  std::vector<Candidate> candidates_;
  std::vector<double> pilotGroup_, noisyGroup_, transformed_, filtered_, block_, scratch_, weights_;
  std::vector<std::int32_t> members_;
};

// An odd band's private sums, added to the images once its even neighbours are in.
struct BandBuffer {
  int band = -1;
  BandRange rows{};
  std::vector<double> sums;  // channels numerator planes, then the weight plane
};

void addBuffer(const BandBuffer& buffer, double* numerator, double* weight, std::int64_t imageRows,
               std::int64_t cols, int channels) {
  const std::int64_t span = buffer.rows.last - buffer.rows.first;
  const std::int64_t plane = imageRows * cols;
  for (int ch = 0; ch <= channels; ++ch) {
    double* image = ch < channels ? numerator + ch * plane : weight;
    const double* source = buffer.sums.data() + ch * span * cols;
    for (std::int64_t col = 0; col < cols; ++col) {
      double* to = image + buffer.rows.first + col * imageRows;
      const double* from = source + col * span;
      for (std::int64_t k = 0; k < span; ++k) to[k] += from[k];
    }
  }
}

template <int N>
void runStage(const WienerParams& p, BlockSide<N> side, double* output, int threads) {
  const int n = side.side();
  const std::int64_t blockRows = p.rows - n + 1, blockCols = p.cols - n + 1;
  const std::int64_t R = std::min<std::int64_t>(p.searchRadius, std::max(blockRows, blockCols));
  const std::vector<std::int32_t> rowGrid = gridPositions(blockRows, p.refStep);
  const std::vector<std::int32_t> colGrid = gridPositions(blockCols, p.refStep);
  const std::int64_t plane = p.rows * p.cols;
  // The output planes hold the numerators; the weights get a plane of their own.
  std::fill(output, output + plane * p.channels, 0.0);
  std::vector<double> weight(static_cast<std::size_t>(plane), 0.0);

  // A band's groups reach R rows above its first reference row and R + n - 1
  // below its last; bands taller than both together keep even bands apart.
  const BandSchedule schedule(blockRows, 2 * R + n, R, R + n, p.rows);
  const int bands = schedule.bandCount();
  std::vector<std::vector<BandBuffer>> deferred(static_cast<std::size_t>(std::max(1, threads)));

  schedule.run(threads, [&](int firstBand, int lastBand, int t) {
    Worker<N> worker(p, side);
    std::vector<BandBuffer> pending;
    std::vector<BandBuffer> spare;
    const auto ownsOrAbsent = [&](int b) { return b < 0 || b >= bands || (b >= firstBand && b < lastBand); };
    for (int b = firstBand; b < lastBand; ++b) {
      const BandRange refs = schedule.band(b);
      if (b % 2 == 0) {
        const AggregationView view{output, weight.data(), 0, p.rows, plane};
        worker.processRows(rowGrid, colGrid, refs.first, refs.last, view);
      } else {
        BandBuffer buffer;
        if (!spare.empty()) {
          buffer = std::move(spare.back());
          spare.pop_back();
        }
        buffer.band = b;
        buffer.rows = schedule.footprint(b);
        const std::int64_t span = buffer.rows.last - buffer.rows.first;
        buffer.sums.assign(static_cast<std::size_t>(span * p.cols * (p.channels + 1)), 0.0);
        const AggregationView view{buffer.sums.data(), buffer.sums.data() + span * p.cols * p.channels,
                                   buffer.rows.first, span, span * p.cols};
        worker.processRows(rowGrid, colGrid, refs.first, refs.last, view);
        pending.push_back(std::move(buffer));
      }
      // An odd band whose neighbours are both this thread's goes in as soon
      // as they are done; one next to another thread's band waits for the end.
      for (auto it = pending.begin(); it != pending.end();) {
        const int o = it->band;
        const bool local = ownsOrAbsent(o - 1) && ownsOrAbsent(o + 1);
        if (local && (o + 1 >= bands || o + 1 <= b)) {
          addBuffer(*it, output, weight.data(), p.rows, p.cols, p.channels);
          spare.push_back(std::move(*it));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
    deferred[static_cast<std::size_t>(t)] = std::move(pending);
  });
  for (const auto& list : deferred) {
    for (const auto& buffer : list) addBuffer(buffer, output, weight.data(), p.rows, p.cols, p.channels);
  }
  for (int ch = 0; ch < p.channels; ++ch) {
    double* image = output + ch * plane;
    for (std::int64_t k = 0; k < plane; ++k) image[k] /= weight[static_cast<std::size_t>(k)];
  }
}

}  // namespace

std::string wienerParamsError(const WienerParams& p) {
  if (p.noisy == nullptr || p.pilot == nullptr) return "noisy and pilot images must be given";
  if (p.rows < 1 || p.cols < 1) return "the image must not be empty";
  if (p.channels < 1) return "channels must be at least 1";
  if (!std::isfinite(p.sigma) || p.sigma < 0) return "sigma must be a finite number of at least 0";
  if (p.blockSize < 1 || p.blockSize > kMaxBlockSize) return "blockSize must be from 1 to 32";
  if (p.blockSize > p.rows || p.blockSize > p.cols) return "blockSize must not exceed the image's rows and columns";
  if (p.blockSize != 8 && p.dctMatrix == nullptr) return "dctMatrix must be given for blockSize other than 8";
  if (p.searchRadius < 0) return "searchRadius must be at least 0";
  if (p.maxGroupSize < 1 || p.maxGroupSize > kMaxGroupSize) return "maxGroupSize must be from 1 to 64";
  if (!(p.matchThreshold >= 0)) return "matchThreshold must be a number of at least 0";
  if (p.refStep < 1) return "refStep must be at least 1";
  if (p.window == nullptr) return "window must be given";
  // Indices of block positions are 32-bit.
  if ((p.rows - p.blockSize + 1) * (p.cols - p.blockSize + 1) > (std::int64_t{1} << 31) - 1) {
    return "the image must have fewer than 2^31 block positions";
  }
  return {};
}

void runWienerStage(const WienerParams& params, double* output, int threads) {
  if (const std::string error = wienerParamsError(params); !error.empty()) throw std::invalid_argument(error);
  threads = std::max(1, threads);
  switch (params.blockSize) {
    case 8: runStage(params, BlockSide<8>(), output, threads); break;
    case 12: runStage(params, BlockSide<12>(), output, threads); break;
    default: runStage(params, BlockSide<kRuntimeSize>(params.blockSize), output, threads); break;
  }
}

}  // namespace kolt
