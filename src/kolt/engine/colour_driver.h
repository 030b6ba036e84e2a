#pragma once
// Colour images on the fast engine: three planar channels of a decorrelated
// colour space (channel 0 the luminance), groups matched once on channel 0
// and the same groups filtering every channel.
//
// Each channel has its own cache ring (its spectra and means), its own noise
// level (DenoiseParams::noiseSigma, so its own thresholds) and its own
// numerator and weight planes, since its kept count weights its groups.  The
// adaptive step follows channel 0.  Bands and their sums are as for grey
// (band_schedule.h), so the bits do not depend on the thread count.
//
// Memory: per thread three bands' work memories and one block row's group
// records; three weight planes (the output holds the numerators) and a
// private buffer of six planes over a band's rows.

#include <algorithm>
#include <cstdint>

#include "kolt/engine/band_driver.h"
#include "kolt/filtering/weight_spread.h"

namespace kolt {

inline constexpr int kColourChannels = 3;
static_assert(kColourChannels <= kMaxChannels, "a banded call carves at most kMaxChannels work memories per thread");

// Channel c's planes in a colour view (three numerator and three weight planes).
inline AccumulationView channelView(const AccumulationView& colour, int c) {
  AccumulationView view = colour;
  view.numerator = colour.numerator + c * colour.planeStride;
  view.weights = colour.weights + c * colour.planeStride;
  view.planes = 1;
  view.weightPlanes = 1;
  return view;
}

// Asks for a recorded group's members' spectra (entry as denoiseColourBand
// writes it) ahead of their use: no matching reads a further channel's ring,
// so its blocks are no longer near the core.  An instruction of its own on
// x86-64, since GCC dropped the builtin's prefetches from this loop.
template <class Config>
void prefetchGroupSpectra(const PathContext<Config>& ctx, const std::int32_t* entry) {
  const std::int64_t area = ctx.side.area();
  const std::int64_t bytes = area * std::int64_t{sizeof(*ctx.cache.spectra)};
  for (int j = 0; j < entry[1]; ++j) {
    const char* spectrum = reinterpret_cast<const char*>(ctx.cache.spectra + ctx.storageIndex(entry[2 + j]) * area);
    for (std::int64_t byte = 0; byte < bytes; byte += 64) {
#if defined(__GNUC__) && defined(__x86_64__)
      asm volatile("prefetcht0 %0" : : "m"(spectrum[byte]));
#else
      __builtin_prefetch(spectrum + byte);
#endif
    }
  }
}

// Band b of a colour image into `view`; false when stopped.  memory[c] is
// channel c's work memory; rowGroups holds one block row's group records
// (rowGroupRecordInts each).
//
// Channel 0 filters each group as it is matched (its kept count sets the
// step to the next reference block); channels 1 and 2 then filter the row's
// groups one channel after the other.  Each channel's groups come in the
// order of the walk, so every sum is as it would be with the channels side
// by side.
template <class Config, class Observer>
bool denoiseColourBand(const DenoiseParams* params, const WorkMemory* memory, std::int32_t* rowGroups,
                       const BandLayout& bands, std::int32_t b, int worker, const AccumulationView& view,
                       BandStop& stop, const WalkRows& walk, Observer& observer) {
  std::int32_t first;
  const std::int32_t* startStep;
  if (!bandStart(bands, b, walk, first, startStep)) return true;  // no reference row in this band
  PathContext<Config> ctx[kColourChannels] = {{params[0], memory[0], nullptr},
                                              {params[1], memory[1], nullptr},
                                              {params[2], memory[2], nullptr}};
  for (int c = 0; c < kColourChannels; ++c) ctx[c].accumulation = channelView(view, c);
  PathContext<Config>& luminance = ctx[0];
  const std::int64_t record = rowGroupRecordInts(params[0]);
  return walkBlockRows(
      luminance,
      [&](std::int32_t r, std::int32_t refSlot, std::int32_t& currentStep) {
        if (stop.requested(worker)) return false;
        std::int64_t groups = 0;
        walkMatchedRow(luminance, r, refSlot, currentStep, [&](std::int32_t col, int g) {
          const double keptCount = thresholdGroup(luminance, g, currentStep);
          inverseSpatialTransforms(luminance, g);
          aggregateGroup(luminance, g, keptCount, r, refSlot);
          const std::int32_t* found = luminance.memory.matchIndices + (luminance.matchSlots - 1);
          observer.channelGroup(0, r, col, g, found, keptCount);
          std::int32_t* entry = rowGroups + groups++ * record;
          entry[0] = col;
          entry[1] = g;
          for (int j = 0; j < g; ++j) entry[2 + j] = found[-j];
        });
        for (int c = 1; c < kColourChannels; ++c) {
          PathContext<Config>& channel = ctx[c];
          std::int32_t* members = channel.memory.matchIndices + (channel.matchSlots - 1);
          if (groups > 0) prefetchGroupSpectra(channel, rowGroups);
          for (std::int64_t k = 0; k < groups; ++k) {
            const std::int32_t* entry = rowGroups + k * record;
            if (k + 1 < groups) prefetchGroupSpectra(channel, entry + record);
            const int g = entry[1];
            for (int j = 0; j < g; ++j) members[-j] = entry[2 + j];
            std::int32_t unusedStep = currentStep;  // the walk follows channel 0 alone
            const double keptCount = thresholdGroup(channel, g, unusedStep);
            inverseSpatialTransforms(channel, g);
            aggregateGroup(channel, g, keptCount, r, refSlot);
            observer.channelGroup(c, r, entry[0], g, members, keptCount);
          }
        }
        return true;
      },
      first, bands.endBlockRow(b), startStep, ctx + 1, kColourChannels - 1);
}

// The estimate of a colour image on the fast engine's bands: params[c] is
// channel c's (its plane as image, its noise level; the other settings
// shared), `output` three planes of rows x cols.  The observer is called
// from every worker thread.
template <class Config, class Observer = NoObserver>
DenoiseStatus runColourOnBands(const DenoiseParams* params, ProcessingPath path, double* output,
                               const HostAllocator& allocator, const GroupMatrixLookup& groupMatrices, int threads,
                               const CancellationCheck& cancellation = {}, Observer&& observer = Observer{}) {
  return runOnBandMemory<Config>(params, kColourChannels, path, threads, allocator, groupMatrices, [&](const BandRun& run) {
    const std::int64_t pixels = std::int64_t{params[0].rows} * params[0].cols;
    fillOnThreads(output, kColourChannels * pixels, run.threads);
    const AccumulationView image =
        wholeImageView(output, run.sums, params[0].rows, params[0].cols, kColourChannels, kColourChannels);
    const bool completed =
        runBands(run.bands, run.threads, image, run.buffers, cancellation,
                 [&](std::int32_t b, int worker, const AccumulationView& view, BandStop& stop) {
                   denoiseColourBand<Config>(params, run.memories + worker * kColourChannels,
                                             run.rowGroups + worker * run.rowGroupInts, run.bands, b, worker, view,
                                             stop, run.walk, observer);
                 });
    // The weights were added at the blocks' first pixels (aggregateBlocks).
    if (completed) {
      divideBySpreadWeights(output, run.sums, output, params[0].rows, params[0].cols, kColourChannels,
                            kColourChannels, params[0].blockSize, params[0].aggregationWindow, run.threads,
                            run.buffers, run.bufferDoubles);  // the bands' buffers are free by now
    }
    return completed;
  });
}

}  // namespace kolt
