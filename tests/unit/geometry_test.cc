#include "platform/geometry.h"

#include <gtest/gtest.h>

namespace vantor {
namespace {

TEST(Rect, ContainmentIncludesMinimumAndExcludesMaximumEdges) {
  const Rect r = Rect::make(10, 20, 100, 50);
  EXPECT_TRUE(r.contains({10, 20}));
  EXPECT_TRUE(r.contains({109.999, 69.999}));
  EXPECT_FALSE(r.contains({110, 30}));
  EXPECT_FALSE(r.contains({50, 70}));
  EXPECT_FALSE(r.contains({9.999, 30}));
  EXPECT_FALSE(Rect::make(0, 0, 0, 10).contains({0, 0}));
  EXPECT_TRUE(Rect::make(10, 10, -5, -5).contains({6, 6}));  // read normalised
}

TEST(Rect, IntersectionAndUnionFollowTheNullRules) {
  const Rect a = Rect::make(0, 0, 10, 10), b = Rect::make(5, 5, 10, 10), far = Rect::make(20, 20, 1, 1);
  EXPECT_EQ(a.intersection(b), Rect::make(5, 5, 5, 5));
  EXPECT_TRUE(a.intersection(far).isNull());
  EXPECT_EQ(Rect::null().unionWith(a), a);
  EXPECT_EQ(a.unionWith(Rect::null()), a);
  EXPECT_EQ(a.unionWith(far), Rect::make(0, 0, 21, 21));
  EXPECT_EQ(Rect::make(-1920, 0, 1920, 1080).unionWith(Rect::make(0, 0, 1280, 800)), Rect::make(-1920, 0, 3200, 1080));
}

TEST(Rect, InsetShrinksEverySide) {
  EXPECT_EQ(Rect::make(0, 0, 1920, 1080).inset(2, 2), Rect::make(2, 2, 1916, 1076));
  EXPECT_TRUE(Rect::make(0, 0, 3, 3).inset(2, 2).isNull());
}

}  // namespace
}  // namespace vantor
