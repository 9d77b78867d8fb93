#pragma once
// The accessibility commands: snapshot, focused element, element at a
// point, and actions on referenced elements.

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

Json axSnapshot(Agent& agent, const Json& params);
Json focusedElement(Agent& agent);
Json elementAt(Agent& agent, const Json& params);
Json axAct(Agent& agent, const Json& params, const Job& job);

Json axSnapshotCommand(Agent& agent, const Json& params, const Job& job);
Json axFocusedCommand(Agent& agent, const Json& params, const Job& job);
Json axAtCommand(Agent& agent, const Json& params, const Job& job);
Json axActCommand(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
