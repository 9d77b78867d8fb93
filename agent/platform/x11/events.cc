#include "platform/x11/events.h"

#include <xcb/xtest.h>

#include "platform/x11/keymap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/errors.h"

namespace vantor::x11 {
namespace {

// X button numbers: left 1, middle 2, right 3.
uint8_t xButton(uint32_t button) {
  switch (button) {
    case 0: return 1;
    case 1: return 3;
    default: return 2;
  }
}

}  // namespace

std::optional<Point> XTestEvents::pointerLocation() {
  Link& l = c_.here();
  auto pointer = l.reply<xcb_query_pointer_reply_t>(xcb_query_pointer(l.xcb(), l.root()));
  if (!pointer) return std::nullopt;
  const Point o = c_.origin();
  return Point{pointer->root_x - o.x, pointer->root_y - o.y};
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

void XTestEvents::post(const SyntheticEvent& e) {
  Link& l = c_.here();
  xcb_connection_t* c = l.xcb();
  // Checked, so a refused event is this request's failure, not a stray
  // error; one bounded round trip per event makes the caller's pauses real.
  std::vector<xcb_void_cookie_t> sent;
  auto fake = [&](uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    sent.push_back(xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, XCB_NONE, x, y, XCB_NONE));
  };
  auto moveTo = [&](Point global) {
    const Point o = c_.origin();
    auto coordinate = [](double v) {
      return static_cast<int16_t>(std::clamp<long>(std::lround(v), INT16_MIN, INT16_MAX));
    };
    fake(XCB_MOTION_NOTIFY, 0, coordinate(global.x + o.x), coordinate(global.y + o.y));
  };
  auto clickWheel = [&](uint8_t button, int32_t clicks) {
    for (int32_t i = 0; i < clicks; ++i) {
      fake(XCB_BUTTON_PRESS, button);
      fake(XCB_BUTTON_RELEASE, button);
    }
  };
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
      fake(XCB_BUTTON_PRESS, xButton(e.button));
      break;
    case EventType::LeftMouseUp:
    case EventType::RightMouseUp:
    case EventType::OtherMouseUp:
      moveTo(e.location);
      fake(XCB_BUTTON_RELEASE, xButton(e.button));
      break;
    case EventType::ScrollWheel: {
      auto clicks = [&](int32_t amount) -> int32_t {
        const int32_t n = amount == INT32_MIN ? INT32_MAX : std::abs(amount);
        if (e.scrollUnit == ScrollUnit::Line || n == 0) return n;
        return std::max<int32_t>(1, n / kPixelsPerWheelClick + (n % kPixelsPerWheelClick >= kPixelsPerWheelClick / 2));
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
  if (sent.empty()) return;
  const bool delivered = l.succeeded(sent.back());
  bool refused = !delivered;
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    xcb_generic_error_t* err = xcb_request_check(c, sent[i]);
    if (err) refused = true;
    std::free(err);
  }
  if (refused) throw HelperError(code::kFailed, "the X server refused a synthetic event");
}

}  // namespace vantor::x11
