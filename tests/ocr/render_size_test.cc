#include "core/render_size.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantor::ocr {
namespace {

struct SizeCase {
  const char* name;
  double w, h;
  int width, height;
  double scale;
};

TEST(RenderSize, PaperSizesAndTheCap) {
  const SizeCase cases[] = {
      {"A4", 595, 842, 2479, 3508, kBaseScale},
      {"Letter", 612, 792, 2550, 3300, kBaseScale},
      {"A3 capped", 842, 1191, 2969, 4200, 4200.0 / 1191},
      {"A3 landscape capped", 1191, 842, 4200, 2969, 4200.0 / 1191},
      {"exactly 4200 keeps the base scale", 1008, 1008, 4200, 4200, kBaseScale},
      {"just over 4200", 1008.5, 10, 4200, 41, 4200.0 / 1008.5},
      {"0.1 point page", 0.1, 0.1, 0, 0, kBaseScale},
      {"one point", 1, 1, 4, 4, kBaseScale},
      {"very long strip", 100000, 10, 4200, 0, 4200.0 / 100000},
  };
  for (const SizeCase& c : cases) {
    RenderSize s = renderSize(c.w, c.h);
    EXPECT_EQ(s.width, c.width) << c.name;
    EXPECT_EQ(s.height, c.height) << c.name;
    EXPECT_DOUBLE_EQ(s.scale, c.scale) << c.name;
  }
}

TEST(RenderSize, EmptyOrInvalidBoxesGiveNoBitmap) {
  const double bad[][2] = {{0, 100}, {100, 0}, {-5, 100}, {100, -1}, {0, 0}};
  for (const auto& b : bad) {
    RenderSize s = renderSize(b[0], b[1]);
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 0);
  }
  RenderSize nan = renderSize(std::nan(""), 100);
  EXPECT_EQ(nan.width, 0);
}

}  // namespace
}  // namespace vantor::ocr
