#include "platform/x11/displays.h"

namespace vantor::x11 {
namespace {

const Monitor* find(const Layout& l, uint32_t id) {
  for (const Monitor& m : l.monitors)
    if (m.id == id) return &m;
  return nullptr;
}

Rect global(const Layout& l, const Monitor& m) {
  return Rect::make(m.rootBounds.origin.x - l.origin.x, m.rootBounds.origin.y - l.origin.y, m.rootBounds.size.width,
                    m.rootBounds.size.height);
}

}  // namespace

std::optional<std::vector<uint32_t>> RandrDisplays::activeDisplayList() {
  const auto l = c_.layout();
  std::vector<uint32_t> ids;
  for (const Monitor& m : l->monitors) ids.push_back(m.id);
  return ids;
}

uint32_t RandrDisplays::mainDisplayId() {
  const auto l = c_.layout();
  for (const Monitor& m : l->monitors)
    if (m.primary) return m.id;
  return l->monitors.front().id;
}

Rect RandrDisplays::displayBounds(uint32_t displayId) {
  const auto l = c_.layout();
  const Monitor* m = find(*l, displayId);
  return m ? global(*l, *m) : Rect::null();
}

std::optional<double> RandrDisplays::displayModePixelWidth(uint32_t displayId) {
  const auto l = c_.layout();
  const Monitor* m = find(*l, displayId);
  if (!m) return std::nullopt;
  return m->modePixelWidth;
}

std::vector<ScreenEntry> RandrDisplays::screens() {
  const auto l = c_.layout();
  std::vector<ScreenEntry> out;
  for (const Monitor& m : l->monitors) {
    ScreenEntry e;
    e.displayId = m.id;
    e.name = m.name;
    e.frame = global(*l, m);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vantor::x11
