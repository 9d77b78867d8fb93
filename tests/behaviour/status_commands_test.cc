// The commands the dispatcher answers itself, and dispatch by name.

#include <gtest/gtest.h>

#include "core/dispatcher.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

TEST(Dispatch, NamesMatchExactlyAndCaseSensitively) {
  AgentHarness h;
  for (const char* name : {"Hello", "HELLO", "hello ", "cancel", "", "ax_act "}) {
    EXPECT_EQ(h.run(name), Json({{"ok", false},
                                 {"code", "unknown_command"},
                                 {"error", std::string("unknown command ") + name},
                                 {"id", "cli"}}))
        << name;
  }
}

TEST(Hello, AnswersVersionPidAndDryRun) {
  for (bool dryRun : {false, true}) {
    AgentHarness h(dryRun);
    EXPECT_EQ(h.call("hello"), Json({{"version", 1}, {"pid", static_cast<int64_t>(getpid())}, {"dryRun", dryRun}}));
  }
}

TEST(Permissions, ReportsEachPermissionWithoutAsking) {
  AgentHarness h;
  auto& p = h.platform.scriptedPermissions();
  p.accessibility = false;
  p.screenRecording = true;
  p.postEvents = false;
  EXPECT_EQ(h.call("permissions"), Json({{"accessibility", false}, {"screenRecording", true}, {"postEvents", false}}));
  EXPECT_EQ(p.accessibilityRequests + p.screenRecordingRequests, 0);
}

TEST(RequestPermission, OnlyScreenRecordingAsksForScreenRecording) {
  struct Case {
    Json params;
    bool screen;
  };
  const Case cases[] = {
      {Json{{"kind", "screenRecording"}}, true},  {Json{{"kind", "accessibility"}}, false},
      {Json{{"kind", "postEvents"}}, false},      {Json{{"kind", "screenrecording"}}, false},
      {Json{{"kind", ""}}, false},                {Json{{"kind", 5}}, false},
      {Json::object(), false},
  };
  for (const auto& c : cases) {
    AgentHarness h;
    auto& p = h.platform.scriptedPermissions();
    p.accessibility = false;
    p.grantOnRequest = true;
    p.screenRecording = false;
    const Json reply = h.call("request_permission", c.params);
    EXPECT_EQ(p.screenRecordingRequests, c.screen ? 1 : 0) << c.params;
    EXPECT_EQ(p.accessibilityRequests, c.screen ? 0 : 1) << c.params;
    EXPECT_EQ(reply, Json({{"granted", !c.screen}})) << c.params;
  }
}

TEST(RequestPermission, IgnoresDryRun) {
  AgentHarness h(true);
  h.platform.scriptedPermissions().grantOnRequest = true;
  h.platform.scriptedPermissions().accessibility = false;
  EXPECT_EQ(h.call("request_permission"), Json({{"granted", true}}));
  EXPECT_TRUE(h.sink.errLines().empty());
}

TEST(Cursor, ReportsThePointerInGlobalCoordinates) {
  AgentHarness h;
  h.platform.scriptedEvents().pointer = Point{-1500.5, 20};
  EXPECT_EQ(h.call("cursor"), Json({{"x", -1500.5}, {"y", 20}}));
  h.platform.scriptedEvents().pointer = std::nullopt;
  EXPECT_EQ(h.call("cursor"), Json({{"x", 0}, {"y", 0}}));
}

}  // namespace
}  // namespace vantor
