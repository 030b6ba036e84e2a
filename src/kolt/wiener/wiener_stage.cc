#include "kolt/wiener/wiener_stage.h"
#include "kolt/wiener/wiener_weights.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kolt/core/fixed_size.h"
#include "kolt/core/pixel_ranges.h"
#include "kolt/filtering/block_columns.h"
#include "kolt/filtering/weight_spread.h"
#include "kolt/matching/float_screen.h"
#include "kolt/matching/line_screen.h"
#include "kolt/matching/match_list.h"
#include "kolt/core/vector4.h"
#include "kolt/transforms/block_lanes.h"
#include "kolt/transforms/group_transform.h"
#include "kolt/core/accumulation_view.h"
#include "kolt/engine/band_schedule.h"

// The hot loops get an AVX2 version beside the baseline one, chosen when the
// program starts.  Without contraction into fused multiply-adds both give the
// same bits: every operation and its order stay as written.  Not under the
// sanitizers, whose run time is not yet set up when the choice is made.  A
// test builds this file a second time with KOLT_WIENER_BASELINE_ONLY (no
// clones, the entry points in kolt::baseline) to compare the two bit by bit.
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__)) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__) && !defined(KOLT_WIENER_BASELINE_ONLY)
#define KOLT_WIENER_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOLT_WIENER_CLONES
#endif

