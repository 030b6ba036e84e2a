#pragma once
// Blind estimate of signal-dependent noise, var(z | y) = a y + b, from one image.

#include <cstdint>
#include <span>

#include "kolt/frontend/variance_stabilisation.h"

namespace kolt {

/// What the estimate found, with what it rests on.
struct PoissonGaussianEstimate {
  PoissonGaussian model;  // offset 0: b is the variance where the data is 0
  int levels = 0;         // level bins the line was fitted to
  int blocks = 0;         // flat 8 x 8 blocks measured
  int smallBlocks = 0;    // flat 6 x 6 blocks measured
  bool clippedLow = false, clippedHigh = false;
};

/// a and b of a rows x cols column-major image, in its own units.
///
/// The image is cut into 2 x 2 tiles; each tile gives its mean and its
/// Haar details (horizontal, vertical, diagonal, each (+-x +-x +-x +-x) / 2,
/// so that E[d^2] is the mean of the four pixels' noise variances). Tiles
/// are grouped into blocks of 8 x 8 pixels, the blocks sorted by mean into
/// sixteen level bins of equal count, and in each bin the flattest 30 % by
/// their side (horizontal and vertical) details give the noise variance as
/// the mean square of their diagonal details (side and diagonal details of
/// white noise are uncorrelated, so the choice does not bias the measure).
/// A line var = a * level + b is fitted to the bins: a Theil-Sen start, then
/// weighted least squares (weights from the variance of each bin's measure
/// under the fit), bins more than 4 standard errors off left out, a and b
/// kept >= 0. Three times then, every block whose side details are within
/// one standard error of the noise the line predicts is taken, the taken
/// blocks binned by mean into up to 64 bins of equal count (8 blocks at
/// least) and the line fitted again the same way: flat images give many
/// more blocks than the fixed share, textured ones fewer.
///
/// The same fit runs again on 6 x 6 blocks, each in an orthonormal basis of
/// discrete polynomials of degree 0..5 along each axis: the coefficients of
/// total degree 2 to 4 find the flat blocks, those of degree 5 and more (21
/// per block, blind to any shading of degree 4 or less) measure them. The
/// estimate is the mean of the two fits' a and of their sqrt(b) (one that
/// found no level leaves the other): on 256 x 256 crops of 12 photographs
/// (3 noise draws, peaks 4 to 64) a was off by more than 10 % in 44 of 360
/// cases against 69 with the 8 x 8 fit alone, sqrt(b) by more than 20 % in
/// 24 of 180 against 29 (36 and 10 against 37 and 16 on the whole
/// photographs).
///
/// Clipping: with at least 16 pixels, and 0.1 % of them, at the image's
/// highest value, blocks holding it are left out; at the lowest value too,
/// unless it is 0 in integer data (counts hold zeros without any clipping)
/// without both a pile-up (more zeros than ones) and read noise in the fit
/// (b above a quarter count, a^2 / 4); then blocks whose mean lies within 3
/// noise deviations of a clip (by the fit before) are left out too and the
/// line fitted again (when that leaves nothing, the fit before stands). Each
/// of the two fits does so on its own blocks.
///
/// Needs rows, cols >= 16, rows * cols finite pixels, not all equal
/// (std::invalid_argument otherwise, naming the rule).
PoissonGaussianEstimate estimatePoissonGaussian(std::span<const double> pixels, int rows, int cols);

/// The same from `planes` images of rows x cols one after another (frames of
/// one sequence, one channel), their blocks pooled in one fit.
PoissonGaussianEstimate estimatePoissonGaussian(std::span<const double> pixels, int rows, int cols,
                                                std::int64_t planes);

}  // namespace kolt
