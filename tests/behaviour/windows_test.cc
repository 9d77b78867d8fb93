// The window list, window objects, the main-window test and window_at on
// the scripted desktop.

#include <gtest/gtest.h>

#include "apps/windows.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;
using testing::ScriptedWindows;

WindowInfo win(int64_t number, Rect bounds, int64_t layer = 0, double alpha = 1.0, int64_t pid = 500) {
  WindowInfo w = ScriptedWindows::window(number, pid, bounds, layer, "Owner", "Window " + std::to_string(number));
  w.alpha = alpha;
  return w;
}

// The same window with one member missing.
template <class T>
WindowInfo without(WindowInfo w, std::optional<T> WindowInfo::*member) {
  w.*member = std::nullopt;
  return w;
}

class WindowsTest : public ::testing::Test {
 protected:
  WindowsTest() {
    auto& d = h.platform.scriptedDisplays();
    d.add(1, Rect::make(0, 0, 1440, 900));
    d.add(2, Rect::make(-1920, 0, 1920, 1080));
    RunningApp app;
    app.pid = 500;
    app.name = "Owner";
    app.bundleId = "org.example.Owner";
    h.platform.scriptedWorkspace().apps.push_back(app);
  }
  std::vector<WindowInfo>& list() { return h.platform.scriptedWindows().list; }
  // The number of the window window_at answers, or 0 for null.
  int64_t at(double x, double y, Json extra = Json::object()) {
    extra["x"] = x;
    extra["y"] = y;
    const Json reply = h.run("window_at", extra);
    EXPECT_TRUE(reply["ok"]) << reply;
    return reply["window"].is_null() ? 0 : reply["window"]["windowId"].get<int64_t>();
  }
  AgentHarness h;
};