namespace kolt {

namespace {

constexpr int kMaxBlockSize = 32;
constexpr int kMaxGroupSize = 64;
constexpr int kMaxChannels = 4;

// Each block's transform: the butterflies for 8 x 8, the caller's DCT
// matrix for other sides, in the sample type, a vector's lanes of blocks at a
// time (the bits of one block at a time).
template <int N>
constexpr BlockKernel kBlockKernel = N == 8 ? BlockKernel::dct8 : BlockKernel::matrix;
template <class Sample>
using BlockLanes = std::conditional_t<std::is_same_v<Sample, float>, Float8, Double4>;

// The Haar transform along the group for every coefficient position of the
// block: the shared batch transform with the area as its lanes.  Forward
// from the members' spectra where they lie (member i's coefficient k at
// members[i][k]; scratch for g / 2 blocks), inverse from the group stored
// member by member (at i * area + k, destroyed); y member by member.
template <int N, class Sample>
void groupHaarForward(const Sample* const* members, Sample* scratch, Sample* y, int g, int area) {
  constexpr int kArea = N * N;  // 0: known at run time
  haarForwardBatch<kArea>(members, scratch, y, g, area);
}
template <int N, class Sample>
void groupHaarInverse(Sample* x, Sample* y, int g, int area) {
  haarInverseBatch<N * N>(x, y, g, area);
}

// The image as the stage walks it: `lines` lines (the image's columns) of
// `length` pixels (its rows), pixel x of line l at x + l * length.  Reference
// lines are processed in order, each with every reference position along it.

// The pilot distance of the blocks at x on lines refLines[0 ... n - 1] and
// at x + dx on candLines (already shifted by dx), in double, in the order the
// stage defines it: per block row a, the column sum over the n lines from 0
// in line order; then for 8 and 12 pairs, fours and their sum, else the plain
// sum over a.  Every group is chosen by these values.
template <int N>
[[gnu::always_inline]] inline double pilotDistance(const double* const* refLines, const double* const* candLines,
                                                   BlockSide<N> side, int x) {
  const int n = side.side();
  double columns[kMaxBlockSize];
  if constexpr (N == 8 || N == 12) {
    // Four columns a vector: each lane's sum is the column's, in line order.
    typedef double Columns __attribute__((vector_size(4 * sizeof(double))));
    Columns sums[N / 4] = {};
    for (int b = 0; b < N; ++b) {
      for (int v = 0; v < N / 4; ++v) {
        Columns u, w;
        std::memcpy(&u, refLines[b] + x + 4 * v, sizeof u);
        std::memcpy(&w, candLines[b] + x + 4 * v, sizeof w);
        const Columns d = u - w;
        sums[v] += d * d;
      }
    }
    std::memcpy(columns, sums, sizeof sums);
    double fours[3];
    for (int f = 0; f < N / 4; ++f) {
      fours[f] = (columns[4 * f] + columns[4 * f + 1]) + (columns[4 * f + 2] + columns[4 * f + 3]);
    }
    if constexpr (N == 8) {
      return fours[0] + fours[1];
    } else {
      return (fours[0] + fours[1]) + fours[2];
    }
  } else {
    for (int a = 0; a < n; ++a) columns[a] = 0.0;
    for (int b = 0; b < n; ++b) {
      const double* u = refLines[b] + x;
      const double* v = candLines[b] + x;
      for (int a = 0; a < n; ++a) {
        const double d = u[a] - v[a];
        columns[a] += d * d;
      }
    }
    double sum = 0;
    for (int a = 0; a < n; ++a) sum += columns[a];
    return sum;
  }
}

// The float lanes, their compares and the run of columns are the shared
// line screen's (kolt/matching/line_screen.h, the stacks' screen by rows).
using line_screen::FloatVector;
using line_screen::kFloatLanes;
using line_screen::kRunColumns;
using line_screen::kRunStep;
using line_screen::lanesNotAbove;
using line_screen::UnalignedFloatVector;

// The float distance of one block pair from its column sums c(0) ... c(n -
// 1) (c(a): the sum over the block's lines, in line order from 0, of the
// squared differences at row a), in the one order every screen adds them:
// for 8 the pairs p(a) = c(a) + c(a + 1) as (p0 + p2) + (p4 + p6), for 12
// that plus (p8 + p10), else the plain sum from a = 0.  V is float or a
// vector of floats, lane by lane the same operations.
template <int N, class V, class Column>
[[gnu::always_inline]] inline V windowSum(BlockSide<N> side, const Column& c) {
  const auto p = [&](int a) { return c(a) + c(a + 1); };
  if constexpr (N == 8) {
    return (p(0) + p(2)) + (p(4) + p(6));
  } else if constexpr (N == 12) {
    return ((p(0) + p(2)) + (p(4) + p(6))) + (p(8) + p(10));
  } else {
    V total = {};
    for (int a = 0; a < side.side(); ++a) total += c(a);
    return total;
  }
}

// The float distance of the blocks at row x of refLines[0 ... n - 1] and
// candLines (lines of contiguous rows, candLines already shifted by the
// position offset), one at a time: the reference that lies off the grid's
// step (the last position of a column) has no place in the phases below.
template <int N>
float screenDistanceAt(const float* const* refLines, const float* const* candLines, BlockSide<N> side, int x) {
  const int n = side.side();
  float c[kMaxBlockSize + 1];
  for (int a = 0; a < n; ++a) {
    float sum = 0;
    for (int b = 0; b < n; ++b) {
      const float d = refLines[b][x + a] - candLines[b][x + a];
      sum += d * d;
    }
    c[a] = sum;
  }
  return windowSum<N, float>(side, [&](int a) { return c[a]; });
}

// References along a column lie one grid step S apart, and only their rows
// need a distance, so the screen runs over references rather than rows:
// each float line is kept split by phase, phase f holding the line's rows
// B + S i + f (i = 0, 1, ...; B a multiple of S), and the references at rows
// B + S i ... B + S (i + 7) read row a of their blocks from eight contiguous
// floats at phase a % S, index i + a / S.  The column sums come out split
// the same way.
struct PhaseLayout {
  int step = 1;                          // S
  std::ptrdiff_t linePhase = 0;          // floats a phase of a line
  std::ptrdiff_t line = 0;               // floats from a line to the next (S phases)
  std::ptrdiff_t columnPhase = 0;        // floats a phase of the column sums
  std::ptrdiff_t tap[kMaxBlockSize] = {};  // per block row a: (a % S) columnPhase + a / S
};

// The float distances of one line offset and one position offset for the
// references r = rLo ... rHi - 1 (index r: row B + S (i0 + r); refLine and
// candLine point at index i0 of the first line's phase 0, the next lines
// layout.line apart; phase f of a candidate line is read from candidate[f],
// where its row f + dx lies) of K reference columns L lines apart (K = 1:
// one column): column sums of squared differences over the n lines of each
// column's blocks (lines c L ... c L + n - 1 for column c), by phase, then each
// reference's windowSum of them, written to sums[c sumStride + r].  Sets bit
// i % 64 of passed[c passStride + i / 64] for each reference rLo + i whose
// sum is not above cuts[c cutStride + rLo + i], the others' bits clear.
// Each sum's additions come in one order whatever the range, the target or
// K (lane by lane, line by line, no reassociation), so the float sums can
// decide the groups themselves.
template <int N, int K, int L>
KOLT_WIENER_CLONES void screenDistances(const float* refLine, const float* candLine, BlockSide<N> side,
                                        const PhaseLayout& layout, const std::ptrdiff_t* candidate, int rLo, int rHi,
                                        const float* cuts,
                                        std::ptrdiff_t cutStride, float* columns, std::ptrdiff_t columnStride,
                                        float* sums, std::ptrdiff_t sumStride, std::uint64_t* passed,
                                        std::ptrdiff_t passStride) {
  static_assert(K == 1 || N > 0, "runs of columns need a block size known at compile time");
  const int n = side.side();
  const int S = layout.step;
  const int lines = (K - 1) * L + n;
  // Each phase's column sums reach a / S past the last reference.
  const int rEnd = rHi + (n - 1) / S;
  for (int f = 0; f < S; ++f) {
    const float* ref = refLine + f * layout.linePhase;
    const float* cand = candLine + candidate[f];
    const std::ptrdiff_t stride = layout.line;
    // Eight references at a time, their sums kept in vectors across the
    // lines (a running sum in memory would wait on its own stores).  Whole
    // vectors: the buffers hold kFloatLanes floats past the last index,
    // whose sums nothing reads.
    for (int r = rLo; r < rEnd; r += kFloatLanes) {
      FloatVector sum[K] = {};
      // Line j at ref + at, cand + at: a running offset, kept opaque so that
      // the compiler does not hoist the n + (K - 1) L line addresses out of
      // the loop over r; they do not fit in registers, and every load would
      // first load its address from the stack.
      std::ptrdiff_t at = r;
#pragma GCC unroll 48
      for (int j = 0; j < lines; ++j) {
        FloatVector u, v;
        std::memcpy(&u, ref + at, sizeof u);
        std::memcpy(&v, cand + at, sizeof v);
        at += stride;
#if defined(__GNUC__)
        asm("" : "+r"(at));
#endif
        const FloatVector d = u - v;
        const FloatVector square = d * d;
#pragma GCC unroll 8
        for (int c = 0; c < K; ++c) {
          if (j >= c * L && j < c * L + n) sum[c] += square;
        }
      }
      for (int c = 0; c < K; ++c) {
        *reinterpret_cast<UnalignedFloatVector*>(columns + c * columnStride + f * layout.columnPhase + r) = sum[c];
      }
    }
  }
  const int refs = rHi - rLo;
  for (int c = 0; c < K; ++c) {
    const float* column = columns + c * columnStride;
    const float* cut = cuts + c * cutStride;
    float* sum = sums + c * sumStride;
    std::uint64_t* bits = passed + c * passStride;
    for (int w = 0; w * 64 < refs; ++w) {
      std::uint64_t word = 0;
      const int top = std::min(64, refs - w * 64);
      for (int i = 0; i < top; i += kFloatLanes) {
        const int r = rLo + w * 64 + i;
        const FloatVector total = windowSum<N, FloatVector>(side, [&](int a) {
          FloatVector v;
          std::memcpy(&v, column + layout.tap[a] + r, sizeof v);
          return v;
        });
        FloatVector bound;
        std::memcpy(&bound, cut + r, sizeof bound);
        word |= std::uint64_t{lanesNotAbove(total, bound)} << i;
        std::memcpy(sum + r, &total, sizeof total);
      }
      // Lanes past rHi belong to no reference of this offset.
      if (top < 64) word &= (std::uint64_t{1} << top) - 1;
      bits[w] = word;
    }
  }
}


// One thread's work memory: a ring of cached spectra and the group buffers.
// A band of reference block rows (positions x0 ... x1 - 1 along the image's
// columns) is walked column by column; the ring holds the 2 R + 1 block
// columns around the reference column, each for the positions R before x0
// to R after x1, so its size depends on the band's height, not the image's.
template <int N, class Sample>
class Worker {
 public:
  Worker(const WienerParams& p, BlockSide<N> side, const std::vector<std::int32_t>& positionGrid,
         std::int64_t bandHeight, double largestPilot)
      : p_(p),
        side_(side),
        grid_(positionGrid),
        n_(side.side()),
        area_(side.area()),
        C_(p.channels),
        length_(p.rows),
        blockPositions_(p.rows - side.side() + 1),
        blockLines_(p.cols - side.side() + 1),
        R_(static_cast<std::int32_t>(
            std::min<std::int64_t>(p.searchRadius, std::max(blockPositions_, blockLines_)))),
        runColumns_(((N == 8 || N == 12) && p.refStep == kRunStep) ? kRunColumns : 1),
        // A run's groups reach R block columns beyond its first and last.
        slots_(std::min<std::int64_t>(2 * R_ + 1 + (runColumns_ - 1) * p.refStep, blockLines_)),
        span_(std::min<std::int64_t>(blockPositions_, bandHeight + 2 * R_)),
        threshold_(p.matchThreshold * area_),
        screen_(area_, largestPilot) {
    for (int ch = 0; ch < C_; ++ch) {
      const double sigma = p.channelSigmas != nullptr ? p.channelSigmas[ch] : p.sigma;
      sigma2_[ch] = sigma * sigma;
    }
    weightPlanes_ = p.channelSigmas != nullptr ? C_ : 1;
    const std::size_t perLine = static_cast<std::size_t>(span_) * C_ * area_;
    pilotSpectra_.resize(perLine * slots_);
    ready_.resize(static_cast<std::size_t>(span_ * slots_));
    noisySpectra_.resize(perLine * slots_);
    // Groups of up to maxGroupSize blocks (two at the least: one block's
    // transform takes two blocks' room).
    batch_ = std::max(2, p.maxGroupSize);
    const std::size_t group = static_cast<std::size_t>(batch_) * area_;
    pilotGroup_.resize(group);
    noisyGroup_.resize(group);
    transformed_.resize(group);
    filtered_.resize(group * C_);
    weights_.resize(static_cast<std::size_t>(area_) * C_);
    // Aligned by hand to a whole AVX register: the vector type's alignment
    // is the baseline target's, while the AVX2 clone's loads take 32 bytes.
    laneStore_.resize(static_cast<std::size_t>(3 * area_ + 1));
    void* start = laneStore_.data();
    std::size_t room = laneStore_.size() * sizeof(BlockLanes<Sample>);
    laneWork_ = static_cast<BlockLanes<Sample>*>(std::align(32, 3 * area_ * sizeof(BlockLanes<Sample>), start, room));
    // Float pilot lines: the 2 R + n lines one reference line's search
    // reads (and the run's further lines), each the span's rows.
    ringLines_ = std::min<std::int64_t>(2 * std::int64_t{R_} + n_ + (runColumns_ - 1) * p.refStep, p.cols);
    lineStride_ = span_ + n_ - 1 + kFloatLanes;
    pilotLines_.resize(static_cast<std::size_t>(ringLines_ * lineStride_ + kFloatLanes), 0.0f);
    if constexpr (!kFloatDistances) exactLines_.resize(static_cast<std::size_t>(ringLines_ * lineStride_));
    stagedLines_.resize(static_cast<std::size_t>((2 * C_ - 1) * ringLines_ * lineStride_));
    std::size_t most = 0;  // reference positions in the tallest band
    for (std::size_t k = 0; k < grid_.size(); ++k) {
      const auto end = std::lower_bound(grid_.begin(), grid_.end(), grid_[k] + bandHeight);
      most = std::max(most, static_cast<std::size_t>(end - (grid_.begin() + static_cast<std::ptrdiff_t>(k))));
    }
    // The lists of a run's columns one after the other, listStride_ apart.
    listStride_ = static_cast<std::ptrdiff_t>(most);
    const std::size_t lists = most * static_cast<std::size_t>(runColumns_);
    listEntries_.resize(lists * List::bufferSize(p.maxGroupSize));
    lists_.resize(lists);
    limits_.resize(lists);
    relativeRefs_.resize(most);
    // The same lines split by phase (PhaseLayout): the rows from the step's
    // multiple at or before the band's first, and vectors' room past the
    // last index.
    const int S = p.refStep;
    layout_.step = S;
    layout_.linePhase = (span_ + n_ - 1 + S - 1) / S + kFloatLanes + n_ + 1;
    layout_.columnPhase = static_cast<std::ptrdiff_t>(most) + n_ + kFloatLanes;
    for (int a = 0; a < n_; ++a) layout_.tap[a] = (a % S) * layout_.columnPhase + a / S;
    layout_.line = S * layout_.linePhase;
    // Each line twice, ringLines_ apart, so that any ringLines_ lines in a
    // row lie layout_.line apart.
    phaseLines_.resize(static_cast<std::size_t>(2 * ringLines_ * layout_.line), 0.0f);
    columns_.resize(static_cast<std::size_t>(runColumns_ * S * layout_.columnPhase + kFloatLanes), 0.0f);
    // Cuts and sums per reference, a run's columns listStride_ apart.
    cutRefs_.resize(lists + kFloatLanes, 0.0f);
    sums_.resize(lists + kFloatLanes, 0.0f);
    passWords_ = static_cast<std::ptrdiff_t>((most + 63) / 64);
    passed_.resize(static_cast<std::size_t>(passWords_ * runColumns_));
    offsets_.reserve(static_cast<std::size_t>(2 * R_ + 1));
  }

