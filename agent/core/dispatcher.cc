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

// In dispatch order.
// name, handler, cancellable, read-only
const CommandRow kCommands[] = {
    {"hello", hello, false, true},
    {"permissions", permissions, false, true},
    {"request_permission", requestPermission, false, false},
    {"displays", displaysCommand, false, true},
    {"cursor", cursor, false, true},
    {"frontmost", frontmostCommand, false, true},
    {"apps", appsCommand, false, true},
    {"windows", windowsCommand, false, true},
    {"window_at", windowAt, false, true},
    {"resolve_app", resolveApp, false, true},
    {"open_app", openApp, true, false},
    {"activate", openApp, true, false},
    {"mouse_move", mouseMove, true, false},
    {"click", click, true, false},
    {"mouse_down", mouseDown, true, false},
    {"mouse_up", mouseUp, true, false},
    {"drag", drag, true, false},
    {"scroll", scroll, true, false},
    {"key", key, true, false},
    {"type", typeText, true, false},
    {"screenshot", screenshot, false, true},
    {"ax_snapshot", axSnapshotCommand, false, true},
    {"ax_focused", axFocusedCommand, false, true},
    {"ax_at", axAtCommand, false, true},
    {"ax_act", axActCommand, true, false},
};

const CommandRow* find(const std::string& cmd) {
  for (const CommandRow& row : kCommands)
    if (cmd == row.name) return &row;
  return nullptr;
}

}  // namespace

std::span<const CommandRow> commandTable() { return kCommands; }

bool isReadOnlyCommand(const std::string& cmd) {
  const CommandRow* row = find(cmd);
  return row && row->readOnly;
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
