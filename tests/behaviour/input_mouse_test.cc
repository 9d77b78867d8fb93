// Synthetic pointer input on the scripted desktop: exact event sequences,
// flags, click states and pauses.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "input/primitives.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

class MouseTest : public ::testing::Test {
 protected:
  MouseTest() {
    h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
    events().pointer = Point{0, 0};
  }
  testing::ScriptedEvents& events() { return h.platform.scriptedEvents(); }
  std::vector<EventType> types() {
    std::vector<EventType> t;
    for (const auto& p : events().posted) t.push_back(p.event.type);
    return t;
  }
  std::vector<int64_t> sleeps() { return h.platform.scriptedClock().sleeps(); }
  void expectError(const char* cmd, const Json& params, const char* code, const std::string& message,
                   int64_t seq = 0) {
    try {
      h.call(cmd, params, seq);
      ADD_FAILURE() << cmd << " " << params << " succeeded";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, code) << params;
      EXPECT_EQ(e.message, message) << params;
    }
  }
  AgentHarness h;
};

TEST_F(MouseTest, ModifierNamesAreNormalisedOrderedAndChecked) {
  EXPECT_EQ(modifiers(Json::parse(R"({"modifiers":["Shift","cmd","shift"]})")),
            (std::vector<std::string>{"shift", "cmd"}));
  EXPECT_EQ(modifiers(Json::parse(R"({"modifiers":"cmd"})")), std::vector<std::string>{});
  EXPECT_EQ(modifiers(Json::parse(R"({"modifiers":[1,true]})")), std::vector<std::string>{});
  EXPECT_EQ(modifiers(Json::parse(R"({"modifiers":["fn","ALT","ctrl"]})")),
            (std::vector<std::string>{"ctrl", "alt", "fn"}));
  try {
    modifiers(Json::parse(R"({"modifiers":["cmd","Command"]})"));
    FAIL();
  } catch (const HelperError& e) {
    EXPECT_EQ(e.message, "unknown modifier command");
  }
}

TEST_F(MouseTest, ModifierKeysCarryTheFlagsOfWhatIsHeld) {
  const std::vector<std::string> all = {"ctrl", "alt", "shift", "cmd", "fn"};
  pressModifiers(h.agent, all, true);
  pressModifiers(h.agent, all, false);
  const uint64_t want[] = {0x40000, 0xC0000, 0xE0000, 0x1E0000, 0x9E0000, 0x1E0000, 0xE0000, 0xC0000, 0x40000, 0};
  const uint16_t keys[] = {59, 58, 56, 55, 63, 63, 55, 56, 58, 59};
  ASSERT_EQ(events().posted.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(events().posted[i].event.flags, want[i]) << i;
    EXPECT_EQ(events().posted[i].event.keyCode, keys[i]) << i;
    EXPECT_EQ(events().posted[i].event.type, i < 5 ? EventType::KeyDown : EventType::KeyUp);
    EXPECT_EQ(events().posted[i].event.userData, USER_DATA_TAG);
  }
  EXPECT_EQ(sleeps(), std::vector<int64_t>(10, 8000));
}

TEST_F(MouseTest, DesktopCheckUsesTheGrownBoundingBox) {
  for (Point ok : {Point{-1, -1}, Point{800.5, 599.9}, Point{0, 0}}) EXPECT_NO_THROW(checkOnDesktop(h.agent, ok));
  const struct {
    Point p;
    const char* message;
  } bad[] = {{{801, 0}, "the point (801, 0) is outside every display"},
             {{-1.7, 5}, "the point (-1, 5) is outside every display"},
             {{5, 601}, "the point (5, 601) is outside every display"},
             {{1e20, -2.5}, "the point (100000000000000000000, -2) is outside every display"}};
  for (const auto& c : bad) {
    try {
      checkOnDesktop(h.agent, c.p);
      ADD_FAILURE() << c.message;
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "bad_request");
      EXPECT_EQ(e.message, c.message);
    }
  }
}

