#include "input/primitives.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/params.h"
#include "display/displays.h"

namespace vantor {
namespace {

constexpr int64_t kModifierPauseMicros = 8000;
// A pause in microseconds must fit 32 bits.
constexpr double kLongestPauseMs = 4294967.295;

// Truncation toward zero that saturates instead of overflowing.
int64_t truncSaturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(v));
}

std::string truncatedText(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::trunc(v));
  return std::string(buf) == "-0" ? "0" : buf;
}

}  // namespace

uint64_t modifierFlag(const std::string& name) {
  if (name == "ctrl") return 0x40000;
  if (name == "alt") return 0x80000;
  if (name == "shift") return 0x20000;
  if (name == "cmd") return 0x100000;
  if (name == "fn") return 0x800000;
  return 0;
}

std::optional<uint16_t> modifierKeyCode(const std::string& name) {
  if (name == "ctrl") return 0x3B;
  if (name == "alt") return 0x3A;
  if (name == "shift") return 0x38;
  if (name == "cmd") return 0x37;
  if (name == "fn") return 0x3F;
  return std::nullopt;
}

Button button(const Json& params) {
  const auto name = str(params, "button");
  if (!name || *name == "left") return {EventType::LeftMouseDown, EventType::LeftMouseUp, EventType::LeftMouseDragged, 0};
  if (*name == "right")
    return {EventType::RightMouseDown, EventType::RightMouseUp, EventType::RightMouseDragged, 1};
  if (*name == "middle")
    return {EventType::OtherMouseDown, EventType::OtherMouseUp, EventType::OtherMouseDragged, 2};
  throw HelperError(code::kBadRequest, "button is left, right or middle");
}

std::string buttonName(const Json& params) { return str(params, "button").value_or("left"); }

std::vector<std::string> modifiers(const Json& params) {
  auto it = params.is_object() ? params.find("modifiers") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_array()) return {};
  std::vector<std::string> asked;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string name = v.get<std::string>();
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (modifierFlag(name) == 0) throw HelperError(code::kBadRequest, "unknown modifier " + name);
    asked.push_back(std::move(name));
  }
  std::vector<std::string> out;
  for (const auto& name : modifierOrder)
    if (std::find(asked.begin(), asked.end(), name) != asked.end()) out.push_back(name);
  return out;
}

uint64_t flagsOf(const std::vector<std::string>& names) {
  uint64_t flags = 0;
  for (const auto& n : names) flags |= modifierFlag(n);
  return flags;
}

void pressModifiers(Agent& agent, const std::vector<std::string>& names, bool down) {
  if (CommandScope* scope = agent.scope()) {
    if (down && !names.empty())
      scope->hold("modifiers", [&agent, names] { pressModifiers(agent, names, false); });
    else if (!down)
      scope->let("modifiers");
  }
  auto position = [](const std::string& n) {
    return std::find(modifierOrder.begin(), modifierOrder.end(), n) - modifierOrder.begin();
  };
  std::vector<std::string> walk = names;
  if (!down) std::reverse(walk.begin(), walk.end());
  uint64_t pressedSoFar = 0;
  for (const auto& name : walk) {
    const auto key = modifierKeyCode(name);
    if (!key) continue;
    auto event = agent.platform.events().createKeyboardEvent(*key, down);
    if (!event) continue;
    uint64_t flags = 0;
    if (down) {
      pressedSoFar |= modifierFlag(name);
      flags = pressedSoFar;
    } else {
      // What stays held once this key is up.
      for (const auto& other : names)
        if (position(other) < position(name)) flags |= modifierFlag(other);
    }
    event->setFlags(flags);
    post(agent, *event);
    agent.platform.clock().sleepMicros(kModifierPauseMicros);
  }
}

std::optional<SyntheticEvent> mouseEvent(Agent& agent, EventType type, Point at, uint32_t buttonNumber,
                                         uint64_t flags, int64_t clickState) {
  auto event = agent.platform.events().createMouseEvent(type, at, buttonNumber);
  if (!event) return std::nullopt;
  event->setFlags(flags);
  event->setIntegerField(EventField::ClickState, clickState);
  return event;
}

