#pragma once
// The application model: an application is a process that owns a
// top-level window or is registered on the AT-SPI bus. See README.md for
// how a process is matched to its desktop entry and given an activation
// policy.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"
#include "platform/x11/desktop_entries.h"
#include "platform/x11/session.h"
#include "platform/x11/toplevels.h"

namespace vantor::x11 {

struct Model {
  Scan scan;
  std::vector<RunningApp> apps;  // in launch order
  std::map<pid_t, size_t> indexOfPid;
  std::chrono::steady_clock::time_point madeAt;
  const RunningApp* find(pid_t pid) const {
    const auto it = indexOfPid.find(pid);
    return it == indexOfPid.end() ? nullptr : &apps[it->second];
  }
};

// What /proc says about a process; none once it has exited.
struct ProcessInfo {
  uint64_t startTime = 0;  // clock ticks after boot: tells a reused pid apart
  std::string program;     // base name of the executable, else of argv[0], else comm
  std::string argv0;       // base name of argv[0]
};
std::optional<ProcessInfo> processInfo(pid_t pid);

// A window of normal or dialog type (or no type), not override-redirect,
// on screen or iconified: the kind of window that makes its owner a
// regular application, and the kind a launch waits for.
bool isApplicationWindow(const TopLevel& t);

class AppModel {
 public:
  AppModel(TopLevels& topLevels, LazySession& session) : topLevels_(topLevels), session_(session) {}

  // A fresh model; none when the X server cannot be read. Without the
  // registry it holds only the processes that own windows (all a window
  // list needs), and saves the bus round trip.
  std::shared_ptr<const Model> build(bool withRegistry = true);
  // The last model when it is younger than maxAge, else a fresh one.
  std::shared_ptr<const Model> recent(std::chrono::milliseconds maxAge);

  Session& session() { return session_.get(); }
  TopLevels& topLevels() { return topLevels_; }

  // The desktop entry a process belongs to, from the hints its windows
  // give; null when none matches.
  static const DesktopEntry* match(const std::vector<DesktopEntry>& entries, const ProcessInfo& process,
                                   const std::vector<const TopLevel*>& windows);
  // An application's name: its entry's, else the first name its windows'
  // WM_CLASS gives, else its program's.
  static std::string nameOf(const DesktopEntry* entry, const std::vector<const TopLevel*>& windows,
                            const ProcessInfo& process);
  // The name a WM_CLASS gives: the class, else the instance. A half that
  // is empty or an option ("-c": GTK takes the class from argv[0], which is
  // "-c" for `python3 -c`, while GLib.set_prgname changes the instance)
  // names nothing.
  static std::string classNameOf(const TopLevel& window);

 private:
  TopLevels& topLevels_;
  LazySession& session_;
  std::mutex lock_;  // guards last_ and regular_
  std::shared_ptr<const Model> last_;
  // Processes seen as regular applications, with their start times (a
  // reused pid is someone else).
  std::map<pid_t, uint64_t> regular_;
};

}  // namespace vantor::x11