TEST_F(MouseTest, GlideStepsAndPauses) {
  struct Case {
    Point to;
    double ms;
    size_t events;
    int64_t pause;  // 0: none
  };
  const Case cases[] = {{{600, 800 - 600 + 400}, 120, 15, 8000},  // 1000 points away
                        {{10, 0}, 120, 3, 40000},
                        {{400, 300}, 0, 1, 0},
                        {{400, 300}, 15, 1, 0},
                        {{0, 0}, 120, 1, 0}};
  for (const auto& c : cases) {
    AgentHarness g;
    g.platform.scriptedDisplays().add(1, Rect::make(0, 0, 2000, 2000));
    glide(g.agent, c.to, c.ms, nullptr, 0, Job{1, &g.agent});
    const auto& posted = g.platform.scriptedEvents().posted;
    ASSERT_EQ(posted.size(), c.events) << c.to.x << "," << c.to.y;
    EXPECT_EQ(posted.back().event.location, c.to);
    for (const auto& p : posted) {
      EXPECT_EQ(p.event.type, EventType::MouseMoved);
      EXPECT_EQ(p.event.clickState, 1);
    }
    const auto slept = g.platform.scriptedClock().sleeps();
    EXPECT_EQ(slept, c.pause ? std::vector<int64_t>(c.events, c.pause) : std::vector<int64_t>{});
  }
}

TEST_F(MouseTest, GlideEasesInAndOut) {
  glide(h.agent, {100, 0}, 32, nullptr, 0, Job{1, &h.agent});  // 4 steps
  std::vector<double> xs;
  for (const auto& p : events().posted) xs.push_back(p.event.location.x);
  EXPECT_EQ(xs, (std::vector<double>{12.5, 50, 87.5, 100}));
}

TEST_F(MouseTest, CancelledBeforeTheGlidePostsNothing) {
  h.agent.cancellation.cancel(5);
  expectError("mouse_move", Json{{"x", 10}, {"y", 10}}, "cancelled", "stopped", 4);
  EXPECT_TRUE(events().posted.empty());
}

TEST_F(MouseTest, ClickCountsAreClampedAndCarryClickStates) {
  const struct {
    Json count;
    int64_t clicks;
  } cases[] = {{0, 1}, {-4, 1}, {2.9, 2}, {7, 3}, {"3", 3}, {nullptr, 1}};
  for (const auto& c : cases) {
    AgentHarness g;
    g.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
    g.platform.scriptedEvents().pointer = Point{100, 200};
    const Json reply = g.call("click", Json{{"x", 100}, {"y", 200}, {"count", c.count}});
    EXPECT_EQ(reply, Json({{"cursor", {{"x", 100}, {"y", 200}}}}));
    std::vector<int64_t> states;
    for (const auto& p : g.platform.scriptedEvents().posted)
      if (p.event.type == EventType::LeftMouseDown || p.event.type == EventType::LeftMouseUp)
        states.push_back(p.event.clickState);
    std::vector<int64_t> want;
    for (int64_t i = 1; i <= c.clicks; ++i) want.insert(want.end(), {i, i});
    EXPECT_EQ(states, want) << c.count;
  }
}

TEST_F(MouseTest, ClickWithShiftHoldsItAroundThePressAndRelease) {
  events().pointer = Point{50, 50};
  h.call("click", Json::parse(R"({"x":50,"y":50,"modifiers":["shift"],"button":"right"})"));
  const auto& p = events().posted;
  ASSERT_EQ(p.size(), 5u);  // glide to where it already is, shift, press, release, shift up
  EXPECT_EQ(p[0].event.type, EventType::MouseMoved);
  EXPECT_EQ(p[1].event.type, EventType::KeyDown);
  EXPECT_EQ(p[1].event.flags, 0x20000u);
  EXPECT_EQ(p[2].event.type, EventType::RightMouseDown);
  EXPECT_EQ(p[2].event.button, 1u);
  EXPECT_EQ(p[2].event.flags, 0x20000u);
  EXPECT_EQ(p[3].event.type, EventType::RightMouseUp);
  EXPECT_EQ(p[3].event.flags, 0x20000u);
  EXPECT_EQ(p[4].event.type, EventType::KeyUp);
  EXPECT_EQ(p[4].event.flags, 0u);
  // 40 ms settle (two slices), 8 ms after shift, 35 ms press, 8 ms after shift up.
  EXPECT_EQ(sleeps(), (std::vector<int64_t>{20000, 20000, 8000, 35000, 8000}));
}

