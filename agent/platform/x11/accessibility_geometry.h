#pragma once
// What the accessibility service asks of the X server: the global origin,
// where a top-level's content lies, and whose window is at a point.

#include "platform/atspi/accessibility.h"
#include "platform/x11/connection.h"
#include "platform/x11/toplevels.h"

namespace vantor::x11 {

// Both must outlive the service; its calls come from the work queue.
atspi::DesktopGeometry accessibilityGeometry(Connection& connection, TopLevels& topLevels);

}  // namespace vantor::x11
