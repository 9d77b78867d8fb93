// Running applications, findRunning and frontmost on the scripted desktop.

#include <gtest/gtest.h>

#include "apps/apps.h"
#include "scripted/harness.h"
#include "scripted/scripted_accessibility.h"

namespace vantor {
namespace {

using testing::AgentHarness;
using testing::ScriptedWindows;

RunningApp app(pid_t pid, std::optional<std::string> name, std::optional<std::string> bundleId = std::nullopt,
               std::optional<std::string> path = std::nullopt, ActivationPolicy policy = ActivationPolicy::Regular) {
  RunningApp a;
  a.pid = pid;
  a.name = std::move(name);
  a.bundleId = std::move(bundleId);
  a.bundlePath = std::move(path);
  a.policy = policy;
  return a;
}

class AppsTest : public ::testing::Test {
 protected:
  AppsTest() {
    h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900));
    h.platform.accessibilityService = &ax;
  }
  std::vector<RunningApp>& apps() { return h.platform.scriptedWorkspace().apps; }
  // The pid findRunning picks, or 0 for none.
  pid_t find(const Json& params) {
    const auto found = findRunning(h.agent, params);
    return found ? found->pid : 0;
  }
  AgentHarness h;
  testing::ScriptedAccessibility ax;
};

TEST_F(AppsTest, AppsListsRegularApplicationsInOrderWithEmptyTexts) {
  apps() = {app(30, "Files", "org.gnome.Nautilus"),
            app(10, "Updater", "org.example.Updater", std::nullopt, ActivationPolicy::Accessory),
            app(20, std::nullopt, std::nullopt),
            app(40, "indexer", std::nullopt, std::nullopt, ActivationPolicy::Prohibited)};
  apps()[0].active = true;
  apps()[2].hidden = true;
  const Json reply = h.run("apps");
  EXPECT_EQ(reply["apps"],
            (Json::array({Json{{"name", "Files"}, {"bundleId", "org.gnome.Nautilus"}, {"pid", 30}, {"active", true}, {"hidden", false}},
                          Json{{"name", ""}, {"bundleId", ""}, {"pid", 20}, {"active", false}, {"hidden", true}}})));
}

