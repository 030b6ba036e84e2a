#pragma once
// The routine that runs each processing path, chosen once per call.

#include "kolt/engine/driver.h"

namespace kolt {

template <int N>
using GeneralRoutine = PathConfig<N, SpatialTransform::matrix, Matching::fullSpectra, GroupTransform::haar>;
using FirstFixedPairRoutine =
    PathConfig<8, SpatialTransform::twoLevelPair, Matching::fullSpectra, GroupTransform::haar>;
using SecondFixedPairRoutine =
    PathConfig<8, SpatialTransform::threeLevelPair, Matching::fullSpectra, GroupTransform::haar>;
template <int N>
using PrefilteredRoutine =
    PathConfig<N, SpatialTransform::matrix, Matching::prefilteredSpectra, GroupTransform::haar>;
using SuppliedGroupRoutine =
    PathConfig<8, SpatialTransform::matrix, Matching::prefilteredSpectra, GroupTransform::suppliedMatrices>;

// Calls `run.template operator()<Config>()` with the routine of the path and
// block size: 7 and 8 on the general path and 11 on the prefiltered path have
// routines of their own, every other size takes the runtime-size routine.
template <class Run>
decltype(auto) dispatchPath(ProcessingPath path, int blockSize, Run&& run) {
  switch (path) {
    case ProcessingPath::firstFixedPair:
      return run.template operator()<FirstFixedPairRoutine>();
    case ProcessingPath::secondFixedPair:
      return run.template operator()<SecondFixedPairRoutine>();
    case ProcessingPath::prefilteredMatching:
      if (blockSize == 11) return run.template operator()<PrefilteredRoutine<11>>();
      return run.template operator()<PrefilteredRoutine<kRuntimeSize>>();
    case ProcessingPath::suppliedGroupTransform:
      return run.template operator()<SuppliedGroupRoutine>();
    case ProcessingPath::general:
      break;
  }
  if (blockSize == 7) return run.template operator()<GeneralRoutine<7>>();
  if (blockSize == 8) return run.template operator()<GeneralRoutine<8>>();
  return run.template operator()<GeneralRoutine<kRuntimeSize>>();
}

}  // namespace kolt