TEST_F(MouseTest, ValidationOrderAndMessages) {
  expectError("click", Json{{"x", 1}}, "bad_request", "x and y are required");
  expectError("click", Json{{"x", 900}, {"y", 1}, {"button", "Left"}}, "bad_request",
              "the point (900, 1) is outside every display");
  expectError("click", Json{{"x", 1}, {"y", 1}, {"button", "Left"}}, "bad_request", "button is left, right or middle");
  expectError("click", Json::parse(R"({"x":1,"y":1,"modifiers":["hyper"]})"), "bad_request", "unknown modifier hyper");
  expectError("mouse_move", Json{{"x", "nan"}, {"y", 1}}, "bad_request", "x and y are required");
  expectError("mouse_move", Json{{"x", 1}, {"y", 1}, {"durationMs", 1e300}}, "bad_request",
              "durationMs is out of range");
  expectError("drag", Json::object(), "bad_request", "path needs at least two points");
  expectError("drag", Json::parse(R"({"path":[[10,10]]})"), "bad_request", "path needs at least two points");
  expectError("drag", Json::parse(R"({"path":[[10,10],[1,2,3]]})"), "bad_request", "path points are [x, y]");
  expectError("drag", Json::parse(R"({"path":[[10,10],["1",2]]})"), "bad_request", "path points are [x, y]");
  expectError("drag", Json::parse(R"({"path":[[10,10],{"x":5}]})"), "bad_request", "x and y are required");
  expectError("drag", Json::parse(R"({"path":[[10,10],[5000,5]]})"), "bad_request",
              "the point (5000, 5) is outside every display");
  expectError("scroll", Json{{"dy", "inf"}}, "bad_request", "dx and dy must be finite");
  expectError("mouse_up", Json{{"button", "back"}}, "bad_request", "button is left, right or middle");
  EXPECT_TRUE(events().posted.empty());

  h.platform.scriptedPermissions().postEvents = false;
  expectError("click", Json{{"x", 1}, {"y", 1}}, "permission", "Accessibility permission is off");
  expectError("scroll", Json{{"dy", 1}}, "permission", "Accessibility permission is off");
  EXPECT_TRUE(events().posted.empty());
}

