#pragma once
// The keyboard commands: key presses one virtual key (with modifiers,
// repeated or held) and type types a text in chunks of UTF-16 units,
// line breaks and tabs as real Return and Tab keys.
//
// Numbers beyond their range saturate: repeat and chunk at their bounds
// (an infinite repeat is 50, chunk 20), delayMs at 0 or 200, and a value
// that is not a number at all (numeric text "nan") reads as absent.

#include <cstdint>

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

// Virtual key codes the typing itself presses; 0 carries typed text.
inline constexpr uint16_t kReturnKeyCode = 36;
inline constexpr uint16_t kTabKeyCode = 48;
inline constexpr uint16_t kTextCarrierKeyCode = 0;

// "keyCode" truncated toward zero in 0…127; fails with
// "keyCode (0…127) is required" otherwise.
uint16_t keyCode(const Json& params);

Json key(Agent& agent, const Json& params, const Job& job);
Json typeText(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
