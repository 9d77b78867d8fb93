#pragma once
// The window server's on-screen windows, front to back, and the window
// under a point. Needs no accessibility permission.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/agent.h"
#include "core/json.h"
#include "platform/geometry.h"
#include "platform/windows.h"

namespace vantor {

// On-screen windows without desktop elements, front to back; empty when
// the window server answers nothing.
std::vector<WindowInfo> windowInfos(Agent& agent);

// The window object; "bundleId" only while the owner process runs.
Json windowJSON(Agent& agent, const WindowInfo& info);

// The front window of pid on layer 0 larger than 50 x 50 points.
std::optional<WindowInfo> mainWindowInfo(Agent& agent, pid_t pid);
bool isMainWindowOf(const WindowInfo& info, pid_t pid);

// The "window_at" command.
Json windowAt(Agent& agent, const Json& params, const Job& job);
// The "windows" command.
Json windowsCommand(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
