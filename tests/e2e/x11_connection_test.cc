// The X11 backend's connection rules on a real server: one link per thread,
// errors matched to the requests that made them, bounded waits, a monitor
// layout read again only when the server reports a change, and top-level
// windows kept from the server's notices. Runs on a private desktop
// (scripts/desktop).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <xcb/res.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_async.h"
#include "core/errors.h"
#include "platform/x11/capture.h"
#include "platform/x11/connection.h"
#include "platform/x11/displays.h"
#include "platform/x11/events.h"
#include "platform/x11/toplevels.h"

namespace vantor::x11 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The sequence number the next request would get; the difference of two
// readings, less one, is the number of requests made in between.
unsigned probe(Link& l) {
  const auto cookie = xcb_get_input_focus(l.xcb());
  xcb_discard_reply(l.xcb(), cookie.sequence);
  return cookie.sequence;
}

// An Xlib request that fails with BadWindow: the id is ours but names no
// window.
void badRequest(Link& l) { XMapWindow(l.display(), XAllocID(l.display())); }

std::unique_ptr<Link> openLink() {
  std::string error;
  auto link = Link::open(&error);
  EXPECT_NE(link, nullptr) << error;
  return link;
}

class OnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run on a desktop: scripts/desktop -- x11_connection_test";
  }
};

using Links = OnX11;

TEST_F(Links, EachThreadHasItsOwnAndKeepsIt) {
  Connection c;
  Link& mine = c.here();
  EXPECT_EQ(&mine, &c.here());
  Display* theirs = nullptr;
  std::thread([&] { theirs = c.here().display(); }).join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine.display());
}

// How many clients the server has, ours included.
int serverClients(Link& l) {
  auto r = l.reply<xcb_res_query_clients_reply_t>(xcb_res_query_clients(l.xcb()));
  return r ? static_cast<int>(r->num_clients) : -1;
}

// Polls until the count is `expected`, for at most a few seconds; the last count.
int serverClientsOnceSettled(Link& l, int expected) {
  int n = serverClients(l);
  for (int i = 0; i < 100 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    n = serverClients(l);
  }
  return n;
}

TEST_F(Links, CloseWhenTheirThreadEndsAlsoACaptureThreadReplacedAfterAnOverrun) {
  Connection c;
  Link& mine = c.here();
  ASSERT_TRUE(mine.hasXRes());
  const int before = serverClients(mine);
  for (int i = 0; i < 3; ++i) std::thread([&] { c.here().sync(); }).join();
  EXPECT_EQ(serverClients(mine), before);

  // Each capture overruns its limit, so the next one gets a fresh thread and
  // the late one ends once its capture does; only the last thread is kept.
  X11Capture capture(c);
  AsyncRunner runner;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(runner.run<int>(0.01, "late",
                                 [&capture] {
                                   capture.captureScreen(Rect::make(0, 0, 8, 8), kRootDisplayId, 8, 8);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   return 0;
                                 }),
                 HelperError);
  }
  EXPECT_EQ(serverClientsOnceSettled(mine, before + 1), before + 1);
}

using ErrorTraps = OnX11;

TEST_F(ErrorTraps, CatchTheErrorsOfRequestsMadeWhileSet) {
  auto l = openLink();
  ErrorTrap trap(*l);
  EXPECT_FALSE(trap.failed());
  badRequest(*l);
  EXPECT_TRUE(trap.failed());
}

TEST_F(ErrorTraps, AnotherLinksErrorOrAnEarlierRequestsNeverFailATrapAndAreReported) {
  Connection c;
  Link& mine = c.here();
  testing::internal::CaptureStderr();
  badRequest(mine);  // made before the trap, its error not yet read
  {
    ErrorTrap trap(mine);
    std::thread([&] {
      Link& theirs = c.here();
      badRequest(theirs);
      theirs.sync();
    }).join();
    XNoOp(mine.display());
    EXPECT_FALSE(trap.failed());
  }
  const std::string log = testing::internal::GetCapturedStderr();
  // Both unclaimed errors are seen, each on a line of its own under the
  // program's name, and the program goes on.
  std::istringstream lines(log);
  int reported = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_THAT(line, ::testing::StartsWith("vantor-agent: X error: ")) << log;
    reported += line.find("BadWindow") != std::string::npos;
  }
  EXPECT_EQ(reported, 2) << log;
}

