#pragma once
// The node object: how the agent describes one accessibility element to
// the host. Texts are clipped, states are reported only when unusual, and
// the value of a password field is never reported.

#include <array>
#include <cstdint>
#include <string>

#include "core/agent.h"
#include "core/json.h"
#include "platform/accessibility.h"

namespace vantor {

// Read in one batch for every node; the index finds each value again.
inline const std::array<std::string, 12> kNodeAttributes = {
    "AXRole",    "AXSubrole", "AXTitle",    "AXDescription", "AXValue", "AXPlaceholderValue",
    "AXEnabled", "AXFocused", "AXSelected", "AXExpanded",    "AXHelp",  "AXIdentifier"};

inline constexpr const char* kSecureTextField = "AXSecureTextField";

// Registers the element in agent.refs (a fresh reference every call) and
// builds its node object. Never fails.
Json axNodeJSON(Agent& agent, const AXElementRef& element, int64_t depth, int64_t parent, bool offscreen);

// One element read alone (the focused one, the one at a point): a new
// reference group, its node at depth 0 and its process.
Json describeElement(Agent& agent, const AXElementRef& element);

}  // namespace vantor
