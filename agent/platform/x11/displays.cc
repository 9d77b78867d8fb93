#include "platform/x11/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace vantor::x11 {
namespace {

// The pixel width of the mode driving a monitor, when one CRTC shows
// exactly the monitor's area. A CRTC scaled by a transform (xrandr
// --scale) covers more or fewer root pixels than its mode has, which is
// the one way an X server reports a scale other than 1; a virtual monitor
// (xrandr --setmonitor) that is only part of an output has no mode of its
// own and keeps its root width.
std::optional<double> modeWidth(Display* d, const XRRMonitorInfo& monitor) {
  if (monitor.noutput < 1) return std::nullopt;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!res) return std::nullopt;
  std::optional<double> width;
  XRROutputInfo* output = XRRGetOutputInfo(d, res, monitor.outputs[0]);
  if (output && output->crtc) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, output->crtc);
    if (crtc && crtc->x == monitor.x && crtc->y == monitor.y && static_cast<int>(crtc->width) == monitor.width &&
        static_cast<int>(crtc->height) == monitor.height) {
      for (int i = 0; i < res->nmode; ++i) {
        if (res->modes[i].id != crtc->mode) continue;
        const bool quarterTurn = crtc->rotation & (RR_Rotate_90 | RR_Rotate_270);
        width = quarterTurn ? res->modes[i].height : res->modes[i].width;
      }
    }
    if (crtc) XRRFreeCrtcInfo(crtc);
  }
  if (output) XRRFreeOutputInfo(output);
  XRRFreeScreenResources(res);
  return width;
}

}  // namespace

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
      m.modePixelWidth = modeWidth(d, info[i]).value_or(info[i].width);
      out.push_back(std::move(m));
    }
    if (info) XRRFreeMonitors(info);
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    out.push_back({kRootDisplayId, DisplayString(d), Rect::make(0, 0, WidthOfScreen(s), HeightOfScreen(s)), true,
                   static_cast<double>(WidthOfScreen(s))});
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
    if (m.id == displayId) return m.modePixelWidth;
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
