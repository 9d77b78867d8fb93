// The AT-SPI vocabulary as data: every role has names, none is listed
// twice, and the mappings hosts rely on hold.
#include <tuple>
#include <atspi/atspi-constants.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {
namespace {

bool axName(const std::string& s) { return s.size() > 2 && s.rfind("AX", 0) == 0; }

TEST(AtspiVocabulary, EveryRoleHasHostNamesAndNoRowRepeats) {
  std::set<uint32_t> seen;
  for (const RoleRow& row : roleTable()) {
    EXPECT_TRUE(seen.insert(row.atspi).second) << "role " << row.atspi << " listed twice";
    EXPECT_LT(row.atspi, static_cast<uint32_t>(ATSPI_ROLE_LAST_DEFINED)) << "not an AT-SPI role";
    EXPECT_NE(std::string(row.names.role), "AXUnknown") << "a row that says nothing";
  }
  // Roles past the table, and numbers no AT-SPI release defines, still get
  // a role the host understands.
  for (uint32_t r = 0; r <= static_cast<uint32_t>(ATSPI_ROLE_LAST_DEFINED) + 5; ++r) {
    for (bool singleLine : {false, true}) {
      const RoleNames names = roleNames(r, singleLine);
      ASSERT_NE(names.role, nullptr);
      ASSERT_NE(names.subrole, nullptr);
      EXPECT_TRUE(axName(names.role)) << r << " -> " << names.role;
      EXPECT_TRUE(*names.subrole == '\0' || axName(names.subrole)) << r << " -> " << names.subrole;
    }
  }
  EXPECT_STREQ(roleNames(0xFFFFFFFFu).role, "AXUnknown");
}

TEST(AtspiVocabulary, RolesOfTheDesignNote) {
  struct Case {
    AtspiRole atspi;
    bool singleLine;
    const char* role;
    const char* subrole;
  };
  const Case cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, false, "AXButton", ""},
      {ATSPI_ROLE_CHECK_BOX, false, "AXCheckBox", ""},
      {ATSPI_ROLE_TOGGLE_BUTTON, false, "AXCheckBox", "AXToggle"},
      {ATSPI_ROLE_RADIO_BUTTON, false, "AXRadioButton", ""},
      {ATSPI_ROLE_ENTRY, false, "AXTextField", ""},
      {ATSPI_ROLE_PASSWORD_TEXT, false, "AXTextField", "AXSecureTextField"},
      {ATSPI_ROLE_PASSWORD_TEXT, true, "AXTextField", "AXSecureTextField"},
      {ATSPI_ROLE_TEXT, false, "AXTextArea", ""},
      {ATSPI_ROLE_TEXT, true, "AXTextField", ""},  // GTK 3's one-line entry
      {ATSPI_ROLE_LABEL, false, "AXStaticText", ""},
      {ATSPI_ROLE_FRAME, false, "AXWindow", "AXStandardWindow"},
      {ATSPI_ROLE_WINDOW, false, "AXWindow", ""},
      {ATSPI_ROLE_DIALOG, false, "AXWindow", "AXDialog"},
      {ATSPI_ROLE_APPLICATION, false, "AXApplication", ""},
      {ATSPI_ROLE_MENU_BAR, false, "AXMenuBar", ""},
      {ATSPI_ROLE_MENU, false, "AXMenu", ""},
      {ATSPI_ROLE_MENU_ITEM, false, "AXMenuItem", ""},
      {ATSPI_ROLE_COMBO_BOX, false, "AXComboBox", ""},
      {ATSPI_ROLE_LIST, false, "AXList", ""},
      {ATSPI_ROLE_TABLE, false, "AXTable", ""},
      {ATSPI_ROLE_TABLE_CELL, false, "AXCell", ""},
      {ATSPI_ROLE_PAGE_TAB_LIST, false, "AXTabGroup", ""},
      {ATSPI_ROLE_PAGE_TAB, false, "AXRadioButton", "AXTabButton"},
      {ATSPI_ROLE_SLIDER, false, "AXSlider", ""},
      {ATSPI_ROLE_SCROLL_BAR, false, "AXScrollBar", ""},
      {ATSPI_ROLE_SCROLL_PANE, false, "AXScrollArea", ""},
      {ATSPI_ROLE_PANEL, false, "AXGroup", ""},
      {ATSPI_ROLE_FILLER, false, "AXGroup", ""},
      {ATSPI_ROLE_IMAGE, false, "AXImage", ""},
      {ATSPI_ROLE_ICON, false, "AXImage", ""},
      {ATSPI_ROLE_LINK, false, "AXLink", ""},
      {ATSPI_ROLE_PROGRESS_BAR, false, "AXProgressIndicator", ""},
      {ATSPI_ROLE_TOOL_BAR, false, "AXToolbar", ""},
      {ATSPI_ROLE_TREE, false, "AXOutline", ""},
      {ATSPI_ROLE_POPUP_MENU, false, "AXPopover", ""},
      {ATSPI_ROLE_INVALID, false, "AXUnknown", ""},
  };
  for (const Case& c : cases) {
    const RoleNames names = roleNames(c.atspi, c.singleLine);
    EXPECT_STREQ(names.role, c.role) << "AT-SPI role " << c.atspi;
    EXPECT_STREQ(names.subrole, c.subrole) << "AT-SPI role " << c.atspi;
  }
}

