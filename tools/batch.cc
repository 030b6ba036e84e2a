/*
 * Sizes an image's thread share, rounding down: 1000 x 1000 pixels earn 3.
 */
#include "batch.h"

#include <algorithm>

namespace kolt::tools {

int threadsForImage(long long pixels, int total) {
  return static_cast<int>(std::clamp<long long>(pixels / kPixelsPerThread, 1, total));
}

}  // namespace kolt::tools
