#include "input/mouse.h"

#include <cmath>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/params.h"
#include "display/geometry.h"
#include "input/primitives.h"

namespace vantor {
namespace {

Json cursorJSON(Point p) { return Json{{"cursor", {{"x", p.x}, {"y", p.y}}}}; }

std::optional<Point> optionalPoint(const Json& params) {
  try {
    return point(params);
  } catch (const HelperError&) {
    return std::nullopt;
  }
}

void sleepMs(Agent& agent, int64_t ms) { agent.platform.clock().sleepMicros(ms * 1000); }

// A pixel scroll larger than this is posted as several events, with a
// cancellation check before each: a backend may turn one pixel event into
// many wheel clicks. A multiple of any likely pixels-per-click ratio, and
// the remainder rides with the first slice, so splitting adds no rounding.
constexpr int32_t kPixelSlice = 1200;

// The amount as slices, first slice first; one slice (possibly 0) when
// small.
std::vector<int32_t> pixelSlices(int32_t amount) {
  const int64_t whole = amount;
  const int64_t magnitude = whole < 0 ? -whole : whole;
  const int64_t count = std::max<int64_t>(1, magnitude / kPixelSlice);
  const int64_t first = magnitude - (count - 1) * kPixelSlice;
  const int32_t sign = whole < 0 ? -1 : 1;
  std::vector<int32_t> slices(static_cast<size_t>(count), sign * kPixelSlice);
  slices[0] = static_cast<int32_t>(sign * first);
  return slices;
}

}  // namespace

Json cursor(Agent& agent, const Json&, const Job&) {
  const Point at = agent.platform.events().pointerLocation().value_or(Point{0, 0});
  return Json{{"x", at.x}, {"y", at.y}};
}

Json mouseMove(Agent& agent, const Json& params, const Job& job) {
  const Point to = point(params);
  checkOnDesktop(agent, to);
  const bool smooth = bool_(params, "smooth").value_or(true);
  const double durationMs = smooth ? durationParam(params, "durationMs", 120) : 0;
  if (agent.dryRun) return dry(agent, "mouse_move " + formatPoint(to));
  requirePostAccess(agent);
  glide(agent, to, durationMs, nullptr, 0, job);
  return cursorJSON(cursorLocation(agent));
}

Json click(Agent& agent, const Json& params, const Job& job) {
  const Point at = point(params);
  checkOnDesktop(agent, at);
  const Button b = button(params);
  double count = std::trunc(num(params, "count").value_or(1));
  if (count > 3) count = 3;
  if (!(count >= 2)) count = 1;
  const auto mods = modifiers(params);
  const double moveMs = durationParam(params, "moveMs", 90);
  const auto clicks = static_cast<int64_t>(count);
  if (agent.dryRun)
    return dry(agent, "click " + buttonName(params) + " x" + std::to_string(clicks) + " " + formatModifiers(mods) +
                          " at " + formatPoint(at));
  requirePostAccess(agent);

  glide(agent, at, moveMs, nullptr, 0, job);
  job.sleep(40);
  pressModifiers(agent, mods, true);
  const uint64_t flags = flagsOf(mods);
  for (int64_t i = 1; i <= clicks; ++i) {
    job.check();
    pressButton(agent, b, at, flags, i);
    sleepMs(agent, 35);
    releaseButton(agent, b, at, flags, i);
    if (i < clicks) sleepMs(agent, 70);
  }
  pressModifiers(agent, mods, false);
  return cursorJSON(at);
}

Json mouseDown(Agent& agent, const Json& params, const Job& job) { return mouseButton(agent, params, job, true); }
Json mouseUp(Agent& agent, const Json& params, const Job& job) { return mouseButton(agent, params, job, false); }

Json mouseButton(Agent& agent, const Json& params, const Job& job, bool down) {
  const Button b = button(params);
  const std::string name = buttonName(params);
  const auto given = optionalPoint(params);
  const Point at = given ? *given : cursorLocation(agent);
  checkOnDesktop(agent, at);
  if (agent.dryRun)
    return dry(agent, std::string("mouse_") + (down ? "down " : "up ") + name + " at " + formatPoint(at));
  requirePostAccess(agent);
  if (given) {
    const bool held = agent.heldButtons.contains(name);
    glide(agent, at, 90, held ? &b : nullptr, 0, job);
  }
  if (auto e = mouseEvent(agent, down ? b.down : b.up, at, b.cg, 0)) post(agent, *e);
  if (down)
    agent.heldButtons.add(name, at);
  else
    agent.heldButtons.remove(name);
  return cursorJSON(at);
}

Json drag(Agent& agent, const Json& params, const Job& job) {
  const auto it = params.is_object() ? params.find("path") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_array() || it->size() < 2)
    throw HelperError(code::kBadRequest, "path needs at least two points");
  std::vector<Point> path;
  for (const auto& element : *it) {
    if (element.is_array() && element.size() == 2 && element[0].is_number() && element[1].is_number()) {
      path.push_back({element[0].get<double>(), element[1].get<double>()});
    } else if (element.is_object()) {
      path.push_back(point(element));
    } else {
      throw HelperError(code::kBadRequest, "path points are [x, y]");
    }
  }
  for (const Point& p : path) checkOnDesktop(agent, p);
  const Button b = button(params);
  const auto mods = modifiers(params);
  const double holdMs = durationParam(params, "holdMs", 80);
  const double durationMs = durationParam(params, "durationMs", 500);
  if (agent.dryRun)
    return dry(agent, "drag " + std::to_string(path.size()) + " points " + formatModifiers(mods));
  requirePostAccess(agent);

