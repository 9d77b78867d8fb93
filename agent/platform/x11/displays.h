#pragma once
// Displays are RandR 1.5 monitors (virtual ones made with xrandr
// --setmonitor included); the whole root window is one display without
// RandR. A display's identifier is its monitor's name atom, stable for the
// life of the server.
//
// One point is one root-window pixel: the pointer, window bounds, captures
// and accessibility extents all speak root pixels, so a display's scale is
// 1 unless its CRTC is scaled by a transform (the mode's pixel width over
// the root width it covers). Xft.dpi is left alone: it tells toolkits how
// large to draw, not a different coordinate unit, and a scale derived from
// it would misstate the pixel size of every capture.

#include "platform/displays.h"
#include "platform/x11/connection.h"

namespace vantor::x11 {

class RandrDisplays : public DisplayService {
 public:
  explicit RandrDisplays(Connection& c) : c_(c) {}
  std::optional<std::vector<uint32_t>> activeDisplayList() override;
  uint32_t mainDisplayId() override;
  Rect displayBounds(uint32_t displayId) override;
  std::optional<double> displayModePixelWidth(uint32_t displayId) override;
  std::vector<ScreenEntry> screens() override;

 private:
  Connection& c_;
};

}  // namespace vantor::x11
