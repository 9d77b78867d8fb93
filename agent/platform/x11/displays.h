#pragma once
// Displays are RandR 1.5 monitors (virtual ones made with xrandr
// --setmonitor included); the whole root window is one display without
// RandR. A display's identifier is its monitor's name atom, stable for the
// life of the server.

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

  // The identifier of the single display of a server without RandR.
  static constexpr uint32_t kRootDisplayId = 1;

 private:
  struct Monitor {
    uint32_t id;
    std::string name;
    Rect rootBounds;  // in root-window pixels
    bool primary;
  };
  std::vector<Monitor> monitors();
  Connection& c_;
};

}  // namespace vantor::x11
