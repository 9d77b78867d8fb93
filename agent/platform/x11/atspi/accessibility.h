#pragma once
// The accessibility service on AT-SPI2, spoken over D-Bus directly (GDBus):
// each call carries its own deadline, so an application that stopped
// answering costs at most one messaging timeout, after which it is not
// asked again for a while. See README.md beside this file.
//
// Use from one thread only (the work queue): the service owns its own
// accessibility-bus connection and state, none of it locked.

#include <functional>
#include <memory>

#include "platform/accessibility.h"
#include "platform/geometry.h"

namespace vantor::x11 {

// rootOrigin gives the root-window position of the global origin, so that
// screen extents become global points.
std::unique_ptr<AccessibilityService> openAtspiAccessibility(std::function<Point()> rootOrigin);

}  // namespace vantor::x11