  // The groups of reference positions x0 ... x1 - 1 on every reference
  // column of `lineGrid`, added into `view`.  Returns false when stopped.
  bool processBand(const std::vector<std::int32_t>& lineGrid, std::int64_t x0, std::int64_t x1,
                   const AccumulationView& view, BandStop& stop, int worker) {
    refFirst_ = std::lower_bound(grid_.begin(), grid_.end(), x0) - grid_.begin();
    refEnd_ = std::lower_bound(grid_.begin(), grid_.end(), x1) - grid_.begin();
    if (refFirst_ == refEnd_) return true;
    cacheFirst_ = std::max<std::int64_t>(0, x0 - R_);
    cacheEnd_ = std::min<std::int64_t>(blockPositions_, x1 + R_);
    filled_ = -1;
    floatLoaded_ = -1;
    const int S = layout_.step;
    phaseFirst_ = cacheFirst_ / S * S;
    // Every grid position but perhaps the last is a multiple of the step.
    regularRefs_ = refEnd_ - refFirst_;
    if (grid_[static_cast<std::size_t>(refEnd_ - 1)] % S != 0) --regularRefs_;
    phaseRef0_ = static_cast<std::ptrdiff_t>(refFirst_ - phaseFirst_ / S);
    planOffsets();
    // Runs of up to runColumns_ reference columns, matched together and then
    // filtered column by column in order.
    for (std::size_t c0 = 0; c0 < lineGrid.size(); c0 += static_cast<std::size_t>(runColumns_)) {
      if (stop.requested(worker)) return false;
      const int kc = static_cast<int>(std::min<std::size_t>(runColumns_, lineGrid.size() - c0));
      const std::int32_t* columns = lineGrid.data() + c0;
      loadLinesFor(columns[0], columns[kc - 1]);
      matchRun(columns, kc);
      for (int c = 0; c < kc; ++c) {
        for (std::ptrdiff_t k = 0; k < refEnd_ - refFirst_; ++k) filterGroup(lists_[c * listStride_ + k], view);
      }
    }
    return true;
  }

 private:
  // Makes block columns l0 - R ... l1 + R present in the ring of slots.
  void loadLinesFor(std::int32_t l0, std::int32_t l1) {
    const std::int64_t wantFirst = std::max<std::int64_t>(0, l0 - R_);
    const std::int64_t wantLast = std::min<std::int64_t>(blockLines_, std::int64_t{l1} + R_ + 1);
    if (filled_ < 0 || wantFirst < filled_ - slots_ || wantFirst > filled_) filled_ = wantFirst;
    for (; filled_ < wantLast; ++filled_) fillLine(filled_);
  }

