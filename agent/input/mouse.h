#pragma once
// The pointer commands: mouse_move, click, mouse_down, mouse_up, drag and
// scroll.

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

// Where the pointer is.
Json cursor(Agent& agent, const Json& params, const Job& job);
Json mouseMove(Agent& agent, const Json& params, const Job& job);
Json click(Agent& agent, const Json& params, const Job& job);
Json mouseDown(Agent& agent, const Json& params, const Job& job);
Json mouseUp(Agent& agent, const Json& params, const Job& job);
Json mouseButton(Agent& agent, const Json& params, const Job& job, bool down);
Json drag(Agent& agent, const Json& params, const Job& job);
Json scroll(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