TEST(AtspiVocabulary, RoleClasses) {
  for (AtspiRole r : {ATSPI_ROLE_CHECK_BOX, ATSPI_ROLE_TOGGLE_BUTTON, ATSPI_ROLE_RADIO_BUTTON,
                      ATSPI_ROLE_CHECK_MENU_ITEM, ATSPI_ROLE_RADIO_MENU_ITEM})
    EXPECT_TRUE(isToggleRole(r)) << r;
  for (AtspiRole r : {ATSPI_ROLE_PUSH_BUTTON, ATSPI_ROLE_MENU_ITEM, ATSPI_ROLE_SLIDER})
    EXPECT_FALSE(isToggleRole(r)) << r;
  for (AtspiRole r : {ATSPI_ROLE_FRAME, ATSPI_ROLE_WINDOW, ATSPI_ROLE_DIALOG, ATSPI_ROLE_ALERT})
    EXPECT_TRUE(isWindowRole(r)) << r;
  for (AtspiRole r : {ATSPI_ROLE_APPLICATION, ATSPI_ROLE_PANEL, ATSPI_ROLE_POPUP_MENU, ATSPI_ROLE_INTERNAL_FRAME})
    EXPECT_FALSE(isWindowRole(r)) << r;
  // The password role alone: its text is never read or written.
  for (uint32_t r = 0; r < static_cast<uint32_t>(ATSPI_ROLE_LAST_DEFINED); ++r)
    EXPECT_EQ(isPasswordRole(r), r == ATSPI_ROLE_PASSWORD_TEXT) << r;
}

TEST(AtspiVocabulary, ActionNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"click", "AXPress"},
      {"press", "AXPress"},
      {"activate", "AXPress"},
      {"toggle", "AXPress"},
      {"jump", "AXPress"},
      {"Click", "AXPress"},
      {"menu", "AXShowMenu"},
      {"popup", "AXShowMenu"},
      {"show menu", "AXShowMenu"},
      {"expand or contract", "AXExpandOrContract"},
      {"scroll_up", "AXScrollUp"},
      {"set-focus", "AXSetFocus"},
      // Browsers' and Qt's names.
      {"check", "AXPress"},
      {"uncheck", "AXPress"},
      {"select", "AXPress"},
      {"Press", "AXPress"},
      {"Increase", "AXIncrement"},
      {"decrease", "AXDecrement"},
      {"ShowMenu", "AXShowMenu"},
  };
  for (const auto& [atspi, host] : cases) EXPECT_EQ(actionName(atspi), host) << '"' << atspi << '"';
}

TEST(AtspiVocabulary, BlankActionNamesAreAskedForAlone) {
  for (const char* blank : {"", ";;", " ", ";"}) EXPECT_TRUE(blankActionName(blank)) << '"' << blank << '"';
  for (const char* named : {"press", "a", "Clipboard.copy", "\xC3\xA9"})
    EXPECT_FALSE(blankActionName(named)) << '"' << named << '"';
}

TEST(AtspiVocabulary, ToolkitFaults) {
  const std::tuple<const char*, const char*, unsigned> cases[] = {
      {"Qt", "5.15.8", kNoPropertyBatch},
      {"Qt", "6.4.2", 0},
      {"GTK", "4.8.3", kWindowRelativeExtents | kNoShowingState},
      {"GTK", "3.24.38", 0},
      {"GTK+", "3.24.38", 0},
      {"Chromium", "156.0", 0},
      {"Gecko", "115.0", kUnsettledExtents},
      {"", "", 0},
      {"Qt", "", 0},
      {"Qt", "99999999999999999999", 0},
  };
  for (const auto& [toolkit, version, faults] : cases)
    EXPECT_EQ(toolkitFaults(toolkit, version), faults) << toolkit << ' ' << version;
  for (const ToolkitRow& row : toolkitTable()) {
    EXPECT_NE(row.faults, 0u) << row.toolkit;
    EXPECT_GT(std::string(row.reason).size(), 20u) << row.toolkit;
  }
}

}  // namespace
}  // namespace vantor::atspi
