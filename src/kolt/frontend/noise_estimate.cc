#include "kolt/frontend/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kolt {
namespace {

// Chosen by measurement on the photographs of data/images at sigma 2..50,
// clipped and not (bench/noise_estimate.py, docs/noise-estimate.md): 8 x 8
// pixel blocks erred least (4 x 4 ones are ranked by too few details, 16 x 16
// ones mix texture in); a tenth of the image erred a little less on texture
// than a fifth, but a fifth spreads less (by 1 / sqrt 2) on small images.
constexpr int kBlockTiles = 4;                // block side in 2 x 2 tiles
constexpr double kFlatShare = 0.2;            // share of the tiles measured
constexpr std::size_t kMinFlatTiles = 256;    // half per set; about 5 % spread on small images
constexpr double kSaturatedShare = 1e-3;      // this many pixels at one extreme: clipped,
constexpr std::size_t kMinSaturated = 16;     // and at least this many
constexpr double kClipMargin = 2.0;           // in sigma, between a block's mean and the clip
constexpr double kMinUnclippedShare = 0.1;    // kept, farthest from the clips, when fewer pass
constexpr int kClipPasses = 2;                // sigma, then the margin, then sigma again

// The tiles of a block fall into two sets, like the squares of a chessboard:
// set 0 where tile row + tile column is even, set 1 where it is odd. The two
// share no pixel, so under white noise the details of one set say nothing
// about those of the other.
struct Block {
  double sideSquares = 0;          // sum of horizontal^2 + vertical^2, all tiles
  double diagonalSquares[2] = {};  // sum of diagonal^2 per set
  double absDiagonal[2] = {};      // sum of |diagonal| per set
  std::size_t tiles[2] = {};
  double mean = 0;                 // mean pixel
};

// sqrt(pi / 2) * mean |d| over the flattest eligible blocks. The diagonal
// details of each set are measured in the blocks that look flattest in every
// detail but that set's diagonal ones (the side details of all tiles and the
// diagonal ones of the other set), so texture in any band keeps a block out,
// and pure noise is not biased by the choice. Blocks are taken until
// kFlatShare of the set's eligible tiles (at least half of kMinFlatTiles)
// are in.
double flatSigma(const std::vector<Block>& blocks, const std::vector<std::size_t> (&order)[2],
                 const std::vector<char>& eligible) {
  double sum = 0;
  std::size_t tiles = 0;
  for (int set = 0; set < 2; ++set) {
    std::size_t eligibleTiles = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (eligible[b]) eligibleTiles += blocks[b].tiles[set];
    }
    const auto share = static_cast<std::size_t>(std::ceil(kFlatShare * static_cast<double>(eligibleTiles)));
    const std::size_t target = std::max(share, std::min(eligibleTiles, kMinFlatTiles / 2));
    std::size_t taken = 0;
    for (std::size_t b : order[set]) {
      if (taken >= target) break;
      if (!eligible[b]) continue;
      sum += blocks[b].absDiagonal[set];
      taken += blocks[b].tiles[set];
    }
    tiles += taken;
  }
  return tiles == 0 ? 0.0 : std::sqrt(std::numbers::pi / 2) * sum / static_cast<double>(tiles);
}

}  // namespace

