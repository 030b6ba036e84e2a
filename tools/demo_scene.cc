/*
 * Draws the built-in test picture and joins pictures into a comparison strip. The scene is a
 * function of continuous coordinates that is sampled 16 times per pixel, while the lettering comes
 * from a bitmap font through a separate mask that takes precedence over the scene. The finished
 * picture is rounded to 8 bits. The mask is stored row after row but images column after column,
 * so the two index formulas must not be exchanged.
 */
#include "demo_scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "cli_values.h"

namespace kolt::tools {

namespace {

// The scene and the lettering use literal positions laid out for this size, so changing it alone
// would not scale the picture.
constexpr int kSide = 384;

// 5 x 7 capitals and digits, one byte per glyph row, bit 4 the leftmost pixel.
struct Glyph {
  char c;
  std::array<unsigned char, 7> rows;
};

constexpr Glyph kFont[] = {
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
};

// Gives null for whatever the table lacks, lower-case letters included, and the caller then leaves
// a blank of the usual width.
const Glyph* findGlyph(char c) {
  for (const auto& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;  // a space
}

// kNoInk must stay distinct from the two inks, as it is what lets the scene show through.
enum Ink : unsigned char { kNoInk = 0, kDarkInk = 1, kLightInk = 2 };

// Pixel-aligned lettering, kept apart from the continuous scene so that the
// supersampling below leaves it crisp.
class InkMask {
 public:
  InkMask() : ink_(kSide * kSide, kNoInk) {}

  void text(int top, int left, int scale, std::string_view line, Ink ink) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const Glyph* g = findGlyph(line[i]);
      if (g == nullptr) continue;
      // Each character takes six columns, five for the glyph and one blank, times the scale. At
      // left 6 and scale 2 the third character starts at column 30. The position follows from the
      // index, so a skipped character still takes its space.
      const int x0 = left + static_cast<int>(i) * 6 * scale;
      for (int r = 0; r < 7; ++r) {
        for (int b = 0; b < 5; ++b) {
          // Column b = 0 tests bit 4 and b = 4 tests bit 0, which draws the glyph from left to
          // right.
          if ((g->rows[r] >> (4 - b) & 1) == 0) continue;
          for (int dy = 0; dy < scale; ++dy) {
            for (int dx = 0; dx < scale; ++dx) set(top + r * scale + dy, x0 + b * scale + dx, ink);
          }
        }
      }
    }
  }

  // Unlike set, this does not check its range: both coordinates must lie in 0..kSide - 1.
  Ink at(int y, int x) const { return static_cast<Ink>(ink_[y * kSide + x]); }