  // Block (line, x) of the pilot (which = 0) or the noisy image, channel
  // ch, from the ring of lines in the sample type, row by row.
  void extract(int which, int ch, std::int64_t line, std::int64_t x, Sample* block) {
    const int n = side_.side();  // known at compile time for 8 and 12
    std::int64_t ring = line % ringLines_;
    for (int b = 0; b < n; ++b) {
      const Sample* source = stagedRing(which, ch, ring) + (x - cacheFirst_);
      for (int a = 0; a < n; ++a) block[a * n + b] = source[a];
      if (++ring == ringLines_) ring = 0;
    }
  }

  // A block column entering the ring holds no spectra yet: each block's are
  // computed when a group first takes it (ensureSpectra), so blocks no group
  // takes cost nothing, nor do the ring's rows beyond the band twice.
  void fillLine(std::int64_t line) {
    std::uint8_t* ready = ready_.data() + (line % slots_) * span_;
    std::fill(ready, ready + span_, std::uint8_t{0});
  }

  // The spectra of the group's members that have none yet, up to
  // batch_ blocks transformed together.  Inlined into filterGroup,
  // so that it runs on filterGroup's dispatch target.
  // Member i is block (lines[i], xs[i]) at ring entry slots[i].
  [[gnu::always_inline]] inline void ensureSpectra(int g, const std::int32_t* lines, const std::int32_t* xs,
                                                   const std::int64_t* slots) {
    // Float 8 x 8 blocks one at a time, their rows in a vector's lanes;
    // others a vector's lanes of blocks at a time.
    Sample* staged = noisyGroup_.data();
    Sample* destinations[kMaxGroupSize];
    int pending = 0;
    const auto flush = [&] {
      forwardBlocksInLanes<kBlockKernel<N>, N, Sample>(staged, pending, p_.dctMatrix, side_, transformed_.data(),
                                                       laneWork_);
      const int area = side_.area();
      for (int k = 0; k < pending; ++k) {
        for (int c = 0; c < area; ++c) destinations[k][c] = transformed_[static_cast<std::size_t>(k * area + c)];
      }
      pending = 0;
    };
    for (int i = 0; i < g; ++i) {
      std::uint8_t& ready = ready_[static_cast<std::size_t>(slots[i])];
      if (ready != 0) continue;
      ready = 1;
      for (int ch = 0; ch < C_; ++ch) {
        for (int which = 0; which < 2; ++which) {
          Sample* destination = (which == 0 ? pilotSpectra_ : noisySpectra_).data() + (slots[i] * C_ + ch) * area_;
          if constexpr (kRowLanes) {
            // A block's columns are the ring's lines: one vector each.
            Float8 columns[8], rows[8];
            std::int64_t ring = lines[i] % ringLines_;
            for (int b = 0; b < 8; ++b) {
              columns[b] = load8(stagedRing(which, ch, ring) + (xs[i] - cacheFirst_));
              if (++ring == ringLines_) ring = 0;
            }
            forwardBlockInRowLanes<BlockKernel::dct8>(columns, rows);
            for (int u = 0; u < 8; ++u) store8(destination + 8 * u, rows[u]);
            continue;
          }
          if (pending == batch_) flush();
          extract(which, ch, lines[i], xs[i], staged + pending * area_);
          destinations[pending++] = destination;
        }
      }
    }
    if (pending > 0) flush();
  }

  // Makes the float copies of pilot lines first ... last - 1 (the band's
  // rows cacheFirst_ ... cacheEnd_ + n - 2) present in the ring of lines,
  // and every plane's lines in the sample type, which blocks are staged
  // from (each pixel converted once per band, not once per block that
  // covers it); the lines asked for only ever move forward within a band.
  void loadPilotLines(std::int64_t first, std::int64_t last) {
    if (floatLoaded_ < first || floatLoaded_ - ringLines_ > first) floatLoaded_ = first;
    const std::int64_t rows = cacheEnd_ + n_ - 1 - cacheFirst_;
    const std::int64_t plane = p_.rows * p_.cols;
    for (; floatLoaded_ < last; ++floatLoaded_) {
      const std::int64_t at = floatLoaded_ * length_ + cacheFirst_;
      const double* source = p_.pilot + at;
      float* target = pilotLine(floatLoaded_);
      for (std::int64_t x = 0; x < rows; ++x) target[x] = static_cast<float>(source[x]);
      {
        const int S = layout_.step;
        const double* line = p_.pilot + floatLoaded_ * length_;
        const std::int64_t end = cacheEnd_ + n_ - 1;
        float* phases = phaseLine(floatLoaded_);
        for (int f = 0; f < S; ++f) {
          float* phase = phases + f * layout_.linePhase;
          std::int64_t i = 0;
          for (std::int64_t X = phaseFirst_ + f; X < end; X += S) phase[i++] = static_cast<float>(line[X]);
        }
        std::copy(phases, phases + layout_.line, phases + ringLines_ * layout_.line);
      }
      if constexpr (!kFloatDistances) std::copy(source, source + rows, exactLine(floatLoaded_));
      for (int ch = 0; ch < C_; ++ch) {
        for (int which = 0; which < 2; ++which) {
          if (which == 0 && ch == 0) continue;  // the lines above
          const double* from = (which == 0 ? p_.pilot : p_.noisy) + ch * plane + at;
          Sample* to = stagedLine(which, ch, floatLoaded_);
          for (std::int64_t x = 0; x < rows; ++x) to[x] = static_cast<Sample>(from[x]);
        }
      }
    }
  }
  Sample* stagedLine(int which, int ch, std::int64_t line) { return stagedRing(which, ch, line % ringLines_); }
  // The same by place in the ring.
  Sample* stagedRing(int which, int ch, std::int64_t ring) {
    if (which == 0 && ch == 0) {
      if constexpr (kFloatDistances) {
        return pilotLines_.data() + ring * lineStride_;
      } else {
        return exactLines_.data() + ring * lineStride_;
      }
    }
    const int q = which == 1 ? ch : C_ + ch - 1;  // noisy planes, then the pilot's from 1
    return stagedLines_.data() + (q * ringLines_ + ring) * lineStride_;
  }
  // Float blocks (the image within float's comfortable range) are grouped by
  // the float distances; double ones by the double distances of the
  // candidates the float screen lets through (squares of large pixels
  // overflow float).
  static constexpr bool kFloatDistances = std::is_same_v<Sample, float>;
  using Distance = std::conditional_t<kFloatDistances, float, double>;
  using List = MatchList<Distance>;
  // The float a sum must not exceed to be within `limit`: the screen's cut,
  // or for float distances the largest float not above it (a float sum is
  // at most the limit exactly when it is at most that float).
  float cut(double limit) const {
    if constexpr (!kFloatDistances) return screen_.cut(limit);
    const float f = static_cast<float>(limit);
    return static_cast<double>(f) <= limit ? f : std::nextafter(f, -INFINITY);
  }
  float* pilotLine(std::int64_t line) { return pilotLines_.data() + (line % ringLines_) * lineStride_; }
  float* phaseLine(std::int64_t line) {
    return phaseLines_.data() + (line % ringLines_) * layout_.line;
  }
  // The same lines in double, close together (the image's lines lie a whole
  // column apart, often a multiple of the cache's set stride).
  double* exactLine(std::int64_t line) { return exactLines_.data() + (line % ringLines_) * lineStride_; }

