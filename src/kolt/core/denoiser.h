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
DenoiseStatus runDenoiser(const DenoiseParams& params, ProcessingPath path, double* output,
                          const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices);

}  // namespace kolt
