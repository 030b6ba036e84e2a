/*
 * Turns the run-time path and block size into a compile-time Config, so that runPath's inner loops
 * are instantiated for that case.
 */
#include "kolt/core/denoiser.h"

#include "kolt/core/path_routines.h"

namespace kolt {

DenoiseStatus runDenoiser(const DenoiseParams& params, ProcessingPath path, double* output,
                          const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices) {
  return dispatchPath(path, params.blockSize, [&]<class Config>() {
    return runPath<Config>(params, path, output, allocator, groupMatrices);
  });
}

}  // namespace kolt
