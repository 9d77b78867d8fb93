#include "platform/x11/app_model.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace vantor::x11 {
namespace {

// How long a launch that has ended is remembered while nothing of it shows:
// longer than a launch waits for its window.
constexpr std::chrono::seconds kLaunchMemory{60};

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Iconifying a window does not change what kind of application owns it.
bool isApplicationWindow(const TopLevel& t) {
  return !t.overrideRedirect && (t.viewable || t.iconic || t.stateHidden) &&
         (t.kind == WindowKind::Normal || t.kind == WindowKind::Dialog);
}

const session::DesktopEntry* AppModel::match(const std::vector<session::DesktopEntry>& entries, const session::ProcessInfo& process,
                                    const std::vector<const TopLevel*>& windows, LaunchedFrom launched) {
  // 1. The agent started this very process from an entry: whatever its
  //    windows say (a launcher's or a Java runtime's WM_CLASS), it is that.
  if (launched.entry && launched.itself) return launched.entry;
  // An interpreter's or launcher's entry (python3.11, env, flatpak) would
  // name every program it runs after itself: it never names one.
  auto eligible = [](const session::DesktopEntry& e) { return !session::DesktopEntries::isLauncher(e.program); };
  // 2. The GTK application id is the desktop-file id by convention.
  for (const TopLevel* w : windows)
    if (!w->gtkApplicationId.empty())
      for (const session::DesktopEntry& e : entries)
        if (e.id == w->gtkApplicationId && eligible(e)) return &e;
  // 3. StartupWMClass names the WM_CLASS class (or instance) exactly.
  for (const TopLevel* w : windows)
    for (const session::DesktopEntry& e : entries)
      if (!e.startupWMClass.empty() && (e.startupWMClass == w->wmClass || e.startupWMClass == w->wmInstance) &&
          eligible(e))
        return &e;
  // 4. The desktop-file id equals the WM_CLASS instance or class, ignoring
  //    case ("gtk3-widget-factory" / "Gtk3-widget-factory").
  for (const TopLevel* w : windows)
    for (const session::DesktopEntry& e : entries)
      if ((sameIgnoringCase(e.id, w->wmInstance) || sameIgnoringCase(e.id, w->wmClass)) && eligible(e)) return &e;
  // 5. A process started by one the agent launched (past a wrapper
  //    script) is its entry's, unless its own windows named another
  //    above (a browser it opened).
  if (launched.entry) return launched.entry;
  // 6. The program Exec runs is the process's program. Only a guess, so a
  //    NoDisplay entry (a helper's, an interpreter's) is not trusted with it.
  for (const session::DesktopEntry& e : entries)
    if (!e.program.empty() && !e.noDisplay && eligible(e) &&
        (e.program == process.program || e.program == process.argv0))
      return &e;
  return nullptr;
}

void AppModel::launched(pid_t pid, const session::DesktopEntry& entry) {
  const auto stat = session::processStat(pid);
  if (!stat) return;  // gone already: nothing of it will show
  std::lock_guard<std::mutex> guard(lock_);
  launches_[pid] = Launch{stat->startTime, entry, std::chrono::steady_clock::now()};
}

LaunchedFrom AppModel::launchOf(pid_t pid, const session::ProcessInfo& process, const Launches& launches, pid_t* leader) {
  if (launches.empty()) return {};
  if (const auto it = launches.find(pid); it != launches.end() && it->second.startTime == process.startTime) {
    *leader = pid;
    return {&it->second.entry, true};
  }
  // The launched process leads a session of its own, which what it starts
  // stays in even when it exits first. Its pid is not reused while that
  // session has a member, so the session id alone tells.
  const auto session = launches.find(process.session);
  if (session != launches.end() && session->second.startTime <= process.startTime) {
    *leader = process.session;
    return {&session->second.entry, false};
  }
  // A process that made a session of its own: by its parents.
  const auto ancestor = session::nearestAncestor(process.parent, [&](pid_t p, const session::ProcessStat& stat) {
    const auto it = launches.find(p);
    return it != launches.end() && it->second.startTime == stat.startTime;
  });
  if (!ancestor) return {};
  *leader = *ancestor;
  return {&launches.at(*ancestor).entry, false};
}

std::string AppModel::classNameOf(const TopLevel& window) {
  auto aName = [](const std::string& s) { return !s.empty() && s[0] != '-'; };
  if (aName(window.wmClass)) return window.wmClass;
  if (aName(window.wmInstance)) return window.wmInstance;
  return "";
}

std::string AppModel::nameOf(const session::DesktopEntry* entry, const std::vector<const TopLevel*>& windows,
                             const session::ProcessInfo& process) {
  if (entry) return entry->name;
  for (const TopLevel* w : windows)
    if (std::string name = classNameOf(*w); !name.empty()) return name;
  return process.program;
}

std::shared_ptr<const Model> AppModel::build(bool withRegistry) {
  auto scan = topLevels_.scan(true);
  if (!scan) return nullptr;
  auto model = std::make_shared<Model>();
  model->scan = std::move(*scan);
  model->madeAt = std::chrono::steady_clock::now();

  std::map<pid_t, std::vector<const TopLevel*>> windowsOf;
  for (const TopLevel& t : model->scan.windows)
    if (t.pid) windowsOf[*t.pid].push_back(&t);
  if (withRegistry)
    for (pid_t pid : session_.get().applicationPids()) windowsOf[pid];

  const auto entries = session_.get().desktopEntries();
  std::map<pid_t, uint64_t> seenRegular;
  Launches launches;
  {
    std::lock_guard<std::mutex> guard(lock_);
    seenRegular = regular_;
    // A launch whose pid now names another process ended long ago: the
    // pid was free, so its session had no member left.
    for (auto it = launches_.begin(); it != launches_.end();) {
      const auto stat = session::processStat(it->first);
      it = stat && stat->startTime != it->second.startTime ? launches_.erase(it) : std::next(it);
    }
    launches = launches_;
  }
  std::set<pid_t> launchesInUse;
  struct Found {
    uint64_t startTime;
    RunningApp app;
  };
  std::vector<Found> found;
  const pid_t self = getpid();
  for (const auto& [pid, windows] : windowsOf) {
    if (pid == self) continue;
    const auto process = session::processInfo(pid);
    if (!process) continue;  // exited since its window was listed
    RunningApp app;
    app.pid = pid;
    pid_t leader = 0;
    const LaunchedFrom launched = launchOf(pid, *process, launches, &leader);
    if (launched.entry) launchesInUse.insert(leader);
    const session::DesktopEntry* entry = match(*entries, *process, windows, launched);
    if (entry) {
      app.bundleId = entry->id;
      app.bundlePath = entry->path;
    }
    if (std::string name = nameOf(entry, windows, *process); !name.empty()) app.name = std::move(name);
    const bool applicationWindow =
        std::any_of(windows.begin(), windows.end(), [](const TopLevel* w) { return isApplicationWindow(*w); });
    // Once regular, regular while the process lives and owns a window: an
    // application that withdraws its only window (no window manager to
    // iconify it) is still the same kind of application.
    const bool wasRegular = !windows.empty() && seenRegular.count(pid) && seenRegular.at(pid) == process->startTime;
    if (applicationWindow || wasRegular || (entry && !entry->noDisplay))
      app.policy = ActivationPolicy::Regular;
    else if (!windows.empty())
      app.policy = ActivationPolicy::Accessory;
    else
      app.policy = ActivationPolicy::Prohibited;
    app.active = std::any_of(windows.begin(), windows.end(),
                             [&](const TopLevel* w) { return w->client == model->scan.activeClient; }) &&
                 model->scan.activeClient != 0;
    // Hidden: it has top-level windows of its own (popups aside) and none
    // of them is on screen.
    bool anyOwn = false, anyShown = false;
    for (const TopLevel* w : windows) {
      if (w->overrideRedirect) continue;
      anyOwn = true;
      if (w->viewable && !w->iconic && !w->stateHidden) anyShown = true;
    }
    app.hidden = anyOwn && !anyShown;
    found.push_back({process->startTime, std::move(app)});
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::map<pid_t, uint64_t> regular;
    for (const Found& f : found)
      if (f.app.policy == ActivationPolicy::Regular) regular[f.app.pid] = f.startTime;
    regular_ = std::move(regular);
    // Forgotten once it has ended and nothing of it is an application any
    // more, after giving what it starts time to show a window.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = launches_.begin(); it != launches_.end();) {
      const auto stat = session::processStat(it->first);
      const bool alive = stat && stat->startTime == it->second.startTime;
      const bool forget = !alive && !launchesInUse.count(it->first) && now - it->second.at > kLaunchMemory;
      it = forget ? launches_.erase(it) : std::next(it);
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.startTime != b.startTime ? a.startTime < b.startTime : a.app.pid < b.app.pid;
  });
  for (Found& f : found) {
    model->indexOfPid[f.app.pid] = model->apps.size();
    model->apps.push_back(std::move(f.app));
  }
  std::lock_guard<std::mutex> guard(lock_);
  last_ = model;
  return model;
}

std::shared_ptr<const Model> AppModel::recent(std::chrono::milliseconds maxAge) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (last_ && std::chrono::steady_clock::now() - last_->madeAt < maxAge) return last_;
  }
  return build();
}

}  // namespace vantor::x11
