#include "platform/x11/windows.h"

namespace vantor::x11 {

int64_t X11Windows::layerOf(const TopLevel& t) {
  if (t.kind == WindowKind::Desktop) return kDesktopLayer;
  if (t.overrideRedirect || t.kind == WindowKind::Menu || t.kind == WindowKind::Tooltip) return kPopupLayer;
  if (t.kind == WindowKind::Notification) return kNotificationLayer;
  if (t.kind == WindowKind::Dock) return kDockLayer;
  if (t.above) return kAboveLayer;
  if (t.below) return kBelowLayer;
  return kNormalLayer;
}

bool X11Windows::isUnseenHelper(const TopLevel& t, const Rect& screen) {
  // A screen that could not be read leaves every popup in.
  return t.overrideRedirect && (t.inputOnly || (!screen.isEmpty() && !t.rootBounds.intersects(screen)));
}

std::optional<std::vector<WindowInfo>> X11Windows::windowList(uint32_t options) {
  const auto model = model_.build(false);
  if (!model) return std::nullopt;
  const Point origin = c_.origin();
  std::vector<WindowInfo> list;
  for (const TopLevel& t : model->scan.windows) {
    // An iconified window is off screen even while its frame is still
    // mapped (window managers animate iconifying).
    if ((options & kOnScreenOnly) && (!t.viewable || t.iconic || t.stateHidden || isUnseenHelper(t, model->scan.screen)))
      continue;
    const int64_t layer = layerOf(t);
    if ((options & kExcludeDesktopElements) && layer == kDesktopLayer) continue;
    WindowInfo info;
    info.number = t.client;
    info.layer = layer;
    info.bounds = Rect::make(t.rootBounds.origin.x - origin.x, t.rootBounds.origin.y - origin.y,
                             t.rootBounds.size.width, t.rootBounds.size.height);
    if (t.pid) {
      info.ownerPid = *t.pid;
      if (const RunningApp* app = model->find(*t.pid); app && app->name) info.ownerName = *app->name;
    }
    info.name = t.title;
    info.alpha = t.alpha;
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace vantor::x11
