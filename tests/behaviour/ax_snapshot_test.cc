// ax_snapshot: target, clamps, roots, the bounded breadth-first walk.

#include "ax_fixture.h"

namespace vantor {
namespace {

using SnapshotTest = AxTest;

std::vector<std::string> titles(const Json& reply) {
  std::vector<std::string> out;
  for (const Json& n : reply["nodes"]) out.push_back(n.value("title", "?"));
  return out;
}

TEST_F(SnapshotTest, FailuresInOrderBeforeAnyGroup) {
  h.platform.scriptedPermissions().accessibility = false;
  EXPECT_EQ(failure("ax_snapshot", {{"pid", 99}}), "permission: Accessibility permission is off");
  h.platform.scriptedPermissions().accessibility = true;
  EXPECT_EQ(failure("ax_snapshot", {{"pid", 99}}), "not_found: the app is not running");
  EXPECT_EQ(failure("ax_snapshot", {{"name", nullptr}}), "not_found: the app is not running");
  h.platform.scriptedWorkspace().frontmostPid.reset();
  EXPECT_EQ(failure("ax_snapshot", Json::object()), "not_found: no frontmost app");
  // No group was begun: the first reference handed out is still e1.
  EXPECT_EQ(h.agent.refs.add(nullptr), "e1");
}

TEST_F(SnapshotTest, BreadthFirstWithParentsAndTheAppObject) {
  El w = window("Doc");
  El toolbar = ax.child(w, "AXToolbar", "bar");
  El group = ax.child(w, "AXGroup", "group");
  ax.child(toolbar, "AXButton", "b1");
  ax.child(group, "AXTextField", "field");
  const Json reply = snapshot();
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "bar", "group", "b1", "field"}));
  std::vector<int> parents, depths;
  for (const Json& n : reply["nodes"]) {
    parents.push_back(n["parent"]);
    depths.push_back(n["depth"]);
  }
  EXPECT_EQ(parents, (std::vector<int>{-1, 0, 0, 1, 2}));
  EXPECT_EQ(depths, (std::vector<int>{0, 1, 1, 2, 2}));
  EXPECT_EQ(reply["name"], "Notes");
  EXPECT_EQ(reply["pid"], kPid);
  EXPECT_EQ(reply["window"], (Json{{"title", "Doc"}, {"frame", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}}}));
  EXPECT_FALSE(reply["truncated"].get<bool>());
  EXPECT_TRUE(reply.contains("elapsedMs"));
  EXPECT_EQ(ax.timeoutsSet, (std::vector<std::pair<pid_t, float>>{{kPid, 0.25f}}));
}

TEST_F(SnapshotTest, ParametersAreClamped) {
  // Thirty buttons seven levels deep under the window, and a slow reader.
  El w = window();
  El level = w;
  for (int d = 0; d < 6; ++d) level = ax.child(level, "AXGroup", named("g", d));
  for (int i = 0; i < 30; ++i) ax.child(w, "AXButton", named("b", i));
  struct Case {
    Json params;
    size_t nodes;
    int maxDepthSeen;
  };
  const std::vector<Case> cases = {
      {{{"maxNodes", 0}}, 10, 1},  {{{"maxNodes", 5.9}}, 10, 1},     {{{"maxNodes", 100000}}, 37, 6},
      {{{"maxDepth", 1}}, 33, 2},  {{{"maxDepth", "3"}}, 34, 3},     {{{"maxNodes", -1e300}}, 37, 6},
  };
  for (const Case& c : cases) {
    const Json reply = snapshot(c.params);
    int deepest = 0;
    for (const Json& n : reply["nodes"]) deepest = std::max(deepest, n["depth"].get<int>());
    EXPECT_EQ(reply["nodes"].size(), c.nodes) << c.params;
    EXPECT_EQ(deepest, c.maxDepthSeen) << c.params;
  }
}

