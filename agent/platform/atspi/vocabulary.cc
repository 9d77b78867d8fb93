#include "platform/atspi/vocabulary.h"

#include <atspi/atspi-constants.h>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace vantor::atspi {
namespace {

// One row per AT-SPI role the host can tell apart; every other role is
// AXUnknown.
constexpr RoleRow kRoles[] = {
    {ATSPI_ROLE_PUSH_BUTTON, {"AXButton", ""}},
    {ATSPI_ROLE_TOGGLE_BUTTON, {"AXCheckBox", "AXToggle"}},
    {ATSPI_ROLE_CHECK_BOX, {"AXCheckBox", ""}},
    {ATSPI_ROLE_RADIO_BUTTON, {"AXRadioButton", ""}},
    {ATSPI_ROLE_ENTRY, {"AXTextField", ""}},
    {ATSPI_ROLE_PASSWORD_TEXT, {"AXTextField", "AXSecureTextField"}},
    {ATSPI_ROLE_EDITBAR, {"AXTextField", ""}},
    {ATSPI_ROLE_TEXT, {"AXTextArea", ""}},
    {ATSPI_ROLE_TERMINAL, {"AXTextArea", ""}},
    {ATSPI_ROLE_LABEL, {"AXStaticText", ""}},
    {ATSPI_ROLE_STATIC, {"AXStaticText", ""}},
    {ATSPI_ROLE_CAPTION, {"AXStaticText", ""}},
    {ATSPI_ROLE_HEADING, {"AXHeading", ""}},
    {ATSPI_ROLE_FRAME, {"AXWindow", "AXStandardWindow"}},
    {ATSPI_ROLE_WINDOW, {"AXWindow", ""}},
    {ATSPI_ROLE_DIALOG, {"AXWindow", "AXDialog"}},
    {ATSPI_ROLE_ALERT, {"AXWindow", "AXDialog"}},
    {ATSPI_ROLE_FILE_CHOOSER, {"AXWindow", "AXDialog"}},
    {ATSPI_ROLE_COLOR_CHOOSER, {"AXWindow", "AXDialog"}},
    {ATSPI_ROLE_APPLICATION, {"AXApplication", ""}},
    {ATSPI_ROLE_MENU_BAR, {"AXMenuBar", ""}},
    {ATSPI_ROLE_MENU, {"AXMenu", ""}},
    {ATSPI_ROLE_MENU_ITEM, {"AXMenuItem", ""}},
    {ATSPI_ROLE_CHECK_MENU_ITEM, {"AXMenuItem", ""}},
    {ATSPI_ROLE_RADIO_MENU_ITEM, {"AXMenuItem", ""}},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, {"AXMenuItem", ""}},
    {ATSPI_ROLE_POPUP_MENU, {"AXPopover", ""}},
    {ATSPI_ROLE_COMBO_BOX, {"AXComboBox", ""}},
    {ATSPI_ROLE_LIST, {"AXList", ""}},
    {ATSPI_ROLE_LIST_BOX, {"AXList", ""}},
    {ATSPI_ROLE_LIST_ITEM, {"AXRow", ""}},
    {ATSPI_ROLE_TABLE, {"AXTable", ""}},
    {ATSPI_ROLE_TABLE_ROW, {"AXRow", ""}},
    {ATSPI_ROLE_TABLE_CELL, {"AXCell", ""}},
    {ATSPI_ROLE_TABLE_COLUMN_HEADER, {"AXCell", "AXColumnHeader"}},
    {ATSPI_ROLE_TABLE_ROW_HEADER, {"AXCell", "AXRowHeader"}},
    {ATSPI_ROLE_COLUMN_HEADER, {"AXCell", "AXColumnHeader"}},
    {ATSPI_ROLE_ROW_HEADER, {"AXCell", "AXRowHeader"}},
    {ATSPI_ROLE_TREE, {"AXOutline", ""}},
    {ATSPI_ROLE_TREE_TABLE, {"AXOutline", ""}},
    {ATSPI_ROLE_TREE_ITEM, {"AXRow", "AXOutlineRow"}},
    {ATSPI_ROLE_PAGE_TAB_LIST, {"AXTabGroup", ""}},
    {ATSPI_ROLE_PAGE_TAB, {"AXRadioButton", "AXTabButton"}},
    {ATSPI_ROLE_SLIDER, {"AXSlider", ""}},
    {ATSPI_ROLE_SPIN_BUTTON, {"AXIncrementor", ""}},
    {ATSPI_ROLE_SCROLL_BAR, {"AXScrollBar", ""}},
    {ATSPI_ROLE_SCROLL_PANE, {"AXScrollArea", ""}},
    {ATSPI_ROLE_VIEWPORT, {"AXGroup", ""}},
    {ATSPI_ROLE_PANEL, {"AXGroup", ""}},
    {ATSPI_ROLE_FILLER, {"AXGroup", ""}},
    {ATSPI_ROLE_SECTION, {"AXGroup", ""}},
    {ATSPI_ROLE_PARAGRAPH, {"AXGroup", ""}},
    {ATSPI_ROLE_FORM, {"AXGroup", ""}},
    {ATSPI_ROLE_GROUPING, {"AXGroup", ""}},
    {ATSPI_ROLE_STATUS_BAR, {"AXGroup", ""}},
    {ATSPI_ROLE_INFO_BAR, {"AXGroup", ""}},
    {ATSPI_ROLE_NOTIFICATION, {"AXGroup", ""}},
    {ATSPI_ROLE_HEADER, {"AXGroup", ""}},
    {ATSPI_ROLE_FOOTER, {"AXGroup", ""}},
    {ATSPI_ROLE_ROOT_PANE, {"AXGroup", ""}},
    {ATSPI_ROLE_LAYERED_PANE, {"AXGroup", ""}},
    {ATSPI_ROLE_GLASS_PANE, {"AXGroup", ""}},
    {ATSPI_ROLE_INTERNAL_FRAME, {"AXGroup", ""}},
    {ATSPI_ROLE_OPTION_PANE, {"AXGroup", ""}},
    {ATSPI_ROLE_SPLIT_PANE, {"AXSplitGroup", ""}},
    {ATSPI_ROLE_SEPARATOR, {"AXSplitter", ""}},
    {ATSPI_ROLE_IMAGE, {"AXImage", ""}},
    {ATSPI_ROLE_ICON, {"AXImage", ""}},
    {ATSPI_ROLE_ARROW, {"AXImage", ""}},
    {ATSPI_ROLE_CANVAS, {"AXImage", ""}},
    {ATSPI_ROLE_DRAWING_AREA, {"AXImage", ""}},
    {ATSPI_ROLE_LINK, {"AXLink", ""}},
    {ATSPI_ROLE_PROGRESS_BAR, {"AXProgressIndicator", ""}},
    {ATSPI_ROLE_LEVEL_BAR, {"AXLevelIndicator", ""}},
    {ATSPI_ROLE_TOOL_BAR, {"AXToolbar", ""}},
    {ATSPI_ROLE_TOOL_TIP, {"AXHelpTag", ""}},
    {ATSPI_ROLE_DOCUMENT_FRAME, {"AXWebArea", ""}},
    {ATSPI_ROLE_DOCUMENT_WEB, {"AXWebArea", ""}},
    {ATSPI_ROLE_DOCUMENT_TEXT, {"AXTextArea", ""}},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::span<const RoleRow> roleTable() { return kRoles; }

RoleNames roleNames(uint32_t atspiRole, bool singleLine) {
  if (atspiRole == ATSPI_ROLE_TEXT && singleLine) return {"AXTextField", ""};
  for (const RoleRow& row : kRoles)
    if (row.atspi == atspiRole) return row.names;
  return {"AXUnknown", ""};
}

bool isToggleRole(uint32_t r) {
  return r == ATSPI_ROLE_CHECK_BOX || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_RADIO_BUTTON ||
         r == ATSPI_ROLE_CHECK_MENU_ITEM || r == ATSPI_ROLE_RADIO_MENU_ITEM;
}

bool isWindowRole(uint32_t r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_WINDOW || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_ALERT ||
         r == ATSPI_ROLE_FILE_CHOOSER || r == ATSPI_ROLE_COLOR_CHOOSER;
}

bool isPasswordRole(uint32_t r) { return r == ATSPI_ROLE_PASSWORD_TEXT; }

bool isWholeControlRole(uint32_t r) {
  return r == ATSPI_ROLE_PUSH_BUTTON || r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_CHECK_BOX ||
         r == ATSPI_ROLE_RADIO_BUTTON || r == ATSPI_ROLE_MENU_ITEM || r == ATSPI_ROLE_CHECK_MENU_ITEM ||
         r == ATSPI_ROLE_RADIO_MENU_ITEM || r == ATSPI_ROLE_LINK;
}

std::string actionName(const std::string& atspiAction) {
  const std::string name = lower(atspiAction);
  for (const char* press : {"click", "press", "activate", "toggle", "jump", "check", "uncheck", "select"})
    if (name == press) return "AXPress";
  for (const char* menu : {"menu", "showmenu", "show menu", "popup", "show_menu", "context menu"})
    if (name == menu) return "AXShowMenu";
  for (const char* up : {"increase", "increment"})
    if (name == up) return "AXIncrement";
  for (const char* down : {"decrease", "decrement"})
    if (name == down) return "AXDecrement";
  std::string out = "AX";
  bool start = true;
  for (char c : atspiAction) {
    if (c == ' ' || c == '_' || c == '-') {
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

bool blankActionName(const std::string& atspiAction) {
  return std::none_of(atspiAction.begin(), atspiAction.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80); });
}

namespace {

constexpr ToolkitRow kToolkits[] = {
    {"Qt", 5, kNoPropertyBatch,
     "Qt 5.15's adaptor crashes the application (SIGSEGV in QVariant::toString) on "
     "Properties.GetAll(org.a11y.atspi.Accessible); single Get calls are safe"},
    {"GTK", 4, kWindowRelativeExtents | kNoShowingState,
     "GTK 4.8 answers GetExtents in screen coordinates with coordinates relative to the "
     "top-level's content (its client-side decorations' margin inside the X window), and "
     "sets SHOWING on its windows alone"},
    {"Gecko", 0, kUnsettledExtents,
     "Firefox answers unknown extents for web content until the page's layout has reached "
     "its accessibility cache, the first second or so after a page loads"},
};

}  // namespace

std::span<const ToolkitRow> toolkitTable() { return kToolkits; }

unsigned toolkitFaults(const std::string& toolkit, const std::string& version) {
  int major = 0;
  for (char c : version) {
    if (c < '0' || c > '9') break;
    major = major * 10 + (c - '0');
    if (major > 1000) break;
  }
  unsigned faults = 0;
  for (const ToolkitRow& row : kToolkits)
    if (toolkit == row.toolkit && (row.major == 0 || row.major == major)) faults |= row.faults;
  return faults;
}

}  // namespace vantor::atspi