  const uint64_t flags = flagsOf(mods);
  glide(agent, path.front(), 90, nullptr, 0, job);
  pressModifiers(agent, mods, true);
  pressButton(agent, b, path.front(), flags);
  job.sleep(holdMs);
  const double segmentMs = std::max(durationMs / static_cast<double>(path.size() - 1), 40.0);
  for (size_t i = 1; i < path.size(); ++i) glide(agent, path[i], segmentMs, &b, flags, job);
  job.sleep(60);
  releaseButton(agent, b, path.back(), flags);
  pressModifiers(agent, mods, false);
  return cursorJSON(path.back());
}

Json scroll(Agent& agent, const Json& params, const Job& job) {
  const double dx = num(params, "dx").value_or(0);
  const double dy = num(params, "dy").value_or(0);
  if (!std::isfinite(dx) || !std::isfinite(dy)) throw HelperError(code::kBadRequest, "dx and dy must be finite");
  const bool pixel = str(params, "unit") == std::optional<std::string>("pixel");
  // The wheels carry signed 32-bit amounts.
  if (pixel && (std::fabs(std::trunc(dx)) > 2147483647.0 || std::fabs(std::trunc(dy)) > 2147483647.0))
    throw HelperError(code::kBadRequest, "dx and dy must fit a 32-bit amount");
  const auto at = optionalPoint(params);
  const std::string amounts = "scroll dx=" + formatNumber(dx) + " dy=" + formatNumber(dy);
  if (at) {
    checkOnDesktop(agent, *at);
    if (agent.dryRun) return dry(agent, amounts + " at " + formatPoint(*at));
    requirePostAccess(agent);
    glide(agent, *at, 60, nullptr, 0, job);
  } else if (agent.dryRun) {
    return dry(agent, amounts);
  }
  requirePostAccess(agent);

  auto postScroll = [&](ScrollUnit unit, int32_t wheel1, int32_t wheel2) {
    job.check();
    auto e = agent.platform.events().createScrollEvent(unit, wheel1, wheel2);
    if (!e) throw HelperError(code::kFailed, "could not create a scroll event");
    post(agent, *e);
  };
  if (pixel) {
    const auto v = pixelSlices(static_cast<int32_t>(-std::trunc(dy)));
    const auto h = pixelSlices(static_cast<int32_t>(-std::trunc(dx)));
    for (size_t i = 0; i < std::max(v.size(), h.size()); ++i)
      postScroll(ScrollUnit::Pixel, i < v.size() ? v[i] : 0, i < h.size() ? h[i] : 0);
  } else {
    auto sign = [](double v) -> int32_t { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
    const double n = std::round(std::max(std::fabs(dx), std::fabs(dy)));
    const auto events = static_cast<int64_t>(std::clamp(n, 1.0, 50.0));
    for (int64_t i = 0; i < events; ++i) {
      postScroll(ScrollUnit::Line, -sign(dy), -sign(dx));
      sleepMs(agent, 25);
    }
  }
  return cursorJSON(cursorLocation(agent));
}

}  // namespace vantor
