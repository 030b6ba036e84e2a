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
  /// A reference plane's own search by offset, the references of a run of
  /// columns sharing each offset's squared differences; false: each
  /// reference searches alone (the slower way to the same groups).
  bool ownPlaneByOffset = true;
  /// Only planes firstKept ... lastKept are estimated (the work no other
  /// plane's estimate needs is left out); the others come out as zeros.
  std::int64_t firstKept = 0, lastKept = INT64_MAX;
  /// The stack index of plane 0, for a stack worked on in parts: it places
  /// the blocks of kSumBlockPlanes reference planes whose sums are added
  /// apart (see below), so a part given its index adds as the whole does.
  std::int64_t firstIndex = 0;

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

/// A plane's sums (numerators and weights) are added in a fixed order: the
/// reference planes of each block of kSumBlockPlanes (by stack index, from 0)
/// into a piece of their own, then the pieces one after another, in block
/// order.  A stack cut into parts on block boundaries thus gives each part's
/// pieces whole, and the parts' pieces added in order give the whole stack's bits.
inline constexpr int kSumBlockPlanes = 8;

/// The sums of the reference planes of one block: numerators (channels) then
/// weights (channels), each a plane.
struct SumPiece {
  std::int64_t block = 0;
  std::vector<double> values;
};

/// A plane's pieces in block order added one after another, and divided.
std::vector<double> foldedEstimate(const std::vector<SumPiece>& pieces, int channels, std::int64_t planeSize);

/// What one part of a stack gives (stackPartSums): the estimate of each plane
/// whose reference planes all lay in the part, the pieces of the others.
struct StackPartPlane {
  std::int64_t plane = 0;  ///< stack index
  std::vector<double> estimate;  ///< when complete
  std::vector<SumPiece> pieces;  ///< otherwise
};

/// One stage of a stack cut into parts along its planes (for callers that
/// spread the work, as the Dask call does): the reference planes refFirst ...
/// refLast (stack indices) of the first stage (`wiener` false) or the second,
/// with params.firstIndex the stack index of planes[0].  `noisy` (and for the
/// second stage `pilot`) must hold every plane of the stack within
/// temporalRadius of the references; `count` is the whole stack's length.
/// Every plane within temporalRadius of the references goes to `out`, in
/// order; the references must be whole blocks (the last may end the stack).  False when `cancellation` stopped
/// the work.  Throws std::invalid_argument for planes or references that
/// break these rules.
bool stackPartSums(const StackParams& params, bool wiener, const std::vector<const double*>& noisy,
                   const std::vector<const double*>& pilot, std::int64_t count, std::int64_t refFirst,
                   std::int64_t refLast, std::vector<StackPartPlane>& out, const CancellationCheck& cancellation = {});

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
  friend bool stackPartSums(const StackParams&, bool, const std::vector<const double*>&,
                            const std::vector<const double*>&, std::int64_t, std::int64_t, std::int64_t,
                            std::vector<StackPartPlane>&, const CancellationCheck&);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kolt
