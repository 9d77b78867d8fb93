#pragma once
// The main thread's body server and the serial work queue.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace vantor {

// Runs bodies that other threads hand it, one at a time, on the thread
// that calls run().
class MainThread {
 public:
  // Serves bodies until stop(); the agent never stops it.
  void run();
  void stop();
  bool isCurrent() const;
  // Runs the body on the main thread and waits for it; directly when
  // already there or when no thread serves (run() not called).
  void runSync(const std::function<void()>& body);

 private:
  std::mutex lock_;  // guards queue_, stopped_, serving_, owner_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  bool serving_ = false;
  std::thread::id owner_;
};

// One item at a time, in the order queued, on its own thread; or, made
// with kInline, on the caller's thread at once (a fuzz target's queue:
// no thread hand-off per input, and the same coverage for the same input).
class WorkQueue {
 public:
  struct Inline {};
  static constexpr Inline kInline{};
  WorkQueue();
  explicit WorkQueue(Inline);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  void async(std::function<void()> item);
  // Queues the item and waits until it has run.
  void sync(const std::function<void()>& item);
  // Waits until every item queued so far has run.
  void drain() { sync([] {}); }
  // Whether the caller is the queue's own thread.
  bool isCurrent() const { return inline_ || std::this_thread::get_id() == thread_.get_id(); }
  // From a running item: whether another item is already waiting.
  bool hasQueued();
  // Runs on the worker each time it runs out of items, before it waits.
  void setIdleHook(std::function<void()> hook);
  // Runs the item on the worker as soon as the item running now (if any)
  // has returned, ahead of everything queued.
  void interrupt(std::function<void()> item);

 private:
  void loop();
  void runUrgent();
  std::mutex lock_;  // guards items_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> items_;
  std::deque<std::function<void()>> urgent_;
  std::atomic<bool> hasUrgent_{false};
  bool stopping_ = false;
  bool idle_ = false;  // the worker waits for items
  std::function<void()> idleHook_;
  size_t batchLeft_ = 0;  // worker thread only
  bool inline_ = false;
  std::thread thread_;
};

}  // namespace vantor
