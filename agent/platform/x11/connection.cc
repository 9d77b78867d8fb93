#include "platform/x11/connection.h"

#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>

namespace vantor::x11 {
namespace {

std::recursive_mutex trapLock;  // one trap at a time: the error flag is global
std::atomic<int> trappedErrors{0};

int recordError(Display*, XErrorEvent*) {
  // The default handler would end the process; errors here are expected
  // (windows vanish between list and lookup).
  trappedErrors.fetch_add(1);
  return 0;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(std::string* error) {
  static const bool threads = XInitThreads() != 0;
  if (!threads) {
    if (error) *error = "X11 threads could not be initialised";
    return nullptr;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    if (error) *error = "cannot open the X display (is DISPLAY set?)";
    return nullptr;
  }
  XSetErrorHandler(recordError);
  return std::unique_ptr<Connection>(new Connection(d));
}

Connection::Connection(Display* d) : display_(d) {
  int event, err, major, minor;
  randr_ = XRRQueryExtension(d, &event, &err) && XRRQueryVersion(d, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 5));
  xtest_ = XTestQueryExtension(d, &event, &err, &major, &minor);
}

Connection::~Connection() { XCloseDisplay(display_); }

Point Connection::origin() {
  if (!randr_) return {0, 0};
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display_, root(), True, &count);
  Point at{0, 0};
  if (monitors && count > 0) {
    const XRRMonitorInfo* pick = &monitors[0];
    for (int i = 0; i < count; ++i)
      if (monitors[i].primary) pick = &monitors[i];
    at = {static_cast<double>(pick->x), static_cast<double>(pick->y)};
  }
  if (monitors) XRRFreeMonitors(monitors);
  return at;
}

ErrorTrap::ErrorTrap(Display* d) : display_(d), lock_(trapLock) {
  XSync(display_, False);
  trappedErrors.store(0);
}

ErrorTrap::~ErrorTrap() { XSync(display_, False); }

bool ErrorTrap::failed() {
  XSync(display_, False);
  return trappedErrors.load() != 0;
}

}  // namespace vantor::x11
