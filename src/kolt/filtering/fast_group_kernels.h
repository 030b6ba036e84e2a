#pragma once
// The fast engine's group kernels in vector code, compiled for AVX2 and for
// the baseline and chosen at run time: the same bits on both, since each
// value goes through the operations of the scalar passes in their order.  A
// test builds them a second time for the baseline alone (KOLT_BASELINE_ONLY:
// no clones, the entry points in kolt::baseline) to compare the two.

#include <cstdint>

namespace kolt {

// The Haar groups, four coefficient positions at a time, from the members'
// spectra to their filtered spectra in `filtered` (member j at j * area):
// the batched Haar steps of thresholdGroup, each coefficient zeroed strictly
// inside base * scale[k] and the survivors counted with vector compares,
// then the batch back (exact zeros when it kept nothing).  Sets keptFlags of
// the positions done, adds their survivors to keptCount and returns how many
// it did (area rounded down to a multiple of 4).  `batch` holds 8 g doubles.
// One kernel for both formats of the members' spectra: double members go
// through the group in 4 double lanes, float members (the fast engine's
// cache) in 8 float lanes, each zeroed strictly inside the double threshold
// (compared exactly) and returned as double; float takes area rounded down
// to a multiple of 8.
int fusedHaarThreshold(const double* const* memberSpectrum, int g, int area, double base, const double* scale,
                       double* batch, double* filtered, std::uint8_t* keptFlags, double& keptCount);
int fusedHaarThreshold(const float* const* memberSpectrum, int g, int area, double base, const double* scale,
                       double* batch, double* filtered, std::uint8_t* keptFlags, double& keptCount);

// One n x n block's sums into image rows aFirst ... aLast of its columns
// (column b at b * M from the block's corner), four pixels of a column at a
// time: pixel value block + mean clamped to [0, 1] (NaN stays), the block
// and the weights column by column (column b's at b * n).
void aggregateBlockColumns(const double* block, double mean, const double* weights, int n, int aFirst, int aLast,
                     double* accumulation, double* weightImage, std::int64_t M);

}  // namespace kolt
