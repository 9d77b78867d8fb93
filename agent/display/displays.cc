#include "display/displays.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/params.h"
#include "display/geometry.h"

namespace vantor {
namespace {

struct ScreenInfo {
  std::string name;
  Json notch;  // null when the screen has no camera housing
};

Json notchOf(const ScreenEntry& s) {
  if (!(s.safeAreaTopInset > 0) || !s.auxiliaryTopLeft || !s.auxiliaryTopRight) return nullptr;
  const double left = s.auxiliaryTopLeft->size.width;
  const double housing = s.frame.size.width - left - s.auxiliaryTopRight->size.width;
  if (!(housing > 0)) return nullptr;
  return Json{{"x", left}, {"width", housing}, {"height", s.safeAreaTopInset}};
}

// Halves away from zero; values beyond the integer range are clamped so
// that absurd scales cannot overflow.
int64_t roundPixels(double v) {
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2e18) return INT64_MAX;
  if (r <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(r);
}

// An unsigned 32-bit decimal: optional sign, digits only, "-" only for
// zero.
std::optional<uint32_t> parseDisplayId(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 4294967295ULL) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::string truncatedDigits(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const double t = std::trunc(v);
  if (t > -9.2e18 && t < 9.2e18) return std::to_string(static_cast<int64_t>(t));
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return buf;
}

}  // namespace

std::vector<uint32_t> activeDisplays(Agent& agent) {
  DisplayService& d = agent.platform.displays();
  auto list = d.activeDisplayList();
  if (!list || list->empty()) return {d.mainDisplayId()};
  return *list;
}

double displayScale(Agent& agent, uint32_t displayId) {
  DisplayService& d = agent.platform.displays();
  const Rect bounds = d.displayBounds(displayId);
  const auto pixelWidth = d.displayModePixelWidth(displayId);
  if (!pixelWidth) return 1;
  if (bounds.size.width > 0) return *pixelWidth / bounds.size.width;
  return 1;
}

Json displaysJSON(Agent& agent) {
  DisplayService& d = agent.platform.displays();
  const uint32_t mainId = d.mainDisplayId();
  const auto screens = agent.onMain([&] {
    std::map<uint32_t, ScreenInfo> out;
    for (const ScreenEntry& s : d.screens()) {
      if (!s.displayId) continue;
      out[*s.displayId] = ScreenInfo{s.name, notchOf(s)};
    }
    return out;
  });
  Json list = Json::array();
  for (uint32_t id : activeDisplays(agent)) {
    const Rect b = d.displayBounds(id);
    const double scale = displayScale(agent, id);
    const auto screen = screens.find(id);
    list.push_back(Json{{"id", std::to_string(id)},
                        {"x", b.origin.x},
                        {"y", b.origin.y},
                        {"width", b.size.width},
                        {"height", b.size.height},
                        {"scale", scale},
                        {"pixelWidth", roundPixels(b.size.width * scale)},
                        {"pixelHeight", roundPixels(b.size.height * scale)},
                        {"primary", id == mainId},
                        {"name", screen == screens.end() ? std::string() : screen->second.name},
                        {"notch", screen == screens.end() ? Json(nullptr) : screen->second.notch}});
  }
  return list;
}

uint32_t displayFor(Agent& agent, const Json& params) {
  std::string requested;
  if (auto text = str(params, "display")) {
    requested = *text;
  } else if (auto number = num(params, "display")) {
    requested = truncatedDigits(*number);
  } else {
    return agent.platform.displays().mainDisplayId();
  }
  if (const auto id = parseDisplayId(requested)) {
    for (uint32_t active : activeDisplays(agent))
      if (active == *id) return *id;
  }
  throw HelperError(code::kNotFound, "no display " + requested);
}

uint32_t displayContaining(Agent& agent, const Rect& r) {
  DisplayService& d = agent.platform.displays();
  const auto ids = activeDisplays(agent);
  const Point centre{r.minX() + r.width() / 2, r.minY() + r.height() / 2};
  for (uint32_t id : ids)
    if (d.displayBounds(id).contains(centre)) return id;
  uint32_t best = d.mainDisplayId();
  double bestArea = 0;
  for (uint32_t id : ids) {
    const Rect overlap = d.displayBounds(id).intersection(r);
    if (overlap.isNull()) continue;
    const double area = overlap.width() * overlap.height();
    if (area > bestArea) {
      best = id;
      bestArea = area;
    }
  }
  return best;
}

Rect desktopBounds(Agent& agent) {
  DisplayService& d = agent.platform.displays();
  Rect all = Rect::null();
  for (uint32_t id : activeDisplays(agent)) all = all.unionWith(d.displayBounds(id));
  return all;
}

Json displaysCommand(Agent& agent, const Json&, const Job&) { return Json{{"displays", displaysJSON(agent)}}; }

}  // namespace vantor
