#pragma once
// What the X11 platform needs of the desktop session besides the X server:
// the session and accessibility buses, the installed desktop entries and
// the program search path. Its implementation brings GLib and GIO with it,
// so the agent keeps it in a module that only the first command needing it
// loads; a command such as `cursor` never does.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "platform/accessibility.h"
#include "platform/connection_lost.h"
#include "platform/geometry.h"
#include "platform/atspi/accessibility.h"
#include "platform/session/desktop_entries.h"

namespace vantor::session {

// Each part keeps its own locks: callable from any thread, as the objects
// it stands for are (the accessibility service it opens excepted).
class Session {
 public:
  virtual ~Session() = default;

  // The processes registered as applications on the accessibility bus.
  virtual std::vector<pid_t> applicationPids() = 0;

  // DesktopEntries::all, load and launchArguments.
  virtual std::shared_ptr<const std::vector<DesktopEntry>> desktopEntries() = 0;
  virtual std::optional<DesktopEntry> loadDesktopEntry(const std::string& path) = 0;
  virtual std::vector<std::string> launchArguments(const DesktopEntry& entry) = 0;

  // The full path of a program found in PATH.
  virtual std::optional<std::string> findProgram(const std::string& name) = 0;

  // Whether accessibility is enabled for the session and its bus answers;
  // asking to enable it may start the bus.
  virtual bool accessibilityEnabled() = 0;
  virtual bool enableAccessibility() = 0;

  // A new accessibility service (see atspi/accessibility.h).
  virtual std::unique_ptr<AccessibilityService> openAccessibility(atspi::DesktopGeometry geometry) = 0;
};

// Makes the session, or throws HelperError when it cannot.
using SessionFactory = std::function<std::unique_ptr<Session>()>;

// The session with GLib linked in (no module); a lost session bus is
// reported to connectionLost.
std::unique_ptr<Session> openSession(ConnectionLostFn connectionLost);

// The session, made on first use and kept. A factory that throws is asked
// again on the next use.
class LazySession {
 public:
  explicit LazySession(SessionFactory make) : make_(std::move(make)) {}
  Session& get() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!session_) {
      if (!make_) throw HelperError(code::kFailed, "the desktop session is not available");
      session_ = make_();
    }
    return *session_;
  }

 private:
  SessionFactory make_;
  std::mutex lock_;  // guards session_
  std::unique_ptr<Session> session_;
};

}  // namespace vantor::session
