#include "apps/open.h"

#include "apps/apps.h"
#include "core/params.h"

namespace vantor {
namespace {

const char* const kNoSuchApplication = "no such application";

// "~" and "~/x" in the user's home folder, "~name/x" in name's; a user
// that does not exist leaves the path as it is.
std::string expandTilde(WorkspaceService& ws, const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const size_t slash = path.find('/');
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const auto home = ws.homeFolder(user);
  if (!home) return path;
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string out = *home;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out + rest;
}

// The last path component without its extension ("/a/Files.desktop" ->
// "Files").
std::string displayStem(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
  if (const size_t dot = path.rfind('.'); dot != std::string::npos && dot > 0) path.resize(dot);
  return path;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<std::string> resolveAppURL(Agent& agent, const Json& params) {
  WorkspaceService& ws = agent.platform.workspace();
  if (const auto path = str(params, "path")) {
    const std::string expanded = expandTilde(ws, *path);
    if (ws.fileExists(expanded)) return expanded;
    return std::nullopt;
  }
  if (const auto bundleId = str(params, "bundleId"))
    return agent.onMain([&] { return ws.applicationPath(*bundleId); });
  auto name = str(params, "name");
  if (!name) name = str(params, "app");
  if (!name) return std::nullopt;

  if (const auto running = findRunning(agent, Json{{"name", *name}}); running && running->bundlePath)
    return running->bundlePath;
  const std::string extension = ws.bundleExtension();
  const std::string fileName = endsWith(*name, extension) ? *name : *name + extension;
  for (const std::string& folder : agent.onMain([&] { return ws.applicationFolders(); })) {
    const std::string candidate = folder + "/" + fileName;
    if (ws.fileExists(candidate)) return candidate;
  }
  return agent.onMain([&] { return ws.legacyFullPath(*name); });
}

Json resolveApp(Agent& agent, const Json& params, const Job&) {
  WorkspaceService& ws = agent.platform.workspace();
  const auto path = resolveAppURL(agent, params);
  if (!path) throw HelperError(code::kNotFound, kNoSuchApplication);
  const auto bundle = ws.bundle(*path);
  const std::string bundleId = bundle && bundle->identifier ? *bundle->identifier : "";
  std::string name = displayStem(*path);
  if (bundle && bundle->displayName)
    name = *bundle->displayName;
  else if (bundle && bundle->name)
    name = *bundle->name;
  Json out{{"path", *path}, {"bundleId", bundleId}, {"name", name}, {"running", false}};
  if (!bundleId.empty()) {
    const auto running = ws.runningApplications(bundleId);
    if (!running.empty()) {
      out["running"] = true;
      out["pid"] = static_cast<int64_t>(running.front().pid);
    }
  }
  return out;
}

Json openApp(Agent& agent, const Json& params, const Job& job) {
  WorkspaceService& ws = agent.platform.workspace();
  const auto path = resolveAppURL(agent, params);
  if (!path) throw HelperError(code::kNotFound, kNoSuchApplication);
  if (agent.dryRun) return dry(agent, "open_app " + *path, Json{{"path", *path}});

  const OpenOutcome outcome = ws.openApplication(*path, kLaunchTimeoutMicros);
  if (outcome.timedOut) throw HelperError(code::kTimeout, "the app did not start in 15 s");
  if (outcome.error) throw HelperError(code::kFailed, *outcome.error);
  if (!outcome.app) throw HelperError(code::kFailed, "the app did not start");
  const pid_t pid = outcome.app->pid;

  for (int round = 0; round < kFrontmostRounds; ++round) {
    if (const auto front = frontmostApp(agent); front && front->pid == pid) break;
    job.sleep(kFrontmostPollMs);
  }
  // The application as it is now (active, hidden), as far as it still runs.
  const RunningApp app = ws.runningApplication(pid).value_or(*outcome.app);
  Json out = appJSON(app);
  const auto front = frontmostApp(agent);
  out["frontmost"] = front && front->pid == pid;
  return out;
}

}  // namespace vantor
