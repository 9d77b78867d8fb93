// The display inventory and desktop geometry on the scripted desktop.

#include <gtest/gtest.h>

#include "core/errors.h"
#include "display/displays.h"
#include "display/geometry.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

// A 1512x982 built-in panel in a HiDPI mode with a camera housing, an
// external display left of it, and a third with no screen entry.
class DisplaysTest : public ::testing::Test {
 protected:
  DisplaysTest() {
    auto& d = h.platform.scriptedDisplays();
    auto& builtIn = d.add(1, Rect::make(0, 0, 1512, 982), 2, "Built-in Retina Display");
    builtIn.screen->safeAreaTopInset = 32;
    builtIn.screen->auxiliaryTopLeft = Rect::make(0, 950, 662, 32);
    builtIn.screen->auxiliaryTopRight = Rect::make(850, 950, 662, 32);
    d.add(7, Rect::make(-1920, -98, 1920, 1080), 1, "DELL U2720Q");
    d.add(9, Rect::make(1512, 0, 1001, 500), 1.5).screen.reset();
  }
  AgentHarness h;
};

TEST_F(DisplaysTest, CommandListsEveryDisplayWithScaleNameAndNotch) {
  const Json reply = h.run("displays");
  ASSERT_TRUE(reply["ok"]) << reply;
  const Json& list = reply["displays"];
  ASSERT_EQ(list.size(), 3u);

  const Json& builtIn = list[0];
  EXPECT_EQ(builtIn["id"], "1");
  EXPECT_EQ(builtIn["primary"], true);
  EXPECT_EQ(builtIn["scale"], 2.0);
  EXPECT_EQ(builtIn["pixelWidth"], 3024);
  EXPECT_EQ(builtIn["pixelHeight"], 1964);
  EXPECT_EQ(builtIn["name"], "Built-in Retina Display");
  EXPECT_EQ(builtIn["notch"], (Json{{"x", 662.0}, {"width", 188.0}, {"height", 32.0}}));
  EXPECT_EQ(builtIn["notch"]["x"].get<double>() + builtIn["notch"]["width"].get<double>() + 662, 1512);

  const Json& left = list[1];
  EXPECT_EQ(left["id"], "7");
  EXPECT_EQ(left["x"], -1920.0);
  EXPECT_EQ(left["y"], -98.0);
  EXPECT_EQ(left["primary"], false);
  EXPECT_EQ(left["notch"], nullptr);

  const Json& bare = list[2];
  EXPECT_EQ(bare["name"], "");
  EXPECT_EQ(bare["notch"], nullptr);
  // 1001 x 1.5 = 1501.5 and 500 x 1.5 = 750: halves round away from zero.
  EXPECT_EQ(bare["pixelWidth"], 1502);
  EXPECT_EQ(bare["pixelHeight"], 750);
}

TEST_F(DisplaysTest, ScaleIsOneWithoutAModeOrWidth) {
  auto& d = h.platform.scriptedDisplays();
  d.displays[1].pixelWidth.reset();
  d.displays[2].bounds.size.width = 0;
  EXPECT_EQ(displayScale(h.agent, 7), 1);
  EXPECT_EQ(displayScale(h.agent, 9), 1);
  EXPECT_EQ(displayScale(h.agent, 1), 2);
}

TEST_F(DisplaysTest, HousingNeedsAnInsetAndBothUsableAreas) {
  auto& screen = *h.platform.scriptedDisplays().displays[0].screen;
  screen.auxiliaryTopRight.reset();
  EXPECT_EQ(displaysJSON(h.agent)[0]["notch"], nullptr);
  screen.auxiliaryTopRight = Rect::make(850, 950, 850, 32);  // nothing left between them
  EXPECT_EQ(displaysJSON(h.agent)[0]["notch"], nullptr);
  screen.auxiliaryTopRight = Rect::make(850, 950, 662, 32);
  screen.safeAreaTopInset = 0;
  EXPECT_EQ(displaysJSON(h.agent)[0]["notch"], nullptr);
}

TEST_F(DisplaysTest, FailedDisplayListMeansTheMainDisplayAlone) {
  h.platform.scriptedDisplays().listFails = true;
  EXPECT_EQ(activeDisplays(h.agent), std::vector<uint32_t>{1});
  const Json list = displaysJSON(h.agent);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "1");
}

