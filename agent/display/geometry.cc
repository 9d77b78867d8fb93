#include "display/geometry.h"

#include <cmath>

#include "core/errors.h"
#include "core/params.h"

namespace vantor {

Point point(const Json& params) {
  const auto x = num(params, "x");
  const auto y = num(params, "y");
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y))
    throw HelperError(code::kBadRequest, "x and y are required");
  return {*x, *y};
}

std::optional<Rect> rect(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto x = num(*value, "x");
  const auto y = num(*value, "y");
  if (!x || !y) return std::nullopt;
  auto w = num(*value, "width");
  if (!w) w = num(*value, "w");
  auto h = num(*value, "height");
  if (!h) h = num(*value, "h");
  // Written as "not greater than" so that NaN sizes are refused too.
  if (!w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return Rect::make(*x, *y, *w, *h);
}

Json rectJSON(const Rect& r) {
  return Json{{"x", r.origin.x}, {"y", r.origin.y}, {"width", r.size.width}, {"height", r.size.height}};
}

}  // namespace vantor
