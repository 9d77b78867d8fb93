#include "platform/x11/workspace.h"

#include <signal.h>

#include <cerrno>

namespace vantor::x11 {
namespace {

// A lookup by pid right after a window list (one per listed window) reuses
// that list's model instead of reading the server again.
constexpr std::chrono::milliseconds kLookupReuse{500};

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

}  // namespace vantor::x11
