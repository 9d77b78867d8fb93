// ax_focused and ax_at.

#include "ax_fixture.h"

namespace vantor {
namespace {

using PointTest = AxTest;

TEST_F(PointTest, FocusedElementWithPid) {
  EXPECT_EQ(h.call("ax_focused"), (Json{{"element", nullptr}}));
  El field = ax.child(window(), "AXTextField", "Name");
  ax.systemWide()->set("AXFocusedUIElement", {AXElementRef(field)});
  const Json reply = h.call("ax_focused");
  EXPECT_EQ(reply["element"]["ref"], "e1");
  EXPECT_EQ(reply["element"]["role"], "AXTextField");
  EXPECT_EQ(reply["element"]["pid"], kPid);
  EXPECT_EQ(reply["element"]["depth"], 0);
  EXPECT_EQ(reply["element"]["parent"], -1);
  EXPECT_EQ(ax.timeoutsSet.back().second, 0.3f);

  h.platform.scriptedPermissions().accessibility = false;
  EXPECT_EQ(h.call("ax_focused"), (Json{{"element", nullptr}, {"trusted", false}}));
  EXPECT_EQ(failure("ax_at", {{"x", 1}, {"y", 1}}), "permission: Accessibility permission is off");
  EXPECT_EQ(failure("ax_at", {{"x", 1}}), "bad_request: x and y are required");
}

TEST_F(PointTest, FocusedCalledFourTimesExpiresASnapshot) {
  El w = window();
  ax.systemWide()->set("AXFocusedUIElement", {AXElementRef(w)});
  const std::string ref = h.call("ax_snapshot")["nodes"][0]["ref"];
  for (int i = 0; i < 3; ++i) h.call("ax_focused");
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "frame"}}), "ok");
  ax.hitTest = nullptr;
  h.call("ax_at", {{"x", 5}, {"y", 5}});  // no element: no group
  h.call("ax_focused");
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "frame"}}),
            "not_found: unknown or expired ref " + ref + ": observe again");
}

TEST_F(PointTest, LabelSearch) {
  El w = window("Window title");
  El group = ax.child(w, "AXGroup");
  group->set("AXDescription", {std::string("Shipping")});
  El field = ax.child(group, "AXTextField");
  El titled = ax.child(group, "AXButton", "OK");
  El emptyTitle = ax.child(group, "AXCheckBox");
  emptyTitle->set("AXTitle", {std::string("")}).set("AXDescription", {std::string("own description")});
  El deep = ax.child(w, "AXGroup", "Five up");
  for (int i = 0; i < 5; ++i) deep = ax.child(deep, "AXGroup");
  El tooDeep = ax.child(deep, "AXButton");
  El longTitled = ax.child(w, "AXButton", std::string(250, 'L'));

  struct Case {
    El hit;
    std::optional<std::string> label;
    std::string labelRole;
  };
  const std::vector<Case> cases = {
      {titled, "OK", "AXButton"},
      {field, "Shipping", "AXGroup"},
      {emptyTitle, "Shipping", "AXGroup"},  // an empty title is taken: the own description is not read
      {w, std::nullopt, ""},                // windows are never label sources
      {deep, "Five up", "AXGroup"},         // the sixth element examined
      {tooDeep, std::nullopt, ""},
      {longTitled, std::string(200, 'L') + "\u2026", "AXButton"},
  };
  for (const Case& c : cases) {
    ax.hitTest = [&](float, float) { return AXElementRef(c.hit); };
    const Json element = h.call("ax_at", {{"x", 10}, {"y", 10}})["element"];
    ASSERT_TRUE(element.is_object());
    EXPECT_EQ(element["pid"], kPid);
    if (c.label) {
      EXPECT_EQ(element["label"], *c.label);
      EXPECT_EQ(element["labelRole"], c.labelRole);
    } else {
      EXPECT_FALSE(element.contains("label")) << element.dump();
    }
  }
  ax.hitTest = nullptr;
  EXPECT_EQ(h.call("ax_at", {{"x", -99999}, {"y", 10}}), (Json{{"element", nullptr}}));
}

}  // namespace
}  // namespace vantor
