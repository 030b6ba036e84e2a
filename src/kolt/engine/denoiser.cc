#include "kolt/engine/denoiser.h"

#include <algorithm>
#include <thread>

#include "kolt/engine/parallel_driver.h"
#include "kolt/engine/path_routines.h"

namespace kolt {

int resolveThreadCount(int requested) {
  if (requested <= 0) requested = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(requested, kMaxThreads);
}

DenoiseStatus runDenoiser(const DenoiseParams& params, ProcessingPath path, double* output,
                          const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads) {
  const int count = resolveThreadCount(threads);
  return dispatchPath(path, params.blockSize, [&]<class Config>() {
    if (count > 1 && parallelModeApplies(params)) {
      return runPathParallel<Config>(params, path, output, allocator, groupMatrices, count);
    }
    return runPath<Config>(params, path, output, allocator, groupMatrices);
  });
}

}  // namespace kolt
