#include "core/render_size.h"

#include <algorithm>
#include <cmath>

namespace vantor::ocr {

RenderSize renderSize(double width, double height) {
  RenderSize size;
  if (!(width > 0) || !(height > 0)) return size;
  const double longest = std::max(width, height);
  size.scale = kBaseScale;
  if (longest * kBaseScale > kLongestSide) size.scale = kLongestSide / longest;
  const double w = std::trunc(width * size.scale);
  const double h = std::trunc(height * size.scale);
  // Both are at most 4200 by construction; guard the conversion anyway.
  size.width = static_cast<int>(std::clamp(w, 0.0, kLongestSide));
  size.height = static_cast<int>(std::clamp(h, 0.0, kLongestSide));
  return size;
}

}  // namespace vantor::ocr
