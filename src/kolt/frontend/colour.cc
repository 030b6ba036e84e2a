/*
 * Builds an orthonormal three-axis colour basis and moves planar RGB images into it and back, with
 * each channel scaled to 0..1. ColourTransform::of fills the basis and the low and high extents
 * that channelSigmas, forward and inverse depend on, so a transform has to come from it: a
 * default-constructed one has extents of zero width. Those three methods are const and write no
 * shared state, so disjoint pixel ranges of one image can be processed at the same time.
 */
#include "kolt/frontend/colour.h"

#include <cmath>

namespace kolt {

namespace {

using Row = std::array<double, 3>;

double dot(const Row& a, const Row& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The vector must not be zero: a norm of 0 would turn its entries into NaN.
Row normalised(Row v) {
  const double norm = std::sqrt(dot(v, v));
  for (double& x : v) x /= norm;
  return v;
}

// v minus its components along the (unit) rows given.
Row orthogonalTo(Row v, std::span<const Row> units) {
  // Removing the components one after another gives the full projection because the units passed
  // are orthogonal to each other.
  for (const Row& u : units) {
    const double d = dot(v, u);
    for (int j = 0; j < 3; ++j) v[j] -= d * u[j];
  }
  return v;
}

}  // namespace

bool parseColourSpace(std::string_view name, ColourSpace& space) {
  if (name == "opponent") {
    space = ColourSpace::opponent;
    return true;
  }
  if (name == "luma") {
    space = ColourSpace::luma;
    return true;
  }
  return false;
}

const char* colourSpaceName(ColourSpace space) { return space == ColourSpace::opponent ? "opponent" : "luma"; }

ColourTransform ColourTransform::of(ColourSpace space) {
  ColourTransform t;
  if (space == ColourSpace::opponent) {
    t.basis[0] = normalised({1, 1, 1});
    t.basis[1] = normalised({1, 0, -1});
    t.basis[2] = normalised({1, -2, 1});
  } else {
    // Gram-Schmidt from the luma direction, then blue-difference, then
    // red-difference: the axes of YCbCr made orthonormal.
    t.basis[0] = normalised({0.299, 0.587, 0.114});
    const Row y[] = {t.basis[0]};
    t.basis[1] = normalised(orthogonalTo({0, 0, 1}, y));
    const Row yb[] = {t.basis[0], t.basis[1]};
    t.basis[2] = normalised(orthogonalTo({1, 0, 0}, yb));
  }
  // Over the unit cube a row's extremes sum its negative and its positive entries.
  for (int i = 0; i < 3; ++i) {
    // For (1, 0, -1) / sqrt2 this gives low = -0.707 and high = 0.707; a row without negative
    // entries, such as the luma direction, keeps low = 0.
    for (double b : t.basis[i]) (b < 0 ? t.low[i] : t.high[i]) += b;
  }
  return t;
}

std::array<double, 3> ColourTransform::channelSigmas(const std::array<double, 3>& sigmaRgb) const {
  std::array<double, 3> s{};
  for (int i = 0; i < 3; ++i) {
    double variance = 0;
    // Variances of independent noise add with squared weights. A sigma of 0.1 in R, G and B stays
    // 0.1 along a unit row, and the opponent's first channel, sqrt3 wide, then reports 0.1 / 1.732
    // = 0.058.
    for (int j = 0; j < 3; ++j) variance += basis[i][j] * basis[i][j] * sigmaRgb[j] * sigmaRgb[j];
    s[i] = std::sqrt(variance) / (high[i] - low[i]);
  }
  return s;
}

void ColourTransform::forward(std::span<const double> rgb, std::int64_t planeSize, std::span<double> out,
                              std::int64_t first, std::int64_t end) const {
  if (end < 0) end = planeSize;
  const double* r = rgb.data();
  const double* g = r + planeSize;
  const double* b = g + planeSize;
  for (int i = 0; i < 3; ++i) {
    const double scale = 1.0 / (high[i] - low[i]);
    double* c = out.data() + i * planeSize;
    for (std::int64_t k = first; k < end; ++k) {
      c[k] = (basis[i][0] * r[k] + basis[i][1] * g[k] + basis[i][2] * b[k] - low[i]) * scale;
    }
  }
}

void ColourTransform::inverse(std::span<const double> channels, std::int64_t planeSize, std::span<double> rgb,
                              std::int64_t first, std::int64_t end) const {
  if (end < 0) end = planeSize;
  const double* c[3] = {channels.data(), channels.data() + planeSize, channels.data() + 2 * planeSize};
  for (int j = 0; j < 3; ++j) {
    double* x = rgb.data() + j * planeSize;
    for (std::int64_t k = first; k < end; ++k) {
      double v = 0;
      // The transpose of an orthonormal basis is its inverse.
      for (int i = 0; i < 3; ++i) v += basis[i][j] * (c[i][k] * (high[i] - low[i]) + low[i]);
      x[k] = v;
    }
  }
}

}  // namespace kolt
