#include "tool/recognition_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

namespace vantor::ocr {
namespace {

using namespace std::chrono_literals;

Bitmap pixels(int width, int height) {
  Bitmap b;
  b.width = width;
  b.height = height;
  b.gray.assign(static_cast<std::size_t>(width) * height, 255);
  return b;
}

// A reader whose text names the page; pages in `slow` take a while, pages
// in `failing` throw "page N broke".
struct Script {
  std::set<std::int64_t> slow, failing;
  std::atomic<int> readers{0};
  std::mutex lock;
  std::vector<std::int64_t> read;  // pages read, in the order they were read
  std::map<std::int64_t, std::thread::id> by;

  ReaderFactory factory() {
    return [this]() -> PageReader {
      ++readers;
      return [this](std::int64_t n, const Bitmap&, std::uint32_t orientation) {
        if (slow.count(n)) std::this_thread::sleep_for(150ms);
        {
          const std::lock_guard<std::mutex> hold(lock);
          read.push_back(n);
          by[n] = std::this_thread::get_id();
        }
        if (failing.count(n)) throw std::runtime_error("page " + std::to_string(n) + " broke");
        return PageResult{n, "page " + std::to_string(n) + " turned " + std::to_string(orientation),
                          0.5};
      };
    };
  }
};

TEST(RecognitionPool, ResultsComeBackInPageOrderWithEmptyPagesInPlace) {
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    Script script;
    script.slow = {1, 4};
    RecognitionPool pool(script.factory(), workers);
    for (std::int64_t n = 1; n <= 8; ++n) {
      if (n == 3) {
        pool.addEmpty(n);
      } else if (n != 6) {  // 6: a frame left out
        pool.add(n, pixels(10, 10), n == 5 ? 6 : 1);
      }
    }
    RecognitionPool::Outcome out = pool.finish();
    ASSERT_FALSE(out.error);
    std::vector<std::int64_t> numbers;
    for (const PageResult& p : out.pages) numbers.push_back(p.page);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 7, 8}));
    EXPECT_EQ(out.pages[2].text, "");
    EXPECT_EQ(out.pages[2].confidence, 0);
    EXPECT_EQ(out.pages[4].text, "page 5 turned 6");
    EXPECT_EQ(script.readers.load(), workers);
  }
}

TEST(RecognitionPool, FreeWorkerTakesTheNextPageWhileASlowOneRuns) {
  Script script;
  script.slow = {1};
  RecognitionPool pool(script.factory(), 2);
  for (std::int64_t n = 1; n <= 6; ++n) pool.add(n, pixels(10, 10), 1);
  ASSERT_FALSE(pool.finish().error);
  // Pages 2 to 6 were all read by the worker not busy with page 1, before
  // page 1 was done.
  for (std::int64_t n = 2; n <= 6; ++n) EXPECT_NE(script.by[n], script.by[1]) << n;
  EXPECT_EQ(script.read.back(), 1);
}

TEST(RecognitionPool, FirstFailingPageInPageOrderDecides) {
  struct Case {
    std::set<std::int64_t> slow, failing;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Page 5 fails first in time, but page 2, still running, fails too.
      {{2}, {2, 5}, "page 2 broke"},
      {{}, {7}, "page 7 broke"},
      {{1, 2, 3}, {4}, "page 4 broke"},
  };
  for (const Case& c : cases) {
    for (int workers : {1, 3}) {
      Script script;
      script.slow = c.slow;
      script.failing = c.failing;
      RecognitionPool pool(script.factory(), workers);
      for (std::int64_t n = 1; n <= 8 && !pool.failed(); ++n) pool.add(n, pixels(10, 10), 1);
      RecognitionPool::Outcome out = pool.finish();
      ASSERT_TRUE(out.error) << c.error;
      EXPECT_EQ(*out.error, c.error) << workers;
      EXPECT_TRUE(out.pages.empty());
    }
  }
}

TEST(RecognitionPool, PagesAfterAFailureAreNotReadNorProduced) {
  Script script;
  script.failing = {2};
  RecognitionPool pool(script.factory(), 1);
  std::int64_t produced = 0;
  for (std::int64_t n = 1; n <= 50 && !pool.failed(); ++n) {
    pool.add(n, pixels(4000, 4000), 1);  // 16 MP: few fit in flight
    produced = n;
  }
  EXPECT_EQ(*pool.finish().error, "page 2 broke");
  EXPECT_LT(produced, 10);
  for (std::int64_t n : script.read) EXPECT_LE(n, 2);
}

TEST(RecognitionPool, PixelsInFlightStayBounded) {
  std::atomic<int> running{0}, peak{0};
  ReaderFactory factory = [&]() -> PageReader {
    return [&](std::int64_t n, const Bitmap&, std::uint32_t) {
      const int now = ++running;
      int seen = peak;
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(30ms);
      --running;
      return PageResult{n, "", 0};
    };
  };
  RecognitionPool pool(factory, 4);
  // 35 MP pages: two at once would pass the bound, so they run one at a
  // time on four workers; a page larger than the bound still runs, alone.
  for (std::int64_t n = 1; n <= 4; ++n) pool.add(n, pixels(7000, 5000), 1);
  pool.add(5, pixels(9000, 8000), 1);
  RecognitionPool::Outcome out = pool.finish();
  EXPECT_EQ(out.pages.size(), 5u);
  EXPECT_EQ(peak.load(), 1);
}

TEST(RecognitionPool, WorkerCount) {
  EXPECT_EQ(workerCount(3, 10), 3);
  EXPECT_EQ(workerCount(8, 2), 2);  // never more than the pages
  EXPECT_EQ(workerCount(5, 0), 1);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(workerCount(0, 1000), CPU_COUNT(&set));
}

}  // namespace
}  // namespace vantor::ocr
