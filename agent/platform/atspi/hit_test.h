#pragma once
// Hit testing: the element at a point, in the application whose window
// the display server shows there.

#include "platform/atspi/element.h"

namespace vantor::atspi {

class Elements;

class HitTest {
 public:
  explicit HitTest(Elements& elements) : e_(elements) {}
  // The deepest element at a point in global points.
  AXResult elementAt(float x, float y);

 private:
  // Whether the element shows and its extents hold the point (root pixels).
  bool showingAt(Node& n, int x, int y);
  // Down from an element to the deepest one at the point.
  AXResult hit(AXElementRef from, int x, int y);
  // The item of an open menu at the point, searched below a window.
  AXResult openMenuAt(const AXElementRef& window, int x, int y);
  Elements& e_;
};

}  // namespace vantor::atspi
