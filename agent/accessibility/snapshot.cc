#include <algorithm>
#include <deque>
#include <set>

#include "accessibility/commands.h"
#include "accessibility/node.h"
#include "accessibility/readers.h"
#include "apps/apps.h"
#include "core/params.h"
#include "display/displays.h"
#include "display/geometry.h"

namespace vantor {
namespace {

constexpr float kMessagingTimeoutSeconds = 0.25f;
constexpr size_t kMaxChildren = 400;
constexpr size_t kMaxMenuBarItems = 40;

const std::set<std::string>& skipSubtreeRoles() {
  static const std::set<std::string> roles = {"AXMenu"};
  return roles;
}

int64_t clamped(const Json& params, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  return std::clamp(int_(params, key).value_or(fallback), lo, hi);
}

bool namesTarget(const Json& params) {
  for (const char* key : {"pid", "bundleId", "name", "app"})
    if (params.is_object() && params.contains(key)) return true;
  return false;
}

struct Item {
  AXElementRef element;
  int64_t depth;
  int64_t parent;
  bool underOffscreen;
  bool isRoot;
};

bool offscreenFrame(const std::optional<Rect>& frame, const Rect& desktop) {
  if (!frame || !(frame->size.width > 0) || !(frame->size.height > 0)) return false;
  return !frame->intersects(desktop);
}

// A menu below the roots is open when its items are on the desktop: GTK
// keeps an open menu's items under its item in the window, and places
// them far off the screen while it is closed.
bool openMenu(AccessibilityService& ax, const AXElementRef& menu, const Rect& desktop) {
  constexpr size_t kItemsLooked = 4;
  std::vector<AXElementRef> items = axChildren(ax, menu);
  if (items.size() > kItemsLooked) items.resize(kItemsLooked);
  for (const AXElementRef& item : items) {
    const auto frame = axFrame(ax, item);
    if (frame && frame->size.width > 0 && frame->size.height > 0 && frame->intersects(desktop)) return true;
  }
  return false;
}

bool hasPress(const std::vector<std::string>& actions) {
  return std::find(actions.begin(), actions.end(), "AXPress") != actions.end();
}

}  // namespace

Json axSnapshot(Agent& agent, const Json& params) {
  if (!agent.platform.permissions().accessibilityTrusted())
    throw HelperError(code::kPermission, "Accessibility permission is off");
  std::optional<RunningApp> target;
  if (namesTarget(params)) {
    target = findRunning(agent, params);
    if (!target) throw HelperError(code::kNotFound, "the app is not running");
  } else {
    target = frontmostApp(agent);
    if (!target) throw HelperError(code::kNotFound, "no frontmost app");
  }
  const size_t maxNodes = static_cast<size_t>(clamped(params, "maxNodes", 600, 10, 5000));
  const int64_t maxDepth = clamped(params, "maxDepth", 40, 2, 80);
  const int64_t budgetMicros = clamped(params, "timeoutMs", 1500, 100, 10000) * 1000;
  const size_t offscreenCap = static_cast<size_t>(clamped(params, "offscreenCap", 120, 0, 1000));
  const bool menuBar = bool_(params, "menuBar").value_or(false);

  AccessibilityService& ax = agent.platform.accessibility();
  const AXElementRef app = ax.createApplication(target->pid);
  ax.setMessagingTimeout(app, kMessagingTimeoutSeconds);
  agent.refs.beginGroup();

  // An application that does not answer is not an empty one: its reply says
  // truncated, so the host knows it saw less than there is.
  bool unanswered = false;
  auto noteUnanswered = [&](const AXResult& r) {
    if (r.code == axerr::kCannotComplete) unanswered = true;
  };
  AXElementRef window;
  {
    const AXResult focused = ax.copyAttributeValue(app, "AXFocusedWindow");
    noteUnanswered(focused);
    if (const auto* e = focused.ok() ? std::get_if<AXElementRef>(&focused.value.v) : nullptr) window = *e;
  }
  if (!window) window = axElement(ax, app, "AXMainWindow");
  if (!window) {
    if (const auto windows = axValue(ax, app, "AXWindows"))
      if (const auto* list = std::get_if<AXList>(&windows->v); list && !list->empty())
        if (const auto* first = std::get_if<AXElementRef>(&list->front().v)) window = *first;
  }
  std::deque<Item> queue;
  if (window) queue.push_back({window, 0, -1, false, true});
  for (const AXElementRef& child : axChildren(ax, app)) {
    const std::string role = axString(ax, child, "AXRole").value_or("");
    if (role == "AXMenu" || role == "AXPopover" || role == "AXSheet") queue.push_back({child, 0, -1, false, true});
  }
  const AXElementRef menuBarElement = menuBar ? axElement(ax, app, "AXMenuBar") : nullptr;
  const Rect desktop = desktopBounds(agent);

  Clock& clock = agent.platform.clock();
  const int64_t start = clock.nowMicros();
  Json nodes = Json::array();
  size_t offscreenCount = 0;
  bool depthLimited = false;
  bool truncated = false;
  while (!queue.empty()) {
    if (nodes.size() >= maxNodes || clock.nowMicros() - start > budgetMicros) {
      truncated = true;
      break;
    }
    Item item = std::move(queue.front());
    queue.pop_front();
    const AXResult roleRead = ax.copyAttributeValue(item.element, "AXRole");
    noteUnanswered(roleRead);
    const std::string role = roleRead.ok() ? stringOf(roleRead.value).value_or("") : "";
    if (!item.isRoot && skipSubtreeRoles().count(role)) {
      // An open menu is a root, as it would be as a window of its own.
      if (openMenu(ax, item.element, desktop)) queue.push_back({item.element, 0, -1, false, true});
      continue;
    }

    int frameCode = 0;
    const auto frame = axFrame(ax, item.element, &frameCode);
    // An application that has not placed an element yet (a browser's page
    // just loaded) answers that it cannot tell.
    if (frameCode == axerr::kCannotComplete) unanswered = true;
    const bool offscreen = item.underOffscreen || offscreenFrame(frame, desktop);
    int64_t childParent = item.parent;
    if (offscreen) {
      if (offscreenCount >= offscreenCap) continue;
      if (hasPress(axActions(ax, item.element))) {
        nodes.push_back(axNodeJSON(agent, item.element, item.depth, item.parent, true));
        ++offscreenCount;
      }
    } else {
      childParent = static_cast<int64_t>(nodes.size());
      nodes.push_back(axNodeJSON(agent, item.element, item.depth, item.parent, false));
    }
    if (item.depth >= maxDepth) {
      depthLimited = true;
      continue;
    }
    int childrenCode = 0;
    std::vector<AXElementRef> children = axChildren(ax, item.element, &childrenCode);
    if (childrenCode == axerr::kCannotComplete) unanswered = true;
    if (children.size() > kMaxChildren) children.resize(kMaxChildren);
    for (AXElementRef& child : children)
      queue.push_back({std::move(child), item.depth + 1, childParent, offscreen, false});
  }
  if (!truncated) truncated = depthLimited || unanswered;

  if (menuBarElement) {
    std::vector<AXElementRef> items = axChildren(ax, menuBarElement);
    if (items.size() > kMaxMenuBarItems) items.resize(kMaxMenuBarItems);
    for (const AXElementRef& item : items) {
      if (nodes.size() >= maxNodes + kMaxMenuBarItems) break;
      Json node = axNodeJSON(agent, item, 0, -1, false);
      node["menuBar"] = true;
      nodes.push_back(std::move(node));
    }
  }

  Json reply = appJSON(*target);
  if (window) {
    Json w{{"title", axString(ax, window, "AXTitle").value_or("")}};
    if (const auto frame = axFrame(ax, window)) w["frame"] = rectJSON(*frame);
    reply["window"] = std::move(w);
  } else {
    reply["window"] = nullptr;
  }
  reply["nodes"] = std::move(nodes);
  reply["truncated"] = truncated;
  reply["elapsedMs"] = (clock.nowMicros() - start) / 1000;
  return reply;
}

Json axSnapshotCommand(Agent& agent, const Json& params, const Job&) { return axSnapshot(agent, params); }

}  // namespace vantor
