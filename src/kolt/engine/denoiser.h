#pragma once
// The basic estimate on one processing path.

#include "kolt/core/denoise_params.h"
#include "kolt/core/host.h"

namespace kolt {

enum class DenoiseStatus {
  done,
  workMemoryUnavailable,  // the allocator returned nothing; output untouched
  cancelled,              // the cancellation check said so; output holds partial sums
};

// Which arithmetic runs the estimate.  exact: extended sums in the order the
// module's contract fixes, the bits of kolt_thr_double.  fast: double
// throughout with vector-friendly sums, bands of reference rows shared out
// among the threads, the same bits for every thread count and every x86-64
// or ARM build, but not the exact engine's bits.
enum class Engine { exact, fast };

// Computes the estimate into `output` (rows x cols doubles, column-major) for
// arguments already checked by prepareCall.  One work block is obtained from
// `allocator` and released before returning.  The floating-point control state
// the computation needs is set for the call and the caller's restored.
//
// threads > 1 shares the work among that many threads (the caller's one of
// them, at most 64; 0 means every CPU the process may use, usableCpuCount)
// with the same result to the bit.
// On the exact engine it applies when fullSearchPeriod divides blockCols - 1,
// and the call runs on the caller's thread alone otherwise; the fast engine
// always shares its bands.  No thread outlives the call, and only the
// caller's thread uses the allocator, the group-matrix lookup and the
// cancellation check (asked between reference rows).
DenoiseStatus runDenoiser(const DenoiseParams& params, ProcessingPath path, double* output,
                          const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads = 1,
                          Engine engine = Engine::exact, const CancellationCheck& cancellation = {});

// The estimate of a colour image on the fast engine (see colour_driver.h):
// channels[c] are the checked arguments of channel c of a decorrelated
// colour space (its plane, its noise level; every other setting the same),
// channel 0 the one the groups are matched on; `output` receives the three
// planes one after another.  Threads, memory and cancellation as above.
DenoiseStatus runColourDenoiser(const DenoiseParams (&channels)[3], ProcessingPath path, double* output,
                                const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices,
                                int threads = 1, const CancellationCheck& cancellation = {});

// The thread count runDenoiser uses for a requested count (0: every CPU the
// process may use, see usableCpuCount).
int resolveThreadCount(int requested);

}  // namespace kolt