TEST_F(SnapshotTest, TimeBudgetIsClampedAndEndsTheWalk) {
  El w = window();
  for (int i = 0; i < 50; ++i) ax.child(w, "AXButton", named("b", i));
  // Every read takes a millisecond of the scripted clock.
  ax.onRead = [this] { h.platform.scriptedClock().sleepMicros(1000); };
  for (const auto& [timeoutMs, budgetMs] : std::vector<std::pair<int, int>>{{20, 100}, {150, 150}}) {
    const Json reply = snapshot({{"timeoutMs", timeoutMs}});
    EXPECT_TRUE(reply["truncated"].get<bool>());
    EXPECT_LT(reply["nodes"].size(), 51u);
    // Tested before each visit: the overrun is at most one node's reads.
    EXPECT_GE(reply["elapsedMs"].get<int>(), budgetMs);
    EXPECT_LE(reply["elapsedMs"].get<int>(), budgetMs + 40);
  }
}

TEST_F(SnapshotTest, DepthLimitSetsTruncatedEvenWithoutChildren) {
  El w = window();
  ax.child(ax.child(w, "AXGroup", "g"), "AXButton", "leaf");
  EXPECT_TRUE(snapshot({{"maxDepth", 2}})["truncated"].get<bool>());
  EXPECT_FALSE(snapshot({{"maxDepth", 3}})["truncated"].get<bool>());
}

TEST_F(SnapshotTest, OffscreenRules) {
  El w = window();
  El pressable = ax.child(w, "AXButton", "far button");
  pressable->frame(-5000, 10, 50, 20);
  pressable->actions = {"AXPress"};
  El label = ax.child(w, "AXStaticText", "far label");
  label->frame(3000, 3000, 50, 20);
  El inner = ax.child(label, "AXButton", "inner");  // no frame, but under an off-screen element
  inner->actions = {"AXPress"};
  ax.child(label, "AXStaticText", "inner text");
  El flat = ax.child(w, "AXButton", "zero width");
  flat->frame(-5000, 10, 0, 20);

  Json reply = snapshot();
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "far button", "zero width", "inner"}));
  EXPECT_TRUE(reply["nodes"][1]["offscreen"].get<bool>());
  EXPECT_FALSE(reply["nodes"][2].contains("offscreen"));
  EXPECT_EQ(reply["nodes"][3]["parent"], 0);  // the off-screen label's own parent
  EXPECT_EQ(reply["nodes"][3]["depth"], 2);

  reply = snapshot({{"offscreenCap", -5}});
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "zero width"}));
  reply = snapshot({{"offscreenCap", 1}});
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "far button", "zero width"}));
}

TEST_F(SnapshotTest, AnApplicationThatDoesNotAnswerIsTruncated) {
  app()->fail("AXFocusedWindow", axerr::kCannotComplete);
  Json reply = snapshot();
  EXPECT_TRUE(reply["window"].is_null());
  EXPECT_TRUE(reply["truncated"].get<bool>());
  // An element that stops answering within the walk.
  El w = window();
  ax.child(w, "AXButton", "b")->fail("AXRole", axerr::kCannotComplete);
  reply = snapshot();
  EXPECT_TRUE(reply["truncated"].get<bool>());
  // An element the application has not placed yet (a page still loading).
  El loading = window();
  ax.child(loading, "AXWebArea", "page")->fail("AXPosition", axerr::kCannotComplete);
  reply = snapshot();
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "page"}));
  EXPECT_TRUE(reply["truncated"].get<bool>());
  // Children that were not read: the element shows, what is below it does not.
  El quiet = window();
  ax.child(quiet, "AXGroup", "g")->fail("AXChildren", axerr::kCannotComplete);
  reply = snapshot();
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "g"}));
  EXPECT_TRUE(reply["truncated"].get<bool>());
  // Other failures are ordinary absences.
  app()->fail("AXFocusedWindow", axerr::kNoValue);
  EXPECT_FALSE(snapshot()["truncated"].get<bool>());
}

TEST_F(SnapshotTest, AnOpenMenuBelowTheRootsIsARoot) {
  // A menu bar's menus whose items are on the desktop (open) or far off it,
  // or without frames (closed).
  El w = window();
  El bar = ax.child(w, "AXMenuBar", "bar");
  El open = ax.child(bar, "AXMenu", "Search");
  ax.child(open, "AXMenuItem", "Find")->frame(100, 130, 200, 25);
  ax.child(open, "AXMenuItem", "Find Next")->frame(100, 155, 200, 25);
  El far = ax.child(bar, "AXMenu", "Edit");
  ax.child(far, "AXMenuItem", "Cut")->frame(-2147483648.0, -2147483648.0, 1, 1);
  El bare = ax.child(bar, "AXMenu", "View");
  ax.child(bare, "AXMenuItem", "Zoom");
  const Json reply = snapshot();
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"Doc", "bar", "Search", "Find", "Find Next"}));
  EXPECT_EQ(reply["nodes"][2]["depth"], 0);
  EXPECT_EQ(reply["nodes"][2]["parent"], -1);
  EXPECT_EQ(reply["nodes"][3]["parent"], 2);
  EXPECT_EQ(reply["nodes"][4]["depth"], 1);
}

