#pragma once
// Resolving loosely named applications to a bundle, describing the bundle,
// and opening (launching or activating) it.

#include <optional>
#include <string>

#include "core/agent.h"
#include "core/json.h"

namespace vantor {

// The launch wait and the frontmost poll that follows it.
inline constexpr int64_t kLaunchTimeoutMicros = 15'000'000;
inline constexpr int kFrontmostRounds = 30;
inline constexpr double kFrontmostPollMs = 100;

// The bundle a request names by "path" (a leading "~" expanded), else by
// "bundleId", else by "name" or "app": a running application, then the
// application folders in order, then the platform's own lookup. Only the
// first of those keys present is used. Never fails.
std::optional<std::string> resolveAppURL(Agent& agent, const Json& params);

// "resolve_app": path, bundleId, name, running and (when running) pid;
// not_found when nothing resolves.
Json resolveApp(Agent& agent, const Json& params, const Job& job);

// "open_app" and "activate": launches or activates the application, waits
// for it, then polls up to three seconds for it to come to the front; the
// reply is its application object plus "frontmost".
Json openApp(Agent& agent, const Json& params, const Job& job);

}  // namespace vantor
