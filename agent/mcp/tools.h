#pragma once
// The tools the MCP server offers: one per agent command, each with the
// JSON Schema of its arguments, and the commands that are left out.

#include <span>
#include <string>

#include "core/json.h"

namespace vantor::mcp {

struct Tool {
  const char* name;  // the agent command it runs
  const char* title;
  bool destructive;         // it presses, types, launches or acts on the user's behalf
  const char* description;  // for the assistant that picks and calls it
  const char* inputSchema;  // JSON Schema text of the arguments object
};

struct Exclusion {
  const char* command;
  const char* reason;
};

std::span<const Tool> tools();
std::span<const Exclusion> exclusions();
const Tool* findTool(const std::string& name);
// The parsed inputSchema of a tool of the table.
const Json& inputSchema(const Tool& tool);
// The tools/list result: every tool with its schema and annotations.
const Json& toolList();

}  // namespace vantor::mcp
