// How the agent ends early: a lost desktop connection answers everything
// pending; a stop releases what commands left down, on the work thread.

#include "core/shutdown.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/request_loop.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

std::vector<Json> jsonLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> out;
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The running request, the queued ones and replies already held back all
// come out; then one diagnostic line and status 1. Runs in a child
// process, since it ends the process.
TEST(ConnectionLost, AnswersEveryPendingRequestThenExitsWithOne) {
  char path[] = "/tmp/vantor-lost-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto lostMidCommand = [&] {
    FdSink sink(fd, STDERR_FILENO);
    Output output(sink);
    testing::ScriptedPlatform platform;
    platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
    Agent agent(platform, output, false);
    WorkQueue work;
    Shutdown shutdown(agent, work);
    shutdown.install();
    RequestLoop loop(agent, work);
    // The glide of request 3 loses the connection at its fifth step.
    int steps = 0;
    platform.scriptedClock().onSleep = [&](int64_t) {
      if (++steps == 5) connectionLost("the connection to the X server was lost");
    };
    // Every line is read before the queue starts.
    std::promise<void> gate;
    work.async([&] { gate.get_future().wait(); });
    for (const char* line : {R"({"cmd":"hello","id":1})", R"({"cmd":"hello","id":2})",
                             R"({"cmd":"mouse_move","x":500,"y":500,"id":3})", R"({"cmd":"hello","id":"q"})",
                             R"({"cmd":"click","x":1,"y":1,"id":[5]})"})
      loop.onLine(line);
    gate.set_value();
    for (;;) pause();
  };
  EXPECT_EXIT(lostMidCommand(), ::testing::ExitedWithCode(1), "^vantor-agent: the connection to the X server was lost\n$");
  const auto lines = jsonLines(path);
  unlink(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[1]["id"], 2);
  const Json ids[] = {3, "q", Json::array({5})};
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(lines[2 + i], Json({{"ok", false}, {"code", "failed"}, {"error", "the connection to the X server was lost"},
                                  {"id", ids[i]}}));
}

int endedStatus = -1, endedSignal = -1;
std::thread::id endedOn;
void recordEnd(int status, int sig) {
  endedStatus = status;
  endedSignal = sig;
  endedOn = std::this_thread::get_id();
}

// A stop from another thread (a signal, a closed output) stops the running
// command at its next check, whose scope lets go of its button, then
// releases held buttons on the work thread before the end.
TEST(Finish, StopsTheRunningCommandAndReleasesOnTheWorkThread) {
  AgentHarness h;
  h.platform.scriptedDisplays().add(1, Rect::make(0, 0, 800, 600));
  h.agent.heldButtons.add("right", {4, 4});
  WorkQueue work;
  Shutdown shutdown(h.agent, work, recordEnd);
  RequestLoop loop(h.agent, work);
  std::promise<void> dragging;
  std::thread::id workThread;
  work.sync([&] { workThread = std::this_thread::get_id(); });
  bool once = false;
  h.platform.scriptedClock().onSleep = [&](int64_t) {
    const auto& posted = h.platform.scriptedEvents().posted;
    const bool pressed = !posted.empty() && posted.back().event.type == EventType::LeftMouseDragged;
    if (pressed && !once) dragging.set_value();
    once |= pressed;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  loop.onLine(R"({"cmd":"drag","path":[[10,10],[700,500]],"durationMs":100000,"id":1})");
  loop.onLine(R"({"cmd":"hello","id":2})");
  dragging.get_future().wait();
  shutdown.finish(0, 15);
  EXPECT_EQ(endedStatus, 0);
  EXPECT_EQ(endedSignal, 15);
  EXPECT_EQ(endedOn, std::this_thread::get_id());
  work.drain();

  std::vector<EventType> ups;
  for (const auto& p : h.platform.scriptedEvents().posted)
    if (p.event.type == EventType::LeftMouseUp || p.event.type == EventType::RightMouseUp) ups.push_back(p.event.type);
  EXPECT_EQ(ups, (std::vector<EventType>{EventType::LeftMouseUp, EventType::RightMouseUp}));
  EXPECT_GE(h.platform.scriptedEvents().commandsEnded, 2);
  EXPECT_EQ(h.replies().at(0), Json({{"ok", false}, {"code", "cancelled"}, {"error", "stopped"}, {"id", 1}}));
  // A second stop while the first is under way changes nothing.
  endedStatus = -1;
  shutdown.finish(3);
  EXPECT_EQ(endedStatus, -1);
}

TEST(WorkQueueInterrupt, RunsAheadOfEverythingQueued) {
  WorkQueue work;
  std::promise<void> gate;
  std::vector<int> order;
  work.async([&] { gate.get_future().wait(); });
  for (int i = 1; i <= 3; ++i) work.async([&order, i] { order.push_back(i); });
  work.interrupt([&] { order.push_back(0); });
  gate.set_value();
  work.drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace vantor
