// The X11 backend's connection rules on a real server: one link per thread,
// errors matched to the requests that made them, bounded waits, and a
// monitor layout read again only when the server reports a change. Runs on
// a private desktop (scripts/desktop).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <xcb/res.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "platform/run_async.h"
#include "core/errors.h"
#include "platform/x11/capture.h"
#include "platform/x11/connection.h"
#include "platform/x11/displays.h"
#include "platform/x11/events.h"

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

}  // namespace
}  // namespace vantor::x11