TEST_F(MouseTest, DryRunValidatesDescribesAndPostsNothing) {
  AgentHarness d(true);
  d.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
  d.platform.scriptedPermissions().postEvents = false;  // the dry-run answer comes first
  const struct {
    const char* cmd;
    const char* params;
    const char* description;
  } cases[] = {
      {"mouse_move", R"({"x":120,"y":0.5})", "mouse_move (120.0, 0.5)"},
      {"click", R"({"x":100,"y":200,"count":2.7,"modifiers":["cmd"]})", R"(click left x2 ["cmd"] at (100.0, 200.0))"},
      {"click", R"({"x":1,"y":2,"button":"middle","modifiers":["fn","ctrl"]})",
       R"(click middle x1 ["ctrl", "fn"] at (1.0, 2.0))"},
      {"mouse_down", R"({"button":"right"})", "mouse_down right at (0.0, 0.0)"},
      {"mouse_up", R"({"x":-0.75,"y":3})", "mouse_up left at (-0.75, 3.0)"},
      {"drag", R"({"path":[[1,1],{"x":2,"y":2},[3,3]]})", "drag 3 points []"},
      {"scroll", R"({"dy":-3.25})", "scroll dx=0.0 dy=-3.25"},
      {"scroll", R"({"dx":2,"x":10,"y":20})", "scroll dx=2.0 dy=0.0 at (10.0, 20.0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.call(c.cmd, Json::parse(c.params)), Json({{"dryRun", true}})) << c.cmd;
    EXPECT_EQ(d.sink.errLines().back(), std::string("vantor-agent: dry-run ") + c.description);
  }
  EXPECT_TRUE(d.platform.scriptedEvents().posted.empty());
  EXPECT_TRUE(d.agent.heldButtons.take().empty());
}

TEST_F(MouseTest, MoveWithoutSmoothingIsOneEvent) {
  const Json reply = h.call("mouse_move", Json{{"x", 300}, {"y", 200}, {"smooth", false}, {"durationMs", 500}});
  EXPECT_EQ(types(), std::vector<EventType>{EventType::MouseMoved});
  EXPECT_EQ(reply, Json({{"cursor", {{"x", 300}, {"y", 200}}}}));
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(MouseTest, ButtonHeldAcrossRequestsDragsAndIsForgottenOnRelease) {
  events().pointer = Point{10, 10};
  h.call("mouse_down");
  EXPECT_EQ(types(), std::vector<EventType>{EventType::LeftMouseDown});
  EXPECT_TRUE(h.agent.heldButtons.contains("left"));

  h.call("mouse_up", Json{{"x", 200}, {"y", 10}});
  const auto t = types();
  ASSERT_EQ(t.size(), 1u + 11u + 1u);  // 190 points in 90 ms: 11 drag steps
  for (size_t i = 1; i + 1 < t.size(); ++i) EXPECT_EQ(t[i], EventType::LeftMouseDragged);
  EXPECT_EQ(t.back(), EventType::LeftMouseUp);
  EXPECT_EQ(events().posted.back().event.location, (Point{200, 10}));
  EXPECT_FALSE(h.agent.heldButtons.contains("left"));

  h.call("mouse_up", Json{{"button", "middle"}});
  EXPECT_EQ(types().back(), EventType::OtherMouseUp);
}

TEST_F(MouseTest, DragSegmentsHaveAFloorOfFortyMilliseconds) {
  events().pointer = Point{10, 10};
  h.call("drag", Json::parse(R"({"path":[[10,10],[400,10],[400,400]],"durationMs":50,"holdMs":0})"));
  int drags = 0;
  for (auto t : types()) drags += t == EventType::LeftMouseDragged;
  EXPECT_EQ(drags, 5 + 5);  // two 390-point segments of 40 ms: 5 steps each
  EXPECT_EQ(types().front(), EventType::MouseMoved);
  EXPECT_EQ(types().back(), EventType::LeftMouseUp);
  EXPECT_EQ(events().posted.back().event.location, (Point{400, 400}));
}

TEST_F(MouseTest, CancelledDragReleasesItsButtonAndModifiers) {
  events().pointer = Point{10, 10};
  int slept = 0;
  h.platform.scriptedClock().onSleep = [&](int64_t) {
    if (++slept == 3) h.agent.cancellation.cancel(100);
  };
  expectError("drag", Json::parse(R"({"path":[[10,10],[300,300]],"modifiers":["alt"]})"), "cancelled", "stopped", 1);
  const auto t = types();
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t[t.size() - 2], EventType::LeftMouseUp);
  EXPECT_EQ(t.back(), EventType::KeyUp);
  EXPECT_EQ(events().posted[t.size() - 2].event.flags, 0x80000u);
  EXPECT_EQ(events().posted.back().event.flags, 0u);
  EXPECT_EQ(events().commandsEnded, 1);
}

// However a command ends, what it pressed comes up, newest first, and the
// backend is told once that the command is over.
TEST_F(MouseTest, AnyFailureMidCommandReleasesWhatItPressed) {
  struct Case {
    const char* cmd;
    const char* params;
    int failAtSleep;
  };
  const Case cases[] = {
      {"drag", R"({"path":[[10,10],[300,300]],"modifiers":["ctrl","shift"],"button":"right"})", 4},
      {"click", R"({"x":50,"y":50,"modifiers":["cmd"],"count":2})", 3},
  };
  for (const auto& c : cases) {
    AgentHarness g;
    g.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
    auto& ev = g.platform.scriptedEvents();
    int slept = 0;
    // Each time with an error that is not a HelperError: a platform fault.
    g.platform.scriptedClock().onSleep = [&](int64_t) {
      bool down = false;
      for (const auto& p : ev.posted)
        down |= p.event.type == EventType::RightMouseDown || p.event.type == EventType::LeftMouseDown;
      if (down && ++slept == c.failAtSleep) throw std::runtime_error("the server went away");
    };
    const Json reply = g.run(c.cmd, Json::parse(c.params));
    EXPECT_EQ(reply["error"], "the server went away") << c.cmd;
    std::map<int, int> balance;  // per button and key: presses minus releases
    for (const auto& p : ev.posted) {
      const auto& e = p.event;
      switch (e.type) {
        case EventType::LeftMouseDown: case EventType::RightMouseDown: ++balance[100 + static_cast<int>(e.button)]; break;
        case EventType::LeftMouseUp: case EventType::RightMouseUp: --balance[100 + static_cast<int>(e.button)]; break;
        case EventType::KeyDown: ++balance[e.keyCode]; break;
        case EventType::KeyUp: --balance[e.keyCode]; break;
        default: break;
      }
    }
    for (const auto& [what, n] : balance) EXPECT_EQ(n, 0) << c.cmd << " left " << what << " down";
    EXPECT_EQ(ev.commandsEnded, 1) << c.cmd;
  }
}

// A huge pixel scroll goes out in slices that add up to the amount asked,
// and a cancel stops it at the next slice.
TEST_F(MouseTest, PixelScrollsAreSlicedAndStopOnCancel) {
  const struct {
    double dy, dx;
  } cases[] = {{2000000, 0}, {-2147483647.0, 0}, {1201, -5000}, {-1199, 0}, {0, 36001}};
  for (const auto& c : cases) {
    AgentHarness g;
    g.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
    if (std::fabs(c.dy) > 1e9) {
      // Not run to its end: cancelled at the third slice.
      int posts = 0;
      g.platform.scriptedEvents().onPost = [&](const SyntheticEvent&) {
        if (++posts == 3) g.agent.cancellation.cancel(10);
      };
      EXPECT_EQ(g.run("scroll", Json{{"unit", "pixel"}, {"dy", c.dy}}, 1)["code"], "cancelled");
      EXPECT_EQ(g.platform.scriptedEvents().posted.size(), 3u);
      continue;
    }
    g.call("scroll", Json{{"unit", "pixel"}, {"dy", c.dy}, {"dx", c.dx}});
    int64_t vertical = 0, horizontal = 0;
    for (const auto& p : g.platform.scriptedEvents().posted) {
      EXPECT_LE(std::abs(p.event.scrollVertical), 2400) << c.dy;
      EXPECT_LE(std::abs(p.event.scrollHorizontal), 2400) << c.dx;
      vertical += p.event.scrollVertical;
      horizontal += p.event.scrollHorizontal;
    }
    EXPECT_EQ(vertical, static_cast<int64_t>(-c.dy));
    EXPECT_EQ(horizontal, static_cast<int64_t>(-c.dx));
    const size_t slices = static_cast<size_t>(std::max(std::fabs(c.dy), std::fabs(c.dx)) / 1200);
    EXPECT_EQ(g.platform.scriptedEvents().posted.size(), std::max<size_t>(1, slices)) << c.dy;
  }
}

TEST_F(MouseTest, ScrollAmounts) {
  const struct {
    const char* params;
    size_t events;
    ScrollUnit unit;
    int32_t wheel1, wheel2;
  } cases[] = {
      {R"({"dy":3})", 3, ScrollUnit::Line, -1, 0},
      {R"({"dy":2.5})", 3, ScrollUnit::Line, -1, 0},
      {R"({"dy":400})", 50, ScrollUnit::Line, -1, 0},
      {R"({"dx":3,"dy":-10})", 10, ScrollUnit::Line, 1, -1},
      {R"({"dy":0.2})", 1, ScrollUnit::Line, -1, 0},
      {R"({})", 1, ScrollUnit::Line, 0, 0},
      {R"({"unit":"pixel","dy":-120.7})", 1, ScrollUnit::Pixel, 120, 0},
      {R"({"unit":"Pixel","dy":1})", 1, ScrollUnit::Line, -1, 0},
  };
  for (const auto& c : cases) {
    AgentHarness g;
    g.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
    g.call("scroll", Json::parse(c.params));
    const auto& posted = g.platform.scriptedEvents().posted;
    ASSERT_EQ(posted.size(), c.events) << c.params;
    for (const auto& p : posted) {
      EXPECT_EQ(p.event.scrollUnit, c.unit) << c.params;
      EXPECT_EQ(p.event.scrollVertical, c.wheel1) << c.params;
      EXPECT_EQ(p.event.scrollHorizontal, c.wheel2) << c.params;
      EXPECT_FALSE(p.event.flagsSet);
      EXPECT_EQ(p.event.userData, USER_DATA_TAG);
    }
    const auto pauses = g.platform.scriptedClock().sleeps();
    EXPECT_EQ(pauses.size(), c.unit == ScrollUnit::Line ? c.events : 0u) << c.params;
  }
}

TEST_F(MouseTest, ScrollWithOnlyXScrollsWherethePointerIs) {
  events().pointer = Point{70, 80};
  const Json reply = h.call("scroll", Json{{"x", 5}, {"dy", 1}});
  EXPECT_EQ(types(), std::vector<EventType>{EventType::ScrollWheel});
  EXPECT_EQ(reply, Json({{"cursor", {{"x", 70}, {"y", 80}}}}));
  events().failCreation = true;
  expectError("scroll", Json{{"dy", 1}}, "failed", "could not create a scroll event");
}

}  // namespace
}  // namespace vantor
