#pragma once
// The coarse pass: strong noise leaves low-frequency residue on flat areas
// that blocks of 8 or 12 pixels cannot see.  The image halved (2 x 2 means:
// the noise halves and stays white) is denoised at half the noise level, and
// the coarse result takes over the lowest frequencies of the fine one.
//
// Images are `channels` planes of rows x cols pixels, column-major, one plane
// after the other.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kolt {

/// Each plane halved by 2 x 2 means; an odd last row or column is repeated.
/// The result has ceil(rows / 2) x ceil(cols / 2) pixels per plane.
std::vector<double> halveImage(std::span<const double> image, std::int64_t rows, std::int64_t cols, int channels);

/// fine += up(smooth(coarse - halve(fine))) on every plane: the coarse
/// estimate replaces what halving sees of the fine one, after a [1 2 1] / 4
/// smoothing at the coarse scale that keeps the fine estimate's own mid
/// frequencies, where it is better.  Upsampling is bilinear at pixel centres
/// (weights 3/4, 1/4), the inverse of halving on smooth content.
void takeCoarseFrequencies(std::span<double> fine, std::int64_t rows, std::int64_t cols, int channels,
                           std::span<const double> coarse);

/// The share of 16 x 16 tiles of one plane that are flat at noise level
/// sigma: halved by 2 x 2 means (noise sigma / 2), a tile's 8 x 8 values
/// vary by less than twice that noise's variance, i.e. what structure it
/// holds is weaker than the noise left after halving.  One pass over the
/// plane, by columns of tiles on up to `threads` threads (the same share on
/// any count).  0 when no whole tile fits or sigma is not above 0.
double flatFraction(std::span<const double> plane, std::int64_t rows, std::int64_t cols, double sigma,
                    int threads = 1);

/// The smaller side a coarse level needs: below it the image is left alone.
constexpr std::int64_t kCoarsePassMinSide = 32;

/// `levels` coarse passes around `estimate`, which denoises `channels`
/// planes at the given per-channel noise levels (halved at each level):
/// estimate(image) with its lowest frequencies taken from the coarse passes
/// of the halved image, recursively.  Levels stop where the halved image's
/// smaller side falls below kCoarsePassMinSide.
using ScaleEstimate = std::function<std::vector<double>(std::span<const double> image, int rows, int cols,
                                                        const std::vector<double>& sigmas, int level)>;
std::vector<double> estimateWithCoarsePasses(std::span<const double> image, int rows, int cols, int channels,
                                             const std::vector<double>& sigmas, int levels,
                                             const ScaleEstimate& estimate);

}  // namespace kolt
