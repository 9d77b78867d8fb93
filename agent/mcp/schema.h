#pragma once
// Checks a value against the part of JSON Schema the tool table uses:
// type (one or a list), enum, properties, required, additionalProperties
// false, items, minItems, maxItems and anyOf.

#include <optional>
#include <string>

#include "core/json.h"

namespace vantor::mcp {

// Why the value does not match, naming the member ("region.width must be
// a number"); nothing when it matches. `where` names the value itself.
std::optional<std::string> schemaError(const Json& value, const Json& schema, const std::string& where);

}  // namespace vantor::mcp
