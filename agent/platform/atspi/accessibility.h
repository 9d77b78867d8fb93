#pragma once
// The accessibility service on AT-SPI2, spoken over D-Bus directly (libdbus):
// each call carries its own deadline, so an application that stopped
// answering costs at most one messaging timeout, after which it is not
// asked again for a while. See README.md beside this file.
//
// Use from one thread only (the work queue): the service owns its own
// accessibility-bus connection and state, none of it locked.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/accessibility.h"
#include "platform/geometry.h"

namespace vantor::atspi {

// The top-most window at a point, as the display server shows it.
struct WindowAtPoint {
  std::optional<pid_t> pid;
  bool popup = false;  // a menu or other window the window manager does not manage
};

// What the service asks of the display server, in root-window pixels.
struct DesktopGeometry {
  // The position of the global origin, so that screen extents become
  // global points.
  std::function<Point()> origin;
  // The content of a top-level window of the process: the one with this
  // title when there are several, without the margin of decorations the
  // application draws itself; none when there is no such window.
  std::function<std::optional<Rect>(pid_t pid, const std::string& title)> windowContent;
  std::function<std::optional<WindowAtPoint>(Point root)> windowAt;
  // Where a popup window of the process with this size is (a GTK 4
  // popover is a window of its own).
  std::function<std::optional<Point>(pid_t pid, Size size)> popupOrigin;
};

std::unique_ptr<AccessibilityService> openAtspiAccessibility(DesktopGeometry geometry);

}  // namespace vantor::atspi