namespace {
std::string buttonHold(const Button& b) { return "button " + std::to_string(b.cg); }
}  // namespace

void pressButton(Agent& agent, const Button& b, Point at, uint64_t flags, int64_t clickState) {
  if (CommandScope* scope = agent.scope())
    scope->hold(buttonHold(b), [&agent, b, flags] {
      // Where the pointer is when the command stopped.
      if (auto e = mouseEvent(agent, b.up, cursorLocation(agent), b.cg, flags)) post(agent, *e);
    });
  if (auto e = mouseEvent(agent, b.down, at, b.cg, flags, clickState)) post(agent, *e);
}

void releaseButton(Agent& agent, const Button& b, Point at, uint64_t flags, int64_t clickState) {
  if (CommandScope* scope = agent.scope()) scope->let(buttonHold(b));
  if (auto e = mouseEvent(agent, b.up, at, b.cg, flags, clickState)) post(agent, *e);
}

void post(Agent& agent, SyntheticEvent event) {
  event.setIntegerField(EventField::SourceUserData, USER_DATA_TAG);
  agent.platform.events().post(event);
}

Point cursorLocation(Agent& agent) { return agent.platform.events().pointerLocation().value_or(Point{0, 0}); }

void checkOnDesktop(Agent& agent, Point p) {
  const Rect grown = desktopBounds(agent).inset(-1, -1);
  if (grown.contains(p)) return;
  throw HelperError(code::kBadRequest,
                    "the point (" + truncatedText(p.x) + ", " + truncatedText(p.y) + ") is outside every display");
}

void glide(Agent& agent, Point to, double durationMs, const Button* held, uint64_t flags, const Job& job) {
  const Point start = cursorLocation(agent);
  const double dx = to.x - start.x, dy = to.y - start.y;
  const double distance = std::hypot(dx, dy);
  const int64_t byDistance = truncSaturating(distance * 0.25);
  const int64_t steps =
      std::min(byDistance == INT64_MAX ? INT64_MAX : byDistance + 1, truncSaturating(durationMs * 0.125));
  const int64_t n = steps >= 2 ? steps : 1;
  const double pauseMs = std::max(durationMs / static_cast<double>(n), 2.0);
  const int64_t pauseMicros = truncSaturating(pauseMs * 1000);
  for (int64_t i = 1; i <= n; ++i) {
    job.check();
    const double t = static_cast<double>(i) / static_cast<double>(n);
    const double e = t < 0.5 ? 2 * t * t : 1 - 0.5 * (2 - 2 * t) * (2 - 2 * t);
    const Point at{start.x + dx * e, start.y + dy * e};
    const auto event = held ? mouseEvent(agent, held->drag, at, held->cg, flags)
                            : mouseEvent(agent, EventType::MouseMoved, at, 0, flags);
    if (event) post(agent, *event);
    if (steps >= 2) agent.platform.clock().sleepMicros(pauseMicros);
  }
}

void requirePostAccess(Agent& agent) {
  if (!agent.platform.permissions().postEventAccess())
    throw HelperError(code::kPermission, "Accessibility permission is off");
}

double durationParam(const Json& params, const char* key, double fallback) {
  const auto v = num(params, key);
  if (!v) return fallback;
  if (!std::isfinite(*v) || std::fabs(*v) > kLongestPauseMs)
    throw HelperError(code::kBadRequest, std::string(key) + " is out of range");
  return *v;
}

std::string formatNumber(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // n: inf, nan
  return s;
}

std::string formatPoint(Point p) {
  std::string s = "(";
  s.append(formatNumber(p.x)).append(", ").append(formatNumber(p.y)).push_back(')');
  return s;
}

std::string formatModifiers(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + names[i] + "\"";
  }
  return s + "]";
}

}  // namespace vantor
