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
#include "platform/session/desktop_entries.h"
#include "platform/session/processes.h"
#include "platform/session/session.h"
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

// A window of normal or dialog type (or no type), not override-redirect,
// on screen or iconified: the kind of window that makes its owner a
// regular application, and the kind a launch waits for.
bool isApplicationWindow(const TopLevel& t);

// The entry the agent launched a process from, if it did: the process
// itself, or one it started.
struct LaunchedFrom {
  const session::DesktopEntry* entry = nullptr;
  bool itself = false;
};

class AppModel {
 public:
  AppModel(TopLevels& topLevels, session::LazySession& session) : topLevels_(topLevels), session_(session) {}

  // A fresh model; none when the X server cannot be read. Without the
  // registry it holds only the processes that own windows (all a window
  // list needs), and saves the bus round trip.
  std::shared_ptr<const Model> build(bool withRegistry = true);
  // The last model when it is younger than maxAge, else a fresh one.
  std::shared_ptr<const Model> recent(std::chrono::milliseconds maxAge);

  session::Session& session() { return session_.get(); }
  TopLevels& topLevels() { return topLevels_; }

  // Records that the agent started pid from a desktop entry: that process,
  // and the processes it starts (in its session, or its descendants by
  // parent pid), belong to the entry from now on.
  void launched(pid_t pid, const session::DesktopEntry& entry);

  // The desktop entry a process belongs to, from how it was launched and
  // the hints its windows give; null when none matches.
  static const session::DesktopEntry* match(const std::vector<session::DesktopEntry>& entries, const session::ProcessInfo& process,
                                   const std::vector<const TopLevel*>& windows, LaunchedFrom launched = {});
  // An application's name: its entry's, else the first name its windows'
  // WM_CLASS gives, else its program's.
  static std::string nameOf(const session::DesktopEntry* entry, const std::vector<const TopLevel*>& windows,
                            const session::ProcessInfo& process);
  // The name a WM_CLASS gives: the class, else the instance. A half that
  // is empty or an option ("-c": GTK takes the class from argv[0], which is
  // "-c" for `python3 -c`, while GLib.set_prgname changes the instance)
  // names nothing.
  static std::string classNameOf(const TopLevel& window);

 private:
  TopLevels& topLevels_;
  session::LazySession& session_;
  struct Launch {
    uint64_t startTime;
    session::DesktopEntry entry;
    std::chrono::steady_clock::time_point at;
  };
  using Launches = std::map<pid_t, Launch>;
  static LaunchedFrom launchOf(pid_t pid, const session::ProcessInfo& process, const Launches& launches, pid_t* leader);

  std::mutex lock_;  // guards last_, regular_ and launches_
  std::shared_ptr<const Model> last_;
  // Processes seen as regular applications, with their start times (a
  // reused pid is someone else).
  std::map<pid_t, uint64_t> regular_;
  // The processes the agent launched from entries, by pid.
  Launches launches_;
};

}  // namespace vantor::x11
