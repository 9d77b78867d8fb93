#include "platform/x11/events.h"

#include <X11/extensions/XTest.h>

#include "platform/x11/keymap.h"

#include <cmath>
#include <cstdlib>

namespace vantor::x11 {
namespace {

// X button numbers: left 1, middle 2, right 3.
unsigned xButton(uint32_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
  }
}

}  // namespace

std::optional<Point> XTestEvents::pointerLocation() {
  Display* d = c_.display();
  Window rootOut, child;
  int rx, ry, wx, wy;
  unsigned mask;
  if (!XQueryPointer(d, c_.root(), &rootOut, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  const Point o = c_.origin();
  return Point{rx - o.x, ry - o.y};
}

std::optional<SyntheticEvent> XTestEvents::createMouseEvent(EventType type, Point at, uint32_t button) {
  return SyntheticEvent::mouse(type, at, button);
}

std::optional<SyntheticEvent> XTestEvents::createKeyboardEvent(uint16_t keyCode, bool down) {
  return SyntheticEvent::key(keyCode, down);
}

std::optional<SyntheticEvent> XTestEvents::createScrollEvent(ScrollUnit unit, int32_t vertical, int32_t horizontal) {
  return SyntheticEvent::scroll(unit, vertical, horizontal);
}

void XTestEvents::moveTo(Point global) {
  const Point o = c_.origin();
  const int x = static_cast<int>(std::lround(global.x + o.x));
  const int y = static_cast<int>(std::lround(global.y + o.y));
  XTestFakeMotionEvent(c_.display(), -1, x, y, CurrentTime);
}

void XTestEvents::clickWheel(unsigned button, int32_t clicks) {
  for (int32_t i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(c_.display(), button, True, CurrentTime);
    XTestFakeButtonEvent(c_.display(), button, False, CurrentTime);
  }
}

void XTestEvents::post(const SyntheticEvent& e) {
  Display* d = c_.display();
  switch (e.type) {
    case EventType::MouseMoved:
    case EventType::LeftMouseDragged:
    case EventType::RightMouseDragged:
    case EventType::OtherMouseDragged:
      moveTo(e.location);
      break;
    case EventType::LeftMouseDown:
    case EventType::RightMouseDown:
    case EventType::OtherMouseDown:
      moveTo(e.location);
      XTestFakeButtonEvent(d, xButton(e.button), True, CurrentTime);
      break;
    case EventType::LeftMouseUp:
    case EventType::RightMouseUp:
    case EventType::OtherMouseUp:
      moveTo(e.location);
      XTestFakeButtonEvent(d, xButton(e.button), False, CurrentTime);
      break;
    case EventType::ScrollWheel: {
      auto clicks = [&](int32_t amount) -> int32_t {
        const int32_t n = std::abs(amount);
        if (e.scrollUnit == ScrollUnit::Line || n == 0) return n;
        return std::max<int32_t>(1, (n + kPixelsPerWheelClick / 2) / kPixelsPerWheelClick);
      };
      // Positive vertical is up (button 4), positive horizontal is left (6).
      clickWheel(e.scrollVertical > 0 ? 4 : 5, clicks(e.scrollVertical));
      clickWheel(e.scrollHorizontal > 0 ? 6 : 7, clicks(e.scrollHorizontal));
      break;
    }
    case EventType::KeyDown:
    case EventType::KeyUp:
      // Typed text rides on the key-down; its characters are pressed and
      // released there, so the key-up carries nothing more.
      if (!e.unicode.empty()) {
        if (e.type == EventType::KeyDown) keymap_.type(e.unicode);
      } else {
        keymap_.virtualKey(e.keyCode, e.type == EventType::KeyDown);
      }
      return;  // the keymap's connection syncs its own events
  }
  // Flushed and synced per event so the caller's pauses are real pauses.
  XSync(d, False);
}

}  // namespace vantor::x11
