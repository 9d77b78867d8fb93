// Size of the bitmap a PDF page is rendered to.
#pragma once

namespace vantor::ocr {

inline constexpr double kBaseScale = 300.0 / 72.0;  // 300 pixels per inch
inline constexpr double kLongestSide = 4200;        // pixels

struct RenderSize {
  double scale = 0;  // pixels per point
  int width = 0;     // pixels, 0 when the page is empty
  int height = 0;
};

// A media box of width x height points rendered at 300 dpi, scaled down so
// that neither side exceeds 4200 pixels; sizes are truncated toward zero.
// A box that is not positive on both axes gives width and height 0.
RenderSize renderSize(double width, double height);

}  // namespace vantor::ocr
