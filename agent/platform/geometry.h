#pragma once
// Points and rectangles in global display coordinates (points, origin at the
// main display's top-left corner, y growing downward), with the arithmetic
// the window-server contract fixes: containment includes the minimum edges
// and excludes the maximum ones, disjoint rectangles intersect in the null
// rectangle, and the null rectangle is the identity of union.

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantor {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  Point origin;
  Size size;

  static Rect make(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }
  static Rect null() {
    const double inf = std::numeric_limits<double>::infinity();
    return Rect{{inf, inf}, {0, 0}};
  }
  bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }
  // Rectangles with negative sizes are read as their normalised form.
  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  bool isEmpty() const { return isNull() || size.width == 0 || size.height == 0; }

  bool contains(Point p) const {
    if (isEmpty()) return false;
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  Rect intersection(const Rect& o) const {
    if (isNull() || o.isNull()) return null();
    const double x0 = std::max(minX(), o.minX()), x1 = std::min(maxX(), o.maxX());
    const double y0 = std::max(minY(), o.minY()), y1 = std::min(maxY(), o.maxY());
    if (x1 < x0 || y1 < y0) return null();
    return make(x0, y0, x1 - x0, y1 - y0);
  }
  bool intersects(const Rect& o) const {
    const Rect r = intersection(o);
    return !r.isNull() && !r.isEmpty();
  }
  Rect unionWith(const Rect& o) const {
    if (isNull()) return o;
    if (o.isNull()) return *this;
    const double x0 = std::min(minX(), o.minX()), x1 = std::max(maxX(), o.maxX());
    const double y0 = std::min(minY(), o.minY()), y1 = std::max(maxY(), o.maxY());
    return make(x0, y0, x1 - x0, y1 - y0);
  }
  Rect inset(double dx, double dy) const {
    if (isNull()) return null();
    const double w = width() - 2 * dx, h = height() - 2 * dy;
    if (w < 0 || h < 0) return null();
    return make(minX() + dx, minY() + dy, w, h);
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace vantor
