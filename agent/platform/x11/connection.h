#pragma once
// The backend's access to the X server. Every thread that talks to the
// server has a link of its own (an Xlib display on the XCB transport),
// opened on that thread's first use and never touched by another thread,
// so Xlib needs no locking and one thread's errors and events never reach
// another's. See README.md, "Threads and connections".

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/connection_lost.h"
#include "platform/geometry.h"

namespace vantor::x11 {

// Where a lost connection to the X server is reported; set before the
// first connection opens.
void setConnectionLost(ConnectionLostFn handler);

// The longest any wait on the server may take before the request fails.
inline constexpr int kServerDeadlineMs = 5000;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The identifier of the single display of a server without RandR.
inline constexpr uint32_t kRootDisplayId = 1;

// A RandR 1.5 monitor, or the whole root window without RandR.
struct Monitor {
  uint32_t id = 0;  // the monitor's name atom
  std::string name;
  Rect rootBounds;  // in root-window pixels
  bool primary = false;
  double modePixelWidth = 0;
};

// The monitors as the server last reported them; never empty.
struct Layout {
  std::vector<Monitor> monitors;
  // Root-window position of the global origin: the primary monitor's
  // top-left corner (the first monitor's without a primary).
  Point origin;
};

// State a link keeps current from the events it reads (the top-level
// windows, for one). The link owns it and hands it every event, on the
// link's own thread.
class EventWatch {
 public:
  virtual ~EventWatch() = default;
  virtual void event(const XEvent& e) = 0;
};

// One thread's connection to the server.
class Link {
 public:
  // Opens the display named by DISPLAY, the handshake bounded by the
  // deadline; null with a reason when it cannot.
  static std::unique_ptr<Link> open(std::string* error);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Display* display() const { return display_; }
  xcb_connection_t* xcb() const { return xcb_; }
  xcb_window_t root() const { return root_; }
  bool hasRandr() const { return randr_; }
  bool hasXTest() const { return xtest_; }
  bool hasXRes() const { return xres_; }

  // Waits at most the deadline for the answer to request `sequence` made on
  // xcb(). Returns the reply, or null with *error set (when asked for) when
  // the server answered with an error. Throws HelperError "failed" when the
  // server does not answer in time; a lost connection goes to Xlib's
  // I/O-error path.
  void* wait(unsigned int sequence, xcb_generic_error_t** error);
  template <class T, class Cookie>
  XcbReply<T> reply(Cookie cookie, xcb_generic_error_t** error = nullptr) {
    return XcbReply<T>(static_cast<T*>(wait(cookie.sequence, error)));
  }
  // One bounded round trip: everything sent before, by Xlib or XCB, has
  // been processed and its errors have been handled.
  void sync();
  // Bounded: whether a request made with a _checked call succeeded.
  bool succeeded(xcb_void_cookie_t cookie);

  // Handles what the server has sent so far, without waiting: notes
  // monitor and keyboard-map changes and hands every event to the watches.
  void takeEvents();
  // takeEvents(); true when a monitor, output or screen-size change was
  // among what it or an earlier call read since the last time this asked.
  bool takeLayoutChange();

  // The watch kept under `key`; null until one is added.
  EventWatch* watch(const void* key) const;
  EventWatch& addWatch(const void* key, std::unique_ptr<EventWatch> watch);

 private:
  explicit Link(Display* d);
  [[noreturn]] void lost();
  Display* display_;
  xcb_connection_t* xcb_;
  xcb_window_t root_;
  bool randr_ = false;
  bool xtest_ = false;
  bool xres_ = false;
  int randrEventBase_ = 0;
  bool layoutChanged_ = false;
  std::vector<std::pair<const void*, std::unique_ptr<EventWatch>>> watches_;
};

class LinkTable;

// What every service holds: the calling thread's link, and the monitor
// layout shared by all links. Thread-safe. A thread's link is closed when
// the thread ends (unless a holder of share() keeps it), or with the
// connection.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the calling thread's link now, so that start-up can report a
  // display that cannot be opened; false with a reason.
  bool check(std::string* error);
  // The calling thread's link, opened on its first use; throws HelperError
  // "failed" when the display cannot be opened.
  Link& here() { return *share(); }
  // The same, held: it stays open while the holder keeps it, also after
  // its thread ended, so a thread's other per-thread state can still use it
  // while it is torn down.
  std::shared_ptr<Link> share();

  Display* display() { return here().display(); }
  Window root() { return here().root(); }
  bool hasRandr() { return here().hasRandr(); }
  bool hasXTest() { return here().hasXTest(); }

  // The current monitors, read again only after the server reported a
  // change to the calling thread's link (RandR screen, CRTC or output
  // notifications, or a root-window resize, which `xrandr --setmonitor`
  // also sends).
  std::shared_ptr<const Layout> layout();
  Point origin() { return layout()->origin; }

 private:
  // Shared with the threads that have a link in it, which leave it when they end.
  const std::shared_ptr<LinkTable> links_;
  std::mutex lock_;  // guards layout_
  std::shared_ptr<const Layout> layout_;
};

// Collects the X protocol errors of the Xlib requests a thread makes on its
// link while the trap lives, so a window that vanished mid-request is an
// ordinary outcome, not an exit. Errors are matched to the trap by link and
// request serial: another link's errors, or those of requests made before
// the trap, never reach it. An error no trap claims is reported on
// standard error and the program goes on.
class ErrorTrap {
 public:
  explicit ErrorTrap(Link& link);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Bounded round trip; whether any request made since the trap was set
  // failed.
  bool failed();

 private:
  friend int routeError(Display*, XErrorEvent*);
  Link& link_;
  unsigned long first_;   // serial of the first request the trap covers
  unsigned long synced_;  // serial of the next request after the last round trip
  int errors_ = 0;
};

}  // namespace vantor::x11
