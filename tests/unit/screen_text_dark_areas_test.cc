#include "platform/tesseract/dark_areas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vantor {
namespace {

struct Canvas {
  int w, h;
  std::vector<uint8_t> px;
  Canvas(int width, int height, uint8_t shade) : w(width), h(height), px(static_cast<size_t>(width) * height, shade) {}
  void fill(int x0, int y0, int x1, int y1, uint8_t shade) {  // inclusive
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) px[static_cast<size_t>(y) * w + x] = shade;
  }
  uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// A light window with dark print, a dark panel holding light print (a
// stroke, and a ring around a dark counter as in "o") and a light field
// with dark print of its own.
TEST(DarkAreas, PanelPrintTurnsDarkOnWhiteAndTheRestStays) {
  Canvas c(120, 60, 240);
  c.fill(5, 5, 6, 12, 30);        // dark print on the window
  c.fill(10, 30, 109, 57, 40);    // the panel
  c.fill(20, 35, 22, 41, 210);    // a light stroke
  c.fill(30, 35, 35, 40, 210);    // a light ring...
  c.fill(32, 37, 33, 38, 40);     // ...around its counter
  c.fill(55, 34, 108, 49, 235);   // a light field on the panel
  c.fill(70, 38, 71, 45, 30);     // with dark print
  const Canvas before = c;
  invertDarkAreas(c.px, c.w, c.h);

  EXPECT_EQ(c.at(50, 55), 255);  // the panel's shade becomes white
  EXPECT_EQ(c.at(12, 31), 255);  // to its very edge
  EXPECT_EQ(c.at(21, 38), 54);   // its print dark: 255 - (210 - 40) * 255 / 215
  EXPECT_EQ(c.at(30, 35), 54);   // the ring
  EXPECT_EQ(c.at(32, 37), 255);  // and its counter
  // The window, its print, the field and the field's print keep their pixels.
  for (auto [x, y] : {std::pair{5, 5}, {0, 0}, {119, 59}, {11, 29}, {9, 40}, {55, 34}, {108, 49}, {70, 40}})
    EXPECT_EQ(c.at(x, y), before.at(x, y)) << x << "," << y;
}

TEST(DarkAreas, DarkWindowIsInvertedWholeAndLightOneNotAtAll) {
  Canvas dark(80, 40, 30);
  dark.fill(10, 10, 12, 20, 200);  // light print
  invertDarkAreas(dark.px, dark.w, dark.h);
  EXPECT_EQ(dark.at(0, 0), 255);
  EXPECT_EQ(dark.at(79, 39), 255);
  EXPECT_LT(dark.at(11, 15), 128);

  // Dark print, rules and frames are not areas: too narrow, too low, too hollow.
  Canvas light(80, 40, 240);
  light.fill(2, 2, 5, 30, 20);
  light.fill(10, 2, 70, 3, 20);
  light.fill(10, 10, 49, 29, 20);
  light.fill(12, 12, 47, 27, 240);
  const Canvas before = light;
  invertDarkAreas(light.px, light.w, light.h);
  EXPECT_EQ(light.px, before.px);

  std::vector<uint8_t> odd(10, 0);
  invertDarkAreas(odd, 3, 3);  // the size does not match: left alone
  EXPECT_EQ(odd, std::vector<uint8_t>(10, 0));
}

}  // namespace
}  // namespace vantor
