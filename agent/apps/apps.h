#pragma once
// Running applications: the list, the frontmost one, the one a request
// names, and their JSON form.

#include <optional>
#include <vector>

#include "core/agent.h"
#include "core/json.h"
#include "platform/workspace.h"

namespace vantor {

// Read on the main thread.
std::optional<RunningApp> frontmostApp(Agent& agent);
// Every running application, all activation policies, in the workspace's
// order. Read on the main thread.
std::vector<RunningApp> runningApps(Agent& agent);

// name, bundleId, pid, active, hidden; absent texts are empty strings.
Json appJSON(const RunningApp& app);

// By "pid" (a stale pid falls through), else by "bundleId" (which ends the
// search either way), else by "name" or "app": exact name, then bundle
// file name, then name prefix, case-insensitively, over regular
// applications only.
std::optional<RunningApp> findRunning(Agent& agent, const Json& params);

// The frontmost application with its main window and, when accessibility
// is trusted, its focused window; {"app": null} when there is none.
Json frontmostJSON(Agent& agent);

// The "apps" and "frontmost" commands.
Json appsCommand(Agent& agent, const Json& params, const Job& job);
Json frontmostCommand(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
