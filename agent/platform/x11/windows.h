#pragma once
// The window list from the X server's
// top-level windows (see toplevels.h and README.md for the layers).

#include "platform/windows.h"
#include "platform/x11/app_model.h"
#include "platform/x11/connection.h"

namespace vantor::x11 {

class X11Windows : public WindowService {
 public:
  X11Windows(Connection& c, AppModel& model) : c_(c), model_(model) {}
  std::optional<std::vector<WindowInfo>> windowList(uint32_t options) override;

  // The layer a top-level is reported on.
  static int64_t layerOf(const TopLevel& t);
  // An override-redirect window nothing of which can be seen (InputOnly, or
  // wholly off the screen): a helper such as a window manager's check
  // window at (-100, -100), never a window a user sees.
  static bool isUnseenHelper(const TopLevel& t, const Rect& screen);
  static constexpr int64_t kDesktopLayer = -2147483623;
  static constexpr int64_t kBelowLayer = -1;
  static constexpr int64_t kNormalLayer = 0;
  static constexpr int64_t kAboveLayer = 3;
  static constexpr int64_t kDockLayer = 20;
  static constexpr int64_t kNotificationLayer = 25;
  static constexpr int64_t kPopupLayer = 101;

 private:
  Connection& c_;
  AppModel& model_;
};

}  // namespace vantor::x11
