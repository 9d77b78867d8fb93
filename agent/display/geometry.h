#pragma once
// Points and rectangles on the wire. Every coordinate is in global display
// coordinates: points, origin at the main display's top-left corner, y
// growing downward.

#include <optional>

#include "core/json.h"
#include "platform/geometry.h"

namespace vantor {

// "x" and "y" read as numbers; fails with "bad_request" "x and y are
// required" unless both are present and finite.
Point point(const Json& params);

// A rect object ("width"/"height", or "w"/"h"); absent unless x and y are
// present and both sizes are greater than 0. Never fails.
std::optional<Rect> rect(const Json* value);

// The rectangle as it is: no normalising, no rounding.
Json rectJSON(const Rect& r);

}  // namespace vantor
