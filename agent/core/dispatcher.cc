#include "core/dispatcher.h"

#include <array>
#include <string_view>

#include "accessibility/commands.h"
#include "apps/apps.h"
#include "apps/open.h"
#include "apps/windows.h"
#include "capture/screenshot.h"
#include "core/status_commands.h"
#include "display/displays.h"
#include "input/keyboard.h"
#include "input/mouse.h"

namespace vantor {
namespace {

// In dispatch order. Rows are added here as their commands are built.
const CommandRow kCommands[] = {
    {"hello", hello, false},
    {"permissions", permissions, false},
    {"request_permission", requestPermission, false},
    {"displays", displaysCommand, false},
    {"cursor", cursor, false},
    {"frontmost", frontmostCommand, false},
    {"apps", appsCommand, false},
    {"windows", windowsCommand, false},
    {"window_at", windowAt, false},
    {"resolve_app", resolveApp, false},
    {"open_app", openApp, true},
    {"activate", openApp, true},
    {"mouse_move", mouseMove, true},
    {"click", click, true},
    {"mouse_down", mouseDown, true},
    {"mouse_up", mouseUp, true},
    {"drag", drag, true},
    {"scroll", scroll, true},
    {"key", key, true},
    {"type", typeText, true},
    {"screenshot", screenshot, false},
    {"ax_snapshot", axSnapshotCommand, false},
    {"ax_focused", axFocusedCommand, false},
    {"ax_at", axAtCommand, false},
    {"ax_act", axActCommand, true},
};

constexpr std::array<std::string_view, 13> kReadOnly = {
    "hello",     "permissions", "displays",   "cursor",      "frontmost", "apps",  "window_at",
    "windows",   "resolve_app", "screenshot", "ax_snapshot", "ax_focused", "ax_at",
};

// Displays and the pointer come from the X server alone; mouse input and
// key presses need no text rule (typing does: it counts graphemes).
constexpr std::array<std::string_view, 10> kWithoutModules = {
    "hello", "displays", "cursor", "mouse_move", "click", "mouse_down", "mouse_up", "drag", "scroll", "key",
};

bool listed(const std::string& cmd, const auto& names) {
  for (auto name : names)
    if (name == cmd) return true;
  return false;
}

}  // namespace

bool isReadOnlyCommand(const std::string& cmd) { return listed(cmd, kReadOnly); }

bool needsNoModule(const std::string& cmd) { return listed(cmd, kWithoutModules); }

Json handle(Agent& agent, const std::string& cmd, const Json& params, const Job& job) {
  for (const CommandRow& row : kCommands) {
    if (cmd != row.name) continue;
    Job passed = job;
    passed.cancellable = job.cancellable && row.takesJob;
    CommandScope scope(agent);
    return row.run(agent, params, passed);
  }
  throw HelperError(code::kUnknownCommand, "unknown command " + cmd);
}

}  // namespace vantor
