#pragma once
// Synthetic input through XTest.

#include "platform/events.h"
#include "platform/x11/connection.h"
#include "platform/x11/keymap.h"

namespace vantor::x11 {

// Flags, click state and the user-data tag have no X field and are
// dropped. Modifier keys are real key presses made by the caller.
class XTestEvents : public EventService {
 public:
  explicit XTestEvents(Connection& c) : c_(c) {}
  std::optional<Point> pointerLocation() override;
  std::optional<SyntheticEvent> createMouseEvent(EventType type, Point at, uint32_t button) override;
  std::optional<SyntheticEvent> createKeyboardEvent(uint16_t keyCode, bool down) override;
  std::optional<SyntheticEvent> createScrollEvent(ScrollUnit unit, int32_t vertical, int32_t horizontal) override;
  void post(const SyntheticEvent& event) override;
  // Releases keys still down and restores the keyboard map.
  void endOfCommand() override { keymap_.endOfCommand(); }

  // Pixel-unit scrolling has no X equivalent: this many pixels make one
  // wheel click, and any non-zero amount makes at least one.
  static constexpr int kPixelsPerWheelClick = 10;

 private:
  Connection& c_;
  Keymap keymap_;  // keys and typed text, on a connection of its own
};

}  // namespace vantor::x11
