#pragma once
// The platform the agent runs on, assembled: the X11 backend for the
// display, with the desktop session and the text recogniser loaded as
// modules on first use. The one place that names a display backend.

#include <memory>
#include <string>

#include "platform/connection_lost.h"
#include "platform/platform.h"

namespace vantor::session {

// Opens the display named by DISPLAY; null with a reason when it cannot.
// A lost X server or session bus is reported to connectionLost.
std::unique_ptr<Platform> openPlatform(std::string* error, ConnectionLostFn connectionLost);

}  // namespace vantor::session
