#pragma once
// The AT-SPI roles, actions and states in the host's accessibility
// vocabulary ("AXButton", "AXPress", ...). Plain data, testable without a bus.

#include <cstdint>
#include <span>
#include <string>

namespace vantor::atspi {

struct RoleNames {
  const char* role;     // "AXButton"
  const char* subrole;  // "" for none
};

struct RoleRow {
  uint32_t atspi;
  RoleNames names;
};

// Every role the host can tell apart, one row each.
std::span<const RoleRow> roleTable();

// The names of an AT-SPI role number; unknown numbers are "AXUnknown".
// GTK 3 gives its one-line entries the text role: singleLine (the
// SINGLE_LINE state) makes that role a text field.
RoleNames roleNames(uint32_t atspiRole, bool singleLine = false);

// Roles whose checked state is their value.
bool isToggleRole(uint32_t atspiRole);
bool isWindowRole(uint32_t atspiRole);
bool isPasswordRole(uint32_t atspiRole);
// Controls a user acts on as one piece: a hit test stops at them rather
// than at the label or icon inside (GTK 4 exposes a button's label).
bool isWholeControlRole(uint32_t atspiRole);

// The host's name of an AT-SPI action: click, press, activate, toggle,
// jump, check, uncheck and select are "AXPress"; menu and popup actions
// "AXShowMenu"; increase and decrease "AXIncrement" and "AXDecrement"; any
// other is "AX" and its words capitalised ("expand or contract" ->
// "AXExpandOrContract").
std::string actionName(const std::string& atspiAction);

// An action name that names nothing: empty, or punctuation only (";;" from
// Firefox). Such an action's name is asked for on its own.
bool blankActionName(const std::string& atspiAction);

// Faults of toolkits' AT-SPI adaptors a client must work around.
enum ToolkitFault : unsigned {
  // Properties.GetAll on an object kills the application: properties are
  // read one at a time.
  kNoPropertyBatch = 1,
  // Screen extents are relative to the top-level's content: the window's
  // place on the screen is added.
  kWindowRelativeExtents = 2,
  // Elements below the windows never carry SHOWING: VISIBLE stands for it.
  kNoShowingState = 4,
  // A page's extents stay unknown until its layout reaches the
  // accessibility tree: a web document without them is not ready yet.
  kUnsettledExtents = 8,
};

struct ToolkitRow {
  const char* toolkit;  // the application's ToolkitName
  int major;            // of its Version; 0 for any
  unsigned faults;
  const char* reason;
};

std::span<const ToolkitRow> toolkitTable();

// The faults of a toolkit, by the ToolkitName and Version its application
// reports.
unsigned toolkitFaults(const std::string& toolkit, const std::string& version);

}  // namespace vantor::atspi
