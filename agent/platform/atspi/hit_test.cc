#include "platform/atspi/hit_test.h"

#include <cmath>
#include <deque>

#include "platform/atspi/attributes.h"
#include "platform/atspi/elements.h"
#include "platform/atspi/vocabulary.h"

namespace vantor::atspi {

namespace {

constexpr int kHitTestDepth = 64;
// Children compared by their extents where a toolkit's hit test answers
// none, and elements searched for an open menu.
constexpr size_t kHitTestChildren = 400;
constexpr int kMenuSearchNodes = 1500;

}  // namespace

AXResult HitTest::elementAt(float x, float y) {
  const Point o = e_.origin();
  const int sx = static_cast<int>(std::floor(x + o.x)), sy = static_cast<int>(std::floor(y + o.y));
  // Only the application whose window the display server shows there: a
  // window behind it, or one whose extents are wrong, never answers.
  std::optional<WindowAtPoint> at;
  if (e_.geometry().windowAt) at = e_.geometry().windowAt(Point{static_cast<double>(sx), static_cast<double>(sy)});
  // Active windows first: without the stacking order they are the likeliest
  // to be on top.
  std::vector<AXElementRef> candidates, others;
  for (const std::string& name : e_.applications()) {
    const pid_t pid = e_.bus().pidOf(name);
    if (at && at->pid && pid != *at->pid) continue;
    if (e_.bus().stalled(name)) continue;
    Node app(name, kRootPath, pid, Node::Kind::Application, std::make_shared<int>(300));
    int code = 0;
    for (AXElementRef& w : e_.children(app, &code)) {
      Node& n = *cast(w);
      const auto r = e_.role(n, nullptr);
      if (!r) continue;
      // Qt shows an open menu as a top-level of its own.
      if (*r == ATSPI_ROLE_MENU || *r == ATSPI_ROLE_POPUP_MENU) {
        if (at && at->popup && showingAt(n, sx, sy)) return hit(w, sx, sy);
        continue;
      }
      if (!atspi::isWindowRole(*r)) continue;
      const auto s = e_.states(n, nullptr);
      if (!s || !has(*s, ATSPI_STATE_SHOWING)) continue;
      // An open menu is a window of its own on the screen, but GTK keeps
      // its items under the menu's item in the window's tree.
      if (at && at->popup)
        if (AXResult item = openMenuAt(w, sx, sy); item.ok()) return item;
      if (!showingAt(n, sx, sy)) continue;
      (has(*s, ATSPI_STATE_ACTIVE) ? candidates : others).push_back(std::move(w));
    }
  }
  candidates.insert(candidates.end(), others.begin(), others.end());
  if (candidates.empty()) return fail(axerr::kNoValue);
  return hit(candidates.front(), sx, sy);
}

bool HitTest::showingAt(Node& n, int x, int y) {
  const auto s = e_.states(n, nullptr);
  if (!s || !e_.shown(n, *s)) return false;
  const auto e = e_.screenExtents(n, nullptr);
  return e && e->w > 0 && e->h > 0 && x >= e->x && x < e->x + e->w && y >= e->y && y < e->y + e->h;
}

// Down to the deepest element at the point: the toolkit's own hit test,
// else the last showing child whose extents hold the point (a GTK 3
// notebook answers no child over its text view).
AXResult HitTest::hit(AXElementRef hit, int x, int y) {
  for (int depth = 0; depth < kHitTestDepth; ++depth) {
    Node& n = *cast(hit);
    if (const auto r = e_.role(n, nullptr); depth > 0 && r && atspi::isWholeControlRole(*r)) break;
    AXElementRef next;
    const Point o = e_.extentsOrigin(n);
    const Reply r = e_.call(n, kComponent, "GetAccessibleAtPoint",
                         Args().i(x - static_cast<int>(o.x)).i(y - static_cast<int>(o.y)).u(ATSPI_COORD_TYPE_SCREEN),
                         "((so))");
    if (r.ok()) {
      const auto at = replyReference(r);
      if (at && at->second != kNullPath && !(at->first == n.bus && at->second == n.path))
        next = e_.child(n, at->first, at->second);
      // Java's answer can be a sibling of what is there: an answer whose
      // own extents lie elsewhere is not taken.
      if (next) {
        Node& c = *cast(next);
        if (const auto e = e_.screenExtents(c, nullptr);
            e && e->w > 0 && e->h > 0 && !(x >= e->x && x < e->x + e->w && y >= e->y && y < e->y + e->h))
          next.reset();
      }
    } else if (r.code() == axerr::kCannotComplete) {
      break;
    }
    if (!next) {
      int code = 0;
      auto kids = e_.children(n, &code);
      if (kids.size() > kHitTestChildren) kids.resize(kHitTestChildren);
      e_.readAhead().outline(kids);
      for (auto it = kids.rbegin(); it != kids.rend() && !next; ++it)
        if (showingAt(*cast(*it), x, y)) next = *it;
    }
    if (!next) break;
    hit = std::move(next);
  }
  // GTK 4 answers the label inside a button: the button is what is hit.
  Node& n = *cast(hit);
  if (const auto r = e_.role(n, nullptr); r && (*r == ATSPI_ROLE_LABEL || *r == ATSPI_ROLE_STATIC ||
                                              *r == ATSPI_ROLE_FILLER || *r == ATSPI_ROLE_ICON || *r == ATSPI_ROLE_IMAGE)) {
    const AXResult parent = e_.parent(n);
    if (const auto* p = parent.ok() ? std::get_if<AXElementRef>(&parent.value.v) : nullptr)
      if (const auto pr = e_.role(*cast(*p), nullptr); pr && atspi::isWholeControlRole(*pr)) return ok({*p});
  }
  return ok({hit});
}

// The item of an open menu at the point: a menu's items show only while it
// is open, and the search enters only what shows.
AXResult HitTest::openMenuAt(const AXElementRef& window, int x, int y) {
  std::deque<AXElementRef> queue{window};
  for (int seen = 0; !queue.empty() && seen < kMenuSearchNodes; ++seen) {
    AXElementRef e = std::move(queue.front());
    queue.pop_front();
    Node& n = *cast(e);
    e_.readAhead().visit(e);
    const auto s = e_.states(n, nullptr);
    if (!s || !e_.shown(n, *s)) continue;
    const auto r = e_.role(n, nullptr);
    // Qt keeps its open menu, a popup menu, under the menu bar's item.
    const bool menu = r == ATSPI_ROLE_MENU || r == ATSPI_ROLE_POPUP_MENU;
    int code = 0;
    for (AXElementRef& c : e_.childrenToVisit(n, &code)) {
      if (menu && showingAt(*cast(c), x, y)) return hit(c, x, y);
      queue.push_back(std::move(c));
    }
  }
  return fail(axerr::kNoValue);
}

}  // namespace vantor::atspi