TEST_F(WindowsTest, WindowAtPassesOverInvisibleOverlaysAndIgnoredWindows) {
  const Rect doc = Rect::make(100, 100, 600, 400);
  struct Case {
    const char* what;
    WindowInfo front;  // in front of the document window 1
    int64_t answer;
    Json extra = Json::object();
  };
  const Case cases[] = {
      {"transparent window", win(9, doc, 0, 0.01), 1},
      {"barely visible window", win(9, doc, 0, 0.05), 9},
      {"window without alpha", without(win(9, doc), &WindowInfo::alpha), 9},
      {"screen-sized overlay", win(9, Rect::make(0, 0, 1440, 900), 25), 1},
      {"overlay within 2 points of the display", win(9, Rect::make(1, 1, 1436, 896), 25), 1},
      {"overlay sized to the other display, placed anywhere", win(9, Rect::make(0, 0, 1916, 1076), 25), 1},
      {"floating panel", win(9, Rect::make(200, 200, 300, 200), 3), 9},
      {"panel 5 points narrower than the display", win(9, Rect::make(0, 0, 1435, 900), 3), 9},
      {"screen-sized window on the normal layer", win(9, Rect::make(0, 0, 1440, 900), 0), 9},
      {"window with no layer", without(win(9, Rect::make(0, 0, 1440, 900), 25), &WindowInfo::layer), 9},
      {"window without bounds", without(win(9, doc), &WindowInfo::bounds), 1},
      {"ignored front window", win(9, doc), 1, Json{{"ignoreWindowIds", {9}}}},
      {"ignored by a fractional number", win(9, doc), 1, Json{{"ignoreWindowIds", {9.7}}}},
      {"string members are not window numbers", win(9, doc), 9, Json{{"ignoreWindowIds", {"9", nullptr, true}}}},
      {"a non-array ignore list counts as empty", win(9, doc), 9, Json{{"ignoreWindowIds", 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list() = {c.front, win(1, doc)};
    EXPECT_EQ(at(300, 300, c.extra), c.answer);
  }
}

TEST_F(WindowsTest, WindowAtAnswersNullWhenNothingQualifies) {
  list() = {win(9, Rect::make(0, 0, 1440, 900), 25), win(1, Rect::make(100, 100, 50, 50))};
  EXPECT_EQ(at(300, 300), 0);     // only the overlay covers it
  EXPECT_EQ(at(5000, 5000), 0);   // nothing there
  EXPECT_EQ(at(150, 120), 0);     // right edge of window 1 is outside it
  EXPECT_EQ(at(100, 100), 1);     // its top-left corner is inside
  h.platform.scriptedWindows().fails = true;
  EXPECT_EQ(at(120, 120), 0);
}

TEST_F(WindowsTest, WindowAtNeedsAPoint) {
  for (const Json& params : {Json{{"x", 1}}, Json{{"x", "1"}, {"y", "nan"}}, Json::object()}) {
    const Json reply = h.run("window_at", params);
    EXPECT_EQ(reply, (Json{{"ok", false}, {"code", "bad_request"}, {"error", "x and y are required"}, {"id", "cli"}}));
  }
}

TEST_F(WindowsTest, WindowsLimit) {
  for (int i = 1; i <= 100; ++i) list().push_back(win(i, Rect::make(i, i, 100, 100)));
  struct Case {
    Json limit;  // null: absent
    size_t count;
  } const cases[] = {
      {nullptr, 80}, {0, 0},        {2.9, 2},      {"3", 3},       {true, 1},     {false, 0}, {-1, 0},
      {"abc", 80},   {"inf", 80},   {1e300, 80},   {500, 100},     {" 3", 80},
  };
  for (const Case& c : cases) {
    Json params = Json::object();
    if (!c.limit.is_null()) params["limit"] = c.limit;
    SCOPED_TRACE(params.dump());
    const Json reply = h.run("windows", params);
    ASSERT_TRUE(reply["ok"]) << reply;
    ASSERT_EQ(reply["windows"].size(), c.count);
    // Front to back, in the window server's order.
    if (c.count) {
      EXPECT_EQ(reply["windows"][0]["windowId"], 1);
    }
  }
}

TEST_F(WindowsTest, WindowObjectDefaultsAndOwner) {
  WindowInfo odd;
  odd.ownerPid = 777;
  odd.layer = 2;
  list() = {win(3, Rect::make(-10, 20.5, 30, 40)), odd, WindowInfo{}};
  h.platform.scriptedWorkspace().apps.push_back(RunningApp{.pid = 888});
  list().push_back(win(4, Rect::make(0, 0, 10, 10), 0, 1.0, 888));
  const Json reply = h.run("windows");
  ASSERT_EQ(reply["windows"].size(), 4u);
  EXPECT_EQ(reply["windows"][0], (Json{{"windowId", 3},
                                       {"pid", 500},
                                       {"app", "Owner"},
                                       {"title", "Window 3"},
                                       {"layer", 0},
                                       {"bounds", {{"x", -10.0}, {"y", 20.5}, {"width", 30.0}, {"height", 40.0}}},
                                       {"bundleId", "org.example.Owner"}}));
  // Missing members read as their defaults; pid 777 runs no application,
  // as when the owner exited after the list was taken.
  EXPECT_EQ(reply["windows"][1],
            (Json{{"windowId", 0}, {"pid", 777}, {"app", ""}, {"title", ""}, {"layer", 2}}));
  EXPECT_EQ(reply["windows"][2], (Json{{"windowId", 0}, {"pid", 0}, {"app", ""}, {"title", ""}, {"layer", 0}}));
  // An application without a bundle identifier gives the empty text.
  EXPECT_EQ(reply["windows"][3]["bundleId"], "");
}

TEST_F(WindowsTest, MainWindowIsTheFrontLayerZeroWindowOverFiftyPoints) {
  list() = {win(1, Rect::make(0, 0, 40, 600)),
            win(2, Rect::make(0, 0, 50, 600)),
            win(3, Rect::make(0, 0, 600, 50)),
            win(4, Rect::make(0, 0, 600, 600), 3),
            without(win(5, Rect::make(0, 0, 600, 600)), &WindowInfo::layer),
            win(6, Rect::make(0, 0, 600, 600), 0, 1.0, 501),
            win(7, Rect::make(0, 0, 51, 51)),
            win(8, Rect::make(0, 0, 800, 800))};
  const auto main = mainWindowInfo(h.agent, 500);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->number, 7);
  EXPECT_FALSE(mainWindowInfo(h.agent, 502));
}

}  // namespace
}  // namespace vantor