TEST_F(ErrorTraps, NestedTrapsEachSeeOnlyTheirOwnSpan) {
  auto l = openLink();
  ErrorTrap outer(*l);
  badRequest(*l);
  {
    ErrorTrap inner(*l);
    XNoOp(l->display());
    EXPECT_FALSE(inner.failed());
  }
  EXPECT_TRUE(outer.failed());
}

using Waits = OnX11;

TEST_F(Waits, AServerThatStopsAnsweringFailsTheRequestAtTheDeadlineAndTheLinkLivesOn) {
  auto l = openLink();
  auto grabber = openLink();
  // While another client grabs the server, it answers no one else.
  XGrabServer(grabber->display());
  grabber->sync();
  const auto start = std::chrono::steady_clock::now();
  try {
    l->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(l->xcb(), l->root()));
    ADD_FAILURE() << "answered during a grab";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, "failed");
    EXPECT_EQ(e.message, "the X server did not answer within 5 seconds");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(kServerDeadlineMs - 50));
  EXPECT_LT(waited, std::chrono::milliseconds(kServerDeadlineMs + 3000));
  XUngrabServer(grabber->display());
  grabber->sync();
  // The late answer is dropped; the next request is answered as usual.
  EXPECT_NE(l->reply<xcb_query_pointer_reply_t>(xcb_query_pointer(l->xcb(), l->root())), nullptr);
  l->sync();
}

using Layouts = OnX11;

TEST_F(Layouts, TheDesktopCheckAndEachSyntheticEventMakeNoMonitorQuery) {
  Connection c;
  RandrDisplays displays(c);
  XTestEvents events(c);
  Link& l = c.here();
  displays.mainDisplayId();  // the first reading
  const unsigned before = probe(l);
  Rect desktop = Rect::null();
  const auto ids = displays.activeDisplayList();
  for (uint32_t id : *ids) desktop = desktop.unionWith(displays.displayBounds(id));
  displays.mainDisplayId();
  EXPECT_EQ(probe(l) - before, 1u) << "no request besides the probe";
  EXPECT_FALSE(desktop.isNull());

  const unsigned beforeMove = probe(l);
  events.post(SyntheticEvent::mouse(EventType::MouseMoved, Point{10, 20}, 0));
  // The motion itself and the one round trip that makes pauses real.
  EXPECT_EQ(probe(l) - beforeMove - 1, 2u);
}

TEST_F(Layouts, AMonitorAddedOrRemovedIsSeenByTheNextReading) {
  Connection c;
  RandrDisplays displays(c);
  const size_t count = displays.activeDisplayList()->size();
  ASSERT_EQ(system("xrandr --setmonitor vantor-extra 400/100x300/80+100+50 none"), 0);
  const auto after = c.layout();
  ASSERT_EQ(after->monitors.size(), count + 1);
  const Monitor* added = nullptr;
  for (const Monitor& m : after->monitors)
    if (m.name == "vantor-extra") added = &m;
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->rootBounds.origin, (Point{100, 50}));
  EXPECT_EQ(added->rootBounds.size, (Size{400, 300}));
  const Rect bounds = displays.displayBounds(added->id);
  EXPECT_EQ(bounds.origin, (Point{100 - after->origin.x, 50 - after->origin.y}));
  EXPECT_EQ(bounds.size, (Size{400, 300}));
  // A virtual monitor shows part of an output: no mode of its own.
  EXPECT_EQ(displays.displayModePixelWidth(added->id), 400);

  ASSERT_EQ(system("xrandr --delmonitor vantor-extra"), 0);
  EXPECT_EQ(displays.activeDisplayList()->size(), count);
  EXPECT_TRUE(displays.displayBounds(added->id).isNull());
}

