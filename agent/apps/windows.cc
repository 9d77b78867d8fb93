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

const Json* member(const Json& info, const char* key) {
  if (!info.is_object()) return nullptr;
  const auto it = info.find(key);
  return it == info.end() ? nullptr : &*it;
}

// A number member as an integer (truncated, as a platform number read as
// an integer would be); none when missing, not a number or out of range.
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

std::string textOf(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

bool isOverlay(Agent& agent, const Rect& window) {
  DisplayService& d = agent.platform.displays();
  for (uint32_t id : activeDisplays(agent)) {
    const Rect shrunk = d.displayBounds(id).inset(kOverlayInset, kOverlayInset);
    if (window.width() >= shrunk.width() && window.height() >= shrunk.height()) return true;
  }
  return false;
}

}  // namespace

Json windowInfos(Agent& agent) {
  const auto list =
      agent.platform.windows().windowList(WindowService::kOnScreenOnly | WindowService::kExcludeDesktopElements);
  if (!list || !list->is_array()) return Json::array();
  for (const Json& entry : *list)
    if (!entry.is_object()) return Json::array();
  return *list;
}

std::optional<Rect> windowBounds(const Json& info) {
  const Json* b = member(info, "kCGWindowBounds");
  if (!b || !b->is_object()) return std::nullopt;
  double v[4];
  const char* keys[] = {"X", "Y", "Width", "Height"};
  for (int i = 0; i < 4; ++i) {
    const Json* n = member(*b, keys[i]);
    if (!n || !n->is_number()) return std::nullopt;
    v[i] = n->get<double>();
  }
  return Rect::make(v[0], v[1], v[2], v[3]);
}

Json windowJSON(Agent& agent, const Json& info) {
  const int64_t pid = integerOf(member(info, "kCGWindowOwnerPID")).value_or(0);
  Json out{{"windowId", integerOf(member(info, "kCGWindowNumber")).value_or(0)},
           {"pid", pid},
           {"app", textOf(member(info, "kCGWindowOwnerName"))},
           {"title", textOf(member(info, "kCGWindowName"))},
           {"layer", integerOf(member(info, "kCGWindowLayer")).value_or(0)}};
  if (const auto b = windowBounds(info)) out["bounds"] = rectJSON(*b);
  // A pid outside the process-id range names no running process.
  if (pid > 0 && pid <= INT32_MAX) {
    if (const auto app = agent.platform.workspace().runningApplication(static_cast<pid_t>(pid)))
      out["bundleId"] = app->bundleId.value_or("");
  }
  return out;
}

bool isMainWindowOf(const Json& info, pid_t pid) {
  const auto owner = integerOf(member(info, "kCGWindowOwnerPID"));
  const Json* layer = member(info, "kCGWindowLayer");
  if (!owner || *owner != pid || !layer || !layer->is_number() || layer->get<double>() != 0) return false;
  const auto b = windowBounds(info);
  return b && b->width() > kMainWindowMinSize && b->height() > kMainWindowMinSize;
}

std::optional<Json> mainWindowInfo(Agent& agent, pid_t pid) {
  for (const Json& info : windowInfos(agent))
    if (isMainWindowOf(info, pid)) return info;
  return std::nullopt;
}

Json windowAt(Agent& agent, const Json& params, const Job&) {
  const Point at = point(params);
  std::set<int64_t> ignored;
  if (const Json* ids = member(params, "ignoreWindowIds"); ids && ids->is_array())
    for (const Json& id : *ids)
      if (const auto n = integerOf(&id)) ignored.insert(*n);

  for (const Json& info : windowInfos(agent)) {
    if (ignored.count(integerOf(member(info, "kCGWindowNumber")).value_or(0))) continue;
    const Json* alpha = member(info, "kCGWindowAlpha");
    if (alpha && alpha->is_number() && alpha->get<double>() < kInvisibleAlpha) continue;
    const auto bounds = windowBounds(info);
    if (!bounds || !bounds->contains(at)) continue;
    const Json* layer = member(info, "kCGWindowLayer");
    const bool normal = !layer || !layer->is_number() || layer->get<double>() == 0;
    if (!normal && isOverlay(agent, *bounds)) continue;
    return Json{{"window", windowJSON(agent, info)}};
  }
  return Json{{"window", nullptr}};
}

Json windowsCommand(Agent& agent, const Json& params, const Job&) {
  int64_t limit = kDefaultLimit;
  // A negative limit lists nothing; one beyond the integer range (or not
  // finite) is no limit the host meant, so the default stands.
  if (num(params, "limit")) limit = std::max<int64_t>(0, int_(params, "limit").value_or(kDefaultLimit));
  const Json list = windowInfos(agent);
  Json out = Json::array();
  for (const Json& info : list) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(windowJSON(agent, info));
  }
  return Json{{"windows", out}};
}

}  // namespace vantor
