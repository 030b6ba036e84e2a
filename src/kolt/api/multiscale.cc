/*
 * Builds a pyramid of halved images, merges the estimates made at its levels, and measures how
 * much of a plane is flat. estimateWithCoarsePasses halves the image as far as its size allows,
 * then runs the caller's estimate from the smallest level to the full one, each result correcting
 * the next finer through takeCoarseFrequencies. The steps share halfOf's rounding up, so sizes
 * worked out separately in each function agree. flatFraction stands apart from that path and
 * repeats halvePlane's arithmetic without storing the halved plane.
 */
#include "kolt/api/multiscale.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "kolt/core/pixel_ranges.h"

namespace kolt {

namespace {

std::int64_t halfOf(std::int64_t n) { return (n + 1) / 2; }

// [1 2 1] / 4 along columns then rows of one plane, the edge value repeated
// beyond the border (a mirror that keeps the mean of a flat edge).
void smoothPlane(double* plane, std::int64_t rows, std::int64_t cols, std::vector<double>& work) {
  // The copy is needed because the plane is overwritten in place: row i + 1 still has to read the
  // old value of row i.
  work.assign(plane, plane + rows * cols);
  for (std::int64_t j = 0; j < cols; ++j) {
    const double* in = work.data() + j * rows;
    double* out = plane + j * rows;
    for (std::int64_t i = 0; i < rows; ++i) {
      const double up = in[std::max<std::int64_t>(i - 1, 0)];
      const double down = in[std::min(i + 1, rows - 1)];
      out[i] = 0.25 * up + 0.5 * in[i] + 0.25 * down;
    }
  }
  work.assign(plane, plane + rows * cols);
  for (std::int64_t j = 0; j < cols; ++j) {
    const double* left = work.data() + std::max<std::int64_t>(j - 1, 0) * rows;
    const double* mid = work.data() + j * rows;
    const double* right = work.data() + std::min(j + 1, cols - 1) * rows;
    double* out = plane + j * rows;
    for (std::int64_t i = 0; i < rows; ++i) out[i] = 0.25 * left[i] + 0.5 * mid[i] + 0.25 * right[i];
  }
}

// At an odd end the second index is clamped onto the first: with 5 rows, i = 2 takes row 4 twice,
// so the weights still sum to 1.
void halvePlane(const double* in, std::int64_t rows, std::int64_t cols, double* out) {
  const std::int64_t hr = halfOf(rows);
  const std::int64_t hc = halfOf(cols);
  for (std::int64_t j = 0; j < hc; ++j) {
    const double* c0 = in + (2 * j) * rows;
    const double* c1 = in + std::min(2 * j + 1, cols - 1) * rows;
    for (std::int64_t i = 0; i < hr; ++i) {
      const std::int64_t i1 = std::min(2 * i + 1, rows - 1);
      out[i + j * hr] = 0.25 * (c0[2 * i] + c0[i1] + c1[2 * i] + c1[i1]);
    }
  }
}

// Coarse index and weights of fine position i: centres at (i + 0.5) / 2 - 0.5,
// i.e. 3/4 of the coarse pixel under it and 1/4 of its neighbour on i's side.
struct Tap {
  std::int64_t near, far;
};
// Even positions lean to the coarse pixel before, odd ones to the one after: i = 4 gives near 2,
// far 1, and i = 5 gives near 2, far 3. At a border far falls back onto near, which then carries
// the full weight.
Tap tapOf(std::int64_t i, std::int64_t coarse) {
  const std::int64_t near = i / 2;
  const std::int64_t far = i % 2 == 0 ? std::max<std::int64_t>(near - 1, 0) : std::min(near + 1, coarse - 1);
  return {near, far};
}

}  // namespace

std::vector<double> halveImage(std::span<const double> image, std::int64_t rows, std::int64_t cols, int channels) {
  const std::int64_t plane = rows * cols;
  const std::int64_t half = halfOf(rows) * halfOf(cols);
  std::vector<double> out(static_cast<std::size_t>(half * channels));
  for (int c = 0; c < channels; ++c) halvePlane(image.data() + c * plane, rows, cols, out.data() + c * half);
  return out;
}

double flatFraction(std::span<const double> plane, std::int64_t rows, std::int64_t cols, double sigma,
                    int threads) {
  constexpr std::int64_t kTile = 8;  // at the halved scale
  const std::int64_t hr = halfOf(rows), hc = halfOf(cols);
  const std::int64_t tileRows = hr / kTile, tileCols = hc / kTile;
  // A tile needs 8 halved pixels each way, so at least 15 fine ones. This return also keeps the
  // final division away from zero.
  if (!(sigma > 0) || tileRows == 0 || tileCols == 0) return 0.0;
  // Averaging four independent values leaves a quarter of the variance: sigma 0.2 gives 0.01 after
  // halving and a limit of 0.02.
  const double limit = 2.0 * 0.25 * sigma * sigma;
  // Tile columns tj0 ... tj1 - 1, each halved value made as halvePlane
  // makes it, where the tile needs it.
  const auto flatTiles = [&](std::int64_t tj0, std::int64_t tj1) {
    std::int64_t flat = 0;
    for (std::int64_t tj = tj0; tj < tj1; ++tj) {
      for (std::int64_t ti = 0; ti < tileRows; ++ti) {
        double sum = 0, squares = 0;
        for (std::int64_t j = tj * kTile; j < (tj + 1) * kTile; ++j) {
          const double* c0 = plane.data() + (2 * j) * rows;
          const double* c1 = plane.data() + std::min(2 * j + 1, cols - 1) * rows;
          for (std::int64_t i = ti * kTile; i < (ti + 1) * kTile; ++i) {
            const std::int64_t i1 = std::min(2 * i + 1, rows - 1);
            const double half = 0.25 * (c0[2 * i] + c0[i1] + c1[2 * i] + c1[i1]);
            sum += half;
            squares += half * half;
          }
        }
        const double n = double(kTile * kTile);
        const double variance = squares / n - (sum / n) * (sum / n);
        if (variance < limit) ++flat;
      }
    }
    return flat;
  };
  // Ranges of the plane's pixels name the tile columns they start in, so
  // that neighbouring ranges share their bounds and every column is counted once.
  const std::int64_t span = 2 * kTile * rows;
  std::atomic<std::int64_t> flat{0};
  forPixelRanges(static_cast<std::size_t>(rows * cols), threads, [&](std::size_t begin, std::size_t end) {
    // A tile column belongs to the range holding its first pixel, hence the rounding up. With 100
    // rows span is 1600: a range from 0 to 2000 takes columns 0 and 1, and the next starts at
    // column 2. The cap drops trailing pixels that fill no whole tile.
    const std::int64_t tj0 = std::min<std::int64_t>(tileCols, (static_cast<std::int64_t>(begin) + span - 1) / span);
    const std::int64_t tj1 = std::min<std::int64_t>(tileCols, (static_cast<std::int64_t>(end) + span - 1) / span);
    flat += flatTiles(tj0, tj1);
  });
  return double(flat.load()) / double(tileRows * tileCols);
}

void takeCoarseFrequencies(std::span<double> fine, std::int64_t rows, std::int64_t cols, int channels,
                           std::span<const double> coarse) {
  const std::int64_t hr = halfOf(rows);
  const std::int64_t hc = halfOf(cols);
  const std::int64_t plane = rows * cols;
  const std::int64_t half = hr * hc;
  std::vector<double> difference(static_cast<std::size_t>(half));
  std::vector<double> work;
  for (int c = 0; c < channels; ++c) {
    double* f = fine.data() + c * plane;
    halvePlane(f, rows, cols, difference.data());
    const double* k = coarse.data() + c * half;
    // Taken before fine is changed. Where the coarse estimate and the halved fine one agree this
    // is zero.
    for (std::int64_t n = 0; n < half; ++n) difference[static_cast<std::size_t>(n)] = k[n] - difference[static_cast<std::size_t>(n)];
    smoothPlane(difference.data(), hr, hc, work);
    for (std::int64_t j = 0; j < cols; ++j) {
      const Tap tj = tapOf(j, hc);
      const double* cn = difference.data() + tj.near * hr;
      const double* cf = difference.data() + tj.far * hr;
      double* out = f + j * rows;
      for (std::int64_t i = 0; i < rows; ++i) {
        const Tap ti = tapOf(i, hr);
        // Products of the 3/4 and 1/4 weights of both directions; they sum to 1, so a constant
        // difference is added unaltered.
        out[i] += 0.5625 * cn[ti.near] + 0.1875 * (cn[ti.far] + cf[ti.near]) + 0.0625 * cf[ti.far];
      }
    }
  }
}

std::vector<double> estimateWithCoarsePasses(std::span<const double> image, int rows, int cols, int channels,
                                             const std::vector<double>& sigmas, int levels,
                                             const ScaleEstimate& estimate) {
  // Recursion from the coarsest level up: each level's result is its own
  // estimate with the lowest frequencies of the level below.
  std::vector<std::vector<double>> pyramid{std::vector<double>(image.begin(), image.end())};
  std::vector<std::pair<int, int>> sizes{{rows, cols}};
  for (int l = 0; l < levels; ++l) {
    const auto [r, c] = sizes.back();
    // For 100 x 80 pixels, 50 x 40 is kept but 25 x 20 falls below 32, so the pyramid ends at two
    // images.
    if (std::min(halfOf(r), halfOf(c)) < kCoarsePassMinSide) break;
    pyramid.push_back(halveImage(pyramid.back(), r, c, channels));
    sizes.emplace_back(static_cast<int>(halfOf(r)), static_cast<int>(halfOf(c)));
  }
  std::vector<double> result;
  for (int l = static_cast<int>(pyramid.size()) - 1; l >= 0; --l) {
    std::vector<double> levelSigmas = sigmas;
    // Scaled by 2^-l from the full-size sigmas: 0.2 becomes 0.05 at level 2.
    for (double& s : levelSigmas) s = std::ldexp(s, -l);
    std::vector<double> fine = estimate(pyramid[static_cast<std::size_t>(l)], sizes[l].first, sizes[l].second,
                                        levelSigmas, l);
    // The coarsest level has nothing below it and passes unmerged. Elsewhere result already holds
    // the merge of the coarser levels, which is why the loop must run from coarse to fine.
    if (!result.empty()) takeCoarseFrequencies(fine, sizes[l].first, sizes[l].second, channels, result);
    result = std::move(fine);
  }
  return result;
}

}  // namespace kolt
