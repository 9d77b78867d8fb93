#include "platform/x11/app_model.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace vantor::x11 {
namespace {

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool sameIgnoringCase(const std::string& a, const std::string& b) {
  return !a.empty() && a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

// Iconifying a window does not change what kind of application owns it.
bool isApplicationWindow(const TopLevel& t) {
  return !t.overrideRedirect && (t.viewable || t.iconic || t.stateHidden) &&
         (t.kind == WindowKind::Normal || t.kind == WindowKind::Dialog);
}

std::optional<ProcessInfo> processInfo(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string stat = readFile(dir + "/stat");
  // The command name is in parentheses and may itself hold spaces and
  // parentheses: fields resume after the last ')'.
  const size_t close = stat.rfind(')');
  const size_t open = stat.find('(');
  if (close == std::string::npos || open == std::string::npos) return std::nullopt;
  std::stringstream fields(stat.substr(close + 1));
  std::string field;
  ProcessInfo info;
  for (int i = 3; fields >> field; ++i) {
    if (i == 3 && field == "Z") return std::nullopt;  // exited, not yet reaped
    if (i == 22) {
      info.startTime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  const std::string cmdline = readFile(dir + "/cmdline");
  info.argv0 = baseName(cmdline.substr(0, cmdline.find('\0')));
  char exe[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string path = exe;
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    info.program = baseName(path);
  }
  if (info.program.empty()) info.program = info.argv0;
  if (info.program.empty()) info.program = stat.substr(open + 1, close - open - 1);
  return info;
}

const DesktopEntry* AppModel::match(const std::vector<DesktopEntry>& entries, const ProcessInfo& process,
                                    const std::vector<const TopLevel*>& windows) {
  // An interpreter's or launcher's entry (python3.11, env, flatpak) would
  // name every program it runs after itself: it never names one.
  auto eligible = [](const DesktopEntry& e) { return !DesktopEntries::isLauncher(e.program); };
  // 1. The GTK application id is the desktop-file id by convention.
  for (const TopLevel* w : windows)
    if (!w->gtkApplicationId.empty())
      for (const DesktopEntry& e : entries)
        if (e.id == w->gtkApplicationId && eligible(e)) return &e;
  // 2. StartupWMClass names the WM_CLASS class (or instance) exactly.
  for (const TopLevel* w : windows)
    for (const DesktopEntry& e : entries)
      if (!e.startupWMClass.empty() && (e.startupWMClass == w->wmClass || e.startupWMClass == w->wmInstance) &&
          eligible(e))
        return &e;
  // 3. The desktop-file id equals the WM_CLASS instance or class, ignoring
  //    case ("gtk3-widget-factory" / "Gtk3-widget-factory").
  for (const TopLevel* w : windows)
    for (const DesktopEntry& e : entries)
      if ((sameIgnoringCase(e.id, w->wmInstance) || sameIgnoringCase(e.id, w->wmClass)) && eligible(e)) return &e;
  // 4. The program Exec runs is the process's program. Only a guess, so a
  //    NoDisplay entry (a helper's, an interpreter's) is not trusted with it.
  for (const DesktopEntry& e : entries)
    if (!e.program.empty() && !e.noDisplay && eligible(e) &&
        (e.program == process.program || e.program == process.argv0))
      return &e;
  return nullptr;
}

std::string AppModel::classNameOf(const TopLevel& window) {
  auto aName = [](const std::string& s) { return !s.empty() && s[0] != '-'; };
  if (aName(window.wmClass)) return window.wmClass;
  if (aName(window.wmInstance)) return window.wmInstance;
  return "";
}

std::string AppModel::nameOf(const DesktopEntry* entry, const std::vector<const TopLevel*>& windows,
                             const ProcessInfo& process) {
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
  {
    std::lock_guard<std::mutex> guard(lock_);
    seenRegular = regular_;
  }
  struct Found {
    uint64_t startTime;
    RunningApp app;
  };
  std::vector<Found> found;
  const pid_t self = getpid();
  for (const auto& [pid, windows] : windowsOf) {
    if (pid == self) continue;
    const auto process = processInfo(pid);
    if (!process) continue;  // exited since its window was listed
    RunningApp app;
    app.pid = pid;
    const DesktopEntry* entry = match(*entries, *process, windows);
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