TEST_F(SnapshotTest, ChildrenCappedAtFourHundredWithoutTruncation) {
  El w = window();
  for (int i = 0; i < 500; ++i) ax.child(w, "AXStaticText", named("t", i));
  const Json reply = snapshot({{"maxNodes", 5000}});
  EXPECT_EQ(reply["nodes"].size(), 401u);
  EXPECT_EQ(reply["nodes"][400]["title"], "t399");
  EXPECT_FALSE(reply["truncated"].get<bool>());
}

TEST_F(SnapshotTest, RootsMenusAndMenuBar) {
  // No focused or main window: the first of AXWindows; then open menus and
  // popovers among the application's children, in their order.
  El w = ax.child(app(), "AXWindow", "first");
  El other = ax.element(kPid);
  app()->set("AXWindows", {AXList{{AXElementRef(w)}, {AXElementRef(other)}}});
  El submenuHost = ax.child(w, "AXMenuButton", "host");
  ax.child(ax.child(submenuHost, "AXMenu", "in-tree menu"), "AXMenuItem", "hidden item");
  El popover = ax.child(app(), "AXPopover", "pop");
  El menu = ax.child(app(), "AXMenu", "context");
  ax.child(menu, "AXMenu", "submenu");
  ax.child(menu, "AXMenuItem", "Copy");
  ax.child(app(), "AXGroup", "not a root");
  El bar = ax.element(kPid);
  app()->set("AXMenuBar", {AXElementRef(bar)});
  for (int i = 0; i < 45; ++i) ax.child(bar, "AXMenuBarItem", named("m", i));

  Json reply = snapshot();
  EXPECT_EQ(titles(reply), (std::vector<std::string>{"first", "pop", "context", "host", "Copy"}));
  EXPECT_EQ(reply["window"]["title"], "first");

  reply = snapshot({{"menuBar", true}, {"maxNodes", 3}});  // raised to 10: all five fit
  EXPECT_EQ(reply["nodes"].size(), 45u);
  EXPECT_EQ(reply["nodes"][44]["title"], "m39");
  EXPECT_TRUE(reply["nodes"][5]["menuBar"].get<bool>());
  EXPECT_EQ(reply["nodes"][5]["parent"], -1);
  EXPECT_EQ(reply["nodes"][5]["depth"], 0);
}

TEST_F(SnapshotTest, MenuBarItemsFollowATruncatedWalk) {
  El w = window();
  for (int i = 0; i < 30; ++i) ax.child(w, "AXButton", named("b", i));
  El bar = ax.element(kPid);
  app()->set("AXMenuBar", {AXElementRef(bar)});
  for (int i = 0; i < 3; ++i) ax.child(bar, "AXMenuBarItem", named("m", i));
  const Json reply = snapshot({{"menuBar", true}, {"maxNodes", 10}});
  EXPECT_TRUE(reply["truncated"].get<bool>());
  EXPECT_EQ(reply["nodes"].size(), 13u);
  EXPECT_EQ(reply["nodes"][12]["title"], "m2");
}

TEST_F(SnapshotTest, WithoutRootsTheReplyIsEmptyAndCountsAsAnObservation) {
  Json reply = snapshot();
  EXPECT_TRUE(reply["window"].is_null());
  EXPECT_TRUE(reply["nodes"].empty());
  EXPECT_FALSE(reply["truncated"].get<bool>());

  window();
  const std::string ref = snapshot()["nodes"][0]["ref"];
  for (int i = 0; i < 3; ++i) snapshot(Json{{"pid", kPid}});
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "frame"}}), "ok");
  ax.app(kPid)->attributes.clear();  // a fourth further observation, of nothing
  snapshot();
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "frame"}}),
            "not_found: unknown or expired ref " + ref + ": observe again");
}

}  // namespace
}  // namespace vantor
