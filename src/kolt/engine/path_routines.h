#pragma once
// The routine that runs each processing path under each numeric policy, chosen once per call.

#include "kolt/core/precision.h"
#include "kolt/engine/driver.h"

namespace kolt {

// The exact engine keeps the double-precision pre-test ahead of its extended
// distances; the fast engine has no use for it.
template <int N, class Arithmetic = ExactArithmetic>
using GeneralRoutine = PathConfig<N, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar,
                                  (N == 7 || N == 11), Arithmetic::kPretest, Arithmetic>;
template <class Arithmetic>
using FirstFixedPairRoutineOf = PathConfig<8, SpatialTransform::twoLevelPair, Matching::fullSpectra,
                                           GroupTransform::haar, false, Arithmetic::kPretest, Arithmetic>;
template <class Arithmetic>
using SecondFixedPairRoutineOf = PathConfig<8, SpatialTransform::threeLevelPair, Matching::fullSpectra,
                                            GroupTransform::haar, false, Arithmetic::kPretest, Arithmetic>;
template <int N, class Arithmetic = ExactArithmetic>
using PrefilteredRoutine = PathConfig<N, SpatialTransform::matrix, Matching::prefilteredSpectra, GroupTransform::haar,
                                      (N == 7 || N == 11), Arithmetic::kPretest, Arithmetic>;
template <class Arithmetic>
using SuppliedGroupRoutineOf = PathConfig<8, SpatialTransform::matrix, Matching::prefilteredSpectra,
                                          GroupTransform::suppliedMatrices, false, Arithmetic::kPretest, Arithmetic>;
using FirstFixedPairRoutine = FirstFixedPairRoutineOf<ExactArithmetic>;
using SecondFixedPairRoutine = SecondFixedPairRoutineOf<ExactArithmetic>;
using SuppliedGroupRoutine = SuppliedGroupRoutineOf<ExactArithmetic>;

// Calls `run.template operator()<Config>()` with the routine of the path and
// block size under policy Arithmetic: 7 and 8 on the general path and 11 on
// the prefiltered path have routines of their own, every other size takes the
// runtime-size routine.
template <class Arithmetic = ExactArithmetic, class Run>
decltype(auto) dispatchPath(ProcessingPath path, int blockSize, Run&& run) {
  switch (path) {
    case ProcessingPath::firstFixedPair:
      return run.template operator()<FirstFixedPairRoutineOf<Arithmetic>>();
    case ProcessingPath::secondFixedPair:
      return run.template operator()<SecondFixedPairRoutineOf<Arithmetic>>();
    case ProcessingPath::prefilteredMatching:
      if (blockSize == 11) return run.template operator()<PrefilteredRoutine<11, Arithmetic>>();
      return run.template operator()<PrefilteredRoutine<kRuntimeSize, Arithmetic>>();
    case ProcessingPath::suppliedGroupTransform:
      return run.template operator()<SuppliedGroupRoutineOf<Arithmetic>>();
    case ProcessingPath::general:
      break;
  }
  if (blockSize == 7) return run.template operator()<GeneralRoutine<7, Arithmetic>>();
  if (blockSize == 8) return run.template operator()<GeneralRoutine<8, Arithmetic>>();
  return run.template operator()<GeneralRoutine<kRuntimeSize, Arithmetic>>();
}

// The same with the policy chosen by `engine` (see denoiser.h).
template <class Run>
decltype(auto) dispatchEngine(Engine engine, ProcessingPath path, int blockSize, Run&& run) {
  if (engine == Engine::fast) return dispatchPath<FastArithmetic>(path, blockSize, run);
  return dispatchPath<ExactArithmetic>(path, blockSize, run);
}

}  // namespace kolt
