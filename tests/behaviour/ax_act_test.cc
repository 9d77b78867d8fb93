// ax_act: its checks in order, every action, dry-run and the password rule.

#include "ax_fixture.h"

namespace vantor {
namespace {

class ActTest : public AxTest {
 protected:
  ActTest() {
    field = ax.child(window(), "AXTextField", "Name");
    field->frame(10, 20, 100, 30);
    ref = h.call("ax_snapshot")["nodes"][1]["ref"];
  }
  Json act(Json params) {
    params["ref"] = ref;
    return h.call("ax_act", std::move(params));
  }
  El field;
  std::string ref;
};

TEST_F(ActTest, FailuresInOrder) {
  h.platform.scriptedPermissions().accessibility = false;
  h.agent.cancellation.cancel(100);
  struct Case {
    Json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"action", "press"}}, "bad_request: ref is required"},
      {{{"ref", ""}, {"action", "press"}}, "bad_request: ref is required"},
      {{{"ref", "e999"}}, "not_found: unknown or expired ref e999: observe again"},
      {{{"ref", ref}}, "bad_request: action is required"},
      {{{"ref", ref}, {"action", "press"}}, "cancelled: stopped"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure("ax_act", c.params), c.expected) << c.params;
  // The frame alone needs neither the job nor the permission.
  EXPECT_EQ(act({{"action", "frame"}}), (Json{{"ref", ref}, {"frame", {{"x", 10}, {"y", 20}, {"width", 100}, {"height", 30}}}}));

  h.agent.cancellation.cancel(0);
  const Json later{{"ref", ref}, {"action", "press"}};
  EXPECT_EQ(h.run("ax_act", later, 200).value("code", ""), "permission");
  h.platform.scriptedPermissions().accessibility = true;
  for (const auto& [params, expected] : std::vector<std::pair<Json, std::string>>{
           {{{"ref", ref}, {"action", "Press"}}, "bad_request: unknown action Press"},
           {{{"ref", ref}, {"action", "set_value"}}, "bad_request: value is required"},
           {{{"ref", ref}, {"action", "set_value"}, {"value", 5}}, "bad_request: value is required"}}) {
    const Json reply = h.run("ax_act", params, 200);
    EXPECT_EQ(reply["code"].get<std::string>() + ": " + reply["error"].get<std::string>(), expected);
  }
  EXPECT_TRUE(ax.performed.empty());
}

TEST_F(ActTest, ActionsReachThePlatform) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"press", "AXPress"},   {"show_menu", "AXShowMenu"}, {"confirm", "AXConfirm"}, {"pick", "AXPick"},
      {"increment", "AXIncrement"}, {"decrement", "AXDecrement"}, {"raise", "AXRaise"},
      {"scroll_to_visible", "AXScrollToVisible"}, {"focus", "set AXFocused"}};
  for (const auto& [action, performed] : cases) {
    ax.performed.clear();
    EXPECT_EQ(act({{"action", action}})["frame"]["width"], 100) << action;
    EXPECT_EQ(ax.performed, std::vector<std::string>{performed});
  }
  EXPECT_EQ(std::get<bool>(field->attributes["AXFocused"].value.v), true);
}

TEST_F(ActTest, RefusalKeepsTheReference) {
  field->actionResult = axerr::kInvalidElement;
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "press"}}), "failed: the app refused press (AXError -25202)");
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "set_value"}, {"value", "x"}}),
            "failed: the app refused set_value (AXError -25202)");
  EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "frame"}}), "ok");
}

TEST_F(ActTest, SetValueReadsBackAfterAPause) {
  field->normalise = [](const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); };
  const size_t sleepsBefore = h.platform.scriptedClock().sleeps().size();
  EXPECT_EQ(act({{"action", "set_value"}, {"value", "Ada  "}})["readBack"], "Ada");
  EXPECT_EQ(h.platform.scriptedClock().sleeps().size(), sleepsBefore + 1);
  EXPECT_EQ(h.platform.scriptedClock().sleeps().back(), 60000);
  EXPECT_EQ(act({{"action", "set_value"}, {"value", ""}})["readBack"], "");
  field->normalise = [](const std::string& s) { return s + std::string(400, 'x'); };
  EXPECT_EQ(act({{"action", "set_value"}, {"value", "a"}})["readBack"], "a" + std::string(299, 'x') + "\u2026");
}

TEST_F(ActTest, PasswordFieldsAreNeverFilled) {
  for (const auto& [attribute, secureRole] :
       std::vector<std::pair<std::string, std::string>>{{"AXSubrole", "AXSecureTextField"}, {"AXRole", "AXSecureTextField"}}) {
    field->set(attribute, {secureRole});
    field->set("AXValue", {std::string("old secret")});
    ax.performed.clear();
    EXPECT_EQ(failure("ax_act", {{"ref", ref}, {"action", "set_value"}, {"value", "new"}}),
              "failed: password fields are never filled by the agent");
    EXPECT_TRUE(ax.performed.empty());
    EXPECT_EQ(std::get<std::string>(field->attributes["AXValue"].value.v), "old secret");
    field->attributes.erase(attribute);
  }
  for (const std::string& line : h.sink.outLines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(ActDryRunTest, DescribesWithoutActing) {
  testing::AgentHarness h(true);
  testing::ScriptedAccessibility ax;
  h.platform.accessibilityService = &ax;
  h.platform.scriptedPermissions().accessibility = false;
  auto element = ax.element(7);
  element->frame(1, 2, 3, 4);
  h.agent.refs.beginGroup();
  const std::string ref = h.agent.refs.add(element);
  const Json expected{{"ref", ref}, {"frame", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}, {"dryRun", true}};
  EXPECT_EQ(h.call("ax_act", {{"ref", ref}, {"action", "Frobnicate"}}), expected);
  EXPECT_EQ(h.call("ax_act", {{"ref", ref}, {"action", "frame"}}).contains("dryRun"), false);
  EXPECT_TRUE(ax.performed.empty());
  ASSERT_FALSE(h.sink.errLines().empty());
  EXPECT_EQ(h.sink.errLines().back(), "vantor-agent: dry-run ax_act Frobnicate " + ref);
}

}  // namespace
}  // namespace vantor