  // The groups of the band's reference positions on reference columns
  // cols[0 ... kc - 1], found on the pilot's first plane: one pass over every
  // offset in the search window.  Each offset's float sums are compared with
  // every list's cut at once; only the few that pass reach a list (on double
  // blocks after their double distance).  A whole run of runColumns_ columns
  // kRunStep apart shares each line offset's squared differences where the
  // offset lies in the image for all of them; elsewhere each column goes
  // alone, with the same sums.
  KOLT_WIENER_CLONES __attribute__((flatten)) void matchRun(const std::int32_t* cols, int kc) {
    const std::size_t K = static_cast<std::size_t>(List::bufferSize(p_.maxGroupSize));
    const std::ptrdiff_t refs = refEnd_ - refFirst_, M = listStride_;
    const std::int32_t* grid = grid_.data() + refFirst_;
    for (int c = 0; c < kc; ++c) {
      for (std::ptrdiff_t k = 0; k < refs; ++k) {
        const std::ptrdiff_t r = c * M + k;
        lists_[r].reset(listEntries_.data() + r * K, p_.maxGroupSize,
                        static_cast<std::int32_t>(cols[c] * blockPositions_ + grid[k]), threshold_);
        limits_[r] = lists_[r].limit();
        cutRefs_[r] = cut(limits_[r]);
      }
    }
    for (std::ptrdiff_t k = 0; k < refs; ++k) relativeRefs_[k] = static_cast<std::int32_t>(grid[k] - cacheFirst_);
    const std::int64_t lineFirst = std::max<std::int64_t>(0, cols[0] - R_);
    const std::int64_t lineLast = std::min<std::int64_t>(blockLines_ - 1, std::int64_t{cols[kc - 1]} + R_);
    loadPilotLines(lineFirst, lineLast + n_);
    bool regular = kc == runColumns_ && runColumns_ > 1;
    for (int c = 1; c < kc; ++c) regular = regular && cols[c] == cols[0] + c * kRunStep;
    // Lines from the run's first: its columns lie at most (kRunColumns - 1)
    // refStep apart, refStep at most a block.
    constexpr int kMostLines = kRunColumns * kMaxBlockSize;
    const int runLines = (kc - 1) * kRunStep + n_;
    const int S = layout_.step;
    const float* refLines[kMostLines];
    const float* candLines[kMostLines];
    const double* refExact[kMaxBlockSize];
    const double* candExact[kMaxBlockSize];
    // Nearest offsets first: the lists fill with good matches early, so their
    // cuts drop sooner.  The lists keep the best by (distance, index)
    // whatever the order they are offered in.
    for (std::int64_t i = 0; i <= 2 * std::int64_t{R_}; ++i) {
      const std::int64_t dl = i % 2 == 0 ? i / 2 : -(i + 1) / 2;
      // The columns whose candidate column cols[c] + dl lies in the image.
      int cLo = 0, cHi = kc - 1;
      while (cLo < kc && cols[cLo] + dl < 0) ++cLo;
      while (cHi >= cLo && cols[cHi] + dl > blockLines_ - 1) --cHi;
      if (cLo > cHi) continue;
      const bool together = regular && cLo == 0 && cHi == kc - 1;
      // The lines of the run (or of its columns cLo ... cHi) and their
      // candidates' lines as contiguous rows (for the reference off the step).
      const float* rowRef[kMostLines];
      const float* rowCand[kMostLines];
      const int jLo = together ? 0 : cols[cLo] - cols[0];
      const int jEnd = together ? runLines : cols[cHi] - cols[0] + n_;
      for (int j = jLo; j < jEnd; ++j) {
        rowRef[j] = pilotLine(cols[0] + j);
        rowCand[j] = pilotLine(cols[0] + dl + j);
      }
      for (const OffsetRange& o : offsets_) {
        if (dl == 0 && o.dx == 0) continue;
        const std::ptrdiff_t* candidate = candidateShifts_.data() + (&o - offsets_.data()) * S;
        // Offers reference r of column c its candidate at distance d (a
        // float sum not above the list's cut).
        const auto offer = [&](int c, std::ptrdiff_t r, float screened) __attribute__((always_inline)) {
          const std::int64_t ll = cols[c] + dl;
          Distance d;
          if constexpr (kFloatDistances) {
            d = screened;
          } else {
            for (int b = 0; b < n_; ++b) {
              refExact[b] = exactLine(cols[c] + b);
              candExact[b] = exactLine(ll + b) + o.dx;
            }
            d = pilotDistance(refExact, candExact, side_, relativeRefs_[r]);
            if (!(d <= limits_[c * M + r])) return;
          }
          List& list = lists_[c * M + r];
          if (!list.offer(d, static_cast<std::int32_t>(ll * blockPositions_ + o.dx + grid[r]))) return;
          limits_[c * M + r] = list.limit();
          cutRefs_[c * M + r] = cut(limits_[c * M + r]);
        };
        const auto offerPassed = [&](int c) __attribute__((always_inline)) {
          const std::uint64_t* bits = passed_.data() + c * passWords_;
          const std::int32_t count = o.last - o.first;
          const float* sums = sums_.data() + c * M;
          for (std::ptrdiff_t w = 0; w * 64 < count; ++w) {
            for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
              const std::ptrdiff_t r = o.first + w * 64 + std::countr_zero(word);
              offer(c, r, sums[r]);
            }
          }
          if (o.offStep) {
            const std::ptrdiff_t r = regularRefs_;
            const int j0 = cols[c] - cols[0];
            for (int b = 0; b < n_; ++b) {
              refLines[b] = rowRef[j0 + b];
              candLines[b] = rowCand[j0 + b] + o.dx;
            }
            const float screened = screenDistanceAt(refLines, candLines, side_, relativeRefs_[r]);
            if (screened <= cutRefs_[c * M + r]) offer(c, r, screened);
          }
        };
        if (o.first < o.last) {
          if constexpr (N == 8 || N == 12) {
            if (together) {
              screenDistances<N, kRunColumns, kRunStep>(phaseLine(cols[0]) + phaseRef0_,
                                                        phaseLine(cols[0] + dl) + phaseRef0_, side_, layout_, candidate, o.first, o.last,
                                                        cutRefs_.data(), M, columns_.data(), S * layout_.columnPhase,
                                                        sums_.data(), M, passed_.data(), passWords_);
              for (int c = 0; c < kc; ++c) offerPassed(c);
              continue;
            }
          }
        }
        for (int c = cLo; c <= cHi; ++c) {
          // (With no reference on the step, only the column's last.)
          if (o.first < o.last) {
            screenDistances<N, 1, 0>(phaseLine(cols[c]) + phaseRef0_, phaseLine(cols[c] + dl) + phaseRef0_, side_,
                                     layout_, candidate, o.first, o.last, cutRefs_.data() + c * M, M, columns_.data(),
                                     S * layout_.columnPhase, sums_.data() + c * M, M, passed_.data() + c * passWords_,
                                     passWords_);
          }
          offerPassed(c);
        }
      }
    }
  }