 private:
  void set(int y, int x, Ink ink) {
    if (y >= 0 && y < kSide && x >= 0 && x < kSide) ink_[y * kSide + x] = ink;
  }
  std::vector<unsigned char> ink_;
};

// The texts all lie in the lower left quadrant. The light ones cover rows 290 to 315, inside the
// dark band that sceneAt paints from 282 to 325, so the two places must be changed together.
InkMask makeLettering() {
  InkMask m;
  m.text(200, 6, 1, "THE QUICK BROWN FOX", kDarkInk);
  m.text(210, 6, 1, "JUMPS OVER THE LAZY DOG", kDarkInk);
  m.text(220, 6, 1, "0123456789", kDarkInk);
  m.text(236, 6, 2, "KOLT DEMO", kDarkInk);
  m.text(256, 6, 2, "SMALL TEXT", kDarkInk);
  m.text(290, 6, 1, "FINE DETAIL ON DARK", kLightInk);
  m.text(302, 6, 2, "EDGES 1234", kLightInk);
  return m;
}

constexpr double kPi = std::numbers::pi;

// A cosine between 0.15 and 0.85, brightest at v = 0, so no sample reaches black or white.
double grating(double v, double period) { return 0.5 + 0.35 * std::cos(2 * kPi * v / period); }

// The scene at a point (y, x) of the continuous plane, pixel (i, j) covering
// [i, i + 1) x [j, j + 1).  Quadrants of 192 x 192.
double sceneAt(double y, double x) {
  if (y < 192 && x < 192) {  // gradient with a bright and a dark disc
    const double dy = y - 92, dx = x - 88;
    if (dy * dy + dx * dx < 52.0 * 52.0) return 0.9;
    const double ey = y - 158, ex = x - 156;
    if (ey * ey + ex * ex < 20.0 * 20.0) return 0.05;
    // Rises along the diagonal from 0.15 in the top left corner to nearly 0.75 where the quadrant
    // ends.
    return 0.15 + 0.6 * (x + y) / 384.0;
  }
  if (y < 192) {  // fine texture
    const double u = x - 192;
    if (y < 64) return grating(u, u < 48 ? 3 : u < 96 ? 4 : u < 144 ? 6 : 10);
    if (y < 128) {
      const int size = u < 48 ? 2 : u < 96 ? 3 : u < 144 ? 4 : 8;
      // The sum of the cell numbers changes parity at each cell border in either direction, which
      // gives a checkerboard.
      const int cell = static_cast<int>(std::floor(y / size)) + static_cast<int>(std::floor(u / size));
      return cell % 2 == 0 ? 0.2 : 0.8;
    }
    // Adding both coordinates turns the stripes diagonal; 7 is the period along a row or column,
    // about 4.95 across the stripes.
    if (u < 96) return grating(u + (y - 128), 7);
    // Zone plate: the local frequency r / 120 rises to near the pixel limit.
    const double ry = y - 160, rx = x - 336;
    // The farthest corner is about 57.7 pixels from the centre, giving 0.48 cycles per pixel, just
    // under the limit of 0.5.
    return 0.5 + 0.35 * std::cos(kPi * (ry * ry + rx * rx) / 120.0);
  }
  if (x < 192) {  // lettering (drawn by the mask) and resolution bars
    if (y >= 282 && y < 326) return 0.12;
    if (y >= 336 && y < 376 && x >= 6 && x < 186) {
      // Groups of three bars of width w with gaps of w, w = 1 .. 4, then dots.
      const int u = static_cast<int>(std::floor(x)) - 6;
      int start = 0;
      for (int w = 1; w <= 4; ++w) {
        const int span = 6 * w;
        // A group spans three bars and three gaps, 6 * w columns, and 8 more separate it from the
        // next, so the groups start at 0, 14, 34 and 60. Column u = 18 belongs to w = 2, where (18
        // - 14) / 2 = 2 is even and therefore dark.
        if (u >= start && u < start + span) return (u - start) / w % 2 == 0 ? 0.1 : 0.85;
        start += span + 8;
      }
      const int v = static_cast<int>(std::floor(y)) - 336;
      // Here start is 92. The test for a negative difference is needed because columns between the
      // groups also arrive here, and -84 % 4 is 0 too, which would put dots into the gaps.
      return (u - start) >= 0 && (u - start) % 4 == 0 && v % 4 == 0 ? 0.1 : 0.85;
    }
    return 0.85;
  }
  // Sharp edges: a grey step wedge, a spoked star, squares, a triangle, lines.
  if (y < 232) return 0.05 + 0.9 * std::floor((x - 192) / 24) / 7.0;
  if (x < 288) {
    const double dy = y - 308, dx = x - 240;
    if (dy * dy + dx * dx < 44.0 * 44.0) {
      const double angle = std::atan2(dy, dx) + kPi;
      // Sixteen sectors alternate between dark and light. An angle of exactly 2 * pi gives sector
      // 16, which is even like sector 0, so there is no seam.
      return static_cast<int>(std::floor(angle * 16 / (2 * kPi))) % 2 == 0 ? 0.1 : 0.9;
    }
    return 0.5;
  }
  if (y >= 244 && y < 284 && x >= 296 && x < 336) return (y >= 258 && y < 270 && x >= 310 && x < 322) ? 0.6 : 0.1;
  if (y >= 244 && y < 284 && x >= 340 && x < 380) return (y >= 258 && y < 270 && x >= 354 && x < 366) ? 0.4 : 0.9;
  // The slanted edge is compared by cross-multiplication: halfway down, at y = 316, the triangle
  // reaches from x = 296 to 338.
  if (y >= 292 && y < 340 && x >= 296 && x < 380 && (x - 296) * 48 < (y - 292) * 84) return 0.85;
  if (x >= 296 && x < 380) {
    // Whole pixel rows are used so that all samples of a pixel agree and the lines, 1, 2 and 3
    // pixels thick, keep their full contrast.
    const int iy = static_cast<int>(std::floor(y));
    if (iy == 350 || (iy >= 356 && iy < 358) || (iy >= 364 && iy < 367)) return 0.05;
    if (iy >= 372 && iy < 382 && static_cast<int>(std::floor(x)) % 3 == 0) return 0.05;
  }
  return 0.5;
}

}  // namespace

Image renderDemoScene() {
  // Built on the first call and kept for later ones.
  static const InkMask lettering = makeLettering();
  Image image;
  image.rows = kSide;
  image.cols = kSide;
  image.bitDepth = 8;
  image.pixels.resize(static_cast<std::size_t>(kSide) * kSide);
  constexpr int kSub = 4;  // 4 x 4 samples per pixel smooth the curved edges
  for (int j = 0; j < kSide; ++j) {
    for (int i = 0; i < kSide; ++i) {
      double value;
      switch (lettering.at(i, j)) {
        case kDarkInk: value = 0.1; break;
        case kLightInk: value = 0.9; break;
        default: {
          double sum = 0;
          for (int s = 0; s < kSub; ++s) {
            // The samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in each direction, so
            // a pixel on a disc's edge gets a mixture weighted by how many samples fall inside.
            for (int t = 0; t < kSub; ++t) sum += sceneAt(i + (s + 0.5) / kSub, j + (t + 0.5) / kSub);
          }
          value = sum / (kSub * kSub);
        }
      }
      image.pixels[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * kSide] = value;
    }
  }
  // Rounded to the declared depth, so that an 8-bit file can hold this picture without further
  // loss.
  image.pixels = quantize(image.pixels, 8);
  return image;
}

// Expects images with one channel, of equal height; widths may differ. Column order makes joining
// simple, since the parts can be copied whole, one behind the other. Three pictures of 384 columns
// with a gap of 8 give 1168 columns, the second starting at column 392.
Image sideBySide(const Image& a, const Image& b, const Image& c, int gap) {
  if (a.rows != b.rows || a.rows != c.rows) throw std::invalid_argument("sideBySide needs images of equal height");
  Image out;
  out.rows = a.rows;
  out.cols = a.cols + b.cols + c.cols + 2 * gap;
  // Takes the greatest depth, so that no part is stored more coarsely than its own.
  out.bitDepth = std::max({a.bitDepth, b.bitDepth, c.bitDepth});
  // Filled with white first, as the copies below leave the gaps untouched.
  out.pixels.assign(static_cast<std::size_t>(out.rows) * out.cols, 1.0);
  std::size_t offset = 0;
  for (const Image* part : {&a, &b, &c}) {
    std::copy(part->pixels.begin(), part->pixels.end(), out.pixels.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += part->pixels.size() + static_cast<std::size_t>(gap) * out.rows;
  }
  return out;
}

}  // namespace kolt::tools
