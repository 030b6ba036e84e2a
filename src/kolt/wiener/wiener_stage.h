#pragma once
// The second stage: collaborative empirical Wiener filtering of the noisy
// image, guided by a pilot estimate of the same image.
//
// Groups are found on the pilot (plane 0 when there are several channels),
// the same positions are stacked from pilot and noisy image, and each noisy
// coefficient of the group's 3-D spectrum is scaled by P^2 / (P^2 + sigma^2)
// with P the pilot's coefficient at the same place.

#include <cstdint>
#include <string>

#include "kolt/core/host.h"

namespace kolt {

/// Inputs of the second stage.  Images are `channels` planes of rows x cols
/// pixels each, column-major, one plane after the other.
struct WienerParams {
  const double* noisy = nullptr;
  const double* pilot = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  int channels = 1;
  double sigma = 0;  ///< noise standard deviation, the same in every channel unless channelSigmas
  /// When given, `channels` noise levels, one per channel: each channel's
  /// Wiener weights use its own, and each channel's groups are weighted by
  /// their own weights (a weight plane per channel).
  const double* channelSigmas = nullptr;
  int blockSize = 8;  ///< 8 runs the fast DCT; other sizes (1 ... 32) use `dctMatrix`
  int searchRadius = 16;  ///< block rows and columns searched each side of the reference
  int maxGroupSize = 32;  ///< 1 ... 64
  /// A block joins the group when the mean squared difference per pixel
  /// between its pilot block and the reference's is below this.
  double matchThreshold = 0;
  int refStep = 3;  ///< spacing of the reference grid; the last row and column are always on it
  /// blockSize^2 weights, element a * blockSize + b for block row a, column b.
  const double* window = nullptr;
  /// The orthonormal DCT-II of size blockSize, column-major (used when blockSize != 8).
  const double* dctMatrix = nullptr;
};

/// The first rule `params` breaks, naming the field, or an empty string.
std::string wienerParamsError(const WienerParams& params);

/// Writes the final estimate (`channels` planes) to `output`, on up to
/// `threads` threads (at least 1); the result does not depend on the thread
/// count.  Returns false when `cancellation` stopped the call (the output is
/// then unfinished).  Throws std::invalid_argument for bad params and
/// std::bad_alloc when the work memory cannot be had.  Beyond the images the
/// work memory is bounded per thread: spectra for 2 searchRadius + 1 block
/// columns of one band of reference rows (9 more where four reference
/// columns are matched together), and a band's aggregation buffer.
bool runWienerStage(const WienerParams& params, double* output, int threads,
                    const CancellationCheck& cancellation = {});

}  // namespace kolt
