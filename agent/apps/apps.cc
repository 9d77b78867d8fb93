#include "apps/apps.h"

#include <cmath>
#include <string>

#include "accessibility/readers.h"
#include "text/text.h"
#include "apps/windows.h"
#include "core/params.h"
#include "display/geometry.h"

namespace vantor {
namespace {

constexpr float kFocusedWindowTimeoutSeconds = 0.3f;

// The bundle's file name without its extension ("/a/b/gedit.desktop" ->
// "gedit").
std::string bundleFileName(const RunningApp& app) {
  if (!app.bundlePath) return "";
  std::string name = *app.bundlePath;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (const auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

bool isRegular(const RunningApp& app) { return app.policy == ActivationPolicy::Regular; }

}  // namespace

std::optional<RunningApp> frontmostApp(Agent& agent) {
  return agent.onMain([&] { return agent.platform.workspace().frontmostApplication(); });
}

std::vector<RunningApp> runningApps(Agent& agent) {
  return agent.onMain([&] { return agent.platform.workspace().runningApplications(); });
}

Json appJSON(const RunningApp& app) {
  return Json{{"name", app.name.value_or("")},
              {"bundleId", app.bundleId.value_or("")},
              {"pid", static_cast<int64_t>(app.pid)},
              {"active", app.active},
              {"hidden", app.hidden}};
}

std::optional<RunningApp> findRunning(Agent& agent, const Json& params) {
  WorkspaceService& ws = agent.platform.workspace();
  if (const auto pid = num(params, "pid")) {
    // A pid that is not finite or outside the process-id range names no
    // process, like any other stale pid.
    const double t = std::trunc(*pid);
    if (std::isfinite(t) && t > 0 && t <= 2147483647.0)
      if (auto app = ws.runningApplication(static_cast<pid_t>(t))) return app;
  }
  if (const auto bundleId = str(params, "bundleId")) {
    auto matches = ws.runningApplications(*bundleId);
    if (matches.empty()) return std::nullopt;
    return matches.front();
  }
  auto needle = str(params, "name");
  if (!needle) needle = str(params, "app");
  if (!needle) return std::nullopt;
  const std::string want = text::foldName(*needle);

  std::vector<RunningApp> candidates;
  for (RunningApp& app : runningApps(agent))
    if (isRegular(app)) candidates.push_back(std::move(app));
  std::vector<std::string> names;
  for (const RunningApp& app : candidates) names.push_back(text::foldName(app.name.value_or("")));

  for (size_t i = 0; i < candidates.size(); ++i)
    if (names[i] == want) return candidates[i];
  for (const RunningApp& app : candidates)
    if (text::foldName(bundleFileName(app)) == want) return app;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (names[i].compare(0, want.size(), want) == 0) return candidates[i];
  return std::nullopt;
}

Json frontmostJSON(Agent& agent) {
  const auto app = frontmostApp(agent);
  if (!app) return Json{{"app", nullptr}};
  Json out = appJSON(*app);
  if (const auto info = mainWindowInfo(agent, app->pid)) out["window"] = windowJSON(agent, *info);

  if (agent.platform.permissions().accessibilityTrusted()) {
    AccessibilityService& ax = agent.platform.accessibility();
    if (AXElementRef element = ax.createApplication(app->pid)) {
      ax.setMessagingTimeout(element, kFocusedWindowTimeoutSeconds);
      if (AXElementRef window = axElement(ax, element, "AXFocusedWindow")) {
        Json focused{{"title", axString(ax, window, "AXTitle").value_or("")}};
        if (const auto frame = axFrame(ax, window)) focused["bounds"] = rectJSON(*frame);
        out["focusedWindow"] = focused;
      }
    }
  }
  return out;
}

Json appsCommand(Agent& agent, const Json&, const Job&) {
  Json list = Json::array();
  for (const RunningApp& app : runningApps(agent))
    if (isRegular(app)) list.push_back(appJSON(app));
  return Json{{"apps", list}};
}

Json frontmostCommand(Agent& agent, const Json&, const Job&) { return frontmostJSON(agent); }

}  // namespace vantor