TEST_F(DisplaysTest, DisplayForReadsTextThenNumber) {
  auto& d = h.platform.scriptedDisplays();
  d.add(3, Rect::make(0, 982, 800, 600));
  d.add(4294967295u, Rect::make(800, 982, 800, 600));
  struct Case {
    Json display;  // null: parameter absent
    std::optional<uint32_t> id;
    std::string missing;  // the text after "no display "
  };
  const Case cases[] = {
      {nullptr, 1, ""},
      {"7", 7, ""},
      {7, 7, ""},
      {3.9, 3, ""},
      {-3.9, std::nullopt, "-3"},
      {"+7", 7, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", std::nullopt, "4294967296"},
      {"0", std::nullopt, "0"},
      {0, std::nullopt, "0"},
      {"-0", std::nullopt, "-0"},
      {"", 1, ""},  // empty text is absent; not a number either
      {"abc", std::nullopt, "abc"},
      {" 7", std::nullopt, " 7"},
      {"7.0", std::nullopt, "7.0"},
      {true, 1, ""},
      {1e300, std::nullopt, "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160"},
      {"1e999", std::nullopt, "1e999"},
  };
  for (const Case& c : cases) {
    Json params = Json::object();
    if (!c.display.is_null()) params["display"] = c.display;
    SCOPED_TRACE(params.dump());
    if (c.id) {
      EXPECT_EQ(displayFor(h.agent, params), *c.id);
    } else {
      try {
        displayFor(h.agent, params);
        ADD_FAILURE() << "no failure";
      } catch (const HelperError& e) {
        EXPECT_EQ(e.code, "not_found");
        EXPECT_EQ(e.message, "no display " + c.missing);
      }
    }
  }
}

TEST_F(DisplaysTest, DisplayContainingGoesByCentreThenOverlapThenMain) {
  // Main 0..1512 x 0..982; left -1920..0 x -98..982; bare 1512..2513 x 0..500.
  struct Case {
    Rect r;
    uint32_t id;
  } const cases[] = {
      // Straddles main and left: 540000 square points on the left, 530280
      // on main, centre on main.
      {Rect::make(-500, -98, 1040, 1080), 1},
      {Rect::make(-1000, 100, 900, 100), 7},
      // Centre in the gap below the bare display, more area on the bare one
      // than on main.
      {Rect::make(1500, 450, 400, 200), 9},
      // Off every display.
      {Rect::make(5000, 5000, 10, 10), 1},
      {Rect::make(-3000, -3000, 10, 10), 1},
      // Edges: the left and top edges belong to a display, the right and
      // bottom ones do not.
      {Rect::make(-1, 10, 2, 2), 1},
      {Rect::make(1511, 10, 2, 2), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<double>{c.r.origin.x, c.r.origin.y, c.r.size.width, c.r.size.height}));
    EXPECT_EQ(displayContaining(h.agent, c.r), c.id);
  }
}

TEST_F(DisplaysTest, DesktopBoundsSpansEveryDisplay) {
  EXPECT_EQ(desktopBounds(h.agent), Rect::make(-1920, -98, 1920 + 2513, 1080));
}

TEST(PointAndRect, PointNeedsTwoFiniteNumbers) {
  EXPECT_EQ(point(Json{{"x", "10"}, {"y", "20"}}), (Point{10, 20}));
  EXPECT_EQ(point(Json{{"x", true}, {"y", -5.5}}), (Point{1, -5.5}));
  const Json bad[] = {Json{{"x", 1}}, Json{{"x", "inf"}, {"y", 2}}, Json{{"x", 1}, {"y", "1e999"}},
                      Json{{"x", nullptr}, {"y", 2}}, Json{{"x", "12px"}, {"y", 2}}, Json::array(), Json()};
  for (const Json& params : bad) {
    SCOPED_TRACE(params.dump());
    try {
      point(params);
      ADD_FAILURE() << "no failure";
    } catch (const HelperError& e) {
      EXPECT_EQ(e.code, "bad_request");
      EXPECT_EQ(e.message, "x and y are required");
    }
  }
}

TEST(PointAndRect, RectReadsShortSizesAndRefusesEmptyOnes) {
  const Json wh{{"x", 1}, {"y", 2}, {"w", 3}, {"h", "4"}};
  EXPECT_EQ(rect(&wh), Rect::make(1, 2, 3, 4));
  const Json both{{"x", 1}, {"y", 2}, {"width", 5}, {"w", 3}, {"height", 6}, {"h", 4}};
  EXPECT_EQ(rect(&both), Rect::make(1, 2, 5, 6));
  const Json absent[] = {Json{{"x", 1}, {"y", 2}, {"width", 0}, {"height", 4}},
                         Json{{"x", 1}, {"width", 3}, {"height", 4}},
                         Json{{"x", 1}, {"y", 2}, {"width", -3}, {"height", 4}},
                         Json{{"x", 1}, {"y", 2}, {"width", "nan"}, {"height", 4}},
                         Json::array({1, 2, 3, 4}),
                         Json("x")};
  for (const Json& v : absent) EXPECT_FALSE(rect(&v)) << v;
  EXPECT_FALSE(rect(nullptr));
}

TEST(PointAndRect, RectJsonKeepsNegativeSizes) {
  EXPECT_EQ(rectJSON(Rect::make(-5, 2.5, -3, 4)), (Json{{"x", -5.0}, {"y", 2.5}, {"width", -3.0}, {"height", 4.0}}));
}

}  // namespace
}  // namespace vantor
