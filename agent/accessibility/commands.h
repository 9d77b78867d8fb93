#pragma once
// The accessibility commands: snapshot, focused element, element at a
// point, and actions on referenced elements.

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

// The messaging timeout set on the system-wide element by ax_focused and
// ax_at: each call to an application they reach is bounded by it.
inline constexpr float kSystemWideTimeoutSeconds = 0.3f;

Json axSnapshot(Agent& agent, const Json& params);
Json focusedElement(Agent& agent);
Json elementAt(Agent& agent, const Json& params);
Json axAct(Agent& agent, const Json& params, const Job& job);

Json axSnapshotCommand(Agent& agent, const Json& params, const Job& job);
Json axFocusedCommand(Agent& agent, const Json& params, const Job& job);
Json axAtCommand(Agent& agent, const Json& params, const Job& job);
Json axActCommand(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
