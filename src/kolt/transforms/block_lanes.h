#pragma once
// Many blocks through the one block transform (block_transform.h), as many
// at a time as a vector has lanes: both stages' groups, forward and inverse.
// Each lane takes the one-block operations in their order, so the results
// are the bits of one block at a time, whatever the lane count or target.
// Always inlined, so that they compile for the vector clone that calls them.

#include <cstdint>

#include "kolt/core/fixed_size.h"
#include "kolt/core/lanes.h"
#include "kolt/transforms/block_transform.h"

namespace kolt {

// Blocks j ... j + L - 1 (`present` of them; the other lanes +0), element
// k of block m at in[m * area + k], into lane l of w[k].
template <int L, class Sample, class Lanes>
[[gnu::always_inline]] inline void gatherLanes(const Sample* in, int j, int present, int area, Lanes* w) {
  const Sample* first = in + std::int64_t{j} * area;
  if (present == L) {
    for (int k = 0; k < area; ++k) {
      for (int l = 0; l < L; ++l) w[k][l] = first[l * area + k];
    }
    return;
  }
  for (int k = 0; k < area; ++k) {
    for (int l = 0; l < L; ++l) w[k][l] = l < present ? first[l * area + k] : Sample{};
  }
}

// And back: lane l of w to block j + l, for the present lanes.
template <int L, class Sample, class Lanes>
[[gnu::always_inline]] inline void scatterLanes(const Lanes* w, int j, int present, int area, Sample* out) {
  Sample* first = out + std::int64_t{j} * area;
  for (int l = 0; l < present; ++l) {
    for (int k = 0; k < area; ++k) first[l * area + k] = w[k][l];
  }
}

// The spectra of `count` blocks (block m, row by row, at blocks + m area)
// into spectra + m area.  work: 3 area vectors of Lanes.  Policy (Wide, Lanes) as forwardBlock takes it.
template <BlockKernel K, int N, class Wide, class Lanes, class Sample>
[[gnu::always_inline]] inline void forwardBlocksInLanes(const Sample* blocks, int count, const double* matrix,
                                                        BlockSide<N> side, Sample* spectra, Lanes* work) {
  constexpr int L = sizeof(Lanes) / sizeof(Sample);
  const int area = side.area();
  Lanes* in = work;
  Lanes* scratch = work + area;
  Lanes* out = work + 2 * area;
  for (int j = 0; j < count; j += L) {
    const int present = count - j < L ? count - j : L;
    gatherLanes<L>(blocks, j, present, area, in);
    forwardBlock<K, N, Wide, Lanes>(in, matrix, side, scratch, out);
    scatterLanes<L>(out, j, present, area, spectra);
  }
}

// The blocks of `count` spectra (spectra + m area) into blocks + m area,
// each written column by column (element b n + a is row a, column b);
// zeroColumns and matrix as inverseBlock takes them; work as above.
template <BlockKernel K, int N, class Wide, class Lanes, class Sample>
[[gnu::always_inline]] inline void inverseBlocksInLanes(const Sample* spectra, int count, const double* matrix,
                                                        BlockSide<N> side, unsigned zeroColumns, Sample* blocks,
                                                        Lanes* work) {
  constexpr int L = sizeof(Lanes) / sizeof(Sample);
  const int area = side.area();
  Lanes* in = work;
  Lanes* scratch = work + area;
  Lanes* out = work + 2 * area;
  for (int j = 0; j < count; j += L) {
    const int present = count - j < L ? count - j : L;
    gatherLanes<L>(spectra, j, present, area, in);
    inverseBlock<K, N, Wide, Lanes, true>(in, matrix, side, scratch, out, zeroColumns);
    scatterLanes<L>(out, j, present, area, blocks);
  }
}

}  // namespace kolt
