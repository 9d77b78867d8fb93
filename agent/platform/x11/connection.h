#pragma once
// The backend's one connection to the X server, shared by every thread
// (XInitThreads is called before it opens).

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/geometry.h"

namespace vantor::x11 {

class Connection {
 public:
  // Opens the display named by DISPLAY; null with a reason when it cannot.
  static std::unique_ptr<Connection> open(std::string* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  // Root-window position of the global origin: the primary monitor's
  // top-left corner (the first monitor's without a primary, (0, 0)
  // without RandR).
  Point origin();
  bool hasRandr() const { return randr_; }
  bool hasXTest() const { return xtest_; }

 private:
  explicit Connection(Display* d);
  Display* display_;
  bool randr_ = false;
  bool xtest_ = false;
};

// Collects X protocol errors raised by the calls made while it lives, so a
// window that vanished mid-request is an ordinary outcome, not an exit.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  // Syncs with the server and reports whether any error arrived.
  bool failed();

 private:
  Display* display_;
  std::unique_lock<std::recursive_mutex> lock_;
};

}  // namespace vantor::x11
