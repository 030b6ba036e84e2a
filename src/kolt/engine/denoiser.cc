/*
 * Picks the compiled routine for a call and runs it on the resolved number of threads. Grey calls
 * branch on the arithmetic policy to the banded, parallel or serial driver, while colour calls go
 * straight to the banded colour driver. The driver's status is returned unchanged.
 */
#include "kolt/engine/denoiser.h"

#include <algorithm>

#include "kolt/core/cpu_count.h"
#include "kolt/engine/band_driver.h"
#include "kolt/engine/colour_driver.h"
#include "kolt/engine/parallel_driver.h"
#include "kolt/engine/path_routines.h"

namespace kolt {

int resolveThreadCount(int requested) {
  // The cap comes after this substitution, so a count taken from the machine is limited to
  // kMaxThreads as well.
  if (requested <= 0) requested = usableCpuCount();
  return std::min(requested, kMaxThreads);
}

DenoiseStatus runDenoiser(const DenoiseParams& params, ProcessingPath path, double* output,
                          const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads,
                          Engine engine, const CancellationCheck& cancellation) {
  const int count = resolveThreadCount(threads);
  // The policy is chosen here, once per call, with the path's routine.
  return dispatchEngine(engine, path, params.blockSize, [&]<class Config>() {
    // Decided at compile time, so each Config instantiates only the drivers of its own policy.
    if constexpr (std::is_same_v<typename Config::Policy, FastArithmetic>) {
      return runPathOnBands<Config>(params, path, output, allocator, groupMatrices, count, cancellation);
    } else {
      if (count > 1 && parallelModeApplies(params)) {
        return runPathParallel<Config>(params, path, output, allocator, groupMatrices, count, cancellation);
      }
      // NoObserver is spelled out only to reach the cancellation argument behind it.
      return runPath<Config>(params, path, output, allocator, groupMatrices, NoObserver{}, cancellation);
    }
  });
}

DenoiseStatus runColourDenoiser(const DenoiseParams (&channels)[3], ProcessingPath path, double* output,
                                const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads,
                                const CancellationCheck& cancellation) {
  const int count = resolveThreadCount(threads);
  // Channel 0's block size selects the routine for all three channels, so they must share it.
  return dispatchPath<FastArithmetic>(path, channels[0].blockSize, [&]<class Config>() {
    return runColourOnBands<Config>(channels, path, output, allocator, groupMatrices, count, cancellation);
  });
}

}  // namespace kolt
