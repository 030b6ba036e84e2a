#pragma once
// Blind estimate of the standard deviation of white Gaussian noise.

#include <span>

namespace kolt {

/// The noise standard deviation of a rows x cols column-major image, on the
/// scale of its pixels.
///
/// The image is cut into 2 x 2 tiles (an odd last row or column is left out)
/// and each tile's Haar details are taken: diagonal
/// d = (x(2i, 2j) - x(2i, 2j+1) - x(2i+1, 2j) + x(2i+1, 2j+1)) / 2 and the
/// horizontal and vertical ones. The tiles are grouped into blocks of 4 x 4
/// tiles (8 x 8 pixels; smaller at the right and bottom edges) and, like the
/// squares of a chessboard, into two sets that share no pixel. For each set,
/// sigma is measured in the blocks that look flattest by every other detail
/// (the horizontal and vertical details of all their tiles and the diagonal
/// ones of the other set), a fifth of the set's tiles and at least 128:
/// sigma = sqrt(pi / 2) * mean(|d|) over both sets' chosen tiles. Texture and
/// edges keep a block out; under white Gaussian noise the choice does not
/// bias the measured details, which are independent of those that chose.
///
/// When at least 16 pixels, and 0.1 % of them, sit at the image's lowest (or
/// highest) value, the noise is taken as clipped there, and blocks whose mean
/// lies within 2 sigma of that value are left out (at least a tenth of the
/// blocks, those farthest from the clips, stays in).
///
/// Deterministic and single-threaded; linear time in the pixels, plus a sort
/// of the blocks. Needs rows, cols >= 2, rows * cols pixels and finite pixels
/// (std::invalid_argument otherwise, also when the estimate exceeds the
/// largest double). A constant or planar image gives 0.
double estimateNoiseSigma(std::span<const double> pixels, int rows, int cols);

}  // namespace kolt
