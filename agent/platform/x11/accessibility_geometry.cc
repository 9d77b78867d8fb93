#include "platform/x11/accessibility_geometry.h"

#include <cstring>

namespace vantor::x11 {
namespace {

template <class T>
XcbReply<T> answer(Link& l, unsigned int sequence) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<T> reply(static_cast<T*>(l.wait(sequence, &error)));
  std::free(error);
  return reply;
}

// The client window in root pixels, less the shadow a toolkit drawing its
// own decorations keeps inside it (_GTK_FRAME_EXTENTS: left, right, top,
// bottom).
std::optional<Rect> clientContent(Link& l, xcb_window_t client) {
  xcb_connection_t* x = l.xcb();
  constexpr const char* kFrameExtents = "_GTK_FRAME_EXTENTS";
  const auto geometry = xcb_get_geometry(x, client);
  const auto place = xcb_translate_coordinates(x, client, l.root(), 0, 0);
  const auto atom = xcb_intern_atom(x, 1, static_cast<uint16_t>(std::strlen(kFrameExtents)), kFrameExtents);
  const auto g = answer<xcb_get_geometry_reply_t>(l, geometry.sequence);
  const auto t = answer<xcb_translate_coordinates_reply_t>(l, place.sequence);
  const auto a = answer<xcb_intern_atom_reply_t>(l, atom.sequence);
  if (!g || !t) return std::nullopt;
  uint32_t margin[4] = {0, 0, 0, 0};
  if (a && a->atom != XCB_ATOM_NONE) {
    const auto p = answer<xcb_get_property_reply_t>(
        l, xcb_get_property(x, 0, client, a->atom, XCB_ATOM_CARDINAL, 0, 4).sequence);
    if (p && p->format == 32 && xcb_get_property_value_length(p.get()) == sizeof margin)
      std::memcpy(margin, xcb_get_property_value(p.get()), sizeof margin);
  }
  const double w = static_cast<double>(g->width) - margin[0] - margin[1];
  const double h = static_cast<double>(g->height) - margin[2] - margin[3];
  if (!(w > 0) || !(h > 0)) return std::nullopt;
  return Rect::make(t->dst_x + static_cast<double>(margin[0]), t->dst_y + static_cast<double>(margin[2]), w, h);
}

}  // namespace

atspi::DesktopGeometry accessibilityGeometry(Connection& connection, TopLevels& topLevels) {
  atspi::DesktopGeometry g;
  g.origin = [&connection] { return connection.origin(); };
  g.windowContent = [&connection, &topLevels](pid_t pid, const std::string& title) -> std::optional<Rect> {
    const auto scan = topLevels.scan(false);
    if (!scan) return std::nullopt;
    const TopLevel* pick = nullptr;
    for (const TopLevel& w : scan->windows) {
      if (w.pid != pid || !w.viewable || w.overrideRedirect) continue;
      if (w.title == title) {
        pick = &w;
        break;
      }
      if (!pick) pick = &w;
    }
    if (!pick) return std::nullopt;
    return clientContent(connection.here(), pick->client);
  };
  g.windowAt = [&topLevels](Point root) -> std::optional<atspi::WindowAtPoint> {
    const auto scan = topLevels.scan(false);
    if (!scan) return std::nullopt;
    for (const TopLevel& w : scan->windows)
      if (w.viewable && w.rootBounds.contains(root)) return atspi::WindowAtPoint{w.pid, w.overrideRedirect};
    return std::nullopt;
  };
  g.popupOrigin = [&topLevels](pid_t pid, Size size) -> std::optional<Point> {
    const auto scan = topLevels.scan(false);
    if (!scan) return std::nullopt;
    for (const TopLevel& w : scan->windows)
      if (w.viewable && w.overrideRedirect && w.pid == pid && w.rootBounds.size == size) return w.rootBounds.origin;
    return std::nullopt;
  };
  return g;
}

}  // namespace vantor::x11
