#pragma once
// The commands the dispatcher answers itself.

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

Json hello(Agent& agent, const Json& params, const Job& job);
Json permissions(Agent& agent, const Json& params, const Job& job);
Json requestPermission(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
