#pragma once
// A scripted desktop with one application (pid 42, frontmost) and an
// accessibility tree the accessibility tests build on.

#include <gtest/gtest.h>

#include "scripted/harness.h"
#include "scripted/scripted_accessibility.h"

namespace vantor {

class AxTest : public ::testing::Test {
 protected:
  static constexpr pid_t kPid = 42;
  using El = std::shared_ptr<testing::ScriptedElement>;

  AxTest() {
    h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 1440, 900));
    h.platform.accessibilityService = &ax;
    RunningApp a;
    a.pid = kPid;
    a.name = "Notes";
    a.bundleId = "org.example.Notes";
    a.active = true;
    h.platform.scriptedWorkspace().apps = {a};
    h.platform.scriptedWorkspace().frontmostPid = kPid;
  }
  El app() { return ax.app(kPid); }
  // A window of the application, focused, on screen.
  El window(const std::string& title = "Doc") {
    El w = ax.child(app(), "AXWindow", title);
    w->frame(0, 0, 800, 600);
    app()->set("AXFocusedWindow", {AXElementRef(w)});
    return w;
  }
  // "b" and 3 as "b3" (appended: GCC 12 warns falsely on "b" + string).
  static std::string named(const char* prefix, int i) {
    std::string s = prefix;
    s += std::to_string(i);
    return s;
  }
  Json snapshot(Json params = Json::object()) { return h.call("ax_snapshot", std::move(params)); }
  // The error a command fails with, as "code: message". Runs as a served
  // request (sequence 1), which a cancel can reach.
  std::string failure(const std::string& cmd, Json params) {
    const Json reply = h.run(cmd, std::move(params), 1);
    if (reply.value("ok", true)) return "ok";
    return reply["code"].get<std::string>() + ": " + reply["error"].get<std::string>();
  }

  testing::AgentHarness h;
  testing::ScriptedAccessibility ax;
};

}  // namespace vantor
