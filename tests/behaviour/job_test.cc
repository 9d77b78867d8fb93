// Cancellable waits, the dry-run reply and releasing held buttons.

#include <gtest/gtest.h>

#include "core/agent.h"
#include "scripted/harness.h"

namespace vantor {
namespace {

using testing::AgentHarness;

TEST(JobSleep, WaitsInSlicesOfAtMostTwentyMilliseconds) {
  AgentHarness h;
  int checksSeen = 0;
  h.platform.scriptedClock().onSleep = [&](int64_t) { ++checksSeen; };
  Job{5, &h.agent}.sleep(45);
  EXPECT_EQ(h.platform.scriptedClock().sleeps(), (std::vector<int64_t>{20000, 20000, 5000}));
  EXPECT_EQ(checksSeen, 3);
}

TEST(JobSleep, FractionsOfAMicrosecondAreDropped) {
  AgentHarness h;
  Job{1, &h.agent}.sleep(0.0105);
  EXPECT_EQ(h.platform.scriptedClock().sleeps(), (std::vector<int64_t>{10}));
}

TEST(JobSleep, CancelDuringTheFirstSliceStopsAfterThatSlice) {
  AgentHarness h;
  h.platform.scriptedClock().onSleep = [&](int64_t) { h.agent.cancellation.cancel(10); };
  try {
    Job{5, &h.agent}.sleep(100);
    FAIL() << "sleep went on after a cancel";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, "cancelled");
    EXPECT_EQ(e.message, "stopped");
  }
  EXPECT_EQ(h.platform.scriptedClock().sleeps().size(), 1u);
}

TEST(JobSleep, NoDurationStillChecksOnce) {
  for (double ms : {0.0, -5.0, std::nan("")}) {
    AgentHarness h;
    Job{1, &h.agent}.sleep(ms);
    EXPECT_TRUE(h.platform.scriptedClock().sleeps().empty());
    h.agent.cancellation.cancel(2);
    EXPECT_THROW((Job{1, &h.agent}).sleep(ms), HelperError) << ms;
  }
}

TEST(JobCheck, OnlyRequestsBelowTheWatermarkAreCancelled) {
  AgentHarness h;
  h.agent.cancellation.cancel(4);
  EXPECT_THROW((Job{3, &h.agent}).check(), HelperError);
  EXPECT_NO_THROW((Job{4, &h.agent}).check());
  EXPECT_NO_THROW((Job{5, &h.agent}).check());
}

TEST(JobCheck, OneShotJobsAreNeverCancelledButAStopEndsEveryJob) {
  AgentHarness h;
  h.agent.cancellation.cancel(5);
  EXPECT_NO_THROW((Job{0, &h.agent}).check());
  EXPECT_NO_THROW((Job{0, &h.agent}).sleep(30));
  h.agent.cancellation.stopAll();
  for (int64_t seq : {int64_t{0}, int64_t{1}, int64_t{6}, INT64_MAX}) EXPECT_THROW((Job{seq, &h.agent}).check(), HelperError) << seq;
}

TEST(Dry, LogsOneLineAndMarksTheReply) {
  AgentHarness h(true);
  const Json reply = dry(h.agent, "click left at 10,20", Json{{"x", 10}});
  EXPECT_EQ(reply, Json({{"x", 10}, {"dryRun", true}}));
  EXPECT_EQ(h.sink.errLines(), std::vector<std::string>{"vantor-agent: dry-run click left at 10,20"});
  EXPECT_TRUE(h.sink.outLines().empty());
}

TEST(ReleaseHeld, PostsOneReleasePerButtonAtThePointerWithFixedFields) {
  AgentHarness h;
  auto& events = h.platform.scriptedEvents();
  events.pointer = Point{-300, 12};
  h.agent.heldButtons.add("left", {1, 2});
  h.agent.heldButtons.add("right", {3, 4});
  h.agent.heldButtons.add("middle", {3, 4});
  h.agent.heldButtons.add("thumb", {3, 4});
  h.agent.releaseHeld();

  struct Want {
    EventType type;
    uint32_t button;
  };
  // The table iterates by name.
  const Want want[] = {{EventType::LeftMouseUp, 0}, {EventType::OtherMouseUp, 2}, {EventType::RightMouseUp, 1}};
  ASSERT_EQ(events.posted.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const SyntheticEvent& e = events.posted[i].event;
    EXPECT_EQ(e.type, want[i].type);
    EXPECT_EQ(e.button, want[i].button);
    EXPECT_EQ(e.location, (Point{-300, 12}));
    EXPECT_TRUE(e.flagsSet);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.clickState, 1);
    EXPECT_EQ(e.userData, USER_DATA_TAG);
  }
  h.agent.releaseHeld();
  EXPECT_EQ(events.posted.size(), std::size(want));
}

TEST(ReleaseHeld, UnreadablePointerReleasesAtOriginAndFailedCreationSkips) {
  AgentHarness h;
  auto& events = h.platform.scriptedEvents();
  events.pointer = std::nullopt;
  h.agent.heldButtons.add("left", {7, 7});
  h.agent.releaseHeld();
  ASSERT_EQ(events.posted.size(), 1u);
  EXPECT_EQ(events.posted[0].event.location, (Point{0, 0}));

  events.failCreation = true;
  h.agent.heldButtons.add("left", {7, 7});
  h.agent.releaseHeld();
  EXPECT_EQ(events.posted.size(), 1u);
  EXPECT_FALSE(h.agent.heldButtons.contains("left"));
}

}  // namespace
}  // namespace vantor