TEST_F(AppsTest, FindRunningPassOrder) {
  const std::string dir = "/usr/share/applications/";
  // In workspace order: a prefix match, two bundle-file-name matches, an
  // exact name match, and an accessory application whose name is exact too.
  apps() = {app(10, "Terminal Plus", "org.example.TerminalPlus", dir + "org.example.TerminalPlus.desktop"),
            app(20, "Console", "org.example.Console", dir + "term.desktop"),
            app(25, "Shell", "org.example.Shell", dir + "terminal.desktop"),
            app(30, "TERM", "org.example.Term"),
            app(40, "term", "org.example.Hidden", std::nullopt, ActivationPolicy::Accessory),
            app(50, "Écran", "org.example.Ecran", "/opt/apps/"),
            app(60, std::nullopt, "org.example.Nameless", dir + "nameless.desktop")};
  struct Case {
    Json params;
    pid_t pid;
  } const cases[] = {
      {{{"name", "term"}}, 30},              // exact name beats earlier bundle and prefix matches
      {{{"name", "Console"}}, 20},
      {{{"name", "terminal plus"}}, 10},
      {{{"name", "org.example.terminalplus"}}, 10},  // bundle file name, without ".desktop"
      {{{"name", "terminal"}}, 25},          // bundle file name beats an earlier prefix match
      {{{"name", "termi"}}, 10},             // prefix only
      {{{"name", "nameless"}}, 60},          // nameless app found by its bundle file
      {{{"name", "ÉCRAN"}}, 50},
      {{{"name", "e\u0301cran"}}, 50},       // canonically equivalent to "écran"
      {{{"name", "écr"}}, 50},
      {{{"name", "x"}}, 0},
      {{{"app", "console"}}, 20},
      {{{"name", ""}, {"app", "console"}}, 20},  // an empty name is absent
      {{{"name", ""}, {"app", ""}}, 0},
      {{{"name", "console"}, {"app", "term"}}, 20},
      {{{"pid", 40}}, 40},                   // by pid, whatever the policy
      {{{"pid", "40"}, {"name", "console"}}, 40},
      {{{"pid", 40.9}}, 40},
      {{{"pid", 99}, {"bundleId", "org.example.Console"}}, 20},  // a stale pid falls through
      {{{"pid", 99}, {"name", "console"}}, 20},
      {{{"pid", 1e300}, {"name", "console"}}, 20},
      {{{"pid", -40}, {"name", "console"}}, 20},
      {{{"bundleId", "org.example.Hidden"}}, 40},  // no policy filter by bundle identifier
      {{{"bundleId", "org.example.Nothing"}, {"name", "console"}}, 0},  // ends the search
      {{{"bundleId", ""}, {"name", "console"}}, 20},
      {Json::object(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(find(c.params), c.pid);
  }
  apps().clear();
  EXPECT_EQ(find({{"name", "term"}}), 0);
}

TEST_F(AppsTest, FrontmostWithoutAnApplicationIsNull) {
  apps() = {app(10, "Files")};
  EXPECT_EQ(h.run("frontmost"), (Json{{"app", nullptr}, {"ok", true}, {"id", "cli"}}));
}

TEST_F(AppsTest, FrontmostCarriesMainWindowAndFocusedWindow) {
  apps() = {app(10, "Files", "org.gnome.Nautilus")};
  apps()[0].active = true;
  h.platform.scriptedWorkspace().frontmostPid = 10;
  auto& list = h.platform.scriptedWindows().list;
  list = std::vector<WindowInfo>{ScriptedWindows::window(1, 10, Rect::make(0, 0, 400, 30), 0, "Files", "toolbar strip"),
                      ScriptedWindows::window(2, 10, Rect::make(0, 0, 400, 300), 101, "Files", "menu"),
                      ScriptedWindows::window(3, 10, Rect::make(-5, 40, 800, 600), 0, "Files", "Home")};
  auto window = ax.element(10);
  window->set("AXTitle", {std::string("Home — Files")})
      .set("AXPosition", {Point{-5, 40}})
      .set("AXSize", {Size{800, 600}});
  ax.app(10)->set("AXFocusedWindow", {AXElementRef(window)});

  Json reply = h.run("frontmost");
  EXPECT_EQ(reply["name"], "Files");
  EXPECT_EQ(reply["active"], true);
  EXPECT_EQ(reply["window"]["windowId"], 3);
  EXPECT_EQ(reply["window"]["bundleId"], "org.gnome.Nautilus");
  EXPECT_EQ(reply["focusedWindow"],
            (Json{{"title", "Home — Files"}, {"bounds", {{"x", -5.0}, {"y", 40.0}, {"width", 800.0}, {"height", 600.0}}}}));
  ASSERT_FALSE(ax.timeoutsSet.empty());
  EXPECT_EQ(ax.timeoutsSet.back(), (std::pair<pid_t, float>{10, 0.3f}));

  // Unreadable title and position: an empty title and no bounds. The size
  // is not asked for once the position failed.
  window->fail("AXTitle", axerr::kNoValue).fail("AXPosition", axerr::kInvalidElement);
  ax.attributesRead.clear();
  reply = h.run("frontmost");
  EXPECT_EQ(reply["focusedWindow"], (Json{{"title", ""}}));
  EXPECT_EQ(std::count(ax.attributesRead.begin(), ax.attributesRead.end(), "AXSize"), 0);

  // A title that is a number reads as its text; a size of the wrong kind
  // leaves bounds out.
  window->set("AXTitle", {42.0}).set("AXPosition", {Point{1, 2}}).set("AXSize", {Point{3, 4}});
  reply = h.run("frontmost");
  EXPECT_EQ(reply["focusedWindow"], (Json{{"title", "42"}}));

  // A focused window that is not an element, or none: no focusedWindow.
  ax.app(10)->set("AXFocusedWindow", {std::string("not an element")});
  EXPECT_FALSE(h.run("frontmost").contains("focusedWindow"));
  ax.app(10)->fail("AXFocusedWindow", axerr::kNoValue);
  EXPECT_FALSE(h.run("frontmost").contains("focusedWindow"));

  // Not trusted: the main window stays, the accessibility service is not
  // asked at all.
  ax.app(10)->set("AXFocusedWindow", {AXElementRef(window)});
  h.platform.scriptedPermissions().accessibility = false;
  ax.attributesRead.clear();
  reply = h.run("frontmost");
  EXPECT_EQ(reply["window"]["windowId"], 3);
  EXPECT_FALSE(reply.contains("focusedWindow"));
  EXPECT_TRUE(ax.attributesRead.empty());
}

TEST_F(AppsTest, FrontmostWithOnlySmallOrRaisedWindowsHasNoWindow) {
  apps() = {app(10, "Dock")};
  h.platform.scriptedWorkspace().frontmostPid = 10;
  h.platform.scriptedPermissions().accessibility = false;
  h.platform.scriptedWindows().list =
      std::vector<WindowInfo>{ScriptedWindows::window(1, 10, Rect::make(0, 0, 50, 900)),
                   ScriptedWindows::window(2, 10, Rect::make(0, 0, 900, 900), 20),
                   ScriptedWindows::window(3, 11, Rect::make(0, 0, 900, 900))};
  const Json reply = h.run("frontmost");
  EXPECT_EQ(reply["pid"], 10);
  EXPECT_FALSE(reply.contains("window"));
}

}  // namespace
}  // namespace vantor
