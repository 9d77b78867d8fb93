#include "platform/x11/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace vantor::x11 {

std::vector<RandrDisplays::Monitor> RandrDisplays::monitors() {
  Display* d = c_.display();
  std::vector<Monitor> out;
  if (c_.hasRandr()) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, c_.root(), True, &count);
    for (int i = 0; info && i < count; ++i) {
      Monitor m;
      m.id = static_cast<uint32_t>(info[i].name);
      char* name = XGetAtomName(d, info[i].name);
      m.name = name ? name : "";
      if (name) XFree(name);
      m.rootBounds = Rect::make(info[i].x, info[i].y, info[i].width, info[i].height);
      m.primary = info[i].primary;
      out.push_back(std::move(m));
    }
    if (info) XRRFreeMonitors(info);
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    out.push_back({kRootDisplayId, DisplayString(d), Rect::make(0, 0, WidthOfScreen(s), HeightOfScreen(s)), true});
  }
  return out;
}

std::optional<std::vector<uint32_t>> RandrDisplays::activeDisplayList() {
  std::vector<uint32_t> ids;
  for (const auto& m : monitors()) ids.push_back(m.id);
  return ids;
}

uint32_t RandrDisplays::mainDisplayId() {
  const auto all = monitors();
  for (const auto& m : all)
    if (m.primary) return m.id;
  return all.front().id;
}

Rect RandrDisplays::displayBounds(uint32_t displayId) {
  const Point o = c_.origin();
  for (const auto& m : monitors())
    if (m.id == displayId)
      return Rect::make(m.rootBounds.origin.x - o.x, m.rootBounds.origin.y - o.y, m.rootBounds.size.width,
                        m.rootBounds.size.height);
  return Rect::null();
}

std::optional<double> RandrDisplays::displayModePixelWidth(uint32_t displayId) {
  for (const auto& m : monitors())
    if (m.id == displayId) return m.rootBounds.size.width;
  return std::nullopt;
}

std::vector<ScreenEntry> RandrDisplays::screens() {
  const Point o = c_.origin();
  std::vector<ScreenEntry> out;
  for (const auto& m : monitors()) {
    ScreenEntry e;
    e.displayId = m.id;
    e.name = m.name;
    e.frame = Rect::make(m.rootBounds.origin.x - o.x, m.rootBounds.origin.y - o.y, m.rootBounds.size.width,
                         m.rootBounds.size.height);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vantor::x11
