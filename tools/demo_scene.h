#pragma once
// The demo's built-in test scene: what a denoiser must keep, in one picture.

#include "kolt/frontend/image_io.h"

namespace kolt::tools {

// A deterministic 384 x 384 grey scene, 8-bit (values are multiples of
// 1/255): a smooth gradient with discs, sinusoidal gratings, checkerboards and
// a zone plate, small and large lettering dark on light and light on dark,
// resolution bars, a grey step wedge, a spoked star and sharp-edged shapes.
Image renderDemoScene();

// Images of equal height side by side, `gap` columns of white between them.
Image sideBySide(const Image& a, const Image& b, const Image& c, int gap);

}  // namespace kolt::tools
