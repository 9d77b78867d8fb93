#pragma once
// The AT-SPI roles, actions and states in the host's accessibility
// vocabulary ("AXButton", "AXPress", ...). Plain data, testable without a bus.

#include <cstdint>
#include <span>
#include <string>

namespace vantor::x11::atspi {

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

// The host's name of an AT-SPI action: click, press, activate, toggle and
// jump are "AXPress"; menu and popup actions "AXShowMenu"; any other is
// "AX" and its words capitalised ("expand or contract" ->
// "AXExpandOrContract").
std::string actionName(const std::string& atspiAction);

}  // namespace vantor::x11::atspi
