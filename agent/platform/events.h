#pragma once
// Synthetic input: the event source, event creation and posting, and the
// pointer position. All points are global display coordinates.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/geometry.h"

namespace vantor {

// Event type numbers as the host-facing behaviour names them.
enum class EventType : uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

enum class ScrollUnit : uint32_t { Pixel = 0, Line = 1 };

// Integer fields that travel with an event.
enum class EventField : uint32_t { ClickState = 1, SourceUserData = 42 };

// A created, not yet posted, event. Plain data: the core sets flags and
// fields on it before posting, as it would on a platform event object.
struct SyntheticEvent {
  EventType type = EventType::MouseMoved;
  Point location;
  uint32_t button = 0;          // 0 left, 1 right, 2 middle/other
  uint16_t keyCode = 0;         // virtual key code, 0..127
  std::u16string unicode;       // text attached to a key event, UTF-16 units
  ScrollUnit scrollUnit = ScrollUnit::Line;
  int32_t scrollVertical = 0;   // positive is up / away from the user
  int32_t scrollHorizontal = 0; // positive is left
  uint64_t flags = 0;
  bool flagsSet = false;        // scroll events keep the source's flags
  int64_t clickState = 0;
  int64_t userData = 0;

  static SyntheticEvent mouse(EventType type, Point at, uint32_t button) {
    SyntheticEvent e;
    e.type = type;
    e.location = at;
    e.button = button;
    return e;
  }
  static SyntheticEvent key(uint16_t code, bool down) {
    SyntheticEvent e;
    e.type = down ? EventType::KeyDown : EventType::KeyUp;
    e.keyCode = code;
    return e;
  }
  static SyntheticEvent scroll(ScrollUnit unit, int32_t vertical, int32_t horizontal) {
    SyntheticEvent e;
    e.type = EventType::ScrollWheel;
    e.scrollUnit = unit;
    e.scrollVertical = vertical;
    e.scrollHorizontal = horizontal;
    return e;
  }

  void setFlags(uint64_t f) { flags = f; flagsSet = true; }
  void setIntegerField(EventField field, int64_t value) {
    if (field == EventField::ClickState) clickState = value;
    else userData = value;
  }
};

// Called from the work queue only, one command at a time.
class EventService {
 public:
  virtual ~EventService() = default;
  // The current pointer position; none when it cannot be read.
  virtual std::optional<Point> pointerLocation() = 0;
  // Event creation may fail; callers then skip that event.
  virtual std::optional<SyntheticEvent> createMouseEvent(EventType type, Point at, uint32_t button) = 0;
  virtual std::optional<SyntheticEvent> createKeyboardEvent(uint16_t keyCode, bool down) = 0;
  virtual std::optional<SyntheticEvent> createScrollEvent(ScrollUnit unit, int32_t vertical,
                                                          int32_t horizontal) = 0;
  // Delivers the event; events are delivered in posting order.
  virtual void post(const SyntheticEvent& event) = 0;
  // Called on the work thread when a command ends, however it ends (its
  // CommandScope), and when the agent ends: releases everything the
  // backend still has down for the command and restores temporary state
  // it set up for delivery (such as keyboard-map changes). Cheap when
  // there is nothing to undo; must not throw.
  virtual void endOfCommand() {}
};

}  // namespace vantor