  // The position offsets of the search in the order matchRun takes them,
  // each with the rows (relative to cacheFirst_) of the band's references it
  // applies to (those whose candidate lies in the image); offsets that apply
  // to none are left out.
  struct OffsetRange {
    std::int32_t dx, first, last;  // the band's references first ... last - 1 on the step
    bool offStep;  // and the column's last reference, off the step
  };
  void planOffsets() {
    offsets_.clear();
    candidateShifts_.clear();
    const std::ptrdiff_t refs = refEnd_ - refFirst_;
    const std::int32_t* grid = grid_.data() + refFirst_;
    const std::int32_t* regularEnd = grid + regularRefs_;
    for (std::int64_t j = 0; j <= 2 * std::int64_t{R_}; ++j) {
      const std::int64_t dx = j % 2 == 0 ? j / 2 : -(j + 1) / 2;
      // The references whose candidate block lies in the image.
      const auto inside = [&](std::int64_t x) { return x >= -dx && x < blockPositions_ - dx; };
      const std::int32_t* first = std::lower_bound(grid, regularEnd, -dx);
      const std::int32_t* last = std::lower_bound(first, regularEnd, blockPositions_ - dx);
      const bool offStep = regularRefs_ < refs && inside(grid[refs - 1]);
      if (first == last && !offStep) continue;
      offsets_.push_back({static_cast<std::int32_t>(dx), static_cast<std::int32_t>(first - grid),
                          static_cast<std::int32_t>(last - grid), offStep});
      // Row f + dx of a reference's block lies at phase s, index q on: f + dx = q S + s.
      const int S = layout_.step;
      for (int f = 0; f < S; ++f) {
        const std::int64_t t = f + dx, s = ((t % S) + S) % S;
        candidateShifts_.push_back(s * layout_.linePhase + (t - s) / S);
      }
    }
  }

