#pragma once
// The basic estimate on one processing path.

#include "kolt/core/denoise_params.h"
#include "kolt/core/host.h"

namespace kolt {

enum class DenoiseStatus {
  done,
  workMemoryUnavailable,  // the allocator returned nothing; output untouched
};

// Computes the estimate into `output` (rows x cols doubles, column-major) for
// arguments already checked by prepareCall.  One work block is obtained from
// `allocator` and released before returning.  The floating-point control state
// the computation needs is set for the call and the caller's restored.
//
// threads > 1 shares the work among that many threads (the caller's one of
// them, at most 64; 0 means one per core) with the same result to the bit; it
// applies when fullSearchPeriod divides blockCols - 1, and the call runs on
// the caller's thread alone otherwise.  No thread outlives the call, and only
// the caller's thread uses the allocator and the group-matrix lookup.
DenoiseStatus runDenoiser(const DenoiseParams& params, ProcessingPath path, double* output,
                          const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads = 1);

// The thread count runDenoiser uses for a requested count (0: one per core).
int resolveThreadCount(int requested);

}  // namespace kolt
