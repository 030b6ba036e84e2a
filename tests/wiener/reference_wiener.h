#pragma once
// A slow, plain second stage: every block's spectra computed up front, every
// reference block on the grid, a full search of pilot distances summed pixel
// by pixel, sorted candidates, the 2-D DCT and the Haar transform along the
// group as matrix products in long double, and whole-image sums.  No moving
// cache, no lines, no bands, no heaps.  The fast stage
// must agree with it to rounding.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kolt/frontend/matrices.h"
#include "kolt/wiener/wiener_stage.h"

namespace kolt::test {

inline std::vector<double> referenceWiener(const WienerParams& p) {
  using L = long double;
  const int n = p.blockSize;
  const std::int64_t M = p.rows, N = p.cols, plane = M * N;
  const std::int64_t blockRows = M - n + 1, blockCols = N - n + 1;
  const std::vector<double> D = dctMatrix(n);  // D(u, x) at u + x * n
  std::vector<L> numerator(static_cast<std::size_t>(plane * p.channels), 0.0L), weight(static_cast<std::size_t>(plane), 0.0L);

  const auto grid = [&](std::int64_t count) {
    std::vector<std::int64_t> g;
    for (std::int64_t k = 0; k < count; k += p.refStep) g.push_back(k);
    if (g.back() != count - 1) g.push_back(count - 1);
    return g;
  };
  const auto pixel = [&](const double* image, int ch, std::int64_t i, std::int64_t j) {
    return static_cast<L>(image[ch * plane + i + j * M]);
  };
  // spectrum = D X D^T for block X at (i, j), S(u, v) at u * n + v: the
  // columns first (T = D X), then the rows.
  const auto forward = [&](const double* image, int ch, std::int64_t i, std::int64_t j) {
    std::vector<L> t(static_cast<std::size_t>(n * n), 0.0L), s(t.size(), 0.0L);
    for (int u = 0; u < n; ++u)
      for (int b = 0; b < n; ++b)
        for (int a = 0; a < n; ++a) t[u * n + b] += static_cast<L>(D[u + a * n]) * pixel(image, ch, i + a, j + b);
    for (int u = 0; u < n; ++u)
      for (int v = 0; v < n; ++v)
        for (int b = 0; b < n; ++b) s[u * n + v] += t[u * n + b] * D[v + b * n];
    return s;
  };
  // spectra[image][ch][position j * blockRows + i]
  std::vector<std::vector<std::vector<std::vector<L>>>> spectra(2);
  for (int which = 0; which < 2; ++which) {
    spectra[which].resize(static_cast<std::size_t>(p.channels));
    for (int ch = 0; ch < p.channels; ++ch)
      for (std::int64_t j = 0; j < blockCols; ++j)
        for (std::int64_t i = 0; i < blockRows; ++i) spectra[which][ch].push_back(forward(which ? p.noisy : p.pilot, ch, i, j));
  }
  struct Match {
    L distance;
    std::int64_t index;  // column-major position index j * blockRows + i, the fast stage's order for ties
  };

  for (std::int64_t r : grid(blockRows)) {
    for (std::int64_t c : grid(blockCols)) {
      std::vector<Match> matches;
      for (std::int64_t j = std::max<std::int64_t>(0, c - p.searchRadius); j <= std::min(blockCols - 1, c + p.searchRadius); ++j) {
        for (std::int64_t i = std::max<std::int64_t>(0, r - p.searchRadius); i <= std::min(blockRows - 1, r + p.searchRadius); ++i) {
          L d = 0;
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
              const L e = pixel(p.pilot, 0, r + a, c + b) - pixel(p.pilot, 0, i + a, j + b);
              d += e * e;
            }
          const bool self = i == r && j == c;
          if (self || d < static_cast<L>(p.matchThreshold) * n * n) matches.push_back({self ? -1.0L : d, j * blockRows + i});
        }
      }
      std::sort(matches.begin(), matches.end(), [](const Match& x, const Match& y) {
        return x.distance < y.distance || (x.distance == y.distance && x.index < y.index);
      });
      const int limit = std::min<int>(p.maxGroupSize, static_cast<int>(matches.size()));
      int g = 1;
      while (g * 2 <= limit) g *= 2;
      const std::vector<double> H = haarGroupMatrix(g);  // H(q, m) at q + m * g
      const int area = n * n;

      L squares = 0;
      std::vector<std::vector<L>> filtered(static_cast<std::size_t>(p.channels));
      for (int ch = 0; ch < p.channels; ++ch) {
        std::vector<L> P(static_cast<std::size_t>(g * area), 0.0L), Z(P.size(), 0.0L);
        for (int m = 0; m < g; ++m) {
          const auto& ps = spectra[0][ch][matches[m].index];
          const auto& zs = spectra[1][ch][matches[m].index];
          for (int q = 0; q < g; ++q)
            for (int k = 0; k < area; ++k) {
              P[q * area + k] += static_cast<L>(H[q + m * g]) * ps[k];
              Z[q * area + k] += static_cast<L>(H[q + m * g]) * zs[k];
            }
        }
        const L s2 = static_cast<L>(p.sigma) * p.sigma;
        for (std::size_t k = 0; k < P.size(); ++k) {
          const L w = s2 == 0 ? 1.0L : P[k] * P[k] / (P[k] * P[k] + s2);
          Z[k] *= w;
          squares += w * w;
        }
        // Back along the group (H^T), then each block (D^T S D).
        std::vector<L>& out = filtered[static_cast<std::size_t>(ch)];
        out.assign(static_cast<std::size_t>(g * area), 0.0L);
        for (int m = 0; m < g; ++m) {
          std::vector<L> s(static_cast<std::size_t>(area), 0.0L);
          for (int q = 0; q < g; ++q)
            for (int k = 0; k < area; ++k) s[k] += static_cast<L>(H[q + m * g]) * Z[q * area + k];
          // X = D^T S D: t = S D first, then D^T t.
          std::vector<L> t(static_cast<std::size_t>(area), 0.0L);
          for (int u = 0; u < n; ++u)
            for (int b = 0; b < n; ++b)
              for (int v = 0; v < n; ++v) t[u * n + b] += s[u * n + v] * D[v + b * n];
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
              L sum = 0;
              for (int u = 0; u < n; ++u) sum += static_cast<L>(D[u + a * n]) * t[u * n + b];
              out[m * area + a * n + b] = sum;
            }
        }
      }
      const L groupWeight = 1.0L / std::max<L>(squares, 1.0L);
      for (int m = 0; m < g; ++m) {
        const std::int64_t i = matches[m].index % blockRows, j = matches[m].index / blockRows;
        for (int a = 0; a < n; ++a)
          for (int b = 0; b < n; ++b) {
            const L w = groupWeight * p.window[a * n + b];
            const std::int64_t e = (i + a) + (j + b) * M;
            for (int ch = 0; ch < p.channels; ++ch) numerator[ch * plane + e] += w * filtered[ch][m * area + a * n + b];
            weight[e] += w;
          }
      }
    }
  }
  std::vector<double> result(numerator.size());
  for (std::size_t k = 0; k < result.size(); ++k) result[k] = static_cast<double>(numerator[k] / weight[k % plane]);
  return result;
}

}  // namespace kolt::test
