#pragma once
// Virtual key codes on the wire (0..127, US-ANSI key positions) and the X
// keysyms they press. Plain data, testable without a server.

#include <X11/X.h>

#include <cstdint>

namespace vantor::x11 {

// NoSymbol for a code without an entry (and for fn, which has no X key).
KeySym keysymForVirtualKey(uint16_t code);

}  // namespace vantor::x11