  KOLT_WIENER_CLONES __attribute__((flatten)) void filterGroup(List& list, const AccumulationView& view) {
    constexpr int kLanes = 32 / sizeof(Sample);  // one AVX2 register
    const int kept = list.finish();
    int g = 1;
    while (g * 2 <= kept) g *= 2;
    // Each member's block, ring entry (channel 0) and place in the view,
    // once (indices of block positions are 32-bit).
    const std::int32_t positions = static_cast<std::int32_t>(blockPositions_);
    const std::int32_t ringSlots = static_cast<std::int32_t>(slots_);
    std::int32_t memberLine[kMaxGroupSize], memberX[kMaxGroupSize];
    std::int64_t memberSlot[kMaxGroupSize], memberEntry[kMaxGroupSize], memberOffset[kMaxGroupSize];
    for (int i = 0; i < g; ++i) {
      const std::int32_t member = list.member(i);
      memberLine[i] = member / positions;
      memberX[i] = member % positions;
      memberSlot[i] = std::int64_t{memberLine[i] % ringSlots} * span_ + (memberX[i] - cacheFirst_);
      memberEntry[i] = memberSlot[i] * C_ * area_;
      memberOffset[i] = view.offset(memberX[i], memberLine[i]);
    }
    ensureSpectra(g, memberLine, memberX, memberSlot);
    // Known at compile time for 8 and 12: the copies below are inlined.
    const int area = side_.area();
    const std::size_t count = static_cast<std::size_t>(g) * area;
    Sample squares[kLanes] = {};
    double groupWeight[kMaxChannels];
    for (int ch = 0; ch < C_; ++ch) {
      // One weight for all channels sums over all of them; a weight per
      // channel over its own coefficients.
      if (ch > 0 && weightPlanes_ > 1) std::fill(squares, squares + kLanes, Sample{0});
      const Sample* pilots[kMaxGroupSize];
      const Sample* noisies[kMaxGroupSize];
      for (int i = 0; i < g; ++i) {
        const std::int64_t e = memberEntry[i] + ch * area;
        pilots[i] = pilotSpectra_.data() + e;
        noisies[i] = noisySpectra_.data() + e;
      }
      // Pilot spectrum into transformed_, noisy spectrum into pilotGroup_.
      groupHaarForward<N, Sample>(pilots, noisyGroup_.data(), transformed_.data(), g, area);
      groupHaarForward<N, Sample>(noisies, noisyGroup_.data(), pilotGroup_.data(), g, area);
      const Sample* P = transformed_.data();
      Sample* Z = pilotGroup_.data();
      if (sigma2_[ch] == 0.0) {
        // No noise: every weight is 1 (P^2 / P^2 would be 0 / 0 where P = 0).
        squares[0] += static_cast<Sample>(count);
      } else {
        // A running sum of squares per lane, so the loop vectorises in a fixed order.
        const Sample s2 = static_cast<Sample>(sigma2_[ch]);
        std::size_t k = 0;
        for (; k + kLanes <= count; k += kLanes) {
          for (int l = 0; l < kLanes; ++l) {
            const Sample p2 = P[k + l] * P[k + l];
            const Sample w = p2 / (p2 + s2);
            Z[k + l] *= w;
            squares[l] += w * w;
          }
        }
        for (; k < count; ++k) {
          const Sample p2 = P[k] * P[k];
          const Sample w = p2 / (p2 + s2);
          Z[k] *= w;
          squares[k % kLanes] += w * w;
        }
      }
      groupHaarInverse<N, Sample>(Z, filtered_.data() + ch * count, g, area);
      if (weightPlanes_ > 1 || ch == C_ - 1) {
        // The lanes added in a fixed tree.
        double lane[kLanes];
        for (int l = 0; l < kLanes; ++l) lane[l] = squares[l];
        for (int half = kLanes / 2; half >= 1; half /= 2) {
          for (int l = 0; l < half; ++l) lane[l] += lane[l + half];
        }
        const double sum = lane[0];
        // The 1 / sigma^2 every group's weight shares cancels in the final
        // quotient; leaving it out keeps sigma = 0 finite.
        groupWeight[weightPlanes_ > 1 ? ch : 0] = 1.0 / std::max(sum, kLeastWeightSum);
      }
    }
    const int n = n_;
    for (int w = 0; w < weightPlanes_; ++w) {
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) weights_[w * area + b * n + a] = groupWeight[w] * p_.window[a * n + b];
      }
    }
    const std::int64_t ld = view.leadingDimension;
    // Each plane's pixels take the members in order, channel by channel.
    for (int ch = 0; ch < C_; ++ch) {
      Sample* blocks = pilotGroup_.data();
      if constexpr (kRowLanes) {
        for (int i = 0; i < g; ++i) {
          Float8 rows[8], columns[8];
          const Sample* spectrum = filtered_.data() + ch * count + std::size_t(i) * 64;
          for (int u = 0; u < 8; ++u) rows[u] = load8(spectrum + 8 * u);
          inverseBlockInRowLanes<BlockKernel::dct8>(rows, columns);
          for (int b = 0; b < 8; ++b) store8(blocks + std::size_t(i) * 64 + 8 * b, columns[b]);
        }
      } else {
        // The DCT matrix is orthonormal: its inverse is its transpose.
        inverseBlocksInLanes<kBlockKernel<N>, N, Sample>(filtered_.data() + ch * count, g, p_.dctMatrix, side_, 0u,
                                                         blocks, laneWork_);
      }
      const double* weights = weights_.data() + (weightPlanes_ > 1 ? ch * area : 0);
      for (int i = 0; i < g; ++i) {
        const std::int64_t offset = memberOffset[i];
        double* target = view.numerator + ch * view.planeStride + offset;
        const Sample* block = blocks + std::size_t(i) * area;
        // The side as a constant where it is one: the adds unroll.
        addBlockColumns<false>(block, 0.0, weights, side_.side(), 0, side_.side() - 1, target, nullptr, ld);
      }
    }
    // The weight planes take each member's group weight at its block's
    // first pixel alone; spreadWeights lays the window over them at the end,
    // once per pixel rather than once per member.
    for (int i = 0; i < g; ++i) {
      const std::int64_t offset = memberOffset[i];
      for (int w = 0; w < weightPlanes_; ++w) {
        double* target = view.weights + w * view.planeStride + offset;
        *target += groupWeight[w];
      }
    }
  }

  // Float 8 x 8 blocks go through the transforms one at a time, rows in lanes.
  static constexpr bool kRowLanes = N == 8 && std::is_same_v<Sample, float>;
  const WienerParams& p_;
  BlockSide<N> side_;
  const std::vector<std::int32_t>& grid_;  // reference positions along a column
  int n_, area_, C_;
  std::int64_t length_, blockPositions_, blockLines_;
  std::int32_t R_;
  int runColumns_;  // reference columns matched together
  std::int64_t slots_, span_;
  double sigma2_[kMaxChannels] = {};
  double threshold_;
  FloatScreen screen_;
  int weightPlanes_ = 1;
  std::ptrdiff_t refFirst_ = 0, refEnd_ = 0;  // the band's reference positions in grid_
  std::int64_t cacheFirst_ = 0, cacheEnd_ = 0;  // block rows the ring holds
  std::int64_t filled_ = -1;  // next block column to load; columns filled_ - slots_ ... filled_ - 1 are present
  std::vector<Sample> pilotSpectra_, noisySpectra_;
  std::vector<std::uint8_t> ready_;  // per ring entry: its spectra are computed
  std::vector<Sample> pilotGroup_, noisyGroup_, transformed_, filtered_;
  std::vector<double> weights_;
  std::vector<std::array<Sample, sizeof(BlockLanes<Sample>) / sizeof(Sample)>> laneStore_;
  BlockLanes<Sample>* laneWork_ = nullptr;  // the block transforms' lanes, in laneStore_
  std::vector<typename List::Slot> listEntries_;
  std::vector<List> lists_;  // a run's columns listStride_ apart
  std::ptrdiff_t listStride_ = 0;
  std::vector<double> limits_;  // each list's limit (List::limit)
  std::vector<std::int32_t> relativeRefs_;  // the band's reference positions from cacheFirst_
  std::vector<float> cutRefs_, sums_;  // each list's float screen's cut and its last sum
  std::vector<float> pilotLines_, columns_;
  PhaseLayout layout_;
  std::vector<std::ptrdiff_t> candidateShifts_;  // per offset, per phase: screenDistances' candidate
  std::vector<float> phaseLines_;  // pilotLines_ split by phase, S layout_.linePhase a line
  std::int64_t phaseFirst_ = 0;  // the row at index 0 of phase 0: a multiple of the step
  std::ptrdiff_t phaseRef0_ = 0;  // the band's first reference's index in the phases
  std::ptrdiff_t regularRefs_ = 0;  // the band's references on the step; one more is the column's last
  std::vector<double> exactLines_;
  std::vector<Sample> stagedLines_;  // the other planes' lines, ringLines_ a plane
  std::vector<std::uint64_t> passed_;  // screenDistances' bits, passWords_ a column
  std::ptrdiff_t passWords_ = 1;
  std::vector<OffsetRange> offsets_;
  std::int64_t ringLines_ = 1, lineStride_ = 1;
  std::int64_t floatLoaded_ = -1;  // next pilot line to convert; the ringLines_ before it are present
  int batch_ = 2;  // blocks the group buffers hold
};

