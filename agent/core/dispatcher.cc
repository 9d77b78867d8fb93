#include "core/dispatcher.h"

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

// In dispatch order. Displays and the pointer come from the X server
// alone; mouse input and key presses need no text rule (typing does: it
// counts graphemes).
// name, handler, cancellable, read-only, needs a module
const CommandRow kCommands[] = {
    {"hello", hello, false, true, false},
    {"permissions", permissions, false, true, true},
    {"request_permission", requestPermission, false, false, true},
    {"displays", displaysCommand, false, true, false},
    {"cursor", cursor, false, true, false},
    {"frontmost", frontmostCommand, false, true, true},
    {"apps", appsCommand, false, true, true},
    {"windows", windowsCommand, false, true, true},
    {"window_at", windowAt, false, true, true},
    {"resolve_app", resolveApp, false, true, true},
    {"open_app", openApp, true, false, true},
    {"activate", openApp, true, false, true},
    {"mouse_move", mouseMove, true, false, false},
    {"click", click, true, false, false},
    {"mouse_down", mouseDown, true, false, false},
    {"mouse_up", mouseUp, true, false, false},
    {"drag", drag, true, false, false},
    {"scroll", scroll, true, false, false},
    {"key", key, true, false, false},
    {"type", typeText, true, false, true},
    {"screenshot", screenshot, false, true, true},
    {"ax_snapshot", axSnapshotCommand, false, true, true},
    {"ax_focused", axFocusedCommand, false, true, true},
    {"ax_at", axAtCommand, false, true, true},
    {"ax_act", axActCommand, true, false, true},
};

const CommandRow* find(const std::string& cmd) {
  for (const CommandRow& row : kCommands)
    if (cmd == row.name) return &row;
  return nullptr;
}

}  // namespace

bool isReadOnlyCommand(const std::string& cmd) {
  const CommandRow* row = find(cmd);
  return row && row->readOnly;
}

bool needsNoModule(const std::string& cmd) {
  const CommandRow* row = find(cmd);
  return row && !row->needsModule;
}

Json handle(Agent& agent, const std::string& cmd, const Json& params, const Job& job) {
  const CommandRow* row = find(cmd);
  if (!row) throw HelperError(code::kUnknownCommand, "unknown command " + cmd);
  Job passed = job;
  passed.cancellable = job.cancellable && row->cancellable;
  CommandScope scope(agent);
  return row->run(agent, params, passed);
}

}  // namespace vantor
