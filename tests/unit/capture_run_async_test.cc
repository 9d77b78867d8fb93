// The capture runner: one kept thread, a bounded wait, and a fresh thread
// after a body overran.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/run_async.h"

namespace vantor {
namespace {

TEST(AsyncRunner, KeepsOneThreadAndReplacesOneThatOverran) {
  AsyncRunner runner;
  auto here = [] { return std::this_thread::get_id(); };
  const auto first = runner.run<std::thread::id>(5, "late", here);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(runner.run<std::thread::id>(5, "late", here), first);

  // Errors come back as they were thrown.
  EXPECT_THROW(runner.run<int>(5, "late", []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(runner.run<std::thread::id>(5, "late", here), first);

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  try {
    runner.run<int>(0.05, "late", [gate, &finished] {
      gate.wait();
      finished = true;
      return 1;
    });
    ADD_FAILURE() << "no timeout";
  } catch (const HelperError& e) {
    EXPECT_EQ(e.code, "timeout");
    EXPECT_EQ(e.message, "late");
  }
  // The stuck thread is not waited for: another serves, and is kept.
  const auto second = runner.run<std::thread::id>(5, "late", here);
  EXPECT_NE(second, first);
  EXPECT_EQ(runner.run<std::thread::id>(5, "late", here), second);
  EXPECT_FALSE(finished);
  release.set_value();
  for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(finished);
  EXPECT_EQ(runner.run<std::thread::id>(5, "late", here), second);
}

TEST(AsyncRunner, AnIdleActionRunsOnTheBodysThreadAfterAQuietPeriodOrWhenItEnds) {
  using namespace std::chrono_literals;
  AsyncRunner runner;
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> ranOn;
  const auto leave = [&](std::chrono::milliseconds quiet) {
    return [&runs, &ranOn, quiet] {
      EXPECT_TRUE(AsyncRunner::whenIdle(AsyncRunner::Clock::now() + quiet, [&runs, &ranOn] {
        ranOn = std::this_thread::get_id();
        ++runs;
      }));
      return std::this_thread::get_id();
    };
  };
  const auto thread = runner.run<std::thread::id>(5, "late", leave(1000ms));
  // Work before the deadline does not run it; a later call replaces it.
  EXPECT_EQ(runner.run<std::thread::id>(5, "late", leave(300ms)), thread);
  EXPECT_EQ(runs, 0);
  for (int i = 0; i < 400 && !runs; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn.load(), thread);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(runs, 1);  // once, the replaced one never

  // A thread that ends (replaced after an overrun) runs it as it goes.
  runner.run<std::thread::id>(5, "late", leave(1h));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  EXPECT_THROW(runner.run<int>(0.05, "late",
                               [gate] {
                                 gate.wait();
                                 return 1;
                               }),
               HelperError);
  runner.run<int>(5, "late", [] { return 0; });
  release.set_value();
  for (int i = 0; i < 500 && runs < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(AsyncRunner::whenIdle(AsyncRunner::Clock::now(), [] {}));  // not a runner's thread
}

}  // namespace
}  // namespace vantor
