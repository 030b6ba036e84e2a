#pragma once
// The checks of the high-level call that the pipeline runs itself.

#include <string>

#include "kolt/api/denoise.h"

namespace kolt::detail {

// "the 640 x 480 image (rows x columns)".
std::string imageText(int rows, int cols);

// Throws DenoiseError "sigma too large: ..." for a noise level above kMaxSigma.
void checkSigmaNotTooLarge(double sigma);

// The second stage's rules, checked before the first stage runs.  A
// profile's block larger than the image shrinks to the image's smaller side,
// as the first stage's does; one the caller chose is refused.
void checkWienerSettings(DenoiseSettings& s, int rows, int cols);

}  // namespace kolt::detail