double estimateNoiseSigma(std::span<const double> pixels, int rows, int cols) {
  if (rows < 2 || cols < 2) {
    throw std::invalid_argument("noise estimation needs an image of at least 2 x 2 pixels, got " +
                                std::to_string(rows) + " x " + std::to_string(cols));
  }
  const auto ur = static_cast<std::size_t>(rows);
  const std::size_t n = ur * static_cast<std::size_t>(cols);
  if (pixels.size() != n) {
    throw std::invalid_argument("noise estimation needs " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " = " + std::to_string(n) + " pixels, got " + std::to_string(pixels.size()));
  }
  double largest = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!std::isfinite(pixels[k])) {
      throw std::invalid_argument("noise estimation needs finite pixels; pixel (" + std::to_string(k % ur) + ", " +
                                  std::to_string(k / ur) + ") is not");
    }
    largest = std::max(largest, std::fabs(pixels[k]));
  }
  if (largest == 0) return 0.0;
  // Squares of huge pixels would overflow and those of tiny ones underflow,
  // either changing which blocks look flat. Scaling by a power of two is
  // exact, so the largest pixel goes to 1..2 and the estimate scales back.
  const double scale = std::ldexp(1.0, -std::ilogb(largest));
  auto px = [&](int i, int j) {
    return scale * pixels[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * ur];
  };

  // Blocks of tiles; those at the bottom and right edges may hold fewer.
  const int tileRows = rows / 2, tileCols = cols / 2;
  const int blockRows = (tileRows + kBlockTiles - 1) / kBlockTiles;
  const int blockCols = (tileCols + kBlockTiles - 1) / kBlockTiles;
  std::vector<Block> blocks(static_cast<std::size_t>(blockRows) * static_cast<std::size_t>(blockCols));
  double low = px(0, 0), high = low;
  for (int tj = 0; tj < tileCols; ++tj) {
    for (int ti = 0; ti < tileRows; ++ti) {
      const double a = px(2 * ti, 2 * tj), b = px(2 * ti, 2 * tj + 1);
      const double c = px(2 * ti + 1, 2 * tj), d = px(2 * ti + 1, 2 * tj + 1);
      const double horizontal = (a + b - c - d) * 0.5, vertical = (a - b + c - d) * 0.5;
      const double diagonal = (a - b - c + d) * 0.5;
      Block& block = blocks[static_cast<std::size_t>(ti / kBlockTiles) +
                            static_cast<std::size_t>(tj / kBlockTiles) * static_cast<std::size_t>(blockRows)];
      const int set = (ti + tj) % 2;
      block.sideSquares += horizontal * horizontal + vertical * vertical;
      block.diagonalSquares[set] += diagonal * diagonal;
      block.absDiagonal[set] += std::fabs(diagonal);
      ++block.tiles[set];
      block.mean += (a + b + c + d) * 0.25;
      low = std::min({low, a, b, c, d});
      high = std::max({high, a, b, c, d});
    }
  }
  if (low == high) return 0.0;
  for (Block& block : blocks) block.mean /= static_cast<double>(block.tiles[0] + block.tiles[1]);

  // For each set, flattest first by the mean square of the details that
  // choose it; equal blocks in storage order, so the result never depends on
  // the sort's implementation.
  std::vector<std::size_t> order[2];
  for (int set = 0; set < 2; ++set) {
    std::vector<double> energy(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const Block& block = blocks[b];
      const auto all = static_cast<double>(block.tiles[0] + block.tiles[1]);
      energy[b] = (block.sideSquares + block.diagonalSquares[1 - set]) /
                  (2.0 * all + static_cast<double>(block.tiles[1 - set]));
    }
    order[set].resize(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) order[set][b] = b;
    std::sort(order[set].begin(), order[set].end(),
              [&](std::size_t x, std::size_t y) { return energy[x] != energy[y] ? energy[x] < energy[y] : x < y; });
  }
  std::vector<char> eligible(blocks.size(), 1);
  double sigma = flatSigma(blocks, order, eligible);

  // Clipping shows as many pixels at the lowest or highest value. Near a clip
  // part of the noise is cut off, so blocks whose mean is within kClipMargin
  // sigma of it are left out (or, if too few are left, all but the blocks
  // farthest from the clips).
  std::size_t atLow = 0, atHigh = 0;
  for (int j = 0; j < 2 * tileCols; ++j) {
    for (int i = 0; i < 2 * tileRows; ++i) {
      const double v = px(i, j);
      atLow += v == low;
      atHigh += v == high;
    }
  }
  const double used = 4.0 * static_cast<double>(tileRows) * static_cast<double>(tileCols);
  const bool clippedLow = atLow >= kMinSaturated && static_cast<double>(atLow) >= kSaturatedShare * used;
  const bool clippedHigh = atHigh >= kMinSaturated && static_cast<double>(atHigh) >= kSaturatedShare * used;
  if (clippedLow || clippedHigh) {
    std::vector<double> distance(blocks.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const double fromLow = clippedLow ? blocks[b].mean - low : high - low;
      const double fromHigh = clippedHigh ? high - blocks[b].mean : high - low;
      distance[b] = std::min(fromLow, fromHigh);
    }
    std::vector<std::size_t> farthest(blocks.size());
    for (std::size_t b = 0; b < farthest.size(); ++b) farthest[b] = b;
    std::sort(farthest.begin(), farthest.end(), [&](std::size_t x, std::size_t y) {
      return distance[x] != distance[y] ? distance[x] > distance[y] : x < y;
    });
    const double minTiles = kMinUnclippedShare * used / 4.0;
    for (int pass = 0; pass < kClipPasses; ++pass) {
      std::fill(eligible.begin(), eligible.end(), 0);
      double tiles = 0;
      for (std::size_t b : farthest) {
        if (distance[b] <= kClipMargin * sigma && tiles >= minTiles) break;
        eligible[b] = 1;
        tiles += static_cast<double>(blocks[b].tiles[0] + blocks[b].tiles[1]);
      }
      sigma = flatSigma(blocks, order, eligible);
    }
  }

  const double estimate = sigma / scale;
  if (!std::isfinite(estimate)) {
    std::ostringstream message;
    message << "noise estimation: the pixel values (up to " << std::setprecision(3) << largest
            << " in magnitude) are too large for the estimate to be represented";
    throw std::invalid_argument(message.str());
  }
  return estimate;
}

}  // namespace kolt