template <int N, class Sample>
bool runStageIn(const WienerParams& p, BlockSide<N> side, double largestPilot, double* output, int threads,
                const CancellationCheck& cancellation) {
  const int n = side.side();
  const std::int64_t blockPositions = p.rows - n + 1, blockLines = p.cols - n + 1;
  const std::int32_t R = static_cast<std::int32_t>(
      std::min<std::int64_t>(p.searchRadius, std::max(blockPositions, blockLines)));
  const std::vector<std::int32_t> lineGrid = gridPositions(blockLines, p.refStep);
  const std::vector<std::int32_t> positionGrid = gridPositions(blockPositions, p.refStep);
  const std::int64_t plane = p.rows * p.cols;
  // The output planes hold the numerators; the weights get one plane, or
  // one per channel.
  const int weightPlanes = p.channelSigmas != nullptr ? p.channels : 1;
  // Zeroed on every thread: the first touch of fresh pages costs more than
  // the zeros.
  const auto zero = [threads](double* values, std::int64_t count) {
    forPixelRanges(static_cast<std::size_t>(count), threads,
                   [values](std::size_t begin, std::size_t end) { std::fill(values + begin, values + end, 0.0); });
  };
  zero(output, plane * p.channels);
  const std::unique_ptr<double[]> weight(new double[static_cast<std::size_t>(weightPlanes * plane)]);
  zero(weight.get(), weightPlanes * plane);
  double* numerators = output;
  double* weights = weight.get();

  // Bands of reference block rows: a group's members lie at most R block rows
  // from its reference.
  const BandLayout bands = planBands(p.rows, n, R);
  const int workers = std::max(1, std::min<int>(threads, bands.count));
  // Everything a thread needs is had here, before any thread starts.
  std::vector<std::unique_ptr<Worker<N, Sample>>> pool;
  for (int t = 0; t < workers; ++t) {
    pool.push_back(std::make_unique<Worker<N, Sample>>(p, side, positionGrid, bands.height, largestPilot));
  }
  const AccumulationView image = wholeImageView(numerators, weights, p.rows, p.cols, p.channels, weightPlanes);
  // Left as allocated: each odd band zeros the part of its thread's buffer it uses.
  const std::int64_t bufferDoubles = bandBufferDoubles(bands, p.cols, p.channels, weightPlanes) * workers;
  const std::unique_ptr<double[]> buffers(new double[static_cast<std::size_t>(bufferDoubles)]);
  const bool done = runBands(bands, workers, image, buffers.get(), cancellation,
                             [&](std::int32_t b, int worker, const AccumulationView& view, BandStop& stop) {
                               pool[static_cast<std::size_t>(worker)]->processBand(
                                   lineGrid, bands.firstBlockRow(b), bands.endBlockRow(b), view, stop, worker);
                             });
  if (!done) return false;
  // The bands' buffers are free by now.
  divideBySpreadWeights(numerators, weights, output, p.rows, p.cols, p.channels, weightPlanes, n, p.window, workers,
                        buffers.get(), bufferDoubles);
  return true;
}

// Spectra, groups and filtered blocks are float (8 lanes a vector) while
// every value and noise level lies in a range where float keeps its relative
// precision and no square overflows: pixels, spectra and their group
// transforms stay within 2^12 times the largest pixel, squared within float's
// range, and the largest pixel and every nonzero noise level are at least
// 2^-40 (below, their squares would lose bits to float's subnormals).  Outside it, the same kernels in
// double.  The sums into the image are double either way.
constexpr double kFloatLargest = 0x1p40, kFloatSmallest = 0x1p-40;

template <int N>
bool runStage(const WienerParams& p, BlockSide<N> side, double* output, int threads,
              const CancellationCheck& cancellation) {
  const std::int64_t plane = p.rows * p.cols;
  // The float screen's error bound follows the largest pilot magnitude (the
  // first plane, which groups are found on).
  double largestPilot = 0, largest = 0;
  // On every thread (a maximum is the same in any order).
  std::mutex found;
  forPixelRanges(static_cast<std::size_t>(plane * p.channels), threads, [&](std::size_t begin, std::size_t end) {
    double pilotPart = 0, part = 0;
    for (std::size_t k = begin; k < std::min<std::size_t>(end, static_cast<std::size_t>(plane)); ++k) {
      pilotPart = std::max(pilotPart, std::abs(p.pilot[k]));
    }
    for (std::size_t k = begin; k < end; ++k) part = std::max({part, std::abs(p.pilot[k]), std::abs(p.noisy[k])});
    const std::lock_guard<std::mutex> lock(found);
    largestPilot = std::max(largestPilot, pilotPart);
    largest = std::max(largest, part);
  });
  bool fitsFloat = largest <= kFloatLargest && (largest == 0 || largest >= kFloatSmallest);
  for (int ch = 0; ch < p.channels; ++ch) {
    const double sigma = p.channelSigmas != nullptr ? p.channelSigmas[ch] : p.sigma;
    fitsFloat = fitsFloat && sigma <= kFloatLargest && (sigma == 0 || sigma >= kFloatSmallest);
  }
  if (fitsFloat) return runStageIn<N, float>(p, side, largestPilot, output, threads, cancellation);
  return runStageIn<N, double>(p, side, largestPilot, output, threads, cancellation);
}

std::string paramsError(const WienerParams& p) {
  if (p.noisy == nullptr || p.pilot == nullptr) return "noisy and pilot images must be given";
  if (p.rows < 1 || p.cols < 1) return "the image must not be empty";
  if (p.channels < 1) return "channels must be at least 1";
  if (p.channels > kMaxChannels) return "channels must be at most 4";
  if (!std::isfinite(p.sigma) || p.sigma < 0) return "sigma must be a finite number of at least 0";
  if (p.channelSigmas != nullptr) {
    for (int ch = 0; ch < p.channels; ++ch) {
      if (!std::isfinite(p.channelSigmas[ch]) || p.channelSigmas[ch] < 0) {
        return "channelSigmas must be finite numbers of at least 0";
      }
    }
  }
  if (p.blockSize < 1 || p.blockSize > kMaxBlockSize) return "blockSize must be from 1 to 32";
  if (p.blockSize > p.rows || p.blockSize > p.cols) return "blockSize must not exceed the image's rows and columns";
  if (p.blockSize != 8 && p.dctMatrix == nullptr) return "dctMatrix must be given for blockSize other than 8";
  if (p.searchRadius < 0) return "searchRadius must be at least 0";
  if (p.maxGroupSize < 1 || p.maxGroupSize > kMaxGroupSize) return "maxGroupSize must be from 1 to 64";
  if (!(p.matchThreshold >= 0)) return "matchThreshold must be a number of at least 0";
  if (p.refStep < 1) return "refStep must be at least 1";
  // A step beyond the block leaves pixels that no reference block covers.
  if (std::min<std::int64_t>(p.refStep, std::max(p.rows, p.cols) - p.blockSize) > p.blockSize) {
    return "refStep must be at most blockSize";
  }
  if (p.window == nullptr) return "window must be given";
  // Indices of block positions are 32-bit.
  if ((p.rows - p.blockSize + 1) * (p.cols - p.blockSize + 1) > (std::int64_t{1} << 31) - 1) {
    return "the image must have fewer than 2^31 block positions";
  }
  return {};
}

}  // namespace

#ifdef KOLT_WIENER_BASELINE_ONLY
namespace baseline {
#endif

std::string wienerParamsError(const WienerParams& params) { return paramsError(params); }

bool runWienerStage(const WienerParams& params, double* output, int threads, const CancellationCheck& cancellation) {
  if (const std::string error = paramsError(params); !error.empty()) throw std::invalid_argument(error);
  threads = std::max(1, threads);
  switch (params.blockSize) {
    case 8: return runStage(params, BlockSide<8>(), output, threads, cancellation);
    case 12: return runStage(params, BlockSide<12>(), output, threads, cancellation);
    default: return runStage(params, BlockSide<kRuntimeSize>(params.blockSize), output, threads, cancellation);
  }
}

#ifdef KOLT_WIENER_BASELINE_ONLY
}  // namespace baseline
#endif

}  // namespace kolt
