#include "platform/x11/workspace.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <thread>

#include "platform/atspi/java_bridge.h"
#include "text/text.h"

extern char** environ;

namespace vantor::x11 {
namespace {

// A lookup by pid right after a window list (one per listed window) reuses
// that list's model instead of reading the server again.
constexpr std::chrono::milliseconds kLookupReuse{500};
// How often a launch looks for the new window.
constexpr std::chrono::milliseconds kLaunchPoll{20};
// A launcher that exits at once with success may have handed off to
// another process (a single-instance application, a wrapper): how long its
// window is awaited after that.
constexpr std::chrono::milliseconds kHandOffGrace{3000};
// How long activation waits for the window manager to show the change;
// the caller's frontmost poll covers a slower one.
constexpr std::chrono::milliseconds kActivateWait{500};
constexpr int kEndGraceMillis = 1000;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<RunningApp> X11Workspace::frontmostApplication() {
  const auto model = model_.build();
  if (!model) return std::nullopt;
  for (const RunningApp& app : model->apps)
    if (app.active) return app;
  return std::nullopt;
}

std::vector<RunningApp> X11Workspace::runningApplications() {
  const auto model = model_.build();
  return model ? model->apps : std::vector<RunningApp>{};
}

std::optional<RunningApp> X11Workspace::runningApplication(pid_t pid) {
  // A cheap liveness test: this runs once per listed window.
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  auto model = model_.recent(kLookupReuse);
  if (model && !model->find(pid)) model = model_.build();
  if (!model) return std::nullopt;
  if (const RunningApp* app = model->find(pid)) return *app;
  return std::nullopt;
}

std::vector<RunningApp> X11Workspace::runningApplications(const std::string& bundleId) {
  std::vector<RunningApp> out;
  const auto model = model_.build();
  if (!model) return out;
  for (const RunningApp& app : model->apps)
    if (app.bundleId && *app.bundleId == bundleId) out.push_back(app);
  return out;
}

std::optional<std::string> X11Workspace::applicationPath(const std::string& bundleId) {
  for (const session::DesktopEntry& e : *model_.session().desktopEntries())
    if (e.id == bundleId) return e.path;
  return std::nullopt;
}

std::optional<std::string> X11Workspace::legacyFullPath(const std::string& name) {
  // An entry by its displayed name, then a program of that name.
  const std::string want = text::foldName(name);
  for (const session::DesktopEntry& e : *model_.session().desktopEntries())
    if (text::foldName(e.name) == want) return e.path;
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return model_.session().findProgram(name);
}

std::optional<std::string> X11Workspace::homeFolder(const std::string& user) {
  if (user.empty())
    if (const char* home = getenv("HOME"); home && *home) return std::string(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = user.empty() ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
                               : getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

bool X11Workspace::fileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::optional<session::DesktopEntry> X11Workspace::entryAt(const std::string& path) {
  for (const session::DesktopEntry& e : *model_.session().desktopEntries())
    if (e.path == path) return e;
  return model_.session().loadDesktopEntry(path);
}

std::optional<BundleInfo> X11Workspace::bundle(const std::string& path) {
  const auto entry = entryAt(path);
  if (!entry) return std::nullopt;
  BundleInfo info;
  info.identifier = entry->id;
  info.name = entry->name;
  return info;
}

bool X11Workspace::activate(const Model& model, pid_t pid) {
  // Its front window of the kind a user works in, else any of its own
  // (not a popup's) that has a title; the toolkit's hidden helper windows
  // have none.
  const TopLevel* target = nullptr;
  for (const TopLevel& t : model.scan.windows)
    if (t.pid == pid && isApplicationWindow(t)) {
      target = &t;
      break;
    }
  if (!target)
    for (const TopLevel& t : model.scan.windows)
      if (t.pid == pid && !t.overrideRedirect && t.title && !t.title->empty() &&
          (t.kind == WindowKind::Normal || t.kind == WindowKind::Dialog)) {
        target = &t;
        break;
      }
  if (!target) return false;
  return model_.topLevels().activate(*target, model.scan.windowManager, kActivateWait);
}

OpenOutcome X11Workspace::openApplication(const std::string& path, int64_t timeoutMicros) {
  const auto entry = entryAt(path);
  OpenOutcome out;
  if (entry) {
    // An application already running from this entry is activated.
    if (const auto model = model_.build()) {
      for (const RunningApp& app : model->apps) {
        if ((app.bundlePath && *app.bundlePath == path) || (app.bundleId && *app.bundleId == entry->id)) {
          activate(*model, app.pid);
          out.app = app;
          return out;
        }
      }
    }
  }
  return launch(path, entry, timeoutMicros);
}

OpenOutcome X11Workspace::launch(const std::string& path, const std::optional<session::DesktopEntry>& entry,
                                 int64_t timeoutMicros) {
  OpenOutcome out;
  std::vector<std::string> argv;
  if (entry) {
    argv = model_.session().launchArguments(*entry);
    if (argv.empty()) {
      out.error = "the desktop entry " + path + " has no command line to run";
      return out;
    }
  } else if (isExecutableFile(path)) {
    argv = {path};
  } else {
    out.error = "cannot open " + path + ": not an application";
    return out;
  }

  // Applications of this entry that run already are not the one launched
  // (the hand-off rule below looks for a new one).
  std::set<pid_t> before;
  if (entry)
    if (const auto model = model_.build(false))
      for (const RunningApp& app : model->apps)
        if (app.bundleId && *app.bundleId == entry->id) before.insert(app.pid);

  const session::Spawned spawned = session::spawnApplication(argv, atspi::applicationEnvironment(environ));
  if (!spawned.pid) {
    out.error = spawned.error;
    return out;
  }
  const pid_t child = spawned.pid;
  if (entry) model_.launched(child, *entry);
  const std::string program = argv[0].substr(argv[0].rfind('/') + 1);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::microseconds(timeoutMicros);
  std::optional<std::chrono::steady_clock::time_point> exitedAt;

  while (true) {
    if (!exitedAt) {
      if (const auto end = session::endOf(child)) {
        // A failure is the reason, and it takes its process group along.
        if (*end != "exited with status 0") {
          kill(-child, SIGKILL);
          out.error = program + " " + *end;
          return out;
        }
        exitedAt = std::chrono::steady_clock::now();
      }
    }
    if (const auto model = model_.build(false)) {
      // Done once the new process, one it started, or a new process of the
      // same entry shows a window.
      const RunningApp* found = nullptr;
      for (const RunningApp& app : model->apps) {
        const bool ours = app.pid == child || session::descendsFrom(app.pid, child) ||
                          (entry && app.bundleId && *app.bundleId == entry->id && !before.count(app.pid));
        if (!ours) continue;
        const bool shows = std::any_of(model->scan.windows.begin(), model->scan.windows.end(),
                                       [&](const TopLevel& t) { return t.pid == app.pid && isApplicationWindow(t); });
        if (shows) {
          found = &app;
          break;
        }
      }
      if (found) {
        if (!exitedAt) reaper_.adopt(child);
        // Opened to be used: in front, as a user's launch would be.
        activate(*model, found->pid);
        out.app = *found;
        return out;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Ended without a window; unless what it started in its process group
    // (a wrapper script's application) is still coming up.
    if (exitedAt && now - *exitedAt >= kHandOffGrace && kill(-child, 0) != 0) return out;
    if (now >= deadline) {
      if (!exitedAt) session::endGroup(child, kEndGraceMillis);
      out.timedOut = true;
      return out;
    }
    std::this_thread::sleep_for(kLaunchPoll);
  }
}

}  // namespace vantor::x11
