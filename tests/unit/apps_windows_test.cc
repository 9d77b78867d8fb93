// Which of the X server's top-levels the window list shows, and on which
// layer.

#include <gtest/gtest.h>

#include "platform/x11/windows.h"

namespace vantor::x11 {
namespace {

TEST(WindowList, HelpersNobodySeesAreLeftOut) {
  const Rect screen = Rect::make(0, 0, 1920, 1080);
  auto window = [](Rect bounds, bool overrideRedirect, bool inputOnly = false) {
    TopLevel t;
    t.rootBounds = bounds;
    t.overrideRedirect = overrideRedirect;
    t.inputOnly = inputOnly;
    return t;
  };
  struct Case {
    const char* what;
    TopLevel window;
    Rect screen;
    bool unseen;
  } const cases[] = {
      {"openbox's check window", window(Rect::make(-100, -100, 1, 1), true), screen, true},
      {"a popup that ends where the screen starts", window(Rect::make(-10, 5, 10, 10), true), screen, true},
      {"a popup right of the screen", window(Rect::make(1920, 0, 200, 100), true), screen, true},
      {"a menu half off the screen", window(Rect::make(1850, 1000, 200, 200), true), screen, false},
      {"a menu one pixel on the screen", window(Rect::make(-99, -99, 100, 100), true), screen, false},
      {"an input-only popup on the screen", window(Rect::make(10, 10, 10, 10), true, true), screen, true},
      {"a managed window off the screen is the user's", window(Rect::make(-500, -500, 100, 100), false), screen,
       false},
      {"without the screen's size, no popup is judged by place", window(Rect::make(-100, -100, 1, 1), true), Rect{},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(X11Windows::isUnseenHelper(c.window, c.screen), c.unseen);
  }
}

}  // namespace
}  // namespace vantor::x11
