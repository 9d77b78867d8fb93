#pragma once
// Building blocks of every synthetic mouse and keyboard event: buttons,
// modifier keys, posting, the desktop check, the pointer glide and the
// permission gate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/agent.h"
#include "core/json.h"
#include "platform/events.h"
#include "platform/geometry.h"

namespace vantor {

struct Button {
  EventType down;
  EventType up;
  EventType drag;
  uint32_t cg;
};

// Modifier names in the order they are pressed.
inline const std::vector<std::string> modifierOrder = {"ctrl", "alt", "shift", "cmd", "fn"};
uint64_t modifierFlag(const std::string& name);     // 0 for an unknown name
std::optional<uint16_t> modifierKeyCode(const std::string& name);

// "button": absent is left; exactly "left", "right" or "middle"; anything
// else fails with "button is left, right or middle".
Button button(const Json& params);
// The button's name as requested ("left" when absent).
std::string buttonName(const Json& params);

// The "modifiers" parameter as names in modifierOrder, each at most once.
std::vector<std::string> modifiers(const Json& params);
uint64_t flagsOf(const std::vector<std::string>& names);
// Presses (or releases, in reverse) the modifier keys, 8 ms after each.
// Pressed keys stay in the command's scope until released.
void pressModifiers(Agent& agent, const std::vector<std::string>& names, bool down);

// Creates, does not post, a mouse event with its flags and click state;
// none when the platform makes no event.
std::optional<SyntheticEvent> mouseEvent(Agent& agent, EventType type, Point at, uint32_t buttonNumber,
                                         uint64_t flags, int64_t clickState = 1);
// Posts the button's press (release) at `at`. A press stays in the
// command's scope until its release, so a command that ends early never
// leaves the button down.
void pressButton(Agent& agent, const Button& b, Point at, uint64_t flags, int64_t clickState = 1);
void releaseButton(Agent& agent, const Button& b, Point at, uint64_t flags, int64_t clickState = 1);
// Stamps the event with USER_DATA_TAG and posts it.
void post(Agent& agent, SyntheticEvent event);
Point cursorLocation(Agent& agent);

// Fails with "the point (X, Y) is outside every display" unless the point
// lies within the desktop's bounding box grown by one point.
void checkOnDesktop(Agent& agent, Point p);

// Moves the pointer to `to` in eased steps over durationMs, as drag events
// of `held` when given; checks for cancellation before each step.
void glide(Agent& agent, Point to, double durationMs, const Button* held, uint64_t flags, const Job& job);

// Input needs the XTest extension on this desktop.
void requirePostAccess(Agent& agent);

// A duration parameter in milliseconds: the default when absent; fails
// with "<key> is out of range" when not finite or beyond what a pause can
// hold.
double durationParam(const Json& params, const char* key, double fallback);

// Numbers in dry-run descriptions: doubles in their shortest exact form
// with at least one fractional digit, points as "(x, y)", modifier lists
// as ["ctrl", "cmd"].
std::string formatNumber(double v);
std::string formatPoint(Point p);
std::string formatModifiers(const std::vector<std::string>& names);

}  // namespace vantor
