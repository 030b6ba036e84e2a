/*
 * Supplies the fixed prose for the command line's help. The line breaks are written into the
 * literals by hand, so an edit has to rewrap the neighbouring lines too.
 */
#include "help_text.h"

namespace kolt::tools {

const char* const kSummary = "remove white Gaussian noise from grey and colour photographs";

const char* const kDescription =
    "kolt removes white Gaussian noise from photographs, grey or colour (PNG and TIFF of 8 or 16\n"
    "bits, 32-bit floating-point TIFF, binary PGM and PPM), in two stages: block matching with\n"
    "collaborative hard thresholding gives a first estimate, which then guides collaborative Wiener\n"
    "filtering of the noisy image. Colour is filtered in a decorrelated colour space, its groups\n"
    "found on the luminance.\n"
    "Start with 'kolt demo', then 'kolt denoise --help'.";

// Ends without a newline because callers append it last, after their own examples. The statuses
// listed must agree with what main returns.
const char* const kExitFooter =
    "Noise levels (--sigma) are on the 0..255 scale for every image: 25 means a standard deviation\n"
    "of 25/255 of the full range, whether the file holds 8-bit or 16-bit samples.\n"
    "\n"
    "Exit status: 0 success, 1 runtime failure (unreadable or damaged file, cannot write, out of\n"
    "memory), 2 usage error (unknown option, bad or missing value).";

}  // namespace kolt::tools
