#pragma once
// The fast engine's forward transforms of a row of neighbouring blocks and
// inverse transforms of a group's members, four blocks in the lanes of one
// vector (AVX2 clone beside the baseline, chosen at run time).  Each lane goes through the operations of the one-block
// templates (block_transform.h, fixed_pairs.h) in their order, so every
// target and the one-block code give the same bits.

#include <cstdint>

#include "kolt/transforms/block_transform.h"

namespace kolt {

// The first stage's kinds: the pairs and the matrix (dct8 works too).
using RowTransform = BlockKernel;

// Whether forwardBlockRow takes blocks of side n.
inline bool rowTransformSize(int n) { return n == 7 || n == 8; }

// The blocks at rows r ... r + n - 1 and columns c ... c + n - 1, for c =
// firstCol ... endCol - 1, of a column-major image (column j at j * M):
// each one's mean (its pixel sum in row order, over n^2) into
// means[c - firstCol], and the spectrum of the block less its mean, in
// double and rounded to float once, into spectra + (c - firstCol) n^2.
// `matrix` (column-major, n x n) is the forward matrix of kind matrix.
void forwardBlockRow(RowTransform kind, int n, const double* matrix, const double* image, std::int64_t M,
                     std::int32_t r, std::int32_t firstCol, std::int32_t endCol, float* spectra, double* means);

// The blocks of a filtered group of g members (member j's spectrum at
// spectra + j n^2, its block at blocks + j n^2), four members at a time,
// each block written column by column (element b n + a is row a, column b).
// Bit k of zeroColumns: spectrum column k is +0 in every member (fixed
// pairs), as inverseFixedPairTransform takes it.
void inverseBlockGroup(RowTransform kind, int n, const double* matrix, const double* spectra, int g,
                       unsigned zeroColumns, double* blocks);

}  // namespace kolt
