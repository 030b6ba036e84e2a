#pragma once
// Both stages on a stack of planes (frames of a sequence, slices of a
// volume): a reference block's group is drawn from its own plane and from the
// planes within temporalRadius of it, where the search follows the content
// from plane to plane (a small window around each of the previous plane's
// best matches).  Planes go in one by one and come out in order, so a long
// sequence streams through in memory bounded by the temporal radius.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kolt/core/host.h"

namespace kolt {

/// The spatial transform of the first stage's blocks.
enum class StackTransform { twoLevelPair, threeLevelPair, matrix };

/// Everything the stack stage needs, already checked by the caller (see
/// stackParamsError).  A plane is `channels` images of rows x cols,
/// column-major, one after the other; channel 0 carries the matching.
struct StackParams {
  std::int64_t rows = 0, cols = 0;
  int channels = 1;
  double sigmas[3] = {0, 0, 0};  ///< per channel, on the pixels' scale
  int temporalRadius = 1;        ///< planes searched each side of the reference's
  int trackedMatches = 3;        ///< best positions of a plane the next plane's search starts from
  int trackingRadius = 2;        ///< pixels searched each side of such a position
  /// Still content: a reference whose surroundings (its own-plane search
  /// area and a margin) differ in every other plane within reach by less
  /// than stillFactor times what the noise alone gives (2 sigma^2 a pixel,
  /// channel 0), and the block itself by less than 1.5 times, takes its own
  /// plane's matches, each averaged over those planes, at the noise of the
  /// average; a plane where fewer than a quarter of the blocks pass counts
  /// for none.  0: never.
  double stillFactor = 0;
  int threads = 1;
  /// Only planes firstKept ... lastKept are estimated (the work no other
  /// plane's estimate needs is left out); the others come out as zeros.
  std::int64_t firstKept = 0, lastKept = INT64_MAX;

  // The first stage: hard thresholding.
  int blockSize = 8;
  StackTransform transform = StackTransform::twoLevelPair;
  const double* forwardMatrix = nullptr;  ///< column-major n x n (matrix transform)
  const double* inverseMatrix = nullptr;
  const double* window = nullptr;  ///< n^2 aggregation weights
  int refStep = 3;
  int searchRadius = 8;    ///< the reference's own plane, pixels each side
  int maxGroupSize = 16;   ///< 1 ... 64
  double matchThreshold = 0;  ///< sum of squared differences over the block
  double thresholdFactor = 1;

  // The second stage: Wiener filtering guided by the first stage's estimate.
  int stages = 2;
  int wienerBlockSize = 8;
  const double* wienerWindow = nullptr;
  const double* wienerDct = nullptr;  ///< orthonormal DCT of wienerBlockSize, column-major (any size)
  int wienerRefStep = 3;
  int wienerSearchRadius = 8;
  int wienerMaxGroupSize = 32;
  double wienerMatchThreshold = 0;  ///< mean squared difference per pixel
};

/// The first rule `params` breaks, naming the field, or an empty string.
std::string stackParamsError(const StackParams& params);

/// The stage as a stream: push planes in order, call finish after the last,
/// and take the estimates out in order with pop as they become final.  A
/// plane's estimate needs the planes up to 4 temporalRadius beyond it, so
/// about 8 temporalRadius + 1 noisy planes and their sums are held, whatever
/// the length.  The result does not depend on the thread count, nor on where
/// the stream starts or ends beyond 4 temporalRadius planes away.
class StackStream {
 public:
  explicit StackStream(const StackParams& params);
  ~StackStream();
  StackStream(const StackStream&) = delete;
  StackStream& operator=(const StackStream&) = delete;

  /// Copies one plane in and does the work it makes possible.  Returns false
  /// when `cancellation` stopped the work (the stream is then unusable).
  bool push(const double* plane, const CancellationCheck& cancellation = {});
  /// No more planes: finishes every estimate.
  bool finish(const CancellationCheck& cancellation = {});
  /// Moves the next finished estimate into `plane`; false when none is ready.
  bool pop(std::vector<double>& plane);

  std::int64_t planesIn() const;
  /// Planes held right now (noisy and estimates under way).
  std::int64_t planesHeld() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kolt
