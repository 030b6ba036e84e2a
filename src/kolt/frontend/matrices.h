#pragma once
// Matrices and windows that a caller hands to the denoiser: block transforms,
// their inverse transposes, group-dimension matrices and the aggregation
// window. Every matrix is a std::vector<double> in MATLAB's column-major order,
// element (i, j) of an n-row matrix at i + j * n, ready to be passed on as is.
//
// Bad arguments throw std::invalid_argument with a message that names the
// argument and the rule it broke.

#include <span>
#include <vector>

namespace kolt {

/// Orthonormal DCT-II of size n: element (u, x) = c(u) cos((2x + 1) u pi / (2n)),
/// c(0) = sqrt(1/n), c(u) = sqrt(2/n). n in 1..4096.
std::vector<double> dctMatrix(int n);

/// The 8 x 8 forward matrix of the two-level wavelet pair, built from the
/// 14-digit constants a, b, s exactly as the fast routine uses them; its
/// fingerprint selects that pair.
std::vector<double> twoLevelPairMatrix();
/// (A^-1)^T of twoLevelPairMatrix(): the matching inverse matrix.
std::vector<double> twoLevelPairInverseTranspose();
/// The two-level wavelet matrix with unit-length rows, built from the wavelet
/// filters; twoLevelPairMatrix() is this matrix to 14 digits.
std::vector<double> twoLevelUnitRowMatrix();

/// The 8 x 8 three-level wavelet matrix with unit-length rows, built from the
/// wavelet filters themselves; its fingerprint selects the three-level pair.
std::vector<double> threeLevelUnitRowMatrix();
/// The three-level pair's own forward matrix: rows 2..7 of the two-level
/// matrix, row 0 = s (row 0 + row 1) and row 1 = s (row 1 - row 0) of it.
std::vector<double> threeLevelPairMatrix();
/// (A^-1)^T of threeLevelPairMatrix().
std::vector<double> threeLevelPairInverseTranspose();

/// Transpose of a rows x cols column-major matrix (result is cols x rows).
std::vector<double> transpose(std::span<const double> matrix, int rows, int cols);

/// (M^-1)^T of the n x n matrix M, by Gauss-Jordan elimination with partial
/// pivoting in long double. Throws std::invalid_argument for a singular or
/// non-finite matrix.
std::vector<double> inverseTranspose(std::span<const double> matrix, int n);

/// Orthonormal Haar matrix of a power-of-two size n (1..1024) whose rows give
/// the coefficients in the group transform's order: row 0 the scaled sum, row
/// n / 2^l + i the level-l detail of block i (first half minus second half).
std::vector<double> haarGroupMatrix(int n);
/// Orthonormal DCT-II as a group matrix; the same as dctMatrix(n).
std::vector<double> dctGroupMatrix(int n);

/// The matrix to pass as the inverse group matrix for the n x n forward group
/// matrix F: the denoiser applies the stored inverse transposed (y = B^T w),
/// so B = (F^-1)^T, which is F itself for an orthonormal F.
std::vector<double> inverseGroupMatrix(std::span<const double> forward, int n);

enum class GroupMatrixKind { haar, dct };

/// The cell contents for the supplied group transforms: element p - 1 holds
/// the p x p matrix for every power of two p <= maxGroupSize; the other
/// elements are empty (0 x 0). maxGroupSize in 1..1024. For the orthonormal
/// kinds given here the same list serves as forward and as inverse cell.
std::vector<std::vector<double>> groupMatrixCells(GroupMatrixKind kind, int maxGroupSize);

/// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x);

/// Separable Kaiser window w(a) w(b) of blockSize x blockSize elements at
/// a * blockSize + b, with w(i) = I0(beta sqrt(1 - (2i/(n-1) - 1)^2)) / I0(beta)
/// and w = 1 for n = 1. blockSize in 1..4096, beta in 0..700 (I0 overflows
/// a double beyond).
std::vector<double> kaiserWindow(int blockSize, double beta);

}  // namespace kolt
