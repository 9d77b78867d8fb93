#pragma once
// The real backend: X11 for displays, windows, input and capture, the
// AT-SPI bus for accessibility and permissions.

#include <memory>
#include <string>

#include "platform/platform.h"

namespace vantor::x11 {

// Opens the X display named by DISPLAY and checks that it answers; null
// with a reason when it cannot.
std::unique_ptr<Platform> openPlatform(std::string* error);

}  // namespace vantor::x11
