#pragma once
// The X server's top-level windows, kept current per link from the
// server's structure and property notices: a listing costs one bounded
// round trip (and a pipelined read of what changed), however many windows
// there are. The whole tree is read again only when notices may have been
// missed (see README.md, "Window list").
//
// With an EWMH window manager (a live _NET_SUPPORTING_WM_CHECK window) the
// managed windows are the clients of _NET_CLIENT_LIST_STACKING, each shown
// through its frame (the client's ancestor that is a child of the root);
// override-redirect root children (menus, tooltips, popups) are windows
// too. Without one, every child of the root is a top-level. The stacking
// order is the root's child order (XQueryTree, bottom to top), which
// places popups among the frames where the server shows them.

#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/geometry.h"
#include "platform/x11/connection.h"

namespace vantor::x11 {

enum class WindowKind { Normal, Dialog, Dock, Desktop, Menu, Tooltip, Notification, Utility, Other };

struct TopLevel {
  uint32_t client = 0;  // the application's own window: the window number
  uint32_t frame = 0;   // the root child that shows it (the client itself without a frame)
  bool viewable = false;
  bool overrideRedirect = false;
  bool inputOnly = false;  // an InputOnly window, which nothing is ever drawn in
  bool managed = false;  // listed by the window manager
  Rect rootBounds;       // the frame, border included, in root pixels
  std::optional<pid_t> pid;
  std::optional<std::string> title;
  std::optional<double> alpha;
  std::string wmInstance, wmClass, gtkApplicationId;
  WindowKind kind = WindowKind::Normal;
  bool kindSet = false;  // _NET_WM_WINDOW_TYPE present
  bool above = false, below = false, stateHidden = false, iconic = false;
};

struct Scan {
  std::vector<TopLevel> windows;  // front to back
  Rect screen;                    // the root window, in root pixels
  bool windowManager = false;
  // The top-level (client) holding the active window or the input focus;
  // 0 when none does.
  uint32_t activeClient = 0;
};

class TopLevels {
 public:
  explicit TopLevels(Connection& c) : c_(c) {}
  ~TopLevels();
  // Every top-level, mapped or not, front to back, as the server has them
  // once it has handled everything sent to it before; none when the server
  // cannot be reached. Windows that vanish while being read are left out.
  std::optional<Scan> scan(bool withActive);
  // How many times the calling thread's link has read the whole tree.
  uint64_t rescans();
  // Brings a top-level to the front with the input focus: asks an EWMH
  // window manager (_NET_ACTIVE_WINDOW, which also de-iconifies), else maps,
  // raises and focuses the window itself. Waits up to `wait` for the change
  // to show; true once it has.
  bool activate(const TopLevel& window, bool windowManager, std::chrono::milliseconds wait);

 private:
  struct Atoms;
  class Tracker;
  const Atoms* connect(Link& l);
  Tracker& tracker(Link& l, const Atoms& a);
  Connection& c_;
  std::mutex lock_;  // guards atoms_
  Atoms* atoms_ = nullptr;
};

}  // namespace vantor::x11
