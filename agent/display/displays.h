#pragma once
// The active displays and the choice of a display for a request.

#include <cstdint>
#include <vector>

#include "core/agent.h"
#include "core/json.h"
#include "platform/geometry.h"

namespace vantor {

// Active display identifiers in the display service's order; the main
// display alone when the list cannot be read or is empty.
std::vector<uint32_t> activeDisplays(Agent& agent);

// Pixel width of the current mode over the width in points; 1 without a
// mode or without a width.
double displayScale(Agent& agent, uint32_t displayId);

// One display object per active display. Reads the screen list on the
// main thread.
Json displaysJSON(Agent& agent);

// The display named by the "display" parameter (text, else number), or the
// main display when there is none; "not_found" "no display <text>" for an
// identifier that is not active.
uint32_t displayFor(Agent& agent, const Json& params);

// The display holding the rectangle's centre, else the one it overlaps
// most, else the main display.
uint32_t displayContaining(Agent& agent, const Rect& r);

// The union of every active display's bounds; the null rectangle when
// there is none.
Rect desktopBounds(Agent& agent);

// The "displays" command.
Json displaysCommand(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