// An application of the test's own, on a connection of its own: each
// change it makes has been handled by the server when the call returns.
class Application {
 public:
  Application() : c_(xcb_connect(nullptr, nullptr)), root_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root) {}
  ~Application() { xcb_disconnect(c_); }
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(const char* name) {
    auto r = XcbReply<xcb_intern_atom_reply_t>(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, const std::string& title, bool popup = false) {
    const xcb_window_t id = xcb_generate_id(c_);
    const uint32_t values[] = {popup ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, x, y, w, h, 1, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    text(id, "_NET_WM_NAME", title);
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 14, "kept\0KeptTest");
    xcb_map_window(c_, id);
    sync();
    return id;
  }
  void text(xcb_window_t w, const char* property, const std::string& value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(property), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(value.size()), value.data());
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// Everything a scan says, one window a line, front to back.
std::string describe(const Scan& s) {
  std::ostringstream out;
  out << "screen " << s.screen.size.width << "x" << s.screen.size.height << " manager " << s.windowManager
      << " active " << s.activeClient << "\n";
  for (const TopLevel& t : s.windows) {
    out << t.client << " frame " << t.frame << " viewable " << t.viewable << " popup " << t.overrideRedirect
        << " inputOnly " << t.inputOnly << " managed " << t.managed << " at " << t.rootBounds.origin.x << ","
        << t.rootBounds.origin.y << " " << t.rootBounds.size.width << "x" << t.rootBounds.size.height << " pid "
        << t.pid.value_or(0) << " title '" << t.title.value_or("(none)") << "' alpha " << t.alpha.value_or(-1)
        << " kind " << static_cast<int>(t.kind) << t.kindSet << " state " << t.above << t.below << t.stateHidden
        << t.iconic << " class " << t.wmInstance << "/" << t.wmClass << "/" << t.gtkApplicationId << "\n";
  }
  return out.str();
}

const TopLevel* find(const Scan& s, xcb_window_t w) {
  for (const TopLevel& t : s.windows)
    if (t.client == w) return &t;
  return nullptr;
}

std::vector<uint32_t> order(const Scan& s, std::initializer_list<xcb_window_t> among) {
  std::vector<uint32_t> out;
  for (const TopLevel& t : s.windows)
    if (std::find(among.begin(), among.end(), t.client) != among.end()) out.push_back(t.client);
  return out;
}

using KeptTopLevels = OnX11;

// Each change between two listings shows in the second, exactly as a
// reading of the whole tree over a new connection has it, and the kept
// list never reads the whole tree again.
TEST_F(KeptTopLevels, EveryChangeBetweenTwoListingsShowsInTheNextAsAFullReadingHasIt) {
  Application app;
  const xcb_window_t a = app.window(10, 10, 200, 100, "A");
  const xcb_window_t b = app.window(40, 40, 200, 100, "B");
  Connection c;
  TopLevels kept(c);
  ASSERT_TRUE(kept.scan(true));
  ASSERT_EQ(kept.rescans(), 1u);
  xcb_window_t late = 0, popup = 0, holder = 0;

  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<void(const Scan&)> check;
  };
  const Step steps[] = {
      {"a title change", [&] { app.text(a, "_NET_WM_NAME", "A renamed"); },
       [&](const Scan& s) { EXPECT_EQ(find(s, a)->title, "A renamed"); }},
      {"a legacy title where the UTF-8 one is removed",
       [&] {
         xcb_change_property(app.c(), XCB_PROP_MODE_REPLACE, a, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 5, "Caf\xe9!");
         xcb_delete_property(app.c(), a, app.atom("_NET_WM_NAME"));
       },
       [&](const Scan& s) { EXPECT_EQ(find(s, a)->title, "Caf\xc3\xa9!"); }},
      {"a raise", [&] {
         const uint32_t top = XCB_STACK_MODE_ABOVE;
         xcb_configure_window(app.c(), a, XCB_CONFIG_WINDOW_STACK_MODE, &top);
       },
       [&](const Scan& s) { EXPECT_EQ(order(s, {a, b}), (std::vector<uint32_t>{a, b})); }},
      {"a lower by circulating", [&] { xcb_circulate_window(app.c(), XCB_CIRCULATE_LOWER_HIGHEST, app.root()); },
       [&](const Scan& s) { EXPECT_EQ(order(s, {a, b}), (std::vector<uint32_t>{b, a})); }},
      {"a move and resize", [&] {
         const uint32_t place[] = {300, 200, 150, 90};
         xcb_configure_window(app.c(), b, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                           XCB_CONFIG_WINDOW_HEIGHT, place);
       },
       [&](const Scan& s) { EXPECT_EQ(find(s, b)->rootBounds, Rect::make(300, 200, 152, 92)); }},
      {"an unmap", [&] { xcb_unmap_window(app.c(), b); },
       [&](const Scan& s) { EXPECT_FALSE(find(s, b)->viewable); }},
      {"a map", [&] { xcb_map_window(app.c(), b); }, [&](const Scan& s) { EXPECT_TRUE(find(s, b)->viewable); }},
      {"a new window and a popup", [&] {
         late = app.window(500, 500, 100, 100, "Late");
         popup = app.window(520, 520, 60, 40, "Menu", true);
       },
       [&](const Scan& s) {
         EXPECT_EQ(order(s, {a, b, late, popup}), (std::vector<uint32_t>{popup, late, b, a}));
         EXPECT_TRUE(find(s, popup)->overrideRedirect);
       }},
      {"a pid, an opacity, a type and a state set", [&] {
         const uint32_t pid = 1, opacity = 0x7FFFFFFF;
         const xcb_atom_t type = app.atom("_NET_WM_WINDOW_TYPE_DOCK"), state = app.atom("_NET_WM_STATE_ABOVE");
         xcb_change_property(app.c(), XCB_PROP_MODE_REPLACE, late, app.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
         xcb_change_property(app.c(), XCB_PROP_MODE_REPLACE, late, app.atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL,
                             32, 1, &opacity);
         xcb_change_property(app.c(), XCB_PROP_MODE_REPLACE, late, app.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                             &type);
         xcb_change_property(app.c(), XCB_PROP_MODE_REPLACE, late, app.atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &state);
       },
       [&](const Scan& s) {
         const TopLevel* t = find(s, late);
         EXPECT_EQ(t->pid, 1);
         EXPECT_EQ(t->kind, WindowKind::Dock);
         EXPECT_TRUE(t->above);
         EXPECT_NEAR(t->alpha.value_or(0), 0.5, 0.01);
       }},
      {"a window put inside another, then back on the root", [&] {
         holder = app.window(0, 0, 50, 50, "Holder");
         xcb_reparent_window(app.c(), a, holder, 0, 0);
         app.sync();
         xcb_reparent_window(app.c(), b, holder, 0, 0);
         xcb_reparent_window(app.c(), b, app.root(), 60, 70);
       },
       [&](const Scan& s) {
         EXPECT_EQ(find(s, a), nullptr);
         // Reparented to the root: on top, where it was put.
         EXPECT_EQ(s.windows.front().client, b);
         EXPECT_EQ(find(s, b)->rootBounds.origin, (Point{60, 70}));
       }},
      {"a window put on the root it is on", [&] { xcb_reparent_window(app.c(), late, app.root(), 5, 6); },
       [&](const Scan& s) {
         EXPECT_EQ(s.windows.front().client, late);
         EXPECT_EQ(find(s, late)->rootBounds, Rect::make(5, 6, 102, 102));
       }},
      {"destroyed windows", [&] {
         xcb_destroy_window(app.c(), late);
         xcb_destroy_window(app.c(), holder);
       },
       [&](const Scan& s) {
         EXPECT_EQ(find(s, late), nullptr);
         EXPECT_EQ(find(s, holder), nullptr);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    app.sync();
    const auto now = kept.scan(true);
    ASSERT_TRUE(now);
    step.check(*now);
    Connection other;
    const auto full = TopLevels(other).scan(true);
    ASSERT_TRUE(full);
    EXPECT_EQ(describe(*now), describe(*full));
  }
  EXPECT_EQ(kept.rescans(), 1u);
}

// Many changes of every kind, several between two listings, in an order
// no hand-written case would pick: the kept list matches a full reading
// after each batch.
TEST_F(KeptTopLevels, RandomBatchesOfChangesMatchAFullReading) {
  Application app;
  const xcb_window_t holder = app.window(0, 0, 20, 20, "Holder");
  std::vector<xcb_window_t> windows;
  for (int i = 0; i < 6; ++i) windows.push_back(app.window(static_cast<int16_t>(30 * i), 40, 120, 80, "W"));
  Connection c;
  TopLevels kept(c);
  ASSERT_TRUE(kept.scan(true));
  std::mt19937 random(20261218);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  auto pick = [&] { return windows[below(static_cast<uint32_t>(windows.size()))]; };
  for (int batch = 0; batch < 200; ++batch) {
    std::ostringstream done;
    const uint32_t changes = 1 + below(6);
    for (uint32_t i = 0; i < changes; ++i) {
      const xcb_window_t w = pick();
      const uint32_t what = below(9);
      done << what << ":" << w << " ";
      switch (what) {
        case 0: app.text(w, "_NET_WM_NAME", "T" + std::to_string(below(1000))); break;
        case 1: xcb_map_window(app.c(), w); break;
        case 2: xcb_unmap_window(app.c(), w); break;
        case 3: {
          const uint32_t mode[] = {pick(), XCB_STACK_MODE_ABOVE};
          if (mode[0] != w) xcb_configure_window(app.c(), w, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, mode);
          break;
        }
        case 4: {
          const uint32_t mode = below(2) ? XCB_STACK_MODE_ABOVE : XCB_STACK_MODE_BELOW;
          xcb_configure_window(app.c(), w, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
          break;
        }
        case 5: {
          const uint32_t place[] = {below(800), below(600), 50 + below(200)};
          xcb_configure_window(app.c(), w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH, place);
          break;
        }
        case 6: xcb_reparent_window(app.c(), w, below(2) ? holder : app.root(), 10, 10); break;
        case 7: xcb_circulate_window(app.c(), static_cast<uint8_t>(below(2)), app.root()); break;
        case 8: {
          // Replaced by a new window, which may reuse its identifier.
          xcb_destroy_window(app.c(), w);
          std::replace(windows.begin(), windows.end(), w, app.window(200, 200, 90, 60, "New"));
          break;
        }
      }
    }
    app.sync();
    SCOPED_TRACE("batch " + std::to_string(batch) + ": " + done.str());
    const auto now = kept.scan(true);
    ASSERT_TRUE(now);
    Connection other;
    const auto full = TopLevels(other).scan(true);
    ASSERT_TRUE(full);
    ASSERT_EQ(describe(*now), describe(*full));
  }
  EXPECT_EQ(kept.rescans(), 1u);
}

TEST_F(KeptTopLevels, AWindowManagerArrivingOrLeavingReadsTheWholeTreeAgain) {
  Application manager;
  Connection c;
  TopLevels kept(c);
  ASSERT_TRUE(kept.scan(false));
  const uint64_t before = kept.rescans();
  // What an EWMH manager announces, in openbox's order: the root names a
  // check window, then the window names itself.
  const xcb_window_t check = manager.window(-100, -100, 1, 1, "check", true);
  const xcb_atom_t supporting = manager.atom("_NET_SUPPORTING_WM_CHECK");
  xcb_change_property(manager.c(), XCB_PROP_MODE_REPLACE, manager.root(), supporting, XCB_ATOM_WINDOW, 32, 1, &check);
  manager.sync();
  auto s = kept.scan(false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->windowManager);
  EXPECT_EQ(kept.rescans(), before + 1);
  xcb_change_property(manager.c(), XCB_PROP_MODE_REPLACE, check, supporting, XCB_ATOM_WINDOW, 32, 1, &check);
  manager.sync();
  s = kept.scan(false);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->windowManager);
  EXPECT_EQ(kept.rescans(), before + 2);
  xcb_destroy_window(manager.c(), check);
  manager.sync();
  s = kept.scan(false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->windowManager);
  EXPECT_EQ(kept.rescans(), before + 3);
  xcb_delete_property(manager.c(), manager.root(), supporting);
  manager.sync();
}

}  // namespace
}  // namespace vantor::x11
