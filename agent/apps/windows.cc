#include "apps/windows.h"

#include <cmath>
#include <set>

#include "core/params.h"
#include "display/displays.h"
#include "display/geometry.h"

namespace vantor {
namespace {

constexpr int64_t kDefaultLimit = 80;
constexpr double kInvisibleAlpha = 0.05;
constexpr double kMainWindowMinSize = 50;
constexpr double kOverlayInset = 2;

const Json* member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A number as an integer (truncated); none when missing, not a number or
// out of range.
std::optional<int64_t> integerOf(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  const double d = std::trunc(v->get<double>());
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool isOverlay(Agent& agent, const Rect& window) {
  DisplayService& d = agent.platform.displays();
  for (uint32_t id : activeDisplays(agent)) {
    const Rect shrunk = d.displayBounds(id).inset(kOverlayInset, kOverlayInset);
    if (window.width() >= shrunk.width() && window.height() >= shrunk.height()) return true;
  }
  return false;
}

}  // namespace

std::vector<WindowInfo> windowInfos(Agent& agent) {
  auto list = agent.platform.windows().windowList(WindowService::kOnScreenOnly | WindowService::kExcludeDesktopElements);
  return list ? std::move(*list) : std::vector<WindowInfo>{};
}

Json windowJSON(Agent& agent, const WindowInfo& info) {
  const int64_t pid = info.ownerPid.value_or(0);
  Json out{{"windowId", info.number.value_or(0)},
           {"pid", pid},
           {"app", info.ownerName.value_or("")},
           {"title", info.name.value_or("")},
           {"layer", info.layer.value_or(0)}};
  if (info.bounds) out["bounds"] = rectJSON(*info.bounds);
  // A pid outside the process-id range names no running process.
  if (pid > 0 && pid <= INT32_MAX) {
    if (const auto app = agent.platform.workspace().runningApplication(static_cast<pid_t>(pid)))
      out["bundleId"] = app->bundleId.value_or("");
  }
  return out;
}

bool isMainWindowOf(const WindowInfo& info, pid_t pid) {
  if (info.ownerPid != pid || info.layer != 0 || !info.bounds) return false;
  return info.bounds->width() > kMainWindowMinSize && info.bounds->height() > kMainWindowMinSize;
}

std::optional<WindowInfo> mainWindowInfo(Agent& agent, pid_t pid) {
  for (WindowInfo& info : windowInfos(agent))
    if (isMainWindowOf(info, pid)) return std::move(info);
  return std::nullopt;
}

Json windowAt(Agent& agent, const Json& params, const Job&) {
  const Point at = point(params);
  std::set<int64_t> ignored;
  if (const Json* ids = member(params, "ignoreWindowIds"); ids && ids->is_array())
    for (const Json& id : *ids)
      if (const auto n = integerOf(&id)) ignored.insert(*n);

  for (const WindowInfo& info : windowInfos(agent)) {
    if (ignored.count(info.number.value_or(0))) continue;
    if (info.alpha && *info.alpha < kInvisibleAlpha) continue;
    if (!info.bounds || !info.bounds->contains(at)) continue;
    const bool normal = info.layer.value_or(0) == 0;
    if (!normal && isOverlay(agent, *info.bounds)) continue;
    return Json{{"window", windowJSON(agent, info)}};
  }
  return Json{{"window", nullptr}};
}

Json windowsCommand(Agent& agent, const Json& params, const Job&) {
  int64_t limit = kDefaultLimit;
  // A negative limit lists nothing; one beyond the integer range (or not
  // finite) is no limit the host meant, so the default stands.
  if (num(params, "limit")) limit = std::max<int64_t>(0, int_(params, "limit").value_or(kDefaultLimit));
  Json out = Json::array();
  for (const WindowInfo& info : windowInfos(agent)) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(windowJSON(agent, info));
  }
  return Json{{"windows", out}};
}

}  // namespace vantor
