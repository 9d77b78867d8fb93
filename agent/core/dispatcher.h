#pragma once
// Maps a command name to the function that runs it.

#include <span>
#include <string>

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

using CommandFn = Json (*)(Agent& agent, const Json& params, const Job& job);

// Everything the agent knows of a command, one row each.
struct CommandRow {
  const char* name;
  CommandFn run;
  bool cancellable;  // a cancel stops it while it runs, and before it runs
  bool readOnly;     // it only reads: it still runs after a cancel overtook it
};

// Runs the command or fails with a HelperError ("unknown_command" for a
// name that matches no row, compared exactly and case-sensitively).
Json handle(Agent& agent, const std::string& cmd, const Json& params, const Job& job);

// Commands whose requests still run after a cancel overtook them.
bool isReadOnlyCommand(const std::string& cmd);

// Every command, in dispatch order.
std::span<const CommandRow> commandTable();

}  // namespace vantor
